// Small stand-ins for what the module gives a filter: event lists, a sysex allocator,
// a host context and a page site, for the tests of the sample filters and of the test
// filter. Each records what it is asked.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "ComIds.h"
#include "MfxInterfaces.h"

namespace fakes {

// Reference counting for objects that live on the test's stack: the count is checked,
// never used to destroy.
#define FAKE_REFCOUNT                                                           \
    LONG refs = 1;                                                              \
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }                \
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }

// Keeps every block it hands out for the test to inspect. A handle is the block's index plus one,
// so handle 0 never names a block. Each new block starts filled with 0xEE, so any byte a filter
// did not write still reads 0xEE.
class FakeAllocator : public IMfxSysexAllocator {
public:
    // refs starts at 1 for the test's own hold, and Release at zero deletes nothing. After a call,
    // a test can check refs to see whether the filter balanced its AddRef and Release.
    FAKE_REFCOUNT
    std::vector<std::vector<uint8_t>> blocks;  // handle = index + 1

    // Answers no interface at all, IUnknown included.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // The handle is the new block count: the first create gives 1 and the second 2. A size of 0
    // still gets a handle, for an empty block.
    HRESULT STDMETHODCALLTYPE create(uint32_t size, SysexHandle* out) override {
        blocks.emplace_back(size, 0xEE);
        *out = static_cast<SysexHandle>(blocks.size());
        return S_OK;
    }
    // Resizing is refused, and the out handle is left untouched.
    HRESULT STDMETHODCALLTYPE resize(SysexHandle, uint32_t, SysexHandle*) override { return E_NOTIMPL; }
    // Only handles 1 through blocks.size() are valid. A handle of 0, or any handle that was never
    // created, gives E_INVALIDARG.
    HRESULT STDMETHODCALLTYPE getData(SysexHandle block, uint8_t** data, uint32_t* size) override {
        if (block == 0 || block > blocks.size()) return E_INVALIDARG;
        *data = blocks[block - 1].data();
        *size = static_cast<uint32_t>(blocks[block - 1].size());
        return S_OK;
    }
};

// An event list of either record format that keeps what is added; get answers from the
// same records.
template <class Interface, class Record, const GUID& kIid>
class FakeListOf : public Interface {
public:
    // The given records seed the list, so get answers them before the filter adds anything.
    explicit FakeListOf(std::vector<Record> records = {}) : events(std::move(records)) {}
    FAKE_REFCOUNT
    std::vector<Record> events;

    // IUnknown and kIid get the same this pointer and a reference, which shows in refs. Any other
    // id gives E_NOINTERFACE with *out null.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        *out = nullptr;
        if (!sameId(&iid, &comid::IUnknown) && !sameId(&iid, &kIid)) return E_NOINTERFACE;
        *out = this;
        AddRef();
        return S_OK;
    }
    // Copies the record and never fails, so events holds every added record in the order it came.
    HRESULT STDMETHODCALLTYPE add(const Record* e) override {
        events.push_back(*e);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE count(int32_t* out) override {
        *out = static_cast<int32_t>(events.size());
        return S_OK;
    }
    // A null out or an index outside the list gives E_UNEXPECTED. With 2 events, get(1) answers
    // the second event and get(2) fails.
    HRESULT STDMETHODCALLTYPE get(int32_t i, Record* out) override {
        if (!out || i < 0 || i >= static_cast<int32_t>(events.size())) return E_UNEXPECTED;
        *out = events[i];
        return S_OK;
    }
};

class FakeEventList : public FakeListOf<IMfxEventList, MfxEvent, mfxid::IMfxEventList> {
public:
    using FakeListOf::FakeListOf;
    // Not owned. While it is null, allocator answers E_NOTIMPL with *out null.
    FakeAllocator* alloc = nullptr;

    // On success the allocator takes a reference, so the caller's later Release balances in
    // alloc->refs.
    HRESULT STDMETHODCALLTYPE allocator(IMfxSysexAllocator** out) override {
        *out = alloc;
        if (!alloc) return E_NOTIMPL;
        alloc->AddRef();
        return S_OK;
    }
};

using FakeShortEventList = FakeListOf<IMfxShortEventList, MfxShortEvent, mfxid::IMfxShortEventList>;

// A host context with fixed answers for tempo, timer and event output; the other MFX
// interfaces are missing. Each of the three can be withheld, and the tempo map left
// empty, as a simple host has it (one tempo: 120 BPM).
class FakeHostContext : public IMfxTempoQuery, public IMfxTimerControl, public IMfxEventOutput {
public:
    // By default all three interfaces are answered, with a time base of 960 and a tempo map.
    FakeHostContext() = default;
    // Only the tempo query, when answersTempo: time base `base`, no tempo map.
    FakeHostContext(bool answersTempo, int32_t base)
        : answersTempo(answersTempo), answersTimer(false), answersOutput(false), base(base), tempoMap(false) {}
    // IUnknown through the tempo base, the same pointer QueryInterface gives for IUnknown, so
    // identity comparisons agree.
    IUnknown* unknown() { return static_cast<IMfxTempoQuery*>(this); }

