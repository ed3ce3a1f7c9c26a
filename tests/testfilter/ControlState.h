// The test filter's script and call log: one shared state (SharedState.h) for every
// process of a test run, and what each process keeps for itself.
#pragma once

#include "Win.h"
#include "SharedState.h"

#include <string>
#include <vector>

namespace testfilter {

struct ScriptedAction {
    int32_t action;
    MfxEvent event;
};

struct SysexOutput {
    int32_t time;
    std::vector<uint8_t> data;
};

// The shared state, opened or created at the first use in the process. Plain values of
// the script are read and written in place; lists, logs and multi-value records go
// through the functions below, under the shared lock.
SharedState& state();
// Unmaps the state; at process exit also frees this process's slot, its objects gone.
void detachState(bool processExit);

// Holds the state's lock across processes. Sections under it are short and neither
// raise nor call out; a holder whose process ended is taken over.
class SharedLock {
public:
    SharedLock();
    ~SharedLock();
    SharedLock(const SharedLock&) = delete;
    SharedLock& operator=(const SharedLock&) = delete;
};

// Interlocked words: bump answers the new value.
int32_t bump(SharedWord word);
int32_t word(SharedWord word);
void dropped(SharedWord word, size_t count);
// Live counts of this process.
void liveUp(LiveCount kind);
void liveDown(LiveCount kind);
int32_t liveHere(LiveCount kind);
// Live counts summed over the processes still running.
void liveTotals(int32_t out[LiveCountKinds]);

// What this process keeps for itself: the pointer a TfMisKeep call kept (no reference),
// the last sysex block a filterEvents input carried (freed since). Both forgotten at a
// reset made by any process.
struct LocalState {
    IUnknown* kept = nullptr;
    SysexHandle lastInputBlock = 0;
    int32_t resetSeen = 0;
};
LocalState& local();

void resetState();

// Script lists, copied in and out under the lock (what callers give is read before it is
// taken); what does not fit is counted as dropped.
void addOutput(int32_t site, MfxEvent e);
std::vector<MfxEvent> outputs(int32_t site);
void addSysexOutput(int32_t site, int32_t time, const uint8_t* data, int32_t size);
std::vector<SysexOutput> sysexOutputs(int32_t site);
void addShortOutput(MfxShortEvent e);
std::vector<MfxShortEvent> shortOutputs();
void addAction(int32_t site, const ScriptedAction& a);
std::vector<ScriptedAction> actions(int32_t site);
void setPageList(const GUID* clsids, int32_t count);
std::vector<GUID> pageList();
void setSaveBytes(const uint8_t* data, int32_t size);
std::vector<uint8_t> saveBytes();
int32_t saveBytesSize();
// Classes outside the fixed range given to TestFilter_Register; kept across resets.
void addExtraFilter(const GUID& clsid);
bool isExtraFilter(const GUID& clsid);

// Observations.
void setPageWindows(HWND window, HWND edit);
// Forgets the page windows when window is the one kept.
void forgetPageWindows(HWND window);
HWND pageWindow();
HWND pageEdit();
TfHostInfo hostInfo();
// Records the start of a probe, its values as given, and answers its number (queries).
int32_t startProbe(TfHostInfo info);
// Records what the probe found.
void storeProbe(const TfHostInfo& info);
TfLoadInfo loadInfo();
// Records a Load (loads counted here) with the bytes it read; answers what it recorded.
TfLoadInfo recordLoad(TfLoadInfo info, const std::vector<uint8_t>& bytes);
int32_t loadedBytes(uint8_t* out, int32_t capacity);

// Every value 0xCAFECAFE, so a test sees what a probe left untouched.
void fillUntouched(TfHostInfo& info);

// Appends a call, with the records given to it, to the log.
void logCall(int32_t object, int32_t site, const GUID& clsid, const std::string& text,
             std::initializer_list<int32_t> args = {}, const std::vector<MfxEvent>* events = nullptr,
             const std::vector<MfxShortEvent>* shortEvents = nullptr);
int32_t logCount();
bool logEntry(int32_t index, TfCall* out);
int32_t logEvents(int32_t index, MfxEvent* out, int32_t capacity);
int32_t logShortEvents(int32_t index, MfxShortEvent* out, int32_t capacity);
void clearLog();

// Applies a script (TestFilterControl.h); 0 when every command was understood, else the
// number (from 1) of the first that was not, which and what follows are not applied.
int32_t runScript(const char* text);

// Raises the scripted exception of a site, if any. Callers hold nothing that needs
// destroying when they call it: an SEH unwind does not run our destructors.
void raiseIfScripted(int32_t site);
// The scripted misbehaviour of a site (TfMisNone by default).
int32_t misbehaviour(int32_t site);
// Uses what an earlier call kept, then over-releases or keeps this call's interface
// arguments as scripted. Callers hold nothing that needs destroying (see raiseIfScripted).
void misbehaveWith(int32_t site, std::initializer_list<IUnknown*> args);
// The scripted result of a site (S_OK by default).
HRESULT scriptedResult(int32_t site);

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
bool isFilterClass(const GUID& clsid);
bool isPageClass(const GUID& clsid);
// "Test Filter N" / "Test Filter Page N" for the fixed range.
std::string displayName(const GUID& clsid);

}  // namespace testfilter
