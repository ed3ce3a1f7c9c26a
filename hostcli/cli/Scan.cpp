/*
 * Reads the MFX filter catalogue from HKEY_LOCAL_MACHINE in each view filterViews gives, and backs
 * three commands: scan, forget and isolate. scanFilters walks the filters key, reads each CLSID's
 * name and InprocServer32 path, resolves that path to a file, and works out from the hosting
 * settings and the cached verdict whether the module will offer the filter. runScan prints the
 * result as JSON or as a padded table. runForget deletes cached verdict values so that the next
 * load probes them again, and runIsolate writes or clears the isolation and group values in both
 * views. Each command reports its errors on stderr through fail and returns the process exit code.
 */
#include "Scan.h"

#include <windows.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "Win.h"
#include "LibraryLoader.h"
#include "FilterHosting.h"
#include "BinaryArch.h"
#include "RegistryKey.h"
#include "RegistryPaths.h"


namespace {

const char* const kFilters = kFiltersRegistryPath;
const char* const kVerified = kVerifiedRegistryPath;

// RegistryView::Own is first resolved to the process's actual view. Any view that is not View64
// then maps to the 32-bit flag, so the result is always one of the two WOW64 flags.
REGSAM viewFlag(RegistryView view) {
    if (view == RegistryView::Own) view = RegistryKey::ownView();
    return view == RegistryView::View64 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
}

// Named by the flag the view resolves to, so Own reports the concrete view.
const char* viewName(RegistryView view) { return viewFlag(view) == KEY_WOW64_64KEY ? "64-bit" : "32-bit"; }

// A value as it is stored, whatever its type.
bool rawValue(const char* subkey, const char* name, DWORD& type, std::string& text,
              RegistryView view = RegistryView::Own) {
    RegKey key;
    if (key.open(HKEY_LOCAL_MACHINE, subkey, KEY_QUERY_VALUE | viewFlag(view)) != ERROR_SUCCESS) return false;
    char buffer[1024] = {};
    // One byte of the zeroed buffer is kept back from the query, so a string stored without its
    // terminator still ends in a zero.
    DWORD bytes = sizeof buffer - 1;
    LONG status = RegQueryValueExA(key.get(), name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes);
    // A value longer than the buffer still counts as present, and callers such as the verdict
    // check rely on that.
    if (status != ERROR_SUCCESS && status != ERROR_MORE_DATA) return false;
    // strnlen stops at the first zero within the returned bytes, so a trailing terminator is not
    // copied into text.
    if (type == REG_SZ || type == REG_EXPAND_SZ)
        text.assign(buffer, strnlen(buffer, bytes));
    else
        text = "(a value of registry type " + std::to_string(type) + ", not text)";
    return true;
}

// The file a registered server path names, as LoadLibrary would find it; "" when none.
std::string serverFile(const std::string& path) {
    char expanded[MAX_PATH] = {};
    // Expanded for both string types, so a REG_SZ path containing %VAR% references is expanded
    // too.
    ExpandEnvironmentStringsA(path.c_str(), expanded, MAX_PATH);
    char found[MAX_PATH] = {};
    // A bare file name is looked for as LoadLibrary would.
    if (!std::strchr(expanded, '\\') && !std::strchr(expanded, '/'))
        return SearchPathA(nullptr, expanded, nullptr, MAX_PATH, found, nullptr) != 0 ? found : "";
    // A path with a separator must name an existing file that is not a directory; no search is
    // done for it.
    DWORD attributes = GetFileAttributesA(expanded);
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY) ? expanded : "";
}

// Prefixes the message with the tool's name on stderr and hands back the exit code, so callers can
// write return fail(...).
int fail(const std::string& message, int code = 1) {
    std::fprintf(stderr, "palisander-host: %s\n", message.c_str());
    return code;
}

std::string padded(std::string text, size_t width) {
    // Over-long text is cut to width - 3 characters plus an ellipsis, e.g. padded("abcdefghij", 8)
    // gives "abcde..."; shorter text is filled with spaces to exactly width.
    if (text.size() > width) text = text.substr(0, width - 3) + "...";
    return text + std::string(width - text.size(), ' ');
}

}  // namespace