    bool answersTempo = true, answersTimer = true, answersOutput = true;
    int32_t base = 960;
    bool tempoMap = true;
    // One count for all three bases: an AddRef or Release through any of the interfaces lands
    // here.
    LONG refs = 1;
    // Every identifier the code asks for, answered or not, in the order asked.
    std::vector<GUID> asked;
    // Timer and output calls by name, in order, so a test can check for example that stopTimer
    // came after startTimer.
    std::vector<std::string> calls;
    std::vector<MfxEvent> sent;
    int timeBaseCalls = 0, timerStarts = 0, timerStops = 0;
    bool timerOn = false;

    // IUnknown is answered even when answersTempo is false. The flags only withhold the interface
    // each one names. Only a success raises refs.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        asked.push_back(iid);
        *out = nullptr;
        if (sameId(&iid, &comid::IUnknown) || (answersTempo && sameId(&iid, &mfxid::IMfxTempoQuery)))
            *out = static_cast<IMfxTempoQuery*>(this);
        else if (answersTimer && sameId(&iid, &mfxid::IMfxTimerControl))
            *out = static_cast<IMfxTimerControl*>(this);
        else if (answersOutput && sameId(&iid, &mfxid::IMfxEventOutput))
            *out = static_cast<IMfxEventOutput*>(this);
        if (!*out) return E_NOINTERFACE;
        ++refs;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }

    // With a map, real time doubles: fromRealTime(100) is 200 and toRealTime(200) is 100. Without
    // a map both answer 0.
    int32_t STDMETHODCALLTYPE fromRealTime(int32_t t) override { return tempoMap ? t * 2 : 0; }
    int32_t STDMETHODCALLTYPE toRealTime(int32_t t) override { return tempoMap ? t / 2 : 0; }
    // timeBaseCalls lets a test count how often a filter asked for the time base.
    int32_t STDMETHODCALLTYPE timeBase() override {
        ++timeBaseCalls;
        return base;
    }
    // Fixed answers: index 3 of 4 entries, or 0 and 0 without a map.
    int32_t STDMETHODCALLTYPE tempoIndexAt(int32_t) override { return tempoMap ? 3 : 0; }
    int32_t STDMETHODCALLTYPE tempoCount() override { return tempoMap ? 4 : 0; }
    // Every entry sits at time 1234 with tempo 500000 plus its index, so entry 2 is 500002.
    // Without a map the call fails and leaves the outs untouched.
    HRESULT STDMETHODCALLTYPE tempoEntry(int32_t index, int32_t* time, int32_t* tempo) override {
        if (!tempoMap) return E_UNEXPECTED;
        *time = 1234;
        *tempo = 500000 + index;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE timerPeriod(int32_t* period) override {
        *period = 20;
        return S_OK;
    }
    // timerOn holds the latest state, while starts and stops are counted apart, so repeated calls
    // stay visible.
    HRESULT STDMETHODCALLTYPE startTimer() override {
        calls.push_back("startTimer");
        ++timerStarts;
        timerOn = true;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE stopTimer() override {
        calls.push_back("stopTimer");
        ++timerStops;
        timerOn = false;
        return S_OK;
    }
    // The first argument is ignored; a copy of the event is kept.
    HRESULT STDMETHODCALLTYPE sendEvent(uint32_t, const MfxEvent* e) override {
        calls.push_back("sendEvent");
        sent.push_back(*e);
        return S_OK;
    }
};

// Answers only IUnknown and IPropertyPageSite. The page container and accelerator calls are
// refused.
class FakePageSite : public IPropertyPageSite {
public:
    LONG refs = 1;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        *out = nullptr;
        if (!sameId(&iid, &comid::IUnknown) && !sameId(&iid, &comid::IPropertyPageSite)) return E_NOINTERFACE;
        *out = this;
        ++refs;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE OnStatusChange(DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetLocaleID(LCID* id) override {
        *id = GetThreadLocale();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetPageContainer(IUnknown**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE TranslateAccelerator(MSG*) override { return E_NOTIMPL; }
};

// A note on channel 0 with key and velocity in data[0] and data[1]. The duration's storage is left
// to mfxdata::setNoteDuration.
inline MfxEvent note(int32_t time, uint8_t key, uint8_t velocity, uint32_t duration) {
    MfxEvent e{};
    e.time = time;
    e.channel = 0;
    e.type = MfxNote;
    e.data[0] = key;
    e.data[1] = velocity;
    mfxdata::setNoteDuration(e, duration);
    return e;
}

// Only time, status and the two data bytes are set; the rest is zero-initialised.
inline MfxShortEvent shortEvent(int32_t time, uint8_t status, uint8_t d1, uint8_t d2) {
    MfxShortEvent e{};
    e.time = time;
    e.status = status;
    e.data1 = d1;
    e.data2 = d2;
    return e;
}

}  // namespace fakes

// Compares every byte of the two events, so they are equal only when their whole memory matches.
inline bool operator==(const MfxEvent& a, const MfxEvent& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
inline bool operator==(const MfxShortEvent& a, const MfxShortEvent& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
