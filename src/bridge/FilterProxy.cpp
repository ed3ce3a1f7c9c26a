#include "bridge/FilterProxy.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "channel/Payload.h"
#include "channel/RecordBatch.h"
#include "platform/Warning.h"
#include "services/SysexAllocator.h"

using channel::Kind;
using channel::Message;
using channel::Op;
using channel::PayloadReader;
using channel::PayloadWriter;
using channel::Received;

namespace {

// Exit codes of a helper that ended before it could make the filter: its own, and the
// loader's for a program that could not start.
bool helperNeverRan(DWORD code) {
    switch (code) {
    case channel::kExitNoChannel:
    case 0xC0000135:  // a DLL it needs is missing
    case 0xC0000139:  // an entry point is missing
    case 0xC000007B:  // an image of the wrong kind
    case 0xC0000142:  // a DLL failed to initialise
        return true;
    default:
        return false;
    }
}

}  // namespace

FilterProxy::FilterProxy(const GUID& clsid, const char* name) : clsid_(clsid), name_(name ? name : "") {
    InitializeCriticalSection(&serial_);
}

FilterProxy* FilterProxy::create(const GUID& clsid, const char* name, const FilterHosting& hosting, HRESULT* why) {
    HRESULT ignored = S_OK;
    HRESULT& result = why ? *why : ignored;
    const std::string program = helperProgram(hosting.arch);
    if (program.empty()) {
        result = REGDB_E_CLASSNOTREG;  // nothing here can run a filter of that architecture
        return nullptr;
    }
    FilterProxy* proxy = new (std::nothrow) FilterProxy(clsid, name);
    if (!proxy) {
        result = E_OUTOFMEMORY;
        return nullptr;
    }
    proxy->callLimit_ = helperCallLimitMs();
    DWORD error = 0;
    if (!proxy->channel_.create() || !proxy->helper_.start(program, proxy->channel_.name(), &error)) {
        // Not the filter's doing: it may pass.
        result = E_ABORT;
        proxy->dead_ = true;
        proxy->Release();
        return nullptr;
    }
    proxy->channel_.setPeer(proxy->helper_.handle());
    PayloadWriter w(proxy->payload_);
    w.bytes(&clsid, sizeof clsid);
    Message* reply = proxy->messageAt(0);
    // A helper that fails to start is not the filter's fault: no warning, no verdict.
    proxy->told_ = true;
    if (!reply || !proxy->call(Op::Create, proxy->payload_, reply, helperStartLimitMs()) || reply->header.faultCode ||
        reply->header.result != S_OK) {
        // A helper that ran out of time may only be slow to start (as under an emulator),
        // and one that could not start or reach us never got to the filter.
        result = !reply || proxy->timedOut_ || helperNeverRan(proxy->helper_.exitCode()) ? E_ABORT
                 : proxy->dead_                                                        ? E_UNEXPECTED
                 : reply->header.faultCode  ? E_UNEXPECTED
                                            : reply->header.result;
        if (SUCCEEDED(result)) result = E_NOINTERFACE;
        proxy->Release();
        return nullptr;
    }
    PayloadReader r(reply->payload);
    proxy->interfaces_ = r.u32();
    proxy->told_ = false;
    result = S_OK;
    return proxy;
}

FilterProxy::~FilterProxy() {
    if (!dead_) {
        request();
        Message* reply = messageAt(depth_);
        if (reply) call(Op::Release, payload_, reply, 5000);
    }
    // The helper ends by itself after Release; ~HelperProcess ends one that does not.
    DeleteCriticalSection(&serial_);
}

const InterfaceEntry* FilterProxy::interfaceTable() {
    static const InterfaceEntry table[] = {
        entry<IMfxFilterPlugin>(&comid::IUnknown),
        entry<IMfxFilterPlugin>(&mfxid::IMfxFilterPlugin),
        entry<IMfxOutputConnect>(&mfxid::IMfxOutputConnect),
        entry<IPersistStream>(&comid::IPersistStream),
        end(),
    };
    return table;
}

