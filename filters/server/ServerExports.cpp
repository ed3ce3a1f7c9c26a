// The entry point and the four COM exports of every server built on this skeleton.
// DllMain lives here so that the CRT's reference to it brings the exports along.
#include <windows.h>

#include "server/ClassFactory.h"
#include "server/Server.h"
#include "RuntimeRelease.h"

using namespace comserver;

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        setInstance(module);
        DisableThreadLibraryCalls(module);
    } else if (reason == DLL_PROCESS_DETACH) {
        if (thisServer().detaching) thisServer().detaching(reserved != nullptr);
        releaseRuntimeAtUnload(reason, reserved);
    }
    return TRUE;
}

STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) { return getClassObject(clsid, iid, out); }

STDAPI DllCanUnloadNow() { return canUnload() ? S_OK : S_FALSE; }

STDAPI DllRegisterServer() { return registerClasses(thisServer().classes, thisServer().classCount); }

STDAPI DllUnregisterServer() { return unregisterClasses(thisServer().classes, thisServer().classCount); }
