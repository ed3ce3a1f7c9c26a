#include "bridge/FilterProxy.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "Guard.h"
#include "platform/ModuleLog.h"
#include "platform/Warning.h"
#include "platform/Worker.h"
#include "services/SysexAllocator.h"

using namespace ipc;

// ---- the line, one thread at a time ----------------------------------------------

bool FilterProxy::LineLock::take(const Deadline& deadline) {
    const DWORD me = GetCurrentThreadId();
    SrwExclusive hold(lock_);
    bool taken = true;
    while (owner_ && owner_ != me) {
        const DWORD left = deadline.left();
        if (left == 0 || (!SleepConditionVariableSRW(&freed_, &lock_, left, 0) && deadline.passed())) {
            taken = owner_ == 0 || owner_ == me;
            break;
        }
    }
    if (taken) {
        owner_ = me;
        ++count_;
    }
    return taken;
}

void FilterProxy::LineLock::give() {
    {
        SrwExclusive hold(lock_);
        if (--count_ == 0) owner_ = 0;
    }
    WakeAllConditionVariable(&freed_);
}

bool FilterProxy::open(Lane which, const Deadline& deadline) {
    LaneState& l = lane(which);
    // While the filter is started again, real-time calls fail at once rather than wait;
    // the restart itself takes the lanes as its own.
    if (which == Lane::RealTime && restarting_ && restarter_ != GetCurrentThreadId()) return false;
    if (!l.lock.take(deadline)) return false;
    if (l.depth == 0) l.deadline = deadline;
    if (dead_ || l.depth >= kMaxDepth) {
        l.lock.give();
        return false;
    }
    ++l.depth;
    return true;
}

void FilterProxy::close(Lane which) {
    LaneState& l = lane(which);
    --l.depth;
    l.lock.give();
}

// ---- making and ending -------------------------------------------------------------

FilterProxy::FilterProxy(const GUID& clsid, const char* name, const FilterHosting& hosting)
    : clsid_(clsid), name_(name ? name : ""), hosting_(hosting) {}

FilterProxy* FilterProxy::create(const GUID& clsid, const char* name, const FilterHosting& hosting, HRESULT* why) {
    HRESULT ignored = S_OK;
    HRESULT& result = why ? *why : ignored;
    FilterProxy* proxy = nullptr;
    try {
        proxy = new FilterProxy(clsid, name, hosting);
    } catch (...) {
        result = E_OUTOFMEMORY;
        return nullptr;
    }
    proxy->firstStart_ = true;
    result = proxy->start();
    proxy->firstStart_ = false;
    if (FAILED(result)) {
        proxy->Release();
        return nullptr;
    }
    return proxy;
}

HRESULT FilterProxy::start() {
    callLimit_ = helperCallLimitMs();
    startLimit_ = helperStartLimitMs();
    Line& control = lane(Lane::Control).line;
    Line& realTime = lane(Lane::RealTime).line;
    leaveHelper();
    control.close();
    realTime.close();
    timedOut_ = false;
    InterlockedExchange(&dead_, 1);
    if (!control.create(Lane::Control) || !realTime.create(Lane::RealTime)) return E_OUTOFMEMORY;
    HRESULT joined = E_ABORT;
    helper_ = HelperHost::join(hosting_, clsid_, &joined);
    if (!helper_) return joined;
    // Not the filter's doing when its lanes are not taken: it may pass.
    if (!helper_->openLanes(control, realTime, startLimit_)) return E_ABORT;
    control.setPeer(helper_->process());
    realTime.setPeer(helper_->process());
    helper_->watch(this);
    InterlockedExchange(&dead_, 0);
    CreateReply made{};
    Outcome outcome = kGone;
    bool answered = false;
    if (open(Lane::Control, Deadline::after(startLimit_))) {
        answered = call<Op::Create>(CreateRequest{clsid_}, &made, &outcome);
        close(Lane::Control);
    }
    if (!answered || outcome.fault || outcome.result != S_OK) {
        InterlockedExchange(&dead_, 1);
        // A helper that ran out of time may only be slow to start (as under an emulator),
        // and one that could not start or reach us never got to the filter.
        if (!answered) return timedOut_ || helper_->neverRan() ? E_ABORT : E_UNEXPECTED;
        if (outcome.fault) return E_UNEXPECTED;
        return SUCCEEDED(outcome.result) ? E_NOINTERFACE : outcome.result;
    }
    interfaces_ = made.interfaces;
    ++generation_;
    return S_OK;
}

