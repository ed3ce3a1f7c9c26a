/*
 * Decides how a registered filter class is hosted and where its helper program and time limits
 * come from. hostingFor reads the class's server path from a registry view, takes the binary's
 * architecture, and marks it bridged when that differs from the module's own, or isolated when the
 * module's registry key flags the class. helperProgram looks for the helper executable beside this
 * module, and the limit functions read the module's registry values with fallbacks.
 */
#include "bridge/FilterHosting.h"

#include <cstring>

#include "platform/ModuleHandle.h"

const char* const kModuleRegistryPath = "Software\\Morlanite\\Palisander";
const char* const kIsolatedRegistryPath = "Software\\Morlanite\\Palisander\\Isolated";

std::string hostingName(const FilterHosting& hosting) {
    switch (hosting.kind) {
    case Hosting::InProcess: return "in process";
    case Hosting::Isolated: return "isolated";
    default: return std::string("bridged from ") + archName(hosting.arch);
    }
}

// The module's own view always comes first; a 64-bit view adds the 32-bit one, and a 32-bit
// process under WOW64 adds the 64-bit one, so views needs room for two.
int filterViews(RegistryView* views) {
    int n = 0;
    views[n++] = RegistryKey::ownView();
    if (RegistryKey::ownView() == RegistryView::View64) {
        views[n++] = RegistryView::View32;
    } else {
        BOOL wow64 = FALSE;
        if (IsWow64Process(GetCurrentProcess(), &wow64) && wow64) views[n++] = RegistryView::View64;
    }
    return n;
}

FilterHosting hostingFor(RegistryView view, const char* clsid) {
    FilterHosting hosting;
    hosting.view = view;
    std::string path;
    BinaryArch arch = readServerPath(view, clsid, &path) ? binaryArch(path) : BinaryArch::Missing;
    // An unreadable path or an unknown binary falls back to the view's side: the module's own view
    // means the module's own architecture.
    if (arch != BinaryArch::X86 && arch != BinaryArch::X64)
        arch = view == RegistryKey::ownView() ? ownArch() : (view == RegistryView::View64 ? BinaryArch::X64 : BinaryArch::X86);
    hosting.arch = arch;
    if (arch != ownArch())
        hosting.kind = Hosting::Bridged;
    else if (isolatedMark(clsid))
        hosting.kind = Hosting::Isolated;
    return hosting;
}

bool readServerPath(RegistryView view, const char* clsid, std::string* path) {
    if (!clsid || !path) return false;
    const std::string key = std::string("Software\\Classes\\CLSID\\") + clsid + "\\InprocServer32";
    char text[MAX_PATH * 2];
    if (!RegistryKey(HKEY_LOCAL_MACHINE, view).readPath(key.c_str(), nullptr, text, sizeof text)) return false;
    *path = text;
    // A registered path may be quoted.
    if (path->size() >= 2 && path->front() == '"' && path->back() == '"') *path = path->substr(1, path->size() - 2);
    return !path->empty();
}

bool isolatedMark(const char* clsid) {
    int32_t mark = 0;
    return clsid && RegistryKey(HKEY_LOCAL_MACHINE).readInt(kIsolatedRegistryPath, clsid, &mark) && mark != 0;
}

std::string helperProgram(BinaryArch arch) {
    char path[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameA(moduleInstance(), path, MAX_PATH);
    // A count of MAX_PATH means the name was cut short.
    if (n == 0 || n >= MAX_PATH) return "";
    char* slash = std::strrchr(path, '\\');
    if (!slash) return "";
    // Keeps the trailing backslash, so the program name is appended to the module's folder.
    slash[1] = 0;
    std::string program = path;
    if (arch == ownArch())
        program += "palisander-filterhost.exe";
    else if (arch == BinaryArch::X86 || arch == BinaryArch::X64)
        program += std::string("palisander-filterhost-") + archName(arch) + ".exe";
    else
        return "";
    return GetFileAttributesA(program.c_str()) == INVALID_FILE_ATTRIBUTES ? "" : program;
}

namespace {
DWORD limitMs(const char* value, DWORD fallback) {
    int32_t ms = 0;
    // A missing, zero or negative value gives the fallback, for example 10000 ms per helper call.
    if (RegistryKey(HKEY_LOCAL_MACHINE).readInt(kModuleRegistryPath, value, &ms) && ms > 0) return DWORD(ms);
    return fallback;
}
}  // namespace

DWORD helperCallLimitMs() { return limitMs("Helper Call Limit", 10000); }
DWORD helperStartLimitMs() { return limitMs("Helper Start Limit", 120000); }
