// Faults of the filter at every place the module calls it: the host never sees one,
// the results are the documented ones and the instance stays usable.
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>

#include "ModuleFixture.h"
#include "WarningCatcher.h"
#include "interfaces/ComExtras.h"
#include "testfilter/Emulation.h"

namespace {

using namespace fixture;
using Strings = std::vector<std::string>;


// A filter that refuses the host gives the same result whether it answers a failure
// or raises; only the raising rows need a real CPU.
class Attach : public InstanceTest {
protected:
    void refusedBy(HRESULT result, int32_t raise) {
        SCOPED_TRACE(testing::Message() << result << "/" << raise);
        control.SetResult(TfAttachHost, result);
        control.SetRaise(TfAttachHost, raise);
        WarningCatcher catcher;
        EXPECT_EQ(E_FAIL, instance->initialize(host->context()));
        EXPECT_EQ(catcher.boxes, 1);
        EXPECT_EQ(catcher.text, "Could not connect to MFX Event Filter!");
        EXPECT_EQ(catcher.caption, "palisander.dll");
        EXPECT_EQ(host->setActiveCalls(), 0);
        // Not initialised: the host's interfaces are not held.
        EXPECT_EQ(E_UNEXPECTED, instance->onEvent(events().newEvent(0, 0xB0, 1, 1)));
    }
    void attachesAgain() {
        control.SetResult(TfAttachHost, S_OK);
        control.SetRaise(TfAttachHost, TfRaiseNone);
        init();
        EXPECT_EQ(host->setActiveCalls(), 1);
    }
};

TEST_F(Attach, ARefusedAttachShowsTheWarningAndFails) {
    for (HRESULT result : {E_FAIL, S_FALSE}) refusedBy(result, TfRaiseNone);
    attachesAgain();
}

PAL_LEFT_OUT_RAISING_WHEN_EMULATED("Attach.AFaultingAttachShowsTheWarningAndFails");
TEST_F(Attach, AFaultingAttachShowsTheWarningAndFails) {
    for (int32_t raise : {TfRaiseAccessViolation, TfRaiseCxxSeh}) refusedBy(S_OK, raise);
    attachesAgain();
}

// Every case here raises in the filter.
PAL_LEFT_OUT_RAISING_WHEN_EMULATED("Faults.*");
class Faults : public InstanceTest {};

TEST_F(Faults, EveryPlaybackCallSiteIsGuarded) {
    struct Case {
        int32_t site;
        const char* name;
    } sites[] = {{TfBeginPlayback, "beginPlayback"}, {TfLoopPlayback, "loopPlayback"}, {TfEndPlayback, "endPlayback"},
                 {TfFilterEvents, "filterEvents"},   {TfFilterLiveEvents, "filterLiveEvents"}};
    init();
    MfxEvent loop = controllerRecord(0, 2, 2);
    control.AddOutput(TfLoopPlayback, &loop);
    control.AddAction(TfBeginPlayback, TfActionStartTimer, nullptr);
    for (int32_t kind : {TfRaiseAccessViolation, TfRaiseCxxSeh}) {
        for (const Case& c : sites) {
            SCOPED_TRACE(testing::Message() << c.name << " kind " << kind);
            control.SetRaise(c.site, kind);
            HostEvent live = events().newEvent(0, 0x90, 60, 100);
            events().markLive(live, true);
            send(events().newNote(10, 0, 60, 100, 5));
            EXPECT_EQ(S_OK, instance->process(0, 480, 0));
            EXPECT_EQ(S_OK, instance->cycleJump(0, 480));
            EXPECT_EQ(S_OK, instance->process(0, 480, 0));
            EXPECT_EQ(S_OK, instance->onEvent(live));
            events().discard(live);
            EXPECT_EQ(S_OK, instance->process(0, 0, 1));
            EXPECT_EQ(S_OK, instance->stop(480));
            EXPECT_EQ(S_OK, instance->process(0, 0, 1));
            EXPECT_EQ(S_OK, instance->process(0, 480, 0));
            control.SetRaise(c.site, TfRaiseNone);
            EXPECT_TRUE(events().balanced());
            // Usable afterwards: a note passes through in the next range.
            events().takeOutput();
            send(events().newNote(20, 0, 61, 100, 5));
            EXPECT_EQ(S_OK, instance->process(0, 480, 0));
            bool passed = false;
            for (const OutputRecord& r : events().takeOutput()) passed |= r.event.data1 == 61;
            EXPECT_TRUE(passed);
            instance->stop(480);
            instance->process(0, 0, 1);
            instance->process(0, 480, 0);
        }
    }
}

TEST_F(Faults, AFaultingFilterEventsKeepsTheLastEndAndSendsOnlyLoopOutput) {
    init();
    instance->process(0, 480, 0);  // last end 479
    MfxEvent loop = controllerRecord(0, 2, 2);
    control.AddOutput(TfLoopPlayback, &loop);
    instance->cycleJump(0, 480);
    control.SetRaise(TfFilterEvents, TfRaiseAccessViolation);
    events().takeOutput();
    instance->process(480, 960, 0);
    auto out = events().takeOutput();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].event.data1, 2u);
    control.SetRaise(TfFilterEvents, TfRaiseNone);
    control.ClearLog();
    instance->reposition(0);
    EXPECT_EQ(control.log({TfEndPlayback}), (Strings{"endPlayback(479)"}));
}

