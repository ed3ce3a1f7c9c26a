/*
 * Implements the scriptable test filter COM object. Most plugin and persistence methods do the
 * same three things in order: log the call with note, run the site's scripted actions and
 * misbehaviour through actAndRaise, then return scriptedResult. filterEvents and filterLiveEvents
 * also copy, transpose or swallow their input before the fixed output is appended. A process-wide
 * list of live filters backs serialOf, and `attached` remembers the filter that last took a host,
 * so current() can reach it. Actions run inline or on a thread of the filter's own that holds the
 * filter and the DLL, and queryHost asks every host interface and stores the answers.
 */
#include "TestFilter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include "Win.h"

namespace testfilter {
namespace {

// Allocated and never freed, so the vector outlives static destruction and a filter destroyed late
// can still erase itself.
std::vector<TestFilter*>& liveFilters() {
    static std::vector<TestFilter*>* v = new std::vector<TestFilter*>;
    return *v;
}
// Set by a successful attachHost with a non-null host, and cleared by that filter's detachHost or
// destructor, so current() never returns a destroyed filter.
TestFilter* attached = nullptr;

// Gives the QueryInterface log a readable name; nullptr for any other identifier, and the caller
// then logs the GUID's text instead.
const char* interfaceName(REFIID iid) {
    struct Known {
        const GUID* iid;
        const char* name;
    } known[] = {
        {&comid::IUnknown, "IUnknown"},
        {&mfxid::IMfxFilterPlugin, "IMfxFilterPlugin"},
        {&mfxid::IMfxOutputConnect, "IMfxOutputConnect"},
        {&comid::ISpecifyPropertyPages, "ISpecifyPropertyPages"},
        {&comid::IPersistStream, "IPersistStream"},
        {&IID_IPersist, "IPersist"},
    };
    for (const Known& k : known)
        if (IsEqualGUID(iid, *k.iid)) return k.name;
    return nullptr;
}

// Keeps a transposed key in MIDI range: 60 + 80 = 140 gives 127, and 5 - 12 = -7 gives 0.
uint8_t clampKey(int32_t key) { return static_cast<uint8_t>(std::min(127, std::max(0, key))); }

// Snapshot of an input list for the log. A null list or a failed count gives an empty vector, and
// entries whose get fails are skipped, so the result can be shorter than the count.
std::vector<MfxEvent> readList(IMfxEventList* list) {
    std::vector<MfxEvent> events;
    int32_t n = 0;
    if (!list || list->count(&n) != S_OK) return events;
    for (int32_t i = 0; i < n; ++i) {
        MfxEvent e{};
        if (list->get(i, &e) == S_OK) events.push_back(e);
    }
    return events;
}

// Same as readList, for short events.
std::vector<MfxShortEvent> readShortList(IMfxShortEventList* list) {
    std::vector<MfxShortEvent> events;
    int32_t n = 0;
    if (!list || list->count(&n) != S_OK) return events;
    for (int32_t i = 0; i < n; ++i) {
        MfxShortEvent e{};
        if (list->get(i, &e) == S_OK) events.push_back(e);
    }
    return events;
}

// With a null unknown nothing is asked and *result is E_POINTER; result may be null when the
// caller does not need the HRESULT.
template <class I>
ComRef<I> queryFrom(IUnknown* unknown, REFIID iid, int32_t* result) {
    ComRef<I> ref;
    HRESULT hr = unknown ? unknown->QueryInterface(iid, ref.putVoid()) : E_POINTER;
    if (result) *result = hr;
    return ref;
}

}  // namespace

// The serial comes from the shared counter, so serials are distinct across every process sharing
// the state.
TestFilter::TestFilter(const GUID& clsid) : clsid_(clsid), serial_(bump(WordFilterSerial)) {
    liveUp(LiveFilters);
    bump(WordFiltersCreated);
    liveFilters().push_back(this);
}

// The host reference count is dropped only when host_ is still held, that is, when detachHost
// never ran.
TestFilter::~TestFilter() {
    if (attached == this) attached = nullptr;
    auto& live = liveFilters();
    live.erase(std::remove(live.begin(), live.end(), this), live.end());
    if (host_) liveDown(LiveHostRefs);
    liveDown(LiveFilters);
}

TestFilter* TestFilter::current() { return attached; }

// Matches only the IUnknown pointer reached through IMfxFilterPlugin, the one QueryInterface hands
// out for IUnknown; a pointer to another base of the same object returns 0.
int32_t TestFilter::serialOf(IUnknown* unknown) {
    for (TestFilter* f : liveFilters())
        if (static_cast<IUnknown*>(static_cast<IMfxFilterPlugin*>(f)) == unknown) return f->serial_;
    return 0;
}

void TestFilter::note(int32_t site, const std::string& text, std::initializer_list<int32_t> args,
                      const std::vector<MfxEvent>* events, const std::vector<MfxShortEvent>* shortEvents) {
    logCall(serial_, site, clsid_, text, args, events, shortEvents);
}

// The raise comes last, so every scripted action and misbehaviour of the site has happened before
// the exception.
void TestFilter::actAndRaise(int32_t site, std::initializer_list<IUnknown*> args) {
    runActions(site);
    if (misbehaviour(site) == TfMisReenter) reenter();
    if (misbehaviour(site) == TfMisAskLoop) askInLoop();
    misbehaveWith(site, args);
    // Nothing of ours that needs a destructor is alive past this point.
    raiseIfScripted(site);
}

// Each host call's result is ignored: the point is only that the host gets called back while
// inside one of its own calls into the filter.
void TestFilter::reenter() {
    queryHost();
    startTimer();
    MfxEvent note{};
    note.channel = 0;
    note.type = MfxNote;
    note.data[0] = 64;
    note.data[1] = 90;
    mfxdata::setNoteDuration(note, 10);
    sendEvent(&note);
    stopTimer();
}

// Without a host or a tempo interface it returns at once. The volatile sum keeps the optimiser
// from dropping the repeated calls.
void TestFilter::askInLoop() {
    ComRef<IMfxTempoQuery> tempo;
    if (!host_ || host_->QueryInterface(mfxid::IMfxTempoQuery, tempo.putVoid()) != S_OK || !tempo) return;
    volatile int32_t sum = 0;
    for (int32_t i = 0; i < 100000000; ++i) sum = sum + tempo->tempoCount();
}

void TestFilter::runActions(int32_t site) {
    // Copied: an action may call back into code that scripts us.
    for (const ScriptedAction& a : actions(site)) {
        // The flag is stripped before passing the action on: 0x103 becomes 3, a sendEvent done on
        // a thread.
        if (a.action & TfActionFromThread)
            runActionFromThread(site, a.action & ~TfActionFromThread, a.event);
        else
            runAction(a.action, a.event);
    }
}

// Unknown action codes do nothing.
void TestFilter::runAction(int32_t action, const MfxEvent& event) {
    switch (action) {
    case TfActionStartTimer: startTimer(); break;
    case TfActionStopTimer: stopTimer(); break;
    case TfActionSendEvent: sendEvent(&event); break;
    case TfActionQueryHost: queryHost(); break;
    default: break;
    }
}

namespace {
// Carries everything the thread needs, since the calling frame is gone by the time it runs.
struct ThreadJob {
    TestFilter* filter;
    int32_t site, action;
    MfxEvent event;
    HMODULE dll;
};
}  // namespace

// If the job cannot be allocated, the action is dropped without a log entry.
void TestFilter::runActionFromThread(int32_t site, int32_t action, const MfxEvent& event) {
    ThreadJob* job = new (std::nothrow) ThreadJob{this, site, action, event, nullptr};
    if (!job) return;
    // The thread holds the filter and the DLL until it is done, whatever the host unloads.
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&threadJobs),
                       &job->dll);
    // The reference is taken before the thread exists so the filter cannot be destroyed before the
    // thread's Release. The handle is closed at once, which does not stop the thread. If creation
    // fails, the reference, the module hold and the job are all given back.
    AddRef();
    if (UniqueHandle(CreateThread(nullptr, 0, threadJobs, job, 0, nullptr))) return;
    Release();
    if (job->dll) FreeLibrary(job->dll);
    delete job;
}

