/*
 * Presents the host's event, time-conversion and transport services to a filter through one object
 * that implements seven filter-facing interfaces. The constructor queries each host service once,
 * and every method checks that its service exists before using it, answering 0, E_UNEXPECTED or a
 * fixed default when it does not. Tempo and measure calls convert units or count bases and forward
 * to the time-conversion service. Meter and key queries always report exactly one entry. Direct
 * output passes events through `converter_`, which holds the event service pointer from
 * construction until destruction.
 */
#include "services/HostContext.h"

#include <new>

#include "host/UniqueId.h"
#include "services/NameTableList.h"
#include "platform/WrapInt.h"

namespace {
const int32_t DefaultTimerPeriod = 20;
// Multiplier between the filter's real-time unit and the host's: a filter value of 5 reaches the
// host as 5000.
const int32_t HostRealTimePerUnit = 1000;
// Only a record whose first element equals this value is answered by `getProperty`.
const int32_t CurrentPosition = 3;  // the one host property
}  // namespace

HostContext::HostContext(IUnknown* hostObject) {
    if (!hostObject) return;
    hostObject_.share(hostObject);
    // Each query fills its `ComRef` directly; the three services are independent, so any subset
    // may be present.
    hostObject->QueryInterface(hostid::IHostEventServices.guid(), events_.putVoid());
    hostObject->QueryInterface(hostid::IHostTimeConversion.guid(), timeConversion_.putVoid());
    hostObject->QueryInterface(hostid::IHostTransport.guid(), transport_.putVoid());
    // Called even when the event query failed, so the converter may receive null.
    converter_.setEvents(events_.get());
}

HostContext::~HostContext() {
    // The converter is detached before `events_` drops its reference, so it never holds a pointer
    // to a released service; the host object goes last.
    converter_.setEvents(nullptr);
    events_.reset();
    timeConversion_.reset();
    transport_.reset();
    hostObject_.reset();
}

const InterfaceSlot* HostContext::interfaceTable() {
    // `IUnknown` resolves through the `IMfxTempoQuery` entry, the same pointer `primary()`
    // returns; `end()` terminates the table.
    static const InterfaceSlot table[] = {
        entry<IMfxTempoQuery>(&comid::IUnknown),
        entry<IMfxTempoQuery>(&mfxid::IMfxTempoQuery),
        entry<IMfxMeterQuery>(&mfxid::IMfxMeterQuery),
        entry<IMfxKeyQuery>(&mfxid::IMfxKeyQuery),
        entry<IMfxNameProvider>(&mfxid::IMfxNameProvider),
        entry<IMfxTimerControl>(&mfxid::IMfxTimerControl),
        entry<IMfxEventOutput>(&mfxid::IMfxEventOutput),
        entry<IMfxHostProperties>(&mfxid::IMfxHostProperties),
        end(),
    };
    return table;
}

// ---- tempo ----------------------------------------------------------------

int32_t STDMETHODCALLTYPE HostContext::fromRealTime(int32_t realTime) {
    if (!timeConversion_) return 0;
    // The product is formed in unsigned arithmetic, so a large input wraps instead of overflowing
    // a signed int.
    return timeConversion_->realTimeToTime(int32_t(uint32_t(realTime) * uint32_t(HostRealTimePerUnit)));
}

int32_t STDMETHODCALLTYPE HostContext::toRealTime(int32_t time) {
    if (!timeConversion_) return 0;
    // For example, a host value of 1999 gives 1 and -1999 gives -1.
    return timeConversion_->timeToRealTime(time) / HostRealTimePerUnit;  // C++ rounds toward zero
}

int32_t STDMETHODCALLTYPE HostContext::timeBase() { return timeConversion_ ? timeConversion_->timeBase() : 0; }

int32_t STDMETHODCALLTYPE HostContext::tempoIndexAt(int32_t time) {
    return timeConversion_ ? timeConversion_->tempoIndexAt(time) : 0;
}

int32_t STDMETHODCALLTYPE HostContext::tempoCount() { return timeConversion_ ? timeConversion_->tempoCount() : 0; }

HRESULT STDMETHODCALLTYPE HostContext::tempoEntry(int32_t index, int32_t* time, int32_t* tempo) {
    if (!time || !tempo) return E_POINTER;
    if (!timeConversion_) return E_UNEXPECTED;
    // Index -1 asks for the tempo at the transport's current position, read from song info, rather
    // than a stored tempo-map entry; this path also needs the transport and event services.
    if (index == -1) {
        if (!transport_ || !events_) return E_UNEXPECTED;
        const int32_t position = transport_->position();
        SongInfo song = {};
        events_->songInfo(position, &song);
        *time = position;
        *tempo = song.tempo;
        return S_OK;
    }
    int32_t t = 0, v = 0;
    // Results go to locals first, so the caller's outputs stay untouched when the host reports a
    // nonzero failure.
    if (timeConversion_->tempoEntry(index, &t, &v) != 0) return E_UNEXPECTED;
    *time = t;
    *tempo = v;
    return S_OK;
}

// ---- meter ----------------------------------------------------------------

HRESULT STDMETHODCALLTYPE HostContext::timeToMeasure(int32_t time, int32_t* measure, int32_t* beat,
                                                     int32_t* tick) {
    if (!measure || !beat || !tick) return E_POINTER;
    if (!timeConversion_) return E_UNEXPECTED;
    int32_t m = 0, b = 0, t = 0;
    if (timeConversion_->timeToMeasure(time, &m, &b, &t) != 0) return E_UNEXPECTED;
    // The filter counts measures and beats from 1, the host from 0.
    *measure = wrap::add(m, 1);
    *beat = wrap::add(b, 1);
    *tick = t;
    return S_OK;
}

