// The control functions that tests drive the filter with; the COM exports are the
// server skeleton's (Server.cpp says what it serves).
#include <algorithm>
#include <cstring>

#include "ControlState.h"
#include "TestFilter.h"
#include "server/Registration.h"

using namespace testfilter;

namespace {
// Sites index the per-site arrays results, raises and misbehaviours, so only 0 to TfSiteCount - 1
// is accepted; the setters below silently ignore any other site.
bool validSite(int32_t site) { return site >= 0 && site < TfSiteCount; }

// Any view other than TfView32 or TfView64 gives 0, which RegisterIn and UnregisterIn reject with
// E_INVALIDARG; Register passes 0 itself as its default.
REGSAM viewAccess(int32_t view) {
    return view == TfView32 ? KEY_WOW64_32KEY : view == TfView64 ? KEY_WOW64_64KEY : 0;
}

// Every class Register writes is served as "Both"; the name is the caller's.
HRESULT registerClass(const GUID& clsid, const char* name, int32_t flags, REGSAM view = 0,
                      const char* serverPath = nullptr) {
    // A class outside the fixed filter and page ranges is remembered, so isExtraFilter recognises
    // it later, even after a reset.
    if (!isFilterClass(clsid) && !isPageClass(clsid)) addExtraFilter(clsid);
    // Flags are masked to TfRegAll, so bits outside it never reach the registry writer.
    const comserver::ServerClass c = {clsid, name, "Both", static_cast<unsigned>(flags & TfRegAll)};
    return comserver::registerClass(c, view, serverPath);
}
}  // namespace

