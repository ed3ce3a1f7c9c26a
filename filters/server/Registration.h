// Self-registration under HKEY_LOCAL_MACHINE: the COM class keys of a server's classes
// and, for filters, the MFX filter key.
#pragma once

#include <windows.h>

namespace comserver {

// Which keys and values a class gets.
enum ClassKeys : unsigned {
    kClassKey = 1,      // the COM class key
    kClassName = 2,     // its default value: the name
    kInprocServer = 4,  // InprocServer32: the server's file and ThreadingModel
    kFilterKey = 8,     // the MFX filter key
    kFilterName = 16,   // its default value: the name
    kFilterClass = kClassKey | kClassName | kInprocServer | kFilterKey | kFilterName,
    kPageClass = kClassKey | kClassName | kInprocServer,
};

struct ServerClass {
    CLSID clsid;
    const char* name;       // null writes an empty name
    const char* threading;  // ThreadingModel
    unsigned keys;          // ClassKeys
};

// Writes one class's keys in view (0 for the process's own, else KEY_WOW64_32KEY or
// KEY_WOW64_64KEY), InprocServer32 naming serverPath (null: this DLL). Answers the
// first registry failure as an HRESULT.
HRESULT registerClass(const ServerClass& c, REGSAM view = 0, const char* serverPath = nullptr);
// Removes a class's keys with everything below them; keys already gone are no failure.
HRESULT unregisterClass(const CLSID& clsid, REGSAM view = 0);

// DllRegisterServer: every class; on the first failure removes them all again and
// answers SELFREG_E_CLASS.
HRESULT registerClasses(const ServerClass* classes, int count);
// DllUnregisterServer: every class, SELFREG_E_CLASS when any could not be removed.
HRESULT unregisterClasses(const ServerClass* classes, int count);

}  // namespace comserver
