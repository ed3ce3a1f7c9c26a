// Opening, locking and reading the shared state. Every count and index read from the
// section is checked before use: another process, or another build, may have left
// anything there.
#include "ControlState.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include "Win.h"

namespace testfilter {
namespace {

// The single attachment of this process. It holds the mapped or privately allocated state, the
// section handle that backs the mapping, the claimed slot, and whether the environment script
// still has to run on the next state() call.
struct Attachment {
    SharedState* shared;
    HANDLE section;  // null when the state lives in private memory
    int32_t slot;    // this process's entry in processes, -1 when none was free
    bool scriptPending;
};
// attach() fills this once, through the function-local static in state(). detachState empties it
// again on an unload.
Attachment attached = {nullptr, nullptr, -1, false};
// This process's live counts when no slot was free: not seen by others, but kept.
SharedProcess spareSlot = {};
// Creation time of this process, set first in attach(). claimSlot and processRunning compare
// recorded start times against it to tell this process from an earlier one that had the same id.
int64_t ownStart = 0;

// Address of word w, computed from the field offset so the pointer has the volatile LONG type that
// the Interlocked functions take. w is not checked, so callers pass only SharedWord values.
// Example: WordResetSerial is word 1, so it lies at 8 + 4 = offset 12.
volatile LONG* wordAt(SharedState& s, int32_t w) {
    return reinterpret_cast<volatile LONG*>(reinterpret_cast<char*>(&s) + offsetof(SharedState, words) +
                                            sizeof(int32_t) * size_t(w));
}

// The same byte arithmetic for one live count of a slot. kind must lie below LiveCountKinds.
volatile LONG* liveAt(SharedProcess& p, int32_t kind) {
    return reinterpret_cast<volatile LONG*>(reinterpret_cast<char*>(&p) + offsetof(SharedProcess, live) +
                                            sizeof(int32_t) * size_t(kind));
}

// The creation FILETIME joined into one 64-bit value. It is 0 when the times can't be read, and
// callers treat 0 as unknown rather than as a time.
int64_t processStart(HANDLE process) {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
    return int64_t((uint64_t(created.dwHighDateTime) << 32) | created.dwLowDateTime);
}

// started 0: any process of that id.
bool processRunning(int32_t id, int64_t started) {
    // Id 0 marks a free slot, so it never counts as running.
    if (id == 0) return false;
    // No handle is needed for this process. It is running, but a record with a different start
    // time belongs to an earlier process that had the same id.
    if (DWORD(id) == GetCurrentProcessId()) return started == 0 || started == ownStart;
    const UniqueHandle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(id)));
    // Access denied means a process with that id exists but can't be opened, so it is taken as
    // running. Any other failure, such as an id no longer in use, counts as ended.
    if (!process) return GetLastError() == ERROR_ACCESS_DENIED;
    // A zero-timeout wait times out only while the process still runs. A signalled handle means it
    // has exited.
    bool running = WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
    // Where the times cannot be read, the wait alone decides.
    const int64_t start = running && started ? processStart(process.get()) : 0;
    // A different creation time means the id now belongs to a later process, so the recorded one
    // is gone.
    if (start && start != started) running = false;
    return running;
}

// A spin lock across processes and both builds: the word holds the owner's process id. The same
// process must not take it twice, since the stale-owner test below never clears its own id.
void lockShared(SharedState& s) {
    volatile LONG* lock = wordAt(s, WordLock);
    const LONG me = LONG(GetCurrentProcessId());
    for (uint32_t spin = 0;; ++spin) {
        // Writes this process's id only when the word holds 0. The returned value is the previous
        // holder, and 0 means the lock is now ours.
        const LONG owner = InterlockedCompareExchange(lock, me, 0);
        if (owner == 0) return;
        // Backs off in three stages: 64 busy pauses, then 64 yields of the time slice, then 1 ms
        // sleeps.
        if (spin < 64) {
            YieldProcessor();
        } else if (spin < 128) {
            SwitchToThread();
        } else {
            // From try 128 on, the owner is tested on every 64th try (128, 192, …), roughly every
            // 64 ms, because processRunning opens a process handle. The compare-exchange frees the
            // word only if the ended owner still holds it, so a process that took the lock in the
            // meantime keeps it.
            Sleep(1);
            // A helper process may be ended at any point, the lock held.
            if (spin % 64 == 0 && owner != me && !processRunning(owner, 0))
                InterlockedCompareExchange(lock, 0, owner);
        }
    }
}

