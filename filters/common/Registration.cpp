/*
 * Writes and removes the registry keys of a DLL's classes under HKEY_LOCAL_MACHINE. Each class
 * gets its CLSID key named after the class and an InprocServer32 subkey naming this module's file
 * and threading model. Classes marked mfxFilter also get a key under the filter path. Registration
 * stops at the first failed write and then removes the keys of every listed class.
 */
#include "common/Registration.h"

#include <olectl.h>
#include <cstdio>
#include <string>

#include "RegistryPaths.h"
#include "Win.h"


namespace {

std::string classKey(const GUID& id) { return "Software\\Classes\\CLSID\\" + guidText(id); }

std::string filterKey(const GUID& id) { return std::string(kFiltersRegistryPath) + "\\" + guidText(id); }

bool created(RegKey& key, const std::string& path) { return key.create(HKEY_LOCAL_MACHINE, path, KEY_WRITE) == ERROR_SUCCESS; }
bool written(RegKey& key, const char* name, const std::string& value) { return key.setText(name, value) == ERROR_SUCCESS; }

bool deleteKey(const std::string& path) {
    LONG rc = RegDeleteKeyA(HKEY_LOCAL_MACHINE, path.c_str());
    // A key that is already gone counts as removed, so unregistering twice, or after a partial
    // registration, still succeeds.
    return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
}

bool registerOne(const std::string& modulePath, const ServerClass& c) {
    RegKey key, server;
    if (!created(key, classKey(c.clsid)) || !written(key, nullptr, c.name)) return false;
    if (!created(server, classKey(c.clsid) + "\\InprocServer32") || !written(server, nullptr, modulePath) ||
        !written(server, "ThreadingModel", c.threading))
        return false;
    if (c.mfxFilter) {
        RegKey filter;
        if (!created(filter, filterKey(c.clsid)) || !written(filter, nullptr, c.name)) return false;
    }
    return true;
}

}  // namespace

HRESULT registerClasses(HINSTANCE module, const ServerClass* classes, int count) {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(module, path, MAX_PATH);
    // A result of MAX_PATH or more means the path was cut short, so nothing is registered from it.
    if (n == 0 || n >= MAX_PATH) return SELFREG_E_CLASS;
    for (int i = 0; i < count; ++i) {
        if (!registerOne(path, classes[i])) {
            unregisterClasses(classes, count);
            return SELFREG_E_CLASS;
        }
    }
    return S_OK;
}

HRESULT unregisterClasses(const ServerClass* classes, int count) {
    bool ok = true;
    for (int i = 0; i < count; ++i) {
        const ServerClass& c = classes[i];
        // The subkey is deleted first because RegDeleteKeyA does not delete a key that still has
        // subkeys.
        ok &= deleteKey(classKey(c.clsid) + "\\InprocServer32");
        ok &= deleteKey(classKey(c.clsid));
        if (c.mfxFilter) ok &= deleteKey(filterKey(c.clsid));
    }
    return ok ? S_OK : SELFREG_E_CLASS;
}