TEST_F(Faults, AFaultingLoopPlaybackDiscardsItsOutput) {
    init();
    instance->process(0, 480, 0);
    MfxEvent loop = controllerRecord(0, 2, 2);
    control.AddOutput(TfLoopPlayback, &loop);
    control.SetRaise(TfLoopPlayback, TfRaiseCxxSeh);  // raised before the output is added
    instance->cycleJump(0, 480);
    control.SetRaise(TfLoopPlayback, TfRaiseNone);
    events().takeOutput();
    control.SetMode(TfSwallow, 0);
    instance->process(0, 480, 0);
    EXPECT_TRUE(events().output().empty());
}

TEST_F(Faults, DetachAndSetEventOutputFaultsAreIgnored) {
    for (int32_t kind : {TfRaiseAccessViolation, TfRaiseCxxSeh}) {
        IMidiModule* other = module->create(CLSID_TestFilter1);
        ASSERT_NE(other, nullptr);
        control.SetRaise(TfSetEventOutput, kind);
        EXPECT_EQ(S_OK, other->initialize(host->context()));
        control.SetRaise(TfSetEventOutput, TfRaiseNone);
        control.SetRaise(TfDetachHost, kind);
        EXPECT_EQ(S_OK, other->terminate());
        control.SetRaise(TfDetachHost, TfRaiseNone);
        // The faulted filter kept its host context; it goes with the filter.
        EXPECT_EQ(0u, other->Release());
        EXPECT_EQ(host->refCount(), 1);
    }
    init();
    send(events().newNote(20, 0, 61, 100, 5));
    instance->process(0, 480, 0);
    EXPECT_EQ(events().output().size(), 1u);
}

TEST_F(Faults, AFaultInTheFiltersFinalReleaseStaysInside) {
    for (int32_t kind : {TfRaiseAccessViolation, TfRaiseCxxSeh}) {
        IMidiModule* other = module->create(CLSID_TestFilter1);
        ASSERT_NE(other, nullptr);
        ASSERT_EQ(S_OK, other->initialize(host->context()));
        send(events().newNote(20, 0, 61, 100, 5));
        other->onEvent(events().newNote(30, 0, 62, 100, 5));
        other->terminate();
        control.SetRaise(TfDestroy, kind);
        EXPECT_EQ(0u, other->Release());
        control.SetRaise(TfDestroy, TfRaiseNone);
    }
    // The first instance is unaffected.
    init();
    instance->process(0, 480, 0);
    EXPECT_EQ(control.log({TfFilterEvents}).size(), 1u);
}

}  // namespace

namespace {

// The helper processes a process started (by default this one), by process id.
std::vector<DWORD> ownHelpers(DWORD parent = GetCurrentProcessId()) {
    std::vector<DWORD> found;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return found;
    PROCESSENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry))
        if (entry.th32ParentProcessID == parent &&
            _strnicmp(entry.szExeFile, "palisander-filterhost", 21) == 0)
            found.push_back(entry.th32ProcessID);
    CloseHandle(snapshot);
    return found;
}

