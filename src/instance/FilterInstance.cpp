/*
 * Creates an MFX filter, in process or through a helper-process proxy, and drives it as a host
 * module. Non-live events are copied into a time-ordered list and handed to filterEvents in the
 * first block whose end passes them; live events go through filterLiveEvents and out at once. stop
 * and cycleJump let the filter write into stopOutput and loopOutput, which later idle and block
 * calls deliver. Every filter call runs under the guard, and faults are logged by call name.
 */
#include "instance/FilterInstance.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>

#include "bridge/FilterProxy.h"
#include "editor/EditorTemplate.h"
#include "Guard.h"
#include "persist/FilterState.h"
#include "platform/ComUnload.h"
#include "platform/ModuleLog.h"
#include "platform/Warning.h"
#include "platform/WrapInt.h"

namespace {
// Gives back what the filter handed out; each release on its own, as any may fault.
void releaseEach(std::initializer_list<IUnknown*> objects) {
    // A fault in one release does not keep the later objects from being released.
    for (IUnknown* object : objects)
        if (object) guard::call([&] { object->Release(); });
}
}  // namespace

FilterInstance* createFilterInstance(FilterEntry* entry, HRESULT* why, const FilterHosting* hosting) {
    HRESULT ignored = S_OK;
    // Binds result to the caller's slot, or to a local when why is null, so every path can set it.
    HRESULT& result = why ? *why : ignored;
    result = E_POINTER;
    if (!entry) return nullptr;
    GUID clsid;
    std::memcpy(&clsid, entry, sizeof clsid);
    IMfxFilterPlugin* filter = nullptr;
    FilterProxy* helper = nullptr;
    if (hosting && hosting->kind != Hosting::InProcess) {
        // In a helper process: the proxy drives the filter there.
        char name[sizeof entry->name + 1] = {};
        // One byte more than the name field and left zero, so a name that fills the field still
        // ends.
        std::memcpy(name, entry->name, sizeof entry->name);
        FilterProxy* proxy = FilterProxy::create(clsid, name, *hosting, &result);
        if (!proxy) return nullptr;
        filter = static_cast<IMfxFilterPlugin*>(proxy);
        helper = proxy;
    } else {
        // The filter's class factory runs its own code: a fault there fails the creation.
        result = guard::invoke(E_UNEXPECTED, [&] {
            return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, mfxid::IMfxFilterPlugin,
                                    reinterpret_cast<void**>(&filter));
        });
        if (FAILED(result) || !filter) {
            if (SUCCEEDED(result)) result = E_NOINTERFACE;
            return nullptr;
        }
    }
    ISpecifyPropertyPages* pages = nullptr;
    IPersistStream* persist = nullptr;
    // Both optional interfaces are asked for under one guard. A refusal leaves that pointer null,
    // while a fault makes asked false.
    const bool asked = guard::call([&] {
        if (FAILED(filter->QueryInterface(comid::ISpecifyPropertyPages, reinterpret_cast<void**>(&pages))))
            pages = nullptr;
        if (FAILED(filter->QueryInterface(comid::IPersistStream, reinterpret_cast<void**>(&persist))))
            persist = nullptr;
    });
    // A filter that faults while it is being made is not offered half made (without
    // its editor or its state).
    FilterInstance* instance =
        asked ? new (std::nothrow) FilterInstance(filter, pages, persist, entry, helper, hosting ? *hosting : FilterHosting())
              : nullptr;
    if (!instance) {
        // A fault while asking gives E_UNEXPECTED and a failed allocation gives E_OUTOFMEMORY;
        // either way the references taken so far are given back.
        result = asked ? E_OUTOFMEMORY : E_UNEXPECTED;
        releaseEach({pages, persist, filter});
        return nullptr;
    }
    result = S_OK;
    return instance;
}

// hasEditor is set when either the filter's own page interface or the helper's page exists.
FilterInstance::FilterInstance(IMfxFilterPlugin* adopted, ISpecifyPropertyPages* adoptedPages,
                               IPersistStream* adoptedPersist, FilterEntry* entry, FilterProxy* helper,
                               const FilterHosting& hosting)
    : ModuleObject(entry), entry(entry), filter(adopted), pending(nullptr), converter(nullptr), hosting(hosting) {
    persistenceExposed = true;
    pages.attach(adoptedPages);
    persist.attach(adoptedPersist);
    helperFilter = helper;
    // A filter in a helper shows its page there.
    remotePages = helper && helper->hasPropertyPages() ? helper : nullptr;
    if (pages || remotePages) hasEditor = 1;
}