bool FilterProxy::answers(const void* id) const {
    if (sameId(id, &mfxid::IMfxOutputConnect)) return interfaces_ & channel::kHasOutputConnect;
    if (sameId(id, &comid::IPersistStream)) return interfaces_ & channel::kHasPersistStream;
    return true;
}

Message* FilterProxy::messageAt(int depth) {
    if (depth < 0 || depth >= kMaxDepth) return nullptr;
    if (!messages_[depth]) messages_[depth].reset(new (std::nothrow) Message);
    return messages_[depth].get();
}

void FilterProxy::lost(const char* how) {
    if (dead_) return;
    dead_ = true;
    // What the filter sent before it went still reaches the host.
    deliverQueued();
    if (helper_.exitCode() == STILL_ACTIVE) helper_.kill();
    if (told_) return;
    told_ = true;
    char text[300];
    std::snprintf(text, sizeof text, "The MFX filter \"%s\" stopped: %s (exit code 0x%08lX).", name_.c_str(), how,
                  helper_.exitCode());
    // The call ends now; the user reads this while the host plays on.
    showWarningAside(text);
}

bool FilterProxy::call(Op op, const std::vector<uint8_t>& payload, Message* reply, DWORD limitMs) {
    Serial one(&serial_);
    if (dead_) return false;
    if (depth_ >= kMaxDepth - 1) return false;
    if (!channel_.send(Kind::Request, op, 0, 0, payload)) {
        lost("its channel failed");
        return false;
    }
    ++depth_;
    bool answered = false;
    for (;;) {
        const Received got = channel_.receive(limitMs, reply, true);
        if (got == Received::PeerGone) {
            lost("its helper process ended");
            break;
        }
        if (got == Received::TimedOut) {
            timedOut_ = true;
            lost("its helper process did not answer in time and was ended");
            break;
        }
        if (got == Received::Broken) {
            lost("its helper process broke the channel and was ended");
            break;
        }
        if (reply->kind() == Kind::Reply) {
            answered = true;
            break;
        }
        if (reply->kind() != Kind::Callback) {
            lost("its helper process broke the channel and was ended");
            break;
        }
        serveCallback(*reply);
        if (dead_) break;
    }
    --depth_;
    return answered;
}

// ---- the filter's calls back to its host -------------------------------------

HRESULT FilterProxy::sendToHost(PayloadReader& r) {
    std::vector<MfxEvent> records;
    SysexAllocator& allocator = sysexAllocator();
    if (!channel::readRecords(r, &allocator, &records)) return E_UNEXPECTED;
    IMfxEventOutput* out = output_ ? output_.get() : hostOutput_.get();
    HRESULT result = E_UNEXPECTED;
    for (MfxEvent& record : records) {
        if (out) result = out->sendEvent(0, &record);
        // The block was made here for this one call.
        if (channel::carriesBlock(record)) allocator.free(mfxdata::blockHandle(record));
    }
    return result;
}

void FilterProxy::deliverQueued() {
    uint32_t what = 0;
    std::vector<uint8_t> item;
    while (channel_.popRingItem(&what, &item)) {
        if (what == channel::RingEvent) {
            PayloadReader r(item);
            sendToHost(r);
        } else if (what == channel::RingTimerOn && timer_) {
            timer_->startTimer();
        } else if (what == channel::RingTimerOff && timer_) {
            timer_->stopTimer();
        }
    }
}

void FilterProxy::deliverPending() {
    Serial one(&serial_);
    if (!dead_) deliverQueued();
}

PayloadWriter FilterProxy::request() {
    // Before the request is written: the host may call this filter again from what it is
    // given, and that call writes its own request in the same place.
    if (!dead_) deliverQueued();
    return PayloadWriter(payload_);
}