std::string peArchitecture(const std::string& path) {
    const BinaryArch arch = binaryArch(path);
    // binaryArch's Missing becomes "not a DLL"; every other result is named by archName.
    return arch == BinaryArch::Missing ? "not a DLL" : archName(arch);
}

const ScannedFilter* findScanned(const std::vector<ScannedFilter>& filters, const std::string& filter) {
    // The loop does not stop at the first hit, so when several entries match by name or CLSID the
    // last one is returned; the CLSID comparison ignores case.
    const ScannedFilter* found = nullptr;
    for (const ScannedFilter& f : filters)
        if (f.name == filter || _stricmp(f.clsid.c_str(), filter.c_str()) == 0) found = &f;
    return found;
}

bool scanFilters(std::vector<ScannedFilter>& out, std::string& error) {
    RegistryView views[2];
    // Views are walked in the order filterViews gives them, and a filter seen in an earlier view
    // hides its twin in a later one.
    const int viewCount = filterViews(views);
    bool anyKey = false;
    std::vector<ScannedFilter> found;
    for (int v = 0; v < viewCount; ++v) {
        RegKey probe;
        // A view without the filters key is skipped; the scan fails only when no view has it.
        if (probe.open(HKEY_LOCAL_MACHINE, kFilters, KEY_READ | viewFlag(views[v])) != ERROR_SUCCESS) continue;
        anyKey = true;
        RegistryKey registry(HKEY_LOCAL_MACHINE, views[v]);
        int32_t count = registry.countSubkeys(kFilters);
        for (int32_t i = 0; i < count; ++i) {
            char subkey[256] = {};
            // A subkey that cannot be read by index is skipped rather than ending the walk.
            if (!registry.enumSubkey(kFilters, uint32_t(i), subkey, sizeof subkey)) continue;
            ScannedFilter f;
            f.clsid = subkey;
            f.view = viewName(views[v]);
            GUID id;
            // A braced CLSID is exactly 38 characters, e.g.
            // {A7F1D0C0-5A1B-4E6C-9D3E-0000000000F1}. A subkey of any other length is still
            // listed, only marked as not offered.
            const bool isClsid = f.clsid.size() == 38 && parseGuid(f.clsid, &id);
            // As the module decides: a filter in both views runs as its own view has it.
            bool listed = false;
            // GUID values are compared, not text, so the same CLSID written in another case in the
            // other view is still recognised; subkeys that are no CLSID are never treated as
            // duplicates.
            for (const ScannedFilter& earlier : found) {
                GUID other;
                listed |= isClsid && parseGuid(earlier.clsid, &other) && IsEqualGUID(other, id);
            }
            if (listed) continue;
            std::string classKey = std::string(kClassesRegistryPath) + "\\" + f.clsid;
            char text[256] = {};
            // The class key's default value; name stays empty when it can't be read.
            if (registry.readText(classKey.c_str(), nullptr, text, sizeof text)) f.name = text;
            DWORD type = 0;
            // A server value that exists but is not a string is treated like no server at all:
            // server is cleared and no file is resolved.
            if (rawValue((classKey + "\\InprocServer32").c_str(), nullptr, type, f.server, views[v]) &&
                (type == REG_SZ || type == REG_EXPAND_SZ)) {
                std::string file = f.server.empty() ? "" : serverFile(f.server);
                f.serverExists = !file.empty();
                if (f.serverExists) f.architecture = peArchitecture(file);
            } else {
                f.server.clear();
            }
            const FilterHosting hosting = hostingFor(views[v], subkey);
            f.hosting = hosting;
            // cached only records that a verdict value exists; verdict holds its raw text, or a
            // description of a value that is not text.
            f.cached = rawValue(kVerified, subkey, type, f.verdict, views[v]);
            // As the module decides: a CLSID name (at most 39 characters), then "%d" of the text.
            int32_t verdict = 0;
            // The checks run in order: a subkey that is no CLSID, then an out-of-process filter
            // with no helper for its architecture, then a missing or unreadable verdict. Only a
            // readable verdict decides yes (non-zero) or no (zero).
            if (!isClsid)
                f.offered = "no (the subkey is no CLSID)";
            else if (hosting.kind != Hosting::InProcess && helperProgram(hosting.arch, nullptr).empty())
                f.offered = std::string("no (no ") + archName(hosting.arch) + " helper beside the module)";
            else if (!registry.readInt(kVerified, subkey, &verdict))
                f.offered = "probed at the next load";
            else
                f.offered = verdict ? "yes" : "no";
            found.push_back(f);
        }
    }
    // An existing but empty filters key is not this case: it yields an empty list and success.
    if (!anyKey) {
        error = "no MFX filter is registered (HKLM\\" + std::string(kFilters) + " is missing)";
        return false;
    }
    // out is touched only on success.
    out.swap(found);
    return true;
}