FilterInstance::~FilterInstance() {
    // Our own streams go whatever the filter's releases do.
    stateStreams.snapshot.reset();
    stateStreams.lent.reset();
    // All three releases share one guard, so a fault in one skips the rest and also skips freeing
    // unused libraries.
    guard::call([&] {
        pages.reset();
        persist.reset();
        filter.reset();
        freeUnusedComLibraries(INFINITE);
    });
    remotePages = nullptr;
    helperFilter = nullptr;
    // After a fault in one of those releases, what is left is not touched again.
    pages.detach();
    persist.detach();
    filter.detach();
    stopOutput.clear();
    loopOutput.clear();
    hostContext.reset();
    // Queued copies are given back through the time source if terminate has not already dropped
    // it.
    pending.clearReleasing();
    // Off any real-time call: what this filter's calls queued for the log is written now.
    modulelog::flush();
}

template <class F>
bool FilterInstance::guarded(const char* call, F&& f) {
    // True only when f ran to its end without a caught fault; the filter's own result is left to
    // the caller.
    if (guard::call([&] { f(); })) return true;
    logFault(call);
    return false;
}

void FilterInstance::logFault(const char* call) {
    const DWORD code = guard::lastCaughtCode();
    // A helper that went is logged by its proxy, with how it went.
    if (code == kHelperGoneCode) return;
    char name[sizeof entry->name + 1] = {};
    std::memcpy(name, entry->name, sizeof entry->name);
    char what[120];
    std::snprintf(what, sizeof what, "fault 0x%08lX in %s, caught", code, call);
    const char* how = hosting.kind == Hosting::InProcess ? "in process" : hosting.kind == Hosting::Isolated ? "isolated"
                      : hosting.arch == BinaryArch::X86 ? "bridged from x86" : "bridged from x64";
    modulelog::line(name, entry->classId, how, what);
}

void FilterInstance::checkFilterBack() {
    // Acts only while the module is marked down and the helper reports ready again.
    if (!filterDown || !helperFilter || !helperFilter->ready()) return;
    filterDown = false;
    moduleHost.get()->setActive(1);
}

void FilterInstance::endHangingNotes(int32_t at) {
    if (!helperFilter) return;
    IMidiModuleHost* host = moduleHost.get();
    // The host sees the module inactive until the filter is back: an offline render, say,
    // waits for it rather than play on without it. Down as soon as the proxy is, which may
    // be before the thread that noticed the stop has counted it.
    if (!filterDown && !helperFilter->ready()) {
        filterDown = true;
        host->setActive(0);
    }
    // The proxy counts its helper's stops. Notes are ended once for each new count, so later calls
    // after the same stop do nothing.
    if (helperFilter->stops() == seenStops) return;
    seenStops = helperFilter->stops();
    notes.endLive([&](uint8_t channel, uint8_t key) {
        // A note-off with velocity 0 for each live note still sounding, sent at once and then
        // released.
        const MfxShortEvent off{0, uint8_t(0x80 | channel), key, 0, 0};
        if (HostEvent h = converter.fromShortEvent(off)) {
            host->setLive(h, 1);
            host->outputEventNow(h);
            host->releaseEvent(h);
        }
    });
    notes.endTimed([&](uint8_t channel, uint8_t key) {
        MfxEvent off = {};
        off.time = at;
        off.channel = channel;
        off.type = MfxNote;
        mfxdata::byteAt(off, 10) = key;
        mfxdata::byteAt(off, 12) = 64;
        HostEvent made[4] = {};
        int32_t count = 0;
        if (!converter.fromMfxEvent(off, made, &count, false)) return;
        // Only as many made events as the four-slot array holds are output and released.
        for (int32_t k = 0; k < count && k < 4; ++k) {
            host->outputEvent(made[k]);
            host->releaseEvent(made[k]);
        }
    });
}

HRESULT FilterInstance::initialize(IUnknown* context) {
    hostContext.attach(new (std::nothrow) HostContext(context));

    IUnknown* hostObject = hostContext ? hostContext->primary() : nullptr;
    IMfxFilterPlugin* f = filter.get();
    HRESULT attached = E_UNEXPECTED;
    // The filter must accept the host before the base initialisation runs. A fault, or any result
    // other than S_OK, fails the call with E_FAIL.
    if (!guarded("attachHost", [&] { attached = f->attachHost(hostObject); }) || attached != S_OK) {
        showWarning("Could not connect to MFX Event Filter!");
        return E_FAIL;
    }

    HRESULT hr = ModuleObject::initialize(context);
    if (hr != S_OK) return hr;

    IMfxEventOutput* output = hostContext ? hostContext->eventOutput() : nullptr;
    IMfxOutputConnect* connect = nullptr;
    // Connecting the output is optional. A filter without IMfxOutputConnect still initialises, and
    // with no host context it is given a null output.
    guarded("setEventOutput", [&] {
        if (SUCCEEDED(f->QueryInterface(mfxid::IMfxOutputConnect, reinterpret_cast<void**>(&connect))) && connect)
            connect->setEventOutput(output);
    });
    if (connect) guard::call([&] { connect->Release(); });

    pending.setTimeSource(moduleHost.get());
    converter.setEvents(moduleHost.get());
    moduleHost.get()->setActive(1);
    return S_OK;
}

