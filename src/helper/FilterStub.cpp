/*
 * Hosts one filter instance in the helper process and serves the module's requests over two lines,
 * control and real-time, each drained by a thread of its own. open adopts the line handles and
 * starts both threads; each runs serveLane, which hands every request to serve, which routes it by
 * lane to serveControlCall or serveRealTimeCall. Those decode the request through answer or
 * answerWith, call the filter under guarded and send the reply. The filter's calls back reach the
 * module through ask on the calling thread's lane, or through the real-time ring via queue.
 */
#include "FilterStub.h"

#include <cstring>
#include <new>

#include "ipc/Payload.h"
#include "Guard.h"
#include "services/RecordList.h"
#include "Win.h"

using namespace ipc;

// Each Lane keeps a reference to control_ or realTime_, which are declared before lanes_, so both
// lines exist when the references are bound.
FilterStub::FilterStub() : lanes_{Lane(control_), Lane(realTime_)} {}

bool FilterStub::open(HANDLE host, const OpenLanesRequest& lines) {
    auto handle = [](uint32_t value) { return reinterpret_cast<HANDLE>(uintptr_t(value)); };
    FilterStub* stub = new (std::nothrow) FilterStub();
    if (!stub) return false;
    if (!stub->control_.adopt(handle(lines.control.section), handle(lines.control.toHelper),
                              handle(lines.control.toModule), ipc::Lane::Control) ||
        !stub->realTime_.adopt(handle(lines.realTime.section), handle(lines.realTime.toHelper),
                               handle(lines.realTime.toModule), ipc::Lane::RealTime)) {
        delete stub;
        return false;
    }
    stub->control_.setPeer(host);
    stub->realTime_.setPeer(host);
    // Each lane its own thread; the later of the two to end lets the instance go.
    stub->threads_ = 2;
    Lane& control = stub->lanes_[int(ipc::Lane::Control)];
    Lane& realTime = stub->lanes_[int(ipc::Lane::RealTime)];
    // Both threads start suspended and write their ids straight into their lanes, so current() can
    // match either thread before any request is served, and neither can reach threadDone until
    // both exist and threads_ already counts two.
    const UniqueHandle threads[2] = {
        UniqueHandle(CreateThread(nullptr, 1024 * 1024, &FilterStub::serveControl, stub,
                                  STACK_SIZE_PARAM_IS_A_RESERVATION | CREATE_SUSPENDED, &control.thread)),
        UniqueHandle(CreateThread(nullptr, 256 * 1024, &FilterStub::serveRealTime, stub,
                                  STACK_SIZE_PARAM_IS_A_RESERVATION | CREATE_SUSPENDED, &realTime.thread)),
    };
    // A thread that was made has not run yet, so terminating it leaves nothing half served before
    // the stub is deleted.
    if (!threads[0] || !threads[1]) {
        for (const UniqueHandle& t : threads)
            if (t) TerminateThread(t.get(), 0);
        delete stub;
        return false;
    }
    for (const UniqueHandle& t : threads) ResumeThread(t.get());
    return true;
}

void FilterStub::threadDone() {
    // InterlockedDecrement lets exactly one of the two threads see zero, so the instance is
    // deleted once.
    if (InterlockedDecrement(&threads_) == 0) delete this;
}

FilterStub::~FilterStub() {
    closePage();
    lentStream_.reset();
    // The filter's own releases may fault: what is left after one is not touched.
    if (!guard::call([&] {
            connect_.reset();
            persist_.reset();
            pages_.reset();
            filter_.reset();
        })) {
        connect_.detach();
        persist_.detach();
        pages_.detach();
        filter_.detach();
    }
    host_.reset();
}

