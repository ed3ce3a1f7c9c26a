// The helper's side of one filter instance: it makes the filter, answers the module's
// requests by calling it under the guard, and carries the filter's calls back to its
// host. Each of the instance's two lanes is served by a thread of its own: the control
// lane by the thread that made the filter and shows its page, the real-time lane by one
// that waits for calls as the host's period says. A call the module makes while a lane
// answers one of ours is served on the spot, as a filter in process meets a host that
// calls back in.
#pragma once

#include <windows.h>

#include "HostContextProxy.h"
#include "HostLine.h"
#include "ipc/Line.h"
#include "ipc/Messages.h"
#include "ComIds.h"
#include "editor/PropertyPageView.h"
#include "persist/MemoryStream.h"
#include "services/CallLists.h"
#include "services/RecordList.h"

class FilterStub : public HostLine {
public:
    // An instance whose lanes the module handed over (their handles' values in this
    // process): each lane served by a thread of its own until the module releases the
    // filter or goes; then the instance is let go. False when it could not be started.
    static bool open(HANDLE host, const ipc::OpenLanesRequest& lines);

    // HostLine: the lane of the calling thread.
    bool inCall() const override;
    bool ask(ipc::Op op, const ipc::Bytes& payload, ipc::Message* answer) override;
    bool queue(ipc::RingWhat what, const ipc::Bytes& payload) override;

private:
    struct Lane {
        explicit Lane(ipc::Line& l) : line(l) {}
        ipc::Line& line;
        DWORD thread = 0;
        int depth = 0;
        bool ended = false;
        int priority = THREAD_PRIORITY_NORMAL;
    };
    FilterStub();
    ~FilterStub() override;
    // The calling thread's lane; null for a thread of the filter's own.
    Lane* current();
    const Lane* current() const;
    static DWORD WINAPI serveControl(void* self);
    static DWORD WINAPI serveRealTime(void* self);
    void threadDone();
    // Serves one lane's requests until the filter is released or the module goes.
    int serveLane(Lane& lane, ipc::Pacer* pacer);
    // Answers one request; false when it was the last (the filter released).
    bool serve(Lane& lane, const ipc::Message& request);
    bool serveControlCall(Lane& lane, const ipc::Message& request);
    void serveRealTimeCall(Lane& lane, const ipc::Message& request);
    // Decodes op's request, lets f answer it, and sends the reply: f(request, reply,
    // &result) returns the fault's code, 0 when the filter returned.
    template <ipc::Op op, class F>
    void answer(Lane& lane, const ipc::Message& request, F&& f);
    // The same, with the request and reply made by the caller (lists to fill or read).
    template <ipc::Op op, class F>
    void answerWith(Lane& lane, const ipc::Message& request, typename ipc::Shape<op>::Request& in,
                    typename ipc::Shape<op>::Reply& out, F&& f);
    // Runs f under the guard; the fault's code, 0 when it returned.
    template <class F>
    DWORD guarded(F&& f);
    template <ipc::Op op>
    void reply(Lane& lane, HRESULT result, DWORD fault, const typename ipc::Shape<op>::Reply& payload);
    void release();
    DWORD attachPage(const ipc::AttachPageRequest& request, ipc::AttachPageReply& shown, HRESULT* result);
    void closePage();

    ipc::Line control_, realTime_;
    Lane lanes_[2];
    volatile LONG threads_ = 0;
    ComRef<IMfxFilterPlugin> filter_;
    ComRef<IMfxOutputConnect> connect_;
    ComRef<IPersistStream> persist_;
    ComRef<ISpecifyPropertyPages> pages_;
    Owner<HostContextProxy> host_;
    // The lists the filter is given on the real-time lane, kept as the module keeps them
    // in process.
    CallPath<EventListObject> blockLists_;
    CallPath<ShortEventListObject> liveLists_;
    // The page shown in the host's window, as the module's view shows one in process.
    PropertyPageView* page_ = nullptr;
    // The page's own top-level window, owned by the host's: Wine draws a child window only
    // for the process of its top-level window, so the page cannot be a child of the host's.
    HWND frame_ = nullptr;
    // The last stream the filter was given, kept until the next state call for a filter
    // that holds on to it.
    Owner<MemoryStream> lentStream_;
};