// Releases the filter before deleting the job, and frees the DLL last through
// FreeLibraryAndExitThread, because no code of the DLL may run once it can be unloaded; on that
// path the function never returns.
DWORD WINAPI TestFilter::threadJobs(void* p) {
    ThreadJob* job = static_cast<ThreadJob*>(p);
    Sleep(20);  // past the call that asked for it
    job->filter->runAction(job->action, job->event);
    // Indexed by action code 1 to 4; slot 0 is never used, and anything out of range is logged as
    // "thread.none".
    static const char* const names[] = {"", "startTimer", "stopTimer", "sendEvent", "queryHost"};
    const char* name = job->action >= 1 && job->action <= 4 ? names[job->action] : "none";
    job->filter->note(job->site, std::string("thread.") + name);
    job->filter->Release();
    HMODULE dll = job->dll;
    delete job;
    if (dll) FreeLibraryAndExitThread(dll, 0);
    return 0;
}

void TestFilter::addGarbage(IMfxEventList* out) {
    MfxEvent e{};
    e.type = 0x77;  // no such type
    out->add(&e);
    e.type = MfxNote;
    e.channel = 200;
    e.data[0] = 60;
    e.data[1] = 100;
    out->add(&e);
    e.channel = 0xFF;
    e.type = MfxSysex;
    mfxdata::setBlockHandle(e, 0x00ABC000);  // invented
    out->add(&e);
    // lastInputBlock is the handle of the last sysex seen by filterEvents in this process.
    mfxdata::setBlockHandle(e, local().lastInputBlock);  // freed since it came in
    out->add(&e);
    e.type = MfxController;
    e.channel = 0;
    // Controller records at times 0 to 9999, with the first data byte cycling through 0 to 119.
    for (int32_t i = 0; i < 10000; ++i) {
        e.time = i;
        e.data[0] = uint8_t(i % 120);
        e.data[1] = uint8_t(i % 128);
        out->add(&e);
    }
}