// The interlocked exchange is a full barrier, so writes made under the lock are visible before the
// word reads 0.
void unlockShared(SharedState& s) { InterlockedExchange(wordAt(s, WordLock), 0); }

// Bounds a count read from the section to 0..capacity, so a value left by another process never
// indexes past an array. Example: -3 gives 0, and capacity + 5 gives capacity.
int32_t clampCount(int32_t n, int32_t capacity) { return n < 0 ? 0 : std::min(n, capacity); }
// Sites index every per-site array, so callers refuse an out-of-range site rather than clamp it.
bool validSite(int32_t site) { return site >= 0 && site < TfSiteCount; }

// The caller holds the lock (resetState) or has the state to itself (setUp). Restores the
// pass-through script and empties the observations. It leaves alone processes, the lock word,
// extraFilters, the page window handles and the entries behind the zeroed counts.
void resetShared(SharedState& s) {
    s.mode = TfPassThrough;
    s.transpose = 0;
    s.interfaces = TfHasAll;
    for (int i = 0; i < TfSiteCount; ++i) {
        s.results[i] = S_OK;
        s.raises[i] = TfRaiseNone;
        s.stallsMs[i] = 0;
        s.misbehaviours[i] = TfMisNone;
        s.raiseAt[i] = 0;
        s.siteCalls[i] = 0;
        s.outputCount[i] = 0;
        s.sysexCount[i] = 0;
        s.actionCount[i] = 0;
    }
    s.shortOutputCount = 0;
    s.sysexBytesUsed = 0;
    s.pageWidth = 320;
    s.pageHeight = 240;
    // The page list starts with the first test page only.
    std::memcpy(s.pageList[0], &CLSID_TestFilterPage1, sizeof(GUID));
    s.pageListCount = 1;
    s.saveMode = TfSaveBytes;
    s.saveBytesSize = 0;
    s.logQueries = 0;
    s.probeTime = 480;
    s.logCount = 0;
    s.logEventsUsed = 0;
    s.logShortsUsed = 0;
    // hostInfo starts from fillUntouched's values, with zero queries and the reset probe time of
    // 480.
    TfHostInfo untouched;
    fillUntouched(untouched);
    untouched.queries = 0;
    untouched.probeTime = s.probeTime;
    s.hostInfo = untouched;
    std::memset(&s.loadInfo, 0, sizeof s.loadInfo);
    s.loadedBytesSize = 0;
    // Zeroed with interlocked exchanges because other processes bump these words without the lock.
    // WordLock and WordResetSerial are left out.
    for (SharedWord w : {WordFilterSerial, WordPageSerial, WordSaves, WordFiltersCreated, WordPagesCreated,
                         WordCanUnloadCalls, WordNullQueriesAsked, WordNullQueriesAnswered, WordNullQueriesWrong,
                         WordObservationsDropped, WordScriptDropped})
        InterlockedExchange(wordAt(s, w), 0);
    // Raised last, after everything else is cleared. local() compares against it to drop
    // per-process data kept from before the reset.
    InterlockedIncrement(wordAt(s, WordResetSerial));
}

// Finds this process's slot (its own again after an unload), a free one, or one whose
// process has ended.
void claimSlot(SharedState& s) {
    const int32_t me = int32_t(GetCurrentProcessId());
    // The slot table is shared, so the search and the claim happen under one lock.
    lockShared(s);
    int32_t chosen = -1, free = -1;
    // First pass: this process's own slot, matched by id and start time, wins. The first free slot
    // is remembered along the way.
    for (int32_t i = 0; i < TfProcessCapacity && chosen < 0; ++i) {
        if (s.processes[i].processId == me && s.processes[i].started == ownStart) chosen = i;
        else if (s.processes[i].processId == 0 && free < 0) free = i;
    }
    // Runs only when neither was found. It takes the first slot whose process has ended, which
    // opens process handles while the lock is held.
    for (int32_t i = 0; i < TfProcessCapacity && chosen < 0 && free < 0; ++i)
        if (!processRunning(s.processes[i].processId, s.processes[i].started)) free = i;
    // A taken slot is zeroed so counts of an ended process never carry over. When every slot is
    // busy, slot stays -1 and ownSlot falls back to spareSlot.
    if (chosen < 0 && free >= 0) {
        chosen = free;
        SharedProcess& p = s.processes[chosen];
        std::memset(&p, 0, sizeof p);
        p.started = ownStart;
        p.processId = me;
    }
    attached.slot = chosen;
    unlockShared(s);
}