int32_t STDMETHODCALLTYPE HostContext::measureToTime(int32_t measure, int32_t beat, int32_t tick) {
    if (!timeConversion_) return 0;
    // Inverse of `timeToMeasure`: measure 1 beat 1 reaches the host as 0, 0.
    return timeConversion_->measureToTime(wrap::sub(measure, 1), wrap::sub(beat, 1), tick);
}

// Exactly one meter entry exists, at index 0, for any time.
int32_t STDMETHODCALLTYPE HostContext::meterIndexAt(int32_t time) { return 0; }

int32_t STDMETHODCALLTYPE HostContext::meterCount() { return 1; }

HRESULT STDMETHODCALLTYPE HostContext::meterEntry(int32_t index, int32_t* time, int32_t* numerator,
                                                  int32_t* denominator) {
    if (!events_) return E_UNEXPECTED;
    SongInfo song = {};
    // Each output pointer is optional and written only when non-null; the entry's time is always
    // 0.
    events_->songInfo(index, &song);  // the index serves as the time
    if (time) *time = 0;
    if (numerator) *numerator = song.meterNumerator;
    // The host's denominator value is shifted right one bit, so 8 becomes 4.
    if (denominator) *denominator = song.meterDenominator >> 1;
    return S_OK;
}

// ---- key ------------------------------------------------------------------

int32_t STDMETHODCALLTYPE HostContext::keyIndexAt(int32_t time) { return 0; }

// One key entry, and `keyEntry` reports zeros for it whatever the index.
int32_t STDMETHODCALLTYPE HostContext::keyCount() { return 1; }

HRESULT STDMETHODCALLTYPE HostContext::keyEntry(int32_t index, int32_t* first, int32_t* second) {
    if (!first || !second) return E_POINTER;
    *first = 0;
    *second = 0;
    return S_OK;
}

// ---- names ----------------------------------------------------------------

HRESULT HostContext::newNameTableList(int32_t kind, IMfxNameTableList** out) {
    if (!out) return E_POINTER;
    *out = new (std::nothrow) NameTableList(kind);
    return *out ? S_OK : E_OUTOFMEMORY;
}

// Kind 0 for number tables, kind 1 for controller tables, kind 2 for the second number tables.
HRESULT STDMETHODCALLTYPE HostContext::numberNameTables(IMfxNameTableList** out) { return newNameTableList(0, out); }

HRESULT STDMETHODCALLTYPE HostContext::numberNameTables2(IMfxNameTableList** out) {
    return newNameTableList(2, out);
}

HRESULT STDMETHODCALLTYPE HostContext::controllerNameTables(IMfxNameTableList** out) {
    return newNameTableList(1, out);
}

// ---- timer ----------------------------------------------------------------

HRESULT STDMETHODCALLTYPE HostContext::timerPeriod(int32_t* period) {
    if (!period) return E_POINTER;
    // A missing event service and a host period of 0 both give the default of 20.
    const int32_t p = events_ ? events_->timerPeriod() : DefaultTimerPeriod;
    *period = p == 0 ? DefaultTimerPeriod : p;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE HostContext::startTimer() {
    // Only records the request; `timerRequested()` exposes the flag, and nothing in this object
    // runs a timer.
    timerRequested_ = 1;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE HostContext::stopTimer() {
    timerRequested_ = 0;
    return S_OK;
}

// ---- direct output --------------------------------------------------------

HRESULT STDMETHODCALLTYPE HostContext::sendEvent(uint32_t ignored, const MfxEvent* event) {
    if (!event) return E_POINTER;
    if (!events_) return E_UNEXPECTED;
    // The event is copied before conversion, so the converter works from a stable value.
    const MfxEvent copy = *event;
    HostEvent handles[4] = {};
    int32_t count = 0;
    // Route 0xFF converts without splitting, and the host takes ownership of each handle through
    // `handOverEvent`. Any other route converts with splitting, outputs each handle immediately,
    // then releases it here.
    if (copy.route == 0xFF) {
        // Unsplit: the host takes the event over as it is.
        if (!converter_.fromMfxEvent(copy, handles, &count, false)) return E_UNEXPECTED;
        for (int32_t i = 0; i < count; ++i) {
            events_->setLive(handles[i], 1);
            events_->handOverEvent(handles[i]);
        }
    } else {
        if (!converter_.fromMfxEvent(copy, handles, &count, true)) return E_UNEXPECTED;
        for (int32_t i = 0; i < count; ++i) {
            events_->setLive(handles[i], 1);
            events_->outputEventNow(handles[i]);
            events_->releaseEvent(handles[i]);
        }
    }
    return S_OK;
}

// ---- properties -----------------------------------------------------------

HRESULT STDMETHODCALLTYPE HostContext::reserved3(uint32_t a, uint32_t b) { return E_NOTIMPL; }

HRESULT STDMETHODCALLTYPE HostContext::reserved4(uint32_t a, uint32_t b) { return E_NOTIMPL; }

HRESULT STDMETHODCALLTYPE HostContext::reserved5(uint32_t a, uint32_t b) { return E_NOTIMPL; }

HRESULT STDMETHODCALLTYPE HostContext::getProperty(uint32_t flags, int32_t* record) {
    // Any other property, any nonzero flags or a null record gives E_NOTIMPL; only `record[2]` is
    // written, receiving the transport position.
    if (!record || record[0] != CurrentPosition || flags != 0) return E_NOTIMPL;
    if (!transport_) return E_UNEXPECTED;
    record[2] = transport_->position();
    return S_OK;
}
