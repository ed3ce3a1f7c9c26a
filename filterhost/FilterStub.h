// The helper's side of one filter instance: it makes the filter, answers the module's
// requests by calling it under the guard, and carries the filter's calls back to its
// host. One thread serves it all; a call the module makes while it answers one of ours
// is served on the spot, as a filter in process meets a host that calls back in.
#pragma once

#include <windows.h>

#include "HostContextProxy.h"
#include "HostLine.h"
#include "channel/Channel.h"
#include "channel/Messages.h"
#include "interfaces/ComExtras.h"
#include "editor/PropertyPageView.h"
#include "persist/MemoryStream.h"
#include "services/CallLists.h"
#include "services/RecordList.h"

class FilterStub : public HostLine {
public:
    explicit FilterStub(channel::Channel& line);
    ~FilterStub() override;

    // Serves requests until the module releases the filter or goes; the exit code.
    int run();

    // HostLine
    bool inCall() const override;
    bool ask(channel::Op op, const channel::Bytes& payload, channel::Message* answer) override;
    bool queue(channel::RingWhat what, const channel::Bytes& payload) override;

private:
    // Answers one request; false when it was the last (the filter released).
    bool serve(const channel::Message& request);
    // Decodes op's request, lets f answer it, and sends the reply: f(request, reply,
    // &result) returns the fault's code, 0 when the filter returned.
    template <channel::Op op, class F>
    void answer(const channel::Message& request, F&& f);
    // The same, with the request and reply made by the caller (lists to fill or read).
    template <channel::Op op, class F>
    void answerWith(const channel::Message& request, typename channel::Shape<op>::Request& in,
                    typename channel::Shape<op>::Reply& out, F&& f);
    // Runs f under the guard; the fault's code, 0 when it returned.
    template <class F>
    DWORD guarded(F&& f);
    template <channel::Op op>
    void reply(HRESULT result, DWORD fault, const typename channel::Shape<op>::Reply& payload);
    void release();
    DWORD attachPage(const channel::AttachPageRequest& request, channel::AttachPageReply& shown, HRESULT* result);

    channel::Channel& line_;
    DWORD thread_;
    int depth_ = 0;
    bool ended_ = false;
    ComRef<IMfxFilterPlugin> filter_;
    ComRef<IMfxOutputConnect> connect_;
    ComRef<IPersistStream> persist_;
    ComRef<ISpecifyPropertyPages> pages_;
    Owner<HostContextProxy> host_;
    // The lists the filter is given, kept as the module keeps them in process.
    CallPath<EventListObject> blockLists_;
    CallPath<ShortEventListObject> liveLists_;
    // The page shown in the host's window, as the module's view shows one in process.
    PropertyPageView* page_ = nullptr;
    // The page's own top-level window, owned by the host's: Wine draws a child window only
    // for the process of its top-level window, so the page cannot be a child of the host's.
    HWND frame_ = nullptr;
    void closePage();
    // The last stream the filter was given, kept until the next state call for a filter
    // that holds on to it.
    Owner<MemoryStream> lentStream_;
};
