// The library entry point; the DLL's only file that the unit-test library leaves out.
#include <windows.h>

#include "entry/LibraryMain.h"
#include "Guard.h"
#include "RuntimeRelease.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    const bool ok = libraryMain(instance, reason, reserved != nullptr);
    if (reason == DLL_PROCESS_DETACH) guard::releaseThreadSlot();
    releaseRuntimeAtUnload(reason, reserved);
    return ok ? TRUE : FALSE;
}
