// Hosts and scanners load a module, read it and unload it over and over: the module
// and the sample filters survive that thousands of times in one process with no TLS
// slot and next to no memory lost. (The test filter stays loaded for its control
// functions, so it is never really unloaded here.) A host that tears an instance down
// on another thread than the one its timer runs on still gets a module that stops
// ticking and unloads.
#include "unit/instance/ModuleFixture.h"

#include "Win.h"
#include "testfilter/Emulation.h"

#include <psapi.h>

#include <cstdio>
#include <functional>

namespace {

using namespace fixture;

const int kCycles = 5000;
const long long kMaxGrowth = 256 << 10;

const GUID CLSID_Transpose = {0x9903D2BF, 0x28DE, 0x43E5, {0x9B, 0xA5, 0xE6, 0xF4, 0xDA, 0x66, 0x7F, 0xB7}};
const GUID CLSID_Echo = {0xAE89CF20, 0xA7E9, 0x4496, {0x8E, 0xEE, 0x59, 0xB3, 0x3F, 0xE9, 0x3E, 0x0B}};
const GUID IID_IClassFactoryLocal = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// The process's own committed private memory, summed from its address space.
long long privateRegionBytes() {
    long long total = 0;
    MEMORY_BASIC_INFORMATION mbi;
    for (char* p = nullptr; VirtualQuery(p, &mbi, sizeof mbi) == sizeof mbi;) {
        if (mbi.State == MEM_COMMIT && mbi.Type == MEM_PRIVATE) total += (long long)mbi.RegionSize;
        char* next = static_cast<char*>(mbi.BaseAddress) + mbi.RegionSize;
        if (next <= p) break;
        p = next;
    }
    return total;
}

// What a host sees in its task manager: the process's committed memory, which also
// counts heap blocks that the sum of regions hides inside already committed pages.
long long pagefileBytes() {
    PROCESS_MEMORY_COUNTERS c = {};
    c.cb = sizeof c;
    if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &c, sizeof c)) return -1;
    return (long long)c.PagefileUsage;
}

bool tlsSlotLeft() {
    const DWORD slot = TlsAlloc();
    if (slot == TLS_OUT_OF_INDEXES) return false;
    TlsFree(slot);
    return true;
}

// One load, use and unload; false when any step failed.
typedef std::function<bool(HMODULE)> UseFn;

bool useModule(HMODULE dll) {
    typedef IModuleFactory*(__cdecl * GetFactory)();
    auto get = reinterpret_cast<GetFactory>(reinterpret_cast<void*>(GetProcAddress(dll, "GetPluginFactory")));
    IModuleFactory* factory = get ? get() : nullptr;
    if (!factory) return false;
    const bool ok = factory->classCount() >= 1;
    factory->Release();
    return ok;
}

UseFn useServer(const GUID& clsid) {
    return [clsid](HMODULE dll) {
        typedef HRESULT(STDAPICALLTYPE * GetClassObject)(REFCLSID, REFIID, void**);
        typedef HRESULT(STDAPICALLTYPE * CanUnload)();
        auto get = reinterpret_cast<GetClassObject>(reinterpret_cast<void*>(GetProcAddress(dll, "DllGetClassObject")));
        auto can = reinterpret_cast<CanUnload>(reinterpret_cast<void*>(GetProcAddress(dll, "DllCanUnloadNow")));
        if (!get || !can) return false;
        IUnknown* factory = nullptr;
        if (get(clsid, IID_IClassFactoryLocal, reinterpret_cast<void**>(&factory)) != S_OK || !factory) return false;
        factory->Release();
        return can() == S_OK;
    };
}

struct Cycles {
    int worked = 0;   // loads whose use succeeded
    int stayed = 0;   // FreeLibrary calls after which the DLL was still in the process
    long long regionGrowth = 0, pagefileGrowth = 0;
};

// Loads, uses and frees the DLL `count` times. Growth is measured from after the first
// few cycles, which warm up Wine's own loader caches.
Cycles cycle(const char* file, const UseFn& use, int count) {
    const std::string path = besideProgram(file);
    const int warmUp = 20;
    long long regions = 0, pagefile = 0;
    Cycles c;
    for (int i = 0; i < count; ++i) {
        if (i == warmUp) {
            regions = privateRegionBytes();
            pagefile = pagefileBytes();
        }
        // Progress, so that a process that dies part way shows how far it came.
        if (i > warmUp && i % 1000 == 0) {
            std::printf("unload: %s %d cycles, committed %+lld KiB, private regions %+lld KiB\n", file, i,
                        (pagefileBytes() - pagefile) / 1024, (privateRegionBytes() - regions) / 1024);
            std::fflush(stdout);
        }
        HMODULE dll = LoadLibraryA(path.c_str());
        if (!dll) break;
        if (use(dll)) ++c.worked;
        FreeLibrary(dll);
        if (GetModuleHandleA(file)) ++c.stayed;
    }
    c.regionGrowth = privateRegionBytes() - regions;
    c.pagefileGrowth = pagefileBytes() - pagefile;
    return c;
}