// Maps exactly one SharedState. On success the attachment records the section, but the caller's
// UniqueHandle still owns it until released.
bool mapSection(HANDLE section) {
    void* view = MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(SharedState));
    if (!view) return false;
    attached.shared = static_cast<SharedState*>(view);
    attached.section = section;
    return true;
}

// Joins the state of an ancestor process: the environment variable names the section that create()
// made there.
bool openInherited() {
    char name[128] = {};
    const DWORD n = GetEnvironmentVariableA(TESTFILTER_STATE_VARIABLE, name, sizeof name);
    // n is 0 when the variable is absent. A value too long for the buffer makes the call return
    // the size it needs, which is at least sizeof name, so it is rejected.
    if (n == 0 || n >= sizeof name) return false;
    UniqueHandle section(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name));
    if (!section || !mapSection(section.get())) return false;
    const SharedState& s = *attached.shared;
    // Keeps the reads of magic and layoutSize from being ordered before the mapping. It pairs with
    // setUp, which writes magic after a barrier.
    MemoryBarrier();
    if (s.magic == SharedMagic && s.layoutSize == sizeof(SharedState)) {
        // Without the release the UniqueHandle would close the section. detachState closes it on
        // an unload.
        section.release();  // the attachment's now
        return true;
    }
    // Another build's layout, or one never finished: ours instead.
    UnmapViewOfFile(attached.shared);
    attached.shared = nullptr;
    attached.section = nullptr;
    return false;
}

// Fills a new state before anyone reads it. The barrier makes the layout and defaults visible
// before magic, which openInherited checks first.
void setUp(SharedState& s) {
    s.layoutSize = sizeof(SharedState);
    // Set only here, because resetShared keeps the extra filters.
    s.extraFilterCount = 0;
    resetShared(s);
    MemoryBarrier();
    s.magic = SharedMagic;
}

// A new section under a fresh name, named in the environment that the processes this one
// starts inherit; private memory when no section can be made.
void create() {
    // The counter makes two attempts in the same tick still produce different names.
    static LONG made = 0;
    // At most 8 names are tried, and the loop stops as soon as a mapping is made.
    for (int attempt = 0; attempt < 8 && !attached.shared; ++attempt) {
        char name[128];
        std::snprintf(name, sizeof name, "PalisanderTestFilterState-%lu-%lu-%ld", GetCurrentProcessId(),
                      GetTickCount(), InterlockedIncrement(&made));
        // Cleared first so that an error left from earlier is not read as ERROR_ALREADY_EXISTS
        // after a successful create.
        SetLastError(ERROR_SUCCESS);
        UniqueHandle section(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(SharedState), name));
        // A failed create gives up on sections altogether and goes to private memory.
        if (!section) break;
        // A section of that name already existed, or the map failed. Its handle is closed as the
        // loop moves on to the next name.
        if (GetLastError() == ERROR_ALREADY_EXISTS || !mapSection(section.get())) continue;
        section.release();  // the attachment's now
        setUp(*attached.shared);
        // Processes started after this inherit the name and join this state through openInherited.
        SetEnvironmentVariableA(TESTFILTER_STATE_VARIABLE, name);
    }
    // Private memory is seen by this process only. section stays null, so detachState frees it
    // with VirtualFree.
    if (!attached.shared) {
        attached.shared = static_cast<SharedState*>(
            VirtualAlloc(nullptr, sizeof(SharedState), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        if (!attached.shared) {
            // Nothing to run the filter with; end as a failed runtime check does.
            TerminateProcess(GetCurrentProcess(), 0xC0000017);
        }
        setUp(*attached.shared);
    }
    // Only the process that made the state runs the environment script. One that joins an
    // inherited state keeps what its creator set.
    attached.scriptPending = true;
}

// Runs once per load, from the static in state(). ownStart must be set before claimSlot compares
// start times.
SharedState* attach() {
    ownStart = processStart(GetCurrentProcess());
    if (!openInherited()) create();
    claimSlot(*attached.shared);
    return attached.shared;
}

// Live counts go to the claimed slot, or to spareSlot when none was free.
SharedProcess& ownSlot() {
    SharedState& s = state();
    return attached.slot >= 0 ? s.processes[attached.slot] : spareSlot;
}

// count must already be clamped by the caller.
template <class T>
std::vector<T> copyOut(const T* first, int32_t count) {
    return std::vector<T>(first, first + count);
}

}  // namespace