void FilterProxy::leaveHelper() {
    if (!helper_) return;
    // Waits for a call to helperEnded under way: none comes to a proxy that left.
    helper_->unwatch(this);
    helper_->leave();
    helper_ = nullptr;
}

FilterProxy::~FilterProxy() {
    // The instance ends at Release: that is no stop.
    if (helper_) helper_->unwatch(this);
    if (!dead_ && open(Lane::Control, Deadline::after(5000))) {
        Nothing none;
        Outcome outcome = kGone;
        call<Op::Release>(none, &none, &outcome);
        close(Lane::Control);
    }
    // The last instance of a helper ends it.
    leaveHelper();
}

const InterfaceSlot* FilterProxy::interfaceTable() {
    static const InterfaceSlot table[] = {
        entry<IMfxFilterPlugin>(&comid::IUnknown),
        entry<IMfxFilterPlugin>(&mfxid::IMfxFilterPlugin),
        entry<IMfxOutputConnect>(&mfxid::IMfxOutputConnect),
        entry<IPersistStream>(&comid::IPersistStream),
        end(),
    };
    return table;
}

bool FilterProxy::answers(const void* id) const {
    if (sameId(id, &mfxid::IMfxOutputConnect)) return interfaces_ & kHasOutputConnect;
    if (sameId(id, &comid::IPersistStream)) return interfaces_ & kHasPersistStream;
    return true;
}

void FilterProxy::log(const char* what) {
    std::string hosting;
    try {
        hosting = hostingName(hosting_);
    } catch (...) {
    }
    modulelog::line(name_.c_str(), clsid_, hosting.c_str(), what);
}

void FilterProxy::lost(const char* how, bool inCall) {
    // The first to see it acts; a lane that meets it afterwards only fails its call.
    if (InterlockedExchange(&dead_, 1)) return;
    // Ended before what it left is read: nothing moves in its section any more. In a group
    // that ends the others' filters too: they come back with this one.
    if (helper_ && helper_->running()) helper_->kill();
    if (inCall) deliverQueued();
    InterlockedIncrement(&stops_);
    std::snprintf(lastStop_, sizeof lastStop_, "%s (exit code 0x%08lX)", how, helper_ ? helper_->exitCode() : 0ul);
    char text[sizeof lastStop_ + 16];
    std::snprintf(text, sizeof text, "stopped: %s", lastStop_);
    log(text);
    // A helper that never got going is not the filter's doing, and one lost while it is
    // started again is the restart's to judge.
    if (firstStart_ || restarting_) return;
    scheduleRestart();
}

void FilterProxy::scheduleRestart() {
    // A few a minute, as the user allows: a filter that keeps stopping stays stopped.
    const int budget = helperRestarts();
    const DWORD now = GetTickCount();
    int recent = 0;
    for (int i = 0; i < restarts_ && i < kRestartsKept; ++i)
        if (now - restartedAt_[i] < 60000) ++recent;
    if (recent >= budget) {
        char why[200];
        std::snprintf(why, sizeof why, budget ? "it was started again %d times within a minute" : "starting it again is switched off", recent);
        stoppedForGood(why);
        return;
    }
    restartedAt_[restarts_ % kRestartsKept] = now;
    ++restarts_;
    InterlockedExchange(&restarting_, 1);
    AddRef();
    if (!worker::post(&FilterProxy::restartJob, this)) {
        InterlockedExchange(&restarting_, 0);
        Release();
        stoppedForGood("the module could not start a thread to start it again");
    }
}