int runScan(const Options& o) {
    std::vector<ScannedFilter> filters;
    std::string error;
    if (!scanFilters(filters, error)) return fail(error);
    // JSON output gives null, not an empty string, for an unknown architecture, an absent verdict
    // and an empty group name.
    if (o.json) {
        nlohmann::json list = nlohmann::json::array();
        for (const ScannedFilter& f : filters)
            list.push_back({{"clsid", f.clsid},
                            {"name", f.name},
                            {"server", f.server},
                            {"serverExists", f.serverExists},
                            {"architecture", f.architecture.empty() ? nlohmann::json(nullptr) : nlohmann::json(f.architecture)},
                            {"verdict", f.cached ? nlohmann::json(f.verdict) : nlohmann::json(nullptr)},
                            {"offered", f.offered},
                            {"view", f.view},
                            {"hosting", hostingName(f.hosting)},
                            {"group", f.hosting.group[0] ? nlohmann::json(f.hosting.group) : nlohmann::json(nullptr)}});
        std::printf("%s\n", nlohmann::json({{"filters", list}}).dump(2).c_str());
        return 0;
    }
    // One filter prints "1 MFX filter registered"; two print "2 MFX filters registered".
    std::printf("%u MFX filter%s registered\n", unsigned(filters.size()), filters.size() == 1 ? "" : "s");
    std::printf("%s  %s  %s  %s  %s  %s  %s\n", padded("CLSID", 38).c_str(), padded("Name", 20).c_str(),
                padded("Verdict", 9).c_str(), padded("Offered", 23).c_str(), padded("Arch", 9).c_str(),
                padded("Hosting", 28).c_str(), "Server");
    for (const ScannedFilter& f : filters) {
        // A cached verdict is shown in quotes so that an empty stored text stays visible;
        // "missing" means there is no value at all.
        std::string verdict = f.cached ? "\"" + f.verdict + "\"" : "missing";
        std::string server = f.server.empty() ? "(none registered)" : f.server + (f.serverExists ? "" : " (missing)");
        std::printf("%s  %s  %s  %s  %s  %s  %s\n", padded(f.clsid, 38).c_str(), padded(f.name, 20).c_str(),
                    padded(verdict, 9).c_str(), padded(f.offered, 23).c_str(),
                    padded(f.architecture.empty() ? "-" : f.architecture, 9).c_str(), padded(hostingName(f.hosting), 28).c_str(),
                    server.c_str());
    }
    return 0;
}

