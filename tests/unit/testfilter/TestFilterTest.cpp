// The test filter DLL, driven through COM as the module drives it.
#include <gtest/gtest.h>
#include "testfilter/Emulation.h"

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "support/Fakes.h"
#include "RegistryPaths.h"
#include "Win.h"
#include "Guard.h"
#include "testfilter/TestFilterControl.h"
// After the control header: the layout only, for a test that takes the lock itself.
#include "testfilter/SharedState.h"

using fakes::FakeEventList;
using fakes::FakeHostContext;
using fakes::FakePageSite;
using fakes::FakeShortEventList;
using Lines = std::vector<std::string>;

namespace {

// Written into outputs beforehand so a test can tell an untouched value from a written one.
constexpr uint32_t Sentinel = 0xCAFECAFE;

// Puts the whole test program in a single-threaded COM apartment before any test runs;
// `CoCreateInstance` and the streams need COM initialized.
struct ComEnvironment : ::testing::Environment {
    void SetUp() override { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
    void TearDown() override { CoUninitialize(); }
};
// Registering at static initialization means the environment exists before gtest runs its tests;
// gtest takes ownership of it.
const auto* comEnvironment = ::testing::AddGlobalTestEnvironment(new ComEnvironment);

// A registry key opened for reading, in a registry view if given; its text values,
// "<none>" when missing.
struct Key {
    RegKey key;
    // Opens under HKEY_LOCAL_MACHINE; `view`, when given, is a KEY_WOW64 flag choosing the 32-bit
    // or 64-bit registry view. A key that fails to open reports as not existing.
    explicit Key(const std::string& path, REGSAM view = 0) { key.open(HKEY_LOCAL_MACHINE, path, KEY_READ | view); }
    bool exists() const { return key.isOpen(); }
    std::string text(const char* name) const {
        std::string value;
        return key.text(name, &value) ? value : "<none>";
    }
};

// A top-level window to parent pages, destroyed when it goes. Hidden: hiding a mapped
// window costs seconds under a display without window manager.
struct Window {
    // Created in the default member initializer, so the window exists as soon as a Window does; it
    // is never shown, since WS_VISIBLE is not set. `hwnd` is null if creation fails.
    HWND hwnd = CreateWindowExA(0, "STATIC", "parent", WS_OVERLAPPEDWINDOW, 0, 0, 640, 480, nullptr,
                                nullptr, GetModuleHandleA(nullptr), nullptr);
    ~Window() {
        // The window may already be gone, for example when a test destroyed it, so the destructor
        // checks with `IsWindow` first.
        if (hwnd && IsWindow(hwnd)) DestroyWindow(hwnd);
    }
};

// An environment variable of this process, and of those it starts, while it lives.
struct Variable {
    const char* name;
    // On destruction the variable is deleted rather than restored, so any value it had before is
    // lost.
    Variable(const char* n, const char* value) : name(n) { SetEnvironmentVariableA(name, value); }
    ~Variable() { SetEnvironmentVariableA(name, nullptr); }
};

std::string classKey(const GUID& g) { return std::string(kClassesRegistryPath) + "\\" + guidText(g); }
std::string filterKey(const GUID& g) { return std::string(kFiltersRegistryPath) + "\\" + guidText(g); }

// The full path of the loaded module, or an empty string if it cannot be read.
std::string loadedPath(HMODULE module) {
    char path[MAX_PATH] = {};
    GetModuleFileNameA(module, path, MAX_PATH);
    return path;
}

// The stream owns its HGLOBAL and frees it on release. After `Write`, the seek pointer is at the
// end of the bytes, so readers must seek first.
ComRef<IStream> memoryStream(const std::vector<uint8_t>& bytes = {}) {
    ComRef<IStream> s;
    CreateStreamOnHGlobal(nullptr, TRUE, s.put());
    if (!bytes.empty()) s->Write(bytes.data(), static_cast<ULONG>(bytes.size()), nullptr);
    return s;
}

// Reads the whole stream from its start, using only the low 32 bits of the size, and leaves the
// seek pointer at the end.
std::vector<uint8_t> streamBytes(IStream* s) {
    STATSTG stat{};
    s->Stat(&stat, STATFLAG_NONAME);
    std::vector<uint8_t> bytes(stat.cbSize.LowPart);
    LARGE_INTEGER zero{};
    s->Seek(zero, STREAM_SEEK_SET, nullptr);
    ULONG got = 0;
    if (!bytes.empty()) s->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &got);
    return bytes;
}

// The test program run again as a second process: with ChildVariable set it has one more
// case, ChildCase, and runs only that. It inherits the shared state's name from here.
constexpr char ChildVariable[] = "PAL_TESTFILTER_CHILD";

struct ChildRun {
    bool started = false;
    DWORD code = Sentinel;
    std::string output;  // what the child printed
};

// Runs program as the child; meanwhile, given, runs while the child does and may end it.
ChildRun runChild(const std::string& program, const std::function<void(HANDLE)>& meanwhile = nullptr) {
    // `started` stays false and `code` stays `Sentinel` if the temp file or the process cannot be
    // made.
    ChildRun run;
    char folder[MAX_PATH] = {}, file[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, folder);
    // `GetTempFileNameA` with 0 creates a uniquely named empty file, which is then reopened below
    // for writing.
    if (!GetTempFileNameA(folder, "tfc", 0, file)) return run;
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    // An inheritable handle, so the child's stdout and stderr land in this file.
    UniqueHandle output(CreateFileA(file, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    // The filter limits the child to the case registered only when `ChildVariable` is set.
    std::string command = "\"" + program + "\" --gtest_filter=TestFilterChild.*";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = si.hStdError = output.get();
    PROCESS_INFORMATION pi{};
    {
        // The variable exists only while `CreateProcessA` runs: the child inherits it through this
        // process's environment, and it is gone again before any later test.
        Variable child(ChildVariable, "1");
        // `&command[0]` gives a writable buffer, because `CreateProcessA` may modify the command
        // line it is passed.
        run.started = output && CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    }
    // The parent's copy of the write handle is closed once the child holds its own.
    output.reset();
    if (run.started) {
        UniqueHandle process(pi.hProcess), thread(pi.hThread);
        // `meanwhile` runs before the wait and may end the child itself.
        if (meanwhile) meanwhile(process.get());
        // A child still running after 120 s is terminated with exit code 1, and the output is
        // prefixed to say so.
        if (WaitForSingleObject(process.get(), 120000) != WAIT_OBJECT_0) {
            TerminateProcess(process.get(), 1);
            WaitForSingleObject(process.get(), 10000);
            run.output = "(ended after 120 s) ";
        }
        GetExitCodeProcess(process.get(), &run.code);
    }
    UniqueHandle input(CreateFileA(file, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
    char buffer[4096];
    DWORD got = 0;
    while (input && ReadFile(input.get(), buffer, sizeof buffer, &got, nullptr) && got) run.output.append(buffer, got);
    DeleteFileA(file);
    return run;
}

std::string programFolder() {
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string p(path);
    // The folder with its trailing separator; with no separator in the path, `npos + 1` is 0 and
    // the result is empty.
    return p.substr(0, p.find_last_of("\\/") + 1);
}

std::string thisProgram() { return programFolder() + "test_testfilter.exe"; }

// What the child meets and does: a note under the parent's script (transposed, with a
// fixed note added), then save bytes scripted for the parent.
const int32_t childTranspose = 5;
// With the parent's script, the note's key 60 comes out as 60 + 5 = 65, followed by `childFixed`.
const MfxEvent childInput = fakes::note(0, 60, 100, 120);
const MfxEvent childFixed = fakes::note(10, 1, 2, 3);
const std::vector<uint8_t> childSaveBytes = {0xC1, 0xC2, 0xC3};

class ChildCase : public ::testing::Test {
    // Runs only in the child, and sees the parent's script through the shared state. The bytes it
    // sets for saving are what the parent's next `Save` must write.
    void TestBody() override {
        TestFilterControl ctl;
        ASSERT_TRUE(ctl.ok()) << ctl.path();
        ComRef<IMfxFilterPlugin> f;
        ASSERT_EQ(CoCreateInstance(CLSID_TestFilter1, nullptr, CLSCTX_INPROC_SERVER, mfxid::IMfxFilterPlugin, f.putVoid()),
                  S_OK);
        FakeEventList in, out;
        in.events = {childInput};
        EXPECT_EQ(f->filterEvents(0, 479, &in, &out), S_OK);
        MfxEvent up = childInput;
        up.data[0] = uint8_t(up.data[0] + childTranspose);
        EXPECT_EQ(out.events, (std::vector<MfxEvent>{up, childFixed}));
        ctl.SetSaveBytes(childSaveBytes.data(), int32_t(childSaveBytes.size()));
    }
};

// Registers the child case only when `ChildVariable` is set, so that the parent never runs it. The
// comma makes the flag true once `RegisterTest` has run during static initialization.
const bool childCaseRegistered =
    GetEnvironmentVariableA(ChildVariable, nullptr, 0) > 0 &&
    (::testing::RegisterTest("TestFilterChild", "ActsOnTheSharedState", nullptr, nullptr, __FILE__, __LINE__,
                             []() -> ::testing::Test* { return new ChildCase; }),
     true);

struct TextScriptCase {
    const char* script;
    // The first command not understood is counted from 1, as in the cases below.
    int32_t answer;  // 0, or the first command not understood
    HRESULT result;
    std::vector<MfxEvent> out;
    DWORD code;  // of the exception raised, 0 for none
};

class TestFilterTest : public ::testing::Test {
protected:
    TestFilterControl ctl;
    // Each script given as text, then filterEvents under the guard.
    void runTextScripts(const std::vector<TextScriptCase>& cases);
    // Scripts the child's filter here, runs program as the child, and finds what it did.
    void expectChildSharesTheState(const std::string& program);

    // Every test starts with the server registered and the control reset. After a reset the log is
    // empty and object numbering starts again at 1, which the expected logs below depend on.
    void SetUp() override {
        ASSERT_TRUE(ctl.ok()) << ctl.path();
        ASSERT_EQ(ctl.registerServer(), S_OK);
        ctl.reset();
    }
    // Catches objects, windows and references that a test leaks, in any process that shares the
    // state.
    void TearDown() override {
        // Nothing a test made outlives it.
        TfCounts c = ctl.counts();
        EXPECT_EQ(c.filtersAlive, 0);
        EXPECT_EQ(c.pagesAlive, 0);
        EXPECT_EQ(c.pageWindowsAlive, 0);
        EXPECT_EQ(c.hostRefsHeld, 0);
        EXPECT_EQ(c.siteRefsHeld, 0);
        EXPECT_EQ(c.objectRefsHeld, 0);
    }

    // EXPECT and not ASSERT, so on failure the test goes on with an empty reference.
    ComRef<IMfxFilterPlugin> create(const GUID& clsid = CLSID_TestFilter1) {
        ComRef<IMfxFilterPlugin> f;
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, mfxid::IMfxFilterPlugin, f.putVoid()), S_OK);
        return f;
    }
    ComRef<IPropertyPage> createPage(const GUID& clsid = CLSID_TestFilterPage1) {
        ComRef<IPropertyPage> p;
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, comid::IPropertyPage, p.putVoid()), S_OK);
        return p;
    }
    template <class I>
    ComRef<I> query(IUnknown* u, const GUID& iid) {
        ComRef<I> r;
        u->QueryInterface(iid, r.putVoid());
        return r;
    }
};

TEST_F(TestFilterTest, RegisterServerWritesClassAndFilterKeysAndUnregisterRemovesThem) {
    // SetUp already registered all five classes, and only the three filter classes also get a
    // filter key.
    const std::string dll = loadedPath(ctl.module());
    struct Case {
        const GUID* clsid;
        const char* name;
        bool filter;
    } cases[] = {{&CLSID_TestFilter1, "Test Filter 1", true},
                 {&CLSID_TestFilter2, "Test Filter 2", true},
                 {&CLSID_TestFilter3, "Test Filter 3", true},
                 {&CLSID_TestFilterPage1, "Test Filter Page 1", false},
                 {&CLSID_TestFilterPage2, "Test Filter Page 2", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Key(classKey(*c.clsid)).text(nullptr), c.name);
        Key server(classKey(*c.clsid) + "\\InprocServer32");
        EXPECT_EQ(server.text(nullptr), dll);
        EXPECT_EQ(server.text("ThreadingModel"), "Both");
        EXPECT_EQ(Key(filterKey(*c.clsid)).exists(), c.filter);
    }
    ASSERT_EQ(ctl.unregisterServer(), S_OK);
    for (const Case& c : cases) {
        EXPECT_FALSE(Key(classKey(*c.clsid)).exists()) << c.name;
        EXPECT_FALSE(Key(filterKey(*c.clsid)).exists()) << c.name;
    }
    // After unregistering, COM no longer knows the class; the next SetUp registers everything
    // again.
    ComRef<IMfxFilterPlugin> none;
    EXPECT_EQ(CoCreateInstance(CLSID_TestFilter1, nullptr, CLSCTX_INPROC_SERVER, mfxid::IMfxFilterPlugin, none.putVoid()),
              REGDB_E_CLASSNOTREG);
}

TEST_F(TestFilterTest, RegsvrRegistersThroughDllRegisterServer) {
    // Unregisters first, so that the filter key found afterwards can only have come from
    // `regsvr32` calling `DllRegisterServer`; `/s` keeps it from showing a message box.
    ASSERT_EQ(ctl.unregisterServer(), S_OK);
    ASSERT_FALSE(Key(filterKey(CLSID_TestFilter2)).exists());
    std::string command = "regsvr32.exe /s \"" + loadedPath(ctl.module()) + "\"";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    UniqueHandle process(pi.hProcess), thread(pi.hThread);
    ASSERT_EQ(WaitForSingleObject(process.get(), 60000), WAIT_OBJECT_0);
    DWORD code = Sentinel;
    GetExitCodeProcess(process.get(), &code);
    EXPECT_EQ(code, 0u);
    EXPECT_TRUE(Key(filterKey(CLSID_TestFilter2)).exists());
    EXPECT_EQ(Key(classKey(CLSID_TestFilter2)).text(nullptr), "Test Filter 2");
}

TEST_F(TestFilterTest, RegisterHelperWritesVariantsAndAnyClassOfTheRangeIsCreatable) {
    // From no key at all: the command-line host's end-to-end run leaves this class's key named.
    ASSERT_EQ(ctl.Unregister(&CLSID_TestFilterSpare), S_OK);
    // These flags leave the name out, so the class key's default value stays absent even though a
    // name is passed.
    ASSERT_EQ(ctl.Register(&CLSID_TestFilterSpare, "ignored", TfRegClassKey | TfRegInproc | TfRegMfxKey), S_OK);
    EXPECT_TRUE(Key(classKey(CLSID_TestFilterSpare)).exists());
    EXPECT_EQ(Key(classKey(CLSID_TestFilterSpare)).text(nullptr), "<none>");
    EXPECT_TRUE(Key(filterKey(CLSID_TestFilterSpare)).exists());
    {
        ComRef<IMfxFilterPlugin> f = create(CLSID_TestFilterSpare);
        ASSERT_TRUE(f);
        ComRef<IPersistStream> persist = query<IPersistStream>(f.get(), comid::IPersistStream);
        CLSID id{};
        ASSERT_EQ(persist->GetClassID(&id), S_OK);
        // The object reports the class it was created under, so one DLL serves any class of the
        // range.
        EXPECT_TRUE(IsEqualGUID(id, CLSID_TestFilterSpare));
    }
    ASSERT_EQ(ctl.Unregister(&CLSID_TestFilterSpare), S_OK);
    EXPECT_FALSE(Key(classKey(CLSID_TestFilterSpare)).exists());
    EXPECT_FALSE(Key(filterKey(CLSID_TestFilterSpare)).exists());
}

// A 64-bit test registers the 32-bit build of the filter for a bridged run, and back.
TEST_F(TestFilterTest, RegisterInWritesTheGivenRegistryViewOnly) {
    const std::string server = "C:\\elsewhere\\palisander_testfilter.dll";
    struct Case {
        int32_t view;
        REGSAM in, other;
        const char* server;
        std::string written;
    } cases[] = {{TfView32, KEY_WOW64_32KEY, KEY_WOW64_64KEY, server.c_str(), server},
                 {TfView64, KEY_WOW64_64KEY, KEY_WOW64_32KEY, nullptr, loadedPath(ctl.module())}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.view);
        ASSERT_EQ(ctl.RegisterIn(&CLSID_TestFilterSpare, "Spare", TfRegAll, c.view, c.server), S_OK);
        EXPECT_EQ(Key(classKey(CLSID_TestFilterSpare), c.in).text(nullptr), "Spare");
        Key inproc(classKey(CLSID_TestFilterSpare) + "\\InprocServer32", c.in);
        EXPECT_EQ(inproc.text(nullptr), c.written);
        EXPECT_EQ(inproc.text("ThreadingModel"), "Both");
        EXPECT_TRUE(Key(filterKey(CLSID_TestFilterSpare), c.in).exists());
        // Registering in one view leaves the other view without either key.
        EXPECT_FALSE(Key(classKey(CLSID_TestFilterSpare), c.other).exists());
        EXPECT_FALSE(Key(filterKey(CLSID_TestFilterSpare), c.other).exists());
        ASSERT_EQ(ctl.UnregisterIn(&CLSID_TestFilterSpare, c.view), S_OK);
        EXPECT_FALSE(Key(classKey(CLSID_TestFilterSpare), c.in).exists());
        EXPECT_FALSE(Key(filterKey(CLSID_TestFilterSpare), c.in).exists());
        // Unregistering what is already gone still succeeds.
        EXPECT_EQ(ctl.UnregisterIn(&CLSID_TestFilterSpare, c.view), S_OK);
    }
    // 48 is not a known view, and neither is 0.
    EXPECT_EQ(ctl.RegisterIn(&CLSID_TestFilterSpare, "Spare", TfRegAll, 48, nullptr), E_INVALIDARG);
    EXPECT_EQ(ctl.UnregisterIn(&CLSID_TestFilterSpare, 0), E_INVALIDARG);
    EXPECT_EQ(ctl.RegisterIn(nullptr, "Spare", TfRegAll, TfView32, nullptr), E_POINTER);
    // The fixed classes of SetUp, in this process's own view, stay as they were.
    EXPECT_EQ(Key(classKey(CLSID_TestFilter1) + "\\InprocServer32").text(nullptr), loadedPath(ctl.module()));
}

