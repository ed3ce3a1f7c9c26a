#include "editor/RemotePageView.h"

RemotePageView::RemotePageView(const ViewRect* rect, RemotePages* pages) : PluginViewBase(rect), pages_(pages) {
    if (pages_) pages_->hold();
}

RemotePageView::~RemotePageView() {
    close();
    if (pages_) pages_->letGo();
}

void RemotePageView::close() {
    if (joinedThread_) {
        AttachThreadInput(joinedThread_, pageThread_, FALSE);
        joinedThread_ = 0;
    }
    if (shown_ && pages_) pages_->detachPage();
    shown_ = false;
    pageThread_ = 0;
}

HRESULT STDMETHODCALLTYPE RemotePageView::attachToParent(HWND parent) {
    // A second attach without a detach would otherwise leave the first page shown.
    close();
    parent_ = parent;
    if (!pages_) return E_FAIL;
    DWORD thread = 0;
    if (pages_->attachPage(parent, &thread) != S_OK) return E_FAIL;
    shown_ = true;
    pageThread_ = thread;
    // As a parent and a child on two threads of one process share their input.
    const DWORD mine = GetCurrentThreadId();
    if (thread && thread != mine && AttachThreadInput(mine, thread, TRUE)) joinedThread_ = mine;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE RemotePageView::detachFromParent() {
    close();
    parent_ = nullptr;
    return S_OK;
}

void RemotePageView::lastReleased() {
    close();
    delete this;
}