namespace {
// Removes the verdicts of one view's cache that match; -1 when the cache can't be written.
int forgetIn(RegistryView view, const Options& o, const GUID& wanted, bool* found) {
    RegKey key;
    LONG status = key.open(HKEY_LOCAL_MACHINE, kVerified, KEY_QUERY_VALUE | KEY_SET_VALUE | viewFlag(view));
    // No verdict cache in this view means there is nothing to forget here, which is not an error.
    if (status == ERROR_FILE_NOT_FOUND) return 0;
    if (status != ERROR_SUCCESS) {
        fail("cannot write HKLM\\" + std::string(kVerified) + " (error " + std::to_string(status) + ")");
        return -1;
    }
    // The names first: deleting while enumerating skips values.
    std::vector<std::string> names;
    for (DWORD i = 0;; ++i) {
        char name[256];
        DWORD length = sizeof name;
        // Enumeration ends at the first index that does not return ERROR_SUCCESS, normally when
        // there are no more items.
        if (RegEnumValueA(key.get(), i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        GUID id;
        // With --all every value matches, including names that are no CLSID. Otherwise names are
        // compared as GUID values, so differences in case don't matter.
        if (o.all || (parseGuid(name, &id) && IsEqualGUID(id, wanted))) names.push_back(name);
    }
    for (const std::string& name : names) {
        std::string was;
        DWORD type = 0;
        // The old text is read only for the message below; a failed read leaves was empty.
        rawValue(kVerified, name.c_str(), type, was, view);
        status = RegDeleteValueA(key.get(), name.c_str());
        if (status != ERROR_SUCCESS) {
            fail("cannot remove the verdict of " + name + " (error " + std::to_string(status) + ")");
            return -1;
        }
        *found = true;
        std::printf("forgot %s (was \"%s\"): the next load probes it again\n", name.c_str(), was.c_str());
    }
    return 0;
}
}  // namespace

int runForget(const Options& o) {
    GUID wanted = {};
    // With --all no CLSID is needed; a malformed one is a usage error with exit code 2.
    if (!o.all && !parseGuid(o.clsid, &wanted))
        return fail("\"" + o.clsid + "\" is not a CLSID like {A7F1D0C0-5A1B-4E6C-9D3E-0000000000F1}", 2);
    // A filter's verdict is cached in the view it is registered in.
    RegistryView views[2];
    const int viewCount = filterViews(views);
    bool found = false;
    for (int v = 0; v < viewCount; ++v)
        if (forgetIn(views[v], o, wanted, &found) != 0) return 1;
    // Finding nothing is success with --all, but an error with exit code 1 for a single CLSID.
    if (!found) {
        if (o.all) {
            std::printf("no verdict is cached\n");
            return 0;
        }
        return fail("no verdict is cached for " + o.clsid);
    }
    return 0;
}

namespace {
// Sets (text given) or clears (null) one value of the module's key in both views: a module
// of either architecture reads it from its own.
int markBothViews(const char* path, const std::string& clsid, const char* text) {
    for (RegistryView view : {RegistryView::View32, RegistryView::View64}) {
        RegKey key;
        // Clearing only opens the key and never creates it; setting creates the key when it is
        // missing.
        LONG status = !text ? key.open(HKEY_LOCAL_MACHINE, path, KEY_SET_VALUE | viewFlag(view))
                            : key.create(HKEY_LOCAL_MACHINE, path, KEY_SET_VALUE | viewFlag(view));
        // A missing key means the value is already absent in this view.
        if (!text && status == ERROR_FILE_NOT_FOUND) continue;
        if (status == ERROR_SUCCESS) status = !text ? RegDeleteValueA(key.get(), clsid.c_str()) : key.setText(clsid.c_str(), text);
        // When clearing, deleting a value that is not there is accepted as well.
        if (status != ERROR_SUCCESS && !(!text && status == ERROR_FILE_NOT_FOUND))
            return fail("cannot write HKLM\\" + std::string(path) + " (error " + std::to_string(status) + ")");
    }
    return 0;
}
}  // namespace

int runIsolate(const Options& o) {
    GUID wanted = {};
    if (!parseGuid(o.clsid, &wanted))
        return fail("\"" + o.clsid + "\" is not a CLSID like {A7F1D0C0-5A1B-4E6C-9D3E-0000000000F1}", 2);
    // --off together with --group, or a group name that validGroupName rejects, is a usage error
    // with exit code 2.
    if (!o.group.empty() && (o.off || !validGroupName(o.group.c_str())))
        return fail(o.off ? "isolate wants --off or --group NAME, not both"
                          : "\"" + o.group + "\" is no group name: 1 to 63 printable characters", 2);
    // Values are written under the text guidText gives for the parsed GUID, not under the argument
    // as typed.
    const std::string clsid = guidText(wanted);
    // A group implies a helper, for a filter of the module's own architecture too.
    if (int failed = markBothViews(kIsolatedRegistryPath, clsid, o.off ? nullptr : "1")) return failed;
    // Without --group this clears any earlier group, so isolating a filter again without a group
    // takes it out of its old group; with --off both values are cleared.
    if (int failed = markBothViews(kGroupsRegistryPath, clsid, o.group.empty() ? nullptr : o.group.c_str())) return failed;
    if (o.off)
        std::printf("%s runs as its architecture allows from the next load: in process, or bridged\n", clsid.c_str());
    else if (!o.group.empty())
        std::printf("%s runs in the helper process of group \"%s\" from the next load\n", clsid.c_str(), o.group.c_str());
    else
        std::printf("%s runs in a helper process of its own from the next load\n", clsid.c_str());
    return 0;
}
