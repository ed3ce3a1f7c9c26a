// Registry entries of the test filter's classes, all under HKEY_LOCAL_MACHINE.
#pragma once

#include "ControlState.h"

namespace testfilter {

// view: 0 for the process's own registry view, else KEY_WOW64_32KEY or KEY_WOW64_64KEY;
// serverPath: the InprocServer32 file, null for this DLL.
HRESULT registerClass(const GUID& clsid, const char* name, int32_t flags, REGSAM view = 0,
                      const char* serverPath = nullptr);
HRESULT unregisterClass(const GUID& clsid, REGSAM view = 0);
// The access flag of a TfRegistryView; 0 for anything else.
REGSAM viewAccess(int32_t view);

// The fixed classes that DllRegisterServer writes and DllUnregisterServer removes.
struct FixedClass {
    const GUID* clsid;
    int32_t flags;
};
extern const FixedClass fixedClasses[5];

}  // namespace testfilter
