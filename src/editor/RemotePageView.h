// The "propertyPages" view of a filter whose page lives in another process. Attached, the
// page is shown there in a frame owned by the host's top-level window, which this view
// keeps over the host's window as it moves, shows and hides; this thread's input is
// joined to the page's thread, so that focus and keys go as they go for a page in process.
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

protected:
    bool holdsFocus(HWND focus) const override;

private:
    void close();
    // Puts the frame over the parent's client area, shown when the parent is.
    void place();
    static LRESULT CALLBACK anchorProc(HWND window, UINT message, WPARAM w, LPARAM l);

    RemotePages* pages_;
    bool shown_ = false;
    DWORD pageThread_ = 0;
    DWORD joinedThread_ = 0;
    HWND frame_ = nullptr;
    // A window of this thread, a hidden child of the parent, whose timer keeps the frame placed.
    HWND anchor_ = nullptr;
    POINT placedAt_ = {0, 0};
    bool placedVisible_ = false;
    // The page's process as it was when the page was shown: a new one shows it again.
    uint32_t generation_ = 0;
    bool attached_ = false;
};