// Garbage comes first, then the site's fixed events, then its sysex outputs, so a test sees them
// in that order in the list.
void TestFilter::addFixedOutput(int32_t site, IMfxEventList* out) {
    if (!out) return;
    if (misbehaviour(site) == TfMisGarbage) addGarbage(out);
    for (const MfxEvent& e : outputs(site)) out->add(&e);
    for (const SysexOutput& s : sysexOutputs(site)) {
        ComRef<IMfxSysexAllocator> allocator;
        SysexHandle block = 0;
        uint8_t* data = nullptr;
        uint32_t size = 0;
        // Any failure while building a sysex block skips that output silently. The size the
        // allocator reports must equal the requested one exactly.
        if (out->allocator(allocator.put()) != S_OK || !allocator) continue;
        if (allocator->create(static_cast<uint32_t>(s.data.size()), &block) != S_OK) continue;
        if (allocator->getData(block, &data, &size) != S_OK || size != s.data.size()) continue;
        // With size 0, data may be null, so nothing is copied.
        if (size) std::memcpy(data, s.data.data(), size);
        MfxEvent e{};
        e.time = s.time;
        e.channel = 0xFF;
        e.type = MfxSysex;
        mfxdata::setBlockHandle(e, block);
        out->add(&e);
    }
}

// The call is logged before the null check, so queries with a null out appear in the log too.
HRESULT TestFilter::QueryInterface(REFIID iid, void** out) {
    if (state().logQueries) {
        const char* name = interfaceName(iid);
        note(TfQueryInterface, format("QueryInterface(%s)", name ? name : guidText(iid).c_str()));
    }
    if (!out) return E_POINTER;
    *out = nullptr;
    int32_t has = state().interfaces;
    // IUnknown and IMfxFilterPlugin are answered whatever the interface flags say, and before any
    // scripted raise.
    if (IsEqualGUID(iid, comid::IUnknown) || IsEqualGUID(iid, mfxid::IMfxFilterPlugin)) {
        *out = static_cast<IMfxFilterPlugin*>(this);
        AddRef();
        return S_OK;
    }
    // A scripted raise hits the queries for the optional interfaces only, so that the
    // filter itself can still be made.
    raiseIfScripted(TfQueryInterface);
    // IPersist and IPersistStream share one flag and both get the IPersistStream pointer.
    if (IsEqualGUID(iid, mfxid::IMfxOutputConnect) && (has & TfHasOutputConnect))
        *out = static_cast<IMfxOutputConnect*>(this);
    else if (IsEqualGUID(iid, comid::ISpecifyPropertyPages) && (has & TfHasPropertyPages))
        *out = static_cast<ISpecifyPropertyPages*>(this);
    else if ((IsEqualGUID(iid, comid::IPersistStream) || IsEqualGUID(iid, IID_IPersist)) &&
             (has & TfHasPersistStream))
        *out = static_cast<IPersistStream*>(this);
    if (!*out) return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

ULONG TestFilter::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }

