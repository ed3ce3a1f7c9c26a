// Faults of the filter at every place the module calls it: the host never sees one,
// the results are the documented ones and the instance stays usable.
#include <tlhelp32.h>

#include <algorithm>
#include <tuple>
#include <cstdio>

#include "ModuleFixture.h"
#include "WarningCatcher.h"
#include "ComIds.h"
#include "testfilter/Emulation.h"
#include "Win.h"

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
    UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return found;
    PROCESSENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32First(snapshot.get(), &entry); more; more = Process32Next(snapshot.get(), &entry))
        if (entry.th32ParentProcessID == parent &&
            _strnicmp(entry.szExeFile, "palisander-filterhost", 21) == 0)
            found.push_back(entry.th32ProcessID);
    return found;
}

// When killSoon ended the process.
volatile DWORD killedAt = 0;

bool running(DWORD pid) {
    UniqueHandle process(OpenProcess(SYNCHRONIZE, FALSE, pid));
    return process && WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

// A filter in a helper process that takes its helper down, hangs it, or turns on its host
// from inside it costs the host nothing but that call: the call ends within the call limit
// and a second, as a fault in process would end it; the filter comes back in a new helper
// with its state within a second; every note it left sounding is ended; the user is told
// once; the module's log has the line; the host's account stays clean, and the instance
// beside it plays on. A filter that keeps stopping stays stopped.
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

// Ends the helper a moment after it was asked, its filter's stall taken off first, as a
// user or a watchdog might.
struct Killer {
    TestFilterControl* control;
    const char* site;
    DWORD helper;
    static DWORD WINAPI run(void* p) {
        auto* k = static_cast<Killer*>(p);
        Sleep(300);
        k->control->RunScript((std::string("stall ") + k->site + " 0").c_str());
        UniqueHandle process(OpenProcess(PROCESS_TERMINATE, FALSE, k->helper));
        if (process) {
            TerminateProcess(process.get(), 9);
            killedAt = GetTickCount();
        }
        return 0;
    }
};

enum class Drive { Process, ProcessTwice, Live, Save, Load, ShowPage };
const char* siteOf(Drive d) {
    switch (d) {
    case Drive::Live: return "filterLiveEvents";
    case Drive::Save: return "Save";
    case Drive::Load: return "Load";
    case Drive::ShowPage: return "page.Activate";
    default: return "filterEvents";
    }
}

struct Row {
    std::string name;
    std::string script;  // what the filter does; "kill": it stalls and is killed from outside
    Drive drive;
    bool stops;    // its helper ends
    bool byLimit;  // noticed only when the call limit ran out
    bool told;     // the user hears of it even when the helper lives
};

PAL_LEFT_OUT_WHEN_EMULATED("HelperFailures.*",
                           "each helper is a 32-bit process the emulator needs about a minute and a half to start");
class HelperFailures : public InstanceTest {
protected:
    Hosting filterHosting() const override { return hosting() == Hosting::InProcess ? Hosting::Isolated : hosting(); }
    // The page, for the rows that show it; a log of this test's own.
    void registerMore() override {
        ASSERT_EQ(S_OK, registerClass(control, CLSID_TestFilterPage1, "Test Filter Page 1",
                                         TfRegClassKey | TfRegName | TfRegInproc));
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        logHome = std::wstring(temp) + L"pal-helper-failures-" + std::to_wstring(GetCurrentProcessId());
        CreateDirectoryW(logHome.c_str(), nullptr);
        GetEnvironmentVariableW(L"LOCALAPPDATA", savedHome, MAX_PATH);
        SetEnvironmentVariableW(L"LOCALAPPDATA", logHome.c_str());
        DeleteFileW((logHome + L"\\Palisander\\palisander.log").c_str());
    }
    // Each warning's thread holds the module until its box has gone: the next test loads afresh.
    void TearDown() override {
        InstanceTest::TearDown();
        unregisterClass(control, CLSID_TestFilterPage1);
        for (int waited = 0; waited < 200 && GetModuleHandleA("palisander.dll"); ++waited) Sleep(10);
        EXPECT_EQ(GetModuleHandleA("palisander.dll"), nullptr);
        setRestarts(-1);
        SetEnvironmentVariableW(L"LOCALAPPDATA", savedHome[0] ? savedHome : nullptr);
    }
    // "Helper Restarts" in the module's key (-1: the default).
    void setRestarts(int n) {
        if (n >= 0)
            setText(kModuleKey, "Helper Restarts", std::to_string(n).c_str());
        else if (RegKey key; key.open(HKEY_LOCAL_MACHINE, kModuleKey, KEY_SET_VALUE) == ERROR_SUCCESS)
            key.deleteValue("Helper Restarts");
    }
    // The lines of the module's log that mention text.
    std::vector<std::string> logged(const char* text) {
        std::vector<std::string> lines;
        UniqueHandle f(CreateFileW((logHome + L"\\Palisander\\palisander.log").c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                   nullptr));
        if (!f) return lines;
        std::string all(1 << 20, '\0');
        DWORD got = 0;
        ReadFile(f.get(), &all[0], DWORD(all.size()), &got, nullptr);
        all.resize(got);
        const std::string pid = "\tpid " + std::to_string(GetCurrentProcessId()) + "\t";
        for (size_t at = 0, end; at < all.size(); at = end + 1) {
            end = all.find('\n', at);
            if (end == std::string::npos) end = all.size();
            const std::string line = all.substr(at, end - at);
            if (line.find(pid) != std::string::npos && line.find(text) != std::string::npos) lines.push_back(line);
        }
        return lines;
    }
    // A new instance of the test filter, initialised, given a state, and playing: a live
    // note and a timed note without a duration sounding.
    IMidiModule* playingInstance(DWORD* helper) {
        const std::vector<DWORD> before = ownHelpers();
        IMidiModule* m = module->create(CLSID_TestFilter1);
        if (!m) return nullptr;
        for (DWORD pid : ownHelpers())
            if (std::find(before.begin(), before.end(), pid) == before.end()) *helper = pid;
        EXPECT_EQ(S_OK, m->initialize(host->context()));
        ComRef<IStatePersistence> state(query<IStatePersistence>(m, hostid::IStatePersistence));
        EXPECT_TRUE(state);
        if (state) EXPECT_EQ(0, state->setState(kState, sizeof kState));
        EXPECT_EQ(0, control.RunScript("output filterEvents 90 3C 64"));
        HostEvent live = events().newEvent(0, 0x90, 61, 100);
        events().markLive(live, true);
        m->onEvent(live);
        events().discard(live);
        m->process(0, 480, 0);
        return m;
    }
    // Plays blocks until a note passes through the filter, for at most ms; true when one did.
    bool playsAgain(IMidiModule* m, int32_t& at, DWORD ms) {
        const DWORD started = GetTickCount();
        // What came out before is another call's.
        const size_t earlier = events().output().size();
        do {
            HostEvent note = events().newNote(at + 10, 0, 70, 100, 5);
            m->onEvent(note);
            events().discard(note);
            m->process(at, at + 480, 0);
            m->process(0, 0, 1);
            at += 480;
            const std::vector<OutputRecord> out = events().output();
            for (size_t i = earlier; i < out.size(); ++i)
                if (out[i].event.data1 == 70) return true;
            Sleep(20);
        } while (GetTickCount() - started < ms);
        return false;
    }
    // Whether the host got a note-off for the live note and for the timed one.
    ::testing::AssertionResult notesEnded() {
        bool live = false, timed = false;
        for (const OutputRecord& r : events().output()) {
            const bool off = r.event.kind == 0x80 || (r.event.kind == 0x90 && r.event.data2 == 0);
            live |= off && r.how == OutputKind::Now && r.event.data1 == 61;
            timed |= off && r.how == OutputKind::Timed && r.event.data1 == 0x3C;
        }
        if (live && timed) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "note-offs: live " << live << ", timed " << timed;
    }
    // Once the filter is back, its state is the one given before it stopped.
    ::testing::AssertionResult stateBack() {
        const std::vector<uint8_t> loaded = control.loadedBytes();
        if (loaded == std::vector<uint8_t>(kState, kState + sizeof kState)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the filter last loaded " << loaded.size() << " bytes";
    }

    // Each row: a new instance playing, the filter's doing met by the host's call, and
    // what the host must see afterwards.
    void run(const std::vector<Row>& rows) {
        const int kCallLimitMs = 1500;
        setHelperCallLimit(kCallLimitMs);
        init();
        const long hostRefs = host->refCount();
        int32_t beside = 0;  // where the instance beside plays
        for (const Row& c : rows) {
            SCOPED_TRACE(c.name);
            control.Reset();
            events().takeOutput();
            DWORD helper = 0;
            IMidiModule* doomed = playingInstance(&helper);
            ASSERT_NE(doomed, nullptr);
            ASSERT_NE(helper, 0u);
            WarningCatcher catcher;
            ComRef<IModuleView> view;
            if (c.drive == Drive::ShowPage) {
                ComRef<IViewFactory> views(query<IViewFactory>(doomed, hostid::IViewFactory));
                ASSERT_TRUE(views);
                ASSERT_EQ(0, views->createView("propertyPages", nullptr, view.put()));
                ASSERT_TRUE(view);
            }
            const bool kill = c.script == "kill";
            ASSERT_EQ(0, control.RunScript(kill ? (std::string("stall ") + siteOf(c.drive) + " 3000").c_str() : c.script.c_str()));
            Killer killer{&control, siteOf(c.drive), helper};
            UniqueHandle killing(kill ? CreateThread(nullptr, 0, &Killer::run, &killer, 0, nullptr) : nullptr);
            events().takeOutput();
            // The host's call, or calls, that meet the filter's doing.
            DWORD started = GetTickCount();
            switch (c.drive) {
            case Drive::ProcessTwice:
                EXPECT_EQ(S_OK, doomed->process(480, 960, 0));
                EXPECT_LT(GetTickCount() - started, DWORD(kCallLimitMs + 1000));
                started = GetTickCount();
                EXPECT_EQ(S_OK, doomed->process(960, 1440, 0));
                break;
            case Drive::Process: EXPECT_EQ(S_OK, doomed->process(480, 960, 0)); break;
            case Drive::Live: {
                HostEvent live = events().newEvent(0, 0x90, 62, 100);
                events().markLive(live, true);
                EXPECT_EQ(S_OK, doomed->onEvent(live));
                events().discard(live);
                break;
            }
            case Drive::Save: {
                ComRef<IStatePersistence> state(query<IStatePersistence>(doomed, hostid::IStatePersistence));
                int32_t size = int32_t(0xCAFECAFE);
                EXPECT_EQ(1, state->getState(nullptr, &size));
                break;
            }
            case Drive::Load: {
                ComRef<IStatePersistence> state(query<IStatePersistence>(doomed, hostid::IStatePersistence));
                const uint8_t other[3] = {'N', 'E', 'W'};
                EXPECT_EQ(1, state->setState(other, sizeof other));
                break;
            }
            case Drive::ShowPage: EXPECT_EQ(E_FAIL, view->attachToParent(hostWindow())); break;
            }
            const DWORD took = GetTickCount() - started;
            EXPECT_LT(took, DWORD(kCallLimitMs + 1000));
            // Once is enough: the filter that comes back behaves.
            const std::string site = siteOf(c.drive);
            control.RunScript(("raise " + site + " none; misbehave " + site + " none; stall " + site + " 0; save bytes").c_str());
            if (killing) {
                WaitForSingleObject(killing.get(), INFINITE);
                // Informative: how long the host's call went on after its helper was gone.
                std::printf("the call ended %ld ms after the helper was killed\n", long(started + took - killedAt));
            }
            if (view) {
                EXPECT_EQ(S_OK, view->detachFromParent());
                view.reset();
            }
            const DWORD failed = GetTickCount();
            for (int waited = 0; waited < 100 && running(helper); ++waited) Sleep(20);
            const bool ended = !running(helper);
            SCOPED_TRACE(testing::Message() << "the call took " << took << " ms; the helper " << (ended ? "ended" : "lives"));
            EXPECT_EQ(ended, c.stops);
            if (c.byLimit) EXPECT_GE(took + 50, DWORD(kCallLimitMs));
            if (!c.byLimit && c.stops) EXPECT_LT(took, DWORD(kCallLimitMs));
            // It plays again within a second, in a new helper if it stopped, with its state.
            int32_t at = 2000;
            EXPECT_TRUE(playsAgain(doomed, at, 1000 - std::min<DWORD>(GetTickCount() - failed, 900)))
                << "not playing again within a second";
            if (c.stops) {
                EXPECT_TRUE(stateBack());
                EXPECT_TRUE(notesEnded());
                EXPECT_EQ(ownHelpers().size(), 2u);  // its new one, and the one of the instance beside
            }
            if (c.stops || c.told) {
                // Told once, without holding up the call.
                EXPECT_TRUE(catcher.waitForAside(1, 10000));
                EXPECT_EQ(catcher.boxes, 0);
                EXPECT_NE(catcher.asideText.find("\"Test Filter 1\""), std::string::npos) << catcher.asideText;
                if (c.stops) {
                    EXPECT_NE(catcher.asideText.find("exit code 0x"), std::string::npos) << catcher.asideText;
                    EXPECT_NE(catcher.asideText.find("started again with its settings"), std::string::npos) << catcher.asideText;
                    EXPECT_FALSE(logged("stopped: ").empty());
                    EXPECT_FALSE(logged("started again with its settings").empty());
                }
            }
            EXPECT_FALSE(catcher.waitForAside(c.stops || c.told ? 2 : 1, 300));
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

    static constexpr uint8_t kState[6] = {'S', 'T', 'A', 'T', 'E', 1};
    std::wstring logHome;
    wchar_t savedHome[MAX_PATH] = {};
};

TEST_F(HelperFailures, TheHostPlaysOnWhateverTheHelperDoes) {
    run({
        {"access violation", "raise filterEvents av", Drive::Process, false, false, false},
        {"stack overflow", "misbehave filterEvents overflow", Drive::Process, false, false, false},
        {"garbage over its mapped sections", "misbehave filterEvents scribble", Drive::Process, true, false, false},
        {"asks its host in a loop", "misbehave filterEvents askloop", Drive::Process, true, true, false},
        {"moves its ring's positions", "misbehave filterEvents ringmove", Drive::ProcessTwice, true, false, false},
        {"names the host's window as its page", "misbehave page.Activate forgepage", Drive::ShowPage, true, false, false},
        {"a state larger than a message may carry", "save huge", Drive::Save, false, false, true},
    });
}

// Each way a helper ends, during each kind of call.
TEST_F(HelperFailures, AStoppedFilterComesBackWithItsStateAndEndsItsNotes) {
    struct Way {
        const char* name;
        const char* raise;  // null: killed from outside
        bool byLimit;
    } ways[] = {
        {"a fault no guard catches", "threadav", false}, {"exit", "exit", false},
        {"heap overrun", "die", false},                  {"stack overflow", "threadoverflow", false},
        {"kill", nullptr, false},                        {"hang past the limit", "hang", true},
    };
    const Drive drives[] = {Drive::Process, Drive::Live, Drive::Save, Drive::Load, Drive::ShowPage};
    std::vector<Row> rows;
    for (const Way& way : ways)
        for (Drive drive : drives)
            rows.push_back({std::string(way.name) + " during " + siteOf(drive),
                            way.raise ? std::string("raise ") + siteOf(drive) + " " + way.raise + " at 1" : "kill", drive,
                            true, way.byLimit, false});
    run(rows);
}

// A filter that stops at every call is started again a few times a minute, then no more.
TEST_F(HelperFailures, AFilterThatKeepsStoppingStaysStopped) {
    setHelperCallLimit(1500);
    init();
    DWORD helper = 0;
    IMidiModule* doomed = playingInstance(&helper);
    ASSERT_NE(doomed, nullptr);
    WarningCatcher catcher;
    ASSERT_EQ(0, control.RunScript("raise filterEvents exit"));
    int32_t at = 480;
    const DWORD started = GetTickCount();
    while (logged("stopped for good").empty() && GetTickCount() - started < 20000) {
        doomed->process(at, at + 480, 0);
        doomed->process(0, 0, 1);
        at += 480;
        Sleep(20);
    }
    EXPECT_EQ(logged("stopped for good").size(), 1u);
    // The first stop and the three restarts' each.
    EXPECT_EQ(logged("stopped: ").size(), 4u);
    EXPECT_EQ(logged("started again with its settings").size(), 3u);
    EXPECT_TRUE(notesEnded());
    // Told that it came back, and then that it stopped for good; later calls fail at once.
    EXPECT_TRUE(catcher.waitForAside(2, 10000));
    int forGood = 0, back = 0;
    for (const std::string& text : catcher.asideTexts) {
        forGood += text.find("It is not started again") != std::string::npos;
        back += text.find("It was started again with its settings") != std::string::npos;
    }
    EXPECT_EQ(forGood, 1);
    EXPECT_EQ(back, 1);
    control.Reset();
    const DWORD later = GetTickCount();
    EXPECT_FALSE(playsAgain(doomed, at, 300));
    EXPECT_LT(GetTickCount() - later, 1000u);
    EXPECT_EQ(ownHelpers().size(), 1u);  // the instance beside's only
    EXPECT_FALSE(catcher.waitForAside(3, 300));
    EXPECT_EQ(S_OK, doomed->terminate());
    EXPECT_EQ(0u, doomed->Release());
    EXPECT_TRUE(events().balanced());
}

// With restarts switched off, a filter that stops stays stopped at once, as the user asked.
TEST_F(HelperFailures, RestartsSwitchedOffLeaveTheFilterStopped) {
    setRestarts(0);
    init();
    DWORD helper = 0;
    IMidiModule* doomed = playingInstance(&helper);
    ASSERT_NE(doomed, nullptr);
    WarningCatcher catcher;
    ASSERT_EQ(0, control.RunScript("raise filterEvents exit at 1"));
    EXPECT_EQ(S_OK, doomed->process(480, 960, 0));
    EXPECT_TRUE(catcher.waitForAside(1, 10000));
    EXPECT_NE(catcher.asideText.find("starting it again is switched off"), std::string::npos) << catcher.asideText;
    int32_t at = 2000;
    EXPECT_FALSE(playsAgain(doomed, at, 500));
    EXPECT_TRUE(notesEnded());
    EXPECT_EQ(S_OK, doomed->terminate());
    EXPECT_EQ(0u, doomed->Release());
    EXPECT_TRUE(events().balanced());
}

// Filters that share a helper: a group's instances run in one process, started with the
// first and ended with the last; a group that stops comes back whole; a filter outside it
// plays on.
PAL_LEFT_OUT_WHEN_EMULATED("HelperGroups.*",
                           "each helper is a 32-bit process the emulator needs about a minute and a half to start");
class HelperGroups : public HelperFailures {
protected:
    // Test filters 1 and 2 in group "one", 3 alone, registered where each is hosted.
    void registerMore() override {
        HelperFailures::registerMore();
        for (const GUID* clsid : {&CLSID_TestFilter2, &CLSID_TestFilter3}) {
            const std::string name = clsid == &CLSID_TestFilter2 ? "Test Filter 2" : "Test Filter 3";
            ASSERT_EQ(S_OK, registerClass(control, *clsid, name.c_str(), TfRegAll));
            setText(kVerified, guidText(*clsid).c_str(), "1", hosting() == Hosting::Bridged ? KEY_WOW64_32KEY : 0);
        }
        group(CLSID_TestFilter1, "one");
        group(CLSID_TestFilter2, "one");
        setText(kIsolated, guidText(CLSID_TestFilter3).c_str(), "1");
    }
    void group(const GUID& clsid, const char* name) {
        setText(kIsolated, guidText(clsid).c_str(), "1");
        setText(kGroups, guidText(clsid).c_str(), name);
    }
    void TearDown() override {
        HelperFailures::TearDown();
        unregisterClass(control, CLSID_TestFilter2);
        unregisterClass(control, CLSID_TestFilter3);
    }
    IMidiModule* made(const GUID& clsid) {
        IMidiModule* m = module->create(clsid);
        EXPECT_NE(m, nullptr);
        if (m) EXPECT_EQ(S_OK, m->initialize(host->context()));
        return m;
    }
    void drop(IMidiModule* m) {
        EXPECT_EQ(S_OK, m->terminate());
        EXPECT_EQ(0u, m->Release());
    }
};

TEST_F(HelperGroups, AGroupsInstancesShareOneHelperThatEndsWithTheLast) {
    init();  // test filter 1, in group "one"
    EXPECT_EQ(ownHelpers().size(), 1u);
    std::vector<IMidiModule*> more;
    for (int i = 0; i < 3; ++i) more.push_back(made(i == 2 ? CLSID_TestFilter2 : CLSID_TestFilter1));
    // Four instances of two filters of the group: one helper.
    EXPECT_EQ(ownHelpers().size(), 1u);
    IMidiModule* alone = made(CLSID_TestFilter3);
    EXPECT_EQ(ownHelpers().size(), 2u);
    // Each plays on its own lanes.
    for (IMidiModule* m : more) {
        events().takeOutput();
        HostEvent note = events().newNote(10, 0, 66, 100, 5);
        m->onEvent(note);
        events().discard(note);
        EXPECT_EQ(S_OK, m->process(0, 480, 0));
        bool passed = false;
        for (const OutputRecord& r : events().takeOutput()) passed |= r.event.data1 == 66;
        EXPECT_TRUE(passed);
    }
    drop(alone);
    EXPECT_EQ(ownHelpers().size(), 1u);
    for (IMidiModule* m : more) drop(m);
    EXPECT_EQ(ownHelpers().size(), 1u);  // the fixture's instance keeps the group's helper
    EXPECT_EQ(S_OK, instance->terminate());
    initialised = false;
    EXPECT_EQ(0u, instance->Release());
    instance = nullptr;
    for (int waited = 0; waited < 100 && !ownHelpers().empty(); ++waited) Sleep(20);
    EXPECT_TRUE(ownHelpers().empty()) << "the group's helper outlived its last instance";
    EXPECT_TRUE(events().balanced());
}

TEST_F(HelperGroups, TwoGroupsRunInTwoHelpers) {
    group(CLSID_TestFilter2, "two");
    // The marks are read at load: the module is loaded again.
    instance->Release();
    instance = nullptr;
    delete module;
    module = new LoadedModule();
    ASSERT_TRUE(module->loaded());
    IMidiModule* a = made(CLSID_TestFilter1);
    IMidiModule* b = made(CLSID_TestFilter1);
    IMidiModule* c = made(CLSID_TestFilter2);
    IMidiModule* d = made(CLSID_TestFilter2);
    EXPECT_EQ(ownHelpers().size(), 2u);
    for (IMidiModule* m : {a, b, c, d}) drop(m);
    for (int waited = 0; waited < 100 && !ownHelpers().empty(); ++waited) Sleep(20);
    EXPECT_TRUE(ownHelpers().empty());
}

// One filter of a group faults its process away: both filters of the group stop, and both
// come back in one new helper, each with its own state; the filter outside plays on.
TEST_F(HelperGroups, AGroupThatStopsComesBackWholeWithEachInstancesState) {
    setHelperCallLimit(1500);
    init();
    IMidiModule* second = made(CLSID_TestFilter2);
    IMidiModule* outside = made(CLSID_TestFilter3);
    ASSERT_TRUE(second && outside);
    const uint8_t firstState[3] = {'O', 'N', 'E'}, secondState[5] = {'S', 'E', 'C', 'O', 'N'};
    for (auto [m, bytes, size] : {std::tuple<IMidiModule*, const uint8_t*, int32_t>{instance, firstState, 3},
                                  {second, secondState, 5}}) {
        ComRef<IStatePersistence> state(query<IStatePersistence>(m, hostid::IStatePersistence));
        ASSERT_TRUE(state);
        EXPECT_EQ(0, state->setState(bytes, size));
    }
    const std::vector<DWORD> before = ownHelpers();
    ASSERT_EQ(before.size(), 2u);
    control.Reset();
    WarningCatcher catcher;
    ASSERT_EQ(0, control.RunScript("raise filterEvents exit at 1"));
    EXPECT_EQ(S_OK, instance->process(0, 480, 0));
    control.RunScript("raise filterEvents none");
    // Both come back within a second, in one new helper beside the outside one's.
    int32_t at = 480;
    EXPECT_TRUE(playsAgain(instance, at, 1000));
    EXPECT_TRUE(playsAgain(second, at, 1000));
    const std::vector<DWORD> after = ownHelpers();
    EXPECT_EQ(after.size(), 2u);
    int kept = 0;
    for (DWORD pid : after) kept += std::find(before.begin(), before.end(), pid) != before.end();
    EXPECT_EQ(kept, 1) << "the outside filter's helper, and no other, is the one it was";
    // Each was given back its own state.
    int firstLoads = 0, secondLoads = 0;
    for (int32_t i = 0; i < control.LogCount(); ++i) {
        const TfCall call = control.entry(i);
        if (call.site != TfLoad) continue;
        firstLoads += IsEqualGUID(call.clsid, CLSID_TestFilter1) && call.args[2] == 3;
        secondLoads += IsEqualGUID(call.clsid, CLSID_TestFilter2) && call.args[2] == 5;
    }
    EXPECT_EQ(firstLoads, 1);
    EXPECT_EQ(secondLoads, 1);
    // The filter outside the group played on untouched.
    events().takeOutput();
    HostEvent note = events().newNote(10, 0, 67, 100, 5);
    outside->onEvent(note);
    events().discard(note);
    EXPECT_EQ(S_OK, outside->process(0, 480, 0));
    bool passed = false;
    for (const OutputRecord& r : events().takeOutput()) passed |= r.event.data1 == 67;
    EXPECT_TRUE(passed);
    std::string lines;
    for (const std::string& line : logged("")) lines += line + "\n";
    EXPECT_EQ(logged("stopped: ").size(), 2u) << lines;
    EXPECT_EQ(logged("started again with its settings").size(), 2u) << lines;
    // Told once for each instance that came back.
    EXPECT_TRUE(catcher.waitForAside(2, 10000));
    drop(second);
    drop(outside);
    EXPECT_TRUE(events().balanced());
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
    UniqueHandle hostThread(host.hThread), hostProcess(host.hProcess);
    const DWORD until = GetTickCount() + 60000;
    while (control.log({TfFilterLiveEvents}).empty() && GetTickCount() < until &&
           WaitForSingleObject(hostProcess.get(), 50) == WAIT_TIMEOUT) {
    }
    const std::vector<DWORD> helpers = ownHelpers(host.dwProcessId);
    ASSERT_FALSE(control.log({TfFilterLiveEvents}).empty()) << "the filter never got its live event";
    ASSERT_EQ(helpers.size(), 1u);
    TerminateProcess(hostProcess.get(), 9);
    WaitForSingleObject(hostProcess.get(), 5000);
    hostProcess.reset();
    const DWORD killed = GetTickCount();
    while (running(helpers[0]) && GetTickCount() - killed < 5000) Sleep(10);
    const bool ended = !running(helpers[0]);
    EXPECT_TRUE(ended) << "the helper outlived its host";
    if (!ended) {
        UniqueHandle orphan(OpenProcess(PROCESS_TERMINATE, FALSE, helpers[0]));
        if (orphan) TerminateProcess(orphan.get(), 9);
    }
    control.Reset();
}

}  // namespace
