// The entry point and the four COM exports of a sample filter DLL that serves one
// filter class and its property page.
#pragma once

#include <windows.h>

#include "common/ClassFactory.h"
#include "common/ParameterPage.h"
#include "common/Registration.h"
#include "common/ServerDll.h"
#include "RuntimeRelease.h"

// Expands to the class table, DllMain and the four COM exports for a DLL that serves FilterType
// and its page. DllMain stores the instance handle, which registration later uses to find the
// module's path, and turns off thread notifications. At process detach it unregisters the page
// window class before releaseRuntimeAtUnload runs. DllGetClassObject hands out a factory only for
// the two CLSIDs, each with its own creation function, and answers CLASS_E_CLASSNOTAVAILABLE for
// any other. DllCanUnloadNow answers from the object and lock counts of ServerDll. In the table
// only the filter is marked for the filter key. L"" displayName turns the name into a wide string
// for the page title, so "Echo" gives the page title L"Echo" and the page class name "Echo
// Property Page".
#define SAMPLE_FILTER_SERVER(FilterType, filterClsid, pageClsid, displayName)                        \
    namespace {                                                                                   \
    const ServerClass kClasses[] = {                                                              \
        {filterClsid, displayName, "Both", true},                                                 \
        {pageClsid, displayName " Property Page", "Apartment", false},                            \
    };                                                                                            \
    HRESULT createPage(REFIID iid, void** out) { return createParameterPage(L"" displayName, iid, out); } \
    }                                                                                             \
    extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {           \
        if (reason == DLL_PROCESS_ATTACH) {                                                       \
            server::setInstance(instance);                                                        \
            DisableThreadLibraryCalls(instance);                                                  \
        } else if (reason == DLL_PROCESS_DETACH) {                                                \
            ParameterPage::unregisterWindowClass();                                               \
            releaseRuntimeAtUnload(reason, reserved);                                             \
        }                                                                                         \
        return TRUE;                                                                              \
    }                                                                                             \
    STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {                            \
        if (!out) return E_POINTER;                                                               \
        *out = nullptr;                                                                           \
        if (sameId(&clsid, &filterClsid)) return getClassFactory(createSampleObject<FilterType>, iid, out); \
        if (sameId(&clsid, &pageClsid)) return getClassFactory(createPage, iid, out);            \
        return CLASS_E_CLASSNOTAVAILABLE;                                                         \
    }                                                                                             \
    STDAPI DllCanUnloadNow() { return server::canUnload() ? S_OK : S_FALSE; }                     \
    STDAPI DllRegisterServer() { return registerClasses(server::instance(), kClasses, 2); }       \
    STDAPI DllUnregisterServer() { return unregisterClasses(kClasses, 2); }
