/*
 * Gives a filter running in the helper the host services it expects (tempo, meter, key, names,
 * timer and event output) and forwards most of them to the module. Each query goes through ask,
 * which encodes the arguments, sends them over the owning line as a callback and decodes the
 * answer. ask returns a fallback when no call of the module's is in progress or any step fails.
 * Timer and event calls made outside such a call go onto the line's ring instead, and name tables
 * are built locally without asking the module.
 */
#include "HostContextProxy.h"

#include <new>

#include "ipc/Payload.h"
#include "ComIds.h"
#include "services/NameTableList.h"
#include "services/SysexAllocator.h"

using namespace ipc;

const InterfaceSlot* HostContextProxy::interfaceTable() {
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

template <Op op>
int32_t HostContextProxy::ask(const typename Shape<op>::Request& request, typename Shape<op>::Reply* reply,
                              int32_t fallback) {
    // Outside a call of the module's no one there can answer: the filter meets a host
    // without that service.
    if (!line_.inCall()) return fallback;
    Bytes payload;
    PayloadWriter w(payload);
    encode(w, request);
    Message answer;
    if (!w.ok() || !line_.ask(op, payload, &answer)) return fallback;
    PayloadReader r(answer.payload);
    if (!decode(r, reply)) return fallback;
    // The header's result field carries the answer itself: the value for the int32 queries, or the
    // HRESULT for methods that fill a reply record.
    return answer.header.result;
}

int32_t STDMETHODCALLTYPE HostContextProxy::fromRealTime(int32_t realTime) {
    // With a fallback of 0, a filter asking from its own thread gets 0 for times, counts and the
    // time base.
    return ask<Op::FromRealTime>(TimeArgument{realTime}, 0);
}
int32_t STDMETHODCALLTYPE HostContextProxy::toRealTime(int32_t time) { return ask<Op::ToRealTime>(TimeArgument{time}, 0); }
int32_t STDMETHODCALLTYPE HostContextProxy::timeBase() { return ask<Op::TimeBase>(Nothing{}, 0); }
int32_t STDMETHODCALLTYPE HostContextProxy::tempoIndexAt(int32_t time) {
    return ask<Op::TempoIndexAt>(TimeArgument{time}, 0);
}
int32_t STDMETHODCALLTYPE HostContextProxy::tempoCount() { return ask<Op::TempoCount>(Nothing{}, 0); }

HRESULT STDMETHODCALLTYPE HostContextProxy::tempoEntry(int32_t index, int32_t* time, int32_t* tempo) {
    if (!time || !tempo) return E_POINTER;
    TempoEntryAnswer entry{};
    // E_UNEXPECTED is the fallback here, so when the module cannot be reached the out parameters
    // stay unwritten and that code is returned.
    const HRESULT hr = ask<Op::TempoEntry>(IndexArgument{index}, &entry, E_UNEXPECTED);
    if (hr != S_OK) return hr;
    *time = entry.time;
    *tempo = entry.tempo;
    return hr;
}

HRESULT STDMETHODCALLTYPE HostContextProxy::timeToMeasure(int32_t time, int32_t* measure, int32_t* beat,
                                                          int32_t* tick) {
    if (!measure || !beat || !tick) return E_POINTER;
    MeasurePosition at{};
    const HRESULT hr = ask<Op::TimeToMeasure>(TimeArgument{time}, &at, E_UNEXPECTED);
    if (hr != S_OK) return hr;
    *measure = at.measure;
    *beat = at.beat;
    *tick = at.tick;
    return hr;
}

int32_t STDMETHODCALLTYPE HostContextProxy::measureToTime(int32_t measure, int32_t beat, int32_t tick) {
    return ask<Op::MeasureToTime>(MeasurePosition{measure, beat, tick}, 0);
}
int32_t STDMETHODCALLTYPE HostContextProxy::meterIndexAt(int32_t time) {
    return ask<Op::MeterIndexAt>(TimeArgument{time}, 0);
}
int32_t STDMETHODCALLTYPE HostContextProxy::meterCount() { return ask<Op::MeterCount>(Nothing{}, 0); }

HRESULT STDMETHODCALLTYPE HostContextProxy::meterEntry(int32_t index, int32_t* time, int32_t* numerator,
                                                       int32_t* denominator) {
    // Unlike tempoEntry and keyEntry, null out pointers are accepted here and simply skipped.
    MeterEntryAnswer entry{};
    const HRESULT hr = ask<Op::MeterEntry>(IndexArgument{index}, &entry, E_UNEXPECTED);
    if (hr != S_OK) return hr;
    if (time) *time = entry.time;
    if (numerator) *numerator = entry.numerator;
    if (denominator) *denominator = entry.denominator;
    return hr;
}

int32_t STDMETHODCALLTYPE HostContextProxy::keyIndexAt(int32_t time) { return ask<Op::KeyIndexAt>(TimeArgument{time}, 0); }
int32_t STDMETHODCALLTYPE HostContextProxy::keyCount() { return ask<Op::KeyCount>(Nothing{}, 0); }

HRESULT STDMETHODCALLTYPE HostContextProxy::keyEntry(int32_t index, int32_t* first, int32_t* second) {
    if (!first || !second) return E_POINTER;
    KeyEntryAnswer entry{};
    const HRESULT hr = ask<Op::KeyEntry>(IndexArgument{index}, &entry, E_UNEXPECTED);
    if (hr != S_OK) return hr;
    *first = entry.first;
    *second = entry.second;
    return hr;
}

namespace {
HRESULT newNameTableList(int32_t kind, IMfxNameTableList** out) {
    if (!out) return E_POINTER;
    *out = new (std::nothrow) NameTableList(kind);
    return *out ? S_OK : E_OUTOFMEMORY;
}
}  // namespace

HRESULT STDMETHODCALLTYPE HostContextProxy::numberNameTables(IMfxNameTableList** out) { return newNameTableList(0, out); }
HRESULT STDMETHODCALLTYPE HostContextProxy::numberNameTables2(IMfxNameTableList** out) { return newNameTableList(2, out); }
HRESULT STDMETHODCALLTYPE HostContextProxy::controllerNameTables(IMfxNameTableList** out) {
    return newNameTableList(1, out);
}

HRESULT STDMETHODCALLTYPE HostContextProxy::timerPeriod(int32_t* period) {
    if (!period) return E_POINTER;
    TimerPeriodAnswer answer{};
    const HRESULT hr = ask<Op::TimerPeriod>(Nothing{}, &answer, E_UNEXPECTED);
    // When the module cannot be asked, the last period it reported is returned with S_OK, so a
    // filter polling from its own thread still gets a value.
    if (hr != S_OK) {
        *period = period_;
        return S_OK;
    }
    *period = answer.period;
    period_ = answer.period;
    return hr;
}

HRESULT STDMETHODCALLTYPE HostContextProxy::startTimer() {
    // Inside a call the request is answered by the module directly; outside one, as from the
    // filter's own thread, it is pushed onto the real-time ring, and S_OK then means only that it
    // was queued.
    if (line_.inCall()) return ask<Op::StartTimer>(Nothing{}, E_UNEXPECTED);
    return line_.queue(RingTimerOn, Bytes()) ? S_OK : E_UNEXPECTED;
}

HRESULT STDMETHODCALLTYPE HostContextProxy::stopTimer() {
    if (line_.inCall()) return ask<Op::StopTimer>(Nothing{}, E_UNEXPECTED);
    return line_.queue(RingTimerOff, Bytes()) ? S_OK : E_UNEXPECTED;
}

HRESULT STDMETHODCALLTYPE HostContextProxy::sendEvent(uint32_t, const MfxEvent* event) {
    if (!event) return E_POINTER;
    const SentEvent sent{*event, &sysexAllocator()};
    // Same split as the timer calls: a direct callback inside a call, otherwise the encoded event
    // goes onto the ring; the first argument is not used.
    if (line_.inCall()) return ask<Op::SendEvent>(sent, E_UNEXPECTED);
    Bytes payload;
    PayloadWriter w(payload);
    encode(w, sent);
    return w.ok() && line_.queue(RingEvent, payload) ? S_OK : E_UNEXPECTED;
}

HRESULT STDMETHODCALLTYPE HostContextProxy::reserved3(uint32_t, uint32_t) { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE HostContextProxy::reserved4(uint32_t, uint32_t) { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE HostContextProxy::reserved5(uint32_t, uint32_t) { return E_NOTIMPL; }

HRESULT STDMETHODCALLTYPE HostContextProxy::getProperty(uint32_t flags, int32_t* record) {
    // Only a record whose first field is 3, with zero flags, is forwarded; anything else is
    // reported as not implemented. Only record[2] is written back, and only on success.
    if (!record || record[0] != 3 || flags != 0) return E_NOTIMPL;
    PropertyAnswer answer{};
    const HRESULT hr = ask<Op::GetProperty>(PropertyCall{flags, {record[0], record[1], record[2]}}, &answer, E_UNEXPECTED);
    if (hr != S_OK) return hr;
    record[2] = answer.record[2];
    return hr;
}