void FilterProxy::stoppedForGood(const char* why) {
    char text[sizeof lastStop_ + 300];
    std::snprintf(text, sizeof text, "stopped for good: %s; last stop: %s", why, lastStop_);
    log(text);
    // Written at once by the module's thread, off this call.
    worker::post([](void*) {}, nullptr);
    if (toldForGood_) return;
    toldForGood_ = true;
    std::snprintf(text, sizeof text, "The MFX filter \"%s\" stopped: %s. It is not started again: %s.", name_.c_str(),
                  lastStop_, why);
    // The call ends now; the user reads this while the host plays on.
    showWarningAside(text);
}

void FilterProxy::restartJob(void* self) {
    auto* proxy = static_cast<FilterProxy*>(self);
    proxy->restart();
    proxy->Release();
}

void FilterProxy::restart() {
    restarter_ = GetCurrentThreadId();
    // Whatever was under way on either lane when the helper went ends within its deadline.
    LaneState& control = lane(Lane::Control);
    LaneState& realTime = lane(Lane::RealTime);
    const bool haveControl = control.lock.take(Deadline::after(callLimit_ + startLimit_));
    const bool haveRealTime = haveControl && realTime.lock.take(Deadline::after(2 * callLimit_));
    const HRESULT started = haveRealTime ? start() : E_ABORT;
    const bool back = SUCCEEDED(started) && replay() && !dead_;
    if (haveRealTime) realTime.lock.give();
    if (haveControl) control.lock.give();
    restarter_ = 0;
    InterlockedExchange(&restarting_, 0);
    if (back) {
        log("started again with its settings");
        if (toldBack_) return;
        toldBack_ = true;
        char text[sizeof lastStop_ + 200];
        std::snprintf(text, sizeof text, "The MFX filter \"%s\" stopped: %s. It was started again with its settings.",
                      name_.c_str(), lastStop_);
        showWarningAside(text);
        return;
    }
    // Gone again while it was being made: that counts as another stop.
    InterlockedExchange(&dead_, 1);
    char text[300];
    std::snprintf(text, sizeof text, "not started again: %s", SUCCEEDED(started) ? "the filter failed as it was given back its place" : "its helper could not make the filter");
    log(text);
    scheduleRestart();
}

bool FilterProxy::replay() {
    Nothing none;
    Outcome outcome = kGone;
    bool ok = open(Lane::Control, Deadline::after(callLimit_));
    if (!ok) return false;
    if (host_) ok = call<Op::AttachHost>(GivenRequest{1}, &none, &outcome) && !outcome.fault && outcome.result == S_OK;
    if (ok && output_ && (interfaces_ & kHasOutputConnect))
        ok = call<Op::SetEventOutput>(GivenRequest{1}, &none, &outcome) && !outcome.fault;
    if (ok && haveState_ && (interfaces_ & kHasPersistStream))
        ok = call<Op::Load>(StateBytes{lastState_.data(), uint32_t(lastState_.size())}, &none, &outcome) && !outcome.fault;
    close(Lane::Control);
    if (!ok) return false;
    // The timer as the filter had left it, whatever the new one switched meanwhile.
    if (IMfxTimerControl* timer = timer_.get()) {
        const int wanted = timerOn_;
        if (wanted >= 0) guard::call([&] { wanted ? timer->startTimer() : timer->stopTimer(); });
        timerOn_ = wanted;
    }
    // Its place in the song, where it was playing; what it says on being told is not sent.
    if (!playing_) return true;
    if (!open(Lane::RealTime, Deadline::after(callLimit_))) return false;
    RecordsMessage dropped{nullptr};
    ok = call<Op::BeginPlayback>(PlaybackRequest{position_, 0}, &dropped, &outcome) && !outcome.fault;
    close(Lane::RealTime);
    return ok;
}