// note runs before the delete because it reads serial_ and clsid_.
ULONG TestFilter::Release() {
    LONG n = InterlockedDecrement(&refs_);
    if (n != 0) return static_cast<ULONG>(n);
    note(TfDestroy, "destroy");
    delete this;
    raiseIfScripted(TfDestroy);
    return 0;
}

// A scripted failure, or a null host, leaves host_ and `attached` as they were, but the site's
// actions still run.
HRESULT TestFilter::attachHost(IUnknown* host) {
    note(TfAttachHost, host ? "attachHost(host)" : "attachHost(null)");
    HRESULT hr = scriptedResult(TfAttachHost);
    if (hr == S_OK && host) {
        // Counted only when no host was held, so attaching again does not count twice.
        if (!host_) liveUp(LiveHostRefs);
        host->AddRef();
        host_.reset(host);
        attached = this;
    }
    // Actions run after the host is stored, so a scripted queryHost or timer action at attach
    // reaches the new host.
    actAndRaise(TfAttachHost, {host});
    return hr;
}

// Actions run before the host and output are dropped, so they can still reach them. The cleanup
// happens whatever result is scripted.
HRESULT TestFilter::detachHost() {
    note(TfDetachHost, "detachHost");
    actAndRaise(TfDetachHost);
    if (host_) liveDown(LiveHostRefs);
    host_.reset();
    output_.reset();
    if (attached == this) attached = nullptr;
    return scriptedResult(TfDetachHost);
}

// Passing null clears output_, after which sendEvent falls back to the host's own IMfxEventOutput.
HRESULT TestFilter::setEventOutput(IMfxEventOutput* output) {
    note(TfSetEventOutput, output ? "setEventOutput(output)" : "setEventOutput(null)");
    actAndRaise(TfSetEventOutput);
    if (output) output->AddRef();
    output_.reset(output);
    // actAndRaise already ran misbehaveWith with no arguments. This second call hands the new
    // output to the misbehaviour.
    misbehaveWith(TfSetEventOutput, {output});
    return scriptedResult(TfSetEventOutput);
}

// Fixed output is added even when a failing result is scripted.
HRESULT TestFilter::beginPlayback(int32_t time, IMfxEventList* out) {
    note(TfBeginPlayback, format("beginPlayback(%d)", time), {time});
    actAndRaise(TfBeginPlayback, {out});
    addFixedOutput(TfBeginPlayback, out);
    return scriptedResult(TfBeginPlayback);
}

HRESULT TestFilter::loopPlayback(int32_t restart, int32_t end, IMfxEventList* out) {
    note(TfLoopPlayback, format("loopPlayback(%d,%d)", restart, end), {restart, end});
    actAndRaise(TfLoopPlayback, {out});
    addFixedOutput(TfLoopPlayback, out);
    return scriptedResult(TfLoopPlayback);
}

HRESULT TestFilter::endPlayback(int32_t time, IMfxEventList* out) {
    note(TfEndPlayback, format("endPlayback(%d)", time), {time});
    actAndRaise(TfEndPlayback, {out});
    addFixedOutput(TfEndPlayback, out);
    return scriptedResult(TfEndPlayback);
}

// The input is read twice: once as a snapshot for the log and the last sysex handle, and again
// while copying.
HRESULT TestFilter::filterEvents(int32_t first, int32_t last, IMfxEventList* in, IMfxEventList* out) {
    const std::vector<MfxEvent> input = readList(in);
    for (const MfxEvent& e : input)
        if (e.type == MfxSysex) local().lastInputBlock = mfxdata::blockHandle(e);
    note(TfFilterEvents, format("filterEvents(%d,%d)", first, last), {first, last}, &input);
    actAndRaise(TfFilterEvents, {in, out});
    // A null out is refused only after the call has been logged and its actions run.
    if (!out) return E_POINTER;
    const int32_t mode = state().mode, transpose = state().transpose;
    if (mode != TfSwallow) {
        int32_t n = 0;
        if (in && in->count(&n) == S_OK) {
            for (int32_t i = 0; i < n; ++i) {
                MfxEvent e{};
                if (in->get(i, &e) != S_OK) continue;
                // data[0] is the key. Key 60 with transpose -5 gives 55. Other event types pass
                // through unchanged.
                if (mode == TfTranspose && (e.type == MfxNote || e.type == MfxKeyAftertouch))
                    e.data[0] = clampKey(e.data[0] + transpose);
                out->add(&e);
            }
        }
    }
    // Fixed output follows the copied input in the out list.
    addFixedOutput(TfFilterEvents, out);
    return scriptedResult(TfFilterEvents);
}

