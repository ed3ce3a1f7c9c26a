// The object the host creates for one class: it owns one MFX filter and carries
// events, editor and state between host and filter.
#pragma once

#include <memory>
#include <new>

#include "FilterHosting.h"
#include "editor/EditorTemplate.h"
#include "host/FilterEntry.h"
#include "host/ModuleObject.h"
#include "host/TimedEventList.h"
#include "instance/HangingNotes.h"
#include "ComIds.h"
#include "MfxInterfaces.h"
#include "persist/FilterState.h"
#include "persist/MemoryStream.h"
#include "services/EventConverter.h"
#include "services/HostContext.h"
#include "services/CallLists.h"
#include "services/RecordList.h"

class FilterProxy;

class FilterInstance : public ModuleObject {
public:
    // Adopts the caller's references on the filter and its two optional interfaces; for a
    // filter in a helper process, helper is the filter object itself.
    FilterInstance(IMfxFilterPlugin* filter, ISpecifyPropertyPages* pages, IPersistStream* persist,
                   FilterEntry* entry, FilterProxy* helper = nullptr, const FilterHosting& hosting = FilterHosting());
    ~FilterInstance() override;

    // IMidiModule
    HRESULT STDMETHODCALLTYPE initialize(IUnknown* context) override;
    HRESULT STDMETHODCALLTYPE terminate() override;
    HRESULT STDMETHODCALLTYPE onEvent(HostEvent event) override;
    HRESULT STDMETHODCALLTYPE process(int32_t from, int32_t to, uint8_t idle) override;
    HRESULT STDMETHODCALLTYPE reposition(uint32_t ignored) override;
    HRESULT STDMETHODCALLTYPE cycleJump(int32_t start, int32_t length) override;
    HRESULT STDMETHODCALLTYPE stop(int32_t time) override;
    HRESULT STDMETHODCALLTYPE start(int32_t time) override;

    // IStatePersistence
    int32_t STDMETHODCALLTYPE getClassId(uint8_t* out16) override;
    int32_t STDMETHODCALLTYPE setState(const void* data, int32_t size) override;
    int32_t STDMETHODCALLTYPE getState(void* buffer, int32_t* size) override;

    // IEditorDescription / IViewFactory
    int32_t STDMETHODCALLTYPE getTemplate(const char* viewName, char* nameOut, char* textOut,
                                          int32_t* sizeOut) override;
    int32_t STDMETHODCALLTYPE createView(const char* viewName, const ViewRect* rect,
                                         IModuleView** out) override;

    // For tests and the host's benchmark: the transport state.
    bool isStarted() const { return started; }
    bool isSkippingNext() const { return skipNext; }
    int32_t pendingStopTime() const { return stopTime; }
    int32_t lastProcessedEnd() const { return lastEnd; }
    int32_t pendingCount() const { return pending.count(); }

private:
    // A call into the filter under the guard; a fault is logged with the call's name.
    template <class F>
    bool guarded(const char* call, F&& f);
    void logFault(const char* call);
    // The notes a filter in a helper left sounding when its helper stopped, ended: the
    // timed ones at time at.
    void endHangingNotes(int32_t at);
    void deliverOutput(EventListObject& list);
    void sendLiveOutput(ShortEventListObject& output, bool zeroDuration);
    // One filterLiveEvents call: with the record as input, or none for an idle call.
    void runLive(const MfxShortEvent* record, bool zeroDuration);
    bool initialised() const { return moduleHost.get() != nullptr; }

    FilterEntry* entry;
    // The filter's own objects; given back under the guard.
    ComRef<IMfxFilterPlugin> filter;
    ComRef<ISpecifyPropertyPages> pages;
    ComRef<IPersistStream> persist;
    FilterProxy* helperFilter = nullptr;  // the filter itself, when it runs in a helper
    RemotePages* remotePages = nullptr;   // that filter's page, when it has one
    EditorTemplateText templateText;
    TimedEventList pending;
    EventConverter converter;
    Owner<HostContext> hostContext;
    EventListObject loopOutput;
    EventListObject stopOutput;
    // A block's lists and the live lists, emptied at the end of every call; kept so
    // that their nodes are reused.
    CallPath<EventListObject> blockLists;
    CallPath<ShortEventListObject> liveLists;
    int32_t stopTime = -1;
    bool started = false;
    bool skipNext = false;
    int32_t lastEnd = 0;
    StateStreams stateStreams;
    FilterHosting hosting;
    HangingNotes notes;
    LONG seenStops = 0;
    // The host was told the module is inactive: its filter's helper stopped.
    bool filterDown = false;
    // A filter in a helper that is back makes the module active again.
    void checkFilterBack();
};

// Creates the filter and wraps it: in process, or in a helper process when the hosting
// says so. Null when either fails, with the reason in why when given (E_UNEXPECTED for a
// fault in the filter's code, E_ABORT for a helper that could not be started). Count 1.
FilterInstance* createFilterInstance(FilterEntry* entry, HRESULT* why = nullptr, const FilterHosting* hosting = nullptr);
