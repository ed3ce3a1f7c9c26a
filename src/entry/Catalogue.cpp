#include "entry/Catalogue.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FilterHosting.h"
#include "bridge/FilterProxy.h"
#include "entry/PluginFactory.h"
#include "Guard.h"
#include "host/UniqueId.h"
#include "instance/FilterInstance.h"
#include "platform/ModuleHandle.h"
#include "RegistryKey.h"
#include "RegistryPaths.h"


namespace {
FilterEntry* entries = nullptr;
FilterHosting* hostings = nullptr;
// Filters hosted in a helper without a cached verdict: probed at the host's first
// GetPluginFactory, since no process may be started under the loader lock.
bool* deferred = nullptr;
// Each filter's subkey name as the registry has it: the value name of its verdict.
typedef char SubkeyName[40];
SubkeyName* subkeys = nullptr;
int32_t entryCount = 0;
int32_t deferredCount = 0;
SRWLOCK deferredLock = SRWLOCK_INIT;

const FilterHosting* hostingOf(const FilterEntry* entry) {
    if (!entries || entry < entries || entry >= entries + entryCount) return nullptr;
    return &hostings[entry - entries];
}

IUnknown* createForFactory(void* context) {
    FilterEntry* entry = static_cast<FilterEntry*>(context);
    FilterInstance* instance = createFilterInstance(entry, nullptr, hostingOf(entry));
    return instance ? static_cast<IMidiModule*>(instance) : nullptr;
}

const int kTransient = -1;

// Creates the filter once and releases it at once; any escaping fault keeps the
// verdict 0. A failure that may pass (this thread has no COM yet, memory ran out, a
// helper that could not be started) gives kTransient, which is not remembered.
int probe(FilterEntry* entry, const FilterHosting* hosting) {
    int verdict = 0;
    HRESULT why = E_FAIL;
    guard::call([&] {
        FilterInstance* instance = createFilterInstance(entry, &why, hosting);
        if (instance) {
            verdict = 1;
            static_cast<IMidiModule*>(instance)->Release();
        }
    });
    if (verdict == 0 && (why == CO_E_NOTINITIALIZED || why == E_OUTOFMEMORY || why == E_ABORT)) return kTransient;
    return verdict;
}

bool alreadyListed(int32_t filled, const GUID& id) {
    for (int32_t i = 0; i < filled; ++i)
        if (sameId(&entries[i].classId, &id)) return true;
    return false;
}

void offer(FilterEntry& entry) {
    ClassInfo info = {};
    info.classId = entry.classId;
    info.cardinality = 0x7FFFFFFF;
    std::strcpy(info.category, "Midi Module Class");
    std::memcpy(info.name, entry.name, sizeof info.name);
    theFactory().addClass(&info, &createForFactory, &entry);
}
}  // namespace

bool scanCatalogue() {
    RegistryView views[2];
    const int viewCount = filterViews(views);
    int32_t counts[2] = {0, 0}, total = 0;
    for (int v = 0; v < viewCount; ++v) {
        counts[v] = RegistryKey(HKEY_LOCAL_MACHINE, views[v]).countSubkeys(kFiltersRegistryPath);
        if (counts[v] > 0) total += counts[v];
    }
    if (total <= 0) return false;

    entries = static_cast<FilterEntry*>(std::calloc(size_t(total), sizeof(FilterEntry)));
    hostings = static_cast<FilterHosting*>(std::calloc(size_t(total), sizeof(FilterHosting)));
    deferred = static_cast<bool*>(std::calloc(size_t(total), sizeof(bool)));
    subkeys = static_cast<SubkeyName*>(std::calloc(size_t(total), sizeof(SubkeyName)));
    if (!entries || !hostings || !deferred || !subkeys) {
        freeCatalogue();
        return false;  // nothing registered without a catalogue
    }
    entryCount = total;

    int registered = 0;
    int32_t at = 0;
    for (int v = 0; v < viewCount; ++v) {
        RegistryKey registry(HKEY_LOCAL_MACHINE, views[v]);
        for (int32_t i = 0; i < counts[v]; ++i, ++at) {
            hostings[at] = FilterHosting();
            char subkey[40] = {};
            if (!registry.enumSubkey(kFiltersRegistryPath, i, subkey, sizeof subkey)) continue;
            UniqueId id;
            if (!id.fromString(subkey)) continue;
            // A filter registered in both views runs as the module's own view has it.
            if (alreadyListed(at, id.guid())) continue;

            char path[128];
            std::snprintf(path, sizeof path, "%s\\%s", kClassesRegistryPath, subkey);
            char displayName[64] = {};
            if (!registry.readText(path, nullptr, displayName, sizeof displayName)) displayName[0] = 0;

            FilterEntry& entry = entries[at];
            entry.classId = id.guid();
            std::memcpy(entry.name, displayName, sizeof displayName);
            const FilterHosting hosting = hostingFor(views[v], subkey);
            // Nothing here can run a filter of another architecture without its helper.
            if (hosting.kind != Hosting::InProcess && helperProgram(hosting.arch, moduleInstance()).empty()) {
                std::memset(&entry, 0, sizeof entry);
                continue;
            }
            hostings[at] = hosting;
            std::memcpy(subkeys[at], subkey, sizeof subkey);

            int verdict = 0;
            if (!registry.readInt(kVerifiedRegistryPath, subkey, &verdict)) {
                if (hosting.kind != Hosting::InProcess) {
                    deferred[at] = true;
                    ++deferredCount;
                    continue;
                }
                verdict = probe(&entry, &hostings[at]);
                if (verdict == kTransient)
                    verdict = 0;  // left out this time, probed again at the next load
                else
                    registry.writeInt(kVerifiedRegistryPath, subkey, verdict);
            }
            if (verdict != 0) {
                offer(entry);
                ++registered;
            }
        }
    }
    return registered > 0 || deferredCount > 0;
}

void probeDeferredFilters() {
    AcquireSRWLockExclusive(&deferredLock);
    for (int32_t i = 0; i < entryCount && deferredCount > 0; ++i) {
        if (!deferred[i]) continue;
        deferred[i] = false;
        --deferredCount;
        int verdict = probe(&entries[i], &hostings[i]);
        if (verdict == kTransient) continue;
        RegistryKey(HKEY_LOCAL_MACHINE, hostings[i].view).writeInt(kVerifiedRegistryPath, subkeys[i], verdict);
        if (verdict != 0) offer(entries[i]);
    }
    ReleaseSRWLockExclusive(&deferredLock);
}

void freeCatalogue() {
    std::free(entries);
    std::free(hostings);
    std::free(deferred);
    std::free(subkeys);
    subkeys = nullptr;
    entries = nullptr;
    hostings = nullptr;
    deferred = nullptr;
    entryCount = 0;
    deferredCount = 0;
}

const FilterEntry* catalogueEntries() { return entries; }
int32_t catalogueCount() { return entryCount; }