// Mirrors filterEvents for short events, but without a sysex snapshot or per-site fixed output.
HRESULT TestFilter::filterLiveEvents(IMfxShortEventList* in, IMfxShortEventList* out) {
    const std::vector<MfxShortEvent> input = readShortList(in);
    note(TfFilterLiveEvents, "filterLiveEvents", {}, nullptr, &input);
    actAndRaise(TfFilterLiveEvents, {in, out});
    if (!out) return E_POINTER;
    const int32_t mode = state().mode, transpose = state().transpose;
    if (mode != TfSwallow) {
        int32_t n = 0;
        if (in && in->count(&n) == S_OK) {
            for (int32_t i = 0; i < n; ++i) {
                MfxShortEvent e{};
                if (in->get(i, &e) != S_OK) continue;
                // The high nibble is the message kind: 0x93 gives 0x90. 0x80, 0x90 and 0xA0 carry
                // a key in data1.
                uint8_t kind = e.status & 0xF0;
                if (mode == TfTranspose && (kind == 0x80 || kind == 0x90 || kind == 0xA0))
                    e.data1 = clampKey(e.data1 + transpose);
                out->add(&e);
            }
        }
    }
    // Short outputs are not per site and come before any garbage.
    for (const MfxShortEvent& e : shortOutputs()) out->add(&e);
    if (misbehaviour(TfFilterLiveEvents) == TfMisGarbage) {
        // Running status without a status, a lone end of sysex, channel bits of a system message.
        for (uint8_t status : {0x00, 0x45, 0xF7, 0xF0, 0xFF, 0xF5}) {
            MfxShortEvent e{};
            e.status = status;
            e.data1 = 200;
            e.data2 = 255;
            out->add(&e);
        }
    }
    return scriptedResult(TfFilterLiveEvents);
}

// The out fields are emptied before the scripted result is applied, so a failing or empty answer
// leaves cElems 0 and pElems null.
HRESULT TestFilter::GetPages(CAUUID* pages) {
    note(TfGetPages, "GetPages");
    actAndRaise(TfGetPages);
    if (!pages) return E_POINTER;
    pages->cElems = 0;
    pages->pElems = nullptr;
    HRESULT hr = scriptedResult(TfGetPages);
    if (hr != S_OK) return hr;
    const std::vector<GUID> list = pageList();
    if (list.empty()) return S_OK;
    // Allocated with CoTaskMemAlloc as CAUUID requires, so the caller frees it with CoTaskMemFree.
    pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(list.size() * sizeof(GUID)));
    if (!pages->pElems) return E_OUTOFMEMORY;
    std::copy(list.begin(), list.end(), pages->pElems);
    pages->cElems = static_cast<ULONG>(list.size());
    return S_OK;
}

HRESULT TestFilter::GetClassID(CLSID* clsid) {
    note(TfGetClassID, "GetClassID");
    actAndRaise(TfGetClassID);
    if (!clsid) return E_POINTER;
    *clsid = clsid_;
    return S_OK;
}

// Always S_FALSE, no matter what was loaded or saved.
HRESULT TestFilter::IsDirty() {
    note(TfIsDirty, "IsDirty");
    actAndRaise(TfIsDirty);
    return S_FALSE;
}

// Fields stay -1 or E_POINTER when the stream is null or a call fails. Reading stops at the first
// short or failed read, or after 256 rounds of 4096 bytes, that is at most 1 MiB. Positions and
// sizes keep only their low 32 bits.
TfLoadInfo TestFilter::readLoad(IStream* stream) {
    TfLoadInfo info{};
    info.entryPosition = -1;
    info.statResult = E_POINTER;
    info.statSize = -1;
    std::vector<uint8_t> bytes;
    if (stream) {
        LARGE_INTEGER zero{};
        ULARGE_INTEGER position{};
        if (stream->Seek(zero, STREAM_SEEK_CUR, &position) == S_OK)
            info.entryPosition = static_cast<int32_t>(position.LowPart);
        STATSTG stat{};
        info.statResult = stream->Stat(&stat, STATFLAG_NONAME);
        // Freed in case the stream fills in a name despite STATFLAG_NONAME.
        if (stat.pwcsName) CoTaskMemFree(stat.pwcsName);
        if (info.statResult == S_OK) info.statSize = static_cast<int32_t>(stat.cbSize.LowPart);
        uint8_t buffer[4096];
        for (int rounds = 0; rounds < 256; ++rounds) {
            ULONG got = 0;
            HRESULT hr = stream->Read(buffer, sizeof buffer, &got);
            // The min guards against a stream that reports more bytes than the buffer holds.
            bytes.insert(bytes.end(), buffer, buffer + std::min<ULONG>(got, sizeof buffer));
            if (hr != S_OK || got < sizeof buffer) break;
        }
    }
    info.bytesRead = static_cast<int32_t>(bytes.size());
    return recordLoad(info, bytes);
}