void FilterProxy::keepState(const uint8_t* data, size_t size) {
    haveState_ = lastState_.assign(data, size);
}

void FilterProxy::tellRefusedRoom() {
    uint32_t bytes = 0;
    for (LaneState& l : lanes_) bytes = std::max(bytes, l.line.takeRefusedRoom());
    if (!bytes || toldRoom_) return;
    toldRoom_ = true;
    char text[400];
    std::snprintf(text, sizeof text,
                  "The MFX filter \"%s\" tried to send %lu MiB at once, more than the %lu MiB a filter in a helper "
                  "process may send; that call failed.",
                  name_.c_str(), static_cast<unsigned long>(bytes >> 20),
                  static_cast<unsigned long>(kMaxMessageBytes >> 20));
    showWarningAside(text);
}

// ---- one call ----------------------------------------------------------------------

template <Op op>
bool FilterProxy::call(const typename Shape<op>::Request& request, typename Shape<op>::Reply* reply,
                       Outcome* outcome) {
    const Lane which = laneOf(op);
    LaneState& l = lane(which);
    if (dead_) return false;
    // What was queued goes first: the host may call this filter again from what it is given.
    if (which == Lane::RealTime) {
        nudged_ = false;
        deliverQueued();
    }
    if (dead_) return false;
    Level& level = l.levels[l.depth - 1];
    PayloadWriter w(level.out);
    encode(w, request);
    if (!w.ok()) {
        // Too much for one message, or no memory for it: the call fails, the helper is fine.
        *outcome = {E_OUTOFMEMORY, 0};
        return false;
    }
    if (!exchange(which, op, &level.reply)) return false;
    PayloadReader r(level.reply.payload);
    if (!decode(r, reply)) {
        lost("its helper process sent a reply the module cannot read, and was ended");
        return false;
    }
    *outcome = {level.reply.header.result, level.reply.header.faultCode};
    return true;
}

bool FilterProxy::exchange(Lane which, Op op, Message* reply) {
    LaneState& l = lane(which);
    Bytes& payload = l.levels[l.depth - 1].out;
    int32_t priority = 0;
    if (which == Lane::RealTime) {
        // Asking the system for it costs a trip to the system's server: now and then only.
        const DWORD now = GetTickCount();
        if (now - priorityReadAt_ > 1000 || !priorityReadAt_) {
            priority_ = GetThreadPriority(GetCurrentThread());
            priorityReadAt_ = now ? now : 1;
        }
        priority = priority_;
    }
    if (!l.line.send(Kind::Request, op, priority, 0, payload)) {
        lost("its channel failed");
        return false;
    }
    for (;;) {
        const Received got = l.line.receive(l.deadline, reply, Pump::Sent);
        tellRefusedRoom();
        if (got == Received::PeerGone) {
            lost("its helper process ended");
            return false;
        }
        if (got == Received::TimedOut) {
            timedOut_ = true;
            lost("its helper process did not answer in time and was ended");
            return false;
        }
        if (got == Received::Broken) {
            lost(l.line.brokenBy());
            return false;
        }
        if (reply->kind() == Kind::Reply) {
            if (reply->op() == op) return true;
            lost("its helper process answered another call than the one made, and was ended");
            return false;
        }
        if (!isCallback(reply->op())) {
            lost("its helper process asked what a filter cannot ask, and was ended");
            return false;
        }
        serveCallback(which, *reply, payload);
        if (dead_) return false;
        if (l.deadline.passed()) {
            timedOut_ = true;
            lost("its helper process did not end its call in time and was ended");
            return false;
        }
    }
}

// ---- the filter's calls back to its host -----------------------------------------