HRESULT FilterInstance::terminate() {
    IMfxFilterPlugin* f = filter.get();
    // The filter is detached before the pending list, the converter and the host context lose the
    // host.
    guarded("detachHost", [&] { f->detachHost(); });
    // Copies still waiting would otherwise outlive the host interface that can give them back.
    pending.clearReleasing();
    pending.setTimeSource(nullptr);
    converter.setEvents(nullptr);
    hostContext.reset();
    ModuleObject::terminate();
    return S_OK;
}

// Nothing happens here; playback begins with beginPlayback in the first block that process runs
// while started is false.
HRESULT FilterInstance::start(int32_t) { return S_OK; }

void FilterInstance::deliverOutput(EventListObject& list) {
    // By index, not by node: a call the host makes from inside outputEvent may empty the list.
    const int32_t count = list.size();
    for (int32_t i = 0; i < count; ++i) {
        MfxEvent record;
        if (list.get(i, &record) != S_OK) continue;
        HostEvent made[4] = {};
        int32_t madeCount = 0;
        if (!converter.fromMfxEvent(record, made, &madeCount, false)) continue;
        // Only a helper filter's output is recorded, so that its notes can be ended if the helper
        // stops.
        if (helperFilter) notes.timed(record);
        for (int32_t k = 0; k < madeCount && k < 4; ++k) {
            moduleHost.get()->outputEvent(made[k]);
            moduleHost.get()->releaseEvent(made[k]);
        }
    }
}

void FilterInstance::sendLiveOutput(ShortEventListObject& output, bool zeroDuration) {
    int32_t count = 0;
    output.count(&count);
    for (int32_t i = 0; i < count; ++i) {
        MfxShortEvent record;
        if (output.get(i, &record) != S_OK) continue;
        HostEvent h = converter.fromShortEvent(record);
        if (!h) continue;
        if (helperFilter) notes.live(record);
        moduleHost.get()->setLive(h, 1);
        // zeroDuration is set when answering onEvent and clear for idle timer calls.
        if (zeroDuration) moduleHost.get()->setEventDuration(h, 0);
        moduleHost.get()->outputEventNow(h);
        moduleHost.get()->releaseEvent(h);
    }
}

HRESULT FilterInstance::onEvent(HostEvent event) {
    if (!initialised()) return E_UNEXPECTED;
    // A non-live event is copied and queued for the block that reaches its time. A copy that
    // cannot be queued is released at once.
    if (moduleHost.get()->isLive(event) == 0) {
        HostEvent copy = moduleHost.get()->copyEvent(event);
        if (copy && !pending.insert(copy)) moduleHost.get()->releaseEvent(copy);
        // A block's events come before its process: a filter in a helper asleep is woken
        // now rather than when the block comes.
        if (helperFilter) helperFilter->expectCall();
        return S_OK;
    }
    MfxShortEvent record = {};
    converter.toShortEvent(&record, event);
    runLive(&record, true);
    return S_OK;
}

void FilterInstance::runLive(const MfxShortEvent* record, bool zeroDuration) {
    CallLists<ShortEventListObject> lists(liveLists);
    if (!lists.ok()) return;
    ShortEventListObject& input = lists.input();
    ShortEventListObject& output = lists.output();
    if (record) input.add(record);
    IMfxFilterPlugin* f = filter.get();
    HRESULT hr = E_UNEXPECTED;
    if (guarded("filterLiveEvents", [&] { hr = f->filterLiveEvents(&input, &output); }) && hr == S_OK)
        sendLiveOutput(output, zeroDuration);
    endHangingNotes(lastEnd);
}

