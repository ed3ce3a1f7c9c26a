// The host a filter in the helper is attached to: each question goes to the module's
// real host context while the module's call waits; the name tables are made here, as
// the module makes them; what the filter sends or switches from its own threads
// outside any call waits in the ring for the module's next call.
#pragma once

#include "HostLine.h"
#include "ipc/Messages.h"
#include "host/ComObject.h"
#include "MfxInterfaces.h"

class HostContextProxy : public ComObject<HostContextProxy, lifetime::Owned, IMfxTempoQuery, IMfxMeterQuery,
                                          IMfxKeyQuery, IMfxNameProvider, IMfxTimerControl, IMfxEventOutput,
                                          IMfxHostProperties> {
public:
    explicit HostContextProxy(HostLine& line) : line_(line) {}

    static const InterfaceSlot* interfaceTable();

    IMfxTempoQuery* primary() { return static_cast<IMfxTempoQuery*>(this); }
    IMfxEventOutput* eventOutput() { return static_cast<IMfxEventOutput*>(this); }

    // IMfxTempoQuery
    int32_t STDMETHODCALLTYPE fromRealTime(int32_t realTime) override;
    int32_t STDMETHODCALLTYPE toRealTime(int32_t time) override;
    int32_t STDMETHODCALLTYPE timeBase() override;
    int32_t STDMETHODCALLTYPE tempoIndexAt(int32_t time) override;
    int32_t STDMETHODCALLTYPE tempoCount() override;
    HRESULT STDMETHODCALLTYPE tempoEntry(int32_t index, int32_t* time, int32_t* tempo) override;
    // IMfxMeterQuery
    HRESULT STDMETHODCALLTYPE timeToMeasure(int32_t time, int32_t* measure, int32_t* beat, int32_t* tick) override;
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

private:
    // Asks the module; the answer's result, or fallback when there is no call to ask in
    // or no answer. The answer's values land in *reply.
    template <ipc::Op op>
    int32_t ask(const typename ipc::Shape<op>::Request& request, typename ipc::Shape<op>::Reply* reply,
                int32_t fallback);
    template <ipc::Op op>
    int32_t ask(const typename ipc::Shape<op>::Request& request, int32_t fallback) {
        typename ipc::Shape<op>::Reply reply{};
        return ask<op>(request, &reply, fallback);
    }

    HostLine& line_;
    // The period the host last gave, for a filter that asks from a thread of its own.
    volatile int32_t period_ = 20;
};