// The stream is read before the call is logged or its actions run, so its bytes are recorded even
// when a failure or raise is scripted.
HRESULT TestFilter::Load(IStream* stream) {
    const TfLoadInfo info = readLoad(stream);
    note(TfLoad, format("Load(pos=%d,size=%d,read=%d)", info.entryPosition, info.statSize, info.bytesRead),
         {info.entryPosition, info.statSize, info.bytesRead});
    actAndRaise(TfLoad, {stream});
    if (!stream) return E_POINTER;
    return scriptedResult(TfLoad);
}

HRESULT TestFilter::Save(IStream* stream, BOOL clearDirty) {
    note(TfSave, format("Save(%d)", clearDirty ? 1 : 0), {clearDirty ? 1 : 0});
    actAndRaise(TfSave, {stream});
    if (!stream) return E_POINTER;
    HRESULT hr = scriptedResult(TfSave);
    if (hr != S_OK) return hr;
    ULONG written = 0;
    // The counter's value after the bump, minus one, is the number of Saves before this one: the
    // third Save writes 'C','N','T',2,0,0,0, low byte first.
    const int32_t saves = bump(WordSaves) - 1;
    const int32_t saveMode = state().saveMode;
    if (saveMode == TfSaveCounting) {
        const uint8_t counted[7] = {'C', 'N', 'T', uint8_t(saves), uint8_t(saves >> 8), uint8_t(saves >> 16),
                                    uint8_t(saves >> 24)};
        return stream->Write(counted, sizeof counted, &written);
    }
    if (saveMode == TfSaveHuge) {
        // 65 << 20 bytes, that is 65 MiB.
        const std::vector<uint8_t> zeros(65 << 20);
        return stream->Write(zeros.data(), ULONG(zeros.size()), &written);
    }
    // The stream ends up as 00 01 A0 A1 A2 05 06 07 08 09, ten bytes, which is the size GetSizeMax
    // reports for this mode.
    if (saveMode == TfSaveSeekBack) {
        const uint8_t ten[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
        const uint8_t three[3] = {0xA0, 0xA1, 0xA2};
        LARGE_INTEGER two{};
        two.QuadPart = 2;
        if ((hr = stream->Write(ten, sizeof ten, &written)) != S_OK) return hr;
        if ((hr = stream->Seek(two, STREAM_SEEK_SET, nullptr)) != S_OK) return hr;
        return stream->Write(three, sizeof three, &written);
    }
    const std::vector<uint8_t> bytes = saveBytes();
    // With no scripted bytes nothing is written and Save succeeds.
    if (bytes.empty()) return S_OK;
    return stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
}

HRESULT TestFilter::GetSizeMax(ULARGE_INTEGER* size) {
    note(TfGetSizeMax, "GetSizeMax");
    actAndRaise(TfGetSizeMax);
    if (!size) return E_POINTER;
    // For modes other than SeekBack, this is the size of the scripted save bytes.
    size->QuadPart = state().saveMode == TfSaveSeekBack ? 10 : uint64_t(saveBytesSize());
    return S_OK;
}

// Without a host the result is E_POINTER from queryFrom; if the query fails, it is the host's
// QueryInterface result.
HRESULT TestFilter::startTimer() {
    int32_t hr;
    ComRef<IMfxTimerControl> timer = queryFrom<IMfxTimerControl>(host_.get(), mfxid::IMfxTimerControl, &hr);
    return timer ? timer->startTimer() : hr;
}

HRESULT TestFilter::stopTimer() {
    int32_t hr;
    ComRef<IMfxTimerControl> timer = queryFrom<IMfxTimerControl>(host_.get(), mfxid::IMfxTimerControl, &hr);
    return timer ? timer->stopTimer() : hr;
}

// An output set through setEventOutput wins over the host's. Either way the event goes to port 0.
HRESULT TestFilter::sendEvent(const MfxEvent* e) {
    if (output_) return output_->sendEvent(0, e);
    int32_t hr;
    ComRef<IMfxEventOutput> output = queryFrom<IMfxEventOutput>(host_.get(), mfxid::IMfxEventOutput, &hr);
    return output ? output->sendEvent(0, e) : hr;
}

// Every field starts marked untouched, and each block below fills only the fields whose interface
// was found. With no host, it returns E_UNEXPECTED without calling storeProbe.
HRESULT TestFilter::queryHost() {
    TfHostInfo h;
    fillUntouched(h);
    h.probeTime = state().probeTime;
    h.queries = startProbe(h);
    if (!host_) return E_UNEXPECTED;
    const int32_t t = h.probeTime;
    IUnknown* host = host_.get();
    // The order of the queries follows qiResult's slots: tempo, meter, key, names, timer, output,
    // properties.
    ComRef<IMfxTempoQuery> tempo = queryFrom<IMfxTempoQuery>(host, mfxid::IMfxTempoQuery, &h.qiResult[0]);
    ComRef<IMfxMeterQuery> meter = queryFrom<IMfxMeterQuery>(host, mfxid::IMfxMeterQuery, &h.qiResult[1]);
    ComRef<IMfxKeyQuery> key = queryFrom<IMfxKeyQuery>(host, mfxid::IMfxKeyQuery, &h.qiResult[2]);
    ComRef<IMfxNameProvider> names = queryFrom<IMfxNameProvider>(host, mfxid::IMfxNameProvider, &h.qiResult[3]);
    ComRef<IMfxTimerControl> timer = queryFrom<IMfxTimerControl>(host, mfxid::IMfxTimerControl, &h.qiResult[4]);
    ComRef<IMfxEventOutput> output = queryFrom<IMfxEventOutput>(host, mfxid::IMfxEventOutput, &h.qiResult[5]);
    ComRef<IMfxHostProperties> properties =
        queryFrom<IMfxHostProperties>(host, mfxid::IMfxHostProperties, &h.qiResult[6]);
    if (tempo) {
        h.timeBase = tempo->timeBase();
        h.tempoCount = tempo->tempoCount();
        h.tempoIndexAt = tempo->tempoIndexAt(t);
        h.toRealTime = tempo->toRealTime(t);
        h.fromRealTime = tempo->fromRealTime(t);
        h.tempoEntryResult = tempo->tempoEntry(-1, &h.tempoEntryTime, &h.tempoEntryTempo);
    }
    if (meter) {
        h.timeToMeasureResult = meter->timeToMeasure(t, &h.measure, &h.beat, &h.tick);
        h.measureToTime = meter->measureToTime(1, 1, 0);
        h.meterIndexAt = meter->meterIndexAt(t);
        h.meterCount = meter->meterCount();
        h.meterEntryResult = meter->meterEntry(0, &h.meterTime, &h.numerator, &h.denominator);
    }
    if (key) {
        h.keyIndexAt = key->keyIndexAt(t);
        h.keyCount = key->keyCount();
        h.keyEntryResult = key->keyEntry(0, &h.keyFirst, &h.keySecond);
    }
    if (names) {
        // The three list methods share one signature, so a table of member pointers lets one loop
        // fill nameListResult and nameListCount in the same order.
        HRESULT (STDMETHODCALLTYPE IMfxNameProvider::*kinds[3])(IMfxNameTableList**) = {
            &IMfxNameProvider::numberNameTables, &IMfxNameProvider::numberNameTables2,
            &IMfxNameProvider::controllerNameTables};
        for (int i = 0; i < 3; ++i) {
            ComRef<IMfxNameTableList> list;
            h.nameListResult[i] = (names.get()->*kinds[i])(list.put());
            // count's result is ignored; the count stays untouched if count fails.
            if (list) list->count(&h.nameListCount[i]);
        }
    }
    if (timer) h.timerPeriodResult = timer->timerPeriod(&h.timerPeriod);
    if (properties) {
        // position keeps the preset third value unless the host writes record[2].
        int32_t record[3] = {3, 0, static_cast<int32_t>(0xCAFECAFE)};
        h.propertyResult = properties->getProperty(0, record);
        h.position = record[2];
    }
    storeProbe(h);
    return S_OK;
}

}  // namespace testfilter