TEST_F(TestFilterTest, EachFilterClassCreatesAnObjectThatLogsCreationAndDestruction) {
    for (const GUID* clsid : {&CLSID_TestFilter1, &CLSID_TestFilter2, &CLSID_TestFilter3}) {
        // Resetting per class restarts object numbering, so each destroy entry names object 1.
        ctl.reset();
        ComRef<IMfxFilterPlugin> f = create(*clsid);
        ASSERT_TRUE(f);
        EXPECT_EQ(ctl.counts().filtersAlive, 1);
        f.reset();
        EXPECT_EQ(ctl.log(), (Lines{"create", "destroy"}));
        // Entry 0 is the create and entry 1 the destroy; both record the class and the object
        // number.
        EXPECT_TRUE(IsEqualGUID(ctl.entry(1).clsid, *clsid));
        EXPECT_EQ(ctl.entry(1).object, 1);
        EXPECT_EQ(ctl.counts().filtersCreated, 1);
    }
}

TEST_F(TestFilterTest, CreationFailsWithTheScriptedResult) {
    // The scripted result is returned by the factory, and nothing counts as created.
    ctl.SetResult(TfCreate, E_OUTOFMEMORY);
    ComRef<IMfxFilterPlugin> f;
    EXPECT_EQ(CoCreateInstance(CLSID_TestFilter1, nullptr, CLSCTX_INPROC_SERVER, mfxid::IMfxFilterPlugin, f.putVoid()),
              E_OUTOFMEMORY);
    EXPECT_FALSE(f);
    EXPECT_EQ(ctl.counts().filtersCreated, 0);
}