void FilterProxy::serveCallback(const Message& request) {
    PayloadReader r(request.payload);
    std::vector<uint8_t> answer;
    PayloadWriter w(answer);
    HRESULT result = E_UNEXPECTED;
    const int32_t a = r.i32();
    switch (request.op()) {
    case Op::FromRealTime: result = tempo_ ? tempo_->fromRealTime(a) : 0; break;
    case Op::ToRealTime: result = tempo_ ? tempo_->toRealTime(a) : 0; break;
    case Op::TimeBase: result = tempo_ ? tempo_->timeBase() : 0; break;
    case Op::TempoIndexAt: result = tempo_ ? tempo_->tempoIndexAt(a) : 0; break;
    case Op::TempoCount: result = tempo_ ? tempo_->tempoCount() : 0; break;
    case Op::TempoEntry: {
        int32_t time = 0, tempo = 0;
        if (tempo_) result = tempo_->tempoEntry(a, &time, &tempo);
        w.i32(time);
        w.i32(tempo);
        break;
    }
    case Op::TimeToMeasure: {
        int32_t measure = 0, beat = 0, tick = 0;
        if (meter_) result = meter_->timeToMeasure(a, &measure, &beat, &tick);
        w.i32(measure);
        w.i32(beat);
        w.i32(tick);
        break;
    }
    case Op::MeasureToTime: {
        const int32_t beat = r.i32(), tick = r.i32();
        result = meter_ ? meter_->measureToTime(a, beat, tick) : 0;
        break;
    }
    case Op::MeterIndexAt: result = meter_ ? meter_->meterIndexAt(a) : 0; break;
    case Op::MeterCount: result = meter_ ? meter_->meterCount() : 0; break;
    case Op::MeterEntry: {
        int32_t time = 0, numerator = 0, denominator = 0;
        if (meter_) result = meter_->meterEntry(a, &time, &numerator, &denominator);
        w.i32(time);
        w.i32(numerator);
        w.i32(denominator);
        break;
    }
    case Op::KeyIndexAt: result = key_ ? key_->keyIndexAt(a) : 0; break;
    case Op::KeyCount: result = key_ ? key_->keyCount() : 0; break;
    case Op::KeyEntry: {
        int32_t first = 0, second = 0;
        if (key_) result = key_->keyEntry(a, &first, &second);
        w.i32(first);
        w.i32(second);
        break;
    }
    case Op::TimerPeriod: {
        int32_t period = 0;
        if (timer_) result = timer_->timerPeriod(&period);
        w.i32(period);
        break;
    }
    case Op::StartTimer: result = timer_ ? timer_->startTimer() : E_UNEXPECTED; break;
    case Op::StopTimer: result = timer_ ? timer_->stopTimer() : E_UNEXPECTED; break;
    case Op::SendEvent: {
        // Queued sends came first.
        deliverQueued();
        PayloadReader records(request.payload);
        result = sendToHost(records);
        break;
    }
    case Op::GetProperty: {
        int32_t record[3] = {r.i32(), r.i32(), r.i32()};
        result = properties_ ? properties_->getProperty(uint32_t(a), record) : E_UNEXPECTED;
        for (int32_t v : record) w.i32(v);
        break;
    }
    default: result = E_NOTIMPL; break;
    }
    if (!channel_.send(Kind::CallbackReply, request.op(), result, 0, answer)) lost("its channel failed");
}

// ---- calls ---------------------------------------------------------------------

HRESULT FilterProxy::finish(Outcome outcome) {
    if (outcome.fault) RaiseException(outcome.fault, 0, 0, nullptr);
    return outcome.result;
}

void FilterProxy::dropHost() {
    tempo_.reset();
    meter_.reset();
    key_.reset();
    timer_.reset();
    properties_.reset();
    hostOutput_.reset();
    host_.reset();
}