// When killSoon ended the process.
volatile DWORD killedAt = 0;

// Ends the process a moment after it was asked, as a user or a watchdog might.
DWORD WINAPI killSoon(void* pid) {
    Sleep(300);
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, DWORD(reinterpret_cast<uintptr_t>(pid)));
    if (process) {
        TerminateProcess(process, 9);
        killedAt = GetTickCount();
        CloseHandle(process);
    }
    return 0;
}

bool running(DWORD pid) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!process) return false;
    const bool alive = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return alive;
}

// A filter in a helper process that takes its helper down, hangs it, or turns on its host
// from inside it costs the host that one instance at most: the host's call ends within the
// call limit and a second, as a fault in process would end it, the user is told once,
// later calls fail at once, the host's account stays clean, and the next instance works.
PAL_LEFT_OUT_WHEN_EMULATED("HelperFailures.*",
                           "each helper is a 32-bit process the emulator needs about a minute and a half to start");
class HelperFailures : public InstanceTest {
protected:
    Hosting filterHosting() const override { return hosting() == Hosting::InProcess ? Hosting::Isolated : hosting(); }
    // The page, for the rows that show it.
    void registerMore() override {
        ASSERT_EQ(S_OK, registerClass(control, CLSID_TestFilterPage1, "Test Filter Page 1",
                                         TfRegClassKey | TfRegName | TfRegInproc));
    }
    // Each warning's thread holds the module until its box has gone: the next test loads afresh.
    void TearDown() override {
        InstanceTest::TearDown();
        unregisterClass(control, CLSID_TestFilterPage1);
        for (int waited = 0; waited < 200 && GetModuleHandleA("palisander.dll"); ++waited) Sleep(10);
        EXPECT_EQ(GetModuleHandleA("palisander.dll"), nullptr);
    }
};

// A top-level window of the test's, as a host's editor window.
HWND hostWindow() {
    static HWND window = [] {
        WNDCLASSA wc{};
        wc.lpfnWndProc = DefWindowProcA;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = "HelperFailuresHost";
        RegisterClassA(&wc);
        HWND w = CreateWindowExA(0, wc.lpszClassName, "host", WS_OVERLAPPEDWINDOW, 10, 10, 400, 300, nullptr, nullptr,
                                 wc.hInstance, nullptr);
        ShowWindow(w, SW_SHOW);
        return w;
    }();
    return window;
}

