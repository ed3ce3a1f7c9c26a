/*
 * Shows a page living in another process over the host's window. attachToParent gets the page's
 * frame and thread from RemotePages, joins this thread's input to that thread, and makes a hidden
 * anchor child whose 30 ms timer moves the frame to the parent's client origin and shows or hides
 * it with the parent. close undoes these steps in reverse and runs from detach, a repeated attach,
 * the last release and the destructor. When the pages' generation changes, the timer attaches to
 * the same parent again.
 */
#include "editor/RemotePageView.h"

#include "platform/ModuleHandle.h"

namespace {
const char* const kAnchorClass = "PalisanderPageAnchor";
const UINT_PTR kPlaceTimer = 1;
const UINT kPlaceEveryMs = 30;

bool registerAnchorClass(WNDPROC proc) {
    WNDCLASSA wc = {};
    wc.lpfnWndProc = proc;
    wc.hInstance = moduleInstance();
    wc.lpszClassName = kAnchorClass;
    // Also true when the class exists already, so a second view's attach reuses it.
    return RegisterClassA(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}
}  // namespace

RemotePageView::RemotePageView(const ViewRect* rect, RemotePages* pages) : PluginViewBase(rect), pages_(pages) {
    if (pages_) pages_->hold();
}

RemotePageView::~RemotePageView() {
    close();
    if (pages_) pages_->letGo();
}

void RemotePageView::close() {
    if (anchor_) {
        // Cleared before the window goes, so anchorProc finds no view for it.
        SetWindowLongPtrA(anchor_, GWLP_USERDATA, 0);
        DestroyWindow(anchor_);
        anchor_ = nullptr;
        // Refused while another view's anchor lives; the module may be unloaded after this.
        UnregisterClassA(kAnchorClass, moduleInstance());
    }
    if (joinedThread_) {
        AttachThreadInput(joinedThread_, pageThread_, FALSE);
        joinedThread_ = 0;
    }
    if (shown_ && pages_) pages_->detachPage();
    shown_ = false;
    pageThread_ = 0;
    frame_ = nullptr;
    placedVisible_ = false;
}

void RemotePageView::place() {
    if (!frame_ || !IsWindow(parent_)) return;
    // A handle the page's process let go may since name another program's window.
    if (!pageThread_ || GetWindowThreadProcessId(frame_, nullptr) != pageThread_) {
        frame_ = nullptr;
        return;
    }
    POINT origin = {0, 0};
    ClientToScreen(parent_, &origin);
    const bool visible = IsWindowVisible(parent_) && !IsIconic(GetAncestor(parent_, GA_ROOT));
    // Moves only on a change: with the parent's client origin still at screen (100, 200) and the
    // same visibility, no SetWindowPos is made.
    if (origin.x == placedAt_.x && origin.y == placedAt_.y && visible == placedVisible_) return;
    placedAt_ = origin;
    placedVisible_ = visible;
    SetWindowPos(frame_, nullptr, origin.x, origin.y, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | (visible ? SWP_SHOWWINDOW : SWP_HIDEWINDOW));
}

LRESULT CALLBACK RemotePageView::anchorProc(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_TIMER && w == kPlaceTimer) {
        auto* view = reinterpret_cast<RemotePageView*>(GetWindowLongPtrA(window, GWLP_USERDATA));
        if (!view) return 0;
        // The page's process was started again: the page comes back where it was.
        if (view->attached_ && view->pages_ && view->pages_->generation() != view->generation_) {
            view->attachToParent(view->parent_);
            return 0;
        }
        view->place();
        return 0;
    }
    return DefWindowProcA(window, message, w, l);
}

HRESULT STDMETHODCALLTYPE RemotePageView::attachToParent(HWND parent) {
    // A second attach without a detach would otherwise leave the first page shown.
    close();
    parent_ = parent;
    attached_ = false;
    if (!pages_) return E_FAIL;
    DWORD thread = 0;
    HWND frame = nullptr;
    // Taken before attachPage, so a restart during the attach shows up as a changed generation on
    // the next tick and the page is shown again.
    generation_ = pages_->generation();
    if (pages_->attachPage(parent, &thread, &frame) != S_OK) return E_FAIL;
    attached_ = true;
    shown_ = true;
    pageThread_ = thread;
    frame_ = frame;
    // As a parent and a child on two threads of one process share their input.
    const DWORD mine = GetCurrentThreadId();
    // Recorded only when the join succeeded, so close undoes only a join that happened.
    if (thread && thread != mine && AttachThreadInput(mine, thread, TRUE)) joinedThread_ = mine;
    if (frame_ && registerAnchorClass(&RemotePageView::anchorProc)) {
        anchor_ = CreateWindowExA(0, kAnchorClass, "", WS_CHILD, 0, 0, 0, 0, parent, nullptr, moduleInstance(), nullptr);
        if (anchor_) {
            SetWindowLongPtrA(anchor_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
            SetTimer(anchor_, kPlaceTimer, kPlaceEveryMs, nullptr);
        }
    }
    place();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE RemotePageView::detachFromParent() {
    close();
    attached_ = false;
    parent_ = nullptr;
    return S_OK;
}

bool RemotePageView::holdsFocus(HWND focus) const {
    return frame_ && focus && (focus == frame_ || IsChild(frame_, focus));
}

void RemotePageView::lastReleased() {
    close();
    delete this;
}
