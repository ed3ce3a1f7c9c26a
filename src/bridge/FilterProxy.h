// An MFX filter that runs in a helper process, as the module's instance sees it: the
// filter's interfaces, each call sent over the channel and answered there, the filter's
// calls back to its host answered here with the host's real answers while the call
// waits. A fault of the filter over there is raised again here, so the instance's guard
// meets it as it meets a filter's fault in process; a helper that dies, breaks the line,
// or does not end a call within the call limit, fails that call as a fault and every
// later one at once.
//
// Everything one host call does counts against one deadline: waiting for another
// thread's call, the request, every call back it answers, every queued item it
// delivers. Nothing the helper writes is read twice, and while a call holds the line no
// exception leaves it: the host's own code runs under the guard here, so the line is
// always given back.
#pragma once

#include <windows.h>

#include <string>

#include "FilterHosting.h"
#include "bridge/HelperHost.h"
#include "ipc/Line.h"
#include "ipc/Messages.h"
#include "services/RecordList.h"
#include "editor/RemotePages.h"
#include "host/ComObject.h"
#include "ComIds.h"
#include "MfxInterfaces.h"

// The code raised for a call that the helper did not answer: it ended, broke the
// channel or ran out of time.
constexpr DWORD kHelperGoneCode = 0xE0484C50;

