// The "propertyPages" view of a filter whose page lives in another process: attached,
// the page is a child of the host's window there, and this thread's input is joined to
// the page's thread, so that focus and keys go as they go for a page in process.
#pragma once

#include "editor/PluginViewBase.h"
#include "editor/RemotePages.h"

class RemotePageView : public PluginViewBase {
public:
    // Holds pages until its last release.
    RemotePageView(const ViewRect* rect, RemotePages* pages);
    ~RemotePageView() override;

    HRESULT STDMETHODCALLTYPE attachToParent(HWND parent) override;
    HRESULT STDMETHODCALLTYPE detachFromParent() override;
    void lastReleased() override;

private:
    void close();

    RemotePages* pages_;
    bool shown_ = false;
    DWORD pageThread_ = 0;
    DWORD joinedThread_ = 0;
};