// Decodes the call, asks the host under the guard (its code may fault, and the line must
// still be given back), and writes the answer.
template <Op op, class F>
bool FilterProxy::answer(PayloadReader& r, PayloadWriter& w, HRESULT* result, F&& f) {
    typename Shape<op>::Request request{};
    typename Shape<op>::Reply reply{};
    if (!decode(r, &request)) return false;
    *result = E_UNEXPECTED;
    HRESULT got = E_UNEXPECTED;
    if (guard::call([&] { got = f(request, reply); })) *result = got;
    encode(w, reply);
    return true;
}

void FilterProxy::serveCallback(Lane which, const Message& request, Bytes& out) {
    PayloadReader r(request.payload);
    PayloadWriter w(out);
    HRESULT result = E_NOTIMPL;
    IMfxTempoQuery* tempo = tempo_.get();
    IMfxMeterQuery* meter = meter_.get();
    IMfxKeyQuery* key = key_.get();
    IMfxTimerControl* timer = timer_.get();
    bool ok = true;
    switch (request.op()) {
    case Op::FromRealTime:
        ok = answer<Op::FromRealTime>(r, w, &result, [&](const TimeArgument& a, Nothing&) { return tempo ? tempo->fromRealTime(a.time) : 0; });
        break;
    case Op::ToRealTime:
        ok = answer<Op::ToRealTime>(r, w, &result, [&](const TimeArgument& a, Nothing&) { return tempo ? tempo->toRealTime(a.time) : 0; });
        break;
    case Op::TimeBase:
        ok = answer<Op::TimeBase>(r, w, &result, [&](const Nothing&, Nothing&) { return tempo ? tempo->timeBase() : 0; });
        break;
    case Op::TempoIndexAt:
        ok = answer<Op::TempoIndexAt>(r, w, &result, [&](const TimeArgument& a, Nothing&) { return tempo ? tempo->tempoIndexAt(a.time) : 0; });
        break;
    case Op::TempoCount:
        ok = answer<Op::TempoCount>(r, w, &result, [&](const Nothing&, Nothing&) { return tempo ? tempo->tempoCount() : 0; });
        break;
    case Op::TempoEntry:
        ok = answer<Op::TempoEntry>(r, w, &result, [&](const IndexArgument& a, TempoEntryAnswer& e) {
            return tempo ? tempo->tempoEntry(a.index, &e.time, &e.tempo) : E_UNEXPECTED;
        });
        break;
    case Op::TimeToMeasure:
        ok = answer<Op::TimeToMeasure>(r, w, &result, [&](const TimeArgument& a, MeasurePosition& p) {
            return meter ? meter->timeToMeasure(a.time, &p.measure, &p.beat, &p.tick) : E_UNEXPECTED;
        });
        break;
    case Op::MeasureToTime:
        ok = answer<Op::MeasureToTime>(r, w, &result, [&](const MeasurePosition& p, Nothing&) {
            return meter ? meter->measureToTime(p.measure, p.beat, p.tick) : 0;
        });
        break;
    case Op::MeterIndexAt:
        ok = answer<Op::MeterIndexAt>(r, w, &result, [&](const TimeArgument& a, Nothing&) { return meter ? meter->meterIndexAt(a.time) : 0; });
        break;
    case Op::MeterCount:
        ok = answer<Op::MeterCount>(r, w, &result, [&](const Nothing&, Nothing&) { return meter ? meter->meterCount() : 0; });
        break;
    case Op::MeterEntry:
        ok = answer<Op::MeterEntry>(r, w, &result, [&](const IndexArgument& a, MeterEntryAnswer& e) {
            return meter ? meter->meterEntry(a.index, &e.time, &e.numerator, &e.denominator) : E_UNEXPECTED;
        });
        break;
    case Op::KeyIndexAt:
        ok = answer<Op::KeyIndexAt>(r, w, &result, [&](const TimeArgument& a, Nothing&) { return key ? key->keyIndexAt(a.time) : 0; });
        break;
    case Op::KeyCount:
        ok = answer<Op::KeyCount>(r, w, &result, [&](const Nothing&, Nothing&) { return key ? key->keyCount() : 0; });
        break;
    case Op::KeyEntry:
        ok = answer<Op::KeyEntry>(r, w, &result, [&](const IndexArgument& a, KeyEntryAnswer& e) {
            return key ? key->keyEntry(a.index, &e.first, &e.second) : E_UNEXPECTED;
        });
        break;
    case Op::TimerPeriod:
        ok = answer<Op::TimerPeriod>(r, w, &result, [&](const Nothing&, TimerPeriodAnswer& e) {
            return timer ? timer->timerPeriod(&e.period) : E_UNEXPECTED;
        });
        break;
    case Op::StartTimer:
        timerOn_ = 1;
        ok = answer<Op::StartTimer>(r, w, &result, [&](const Nothing&, Nothing&) { return timer ? timer->startTimer() : E_UNEXPECTED; });
        break;
    case Op::StopTimer:
        timerOn_ = 0;
        ok = answer<Op::StopTimer>(r, w, &result, [&](const Nothing&, Nothing&) { return timer ? timer->stopTimer() : E_UNEXPECTED; });
        break;
    case Op::SendEvent: {
        // Queued sends came first.
        deliverQueued();
        if (dead_) return;
        SentEvent sent{{}, &sysexAllocator()};
        ok = decode(r, &sent);
        if (ok) {
            sendToHost(sent.record);
            result = S_OK;
        }
        break;
    }
    case Op::GetProperty: {
        IMfxHostProperties* properties = properties_.get();
        ok = answer<Op::GetProperty>(r, w, &result, [&](const PropertyCall& c, PropertyAnswer& a) {
            for (int i = 0; i < 3; ++i) a.record[i] = c.record[i];
            return properties ? properties->getProperty(c.flags, a.record) : E_UNEXPECTED;
        });
        break;
    }
    default:
        ok = false;
        break;
    }
    if (!ok) {
        lost("its helper process asked its host something the module cannot read, and was ended");
        return;
    }
    if (!w.ok() || !lane(which).line.send(Kind::CallbackReply, request.op(), result, 0, out)) lost("its channel failed");
}

