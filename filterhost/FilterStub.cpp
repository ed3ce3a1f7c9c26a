/*
 * Serves one filter instance over the channel. run waits for requests, and serve decodes each one
 * by its op, calls the filter under the guard through guarded, and sends a single reply holding
 * the result, the fault code and a payload. The filter's calls back to its host go through ask,
 * which sends a callback and waits for its answer; a request that arrives meanwhile is served
 * nested through serve. depth_ counts the serve calls in progress, so inCall tells the host proxy
 * whether the module is waiting and able to answer. The filter's interfaces, page frame and lent
 * stream live in members until Release or destruction drops them.
 */
#include "FilterStub.h"

#include <new>

#include "channel/Payload.h"
#include "channel/RecordBatch.h"
#include "guard/Guard.h"
#include "services/RecordList.h"

using channel::Kind;
using channel::Message;
using channel::Op;
using channel::PayloadReader;
using channel::PayloadWriter;
using channel::Received;

FilterStub::FilterStub(channel::Channel& line) : line_(line), thread_(GetCurrentThreadId()) {}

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
    // The host proxy is dropped only after the filter's references, so it still exists while they
    // are released.
    host_.reset();
}

// Runs f through guard::runGuarded, which takes a captureless function and a void pointer, so the
// lambda and a flag travel in a Box. A C++ exception is caught inside and reported as the fixed
// code 0xE06D7363. A guarded fault yields the guard's code, or 0xE0000000 when that code is zero.
// The result is 0 only when f returned normally.
template <class F>
DWORD FilterStub::guarded(F&& f) {
    DWORD code = 0;
    auto call = [&] { f(); };
    bool threw = false;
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
    if (ok && threw) return 0xE06D7363;
    return ok ? 0 : (code ? code : 0xE0000000);
}

