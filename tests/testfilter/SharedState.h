// The test filter's control state as one section that every process of a test run maps:
// the x86 and the x64 build of the DLL read and write the same bytes, so the layout is
// packed, of fixed size and holds no pointers.
#pragma once

#define TESTFILTER_BUILDING_DLL
#include "TestFilterControl.h"

#include <cstddef>
#include <cstdint>

namespace testfilter {

// Words changed with interlocked operations only.
enum SharedWord : int32_t {
    WordLock = 0,             // process id of the lock's holder, 0 when free
    WordResetSerial,          // resets so far: a process drops what it kept from before one
    WordFilterSerial,
    WordPageSerial,
    WordSaves,                // Save calls, for TfSaveCounting
    WordFiltersCreated,
    WordPagesCreated,
    WordCanUnloadCalls,
    WordNullQueriesAsked,
    WordNullQueriesAnswered,
    WordNullQueriesWrong,
    WordObservationsDropped,
    WordScriptDropped,
    WordCount = 16
};

// Counts of what lives in one process; a process that ends takes its objects with it.
enum LiveCount : int32_t {
    LiveFilters = 0,
    LivePages,
    LivePageWindows,
    LiveFactories,
    LiveServerLocks,
    LiveHostRefs,
    LiveSiteRefs,
    LiveObjectRefs,
    LiveCountKinds
};

#pragma pack(push, 1)
struct SharedProcess {
    int32_t processId;  // 0: a free slot
    int32_t unused;
    int64_t started;    // creation time: tells a process from a later one given the same id
    int32_t live[LiveCountKinds];
};
static_assert(sizeof(SharedProcess) == 48, "SharedProcess is 48 bytes");

struct SharedSysex {
    int32_t time;
    int32_t offset;  // into sysexBytes
    int32_t size;
};
static_assert(sizeof(SharedSysex) == 12, "SharedSysex is 12 bytes");

// A logged call as TfCall has it, its text cut to what log texts need.
struct SharedCall {
    int32_t object;
    int32_t site;
    uint8_t clsid[sizeof(GUID)];
    int32_t args[6];
    int32_t eventCount;
    int32_t shortCount;
    int32_t firstEvent;  // into logEvents, eventCount of them
    int32_t firstShort;  // into logShorts, shortCount of them
    char text[TfLogTextCapacity];
};
static_assert(sizeof(SharedCall) == 160, "SharedCall is 160 bytes");
static_assert(offsetof(SharedCall, args) == 24 && offsetof(SharedCall, text) == 64, "SharedCall's fields");

struct SharedAction {
    int32_t action;
    MfxEvent event;
};
static_assert(sizeof(SharedAction) == 21, "SharedAction is 21 bytes");

// Counts come before what they count; 4-byte values lie on 4-byte offsets, which
// interlocked operations need (the view itself starts on a page).
struct SharedState {
    uint32_t magic;       // SharedMagic once the creator has set it up
    uint32_t layoutSize;  // sizeof(SharedState) of the creator's build
    int32_t words[WordCount];
    SharedProcess processes[TfProcessCapacity];

    // Script.
    int32_t mode;
    int32_t transpose;
    int32_t interfaces;
    int32_t pageWidth;
    int32_t pageHeight;
    int32_t saveMode;
    int32_t logQueries;
    int32_t probeTime;
    int32_t results[TfSiteCount];
    int32_t raises[TfSiteCount];
    int32_t stallsMs[TfSiteCount];  // each call at the site sleeps this long first
    int32_t misbehaviours[TfSiteCount];
    int32_t raiseAt[TfSiteCount];    // raise only at this call of the site, from 1 (0: at every call)
    int32_t siteCalls[TfSiteCount];  // the site's calls since the reset, counted for raiseAt
    int32_t outputCount[TfSiteCount];
    int32_t sysexCount[TfSiteCount];
    int32_t actionCount[TfSiteCount];
    int32_t shortOutputCount;
    int32_t sysexBytesUsed;
    int32_t pageListCount;
    int32_t saveBytesSize;
    int32_t extraFilterCount;  // kept across resets

    // Observations.
    int32_t logCount;
    int32_t logEventsUsed;
    int32_t logShortsUsed;
    int32_t loadedBytesSize;
    int64_t pageWindow;  // HWNDs, sign-extended as 64-bit Windows widens them
    int64_t pageEdit;
    TfHostInfo hostInfo;
    TfLoadInfo loadInfo;

    uint8_t pageList[TfPageListCapacity][sizeof(GUID)];
    uint8_t extraFilters[TfExtraFilterCapacity][sizeof(GUID)];
    SharedCall log[TfLogCapacity];
    SharedSysex sysexOutputs[TfSiteCount][TfSysexOutputCapacity];
    MfxShortEvent shortOutputs[TfShortOutputCapacity];
    MfxShortEvent logShorts[TfLogShortEventCapacity];
    SharedAction actions[TfSiteCount][TfActionCapacity];
    MfxEvent outputs[TfSiteCount][TfOutputCapacity];
    MfxEvent logEvents[TfLogEventCapacity];
    uint8_t sysexBytes[TfSysexBytesCapacity];
    uint8_t saveBytes[TfSaveBytesCapacity];
    uint8_t loadedBytes[TfLoadedBytesCapacity];
};
#pragma pack(pop)

constexpr uint32_t SharedMagic = 0x53465450;  // "PTFS"

// The same numbers in both builds: a change to the layout shows here first.
static_assert(sizeof(SharedState) == 12427864, "SharedState's size");
static_assert(offsetof(SharedState, words) == 8, "words at 8");
static_assert(offsetof(SharedState, processes) == 72, "processes at 72");
static_assert(offsetof(SharedState, mode) == 6216, "script at 6216");
static_assert(offsetof(SharedState, logCount) == 7384, "observations at 7384");
static_assert(offsetof(SharedState, hostInfo) == 7416, "hostInfo at 7416");
static_assert(offsetof(SharedState, log) == 8888, "log at 8888");
static_assert(offsetof(SharedState, loadedBytes) + TfLoadedBytesCapacity == sizeof(SharedState), "loadedBytes last");
static_assert(offsetof(SharedState, pageWindow) % 8 == 0 && offsetof(SharedState, processes) % 8 == 0,
              "64-bit values on 8-byte offsets");

}  // namespace testfilter