void FilterProxy::sendToHost(const MfxEvent& record) {
    IMfxEventOutput* out = output_ ? output_.get() : hostOutput_.get();
    MfxEvent copy = record;
    if (out) guard::call([&] { out->sendEvent(0, &copy); });
    // The block was made here for this one call.
    if (copy.type == MfxSysex || copy.type == MfxBlock9 || copy.type == MfxBlock10)
        sysexAllocator().free(mfxdata::blockHandle(record));
}

void FilterProxy::deliverQueued() {
    // The host may call back in from what it is given: that drain, like one on another
    // thread, leaves the items to this one.
    if (!TryAcquireSRWLockExclusive(&ringLock_)) return;
    const RingTake took = lane(Lane::RealTime).line.takeRing(&ring_);
    bool broken = took == RingTake::Broken;
    PayloadReader items(ring_);
    uint32_t what = 0;
    PayloadReader item(nullptr, 0);
    IMfxTimerControl* timer = timer_.get();
    const LaneState& realTime = lane(Lane::RealTime);
    while (!broken && Line::nextRingItem(items, &what, &item, &broken)) {
        if (what == RingEvent) {
            SentEvent sent{{}, &sysexAllocator()};
            if (decode(item, &sent)) sendToHost(sent.record);
        } else if (what == RingTimerOn) {
            timerOn_ = 1;
            if (timer) guard::call([&] { timer->startTimer(); });
        } else if (what == RingTimerOff) {
            timerOn_ = 0;
            if (timer) guard::call([&] { timer->stopTimer(); });
        }
        // Delivering counts against the call's time, as everything it does.
        if (realTime.depth > 0 && realTime.deadline.passed()) break;
    }
    ring_.clear();
    ring_.shrink(kRingSize);
    ReleaseSRWLockExclusive(&ringLock_);
    if (broken) lost("its helper process broke the queue of what its filter sent outside any call, and was ended");
}