HRESULT STDMETHODCALLTYPE FilterProxy::attachHost(IUnknown* host) {
    Outcome outcome{E_UNEXPECTED, kHelperGoneCode};
    {
        Serial one(&serial_);
        dropHost();
        host_.share(host);
        if (host) {
            host->QueryInterface(mfxid::IMfxTempoQuery, tempo_.putVoid());
            host->QueryInterface(mfxid::IMfxMeterQuery, meter_.putVoid());
            host->QueryInterface(mfxid::IMfxKeyQuery, key_.putVoid());
            host->QueryInterface(mfxid::IMfxTimerControl, timer_.putVoid());
            host->QueryInterface(mfxid::IMfxHostProperties, properties_.putVoid());
            host->QueryInterface(mfxid::IMfxEventOutput, hostOutput_.putVoid());
        }
        PayloadWriter w = request();
        Message* reply = messageAt(depth_);
        w.u32(host ? 1 : 0);
        if (reply && call(Op::AttachHost, payload_, reply, callLimit_))
            outcome = {reply->header.result, reply->header.faultCode};
    }
    return finish(outcome);
}

HRESULT STDMETHODCALLTYPE FilterProxy::detachHost() {
    Outcome outcome{E_UNEXPECTED, kHelperGoneCode};
    {
        Serial one(&serial_);
        request();
        Message* reply = messageAt(depth_);
        if (reply && call(Op::DetachHost, payload_, reply, callLimit_))
            outcome = {reply->header.result, reply->header.faultCode};
        // As a filter in process lets its host and output go at detach; only after the
        // call, which may still use them.
        if (depth_ == 0) {
            dropHost();
            output_.reset();
        }
    }
    return finish(outcome);
}

HRESULT STDMETHODCALLTYPE FilterProxy::setEventOutput(IMfxEventOutput* output) {
    Outcome outcome{E_UNEXPECTED, kHelperGoneCode};
    {
        Serial one(&serial_);
        output_.share(output);
        PayloadWriter w = request();
        Message* reply = messageAt(depth_);
        w.u32(output ? 1 : 0);
        if (reply && call(Op::SetEventOutput, payload_, reply, callLimit_))
            outcome = {reply->header.result, reply->header.faultCode};
    }
    return finish(outcome);
}

FilterProxy::Outcome FilterProxy::playback(Op op, int32_t a, int32_t b, IMfxEventList* out) {
    Serial one(&serial_);
    PayloadWriter w = request();
    Message* reply = messageAt(depth_);
    w.i32(a);
    w.i32(b);
    if (!reply || !call(op, payload_, reply, callLimit_)) return {E_UNEXPECTED, kHelperGoneCode};
    PayloadReader r(reply->payload);
    if (out) channel::readRecords(r, out);
    return {reply->header.result, reply->header.faultCode};
}

HRESULT STDMETHODCALLTYPE FilterProxy::beginPlayback(int32_t time, IMfxEventList* out) {
    return finish(playback(Op::BeginPlayback, time, 0, out));
}

HRESULT STDMETHODCALLTYPE FilterProxy::loopPlayback(int32_t restart, int32_t end, IMfxEventList* out) {
    return finish(playback(Op::LoopPlayback, restart, end, out));
}

HRESULT STDMETHODCALLTYPE FilterProxy::endPlayback(int32_t time, IMfxEventList* out) {
    return finish(playback(Op::EndPlayback, time, 0, out));
}

HRESULT STDMETHODCALLTYPE FilterProxy::filterEvents(int32_t first, int32_t last, IMfxEventList* in,
                                                    IMfxEventList* out) {
    Outcome outcome{E_UNEXPECTED, kHelperGoneCode};
    {
        Serial one(&serial_);
        PayloadWriter w = request();
        Message* reply = messageAt(depth_);
        w.i32(first);
        w.i32(last);
        channel::writeRecords(w, in);
        if (reply && call(Op::FilterEvents, payload_, reply, callLimit_)) {
            PayloadReader r(reply->payload);
            if (out) channel::readRecords(r, out);
            outcome = {reply->header.result, reply->header.faultCode};
        }
    }
    return finish(outcome);
}

HRESULT STDMETHODCALLTYPE FilterProxy::filterLiveEvents(IMfxShortEventList* in, IMfxShortEventList* out) {
    Outcome outcome{E_UNEXPECTED, kHelperGoneCode};
    {
        Serial one(&serial_);
        PayloadWriter w = request();
        Message* reply = messageAt(depth_);
        channel::writeShortRecords(w, in);
        if (reply && call(Op::FilterLiveEvents, payload_, reply, callLimit_)) {
            PayloadReader r(reply->payload);
            if (out) channel::readShortRecords(r, out);
            outcome = {reply->header.result, reply->header.faultCode};
        }
    }
    return finish(outcome);
}