extern "C" {

void __cdecl TestFilter_Reset(void) { resetState(); }

// Mode and transpose are written under the lock as a pair, so a reader that also holds the lock
// never sees one new and one old.
void __cdecl TestFilter_SetMode(int32_t mode, int32_t transpose) {
    SharedLock lock;
    state().mode = mode;
    state().transpose = transpose;
}

int32_t __cdecl TestFilter_RunScript(const char* text) { return runScript(text); }

// A single plain value is written in place without the lock, as the shared state allows for plain
// script values.
void __cdecl TestFilter_SetInterfaces(int32_t flags) { state().interfaces = flags; }

void __cdecl TestFilter_SetResult(int32_t site, HRESULT hr) {
    if (validSite(site)) state().results[site] = hr;
}

void __cdecl TestFilter_SetRaise(int32_t site, int32_t kind) {
    if (validSite(site)) state().raises[site] = kind;
}

void __cdecl TestFilter_SetMisbehave(int32_t site, int32_t kind) {
    if (validSite(site)) state().misbehaviours[site] = kind;
}

// A null event is ignored; an output that does not fit is counted as dropped.
void __cdecl TestFilter_AddOutput(int32_t site, const MfxEvent* e) {
    if (e) addOutput(site, *e);
}

void __cdecl TestFilter_AddSysexOutput(int32_t site, int32_t time, const uint8_t* data, int32_t size) {
    addSysexOutput(site, time, data, size);
}

void __cdecl TestFilter_AddShortOutput(const MfxShortEvent* e) {
    if (e) addShortOutput(*e);
}

void __cdecl TestFilter_AddAction(int32_t site, int32_t action, const MfxEvent* e) {
    // With a null event, the action keeps its value-initialised (zeroed) event.
    ScriptedAction a{action, {}};
    if (e) a.event = *e;
    addAction(site, a);
}

// The timer, send and query calls act on TestFilter::current(); with no current filter they answer
// E_UNEXPECTED.
HRESULT __cdecl TestFilter_StartTimer(void) {
    TestFilter* f = TestFilter::current();
    return f ? f->startTimer() : E_UNEXPECTED;
}

HRESULT __cdecl TestFilter_StopTimer(void) {
    TestFilter* f = TestFilter::current();
    return f ? f->stopTimer() : E_UNEXPECTED;
}

HRESULT __cdecl TestFilter_SendEvent(const MfxEvent* e) {
    // The null check comes before the filter lookup, so a null event gives E_POINTER even when no
    // filter exists.
    if (!e) return E_POINTER;
    TestFilter* f = TestFilter::current();
    return f ? f->sendEvent(e) : E_UNEXPECTED;
}

HRESULT __cdecl TestFilter_QueryHost(void) {
    TestFilter* f = TestFilter::current();
    return f ? f->queryHost() : E_UNEXPECTED;
}

void __cdecl TestFilter_SetProbeTime(int32_t time) { state().probeTime = time; }

void __cdecl TestFilter_GetHostInfo(TfHostInfo* out) {
    if (out) *out = hostInfo();
}

void __cdecl TestFilter_SetPageSize(int32_t width, int32_t height) {
    SharedLock lock;
    state().pageWidth = width;
    state().pageHeight = height;
}

void __cdecl TestFilter_SetPageList(const GUID* clsids, int32_t count) { setPageList(clsids, count); }

HWND __cdecl TestFilter_PageWindow(void) { return pageWindow(); }
HWND __cdecl TestFilter_PageEdit(void) { return pageEdit(); }

void __cdecl TestFilter_SetSaveMode(int32_t mode) { state().saveMode = mode; }

void __cdecl TestFilter_SetSaveBytes(const uint8_t* data, int32_t size) { setSaveBytes(data, size); }

int32_t __cdecl TestFilter_LoadedBytes(uint8_t* out, int32_t capacity) { return loadedBytes(out, capacity); }

void __cdecl TestFilter_GetLoadInfo(TfLoadInfo* out) {
    if (out) *out = loadInfo();
}

void __cdecl TestFilter_SetLogQueries(int32_t on) { state().logQueries = on != 0; }

int32_t __cdecl TestFilter_LogCount(void) { return logCount(); }

// The answer is inverted: 0 when an entry exists at index, 1 when it does not.
int32_t __cdecl TestFilter_LogEntry(int32_t index, TfCall* out) { return logEntry(index, out) ? 0 : 1; }

int32_t __cdecl TestFilter_LogEvents(int32_t index, MfxEvent* out, int32_t capacity) {
    return logEvents(index, out, capacity);
}

int32_t __cdecl TestFilter_LogShortEvents(int32_t index, MfxShortEvent* out, int32_t capacity) {
    return logShortEvents(index, out, capacity);
}

void __cdecl TestFilter_ClearLog(void) { clearLog(); }

void __cdecl TestFilter_GetCounts(TfCounts* out) {
    if (!out) return;
    // Live counts are summed over the processes still running, while the created and call counters
    // come from the shared interlocked words. The record is built zeroed in a local and copied out
    // in one assignment.
    int32_t live[LiveCountKinds];
    liveTotals(live);
    TfCounts c{};
    c.filtersAlive = live[LiveFilters];
    c.pagesAlive = live[LivePages];
    c.pageWindowsAlive = live[LivePageWindows];
    c.factoriesAlive = live[LiveFactories];
    c.filtersCreated = word(WordFiltersCreated);
    c.pagesCreated = word(WordPagesCreated);
    c.canUnloadCalls = word(WordCanUnloadCalls);
    c.hostRefsHeld = live[LiveHostRefs];
    c.siteRefsHeld = live[LiveSiteRefs];
    c.objectRefsHeld = live[LiveObjectRefs];
    c.nullQueriesAsked = word(WordNullQueriesAsked);
    c.nullQueriesAnswered = word(WordNullQueriesAnswered);
    c.nullQueriesWrong = word(WordNullQueriesWrong);
    c.observationsDropped = word(WordObservationsDropped);
    c.scriptDropped = word(WordScriptDropped);
    *out = c;
}

HRESULT __cdecl TestFilter_Register(const GUID* clsid, const char* name, int32_t flags) {
    if (!clsid) return E_POINTER;
    // No view and no server path are passed, which leaves both to the defaults of
    // comserver::registerClass.
    return registerClass(*clsid, name, flags);
}

HRESULT __cdecl TestFilter_Unregister(const GUID* clsid) {
    if (!clsid) return E_POINTER;
    return comserver::unregisterClass(*clsid);
}

HRESULT __cdecl TestFilter_RegisterIn(const GUID* clsid, const char* name, int32_t flags, int32_t view,
                                      const char* serverPath) {
    if (!clsid) return E_POINTER;
    // An unknown view is rejected before anything is written, so no extra filter is recorded
    // either.
    const REGSAM sam = viewAccess(view);
    if (!sam) return E_INVALIDARG;
    return registerClass(*clsid, name, flags, sam, serverPath);
}

HRESULT __cdecl TestFilter_UnregisterIn(const GUID* clsid, int32_t view) {
    if (!clsid) return E_POINTER;
    const REGSAM sam = viewAccess(view);
    if (!sam) return E_INVALIDARG;
    return comserver::unregisterClass(*clsid, sam);
}

}  // extern "C"