void FilterProxy::deliverPending() {
    if (!open(Lane::RealTime, Deadline::after(callLimit_))) return;
    deliverQueued();
    close(Lane::RealTime);
}

void FilterProxy::expectCall() {
    // Once a block: the helper, woken, stays awake for the call.
    if (dead_ || nudged_) return;
    nudged_ = true;
    lane(Lane::RealTime).line.nudge();
}

// ---- calls ---------------------------------------------------------------------------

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
    Outcome outcome = kGone;
    if (open(Lane::Control, Deadline::after(callLimit_))) {
        // The host context is the module's own: asking it runs none of the host's code.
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
        Nothing none;
        call<Op::AttachHost>(GivenRequest{host ? 1u : 0u}, &none, &outcome);
        close(Lane::Control);
    }
    return finish(outcome);
}

HRESULT STDMETHODCALLTYPE FilterProxy::detachHost() {
    Outcome outcome = kGone;
    if (open(Lane::Control, Deadline::after(callLimit_))) {
        Nothing none;
        call<Op::DetachHost>(none, &none, &outcome);
        // As a filter in process lets its host and output go at detach; only after the
        // call, which may still use them.
        if (lane(Lane::Control).depth == 1) {
            dropHost();
            output_.reset();
        }
        close(Lane::Control);
    }
    return finish(outcome);
}

HRESULT STDMETHODCALLTYPE FilterProxy::setEventOutput(IMfxEventOutput* output) {
    Outcome outcome = kGone;
    if (open(Lane::Control, Deadline::after(callLimit_))) {
        output_.share(output);
        Nothing none;
        call<Op::SetEventOutput>(GivenRequest{output ? 1u : 0u}, &none, &outcome);
        close(Lane::Control);
    }
    return finish(outcome);
}

FilterProxy::Outcome FilterProxy::playback(Op op, int32_t a, int32_t b, IMfxEventList* out) {
    Outcome outcome = kGone;
    if (!open(Lane::RealTime, Deadline::after(callLimit_))) return outcome;
    RecordsMessage records{out};
    const PlaybackRequest request{a, b};
    // Where the song is, for a filter started again.
    playing_ = op != Op::EndPlayback;
    position_ = a;
    if (op == Op::BeginPlayback)
        call<Op::BeginPlayback>(request, &records, &outcome);
    else if (op == Op::LoopPlayback)
        call<Op::LoopPlayback>(request, &records, &outcome);
    else
        call<Op::EndPlayback>(request, &records, &outcome);
    close(Lane::RealTime);
    return outcome;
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
    Outcome outcome = kGone;
    if (open(Lane::RealTime, Deadline::after(callLimit_))) {
        RecordsMessage records{out};
        position_ = int32_t(uint32_t(last) + 1);
        call<Op::FilterEvents>(FilterEventsRequest{first, last, in}, &records, &outcome);
        close(Lane::RealTime);
    }
    return finish(outcome);
}