namespace {
// A borderless frame at the parent's client origin, hidden until the module places it.
HWND makeFrame(HWND parent) {
    static const char* const kClass = "PalisanderPageFrame";
    // Registration is attempted once per process; if RegisterClassA fails the flag stays false,
    // and the next frame tries again.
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
    ClientToScreen(parent, &origin);
    // The frame is a popup owned by the parent's root window rather than its child, so it stays
    // above that window. It starts at 1×1 and fitFrame sizes it once the page is in it.
    return CreateWindowExA(WS_EX_TOOLWINDOW, kClass, "", WS_POPUP | WS_CLIPCHILDREN, origin.x, origin.y, 1, 1,
                           GetAncestor(parent, GA_ROOT), nullptr, GetModuleHandleA(nullptr), nullptr);
}

// The frame takes the size of the page in it.
void fitFrame(HWND frame) {
    // The union starts empty and grows by each child's rectangle mapped into frame coordinates.
    // Only its right and bottom set the size, so a child at (10,10) of 300×200 gives a 310×210
    // frame, and a frame with no children gets 0×0.
    RECT all = {0, 0, 0, 0};
    for (HWND child = GetWindow(frame, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        RECT r;
        GetWindowRect(child, &r);
        MapWindowPoints(nullptr, frame, reinterpret_cast<POINT*>(&r), 2);
        UnionRect(&all, &all, &r);
    }
    SetWindowPos(frame, nullptr, 0, 0, all.right, all.bottom, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}
}  // namespace

// page_ is cleared before the page is detached and released, so a closePage reached during those
// calls finds nothing left to close. The frame is destroyed after the page.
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

// True only on the serving thread while a serve is running. A call from another of the filter's
// threads, or one made between requests, counts as outside a call.
bool FilterStub::inCall() const { return depth_ > 0 && GetCurrentThreadId() == thread_; }

void FilterStub::reply(Op op, HRESULT result, DWORD fault, const std::vector<uint8_t>& payload) {
    line_.send(Kind::Reply, op, result, fault, payload);
}

// Sends the filter's call as a callback and blocks until the CallbackReply. Requests that arrive
// in between are served nested, each with its own reply, and then the wait resumes. Returns false
// without sending once ended_ is set or when the send fails.
bool FilterStub::ask(Op op, const std::vector<uint8_t>& payload, Message* answer) {
    if (ended_ || !line_.send(Kind::Callback, op, 0, 0, payload)) return false;
    for (;;) {
        const Received got = line_.receive(INFINITE, answer, true);
        if (got != Received::Message) {
            // The module is gone, and with it any use of this process.
            ExitProcess(0);
        }
        if (answer->kind() == Kind::CallbackReply) return true;
        // Anything other than a callback reply or a request breaks the exchange and ends the
        // process with code 3.
        if (answer->kind() != Kind::Request) ExitProcess(3);
        // The host called the module again from inside its answer.
        Message nested = std::move(*answer);
        if (!serve(nested)) {
            // A nested Release is the only way serve returns false. ended_ then makes every later
            // ask fail at once, and the proxy sees a failed call.
            ended_ = true;
            return false;
        }
    }
}

// Pushes onto the ring and returns without an answer. The proxy uses it for timer and event calls
// made outside a module call.
bool FilterStub::queue(channel::RingWhat what, const std::vector<uint8_t>& payload) {
    return line_.pushRingItem(what, payload);
}

int FilterStub::run() {
    Message request;
    for (;;) {
        // Between calls the thread's windows and COM's are served.
        const Received got = line_.receive(INFINITE, &request, true, true);
        // Exit codes: 0 when the peer is gone or the filter was released, 2 on any other receive
        // failure, 3 when something other than a request arrives.
        if (got != Received::Message) return got == Received::PeerGone ? 0 : 2;
        if (request.kind() != Kind::Request) return 3;
        if (!serve(request)) return 0;
    }
}

// Every path sends exactly one reply for the request. depth_ stays raised while the filter runs,
// so its callbacks go through ask, and it is lowered before the reply is sent.
bool FilterStub::serve(const Message& request) {
    PayloadReader r(request.payload);
    std::vector<uint8_t> answer;
    PayloadWriter w(answer);
    HRESULT result = E_UNEXPECTED;
    DWORD fault = 0;
    ++depth_;
    IMfxFilterPlugin* f = filter_.get();
    const Op op = request.op();
    // Without a filter only Create and Release mean anything. Every other op gets E_UNEXPECTED and
    // an empty payload.
    if (!f && op != Op::Create && op != Op::Release) {
        --depth_;
        reply(op, E_UNEXPECTED, 0, answer);
        return true;
    }
    switch (op) {
    // Interfaces stay 0 when creation faults or yields no object, and a success with a null object
    // is reported as E_NOINTERFACE.
    case Op::Create: {
        GUID clsid;
        r.bytes(&clsid, sizeof clsid);
        IMfxFilterPlugin* made = nullptr;
        fault = guarded([&] {
            result = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, mfxid::IMfxFilterPlugin,
                                      reinterpret_cast<void**>(&made));
        });
        filter_.attach(made);
        uint32_t interfaces = 0;
        if (!fault && made) {
            fault = guarded([&] {
                // When the filter lacks an optional interface, the ref is cleared. The reply's bit
                // mask names the ones present: a filter with only persistence replies
                // kHasPersistStream.
                if (FAILED(made->QueryInterface(mfxid::IMfxOutputConnect, connect_.putVoid()))) connect_.detach();
                if (FAILED(made->QueryInterface(comid::IPersistStream, persist_.putVoid()))) persist_.detach();
                if (FAILED(made->QueryInterface(comid::ISpecifyPropertyPages, pages_.putVoid()))) pages_.detach();
            });
            if (connect_) interfaces |= channel::kHasOutputConnect;
            if (persist_) interfaces |= channel::kHasPersistStream;
            if (pages_) interfaces |= channel::kHasPropertyPages;
        } else if (SUCCEEDED(result)) {
            result = E_NOINTERFACE;
        }
        w.u32(interfaces);
        break;
    }
    case Op::AttachHost: {
        const bool given = r.u32() != 0;
        // A nonzero flag makes a fresh proxy that replaces any earlier one. A zero flag, or a
        // failed allocation, hands the filter a null host.
        host_.attach(given ? new (std::nothrow) HostContextProxy(*this) : nullptr);
        IUnknown* host = host_ ? host_->primary() : nullptr;
        fault = guarded([&] { result = f->attachHost(host); });
        break;
    }
    case Op::DetachHost:
        fault = guarded([&] { result = f->detachHost(); });
        break;
    case Op::SetEventOutput: {
        // The output passed on is the proxy's own, and only when the module asks for one and a
        // proxy exists. A filter without IMfxOutputConnect leaves the result at E_UNEXPECTED.
        IMfxEventOutput* output = r.u32() && host_ ? host_->eventOutput() : nullptr;
        IMfxOutputConnect* connect = connect_.get();
        if (connect) fault = guarded([&] { result = connect->setEventOutput(output); });
        break;
    }
    case Op::BeginPlayback:
    case Op::LoopPlayback:
    case Op::EndPlayback: {
        // The three playback ops share one shape: two times are read, with b used only by
        // LoopPlayback, and the filter's output list goes back as records. If CallLists cannot
        // supply its lists, the reply carries E_UNEXPECTED and no records.
        const int32_t a = r.i32(), b = r.i32();
        CallLists<EventListObject> lists(blockLists_);
        if (!lists.ok()) break;
        EventListObject& out = lists.output();
        fault = guarded([&] {
            result = op == Op::BeginPlayback  ? f->beginPlayback(a, &out)
                     : op == Op::LoopPlayback ? f->loopPlayback(a, b, &out)
                                              : f->endPlayback(a, &out);
        });
        channel::writeRecords(w, &out);
        break;
    }
    case Op::FilterEvents: {
        const int32_t first = r.i32(), last = r.i32();
        CallLists<EventListObject> lists(blockLists_);
        if (!lists.ok()) break;
        EventListObject& in = lists.input();
        EventListObject& out = lists.output();
        // The input list is filled from the request's records before the filter sees it.
        channel::readRecords(r, &in);
        fault = guarded([&] { result = f->filterEvents(first, last, &in, &out); });
        channel::writeRecords(w, &out);
        break;
    }
    case Op::FilterLiveEvents: {
        // Same as FilterEvents, but with the short-event lists, which are kept apart from the
        // block lists, and with no time range.
        CallLists<ShortEventListObject> lists(liveLists_);
        if (!lists.ok()) break;
        ShortEventListObject& in = lists.input();
        ShortEventListObject& out = lists.output();
        channel::readShortRecords(r, &in);
        fault = guarded([&] { result = f->filterLiveEvents(&in, &out); });
        channel::writeShortRecords(w, &out);
        break;
    }
    case Op::Load: {
        IPersistStream* persist = persist_.get();
        // The request's whole payload is the saved state. It is written into a new memory stream,
        // rewound and lent to the filter, and the stream stays in lentStream_ until the next Load
        // or Save replaces it. Without IPersistStream, or when allocation fails, the result stays
        // E_UNEXPECTED.
        lentStream_.attach(new (std::nothrow) MemoryStream());
        if (persist && lentStream_) {
            ULONG written = 0;
            if (!request.payload.empty())
                lentStream_->Write(request.payload.data(), ULONG(request.payload.size()), &written);
            lentStream_->rewind();
            IStream* stream = lentStream_.get();
            fault = guarded([&] { result = persist->Load(stream); });
        }
        break;
    }
    case Op::Save: {
        const BOOL clearDirty = r.u32() ? TRUE : FALSE;
        IPersistStream* persist = persist_.get();
        lentStream_.attach(new (std::nothrow) MemoryStream());
        if (persist && lentStream_) {
            IStream* stream = lentStream_.get();
            fault = guarded([&] { result = persist->Save(stream, clearDirty); });
            // Whatever the filter wrote goes back as the payload, even when the call faulted.
            if (lentStream_->size() > 0) w.bytes(lentStream_->data(), size_t(lentStream_->size()));
        }
        break;
    }
    case Op::ProbePage: {
        int32_t width = 0, height = 0;
        // The result here is 1 when a page size was found and 0 otherwise, not an HRESULT. Width
        // and height are sent either way and stay 0 unless the probe set them.
        result = pages_ && PropertyPageView::probePageSize(pages_.get(), &width, &height) ? 1 : 0;
        w.i32(width);
        w.i32(height);
        break;
    }
    case Op::AttachPage: {
        // A window handle keeps to 32 bits whatever the process.
        HWND parent = reinterpret_cast<HWND>(intptr_t(r.i32()));
        // Any earlier page is closed first. The result stays E_FAIL unless the page attaches, and
        // the reply then carries a frame handle of 0 when no frame was made.
        closePage();
        result = E_FAIL;
        if (pages_ && IsWindow(parent)) frame_ = makeFrame(parent);
        if (frame_) {
            page_ = new (std::nothrow) PropertyPageView(nullptr, pages_.get());
            if (page_) result = page_->attachToParent(frame_);
            fitFrame(frame_);
        }
        // The page's windows are this thread's: the module joins its input to it, and
        // keeps the frame over the parent.
        w.i32(0);
        w.u32(GetCurrentThreadId());
        w.u32(uint32_t(reinterpret_cast<uintptr_t>(frame_)));
        break;
    }
    case Op::DetachPage:
        closePage();
        result = S_OK;
        break;
    case Op::Release: {
        // Gone before the answer, as a filter in process is gone when its last Release returns.
        closePage();
        lentStream_.reset();
        fault = guarded([&] {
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
        // Lets COM unload the filter's DLL now that no reference is held. The reply is S_OK
        // whatever happened, and returning false ends run.
        CoFreeUnusedLibraries();
        --depth_;
        reply(op, S_OK, 0, answer);
        return false;
    }
    default:
        // An op this switch does not know gets E_NOTIMPL.
        result = E_NOTIMPL;
        break;
    }
    --depth_;
    reply(op, result, fault, answer);
    return true;
}