SharedState& state() {
    // attach() runs only for the first call after the DLL is loaded.
    static SharedState* s = attach();
    if (attached.scriptPending) {
        // Cleared first: the script itself goes through state().
        attached.scriptPending = false;
        char text[1024] = {};
        // When the buffer is too small, the call returns the size needed rather than a length. A
        // script of 1024 characters or more is therefore skipped.
        const DWORD n = GetEnvironmentVariableA(TESTFILTER_SCRIPT_VARIABLE, text, sizeof text);
        if (n > 0 && n < sizeof text) runScript(text);
    }
    return *s;
}

// processExit tells a process that is ending from an unload while the process goes on.
void detachState(bool processExit) {
    SharedState* s = attached.shared;
    if (!s) return;
    // The view stays mapped, and the system releases it with the process.
    if (processExit) {
        // Threads are gone; whatever they held, the process's objects go with it. What
        // other DLLs release after this counts here only, not in a slot given away.
        if (attached.slot >= 0) std::memset(&s->processes[attached.slot], 0, sizeof(SharedProcess));
        // With slot -1, liveUp and liveDown during exit go to spareSlot.
        attached.slot = -1;
        return;
    }
    // Unloaded while the process goes on: the slot stays with its counts (a live object
    // left behind still counts) and is found again at the next load.
    if (attached.section) {
        UnmapViewOfFile(s);
        // The UniqueHandle closes the section handle as this block ends.
        UniqueHandle closing(attached.section);
    } else {
        VirtualFree(s, 0, MEM_RELEASE);
    }
    attached.shared = nullptr;
    attached.section = nullptr;
}

// state() may run attach() and the script first. The lock is held for the object's lifetime, so
// code under a SharedLock must not construct another one.
SharedLock::SharedLock() { lockShared(state()); }
SharedLock::~SharedLock() { unlockShared(state()); }

// Returns the value after the increment. Example: the first bump after a reset returns 1.
int32_t bump(SharedWord w) { return int32_t(InterlockedIncrement(wordAt(state(), w))); }
// A plain read without the lock, so another process may change the word right after it.
int32_t word(SharedWord w) { return int32_t(*wordAt(state(), w)); }
// Adds to a drop counter, capped at LONG's maximum so the conversion stays in range. A count of
// zero adds nothing.
void dropped(SharedWord w, size_t count) {
    if (count) InterlockedExchangeAdd(wordAt(state(), w), LONG(std::min<size_t>(count, 0x7FFFFFFF)));
}

// Interlocked, without the lock: other processes touch this slot only when liveTotals or claimSlot
// clear it after this process has ended.
void liveUp(LiveCount kind) { InterlockedIncrement(liveAt(ownSlot(), kind)); }
void liveDown(LiveCount kind) { InterlockedDecrement(liveAt(ownSlot(), kind)); }
int32_t liveHere(LiveCount kind) { return int32_t(*liveAt(ownSlot(), kind)); }

// Sums every slot that has any nonzero count, under the lock. Slots whose counts are all zero are
// skipped without checking their process.
void liveTotals(int32_t out[LiveCountKinds]) {
    std::fill(out, out + LiveCountKinds, 0);
    SharedState& s = state();
    SharedLock lock;
    for (int32_t i = 0; i < TfProcessCapacity; ++i) {
        SharedProcess& p = s.processes[i];
        if (p.processId == 0) continue;
        bool any = false;
        for (int32_t k = 0; k < LiveCountKinds; ++k) any = any || p.live[k] != 0;
        if (!any) continue;
        // This process's own slot is never cleared here. The check opens process handles while the
        // lock is held.
        if (i != attached.slot && !processRunning(p.processId, p.started)) {
            // Ended without detaching (killed): its objects are gone, its slot free.
            std::memset(&p, 0, sizeof p);
            continue;
        }
        for (int32_t k = 0; k < LiveCountKinds; ++k) out[k] += p.live[k];
    }
    // With no claimed slot, this process's counts live in spareSlot and are added here.
    if (attached.slot < 0)
        for (int32_t k = 0; k < LiveCountKinds; ++k) out[k] += spareSlot.live[k];
}

