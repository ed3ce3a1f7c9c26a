/*
 * Stands in for the filter's host inside the helper. Each query the filter makes becomes a
 * callback carrying int32 arguments, goes out through the HostLine, and is answered from the
 * reply's result and payload. The shared ask returns a fallback whenever no module call is in
 * progress or the line fails, so the filter meets a host without that service rather than an
 * error. Timer and event calls made outside a call are queued on the ring instead. Name tables are
 * built locally, and the last timer period is kept.
 */
#include "HostContextProxy.h"

#include <new>

#include "channel/Payload.h"
#include "channel/RecordBatch.h"
#include "interfaces/ComExtras.h"
#include "services/NameTableList.h"
#include "services/SysexAllocator.h"

using channel::Message;
using channel::Op;
using channel::PayloadReader;
using channel::PayloadWriter;

// IUnknown maps to the IMfxTempoQuery base, so a query for IUnknown always yields the same
// pointer. end() closes the table.
const InterfaceEntry* HostContextProxy::interfaceTable() {
    static const InterfaceEntry table[] = {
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

// The reply's header result serves as both status and value. For counts and conversions it is the
// number itself, and for the entry methods it is an HRESULT with the data in the payload. When
// answer is null, the reply lands in a local message and only the result is kept.
int32_t HostContextProxy::ask(Op op, std::initializer_list<int32_t> args, int32_t fallback, Message* answer) {
    // Outside a call of the module's no one there can answer: the filter meets a host
    // without that service.
    if (!line_.inCall()) return fallback;
    std::vector<uint8_t> payload;
    PayloadWriter w(payload);
    for (int32_t a : args) w.i32(a);
    Message local;
    Message* got = answer ? answer : &local;
    if (!line_.ask(op, payload, got)) return fallback;
    return got->header.result;
}

// Conversions and counts fall back to 0, so outside a call the filter sees zero tempos and a zero
// time base.
int32_t STDMETHODCALLTYPE HostContextProxy::fromRealTime(int32_t realTime) { return ask(Op::FromRealTime, {realTime}, 0); }
int32_t STDMETHODCALLTYPE HostContextProxy::toRealTime(int32_t time) { return ask(Op::ToRealTime, {time}, 0); }
// Queries without arguments still send a single zero.
int32_t STDMETHODCALLTYPE HostContextProxy::timeBase() { return ask(Op::TimeBase, {0}, 0); }
int32_t STDMETHODCALLTYPE HostContextProxy::tempoIndexAt(int32_t time) { return ask(Op::TempoIndexAt, {time}, 0); }
int32_t STDMETHODCALLTYPE HostContextProxy::tempoCount() { return ask(Op::TempoCount, {0}, 0); }

// Data is read only when the result is exactly S_OK. S_FALSE, or the fallback E_UNEXPECTED, leaves
// the outputs untouched.
HRESULT STDMETHODCALLTYPE HostContextProxy::tempoEntry(int32_t index, int32_t* time, int32_t* tempo) {
    if (!time || !tempo) return E_POINTER;
    Message answer;
    const HRESULT hr = ask(Op::TempoEntry, {index}, E_UNEXPECTED, &answer);
    if (hr != S_OK) return hr;
    PayloadReader r(answer.payload);
    *time = r.i32();
    *tempo = r.i32();
    return hr;
}

HRESULT STDMETHODCALLTYPE HostContextProxy::timeToMeasure(int32_t time, int32_t* measure, int32_t* beat,
                                                          int32_t* tick) {
    if (!measure || !beat || !tick) return E_POINTER;
    Message answer;
    const HRESULT hr = ask(Op::TimeToMeasure, {time}, E_UNEXPECTED, &answer);
    if (hr != S_OK) return hr;
    PayloadReader r(answer.payload);
    *measure = r.i32();
    *beat = r.i32();
    *tick = r.i32();
    return hr;
}

int32_t STDMETHODCALLTYPE HostContextProxy::measureToTime(int32_t measure, int32_t beat, int32_t tick) {
    return ask(Op::MeasureToTime, {measure, beat, tick}, 0);
}
int32_t STDMETHODCALLTYPE HostContextProxy::meterIndexAt(int32_t time) { return ask(Op::MeterIndexAt, {time}, 0); }
int32_t STDMETHODCALLTYPE HostContextProxy::meterCount() { return ask(Op::MeterCount, {0}, 0); }

// Unlike the tempo and key entries, null outputs are allowed here. All three values are read, and
// each is stored only where a pointer was given.
HRESULT STDMETHODCALLTYPE HostContextProxy::meterEntry(int32_t index, int32_t* time, int32_t* numerator,
                                                       int32_t* denominator) {
    Message answer;
    const HRESULT hr = ask(Op::MeterEntry, {index}, E_UNEXPECTED, &answer);
    if (hr != S_OK) return hr;
    PayloadReader r(answer.payload);
    const int32_t t = r.i32(), n = r.i32(), d = r.i32();
    if (time) *time = t;
    if (numerator) *numerator = n;
    if (denominator) *denominator = d;
    return hr;
}

int32_t STDMETHODCALLTYPE HostContextProxy::keyIndexAt(int32_t time) { return ask(Op::KeyIndexAt, {time}, 0); }
int32_t STDMETHODCALLTYPE HostContextProxy::keyCount() { return ask(Op::KeyCount, {0}, 0); }

HRESULT STDMETHODCALLTYPE HostContextProxy::keyEntry(int32_t index, int32_t* first, int32_t* second) {
    if (!first || !second) return E_POINTER;
    Message answer;
    const HRESULT hr = ask(Op::KeyEntry, {index}, E_UNEXPECTED, &answer);
    if (hr != S_OK) return hr;
    PayloadReader r(answer.payload);
    *first = r.i32();
    *second = r.i32();
    return hr;
}

namespace {
HRESULT newNameTableList(int32_t kind, IMfxNameTableList** out) {
    if (!out) return E_POINTER;
    *out = new (std::nothrow) NameTableList(kind);
    return *out ? S_OK : E_OUTOFMEMORY;
}
}  // namespace

// Answered in this process with a new list on each call, with no round trip to the host. The three
// methods pass kinds 0, 2 and 1.
HRESULT STDMETHODCALLTYPE HostContextProxy::numberNameTables(IMfxNameTableList** out) { return newNameTableList(0, out); }
HRESULT STDMETHODCALLTYPE HostContextProxy::numberNameTables2(IMfxNameTableList** out) { return newNameTableList(2, out); }
HRESULT STDMETHODCALLTYPE HostContextProxy::controllerNameTables(IMfxNameTableList** out) {
    return newNameTableList(1, out);
}

// When the host cannot answer, the last period it gave is reported with S_OK. period_ is refreshed
// on each answered call.
HRESULT STDMETHODCALLTYPE HostContextProxy::timerPeriod(int32_t* period) {
    if (!period) return E_POINTER;
    Message answer;
    const HRESULT hr = ask(Op::TimerPeriod, {0}, E_UNEXPECTED, &answer);
    if (hr != S_OK) {
        *period = period_;
        return S_OK;
    }
    PayloadReader r(answer.payload);
    *period = r.i32();
    period_ = *period;
    return hr;
}

// Inside a module call the host is asked directly. Otherwise the request is queued on the ring and
// reported as S_OK once it is pushed, without the host's answer.
HRESULT STDMETHODCALLTYPE HostContextProxy::startTimer() {
    if (line_.inCall()) return ask(Op::StartTimer, {0}, E_UNEXPECTED);
    return line_.queue(channel::RingTimerOn, {}) ? S_OK : E_UNEXPECTED;
}

HRESULT STDMETHODCALLTYPE HostContextProxy::stopTimer() {
    if (line_.inCall()) return ask(Op::StopTimer, {0}, E_UNEXPECTED);
    return line_.queue(channel::RingTimerOff, {}) ? S_OK : E_UNEXPECTED;
}

// The event is serialized once, with its sysex data through the shared allocator. It is then
// queued when outside a call, or sent as a callback whose header result is returned. The first
// argument is ignored.
HRESULT STDMETHODCALLTYPE HostContextProxy::sendEvent(uint32_t, const MfxEvent* event) {
    if (!event) return E_POINTER;
    std::vector<uint8_t> payload;
    PayloadWriter w(payload);
    channel::writeRecord(w, *event, &sysexAllocator());
    if (!line_.inCall()) return line_.queue(channel::RingEvent, payload) ? S_OK : E_UNEXPECTED;
    Message answer;
    if (!line_.ask(Op::SendEvent, payload, &answer)) return E_UNEXPECTED;
    return answer.header.result;
}

HRESULT STDMETHODCALLTYPE HostContextProxy::reserved3(uint32_t, uint32_t) { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE HostContextProxy::reserved4(uint32_t, uint32_t) { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE HostContextProxy::reserved5(uint32_t, uint32_t) { return E_NOTIMPL; }

// Only a record whose first field is 3, with flags 0, is forwarded; anything else gets E_NOTIMPL.
// Of the reply's three values the first two are skipped, and only the third is written back, into
// record[2].
HRESULT STDMETHODCALLTYPE HostContextProxy::getProperty(uint32_t flags, int32_t* record) {
    if (!record || record[0] != 3 || flags != 0) return E_NOTIMPL;
    Message answer;
    const HRESULT hr = ask(Op::GetProperty, {int32_t(flags), record[0], record[1], record[2]}, E_UNEXPECTED, &answer);
    if (hr != S_OK) return hr;
    PayloadReader r(answer.payload);
    r.i32();
    r.i32();
    record[2] = r.i32();
    return hr;
}
