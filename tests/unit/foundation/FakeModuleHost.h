// A host's IMidiModuleHost for tests: events are handles with a time, and every
// call that matters to the module is recorded.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "host/UniqueId.h"
#include "HostInterfaces.h"

// Implements every IMidiModuleHost method with fixed returns, except those that record calls or
// keep event times. A test can therefore read back what the module did to its host.
class FakeModuleHost : public IMidiModuleHost {
public:
    // Not heap-owned: the count is only watched.
    int32_t refCount = 0;
    std::vector<std::string> calls;
    // Event time per handle, seeded by addEvent and changed by setEventTime. eventTime reads
    // through operator[], so an unknown handle reads as 0 and is added to the map.
    std::map<HostEvent, int32_t> times;
    // Counts eventTime calls, so a test can check how often the module asks for a time.
    int32_t timeReads = 0;
    // The value outputEventNow returns, which a test can choose.
    int32_t outputNowResult = 0;
    // When false, QueryInterface answers only IUnknown, so the host can be presented without the
    // module host interface.
    bool answerModuleHost = true;

    HostEvent addEvent(HostEvent handle, int32_t time) {
        times[handle] = time;
        return handle;
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        *out = nullptr;
        // A match hands out this object and adds a reference. Any other identifier leaves *out
        // null and returns E_NOINTERFACE.
        if (hostid::IUnknown.equals(&iid) || (answerModuleHost && hostid::IMidiModuleHost.equals(&iid))) {
            AddRef();
            *out = static_cast<IMidiModuleHost*>(this);
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++refCount); }
    // Release never deletes, so the count can fall below zero and the test keeps ownership.
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(--refCount); }

    HostEvent STDMETHODCALLTYPE createEvent(uint32_t, uint32_t, uint32_t, uint32_t) override { return 0; }
    HostEvent STDMETHODCALLTYPE createSysexEvent(const uint8_t*, uint32_t) override { return 0; }
    HostEvent STDMETHODCALLTYPE copyEvent(HostEvent) override { return 0; }
    // Each recorded call is stored as its name and handle, e.g. "releaseEvent 5", and returns 0.
    int32_t STDMETHODCALLTYPE releaseEvent(HostEvent e) override { return record("releaseEvent", e); }
    int32_t STDMETHODCALLTYPE outputEvent(HostEvent e) override { return record("outputEvent", e); }
    int32_t STDMETHODCALLTYPE outputEventNow(HostEvent e) override {
        record("outputEventNow", e);
        return outputNowResult;
    }
    int32_t STDMETHODCALLTYPE setEventTime(HostEvent e, int32_t t) override {
        times[e] = t;
        return 0;
    }
    int32_t STDMETHODCALLTYPE eventTime(HostEvent e) override {
        ++timeReads;
        return times[e];
    }
    int32_t STDMETHODCALLTYPE setEventDuration(HostEvent, uint32_t) override { return 0; }
    uint32_t STDMETHODCALLTYPE eventDuration(HostEvent) override { return 0; }
    int32_t STDMETHODCALLTYPE setLive(HostEvent, uint32_t) override { return 0; }
    uint8_t STDMETHODCALLTYPE isLive(HostEvent) override { return 0; }
    int32_t STDMETHODCALLTYPE setEventChannel(HostEvent, uint32_t) override { return 0; }
    int32_t STDMETHODCALLTYPE eventChannel(HostEvent) override { return -1; }
    uint32_t STDMETHODCALLTYPE eventKind(HostEvent) override { return 0; }
    int32_t STDMETHODCALLTYPE reserved18() override { return 0; }
    uint32_t STDMETHODCALLTYPE eventData1(HostEvent) override { return 0; }
    int32_t STDMETHODCALLTYPE reserved20() override { return 0; }
    uint32_t STDMETHODCALLTYPE eventData2(HostEvent) override { return 0; }
    int32_t STDMETHODCALLTYPE reserved22() override { return 0; }
    uint32_t STDMETHODCALLTYPE releaseVelocity(HostEvent) override { return 0; }
    int32_t STDMETHODCALLTYPE setReleaseVelocity(HostEvent, uint32_t) override { return 0; }
    int32_t STDMETHODCALLTYPE reserved25() override { return 0; }
    int32_t STDMETHODCALLTYPE reserved26() override { return 0; }
    int32_t STDMETHODCALLTYPE reserved27() override { return 0; }
    int32_t STDMETHODCALLTYPE timerPeriod() override { return 0; }
    int32_t STDMETHODCALLTYPE reserved29() override { return 0; }
    // Returns 1 without filling the SongInfo.
    int32_t STDMETHODCALLTYPE songInfo(int32_t, SongInfo*) override { return 1; }
    int32_t STDMETHODCALLTYPE setActive(uint32_t) override { return 0; }
    int32_t STDMETHODCALLTYPE handOverEvent(HostEvent e) override { return record("handOverEvent", e); }
    uint32_t STDMETHODCALLTYPE sysexLength(HostEvent) override { return 0; }
    const uint8_t* STDMETHODCALLTYPE sysexData(HostEvent) override { return nullptr; }

private:
    int32_t record(const char* what, HostEvent e) {
        // Each entry is the call name, one space, and the handle in decimal.
        calls.push_back(std::string(what) + " " + std::to_string(e));
        return 0;
    }
};