template <class F>
DWORD FilterStub::guarded(F&& f) {
    DWORD code = 0;
    auto call = [&] { f(); };
    bool threw = false;
    // runGuarded takes a plain function and a void pointer, so the call and the thrown flag travel
    // in a Box; a C++ exception is caught inside, leaving runGuarded to report only structured
    // faults.
    struct Box {
        decltype(call)* f;
        bool* threw;
    } box{&call, &threw};
    const bool ok = guard::runGuarded(
        [](void* p) {
            Box* b = static_cast<Box*>(p);
            try {
                (*b->f)();
            } catch (...) {
                *b->threw = true;
            }
        },
        &box, &code);
    // The result is 0 only when f returned: a caught exception gives 0xE06D7363, and a fault
    // reported without a code gives 0xE0000000, so it still reads as a failure.
    if (ok && threw) return 0xE06D7363;
    return ok ? 0 : (code ? code : 0xE0000000);
}

namespace {
// A borderless frame at the parent's client origin, hidden until the module places it.
HWND makeFrame(HWND parent) {
    // Registration is attempted once per process; if it fails, registered stays false and the next
    // call tries again.
    static const char* const kClass = "PalisanderPageFrame";
    static bool registered = false;
    if (!registered) {
        WNDCLASSA wc = {};
        wc.lpfnWndProc = DefWindowProcA;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
        wc.lpszClassName = kClass;
        registered = RegisterClassA(&wc) != 0;
    }
    POINT origin = {0, 0};
    // The frame is a popup owned by the parent's root window, so the parent's client origin is
    // converted to screen coordinates to place the frame over the parent.
    ClientToScreen(parent, &origin);
    return CreateWindowExA(WS_EX_TOOLWINDOW, kClass, "", WS_POPUP | WS_CLIPCHILDREN, origin.x, origin.y, 1, 1,
                           GetAncestor(parent, GA_ROOT), nullptr, GetModuleHandleA(nullptr), nullptr);
}

// The frame takes the size of the page in it.
void fitFrame(HWND frame) {
    RECT all = {0, 0, 0, 0};
    // Each child's screen rectangle is mapped into frame coordinates and merged, so the frame
    // reaches the right and bottom edges of every child; with no children it becomes 0 by 0.
    for (HWND child = GetWindow(frame, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        RECT r;
        GetWindowRect(child, &r);
        MapWindowPoints(nullptr, frame, reinterpret_cast<POINT*>(&r), 2);
        UnionRect(&all, &all, &r);
    }
    SetWindowPos(frame, nullptr, 0, 0, all.right, all.bottom, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}
}  // namespace

void FilterStub::closePage() {
    if (page_) {
        PropertyPageView* page = page_;
        page_ = nullptr;
        page->detachFromParent();
        page->view()->Release();
    }
    if (frame_) DestroyWindow(frame_);
    frame_ = nullptr;
}

FilterStub::Lane* FilterStub::current() {
    // A thread the filter starts itself matches neither lane and gets null, so inCall is false for
    // it and ask refuses.
    const DWORD me = GetCurrentThreadId();
    for (Lane& lane : lanes_)
        if (lane.thread == me) return &lane;
    return nullptr;
}

const FilterStub::Lane* FilterStub::current() const { return const_cast<FilterStub*>(this)->current(); }

bool FilterStub::inCall() const {
    const Lane* lane = current();
    // depth counts requests being served on the lane, nested ones included, so it is nonzero only
    // while one of the module's calls is in progress.
    return lane && lane->depth > 0;
}

template <Op op>
void FilterStub::reply(Lane& lane, HRESULT result, DWORD fault, const typename Shape<op>::Reply& payload) {
    Bytes bytes;
    PayloadWriter w(bytes);
    encode(w, payload);
    if (w.ok() && lane.line.send(Kind::Reply, op, result, fault, bytes)) return;
    // More than the module gives room for, or no memory for it: the call fails, with
    // nothing of what the filter made. The module is told how much it would have been.
    if (w.tooLarge()) lane.line.askRoomPastTheLimit(w.tooLarge());
    // A default reply for op keeps the message well formed, carrying E_OUTOFMEMORY and the fault
    // code instead of the filter's output.
    const typename Shape<op>::Reply none{};
    PayloadWriter empty(bytes);
    encode(empty, none);
    lane.line.send(Kind::Reply, op, E_OUTOFMEMORY, fault, bytes);
}

template <Op op, class F>
void FilterStub::answerWith(Lane& lane, const Message& request, typename Shape<op>::Request& in,
                            typename Shape<op>::Reply& out, F&& f) {
    PayloadReader r(request.payload);
    // Until Create makes a filter, every other op is answered E_UNEXPECTED without calling f; a
    // request that does not decode gets E_INVALIDARG.
    HRESULT result = E_UNEXPECTED;
    DWORD fault = 0;
    if (!decode(r, &in))
        result = E_INVALIDARG;
    else if (filter_ || op == Op::Create)
        fault = f(in, out, &result);
    reply<op>(lane, result, fault, out);
}

template <Op op, class F>
void FilterStub::answer(Lane& lane, const Message& request, F&& f) {
    typename Shape<op>::Request in{};
    typename Shape<op>::Reply out{};
    answerWith<op>(lane, request, in, out, f);
}

bool FilterStub::ask(Op op, const Bytes& payload, Message* answer) {
    Lane* lane = current();
    // A callback goes out only from a lane's own thread while that lane has not ended; any other
    // thread gets false.
    if (!lane || lane->ended || !lane->line.send(Kind::Callback, op, 0, 0, payload)) return false;
    // While it waits, the lane serves the module's requests as they arrive, so a host that calls
    // back in during its answer is not blocked.
    for (;;) {
        const Received got = lane->line.receive(Deadline::never(), answer, Pump::Sent);
        // The module is gone, and with it any use of this process.
        if (got != Received::Message) ExitProcess(0);
        if (answer->kind() == Kind::CallbackReply) return answer->op() == op;
        if (answer->kind() != Kind::Request) ExitProcess(kExitBrokenLine);
        // The host called the module again from inside its answer.
        Message nested = std::move(*answer);
        // A nested Release ends the filter; marking the lane ended makes later asks on it fail at
        // once.
        if (!serve(*lane, nested)) {
            lane->ended = true;
            return false;
        }
    }
}

bool FilterStub::queue(RingWhat what, const Bytes& payload) {
    return lanes_[int(ipc::Lane::RealTime)].line.pushRingItem(what, payload);
}

DWORD WINAPI FilterStub::serveControl(void* self) {
    auto* stub = static_cast<FilterStub*>(self);
    // Filters and their pages expect an apartment of their own, as on a host's UI thread.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    stub->serveLane(stub->lanes_[int(ipc::Lane::Control)], nullptr);
    // Released, or the module is gone: the real-time lane ends too.
    stub->realTime_.interrupt();
    // CoFreeUnusedLibraries runs while COM is still initialized on this thread, so libraries
    // loaded through it can be unloaded.
    CoFreeUnusedLibraries();
    CoUninitialize();
    // threadDone comes last because it may delete stub.
    stub->threadDone();
    return 0;
}

DWORD WINAPI FilterStub::serveRealTime(void* self) {
    auto* stub = static_cast<FilterStub*>(self);
    // A filter may ask COM for something on the thread that plays it, as on a host's.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    Pacer pacer(frequency.QuadPart);
    // How the lane waits between calls: paced (the default), or for measuring the others,
    // awake a moment and then asleep on the event ("spin"), or asleep at once ("event").
    char wake[16] = {};
    GetEnvironmentVariableA("PALISANDER_HELPER_WAKE", wake, sizeof wake);
    Lane& lane = stub->lanes_[int(ipc::Lane::RealTime)];
    // Only "event" turns stay-awake off; "spin" leaves it on, both turn pacing off, and an unset
    // or other value keeps the paced default.
    if (std::strcmp(wake, "event") == 0) lane.line.stayAwake(false);
    const bool paced = std::strcmp(wake, "event") != 0 && std::strcmp(wake, "spin") != 0;
    stub->serveLane(lane, paced ? &pacer : nullptr);
    CoUninitialize();
    stub->threadDone();
    return 0;
}

int FilterStub::serveLane(Lane& lane, Pacer* pacer) {
    Message request;
    // The control lane's thread serves its windows and COM's between calls.
    const Pump pump = pacer ? Pump::None : Pump::All;
    for (;;) {
        const Received got = lane.line.receive(Deadline::never(), &request, pump, pacer);
        if (got != Received::Message) return got == Received::PeerGone ? 0 : kExitNoLine;
        if (request.kind() != Kind::Request) return kExitBrokenLine;
        if (!serve(lane, request)) return 0;
    }
}

void FilterStub::release() {
    // Gone before the answer, as a filter in process is gone when its last Release returns.
    closePage();
    lentStream_.reset();
    const DWORD fault = guarded([&] {
        connect_.reset();
        persist_.reset();
        pages_.reset();
        filter_.reset();
    });
    if (fault) {
        connect_.detach();
        persist_.detach();
        pages_.detach();
        filter_.detach();
    }
    host_.reset();
    CoFreeUnusedLibraries();
}

DWORD FilterStub::attachPage(const AttachPageRequest& request, AttachPageReply& shown, HRESULT* result) {
    HWND parent = reinterpret_cast<HWND>(intptr_t(request.parent));
    // Any earlier page is closed first, so at most one frame exists; the result stays E_FAIL when
    // the filter has no pages, the parent is gone or the frame could not be made.
    closePage();
    *result = E_FAIL;
    if (pages_ && IsWindow(parent)) frame_ = makeFrame(parent);
    if (frame_) {
        page_ = new (std::nothrow) PropertyPageView(nullptr, pages_.get());
        if (page_) *result = page_->attachToParent(frame_);
        fitFrame(frame_);
    }
    // The page's windows are this thread's: the module joins its input to it, and
    // keeps the frame over the parent.
    shown.thread = frame_ ? GetCurrentThreadId() : 0;
    // A zero frame and a zero thread tell the module that no page is shown.
    shown.frame = uint32_t(reinterpret_cast<uintptr_t>(frame_));
    return 0;
}

bool FilterStub::serve(Lane& lane, const Message& request) {
    // depth is raised for the whole call, so callbacks the filter makes meanwhile see inCall true.
    ++lane.depth;
    bool more = true;
    if (laneOf(request.op()) == ipc::Lane::RealTime) {
        // The host's priority for its playing thread, as the call says.
        const int priority = request.header.result;
        // The priority is set only on the real-time lane's thread, only when it differs and lies
        // between idle and time-critical; lane.priority changes only when SetThreadPriority
        // succeeds, so a failed change is tried again on the next call.
        if (&lane == &lanes_[int(ipc::Lane::RealTime)] && priority != lane.priority &&
            priority >= THREAD_PRIORITY_IDLE && priority <= THREAD_PRIORITY_TIME_CRITICAL &&
            SetThreadPriority(GetCurrentThread(), priority))
            lane.priority = priority;
        serveRealTimeCall(lane, request);
    } else {
        more = serveControlCall(lane, request);
    }
    --lane.depth;
    return more;
}

void FilterStub::serveRealTimeCall(Lane& lane, const Message& request) {
    IMfxFilterPlugin* f = filter_.get();
    const Op op = request.op();
    switch (op) {
    case Op::BeginPlayback:
    case Op::LoopPlayback:
    case Op::EndPlayback: {
        // If CallLists cannot supply the lists, out.records is null and the lambda returns without
        // calling the filter, so the reply keeps the result answerWith started with.
        CallLists<EventListObject> lists(blockLists_);
        PlaybackRequest in{};
        RecordsMessage out{lists.ok() ? &lists.output() : nullptr};
        // One lambda serves all three playback ops: the op picks the filter method, and the branch
        // below picks the matching template for the reply.
        auto play = [&](const PlaybackRequest& at, RecordsMessage& made, HRESULT* result) {
            if (!made.records) return DWORD(0);
            EventListObject* list = &lists.output();
            return guarded([&] {
                *result = op == Op::BeginPlayback  ? f->beginPlayback(at.time, list)
                          : op == Op::LoopPlayback ? f->loopPlayback(at.time, at.end, list)
                                                   : f->endPlayback(at.time, list);
            });
        };
        if (op == Op::BeginPlayback)
            answerWith<Op::BeginPlayback>(lane, request, in, out, play);
        else if (op == Op::LoopPlayback)
            answerWith<Op::LoopPlayback>(lane, request, in, out, play);
        else
            answerWith<Op::EndPlayback>(lane, request, in, out, play);
        break;
    }
    case Op::FilterEvents: {
        CallLists<EventListObject> lists(blockLists_);
        FilterEventsRequest in{0, 0, lists.ok() ? &lists.input() : nullptr};
        RecordsMessage out{lists.ok() ? &lists.output() : nullptr};
        answerWith<Op::FilterEvents>(lane, request, in, out, [&](const FilterEventsRequest& range, RecordsMessage& made, HRESULT* result) {
            if (!made.records) return DWORD(0);
            EventListObject* input = &lists.input();
            EventListObject* output = &lists.output();
            return guarded([&] { *result = f->filterEvents(range.first, range.last, input, output); });
        });
        break;
    }
    case Op::FilterLiveEvents: {
        CallLists<ShortEventListObject> lists(liveLists_);
        LiveEventsMessage in{lists.ok() ? &lists.input() : nullptr};
        LiveEventsMessage out{lists.ok() ? &lists.output() : nullptr};
        answerWith<Op::FilterLiveEvents>(lane, request, in, out, [&](const LiveEventsMessage&, LiveEventsMessage& made, HRESULT* result) {
            if (!made.records) return DWORD(0);
            ShortEventListObject* input = &lists.input();
            ShortEventListObject* output = &lists.output();
            return guarded([&] { *result = f->filterLiveEvents(input, output); });
        });
        break;
    }
    default:
        break;
    }
}

bool FilterStub::serveControlCall(Lane& lane, const Message& request) {
    IMfxFilterPlugin* f = filter_.get();
    const Op op = request.op();
    switch (op) {
    case Op::Create:
        answer<Op::Create>(lane, request, [&](const CreateRequest& in, CreateReply& out, HRESULT* result) {
            IMfxFilterPlugin* made = nullptr;
            DWORD fault = guarded([&] {
                *result = CoCreateInstance(in.clsid, nullptr, CLSCTX_INPROC_SERVER, mfxid::IMfxFilterPlugin,
                                           reinterpret_cast<void**>(&made));
            });
            // made is attached even after a fault, so whatever the filter returned is released
            // later; when no filter came back, a success code becomes E_NOINTERFACE, so the module
            // never sees success without an instance.
            filter_.attach(made);
            if (!fault && made) {
                fault = guarded([&] {
                    // Each optional interface is queried on its own, and the reply's bit mask
                    // tells the module which ones the filter has.
                    if (FAILED(made->QueryInterface(mfxid::IMfxOutputConnect, connect_.putVoid()))) connect_.detach();
                    if (FAILED(made->QueryInterface(comid::IPersistStream, persist_.putVoid()))) persist_.detach();
                    if (FAILED(made->QueryInterface(comid::ISpecifyPropertyPages, pages_.putVoid()))) pages_.detach();
                });
                out.interfaces = (connect_ ? kHasOutputConnect : 0) | (persist_ ? kHasPersistStream : 0) |
                                 (pages_ ? kHasPropertyPages : 0);
            } else if (SUCCEEDED(*result)) {
                *result = E_NOINTERFACE;
            }
            return fault;
        });
        break;
    case Op::AttachHost:
        answer<Op::AttachHost>(lane, request, [&](const GivenRequest& in, Nothing&, HRESULT* result) {
            // The filter gets a proxy only when the module has a host for it; otherwise, or when
            // allocation fails, it gets null.
            host_.attach(in.given ? new (std::nothrow) HostContextProxy(*this) : nullptr);
            IUnknown* host = host_ ? host_->primary() : nullptr;
            return guarded([&] { *result = f->attachHost(host); });
        });
        break;
    case Op::DetachHost:
        answer<Op::DetachHost>(lane, request, [&](const Nothing&, Nothing&, HRESULT* result) {
            return guarded([&] { *result = f->detachHost(); });
        });
        break;
    case Op::SetEventOutput:
        answer<Op::SetEventOutput>(lane, request, [&](const GivenRequest& in, Nothing&, HRESULT* result) {
            IMfxEventOutput* output = in.given && host_ ? host_->eventOutput() : nullptr;
            IMfxOutputConnect* connect = connect_.get();
            return connect ? guarded([&] { *result = connect->setEventOutput(output); }) : DWORD(0);
        });
        break;
    case Op::Load:
        answer<Op::Load>(lane, request, [&](const StateBytes& in, Nothing&, HRESULT* result) {
            IPersistStream* persist = persist_.get();
            // Each state call replaces the lent stream, even when the filter has no
            // IPersistStream.
            lentStream_.attach(new (std::nothrow) MemoryStream());
            if (!persist || !lentStream_) return DWORD(0);
            ULONG written = 0;
            if (in.size) lentStream_->Write(in.data, in.size, &written);
            lentStream_->rewind();
            IStream* stream = lentStream_.get();
            return guarded([&] { *result = persist->Load(stream); });
        });
        break;
    case Op::Save:
        answer<Op::Save>(lane, request, [&](const SaveRequest& in, StateBytes& out, HRESULT* result) {
            IPersistStream* persist = persist_.get();
            lentStream_.attach(new (std::nothrow) MemoryStream());
            if (!persist || !lentStream_) return DWORD(0);
            IStream* stream = lentStream_.get();
            const DWORD fault = guarded([&] { *result = persist->Save(stream, in.clearDirty ? TRUE : FALSE); });
            // The reply refers to the stream's bytes after the call, even when Save faulted;
            // lentStream_ keeps them alive until the next state call, past the reply's encoding.
            out = StateBytes{lentStream_->data(), uint32_t(lentStream_->size() > 0 ? lentStream_->size() : 0)};
            return fault;
        });
        break;
    case Op::ProbePage:
        answer<Op::ProbePage>(lane, request, [&](const Nothing&, PageSize& size, HRESULT* result) {
            *result = pages_ && PropertyPageView::probePageSize(pages_.get(), &size.width, &size.height) ? 1 : 0;
            return DWORD(0);
        });
        break;
    case Op::AttachPage:
        answer<Op::AttachPage>(lane, request, [&](const AttachPageRequest& in, AttachPageReply& shown, HRESULT* result) {
            return attachPage(in, shown, result);
        });
        break;
    case Op::DetachPage:
        answer<Op::DetachPage>(lane, request, [&](const Nothing&, Nothing&, HRESULT* result) {
            closePage();
            *result = S_OK;
            return DWORD(0);
        });
        break;
    case Op::Release:
        // Release is answered after the filter is gone and returns false, which ends this lane's
        // loop.
        release();
        reply<Op::Release>(lane, S_OK, 0, Nothing{});
        return false;
    default:
        // The module sent no request of this build: nothing sensible can follow.
        ExitProcess(kExitBrokenLine);
    }
    return true;
}