// Per-process data that a reset makes stale. On the first call after any process resets, kept and
// lastInputBlock are cleared.
LocalState& local() {
    static LocalState l;
    const int32_t resets = word(WordResetSerial);
    if (l.resetSeen != resets) {
        l.kept = nullptr;
        l.lastInputBlock = 0;
        l.resetSeen = resets;
    }
    return l;
}

void resetState() {
    SharedState& s = state();
    SharedLock lock;
    resetShared(s);
}

// Appends under the lock. A full list counts a drop in WordScriptDropped instead of overwriting
// anything.
void addOutput(int32_t site, MfxEvent e) {
    if (!validSite(site)) return;
    SharedState& s = state();
    SharedLock lock;
    const int32_t n = clampCount(s.outputCount[site], TfOutputCapacity);
    if (n == TfOutputCapacity) return dropped(WordScriptDropped, 1);
    s.outputs[site][n] = e;
    s.outputCount[site] = n + 1;
}

std::vector<MfxEvent> outputs(int32_t site) {
    if (!validSite(site)) return {};
    SharedState& s = state();
    SharedLock lock;
    return copyOut(s.outputs[site], clampCount(s.outputCount[site], TfOutputCapacity));
}

void addSysexOutput(int32_t site, int32_t time, const uint8_t* data, int32_t size) {
    // A negative size, or a null pointer with bytes, is refused without counting a drop.
    if (!validSite(site) || size < 0 || (size && !data)) return;
    std::vector<uint8_t> bytes(data, data + size);  // read before the lock: a bad pointer faults here
    SharedState& s = state();
    SharedLock lock;
    const int32_t n = clampCount(s.sysexCount[site], TfSysexOutputCapacity);
    const int32_t used = clampCount(s.sysexBytesUsed, TfSysexBytesCapacity);
    // Both the site's entry table and the byte pool shared by every site need room. The test is
    // written as a subtraction so used + size cannot overflow. Example: with a 100-byte pool and
    // 90 bytes used, a 20-byte message is dropped because 20 > 10.
    if (n == TfSysexOutputCapacity || size > TfSysexBytesCapacity - used) return dropped(WordScriptDropped, 1);
    if (size) std::memcpy(&s.sysexBytes[used], bytes.data(), size_t(size));
    SharedSysex& entry = s.sysexOutputs[site][n];
    entry.time = time;
    entry.offset = used;
    entry.size = size;
    s.sysexBytesUsed = used + size;
    s.sysexCount[site] = n + 1;
}

std::vector<SysexOutput> sysexOutputs(int32_t site) {
    std::vector<SysexOutput> list;
    if (!validSite(site)) return list;
    SharedState& s = state();
    SharedLock lock;
    const int32_t n = clampCount(s.sysexCount[site], TfSysexOutputCapacity);
    for (int32_t i = 0; i < n; ++i) {
        const SharedSysex entry = s.sysexOutputs[site][i];
        // Entries whose range falls outside the pool are skipped rather than read, again tested by
        // subtraction.
        if (entry.offset < 0 || entry.size < 0 || entry.offset > TfSysexBytesCapacity ||
            entry.size > TfSysexBytesCapacity - entry.offset)
            continue;
        list.push_back({entry.time, std::vector<uint8_t>(s.sysexBytes + entry.offset,
                                                         s.sysexBytes + entry.offset + entry.size)});
    }
    return list;
}

// One list for all sites, with the same append-or-drop rule.
void addShortOutput(MfxShortEvent e) {
    SharedState& s = state();
    SharedLock lock;
    const int32_t n = clampCount(s.shortOutputCount, TfShortOutputCapacity);
    if (n == TfShortOutputCapacity) return dropped(WordScriptDropped, 1);
    s.shortOutputs[n] = e;
    s.shortOutputCount = n + 1;
}