class FilterProxy : public ComObject<FilterProxy, lifetime::Counted, IMfxFilterPlugin, IMfxOutputConnect,
                                     IPersistStream>,
                    public RemotePages,
                    public HelperMember {
public:
    // Starts a helper of the hosting's architecture and creates the filter there. Null
    // when that failed, with the reason in *why (the filter's own result when the
    // helper could not create it). Count 1.
    static FilterProxy* create(const GUID& clsid, const char* name, const FilterHosting& hosting, HRESULT* why);
    ~FilterProxy() override;

    static const InterfaceSlot* interfaceTable();
    bool answers(const void* id) const;

    // IMfxFilterPlugin
    HRESULT STDMETHODCALLTYPE attachHost(IUnknown* host) override;
    HRESULT STDMETHODCALLTYPE detachHost() override;
    HRESULT STDMETHODCALLTYPE beginPlayback(int32_t time, IMfxEventList* out) override;
    HRESULT STDMETHODCALLTYPE loopPlayback(int32_t restart, int32_t end, IMfxEventList* out) override;
    HRESULT STDMETHODCALLTYPE endPlayback(int32_t time, IMfxEventList* out) override;
    HRESULT STDMETHODCALLTYPE filterEvents(int32_t first, int32_t last, IMfxEventList* in,
                                           IMfxEventList* out) override;
    HRESULT STDMETHODCALLTYPE filterLiveEvents(IMfxShortEventList* in, IMfxShortEventList* out) override;
    // IMfxOutputConnect
    HRESULT STDMETHODCALLTYPE setEventOutput(IMfxEventOutput* output) override;
    // IPersistStream
    HRESULT STDMETHODCALLTYPE GetClassID(CLSID* out) override;
    HRESULT STDMETHODCALLTYPE IsDirty() override;
    HRESULT STDMETHODCALLTYPE Load(IStream* stream) override;
    HRESULT STDMETHODCALLTYPE Save(IStream* stream, BOOL clearDirty) override;
    HRESULT STDMETHODCALLTYPE GetSizeMax(ULARGE_INTEGER* size) override;

    // RemotePages: the filter's property page, measured and shown in the helper. These
    // answer failures rather than raise: the host calls a view outside any guard.
    bool hasPropertyPages() const { return interfaces_ & ipc::kHasPropertyPages; }
    bool probePageSize(int32_t* width, int32_t* height) override;
    HRESULT attachPage(HWND parent, DWORD* thread, HWND* frame) override;
    HRESULT detachPage() override;
    uint32_t generation() const override { return generation_; }
    void hold() override { AddRef(); }
    void letGo() override { Release(); }

    // What the filter sent from its own threads outside any call, to the host now: the
    // instance's idle calls bring it when nothing else goes to the helper.
    void deliverPending();
    // A real-time call is about to come (the host is handing over a block's events): a
    // helper asleep is woken now, so that it is awake for it.
    void expectCall();

    // Whether the helper still serves calls; its process, for tests and the host's tools.
    bool alive() const { return dead_ == 0; }
    // Alive, and not being started again.
    bool ready() const { return dead_ == 0 && restarting_ == 0; }
    DWORD helperProcessId() const { return helper_ ? helper_->id() : 0; }
    // HelperMember: the helper ended, perhaps outside any call.
    void helperEnded() override { lost("its helper process ended", false); }
    // How many of its helpers have stopped: the instance ends the notes the filter left
    // sounding when this moves.
    LONG stops() const { return stops_; }

private:
    FilterProxy(const GUID& clsid, const char* name, const FilterHosting& hosting);
    // Starts a helper and makes the filter in it; the lanes are this thread's.
    HRESULT start();
    // After a stop, on the module's own thread: a new helper, and in it the filter as the
    // host last had it: attached, its output connected, its state, its timer, its place in
    // the song. Real-time calls fail at once meanwhile; the others wait.
    static void restartJob(void* self);
    void restart();
    // Lets go of the helper it runs in (the last of its instances ends it).
    void leaveHelper();
    bool replay();
    // The host is told once that the filter came back, or once that it stopped for good.
    void scheduleRestart();
    void stoppedForGood(const char* why);
    void log(const char* what);
    // The newest state the host gave, the filter saved, or the page left.
    void keepState(const uint8_t* data, size_t size);

    // The line, taken by one thread at a time: a host may call the editor on one thread
    // while it plays on another, and the helper serves one call after the other. Calls
    // that nest on one thread pass; a thread waits no longer than its deadline.
    class LineLock {
    public:
        bool take(const ipc::Deadline& deadline);
        void give();

    private:
        SRWLOCK lock_ = SRWLOCK_INIT;
        CONDITION_VARIABLE freed_ = CONDITION_VARIABLE_INIT;
        DWORD owner_ = 0;
        int count_ = 0;
    };

    // What one call came to: the filter's result, or the code of the fault that ended it.
    struct Outcome {
        HRESULT result;
        DWORD fault;
    };
    static constexpr Outcome kGone = {E_UNEXPECTED, kHelperGoneCode};

    // One host call on a lane: its line taken, the deadline set (by the outermost call of
    // a thread), the depth counted. Ends with close(), which gives the line back.
    bool open(ipc::Lane lane, const ipc::Deadline& deadline);
    void close(ipc::Lane lane);
    // Sends op's request on its lane and serves the filter's calls back until its reply,
    // decoded into *reply. False when the helper is gone, broke the line or ran out of
    // time (the call is then a fault). Only between open and close of op's lane.
    template <ipc::Op op>
    bool call(const typename ipc::Shape<op>::Request& request, typename ipc::Shape<op>::Reply* reply,
              Outcome* outcome);
    bool exchange(ipc::Lane lane, ipc::Op op, ipc::Message* reply);
    void serveCallback(ipc::Lane lane, const ipc::Message& request, ipc::Bytes& answer);
    template <ipc::Op op, class F>
    bool answer(ipc::PayloadReader& r, ipc::PayloadWriter& w, HRESULT* result, F&& f);
    // What the filter sent from its own threads since the last call, to the host now; a
    // drain already under way on another thread, or further up this one, is left to finish it.
    void deliverQueued();
    void sendToHost(const MfxEvent& record);
    // The helper is gone: it is ended first, then what it left is delivered (within a
    // host's call only: the host is not called from other threads), it is logged, and it
    // is started again or stopped for good.
    void lost(const char* how, bool inCall = true);
    // A playback call with records in its reply that go to out.
    Outcome playback(ipc::Op op, int32_t a, int32_t b, IMfxEventList* out);
    // The instance's guard meets a fault here: raised as the last thing of a method,
    // when nothing of the method's needs destroying and the line is given back.
    static HRESULT finish(Outcome outcome);
    // Tells the user once that the filter asked for more room than a message may have.
    void tellRefusedRoom();
    // Lets the host context and what was asked of it go.
    void dropHost();

    GUID clsid_;
    std::string name_;
    FilterHosting hosting_;
    uint32_t interfaces_ = 0;
    HelperHost* helper_ = nullptr;
    volatile LONG dead_ = 0;
    volatile LONG stops_ = 0;
    volatile LONG restarting_ = 0;
    uint32_t generation_ = 0;
    bool firstStart_ = false;  // a helper that fails to start at first is not the filter's doing
    DWORD restarter_ = 0;      // the thread starting it again
    char lastStop_[300] = {};
    bool toldBack_ = false;
    bool toldForGood_ = false;
    bool toldRoom_ = false;
    // When the last restarts were, for the budget of a few a minute.
    static const int kRestartsKept = 100;
    DWORD restartedAt_[kRestartsKept] = {};
    int restarts_ = 0;
    // What a new helper's filter is given to be as the last one was.
    ipc::Bytes lastState_;
    bool haveState_ = false;
    int timerOn_ = -1;  // the last switch the filter made: -1 none, 0 off, 1 on
    bool nudged_ = false;  // the helper was woken for the block under way
    bool playing_ = false;
    int32_t position_ = 0;
    bool timedOut_ = false;
    DWORD callLimit_ = 10000;
    DWORD startLimit_ = 120000;
    // The host context the filter was attached to, and what it answers.
    ComRef<IUnknown> host_;
    ComRef<IMfxTempoQuery> tempo_;
    ComRef<IMfxMeterQuery> meter_;
    ComRef<IMfxKeyQuery> key_;
    ComRef<IMfxTimerControl> timer_;
    ComRef<IMfxHostProperties> properties_;
    ComRef<IMfxEventOutput> hostOutput_;
    ComRef<IMfxEventOutput> output_;  // given by setEventOutput
    // Per depth of call: the reply read and the answer written, reused; nested calls
    // come when the host calls the instance again from inside a call back.
    static const int kMaxDepth = 16;
    struct Level {
        ipc::Message reply;
        ipc::Bytes out;
    };
    struct LaneState {
        ipc::Line line;
        LineLock lock;
        // The outermost call's deadline; calls the host makes from inside it share it.
        ipc::Deadline deadline = ipc::Deadline::never();
        Level levels[kMaxDepth];
        int depth = 0;
    };
    LaneState lanes_[2];
    LaneState& lane(ipc::Lane which) { return lanes_[int(which)]; }
    // The calling thread's priority, carried to the helper's real-time lane; read now and
    // then, as reading it asks the system.
    int32_t priority_ = THREAD_PRIORITY_NORMAL;
    DWORD priorityReadAt_ = 0;
    // The ring lies in the real-time lane's section; one drain at a time.
    SRWLOCK ringLock_ = SRWLOCK_INIT;
    ipc::Bytes ring_;     // what the ring held, copied out once
    ipc::Bytes stateIn_;  // the state Load reads from the host's stream
};
