// What a filter sees as its host: tempo, meter, key, names, timer switch, direct
// output and the current position, all answered from the host's own services.
#pragma once

#include <windows.h>
#include <cstdint>

#include "host/ComObject.h"
#include "ComIds.h"
#include "HostInterfaces.h"
#include "MfxInterfaces.h"
#include "services/EventConverter.h"

// One heap object serves every filter-facing interface; `ComObject` supplies the reference
// counting and interface lookup from `interfaceTable()`.
class HostContext : public ComObject<HostContext, lifetime::Owned, IMfxTempoQuery, IMfxMeterQuery, IMfxKeyQuery,
                                      IMfxNameProvider, IMfxTimerControl, IMfxEventOutput, IMfxHostProperties> {
public:
    // Heap only, count 1 (the creator's); the last Release destroys it. A null
    // host object, or one that lacks an interface, leaves that service missing.
    explicit HostContext(IUnknown* hostObject);
    ~HostContext() override;

    // Null-terminated slot table mapping each interface identifier to its base; `IUnknown` maps to
    // `IMfxTempoQuery`.
    static const InterfaceSlot* interfaceTable();

    // IMfxTempoQuery
    int32_t STDMETHODCALLTYPE fromRealTime(int32_t realTime) override;
    int32_t STDMETHODCALLTYPE toRealTime(int32_t time) override;
    int32_t STDMETHODCALLTYPE timeBase() override;
    int32_t STDMETHODCALLTYPE tempoIndexAt(int32_t time) override;
    int32_t STDMETHODCALLTYPE tempoCount() override;
    HRESULT STDMETHODCALLTYPE tempoEntry(int32_t index, int32_t* time, int32_t* tempo) override;
    // IMfxMeterQuery
    HRESULT STDMETHODCALLTYPE timeToMeasure(int32_t time, int32_t* measure, int32_t* beat,
                                            int32_t* tick) override;
    int32_t STDMETHODCALLTYPE measureToTime(int32_t measure, int32_t beat, int32_t tick) override;
    int32_t STDMETHODCALLTYPE meterIndexAt(int32_t time) override;
    int32_t STDMETHODCALLTYPE meterCount() override;
    HRESULT STDMETHODCALLTYPE meterEntry(int32_t index, int32_t* time, int32_t* numerator,
                                         int32_t* denominator) override;
    // IMfxKeyQuery
    int32_t STDMETHODCALLTYPE keyIndexAt(int32_t time) override;
    int32_t STDMETHODCALLTYPE keyCount() override;
    HRESULT STDMETHODCALLTYPE keyEntry(int32_t index, int32_t* first, int32_t* second) override;
    // IMfxNameProvider
    HRESULT STDMETHODCALLTYPE numberNameTables(IMfxNameTableList** out) override;
    HRESULT STDMETHODCALLTYPE numberNameTables2(IMfxNameTableList** out) override;
    HRESULT STDMETHODCALLTYPE controllerNameTables(IMfxNameTableList** out) override;
    // IMfxTimerControl
    HRESULT STDMETHODCALLTYPE timerPeriod(int32_t* period) override;
    HRESULT STDMETHODCALLTYPE startTimer() override;
    HRESULT STDMETHODCALLTYPE stopTimer() override;
    // IMfxEventOutput
    HRESULT STDMETHODCALLTYPE sendEvent(uint32_t ignored, const MfxEvent* event) override;
    // IMfxHostProperties
    HRESULT STDMETHODCALLTYPE reserved3(uint32_t a, uint32_t b) override;
    HRESULT STDMETHODCALLTYPE reserved4(uint32_t a, uint32_t b) override;
    HRESULT STDMETHODCALLTYPE reserved5(uint32_t a, uint32_t b) override;
    HRESULT STDMETHODCALLTYPE getProperty(uint32_t flags, int32_t* record) override;

    // What the filter instance uses.
    IMfxTempoQuery* primary() { return static_cast<IMfxTempoQuery*>(this); }
    // The filter instance sends direct output through this base.
    IMfxEventOutput* eventOutput() { return static_cast<IMfxEventOutput*>(this); }
    // True between a `startTimer` and the next `stopTimer`; starts false.
    bool timerRequested() const { return timerRequested_ != 0; }

private:
    // Shared body of the three name-table requests; `kind` selects the generated names and passes
    // unchanged into the new list.
    HRESULT newNameTableList(int32_t kind, IMfxNameTableList** out);

    // Services obtained from the host object in the constructor; any may be null, and each method
    // checks the one it uses.
    ComRef<IHostTransport> transport_;
    ComRef<IUnknown> hostObject_;
    ComRef<IHostEventServices> events_;
    ComRef<IHostTimeConversion> timeConversion_;
    // Holds the raw event service pointer that the constructor sets and the destructor clears
    // before `events_` is released.
    EventConverter converter_;
    // Set to 1 by `startTimer` and 0 by `stopTimer`; read only through `timerRequested()`.
    int32_t timerRequested_ = 0;
};