std::vector<MfxShortEvent> shortOutputs() {
    SharedState& s = state();
    SharedLock lock;
    return copyOut(s.shortOutputs, clampCount(s.shortOutputCount, TfShortOutputCapacity));
}

// Copied field by field into the packed SharedAction.
void addAction(int32_t site, const ScriptedAction& a) {
    if (!validSite(site)) return;
    SharedState& s = state();
    SharedLock lock;
    const int32_t n = clampCount(s.actionCount[site], TfActionCapacity);
    if (n == TfActionCapacity) return dropped(WordScriptDropped, 1);
    s.actions[site][n].action = a.action;
    s.actions[site][n].event = a.event;
    s.actionCount[site] = n + 1;
}

std::vector<ScriptedAction> actions(int32_t site) {
    std::vector<ScriptedAction> list;
    if (!validSite(site)) return list;
    SharedState& s = state();
    SharedLock lock;
    const int32_t n = clampCount(s.actionCount[site], TfActionCapacity);
    for (int32_t i = 0; i < n; ++i) list.push_back({s.actions[site][i].action, s.actions[site][i].event});
    return list;
}

// The list is copied before the lock is taken. Entries beyond TfPageListCapacity are cut off and
// counted as script drops.
void setPageList(const GUID* clsids, int32_t count) {
    if (count < 0 || (count && !clsids)) return;
    std::vector<GUID> list(clsids, clsids + count);
    const int32_t kept = std::min<int32_t>(count, TfPageListCapacity);
    SharedState& s = state();
    SharedLock lock;
    if (kept) std::memcpy(s.pageList, list.data(), sizeof(GUID) * size_t(kept));
    s.pageListCount = kept;
    // count - kept is 0 when everything fits, and dropped then adds nothing.
    dropped(WordScriptDropped, size_t(count - kept));
}

std::vector<GUID> pageList() {
    SharedState& s = state();
    SharedLock lock;
    std::vector<GUID> list(size_t(clampCount(s.pageListCount, TfPageListCapacity)));
    if (!list.empty()) std::memcpy(list.data(), s.pageList, sizeof(GUID) * list.size());
    return list;
}

// Same pattern as setPageList: bytes beyond TfSaveBytesCapacity are cut off and counted.
void setSaveBytes(const uint8_t* data, int32_t size) {
    if (size < 0 || (size && !data)) return;
    std::vector<uint8_t> bytes(data, data + size);
    const int32_t kept = std::min<int32_t>(size, TfSaveBytesCapacity);
    SharedState& s = state();
    SharedLock lock;
    if (kept) std::memcpy(s.saveBytes, bytes.data(), size_t(kept));
    s.saveBytesSize = kept;
    dropped(WordScriptDropped, size_t(size - kept));
}

std::vector<uint8_t> saveBytes() {
    SharedState& s = state();
    SharedLock lock;
    return copyOut(s.saveBytes, clampCount(s.saveBytesSize, TfSaveBytesCapacity));
}

// Read without the lock, clamped like the rest.
int32_t saveBytesSize() { return clampCount(state().saveBytesSize, TfSaveBytesCapacity); }

// A clsid already present returns without counting a drop, even when the list is full.
void addExtraFilter(const GUID& clsid) {
    SharedState& s = state();
    SharedLock lock;
    const int32_t n = clampCount(s.extraFilterCount, TfExtraFilterCapacity);
    for (int32_t i = 0; i < n; ++i)
        if (std::memcmp(s.extraFilters[i], &clsid, sizeof clsid) == 0) return;
    if (n == TfExtraFilterCapacity) return dropped(WordScriptDropped, 1);
    std::memcpy(s.extraFilters[n], &clsid, sizeof clsid);
    s.extraFilterCount = n + 1;
}

// Compares the raw GUID bytes.
bool isExtraFilter(const GUID& clsid) {
    SharedState& s = state();
    SharedLock lock;
    const int32_t n = clampCount(s.extraFilterCount, TfExtraFilterCapacity);
    for (int32_t i = 0; i < n; ++i)
        if (std::memcmp(s.extraFilters[i], &clsid, sizeof clsid) == 0) return true;
    return false;
}