TEST_F(HelperFailures, TheHostPlaysOnWhateverTheHelperDoes) {
    // What the host does to meet the filter's doing.
    enum class Drive { Process, ProcessTwice, Live, Save, ShowPage };
    enum class Ends { No, Yes, Maybe };
    struct Case {
        const char* name;
        const char* script;
        Drive drive;
        Ends ends;
        bool byLimit;      // noticed only when the call limit ran out
        bool told;         // the user hears of it
        bool killFromOutside;
    } cases[] = {
        {"access violation", "raise filterEvents av", Drive::Process, Ends::No, false, false, false},
        {"stack overflow", "misbehave filterEvents overflow", Drive::Process, Ends::No, false, false, false},
        {"heap corrupted, then a fault", "raise filterEvents corrupt", Drive::Process, Ends::Maybe, false, false, false},
        {"exit", "raise filterEvents exit", Drive::Process, Ends::Yes, false, true, false},
        {"sudden end", "raise filterEvents die", Drive::Process, Ends::Yes, false, true, false},
        {"hang", "raise filterEvents hang", Drive::Process, Ends::Yes, true, true, false},
        {"killed from outside during process", "stall filterEvents 3000", Drive::Process, Ends::Yes, false, true, true},
        {"live call ends its process", "raise filterLiveEvents die", Drive::Live, Ends::Yes, false, true, false},
        {"garbage over its mapped sections", "misbehave filterEvents scribble", Drive::Process, Ends::Yes, false, true, false},
        {"asks its host in a loop", "misbehave filterEvents askloop", Drive::Process, Ends::Yes, true, true, false},
        {"moves its ring's positions", "misbehave filterEvents ringmove", Drive::ProcessTwice, Ends::Yes, false, true, false},
        {"names the host's window as its page", "misbehave page.Activate forgepage", Drive::ShowPage, Ends::Yes, false, true, false},
        {"a state larger than a message may carry", "save huge", Drive::Save, Ends::No, false, true, false},
    };
    const int kCallLimitMs = 1500;
    setHelperCallLimit(kCallLimitMs);
    init();
    const long hostRefs = host->refCount();
    int32_t beside = 0;  // where the instance beside plays
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        control.Reset();
        const std::vector<DWORD> before = ownHelpers();
        IMidiModule* doomed = module->create(CLSID_TestFilter1);
        ASSERT_NE(doomed, nullptr);
        DWORD helper = 0;
        for (DWORD pid : ownHelpers())
            if (std::find(before.begin(), before.end(), pid) == before.end()) helper = pid;
        ASSERT_NE(helper, 0u);
        ASSERT_EQ(S_OK, doomed->initialize(host->context()));
        const auto give = [&](HostEvent e) {
            doomed->onEvent(e);
            events().discard(e);
        };
        give(events().newNote(10, 0, 60, 100, 5));
        ASSERT_EQ(0, control.RunScript(c.script));
        HANDLE killer = nullptr;
        if (c.killFromOutside)
            killer = CreateThread(nullptr, 0, &killSoon, reinterpret_cast<void*>(uintptr_t(helper)), 0, nullptr);
        WarningCatcher catcher;
        ComRef<IModuleView> view;
        if (c.drive == Drive::ShowPage) {
            ComRef<IViewFactory> views(query<IViewFactory>(doomed, hostid::IViewFactory));
            ASSERT_TRUE(views);
            ASSERT_EQ(0, views->createView("propertyPages", nullptr, view.put()));
            ASSERT_TRUE(view);
        }
        // The host's call, or calls, that meet the filter's doing.
        DWORD started = GetTickCount(), took = 0;
        switch (c.drive) {
        case Drive::ProcessTwice:
            EXPECT_EQ(S_OK, doomed->process(0, 480, 0));
            EXPECT_LT(GetTickCount() - started, DWORD(kCallLimitMs + 1000));
            started = GetTickCount();
            EXPECT_EQ(S_OK, doomed->process(480, 960, 0));
            break;
        case Drive::Process: EXPECT_EQ(S_OK, doomed->process(0, 480, 0)); break;
        case Drive::Live: {
            HostEvent live = events().newEvent(0, 0x90, 61, 100);
            events().markLive(live, true);
            EXPECT_EQ(S_OK, doomed->onEvent(live));
            events().discard(live);
            break;
        }
        case Drive::Save: {
            ComRef<IStatePersistence> state(query<IStatePersistence>(doomed, hostid::IStatePersistence));
            ASSERT_TRUE(state);
            int32_t size = int32_t(0xCAFECAFE);
            EXPECT_EQ(1, state->getState(nullptr, &size));
            break;
        }
        case Drive::ShowPage: EXPECT_EQ(E_FAIL, view->attachToParent(hostWindow())); break;
        }
        took = GetTickCount() - started;
        EXPECT_LT(took, DWORD(kCallLimitMs + 1000));
        if (killer) {
            WaitForSingleObject(killer, INFINITE);
            CloseHandle(killer);
            // Informative: how long the host's call went on after its helper was gone.
            std::printf("the call ended %ld ms after the helper was killed\n", long(started + took - killedAt));
        }
        if (view) {
            EXPECT_EQ(S_OK, view->detachFromParent());
            view.reset();
        }
        control.Reset();
        for (int waited = 0; waited < 100 && running(helper); ++waited) Sleep(20);
        const bool ended = !running(helper);
        SCOPED_TRACE(testing::Message() << "the call took " << took << " ms; the helper " << (ended ? "ended" : "lives"));
        if (c.ends == Ends::Yes) EXPECT_TRUE(ended);
        if (c.ends == Ends::No) EXPECT_FALSE(ended);
        if (c.byLimit) EXPECT_GE(took + 50, DWORD(kCallLimitMs));
        if (!c.byLimit && c.ends != Ends::No) EXPECT_LT(took, DWORD(kCallLimitMs));
        if (c.told || ended) {
            // Told once, without holding up the call.
            EXPECT_TRUE(catcher.waitForAside(1, 10000));
            EXPECT_EQ(catcher.boxes, 0);
            EXPECT_NE(catcher.asideText.find("\"Test Filter 1\""), std::string::npos) << catcher.asideText;
            if (ended) EXPECT_NE(catcher.asideText.find("exit code 0x"), std::string::npos) << catcher.asideText;
        }
        if (ended) {
            // Later calls fail at once.
            started = GetTickCount();
            give(events().newNote(20, 0, 62, 100, 5));
            EXPECT_EQ(S_OK, doomed->process(480, 960, 0));
            EXPECT_EQ(S_OK, doomed->stop(960));
            EXPECT_LT(GetTickCount() - started, 1000u);
        } else {
            // A helper that lives still plays.
            control.Reset();
            events().takeOutput();
            give(events().newNote(1000, 0, 63, 100, 5));
            EXPECT_EQ(S_OK, doomed->process(960, 1440, 0));
            bool passed = false;
            for (const OutputRecord& r : events().takeOutput()) passed |= r.event.data1 == 63;
            EXPECT_TRUE(passed);
        }
        EXPECT_FALSE(catcher.waitForAside(c.told || ended ? 2 : 1, 300));
        EXPECT_EQ(S_OK, doomed->terminate());
        EXPECT_EQ(0u, doomed->Release());
        EXPECT_TRUE(events().balanced());
        EXPECT_EQ(host->refCount(), hostRefs);
        // The instance beside it plays on.
        events().takeOutput();
        send(events().newNote(beside + 30, 0, 61, 100, 5));
        EXPECT_EQ(S_OK, instance->process(beside, beside + 479, 0));
        beside += 480;
        bool passed = false;
        for (const OutputRecord& r : events().takeOutput()) passed |= r.event.data1 == 61;
        EXPECT_TRUE(passed);
        EXPECT_TRUE(events().balanced());
    }
    IMidiModule* next = module->create(CLSID_TestFilter1);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(S_OK, next->initialize(host->context()));
    EXPECT_EQ(S_OK, next->terminate());
    EXPECT_EQ(0u, next->Release());
    EXPECT_EQ(control.counts().filtersAlive, 1);
}

