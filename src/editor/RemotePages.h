// The property page of a filter that runs in another process, as the editor uses it:
// measured and shown there, over the host's window here.
#pragma once

#include <windows.h>
#include <cstdint>

class RemotePages {
public:
    virtual ~RemotePages() = default;
    // The page's preferred size, measured without a window; false when there is none.
    virtual bool probePageSize(int32_t* width, int32_t* height) = 0;
    // The page made for parent, in a frame of its own owned by parent's top-level window
    // and hidden until placed; the frame's thread in *thread, the frame in *frame.
    virtual HRESULT attachPage(HWND parent, DWORD* thread, HWND* frame) = 0;
    virtual HRESULT detachPage() = 0;
    // Changes each time the page's process is started again: a view that showed the page
    // shows it again from the new one.
    virtual uint32_t generation() const = 0;
    // A reference on the object behind, for a view that may outlive the instance.
    virtual void hold() = 0;
    virtual void letGo() = 0;
};