namespace {
// On the x86 build intptr_t sign-extends the HWND, so both builds store the same 64-bit value.
// windowOf narrows it back.
int64_t windowValue(HWND window) { return int64_t(reinterpret_cast<intptr_t>(window)); }
HWND windowOf(int64_t value) { return reinterpret_cast<HWND>(intptr_t(value)); }
}  // namespace

void setPageWindows(HWND window, HWND edit) {
    SharedState& s = state();
    SharedLock lock;
    s.pageWindow = windowValue(window);
    s.pageEdit = windowValue(edit);
}

// Clears only when the given window is the stored one, so an older page that closes leaves a newer
// page's windows in place.
void forgetPageWindows(HWND window) {
    SharedState& s = state();
    SharedLock lock;
    if (s.pageWindow != windowValue(window)) return;
    s.pageWindow = 0;
    s.pageEdit = 0;
}

HWND pageWindow() {
    SharedState& s = state();
    SharedLock lock;
    return windowOf(s.pageWindow);
}

HWND pageEdit() {
    SharedState& s = state();
    SharedLock lock;
    return windowOf(s.pageEdit);
}

TfHostInfo hostInfo() {
    SharedState& s = state();
    SharedLock lock;
    return s.hostInfo;
}

// The stored query count plus one replaces whatever count info carried, and is returned. Example:
// the third probe returns 3.
int32_t startProbe(TfHostInfo info) {
    SharedState& s = state();
    SharedLock lock;
    info.queries = s.hostInfo.queries + 1;
    s.hostInfo = info;
    return info.queries;
}

// Unlike startProbe, stores info exactly as given, its query count included.
void storeProbe(const TfHostInfo& info) {
    SharedState& s = state();
    SharedLock lock;
    s.hostInfo = info;
}

TfLoadInfo loadInfo() {
    SharedState& s = state();
    SharedLock lock;
    return s.loadInfo;
}

// loads becomes the previous count plus one. Bytes beyond TfLoadedBytesCapacity are cut off and
// counted in WordObservationsDropped.
TfLoadInfo recordLoad(TfLoadInfo info, const std::vector<uint8_t>& bytes) {
    const int32_t kept = int32_t(std::min<size_t>(bytes.size(), TfLoadedBytesCapacity));
    SharedState& s = state();
    SharedLock lock;
    info.loads = s.loadInfo.loads + 1;
    s.loadInfo = info;
    if (kept) std::memcpy(s.loadedBytes, bytes.data(), size_t(kept));
    s.loadedBytesSize = kept;
    dropped(WordObservationsDropped, bytes.size() - size_t(kept));
    return info;
}

// Copies under the lock and fills out after releasing it. Returns the whole stored size even when
// capacity is smaller, so a null out only reports the size.
int32_t loadedBytes(uint8_t* out, int32_t capacity) {
    std::vector<uint8_t> bytes;
    {
        SharedState& s = state();
        SharedLock lock;
        bytes = copyOut(s.loadedBytes, clampCount(s.loadedBytesSize, TfLoadedBytesCapacity));
    }
    if (out && capacity > 0 && !bytes.empty()) std::memcpy(out, bytes.data(), std::min<size_t>(bytes.size(), size_t(capacity)));
    return int32_t(bytes.size());
}