// ---- state -----------------------------------------------------------------------

HRESULT STDMETHODCALLTYPE FilterProxy::GetClassID(CLSID* out) {
    if (!out) return E_POINTER;
    *out = clsid_;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE FilterProxy::IsDirty() { return S_FALSE; }

HRESULT STDMETHODCALLTYPE FilterProxy::GetSizeMax(ULARGE_INTEGER*) { return E_NOTIMPL; }

HRESULT STDMETHODCALLTYPE FilterProxy::Load(IStream* stream) {
    Outcome outcome{E_UNEXPECTED, kHelperGoneCode};
    {
        Serial one(&serial_);
        // The bytes from the stream's position to its end, as the filter would read them.
        request();
        uint8_t chunk[4096];
        ULONG got = 0;
        while (stream && SUCCEEDED(stream->Read(chunk, sizeof chunk, &got)) && got > 0)
            payload_.insert(payload_.end(), chunk, chunk + got);
        Message* reply = messageAt(depth_);
        if (reply && call(Op::Load, payload_, reply, callLimit_)) outcome = {reply->header.result, reply->header.faultCode};
    }
    return finish(outcome);
}

HRESULT STDMETHODCALLTYPE FilterProxy::Save(IStream* stream, BOOL clearDirty) {
    Outcome outcome{E_UNEXPECTED, kHelperGoneCode};
    {
        Serial one(&serial_);
        PayloadWriter w = request();
        Message* reply = messageAt(depth_);
        w.u32(clearDirty ? 1 : 0);
        if (reply && call(Op::Save, payload_, reply, callLimit_)) {
            // What the filter wrote, whatever it answered: the caller judges by the answer.
            ULONG written = 0;
            if (stream && !reply->payload.empty())
                stream->Write(reply->payload.data(), ULONG(reply->payload.size()), &written);
            outcome = {reply->header.result, reply->header.faultCode};
        }
    }
    return finish(outcome);
}

// ---- the property page -------------------------------------------------------------

bool FilterProxy::probePageSize(int32_t* width, int32_t* height) {
    if (!width || !height) return false;
    Serial one(&serial_);
    request();
    Message* reply = messageAt(depth_);
    if (!reply || !call(Op::ProbePage, payload_, reply, callLimit_) || reply->header.result != 1) return false;
    PayloadReader r(reply->payload);
    const int32_t w = r.i32(), h = r.i32();
    if (!r.ok()) return false;
    *width = w;
    *height = h;
    return true;
}

HRESULT FilterProxy::attachPage(HWND parent, DWORD* thread, HWND* frame) {
    Serial one(&serial_);
    // Window handles keep to 32 bits, so a 32-bit helper can name a 64-bit host's.
    PayloadWriter w = request();
    Message* reply = messageAt(depth_);
    w.i32(int32_t(reinterpret_cast<intptr_t>(parent)));
    if (!reply || !call(Op::AttachPage, payload_, reply, callLimit_)) return E_FAIL;
    PayloadReader r(reply->payload);
    r.i32();
    const uint32_t pageThread = r.u32();
    const uint32_t pageFrame = r.u32();
    if (thread) *thread = r.ok() ? DWORD(pageThread) : 0;
    // Sign-extended, as a 32-bit window handle is widened.
    if (frame) *frame = r.ok() ? reinterpret_cast<HWND>(intptr_t(int32_t(pageFrame))) : nullptr;
    return reply->header.result == S_OK ? S_OK : E_FAIL;
}

HRESULT FilterProxy::detachPage() {
    Serial one(&serial_);
    request();
    Message* reply = messageAt(depth_);
    if (reply) call(Op::DetachPage, payload_, reply, callLimit_);
    return S_OK;
}