HRESULT FilterInstance::process(int32_t from, int32_t to, uint8_t idle) {
    if (!initialised()) return S_OK;
    // This runs on every call, idle or not, so a helper that is back makes the module active again
    // without waiting for a block.
    checkFilterBack();
    if (idle) {
        // What a filter in a helper sent from its own threads: events, and its timer switched.
        if (helperFilter) {
            helperFilter->deliverPending();
            endHangingNotes(lastEnd);
        }
        // A filter that asked for its timer gets a live call with no input on each idle call.
        if (hostContext && hostContext->timerRequested()) runLive(nullptr, false);
        if (stopTime != -1) {
            IMfxEventOutput* out = hostContext ? hostContext->eventOutput() : nullptr;
            int32_t count = 0;
            stopOutput.count(&count);
            for (int32_t i = 0; out && i < count; ++i) {
                MfxEvent record;
                if (stopOutput.get(i, &record) != S_OK) continue;
                // Stop output is sent relative to the stop: a record at 1000 after a stop at 960
                // goes out at 40.
                record.time = wrap::sub(record.time, stopTime);
                out->sendEvent(0, &record);
            }
            stopOutput.clear();
            stopTime = -1;
        }
        return S_OK;
    }

    CallLists<EventListObject> lists(blockLists);
    if (!lists.ok()) return S_OK;
    EventListObject& input = lists.input();
    EventListObject& output = lists.output();
    // One block after stop or reposition is skipped, and so is an empty or reversed range.
    if (!skipNext && to > from) {
        // The first block after a stop begins playback at from, and what beginPlayback writes is
        // delivered before the block's own events.
        if (!started) {
            guarded("beginPlayback", [&] { filter->beginPlayback(from, &output); });
            deliverOutput(output);
            started = true;
            output.clear();
        }
        // Every queued event timed before to goes in. Each handle is released whether or not it
        // converted.
        for (HostEvent h = pending.takeBefore(to); h; h = pending.takeBefore(to)) {
            MfxEvent record = {};
            if (converter.toMfxEvent(&record, h)) input.add(&record);
            moduleHost.get()->releaseEvent(h);
        }
        HRESULT hr = E_UNEXPECTED;
        // The filter sees the inclusive range from to to - 1. lastEnd moves whenever the call did
        // not fault, even if it returned an error.
        if (guarded("filterEvents", [&] { hr = filter->filterEvents(from, to - 1, &input, &output); })) lastEnd = to - 1;
        int32_t loopCount = 0;
        loopOutput.count(&loopCount);
        // Output that cycleJump collected is delivered ahead of this block's output.
        if (loopCount > 0) {
            deliverOutput(loopOutput);
            loopOutput.clear();
        }
        if (hr == S_OK) deliverOutput(output);
        endHangingNotes(from);
    }
    skipNext = false;
    return S_OK;
}

HRESULT FilterInstance::stop(int32_t time) {
    if (!initialised()) return S_OK;
    // Queued copies are given back now. skipNext drops the next block, and the block after it
    // begins playback again.
    pending.clearReleasing();
    started = false;
    skipNext = true;
    guarded("endPlayback", [&] { filter->endPlayback(time, &stopOutput); });
    // What endPlayback wrote waits in stopOutput until the next idle call sends it relative to
    // this time.
    stopTime = time;
    return S_OK;
}

HRESULT FilterInstance::reposition(uint32_t) {
    if (!initialised()) return S_OK;
    // This happens only while playing and not already skipping: the filter is stopped at the end
    // of the last block it was given.
    if (started && !skipNext) static_cast<IMidiModule*>(this)->stop(lastEnd);
    skipNext = true;
    return S_OK;
}

HRESULT FilterInstance::cycleJump(int32_t start, int32_t length) {
    if (!initialised()) return S_OK;
    int32_t loopCount = 0;
    loopOutput.count(&loopCount);
    if (loopCount > 0) loopOutput.clear();
    // For start 100 and length 50, a queued event at 170 moves to 120, and one at 210 is released.
    pending.shiftBack(start, length, true);
    if (started) {
        // The filter hears of the jump only while playing. Its output waits for the next block and
        // is cleared if the call faults.
        if (!guarded("loopPlayback", [&] { filter->loopPlayback(start, wrap::add(start, length), &loopOutput); }))
            loopOutput.clear();
    }
    return S_OK;
}

int32_t FilterInstance::getClassId(uint8_t* out16) {
    if (!out16) return 1;
    std::memcpy(out16, &entry->classId, 16);
    return 0;
}

int32_t FilterInstance::setState(const void* data, int32_t size) {
    // The last caught code is cleared first, so only a fault during this restore is logged.
    guard::forgetLastCaught();
    const int32_t done = restoreFilterState(persist.get(), stateStreams, data, size);
    if (guard::lastCaughtCode()) logFault("Load");
    return done;
}

int32_t FilterInstance::getState(void* buffer, int32_t* size) {
    // With a buffer, the state is copied out without the fault check. Without one, the snapshot is
    // made and any fault during it is logged.
    if (buffer) return copyStateSnapshot(persist.get(), stateStreams, buffer, size);
    guard::forgetLastCaught();
    const int32_t done = saveStateSnapshot(persist.get(), stateStreams, size);
    if (guard::lastCaughtCode()) logFault("Save");
    return done;
}

int32_t FilterInstance::getTemplate(const char* viewName, char* nameOut, char* textOut, int32_t* sizeOut) {
    // Both the filter's page interface and the helper's remote page are passed on, and either may
    // be null.
    return editorGetTemplate(pages.get(), templateText, viewName, nameOut, textOut, sizeOut, remotePages);
}

int32_t FilterInstance::createView(const char* viewName, const ViewRect* rect, IModuleView** out) {
    return editorCreateView(pages.get(), viewName, rect, out, remotePages);
}