HRESULT STDMETHODCALLTYPE FilterProxy::filterLiveEvents(IMfxShortEventList* in, IMfxShortEventList* out) {
    Outcome outcome = kGone;
    if (open(Lane::RealTime, Deadline::after(callLimit_))) {
        LiveEventsMessage records{out};
        call<Op::FilterLiveEvents>(LiveEventsMessage{in}, &records, &outcome);
        close(Lane::RealTime);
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
    Outcome outcome = kGone;
    if (open(Lane::Control, Deadline::after(callLimit_))) {
        // The bytes from the stream's position to its end, as the filter would read them;
        // the stream is the module's own.
        Bytes& bytes = stateIn_;
        bytes.clear();
        bool fits = true;
        for (ULONG got = 0; stream && fits;) {
            const size_t at = bytes.size();
            fits = at < kMaxMessageBytes && bytes.resize(at + 64 * 1024);
            if (!fits) break;
            got = 0;
            if (FAILED(stream->Read(bytes.data() + at, 64 * 1024, &got)) || got > 64 * 1024) got = 0;
            bytes.resize(at + got);
            if (got == 0) break;
        }
        Nothing none;
        if (fits && call<Op::Load>(StateBytes{bytes.data(), uint32_t(bytes.size())}, &none, &outcome) &&
            outcome.result == S_OK && !outcome.fault && !bytes.empty())
            keepState(bytes.data(), bytes.size());
        else if (!fits)
            outcome = {E_OUTOFMEMORY, 0};
        bytes.clear();
        bytes.shrink(kBufferSize);
        close(Lane::Control);
    }
    return finish(outcome);
}

HRESULT STDMETHODCALLTYPE FilterProxy::Save(IStream* stream, BOOL clearDirty) {
    Outcome outcome = kGone;
    if (open(Lane::Control, Deadline::after(callLimit_))) {
        StateBytes saved{nullptr, 0};
        if (call<Op::Save>(SaveRequest{clearDirty ? 1u : 0u}, &saved, &outcome)) {
            // What the filter wrote, whatever it answered: the caller judges by the answer.
            ULONG written = 0;
            if (stream && saved.size) stream->Write(saved.data, saved.size, &written);
            if (outcome.result == S_OK && !outcome.fault && saved.size) keepState(saved.data, saved.size);
        }
        close(Lane::Control);
    }
    return finish(outcome);
}

// ---- the property page -------------------------------------------------------------

bool FilterProxy::probePageSize(int32_t* width, int32_t* height) {
    if (!width || !height || !open(Lane::Control, Deadline::after(callLimit_))) return false;
    PageSize size{};
    Outcome outcome = kGone;
    const bool measured = call<Op::ProbePage>(Nothing{}, &size, &outcome) && !outcome.fault && outcome.result == 1;
    close(Lane::Control);
    if (!measured) return false;
    *width = size.width;
    *height = size.height;
    return true;
}

HRESULT FilterProxy::attachPage(HWND parent, DWORD* thread, HWND* frame) {
    if (thread) *thread = 0;
    if (frame) *frame = nullptr;
    if (!open(Lane::Control, Deadline::after(callLimit_))) return E_FAIL;
    AttachPageReply shown{};
    Outcome outcome = kGone;
    const bool answered =
        call<Op::AttachPage>(AttachPageRequest{int32_t(reinterpret_cast<intptr_t>(parent))}, &shown, &outcome);
    // Sign-extended, as a 32-bit window handle is widened.
    HWND window = reinterpret_cast<HWND>(intptr_t(int32_t(shown.frame)));
    bool ours = false;
    if (answered && !outcome.fault && outcome.result == S_OK && window) {
        // Only a window of the helper's own, on the thread it names, is moved or has its
        // input joined: any other handle would reach the host's windows or another program's.
        DWORD process = 0;
        const DWORD windowThread = GetWindowThreadProcessId(window, &process);
        ours = windowThread && helper_ && process == helper_->id() && windowThread == shown.thread;
        if (!ours) lost("its helper process named a window that is not its own as the filter's page, and was ended");
    }
    close(Lane::Control);
    if (!ours) return E_FAIL;
    if (thread) *thread = shown.thread;
    if (frame) *frame = window;
    return S_OK;
}

HRESULT FilterProxy::detachPage() {
    if (!open(Lane::Control, Deadline::after(callLimit_))) return S_OK;
    Nothing none;
    Outcome outcome = kGone;
    // What the user set on the page is the filter's state now, for a filter started again.
    StateBytes saved{nullptr, 0};
    if (call<Op::DetachPage>(none, &none, &outcome) && (interfaces_ & kHasPersistStream) &&
        call<Op::Save>(SaveRequest{0}, &saved, &outcome) && outcome.result == S_OK && !outcome.fault && saved.size)
        keepState(saved.data, saved.size);
    close(Lane::Control);
    return S_OK;
}
