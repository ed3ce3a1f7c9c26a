// The property page of a filter that runs in another process, as the editor uses it:
// measured and shown there, as a child of the host's window here.
#pragma once

#include <windows.h>
#include <cstdint>

class RemotePages {
public:
    virtual ~RemotePages() = default;
    // The page's preferred size, measured without a window; false when there is none.
    virtual bool probePageSize(int32_t* width, int32_t* height) = 0;
    // The page made and shown as a child of parent; its window's thread in *thread.
    virtual HRESULT attachPage(HWND parent, DWORD* thread) = 0;
    virtual HRESULT detachPage() = 0;
    // A reference on the object behind, for a view that may outlive the instance.
    virtual void hold() = 0;
    virtual void letGo() = 0;
};