// Builds the entry before taking the lock. Only the first six args are kept, and snprintf cuts
// text to the entry's size and always terminates it.
void logCall(int32_t object, int32_t site, const GUID& clsid, const std::string& text,
             std::initializer_list<int32_t> args, const std::vector<MfxEvent>* events,
             const std::vector<MfxShortEvent>* shortEvents) {
    SharedCall call{};
    call.object = object;
    call.site = site;
    std::memcpy(call.clsid, &clsid, sizeof clsid);
    int i = 0;
    for (int32_t a : args) {
        if (i == 6) break;
        call.args[i++] = a;
    }
    std::snprintf(call.text, sizeof call.text, "%s", text.c_str());
    const size_t given = events ? events->size() : 0, givenShort = shortEvents ? shortEvents->size() : 0;

    SharedState& s = state();
    SharedLock lock;
    const int32_t n = clampCount(s.logCount, TfLogCapacity);
    // A full log drops the call and all its events, counted as one plus each event.
    if (n == TfLogCapacity) return dropped(WordObservationsDropped, 1 + given + givenShort);
    const int32_t used = clampCount(s.logEventsUsed, TfLogEventCapacity);
    const int32_t usedShort = clampCount(s.logShortsUsed, TfLogShortEventCapacity);
    // Events beyond the pools' room are cut, and the entry records only what was kept, so first +
    // count stays inside each pool. Example: 10 events with 4 places left keeps 4 and drops 6.
    const size_t kept = std::min<size_t>(given, size_t(TfLogEventCapacity - used));
    const size_t keptShort = std::min<size_t>(givenShort, size_t(TfLogShortEventCapacity - usedShort));
    call.eventCount = int32_t(kept);
    call.shortCount = int32_t(keptShort);
    call.firstEvent = used;
    call.firstShort = usedShort;
    s.log[n] = call;
    if (kept) std::memcpy(&s.logEvents[used], events->data(), kept * sizeof(MfxEvent));
    if (keptShort) std::memcpy(&s.logShorts[usedShort], shortEvents->data(), keptShort * sizeof(MfxShortEvent));
    s.logEventsUsed = used + int32_t(kept);
    s.logShortsUsed = usedShort + int32_t(keptShort);
    // The count is raised last, once the entry and its events are in place.
    s.logCount = n + 1;
    dropped(WordObservationsDropped, (given - kept) + (givenShort - keptShort));
}

int32_t logCount() { return clampCount(state().logCount, TfLogCapacity); }

// Copies the entry under the lock, then converts it outside the lock.
bool logEntry(int32_t index, TfCall* out) {
    if (!out) return false;
    SharedCall entry;
    {
        SharedState& s = state();
        SharedLock lock;
        if (index < 0 || index >= clampCount(s.logCount, TfLogCapacity)) return false;
        entry = s.log[index];
    }
    TfCall call{};
    call.object = entry.object;
    call.site = entry.site;
    std::memcpy(&call.clsid, entry.clsid, sizeof call.clsid);
    std::memcpy(call.args, entry.args, sizeof call.args);
    call.eventCount = entry.eventCount;
    call.shortCount = entry.shortCount;
    // The section's text may lack a terminator, so the copy's last byte is forced to 0 before it
    // is printed.
    entry.text[sizeof entry.text - 1] = 0;
    std::snprintf(call.text, sizeof call.text, "%s", entry.text);
    *out = call;
    return true;
}

namespace {
// The records of entry index that lie within the pool; none for a bad entry.
template <class T>
int32_t recordsOf(int32_t index, const T* pool, int32_t poolSize, int32_t SharedCall::*first,
                  int32_t SharedCall::*count, T* out, int32_t capacity) {
    // The entry's range is checked against the pool because anything may have been written there.
    // A bad range returns 0, the same as an entry without events.
    std::vector<T> records;
    {
        SharedState& s = state();
        SharedLock lock;
        if (index < 0 || index >= clampCount(s.logCount, TfLogCapacity)) return 0;
        const SharedCall& entry = s.log[index];
        const int32_t from = entry.*first, n = entry.*count;
        if (from < 0 || n < 0 || from > poolSize || n > poolSize - from) return 0;
        records = copyOut(pool + from, n);
    }
    // The return is the full record count, even when capacity cut the copy.
    if (out && capacity > 0) std::copy_n(records.begin(), std::min<size_t>(records.size(), size_t(capacity)), out);
    return int32_t(records.size());
}
}  // namespace

// The pool pointer points into the shared view. The entry's firstEvent and eventCount select the
// records.
int32_t logEvents(int32_t index, MfxEvent* out, int32_t capacity) {
    return recordsOf(index, state().logEvents, TfLogEventCapacity, &SharedCall::firstEvent, &SharedCall::eventCount,
                     out, capacity);
}

int32_t logShortEvents(int32_t index, MfxShortEvent* out, int32_t capacity) {
    return recordsOf(index, state().logShorts, TfLogShortEventCapacity, &SharedCall::firstShort,
                     &SharedCall::shortCount, out, capacity);
}

// Empties the log and both event pools. The drop counters are left as they are.
void clearLog() {
    SharedState& s = state();
    SharedLock lock;
    s.logCount = 0;
    s.logEventsUsed = 0;
    s.logShortsUsed = 0;
}

}  // namespace testfilter
