/*
 * Decides where each registered filter runs and what its helper needs, from the registry and the
 * file system. hostingFor reads the server path through readServerPath and takes the architecture
 * from that file, then weighs it against the user's group and isolation marks. filterViews lists
 * the views to scan, own first. serverFolder and helperProgram locate a helper's folder and
 * program, and the limit readers fall back to fixed defaults when a value is missing or out of
 * range.
 */
#include "FilterHosting.h"

#include <cstring>
#include <string>

#include <objbase.h>



std::string hostingName(const FilterHosting& hosting) {
    // A bridged x86 filter in group "audio" yields "bridged from x86, in group audio".
    std::string name = hosting.kind == Hosting::InProcess ? "in process"
                       : hosting.kind == Hosting::Isolated ? "isolated"
                                                           : std::string("bridged from ") + archName(hosting.arch);
    if (hosting.group[0] && hosting.kind != Hosting::InProcess) name += std::string(", in group ") + hosting.group;
    return name;
}

// views must hold two entries. A module whose own view is View64 adds View32; a 32-bit one adds
// View64 only under WOW64, so on a 32-bit system the count is 1.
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
    std::wstring server;
    BinaryArch arch = readServerPath(view, clsid, &server) ? binaryArch(server) : BinaryArch::Missing;
    // When the file is missing, not a DLL or for another machine, the view decides: the module's
    // own view means its own architecture, otherwise View64 means x64 and any other view x86.
    if (arch != BinaryArch::X86 && arch != BinaryArch::X64)
        arch = view == RegistryKey::ownView() ? ownArch() : (view == RegistryView::View64 ? BinaryArch::X64 : BinaryArch::X86);
    hosting.arch = arch;
    // group is filled even for a bridged filter, so hostingName names its group too. A filter of
    // the module's architecture that is grouped or marked leaves the process; otherwise kind stays
    // InProcess.
    const bool grouped = groupMark(clsid, hosting.group);
    if (arch != ownArch())
        hosting.kind = Hosting::Bridged;
    else if (grouped || isolatedMark(clsid))
        hosting.kind = Hosting::Isolated;
    return hosting;
}

bool readServerPath(RegistryView view, const char* clsid, std::wstring* path) {
    if (!clsid || !path) return false;
    // The server is the default value (null name) of the InprocServer32 subkey.
    const std::string key = std::string(kClassesRegistryPath) + "\\" + clsid + "\\InprocServer32";
    wchar_t text[MAX_PATH * 2];
    if (!RegistryKey(HKEY_LOCAL_MACHINE, view).readPath(key.c_str(), nullptr, text, MAX_PATH * 2)) return false;
    *path = text;
    // A registered path may be quoted.
    if (path->size() >= 2 && path->front() == L'"' && path->back() == L'"') *path = path->substr(1, path->size() - 2);
    return !path->empty();
}

std::wstring serverFolder(RegistryView view, const GUID& clsid) {
    wchar_t wide[40] = {};
    char text[40] = {};
    if (!StringFromGUID2(clsid, wide, 40)) return L"";
    for (int i = 0; i < 39 && wide[i]; ++i) text[i] = char(wide[i]);
    std::wstring path;
    if (!readServerPath(view, text, &path)) return L"";
    const size_t slash = path.find_last_of(L"\\/");
    // A path with no separator, or one only at index 0 as in "\x.dll", gives no folder;
    // "C:\Filters\x.dll" gives "C:\Filters".
    if (slash == std::wstring::npos || slash == 0) return L"";
    // "C:\x.dll" keeps the root's backslash.
    std::wstring folder = path.substr(0, slash == 2 && path[1] == L':' ? slash + 1 : slash);
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) ? folder : L"";
}

bool isolatedMark(const char* clsid) {
    int32_t mark = 0;
    return clsid && RegistryKey(HKEY_LOCAL_MACHINE).readInt(kIsolatedRegistryPath, clsid, &mark) && mark != 0;
}

bool validGroupName(const char* name) {
    if (!name || !name[0]) return false;
    size_t n = 0;
    // Lengths 1 to 63 pass, so a name and its terminator fit group[64]. Control bytes and 0x7F
    // fail, and bytes of 0x80 and above pass.
    for (; name[n]; ++n)
        if (n >= 63 || static_cast<unsigned char>(name[n]) < 0x20 || name[n] == 0x7F) return false;
    return true;
}

bool groupMark(const char* clsid, char* group) {
    // Cleared first, so a false answer always leaves group empty.
    group[0] = 0;
    char text[256] = {};
    if (!clsid || !RegistryKey(HKEY_LOCAL_MACHINE).readText(kGroupsRegistryPath, clsid, text, sizeof text) ||
        !validGroupName(text))
        return false;
    std::memcpy(group, text, std::strlen(text) + 1);
    return true;
}

std::wstring helperProgram(BinaryArch arch, HMODULE beside) {
    std::wstring path(32768, L'\0');
    const DWORD n = GetModuleFileNameW(beside, &path[0], DWORD(path.size()));
    // On truncation GetModuleFileNameW returns the full buffer size, so an n equal to the size is
    // refused.
    if (n == 0 || n >= path.size()) return L"";
    path.resize(n);
    const size_t slash = path.find_last_of(L'\\');
    if (slash == std::wstring::npos) return L"";
    std::wstring program = path.substr(0, slash + 1);
    if (arch == ownArch())
        program += L"palisander-filterhost.exe";
    else if (arch == BinaryArch::X86)
        program += L"palisander-filterhost-x86.exe";
    else if (arch == BinaryArch::X64)
        program += L"palisander-filterhost-x64.exe";
    else
        return L"";
    return GetFileAttributesW(program.c_str()) == INVALID_FILE_ATTRIBUTES ? L"" : program;
}

namespace {
DWORD limitMs(const char* value, DWORD fallback) {
    int32_t ms = 0;
    // Zero, a negative number or text that does not parse gives the fallback.
    if (RegistryKey(HKEY_LOCAL_MACHINE).readInt(kModuleRegistryPath, value, &ms) && ms > 0) return DWORD(ms);
    return fallback;
}
}  // namespace

DWORD helperCallLimitMs() { return limitMs("Helper Call Limit", 10000); }
DWORD helperStartLimitMs() { return limitMs("Helper Start Limit", 120000); }

int helperRestarts() {
    int32_t restarts = 0;
    if (RegistryKey(HKEY_LOCAL_MACHINE).readInt(kModuleRegistryPath, "Helper Restarts", &restarts) && restarts >= 0)
        return restarts > 100 ? 100 : int(restarts);
    return 3;
}
