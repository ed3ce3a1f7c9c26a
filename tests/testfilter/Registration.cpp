/*
 * Writes and deletes a class's registry entries under HKEY_LOCAL_MACHINE: its CLSID key with a
 * name and an InprocServer32 subkey (server path, ThreadingModel "Both"), and a key under the
 * filters path. fixedClasses lists the built-in classes with the parts each one gets. Each writing
 * step stops at the first failure, and fromRegistry turns the Win32 status into an HRESULT.
 */
#include "Registration.h"

#include "RegistryPaths.h"
#include "Win.h"

namespace testfilter {
namespace {

const char classesRoot[] = "Software\\Classes\\CLSID\\";
const std::string filtersRoot = std::string(kFiltersRegistryPath) + "\\";

// The default InprocServer32 path is this module's own file, taken from moduleInstance().
std::string modulePath() {
    char path[MAX_PATH] = {};
    GetModuleFileNameA(moduleInstance(), path, MAX_PATH);
    return path;
}

HRESULT fromRegistry(LONG status) { return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(status); }

}  // namespace

// The three filters get every part. The two pages get the class key, name and server, but no key
// under the filters path.
const FixedClass fixedClasses[5] = {
    {&CLSID_TestFilter1, TfRegAll},
    {&CLSID_TestFilter2, TfRegAll},
    {&CLSID_TestFilter3, TfRegAll},
    {&CLSID_TestFilterPage1, TfRegClassKey | TfRegName | TfRegInproc},
    {&CLSID_TestFilterPage2, TfRegClassKey | TfRegName | TfRegInproc},
};

HRESULT registerClass(const GUID& clsid, const char* name, int32_t flags, REGSAM view, const char* serverPath) {
    const std::string id = guidText(clsid);
    // Any of the three class-key flags causes the CLSID key to be created or opened.
    if (flags & (TfRegClassKey | TfRegName | TfRegInproc)) {
        RegKey key;
        LONG status = key.create(HKEY_LOCAL_MACHINE, classesRoot + id, KEY_ALL_ACCESS | view);
        if (status != ERROR_SUCCESS) return fromRegistry(status);
        // A null name is written as an empty default value.
        if ((flags & TfRegName) && (status = key.setText(nullptr, name ? name : "")) != ERROR_SUCCESS)
            return fromRegistry(status);
        if (flags & TfRegInproc) {
            RegKey server;
            // The steps are chained, so the first failing status is returned and the later steps
            // are skipped.
            if ((status = server.create(key.get(), "InprocServer32", KEY_ALL_ACCESS | view)) != ERROR_SUCCESS ||
                (status = server.setText(nullptr, serverPath ? serverPath : modulePath())) != ERROR_SUCCESS ||
                (status = server.setText("ThreadingModel", "Both")) != ERROR_SUCCESS)
                return fromRegistry(status);
        }
    }
    // Only the key itself is created; no values are written under it.
    if (flags & TfRegMfxKey) {
        RegKey key;
        LONG status = key.create(HKEY_LOCAL_MACHINE, filtersRoot + id, KEY_ALL_ACCESS | view);
        if (status != ERROR_SUCCESS) return fromRegistry(status);
    }
    return S_OK;
}

HRESULT unregisterClass(const GUID& clsid, REGSAM view) {
    const std::string id = guidText(clsid);
    // Both deletes always run, and the first real error is the one reported.
    LONG a = RegKey::deleteTree(HKEY_LOCAL_MACHINE, classesRoot + id, view);
    LONG b = RegKey::deleteTree(HKEY_LOCAL_MACHINE, filtersRoot + id, view);
    // Deleting what is not there is no failure.
    if (a == ERROR_FILE_NOT_FOUND) a = ERROR_SUCCESS;
    if (b == ERROR_FILE_NOT_FOUND) b = ERROR_SUCCESS;
    return fromRegistry(a != ERROR_SUCCESS ? a : b);
}

REGSAM viewAccess(int32_t view) {
    return view == TfView32 ? KEY_WOW64_32KEY : view == TfView64 ? KEY_WOW64_64KEY : 0;
}

}  // namespace testfilter
