/*
 * Writes and removes registry keys for a server's classes under HKEY_LOCAL_MACHINE. The bits in
 * each class's keys choose which of the COM class key, its name, InprocServer32, the filter key
 * and its name are written. The view bits can direct all writes to the 32-bit or the 64-bit
 * registry view. Registry status codes stay LONG inside the file and become HRESULTs only at the
 * public functions.
 */
#include "server/Registration.h"

#include <olectl.h>
#include <string>

#include "server/Server.h"
#include "RegistryPaths.h"
#include "Win.h"

namespace comserver {
namespace {

std::string classKey(const CLSID& id) { return std::string(kClassesRegistryPath) + "\\" + guidText(id); }
std::string filterKey(const CLSID& id) { return std::string(kFiltersRegistryPath) + "\\" + guidText(id); }

HRESULT fromRegistry(LONG status) { return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(status); }

LONG modulePath(std::string* out) {
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(instance(), path, MAX_PATH);
    if (n == 0) return static_cast<LONG>(GetLastError());
    if (n >= MAX_PATH) return ERROR_INSUFFICIENT_BUFFER;
    *out = path;
    return ERROR_SUCCESS;
}

LONG writeClass(const ServerClass& c, REGSAM view, const char* serverPath) {
    const REGSAM access = KEY_WRITE | view;
    const std::string name = c.name ? c.name : "";
    LONG status = ERROR_SUCCESS;
    // kClassName or kInprocServer on its own still creates the class key, because both are written
    // into it.
    if (c.keys & (kClassKey | kClassName | kInprocServer)) {
        RegKey key;
        if ((status = key.create(HKEY_LOCAL_MACHINE, classKey(c.clsid), access)) != ERROR_SUCCESS) return status;
        if ((c.keys & kClassName) && (status = key.setText(nullptr, name)) != ERROR_SUCCESS) return status;
        if (c.keys & kInprocServer) {
            std::string path = serverPath ? serverPath : "";
            // The DLL's own path is looked up only when no serverPath is given and an
            // InprocServer32 is actually written.
            if (!serverPath && (status = modulePath(&path)) != ERROR_SUCCESS) return status;
            RegKey server;
            if ((status = server.create(key.get(), "InprocServer32", access)) != ERROR_SUCCESS ||
                (status = server.setText(nullptr, path)) != ERROR_SUCCESS ||
                (status = server.setText("ThreadingModel", c.threading)) != ERROR_SUCCESS)
                return status;
        }
    }
    if (c.keys & (kFilterKey | kFilterName)) {
        RegKey key;
        if ((status = key.create(HKEY_LOCAL_MACHINE, filterKey(c.clsid), access)) != ERROR_SUCCESS) return status;
        if ((c.keys & kFilterName) && (status = key.setText(nullptr, name)) != ERROR_SUCCESS) return status;
    }
    return ERROR_SUCCESS;
}

// A missing key counts as removed, so removing a class that was never registered succeeds.
LONG deleted(LONG status) { return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status; }

}  // namespace

HRESULT registerClass(const ServerClass& c, REGSAM view, const char* serverPath) {
    return fromRegistry(writeClass(c, view, serverPath));
}

HRESULT unregisterClass(const CLSID& clsid, REGSAM view) {
    const LONG a = deleted(RegKey::deleteTree(HKEY_LOCAL_MACHINE, classKey(clsid), view));
    const LONG b = deleted(RegKey::deleteTree(HKEY_LOCAL_MACHINE, filterKey(clsid), view));
    // Both trees are deleted even when the first deletion fails, and the first failure is the one
    // reported.
    return fromRegistry(a != ERROR_SUCCESS ? a : b);
}

HRESULT registerClasses(const ServerClass* classes, int count) {
    for (int i = 0; i < count; ++i) {
        // Each class is registered in the process's own view with this DLL's path.
        if (FAILED(registerClass(classes[i]))) {
            unregisterClasses(classes, count);
            return SELFREG_E_CLASS;
        }
    }
    return S_OK;
}

HRESULT unregisterClasses(const ServerClass* classes, int count) {
    HRESULT result = S_OK;
    for (int i = 0; i < count; ++i)
        if (FAILED(unregisterClass(classes[i].clsid))) result = SELFREG_E_CLASS;
    return result;
}

}  // namespace comserver