// A host that is killed while its filter hangs in a call takes the helper with it: the
// helper watches the host on a thread of its own, not only while it waits on the line.
TEST_F(HelperFailures, AHelperEndsWithItsKilledHostEvenWhileItsFilterHangs) {
    setHelperCallLimit(600000);  // the module itself must not end the helper first
    control.SetRaise(TfFilterLiveEvents, TfRaiseHang);
    std::string line = "\"" + besideProgram("palisander-host.exe") + "\" live --filter \"Test Filter 1\" --for 60s 90 3C 64";
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION host = {};
    ASSERT_TRUE(CreateProcessA(nullptr, &line[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                               &startup, &host));
    CloseHandle(host.hThread);
    const DWORD until = GetTickCount() + 60000;
    while (control.log({TfFilterLiveEvents}).empty() && GetTickCount() < until &&
           WaitForSingleObject(host.hProcess, 50) == WAIT_TIMEOUT) {
    }
    const std::vector<DWORD> helpers = ownHelpers(host.dwProcessId);
    ASSERT_FALSE(control.log({TfFilterLiveEvents}).empty()) << "the filter never got its live event";
    ASSERT_EQ(helpers.size(), 1u);
    TerminateProcess(host.hProcess, 9);
    WaitForSingleObject(host.hProcess, 5000);
    CloseHandle(host.hProcess);
    const DWORD killed = GetTickCount();
    while (running(helpers[0]) && GetTickCount() - killed < 5000) Sleep(10);
    const bool ended = !running(helpers[0]);
    EXPECT_TRUE(ended) << "the helper outlived its host";
    if (!ended) {
        HANDLE orphan = OpenProcess(PROCESS_TERMINATE, FALSE, helpers[0]);
        if (orphan) TerminateProcess(orphan, 9), CloseHandle(orphan);
    }
    control.Reset();
}

}  // namespace