TEST_F(TestFilterTest, OptionalInterfacesFollowTheScript) {
    struct Case {
        int32_t flags;
        bool output, pages, persist;
    } cases[] = {{TfHasAll, true, true, true},
                 {0, false, false, false},
                 {TfHasOutputConnect, true, false, false},
                 {TfHasPropertyPages | TfHasPersistStream, false, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        ctl.SetInterfaces(c.flags);
        ComRef<IMfxFilterPlugin> f = create();
        EXPECT_EQ(bool(query<IMfxOutputConnect>(f.get(), mfxid::IMfxOutputConnect)), c.output);
        EXPECT_EQ(bool(query<ISpecifyPropertyPages>(f.get(), comid::ISpecifyPropertyPages)), c.pages);
        EXPECT_EQ(bool(query<IPersistStream>(f.get(), comid::IPersistStream)), c.persist);
        // `IMfxEventList` is never offered, whatever the flags.
        EXPECT_FALSE(query<IUnknown>(f.get(), mfxid::IMfxEventList));
    }
}

TEST_F(TestFilterTest, QueriesAreLoggedOnlyWhenAskedFor) {
    ComRef<IMfxFilterPlugin> f = create();
    // Made before logging is switched on, so it does not appear in the log.
    query<IMfxOutputConnect>(f.get(), mfxid::IMfxOutputConnect);
    ctl.SetLogQueries(1);
    query<IPersistStream>(f.get(), comid::IPersistStream);
    query<IUnknown>(f.get(), mfxid::IMfxEventList);
    // A known interface is logged by name, and one the filter does not name by its GUID text.
    EXPECT_EQ(ctl.log({TfQueryInterface}),
              (Lines{"QueryInterface(IPersistStream)", "QueryInterface({FF76F7C2-F166-11D1-A8E0-0000A0090DAF})"}));
}

TEST_F(TestFilterTest, FilterEventsAppliesTheModeAndAddsFixedOutput) {
    const MfxEvent a = fakes::note(0, 60, 100, 120), b = fakes::note(240, 125, 90, 60);
    MfxEvent controller{};
    controller.time = 300;
    controller.type = MfxController;
    controller.data[0] = 7;
    controller.data[1] = 100;
    const MfxEvent fixed = fakes::note(10, 1, 2, 3);
    MfxEvent aUp = a, bUp = b;
    aUp.data[0] = 65;
    // 125 + 5 = 130 is clamped to 127.
    bUp.data[0] = 127;  // clamped
    struct Case {
        int32_t mode, transpose;
        HRESULT result;
        std::vector<MfxEvent> out;
    } cases[] = {{TfPassThrough, 5, S_OK, {a, b, controller, fixed}},
                 {TfTranspose, 5, S_OK, {aUp, bUp, controller, fixed}},
                 {TfSwallow, 0, E_FAIL, {fixed}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ctl.reset();
        ctl.SetMode(c.mode, c.transpose);
        ctl.SetResult(TfFilterEvents, c.result);
        ctl.AddOutput(TfFilterEvents, &fixed);
        ComRef<IMfxFilterPlugin> f = create();
        FakeEventList in, out;
        in.events = {a, b, controller};
        EXPECT_EQ(f->filterEvents(0, 479, &in, &out), c.result);
        EXPECT_EQ(out.events, c.out);
        EXPECT_EQ(ctl.log(), (Lines{"create", "filterEvents(0,479)"}));
        EXPECT_EQ(ctl.entry(1).args[0], 0);
        EXPECT_EQ(ctl.entry(1).args[1], 479);
        // The log keeps a copy of the input events of the call.
        EXPECT_EQ(ctl.events(1), in.events);
        // Each list is back at one reference, so the filter did not keep the lists after the call.
        EXPECT_EQ(in.refs, 1);
        EXPECT_EQ(out.refs, 1);
    }
}

TEST_F(TestFilterTest, FilterLiveEventsTransposesNotesAndAddsFixedShortOutput) {
    const MfxShortEvent on = fakes::shortEvent(5, 0x91, 60, 100), wheel = fakes::shortEvent(6, 0xE0, 0, 64);
    const MfxShortEvent extra = fakes::shortEvent(0, 0xB0, 7, 1);
    ctl.SetMode(TfTranspose, -12);
    ctl.AddShortOutput(&extra);
    ComRef<IMfxFilterPlugin> f = create();
    FakeShortEventList in, out, emptyIn, emptyOut;
    in.events = {on, wheel};
    EXPECT_EQ(f->filterLiveEvents(&in, &out), S_OK);
    EXPECT_EQ(f->filterLiveEvents(&emptyIn, &emptyOut), S_OK);
    MfxShortEvent down = on;
    // −12 takes key 60 of the note-on (status 0x91) to 48; the pitch wheel event (0xE0) passes
    // unchanged.
    down.data1 = 48;
    EXPECT_EQ(out.events, (std::vector<MfxShortEvent>{down, wheel, extra}));
    // The fixed short event is added even when there is no input.
    EXPECT_EQ(emptyOut.events, (std::vector<MfxShortEvent>{extra}));
    EXPECT_EQ(ctl.log(), (Lines{"create", "filterLiveEvents", "filterLiveEvents"}));
    EXPECT_EQ(ctl.shortEvents(1), in.events);
    // The empty second call logs no short events.
    EXPECT_EQ(ctl.entry(2).shortCount, 0);
}

TEST_F(TestFilterTest, PlaybackNotificationsOutputTheirFixedEventsAndSysexBlocks) {
    const MfxEvent begin = fakes::note(0, 1, 1, 1), loop = fakes::note(0, 2, 2, 2), end = fakes::note(0, 3, 3, 3);
    ctl.AddOutput(TfBeginPlayback, &begin);
    ctl.AddOutput(TfLoopPlayback, &loop);
    ctl.AddOutput(TfEndPlayback, &end);
    const uint8_t sysex[] = {0xF0, 0x7E, 0x01, 0xF7};
    ctl.AddSysexOutput(TfEndPlayback, 77, sysex, sizeof sysex);
    // `loopPlayback` returns the scripted failure but still delivers its output.
    ctl.SetResult(TfLoopPlayback, E_NOTIMPL);
    ComRef<IMfxFilterPlugin> f = create();
    fakes::FakeAllocator allocator;
    FakeEventList b, l, e;
    // Only the end list has an allocator: the sysex block is made through the allocator of the
    // list it goes into.
    e.alloc = &allocator;
    EXPECT_EQ(f->beginPlayback(100, &b), S_OK);
    EXPECT_EQ(f->loopPlayback(0, 1000, &l), E_NOTIMPL);
    EXPECT_EQ(f->endPlayback(1500, &e), S_OK);
    EXPECT_EQ(ctl.log(), (Lines{"create", "beginPlayback(100)", "loopPlayback(0,1000)", "endPlayback(1500)"}));
    EXPECT_EQ(b.events, (std::vector<MfxEvent>{begin}));
    EXPECT_EQ(l.events, (std::vector<MfxEvent>{loop}));
    ASSERT_EQ(e.events.size(), 2u);
    EXPECT_EQ(e.events[0], end);
    EXPECT_EQ(e.events[1].type, MfxSysex);
    EXPECT_EQ(e.events[1].time, 77);
    // The event names its block by handle; 1 is the first block this fake allocator handed out.
    ASSERT_EQ(mfxdata::blockHandle(e.events[1]), 1u);
    EXPECT_EQ(allocator.blocks[0], std::vector<uint8_t>(sysex, sysex + sizeof sysex));
    // The allocator is back at one reference, so the filter did not keep it.
    EXPECT_EQ(allocator.refs, 1);
}

TEST_F(TestFilterTest, AttachHostQueriesTheHostRunsActionsAndHoldsItUntilDetach) {
    MfxEvent sent = fakes::note(42, 60, 1, 0);
    ctl.AddAction(TfAttachHost, TfActionQueryHost, nullptr);
    ctl.AddAction(TfAttachHost, TfActionStartTimer, nullptr);
    // The probe time is used in the host queries made during `attachHost`; the values below come
    // from the fake host's answers to them.
    ctl.SetProbeTime(480);
    FakeHostContext host;
    {
        ComRef<IMfxFilterPlugin> f = create();
        ASSERT_EQ(f->attachHost(static_cast<IMfxTempoQuery*>(&host)), S_OK);
        // One reference is the test's and one is the filter's, which holds the host until it is
        // detached.
        EXPECT_EQ(host.refs, 2);
        EXPECT_EQ(ctl.counts().hostRefsHeld, 1);
        TfHostInfo h = ctl.hostInfo();
        EXPECT_EQ(h.queries, 1);
        EXPECT_EQ(h.qiResult[0], S_OK);
        EXPECT_EQ(h.qiResult[1], E_NOINTERFACE);
        EXPECT_EQ(h.qiResult[4], S_OK);
        EXPECT_EQ(h.timeBase, 960);
        EXPECT_EQ(h.tempoCount, 4);
        EXPECT_EQ(h.toRealTime, 240);
        EXPECT_EQ(h.fromRealTime, 960);
        EXPECT_EQ(h.tempoEntryResult, S_OK);
        EXPECT_EQ(h.tempoEntryTime, 1234);
        EXPECT_EQ(h.tempoEntryTempo, 499999);
        // `measure` keeps the sentinel because the fake host offers no meter interface.
        EXPECT_EQ(static_cast<uint32_t>(h.measure), Sentinel);  // no meter interface
        EXPECT_EQ(h.timerPeriod, 20);
        // The control's `StopTimer` and `SendEvent` go through the host the filter holds, and
        // neither shows in the filter's log.
        EXPECT_EQ(ctl.StopTimer(), S_OK);
        EXPECT_EQ(ctl.SendEvent(&sent), S_OK);
        EXPECT_EQ(host.calls, (Lines{"startTimer", "stopTimer", "sendEvent"}));
        EXPECT_EQ(host.sent, (std::vector<MfxEvent>{sent}));
        EXPECT_EQ(f->detachHost(), S_OK);
        EXPECT_EQ(host.refs, 1);
        // Without an attached host, control calls that need it answer `E_UNEXPECTED`.
        EXPECT_EQ(ctl.StartTimer(), E_UNEXPECTED);
        EXPECT_EQ(ctl.log(), (Lines{"create", "attachHost(host)", "detachHost"}));
    }
    EXPECT_EQ(host.refs, 1);
}

TEST_F(TestFilterTest, RefusedAttachHoldsNoHost) {
    ctl.SetResult(TfAttachHost, E_FAIL);
    FakeHostContext host;
    ComRef<IMfxFilterPlugin> f = create();
    EXPECT_EQ(f->attachHost(static_cast<IMfxTempoQuery*>(&host)), E_FAIL);
    // A refused attach keeps no reference, so sending has no host to go to.
    EXPECT_EQ(host.refs, 1);
    const MfxEvent e = fakes::note(0, 1, 1, 1);
    EXPECT_EQ(ctl.SendEvent(&e), E_UNEXPECTED);
}

TEST_F(TestFilterTest, EventOutputFromSetEventOutputCarriesScriptedSends) {
    MfxEvent sent = fakes::note(7, 61, 2, 0);
    ctl.AddAction(TfFilterEvents, TfActionSendEvent, &sent);
    FakeHostContext host, output;
    ComRef<IMfxFilterPlugin> f = create();
    ComRef<IMfxOutputConnect> connect = query<IMfxOutputConnect>(f.get(), mfxid::IMfxOutputConnect);
    ASSERT_EQ(f->attachHost(static_cast<IMfxTempoQuery*>(&host)), S_OK);
    ASSERT_EQ(connect->setEventOutput(static_cast<IMfxEventOutput*>(&output)), S_OK);
    FakeEventList in, out;
    f->filterEvents(0, 9, &in, &out);
    // Once set, the event output takes scripted sends in place of the host.
    EXPECT_EQ(output.sent, (std::vector<MfxEvent>{sent}));
    EXPECT_TRUE(host.sent.empty());
    EXPECT_EQ(connect->setEventOutput(nullptr), S_OK);
    // Setting a null output released the one the filter held.
    EXPECT_EQ(output.refs, 1);
    f->detachHost();
    EXPECT_EQ(ctl.log(), (Lines{"create", "attachHost(host)", "setEventOutput(output)", "filterEvents(0,9)",
                                "setEventOutput(null)", "detachHost"}));
}

TEST_F(TestFilterTest, GetPagesListsTheScriptedPages) {
    struct Case {
        std::vector<GUID> list;
        HRESULT result;
    } cases[] = {{{CLSID_TestFilterPage1}, S_OK},
                 {{CLSID_TestFilterPage1, CLSID_TestFilterPage2}, S_OK},
                 {{}, S_OK},
                 {{CLSID_TestFilterPage1}, E_FAIL}};
    for (const Case& c : cases) {
        ctl.reset();
        ctl.SetPageList(c.list.data(), static_cast<int32_t>(c.list.size()));
        ctl.SetResult(TfGetPages, c.result);
        ComRef<IMfxFilterPlugin> f = create();
        ComRef<ISpecifyPropertyPages> pages = query<ISpecifyPropertyPages>(f.get(), comid::ISpecifyPropertyPages);
        // Preloaded with the sentinel to prove `GetPages` writes both fields.
        CAUUID got{Sentinel, reinterpret_cast<GUID*>(static_cast<uintptr_t>(Sentinel))};
        EXPECT_EQ(pages->GetPages(&got), c.result);
        std::vector<GUID> listed(got.pElems, got.pElems + got.cElems);
        // On failure the count is 0 and the array pointer null, as it is for an empty list;
        // `CoTaskMemFree` accepts the null.
        EXPECT_EQ(listed.size(), c.result == S_OK ? c.list.size() : 0u);
        for (size_t i = 0; i < listed.size(); ++i) EXPECT_TRUE(IsEqualGUID(listed[i], c.list[i]));
        if (listed.empty()) {
            EXPECT_EQ(got.pElems, nullptr);
        }
        CoTaskMemFree(got.pElems);
        EXPECT_EQ(pages->GetPages(nullptr), E_POINTER);
    }
}

TEST_F(TestFilterTest, SaveWritesWhatTheScriptSays) {
    const uint8_t bytes[] = {1, 2, 3};
    struct Case {
        const char* name;
        std::function<void()> script;
        HRESULT result;
        std::vector<uint8_t> stream;
    } cases[] = {
        {"nothing", [] {}, S_OK, {}},
        {"bytes", [&] { ctl.SetSaveBytes(bytes, 3); }, S_OK, {1, 2, 3}},
        {"seek back", [&] { ctl.SetSaveMode(TfSaveSeekBack); }, S_OK, {0, 1, 0xA0, 0xA1, 0xA2, 5, 6, 7, 8, 9}},
        {"failure", [&] { ctl.SetSaveBytes(bytes, 3), ctl.SetResult(TfSave, STG_E_MEDIUMFULL); }, STG_E_MEDIUMFULL, {}},
        {"counting, the first save", [&] { ctl.RunScript("save counting"); }, S_OK, {'C', 'N', 'T', 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ctl.reset();
        c.script();
        ComRef<IMfxFilterPlugin> f = create();
        ComRef<IPersistStream> persist = query<IPersistStream>(f.get(), comid::IPersistStream);
        ComRef<IStream> s = memoryStream();
        EXPECT_EQ(persist->Save(s.get(), TRUE), c.result);
        EXPECT_EQ(streamBytes(s.get()), c.stream);
        // Only the `Save` entries are compared: exactly one, logged with the `fClearDirty`
        // argument.
        EXPECT_EQ(ctl.log({TfSave}), (Lines{"Save(1)"}));
    }
}

// What a child process meets through the environment: the same script, as text.
MfxEvent rawNoteOn() {
    // The event the text "output filterEvents 90 3C 64" gives: a short message with these three
    // bytes.
    MfxEvent raw{};
    raw.type = MfxShortMessage;
    raw.data[0] = 0x90;
    raw.data[1] = 0x3C;
    raw.data[2] = 0x64;
    return raw;
}

void TestFilterTest::runTextScripts(const std::vector<TextScriptCase>& cases) {
    for (const TextScriptCase& c : cases) {
        SCOPED_TRACE(c.script);
        ctl.reset();
        EXPECT_EQ(ctl.RunScript(c.script), c.answer);
        ComRef<IMfxFilterPlugin> f = create();
        FakeEventList in, out;
        in.events = {fakes::note(0, 60, 100, 120)};
        // `hr` keeps the sentinel when the call raised and never returned, and `code` stays 0 when
        // nothing was raised.
        HRESULT hr = HRESULT(Sentinel);
        DWORD code = 0;
        std::function<void()> call = [&] { hr = f->filterEvents(0, 479, &in, &out); };
        // `runGuarded` takes a plain function and a `void*`, so a captureless lambda forwards to
        // the `std::function` behind the pointer.
        guard::runGuarded([](void* p) { (*static_cast<std::function<void()>*>(p))(); }, &call, &code);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(hr, c.result);
        EXPECT_EQ(out.events, c.out);
    }
}

TEST_F(TestFilterTest, AScriptInTextScriptsFilterEventsAsTheControlFunctionsDo) {
    const MfxEvent in0 = fakes::note(0, 60, 100, 120);
    // "frobnicate" is the second command, so the answer is 2; the swallow before it holds, while
    // the raise after it is not applied. In "90 3C 100", 100 is not a byte, so the first command
    // fails and none applies.
    runTextScripts({
        {"result filterEvents 0x80004005", 0, E_FAIL, {in0}, 0},
        {"mode swallow ; output filterEvents 90 3C 64", 0, S_OK, {rawNoteOn()}, 0},
        {"mode transpose 2", 0, S_OK, {fakes::note(0, 62, 100, 120)}, 0},
        {"mode swallow; frobnicate; raise filterEvents av", 2, S_OK, {}, 0},
        {"raise nowhere av", 1, S_OK, {in0}, 0},
        {"output filterEvents 90 3C 100", 1, S_OK, {in0}, 0},
    });
}

PAL_LEFT_OUT_RAISING_WHEN_EMULATED("TestFilterTest.AScriptInTextRaisesWhatItNames");
TEST_F(TestFilterTest, AScriptInTextRaisesWhatItNames) {
    // Both calls raise before returning, so `hr` keeps the sentinel and nothing is output; the
    // second expected code is the one paired with `TfRaiseCxxSeh` below.
    runTextScripts({
        {"raise filterEvents av", 0, HRESULT(Sentinel), {}, EXCEPTION_ACCESS_VIOLATION},
        {"raise filterEvents cxx", 0, HRESULT(Sentinel), {}, 0xE06D7363},
    });
}

TEST_F(TestFilterTest, LoadRecordsPositionSizeAndBytesAndAnswersTheScriptedResult) {
    ComRef<IMfxFilterPlugin> f = create();
    ComRef<IPersistStream> persist = query<IPersistStream>(f.get(), comid::IPersistStream);
    ComRef<IStream> s = memoryStream({9, 8, 7, 6, 5});
    LARGE_INTEGER two{};
    two.QuadPart = 2;
    // Load starts at position 2 of 5 bytes, so it reads the last three.
    s->Seek(two, STREAM_SEEK_SET, nullptr);
    EXPECT_EQ(persist->Load(s.get()), S_OK);
    TfLoadInfo info = ctl.loadInfo();
    EXPECT_EQ(info.loads, 1);
    EXPECT_EQ(info.entryPosition, 2);
    EXPECT_EQ(info.statResult, S_OK);
    EXPECT_EQ(info.statSize, 5);
    EXPECT_EQ(ctl.loadedBytes(), (std::vector<uint8_t>{7, 6, 5}));

    ctl.SetResult(TfLoad, E_FAIL);
    LARGE_INTEGER zero{};
    s->Seek(zero, STREAM_SEEK_SET, nullptr);
    // With a scripted failure, Load still reads the whole stream from position 0 before failing.
    EXPECT_EQ(persist->Load(s.get()), E_FAIL);
    EXPECT_EQ(ctl.loadedBytes(), (std::vector<uint8_t>{9, 8, 7, 6, 5}));
    EXPECT_EQ(ctl.log({TfLoad}), (Lines{"Load(pos=2,size=5,read=3)", "Load(pos=0,size=5,read=5)"}));
}

// Every scripted fault site raises both kinds, the guard catches them, and the object
// works again once the script no longer asks for the fault.
PAL_LEFT_OUT_RAISING_WHEN_EMULATED("TestFilterTest.ScriptedExceptionsAreRaisedAtEachSiteAndCaughtByTheGuard");
TEST_F(TestFilterTest, ScriptedExceptionsAreRaisedAtEachSiteAndCaughtByTheGuard) {
    // Everything a case's call uses lives here, outside the guarded call, so a fault cannot skip
    // its release.
    struct Objects {
        ComRef<IMfxFilterPlugin> filter;
        ComRef<IPropertyPage> page;
        // Taken before the guarded call: a fault skips the destructors of the call's frames.
        ComRef<IMfxOutputConnect> connect;
        ComRef<ISpecifyPropertyPages> pages;
        ComRef<IPersistStream> persist;
        ComRef<IStream> stream = memoryStream();
        FakeEventList in, out;
        FakeShortEventList shortIn, shortOut;
        FakeHostContext host;
        FakePageSite site;
        RECT rect{0, 0, 10, 10};
        Window parent;
    };
    using Call = std::function<HRESULT(TestFilterTest&, Objects&)>;
    struct Case {
        int32_t site;
        const char* logged;
        Call call;
    } cases[] = {
        {TfCreate, "create",
         [](TestFilterTest&, Objects& o) {
             return CoCreateInstance(CLSID_TestFilter1, nullptr, CLSCTX_INPROC_SERVER, mfxid::IMfxFilterPlugin,
                                     o.filter.putVoid());
         }},
        {TfAttachHost, "attachHost(host)",
         [](TestFilterTest&, Objects& o) { return o.filter->attachHost(static_cast<IMfxTempoQuery*>(&o.host)); }},
        {TfDetachHost, "detachHost", [](TestFilterTest&, Objects& o) { return o.filter->detachHost(); }},
        {TfSetEventOutput, "setEventOutput(null)",
         [](TestFilterTest&, Objects& o) { return o.connect->setEventOutput(nullptr); }},
        {TfBeginPlayback, "beginPlayback(0)", [](TestFilterTest&, Objects& o) { return o.filter->beginPlayback(0, &o.out); }},
        {TfLoopPlayback, "loopPlayback(0,1)",
         [](TestFilterTest&, Objects& o) { return o.filter->loopPlayback(0, 1, &o.out); }},
        {TfEndPlayback, "endPlayback(0)", [](TestFilterTest&, Objects& o) { return o.filter->endPlayback(0, &o.out); }},
        {TfFilterEvents, "filterEvents(0,1)",
         [](TestFilterTest&, Objects& o) { return o.filter->filterEvents(0, 1, &o.in, &o.out); }},
        {TfFilterLiveEvents, "filterLiveEvents",
         [](TestFilterTest&, Objects& o) { return o.filter->filterLiveEvents(&o.shortIn, &o.shortOut); }},
        {TfGetPages, "GetPages",
         [](TestFilterTest&, Objects& o) {
             // The array is freed whether or not the call succeeded.
             CAUUID pages{};
             HRESULT hr = o.pages->GetPages(&pages);
             CoTaskMemFree(pages.pElems);
             return hr;
         }},
        {TfSave, "Save(1)", [](TestFilterTest&, Objects& o) { return o.persist->Save(o.stream.get(), TRUE); }},
        {TfLoad, "Load(pos=0,size=0,read=0)",
         [](TestFilterTest&, Objects& o) {
             LARGE_INTEGER zero{};
             o.stream->Seek(zero, STREAM_SEEK_SET, nullptr);
             // The stream is emptied, so the logged load sees position, size and read all 0.
             o.stream->SetSize(ULARGE_INTEGER{});
             return o.persist->Load(o.stream.get());
         }},
        {TfDestroy, "destroy",
         [](TestFilterTest&, Objects& o) {
             // Dropping the last reference runs the destroy site.
             o.filter.reset();
             return S_OK;
         }},
        {TfPageCreate, "page.create",
         [](TestFilterTest&, Objects& o) {
             return CoCreateInstance(CLSID_TestFilterPage1, nullptr, CLSCTX_INPROC_SERVER, comid::IPropertyPage,
                                     o.page.putVoid());
         }},
        {TfPageSetPageSite, "page.SetPageSite(null)",
         [](TestFilterTest&, Objects& o) { return o.page->SetPageSite(nullptr); }},
        {TfPageActivate, "page.Activate(0,0,10,10,0)",
         [](TestFilterTest&, Objects& o) {
             // Deactivating at once destroys the page window the activation made.
             HRESULT hr = o.page->Activate(o.parent.hwnd, &o.rect, FALSE);
             o.page->Deactivate();
             return hr;
         }},
        {TfPageDeactivate, "page.Deactivate", [](TestFilterTest&, Objects& o) { return o.page->Deactivate(); }},
        {TfPageGetPageInfo, "page.GetPageInfo(28)",
         [](TestFilterTest&, Objects& o) {
             PROPPAGEINFO info{};
             // 28 is the size the page is told its `PROPPAGEINFO` has, and it is logged.
             info.cb = 28;
             HRESULT hr = o.page->GetPageInfo(&info);
             CoTaskMemFree(info.pszTitle);
             CoTaskMemFree(info.pszDocString);
             CoTaskMemFree(info.pszHelpFile);
             return hr;
         }},
        {TfPageSetObjects, "page.SetObjects(0,filter#0)",
         [](TestFilterTest&, Objects& o) { return o.page->SetObjects(0, nullptr); }},
        {TfPageShow, "page.Show(5)", [](TestFilterTest&, Objects& o) { return o.page->Show(SW_SHOW); }},
        {TfPageMove, "page.Move(0,0,10,10)", [](TestFilterTest&, Objects& o) { return o.page->Move(&o.rect); }},
        {TfPageApply, "page.Apply", [](TestFilterTest&, Objects& o) { return o.page->Apply(); }},
        {TfPageDestroy, "page.destroy",
         [](TestFilterTest&, Objects& o) {
             o.page.reset();
             return S_OK;
         }},
    };
    const struct {
        int32_t kind;
        DWORD code;
    } kinds[] = {{TfRaiseAccessViolation, EXCEPTION_ACCESS_VIOLATION}, {TfRaiseCxxSeh, 0xE06D7363}};
    for (const Case& c : cases) {
        for (const auto& k : kinds) {
            SCOPED_TRACE(std::string(c.logged) + " kind " + std::to_string(k.kind));
            ctl.reset();
            Objects o;
            // For the create site the faulting call itself makes the filter.
            if (c.site != TfCreate) o.filter = create();
            // The destroy site queries nothing, so that resetting the filter drops its last
            // reference.
            if (c.site != TfCreate && c.site != TfDestroy) {
                o.connect = query<IMfxOutputConnect>(o.filter.get(), mfxid::IMfxOutputConnect);
                o.pages = query<ISpecifyPropertyPages>(o.filter.get(), comid::ISpecifyPropertyPages);
                o.persist = query<IPersistStream>(o.filter.get(), comid::IPersistStream);
            }
            // Relies on the order of the site values: every page site after `TfPageCreate` needs
            // an existing page.
            if (c.site > TfPageCreate) o.page = createPage();
            // Cleared so the log holds only the guarded call's line.
            ctl.ClearLog();
            ctl.SetRaise(c.site, k.kind);
            // `guard::call` returns false when a fault was caught instead of the call returning.
            bool returned = guard::call([&] { c.call(*this, o); });
            EXPECT_FALSE(returned);
            EXPECT_EQ(guard::lastCaughtCode(), k.code);
            EXPECT_EQ(ctl.log(), (Lines{c.logged}));
            // Without the fault the same call returns normally (for the object-making sites,
            // on the objects made anew).
            ctl.SetRaise(c.site, TfRaiseNone);
            // For the sites that make or destroy an object, the object from the faulting run is
            // dropped, and a new one is made where the call needs one to destroy.
            if (c.site == TfCreate || c.site == TfDestroy) o.filter.reset();
            if (c.site == TfPageCreate || c.site == TfPageDestroy) o.page.reset();
            if (c.site == TfDestroy) o.filter = create();
            if (c.site == TfPageDestroy) o.page = createPage();
            EXPECT_TRUE(guard::call([&] { c.call(*this, o); }));
            // Gives back the site, the host and the interfaces, so the reference counts that
            // TearDown checks are zero.
            if (o.page) o.page->SetPageSite(nullptr);
            if (o.filter) o.filter->detachHost();
            o.connect.reset();
            o.pages.reset();
            o.persist.reset();
        }
    }
}

TEST_F(TestFilterTest, PageShowsAChildWindowWithAnEditControlUnderTheParent) {
    // The size set here is what `GetPageInfo` reports.
    ctl.SetPageSize(400, 300);
    Window parent;
    ASSERT_TRUE(parent.hwnd);
    FakePageSite site;
    ComRef<IMfxFilterPlugin> f = create();
    ComRef<IPropertyPage> page = createPage();

    EXPECT_EQ(page->SetPageSite(&site), S_OK);
    // One reference to the site is the test's and one is the page's.
    EXPECT_EQ(site.refs, 2);
    IUnknown* object = f.get();
    EXPECT_EQ(page->SetObjects(1, &object), S_OK);
    EXPECT_EQ(ctl.counts().objectRefsHeld, 1);
    PROPPAGEINFO info{};
    info.cb = 28;
    EXPECT_EQ(page->GetPageInfo(&info), S_OK);
    EXPECT_EQ(info.size.cx, 400);
    EXPECT_EQ(info.size.cy, 300);
    // The three strings are the caller's to free with `CoTaskMemFree`.
    ASSERT_TRUE(info.pszTitle && info.pszDocString && info.pszHelpFile);
    EXPECT_EQ(std::wstring(info.pszTitle), L"Test Filter");
    CoTaskMemFree(info.pszTitle);
    CoTaskMemFree(info.pszDocString);
    CoTaskMemFree(info.pszHelpFile);

    RECT rect{0, 0, 400, 300};
    EXPECT_EQ(page->Activate(parent.hwnd, &rect, FALSE), S_OK);
    HWND window = ctl.PageWindow();
    ASSERT_TRUE(window);
    EXPECT_EQ(GetParent(window), parent.hwnd);
    auto shown = [&] { return (GetWindowLongA(window, GWL_STYLE) & WS_VISIBLE) != 0; };
    // Activation with `bModal` FALSE leaves the page window hidden until `Show`; its client area
    // matches the given rect.
    EXPECT_FALSE(shown());
    RECT client{};
    GetClientRect(window, &client);
    EXPECT_EQ(client.right, 400);
    EXPECT_EQ(client.bottom, 300);
    HWND edit = ctl.PageEdit();
    ASSERT_TRUE(edit);
    EXPECT_EQ(GetParent(edit), window);
    char cls[16] = {};
    GetClassNameA(edit, cls, sizeof cls);
    EXPECT_STRCASEEQ(cls, "Edit");
    EXPECT_EQ(ctl.counts().pageWindowsAlive, 1);

    EXPECT_EQ(page->Show(SW_SHOW), S_OK);
    EXPECT_TRUE(shown());
    EXPECT_EQ(page->Show(SW_HIDE), S_OK);
    EXPECT_FALSE(shown());
    EXPECT_EQ(page->Deactivate(), S_OK);
    // Deactivating destroys the page window, and the control then reports no window.
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(ctl.PageWindow(), nullptr);
    EXPECT_EQ(page->SetObjects(0, nullptr), S_OK);
    EXPECT_EQ(page->SetPageSite(nullptr), S_OK);
    EXPECT_EQ(site.refs, 1);
    page.reset();
    EXPECT_EQ(ctl.log(), (Lines{"create", "page.create", "page.SetPageSite(site)", "page.SetObjects(1,filter#1)",
                                "page.GetPageInfo(28)", "page.Activate(0,0,400,300,0)", "page.Show(5)",
                                "page.Show(0)", "page.Deactivate", "page.SetObjects(0,filter#0)",
                                "page.SetPageSite(null)", "page.destroy"}));
    // Entry 5 is the Activate; its `args[5]` holds the parent window handle, cut to 32 bits.
    EXPECT_EQ(ctl.entry(5).args[5], static_cast<int32_t>(reinterpret_cast<uintptr_t>(parent.hwnd)));
}

TEST_F(TestFilterTest, KeyMessagesPostedToThePageEditAreLogged) {
    Window parent;
    ComRef<IPropertyPage> page = createPage();
    RECT rect{0, 0, 320, 240};
    ASSERT_EQ(page->Activate(parent.hwnd, &rect, FALSE), S_OK);
    HWND edit = ctl.PageEdit();
    ASSERT_TRUE(edit);
    PostMessageA(edit, WM_KEYDOWN, 0x41, 0);
    PostMessageA(edit, WM_CHAR, 'a', 0);
    PostMessageA(edit, WM_KEYUP, VK_LEFT, 256);
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    EXPECT_EQ(ctl.log({TfPageKey}), (Lines{"page.keyDown(65,0)", "page.char(97,0)", "page.keyUp(37,256)"}));
    // The last entry names object 1, the page made after SetUp's reset.
    EXPECT_EQ(ctl.entry(ctl.LogCount() - 1).object, 1);
    page->Deactivate();
}

TEST_F(TestFilterTest, PageReleasedWhileActiveGivesBackItsWindowSiteAndObject) {
    Window parent;
    FakePageSite site;
    ComRef<IMfxFilterPlugin> f = create();
    ComRef<IPropertyPage> page = createPage();
    IUnknown* object = f.get();
    page->SetPageSite(&site);
    page->SetObjects(1, &object);
    RECT rect{0, 0, 320, 240};
    ASSERT_EQ(page->Activate(parent.hwnd, &rect, FALSE), S_OK);
    HWND window = ctl.PageWindow();
    // Releasing a page that is still active destroys its window and gives back the site and the
    // object it was set to.
    page.reset();
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(site.refs, 1);
    EXPECT_EQ(ctl.counts().objectRefsHeld, 0);
}

TEST_F(TestFilterTest, PageWindowGoesWithItsParent) {
    ComRef<IPropertyPage> page = createPage();
    {
        Window parent;
        RECT rect{0, 0, 320, 240};
        ASSERT_EQ(page->Activate(parent.hwnd, &rect, FALSE), S_OK);
        EXPECT_EQ(ctl.counts().pageWindowsAlive, 1);
    }
    // Destroying the parent took the page window with it, and `Deactivate` still succeeds
    // afterwards.
    EXPECT_EQ(ctl.counts().pageWindowsAlive, 0);
    EXPECT_EQ(page->Deactivate(), S_OK);
    RECT rect{0, 0, 1, 1};
    // A null parent is refused.
    EXPECT_EQ(page->Activate(nullptr, &rect, FALSE), E_INVALIDARG);
}

// Every process started from here shares the script, the log and the counts: the module
// runs a filter in a helper process, of this architecture or the other.
void TestFilterTest::expectChildSharesTheState(const std::string& program) {
    // This script is set through the control and kept in the shared state that the child finds.
    ctl.SetMode(TfTranspose, childTranspose);
    ctl.AddOutput(TfFilterEvents, &childFixed);
    // Only a process that makes the state applies a script in text: the child would
    // swallow and fail if it did.
    Variable script(TESTFILTER_SCRIPT_VARIABLE, "mode swallow; result filterEvents 0x80004005");
    const ChildRun child = runChild(program);
    ASSERT_TRUE(child.started) << program;
    EXPECT_EQ(child.code, 0u) << child.output;
    // The child's calls are logged here, in the parent's view of the shared log.
    EXPECT_EQ(ctl.log(), (Lines{"create", "filterEvents(0,479)", "destroy"}));
    EXPECT_EQ(ctl.events(1), (std::vector<MfxEvent>{childInput}));
    EXPECT_EQ(ctl.entry(2).object, 1);
    const TfCounts counts = ctl.counts();
    EXPECT_EQ(counts.filtersCreated, 1);
    EXPECT_EQ(counts.filtersAlive, 0);
    // What the child scripted holds here.
    ComRef<IMfxFilterPlugin> f = create();
    ASSERT_TRUE(f);
    ComRef<IStream> s = memoryStream();
    EXPECT_EQ(query<IPersistStream>(f.get(), comid::IPersistStream)->Save(s.get(), TRUE), S_OK);
    EXPECT_EQ(streamBytes(s.get()), childSaveBytes);
    // Object numbering carries on across processes: the child's filter was 1, and this one is 2.
    EXPECT_EQ(ctl.entry(ctl.LogCount() - 1).object, 2);
}

PAL_LEFT_OUT_WHEN_EMULATED("TestFilterTest.ASecondProcessSharesTheScriptTheLogAndTheCounts", "a second 32-bit Wine process is slow and fragile there");
TEST_F(TestFilterTest, ASecondProcessSharesTheScriptTheLogAndTheCounts) {
    expectChildSharesTheState(thisProgram());
}

// Ended as the module ends a helper that hangs: its live filter counts while it runs, not
// after, and a lock it held goes to the others.
PAL_LEFT_OUT_WHEN_EMULATED("TestFilterTest.TheObjectsOfAnEndedProcessNoLongerCount", "a second 32-bit Wine process is slow and fragile there");
TEST_F(TestFilterTest, TheObjectsOfAnEndedProcessNoLongerCount) {
    // The child's `filterEvents` will hang, keeping its filter alive until the child is ended.
    ctl.SetRaise(TfFilterEvents, TfRaiseHang);
    DWORD ended = 0;
    const ChildRun child = runChild(thisProgram(), [&](HANDLE process) {
        // Waits up to 6000 × 10 ms = 60 s for the child's create and `filterEvents` to be logged.
        for (int waited = 0; waited < 6000 && ctl.LogCount() < 2; ++waited) Sleep(10);
        EXPECT_EQ(ctl.log(), (Lines{"create", "filterEvents(0,479)"}));
        EXPECT_EQ(ctl.counts().filtersAlive, 1);
        ended = GetProcessId(process);
        TerminateProcess(process, 3);
        WaitForSingleObject(process, 10000);
    });
    ASSERT_TRUE(child.started);
    // 3 is the exit code given to `TerminateProcess` above.
    EXPECT_EQ(child.code, 3u) << child.output;
    // Ended while holding the state's lock, it leaves the lock to the others.
    char name[128] = {};
    ASSERT_GT(GetEnvironmentVariableA(TESTFILTER_STATE_VARIABLE, name, sizeof name), 0u);
    UniqueHandle section(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name));
    ASSERT_TRUE(section);
    char* view = static_cast<char*>(MapViewOfFile(section.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_TRUE(view);
    // Address of the lock word: the offset of `words` in the shared layout plus `WordLock` 32-bit
    // words.
    volatile LONG* lock = reinterpret_cast<volatile LONG*>(
        view + offsetof(testfilter::SharedState, words) + sizeof(int32_t) * testfilter::WordLock);
    // Marks the lock as held by the ended process's id; `counts()` must take the lock over from
    // the dead owner within 5 s and leave it at 0.
    InterlockedExchange(lock, LONG(ended));
    const DWORD start = GetTickCount();
    const TfCounts counts = ctl.counts();
    // Unsigned subtraction stays correct across a wrap of `GetTickCount`.
    EXPECT_LT(GetTickCount() - start, 5000u);
    EXPECT_EQ(*lock, 0);
    UnmapViewOfFile(view);
    // The ended child's filter no longer counts as alive, though its creation still counts.
    EXPECT_EQ(counts.filtersAlive, 0);
    EXPECT_EQ(counts.filtersCreated, 1);
    ctl.SetRaise(TfFilterEvents, TfRaiseNone);
    ComRef<IMfxFilterPlugin> f = create();
    EXPECT_EQ(ctl.counts().filtersAlive, 1);
}

#ifdef _WIN64
// The 32-bit build of this program, beside ours, under a class registered in its view
// with its own DLL: the module's bridged filters run so.
TEST_F(TestFilterTest, A32BitProcessSharesTheStateOfA64BitOne) {
    const char* runs = std::getenv("PAL_X86_RUNS");
    // Runs only when 32-bit code runs natively here; the message says why otherwise.
    if (!runs || std::string(runs) != "native")
        GTEST_SKIP() << "32-bit code runs " << (runs ? runs : "in an unknown way (PAL_X86_RUNS unset)")
                     << " here: a 32-bit Wine process under a CPU emulator is slow and fragile";
    const std::string folder = programFolder() + "..\\..\\x86\\bin\\";
    if (GetFileAttributesA((folder + "test_testfilter.exe").c_str()) == INVALID_FILE_ATTRIBUTES)
        GTEST_SKIP() << "no 32-bit build of this program at " << folder;
    const std::string dll = folder + "palisander_testfilter.dll";
    // Points class 1 in the 32-bit view at the 32-bit DLL for the 32-bit child, and the
    // registration is removed afterwards.
    ASSERT_EQ(ctl.RegisterIn(&CLSID_TestFilter1, "Test Filter 1", TfRegAll, TfView32, dll.c_str()), S_OK);
    expectChildSharesTheState(folder + "test_testfilter.exe");
    EXPECT_EQ(ctl.UnregisterIn(&CLSID_TestFilter1, TfView32), S_OK);
}
#endif

// Capacities are fixed: what does not fit is dropped whole and counted, and what fit is intact.
TEST_F(TestFilterTest, WhatDoesNotFitIsDroppedAndCounted) {
    struct Case {
        const char* name;
        std::function<void()> fill;
        int32_t observationsDropped, scriptDropped;
        std::function<void()> check;
    } cases[] = {
        {"log",
         [&] {
             ComRef<IMfxFilterPlugin> f = create();
             ctl.SetLogQueries(1);
             // Create plus `TfLogCapacity` + 2 queries plus the destroy is `TfLogCapacity` + 4
             // entries, of which `TfLogCapacity` fit.
             for (int32_t i = 0; i < TfLogCapacity + 2; ++i) query<IUnknown>(f.get(), mfxid::IMfxEventList);
             ctl.SetLogQueries(0);
         },
         4, 0,  // the last three queries and the destroy
         [&] {
             EXPECT_EQ(ctl.LogCount(), TfLogCapacity);
             EXPECT_EQ(ctl.entry(TfLogCapacity - 1).site, TfQueryInterface);
             TfCall none{};
             none.site = int32_t(Sentinel);
             // Asking for an entry past the end answers 1 and leaves the output untouched.
             EXPECT_EQ(ctl.LogEntry(TfLogCapacity, &none), 1);
             EXPECT_EQ(uint32_t(none.site), Sentinel);
             // Clearing the log frees room again, and new entries are kept.
             ctl.ClearLog();
             create();
             EXPECT_EQ(ctl.log(), (Lines{"create", "destroy"}));
         }},
        {"events of a call",
         [&] {
             ComRef<IMfxFilterPlugin> f = create();
             FakeEventList in, out;
             // The first call brings `TfLogEventCapacity` + 1 events, so only its last one is
             // dropped; the event store is then full, and the second call's events are all
             // dropped.
             in.events.assign(size_t(TfLogEventCapacity) - 1, fakes::note(0, 1, 1, 1));
             in.events.push_back(fakes::note(5, 2, 2, 2));
             in.events.push_back(fakes::note(9, 9, 9, 9));
             f->filterEvents(0, 1, &in, &out);
             f->filterEvents(1, 2, &in, &out);
         },
         TfLogEventCapacity + 2, 0,  // one of the first call's, all of the second's
         [&] {
             EXPECT_EQ(ctl.entry(1).eventCount, TfLogEventCapacity);
             EXPECT_EQ(ctl.events(1).back(), fakes::note(5, 2, 2, 2));
             EXPECT_EQ(ctl.log(), (Lines{"create", "filterEvents(0,1)", "filterEvents(1,2)", "destroy"}));
             EXPECT_EQ(ctl.entry(2).eventCount, 0);
         }},
        {"outputs",
         [&] {
             // `TfOutputCapacity` + 2 outputs are scripted, and the last two are dropped.
             for (int32_t i = 0; i < TfOutputCapacity + 2; ++i) {
                 const MfxEvent e = fakes::note(i, 1, 1, 1);
                 ctl.AddOutput(TfEndPlayback, &e);
             }
         },
         0, 2,
         [&] {
             ComRef<IMfxFilterPlugin> f = create();
             FakeEventList out;
             f->endPlayback(0, &out);
             ASSERT_EQ(out.events.size(), size_t(TfOutputCapacity));
             EXPECT_EQ(out.events.back().time, TfOutputCapacity - 1);
         }},
        {"save bytes",
         [&] {
             // 5 bytes past the capacity are dropped, and the saved stream holds exactly the
             // capacity.
             std::vector<uint8_t> bytes(size_t(TfSaveBytesCapacity) + 5, 0x5A);
             ctl.SetSaveBytes(bytes.data(), int32_t(bytes.size()));
         },
         0, 5,
         [&] {
             ComRef<IMfxFilterPlugin> f = create();
             ComRef<IStream> s = memoryStream();
             EXPECT_EQ(query<IPersistStream>(f.get(), comid::IPersistStream)->Save(s.get(), TRUE), S_OK);
             EXPECT_EQ(streamBytes(s.get()), std::vector<uint8_t>(size_t(TfSaveBytesCapacity), 0x5A));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ctl.reset();
        c.fill();
        TfCounts counts = ctl.counts();
        EXPECT_EQ(counts.observationsDropped, c.observationsDropped);
        EXPECT_EQ(counts.scriptDropped, c.scriptDropped);
        c.check();
    }
    ctl.reset();
    // A reset zeroes the drop counts as well.
    EXPECT_EQ(ctl.counts().observationsDropped, 0);
}

// A fault raised through CoCreateInstance leaks the class factory COM was holding, and a
// live factory keeps the DLL loaded; the answer is compared with the one before.
TEST_F(TestFilterTest, CanUnloadNotWhileAFilterOrPageIsAlive) {
    // `DllCanUnloadNow` is looked up in the loaded DLL and called directly, as COM would call it.
    auto canUnload = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(
        reinterpret_cast<void*>(GetProcAddress(ctl.module(), "DllCanUnloadNow")));
    ASSERT_TRUE(canUnload);
    const HRESULT before = canUnload();
    // An earlier fault test may have left a class factory alive, so the answer depends on the
    // factory count, and later answers are compared with this one.
    EXPECT_EQ(before, ctl.counts().factoriesAlive ? S_FALSE : S_OK);
    {
        ComRef<IMfxFilterPlugin> f = create();
        EXPECT_EQ(canUnload(), S_FALSE);
    }
    EXPECT_EQ(canUnload(), before);
    {
        ComRef<IPropertyPage> p = createPage();
        EXPECT_EQ(canUnload(), S_FALSE);
    }
    EXPECT_EQ(canUnload(), before);
    // Five calls since SetUp's reset: before, inside each scope, and after each scope.
    EXPECT_EQ(ctl.counts().canUnloadCalls, 5);
}

}  // namespace