TEST(Unload, EveryShippedDllLoadsAndUnloadsThousandsOfTimes) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    TestFilterControl control;
    // The module loads only with a filter to offer; its verdict cached, so no probe per load.
    ASSERT_TRUE(startWithVerifiedFilter(control));
    // Under the CPU emulator every fresh load of the same code grows the emulator's
    // code cache, which the process's counters include, and a load costs a second:
    // there the DLLs are only seen to leave, a few times each.
    const bool emulated = emulation::active();
    const int count = emulated ? 40 : kCycles;

    struct Row {
        const char* file;
        UseFn use;
    } rows[] = {
        {"palisander.dll", useModule},
        {"transpose.dll", useServer(CLSID_Transpose)},
        {"echo.dll", useServer(CLSID_Echo)},
    };
    for (const Row& r : rows) {
        ASSERT_EQ(GetModuleHandleA(r.file), nullptr) << r.file << " is loaded before the test";
        const Cycles c = cycle(r.file, r.use, count);
        std::printf("unload: %s %d of %d cycles, committed memory %+lld KiB, private regions %+lld KiB\n", r.file,
                    c.worked, count, c.pagefileGrowth / 1024, c.regionGrowth / 1024);
        EXPECT_EQ(count, c.worked) << r.file;
        EXPECT_EQ(0, c.stayed) << r.file << " stayed in the process after FreeLibrary";
        if (!emulated) {
            EXPECT_LT(c.pagefileGrowth, kMaxGrowth) << r.file << ": committed memory (PagefileUsage)";
            EXPECT_LT(c.regionGrowth, kMaxGrowth) << r.file << ": committed private regions";
        }
        EXPECT_TRUE(tlsSlotLeft()) << r.file;
    }

    endWithVerifiedFilter(control);
    CoUninitialize();
    if (emulated) GTEST_SKIP() << "memory growth over 5,000 loads is measured natively only (the emulator's code cache grows with every load)";
}

// Dispatches this thread's messages for ms milliseconds; counts timer messages, and
// once the module is gone counts without dispatching, so a stray tick fails the test
// instead of jumping into freed code.
int pumpTimerMessages(DWORD ms) {
    int seen = 0;
    const DWORD until = GetTickCount() + ms;
    while (int32_t(until - GetTickCount()) > 0) {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_TIMER) ++seen;
            if (msg.message != WM_TIMER || GetModuleHandleA("palisander.dll")) DispatchMessageA(&msg);
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    }
    return seen;
}

// Created and initialised here (the timer's thread), processed on a second thread,
// terminated and released on a third or here; then the host unloads the module and
// keeps dispatching here.
TEST(Unload, TimerStopsOnItsOwnThreadAndTheModuleUnloadsWhateverThreadLetGo) {
    for (bool elsewhere : {true, false}) {
        SCOPED_TRACE(elsewhere ? "terminated on a third thread" : "terminated on the timer's thread");
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        TestFilterControl control;
        ASSERT_TRUE(startWithVerifiedFilter(control));
        ASSERT_EQ(GetModuleHandleA("palisander.dll"), nullptr);

        auto* module = new LoadedModule();
        ASSERT_TRUE(module->loaded());
        ReferenceHost* host = new ReferenceHost();
        IMidiModule* instance = module->create(CLSID_TestFilter1);
        ASSERT_NE(instance, nullptr);
        ASSERT_EQ(S_OK, instance->initialize(host->context()));
        EXPECT_GE(pumpTimerMessages(200), 2) << "the timer runs on the thread that initialised";

        Thread([&] {
            HostEvent note = host->events().newNote(0, 0, 60, 100, 10);
            instance->onEvent(note);
            host->events().discard(note);
            instance->process(0, 480, 0);
        }).join();
        EXPECT_EQ(host->events().output().size(), 1u);
        const std::function<void()> letGo = [&] {
            instance->terminate();
            instance->Release();
        };
        if (elsewhere)
            Thread(letGo).join();
        else
            letGo();
        delete module;  // the host's FreeLibrary

        int ticks = 0;
        for (int waited = 0; GetModuleHandleA("palisander.dll") && waited < 100; ++waited)
            ticks += pumpTimerMessages(50);
        EXPECT_EQ(GetModuleHandleA("palisander.dll"), nullptr) << "the module unloads";
        EXPECT_LE(ticks, 1) << "at most the tick that stops the timer";
        EXPECT_EQ(pumpTimerMessages(250), 0) << "no tick after the module is gone";
        EXPECT_EQ(host->events().liveHandles(), 0);

        host->Release();
        endWithVerifiedFilter(control);
        CoUninitialize();
    }
}

// A host that initialises an instance on a loader or audio thread that then ends:
// the timer went with that thread, and the host's last FreeLibrary still unloads the
// module, so that the next load sees a filter installed in between.
TEST(Unload, AfterTheTimersThreadEndedTheModuleUnloadsAndTheNextLoadScansAfresh) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    TestFilterControl control;
    ASSERT_TRUE(startWithVerifiedFilter(control));
    ASSERT_EQ(GetModuleHandleA("palisander.dll"), nullptr);

    auto* module = new LoadedModule();
    ASSERT_TRUE(module->loaded());
    ReferenceHost* host = new ReferenceHost();
    IMidiModule* instance = module->create(CLSID_TestFilter1);
    ASSERT_NE(instance, nullptr);
    HRESULT initialised = HRESULT(0xCAFECAFE);
    Thread([&] { initialised = instance->initialize(host->context()); }).join();
    EXPECT_EQ(initialised, S_OK);
    Thread([&] {
        instance->terminate();
        instance->Release();
    }).join();
    delete module;  // the host's last FreeLibrary
    EXPECT_EQ(GetModuleHandleA("palisander.dll"), nullptr) << "the module left the process";

    ASSERT_EQ(S_OK, control.Register(&CLSID_TestFilter2, "Test Filter 2", TfRegAll));
    setText(kVerified, guidText(CLSID_TestFilter2).c_str(), "1");
    {
        LoadedModule again;
        ASSERT_TRUE(again.loaded());
        EXPECT_EQ(again.classes().size(), 2u) << "the filter installed in between is offered";
    }
    control.Unregister(&CLSID_TestFilter2);
    host->Release();
    endWithVerifiedFilter(control);
    CoUninitialize();
}

}  // namespace
