/*
 * Turns a test script into the shared state that the test filter consults at each of its named
 * call sites, then acts on that state at the site. A site can be made to stall, fault in one of
 * several ways, answer a scripted HRESULT, misbehave with the COM objects it is handed, or add
 * output events. runScript fills the state. raiseIfScripted, scriptedResult, misbehaviour and
 * misbehaveWith are the hooks called at each site. The class id helpers tell filter classes from
 * page classes by the id's last byte.
 */
#include "ControlState.h"
#include "HelperAttacks.h"
#include "Emulation.h"
#include "ComIds.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace testfilter {
namespace {

const uint8_t classPrefix[15] = {0xC0, 0xD0, 0xF1, 0xA7, 0x1B, 0x5A, 0x6C, 0x4E,
                                 0x9D, 0x3E, 0x00, 0x00, 0x00, 0x00, 0x00};

// An id whose first 15 bytes match the prefix in memory is a test class: answers its last byte, or
// -1 for any other id.
int classByte(const GUID& clsid) {
    if (std::memcmp(&clsid, classPrefix, sizeof classPrefix) != 0) return -1;
    return reinterpret_cast<const uint8_t*>(&clsid)[15];
}

}  // namespace

namespace {

// Site names as the log writes them.
const char* const siteNames[TfSiteCount] = {
    "create", "attachHost", "detachHost", "setEventOutput", "beginPlayback", "loopPlayback", "endPlayback",
    "filterEvents", "filterLiveEvents", "GetPages", "Load", "Save", "destroy", "QueryInterface", "page.create",
    "page.SetPageSite", "page.Activate", "page.Deactivate", "page.GetPageInfo", "page.SetObjects", "page.Show",
    "page.Move", "page.IsPageDirty", "page.Apply", "page.Help", "page.TranslateAccelerator", "page.destroy",
    "IsDirty", "GetSizeMax", "GetClassID", "page.key"};

// Answers -1 for an unknown name, which every command that needs a site treats as not understood.
int32_t siteNamed(const std::string& name) {
    for (int32_t i = 0; i < TfSiteCount; ++i)
        if (name == siteNames[i]) return i;
    return -1;
}

// The whole text must parse: "12x" fails because end stops at 'x'. Empty text is refused first,
// because strtoll would leave end on its terminator and pass. Base 0 accepts "0x80004005" as hex.
bool number(const std::string& text, int base, long long& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    out = std::strtoll(text.c_str(), &end, base);
    return *end == 0;
}

// One command of a script; false when it is not understood.
bool runCommand(const std::vector<std::string>& w) {
    SharedState& s = state();
    long long v = 0;
    // The site comes from the second word, or is -1 when there is none.
    int32_t site = w.size() > 1 ? siteNamed(w[1]) : -1;
    // "raise SITE KIND" at every call, or "raise SITE KIND at N" at the Nth only.
    if (w[0] == "raise" && (w.size() == 3 || (w.size() == 5 && w[3] == "at")) && site >= 0) {
        // N must lie between 1 and 1000000000, so "at 0" is not understood.
        if (w.size() == 5 && (!number(w[4], 10, v) || v < 1 || v > 1000000000)) return false;
        // The position in this list is the stored code, so the list has to follow the order of the
        // TfRaise constants that raiseIfScripted switches on.
        const char* kinds[] = {"none", "av", "cxx", "die", "hang", "corrupt", "exit", "threadav", "threadoverflow"};
        for (int32_t k = 0; k < 9; ++k)
            if (w[2] == kinds[k]) {
                s.raises[site] = k;
                // A raiseAt of 0 means the raise happens at every call.
                s.raiseAt[site] = w.size() == 5 ? int32_t(v) : 0;
                return true;
            }
        return false;
    }
    // The stall is limited to 0 through 600000 milliseconds. A stall of 0 switches stalling off.
    if (w[0] == "stall" && w.size() == 3 && site >= 0 && number(w[2], 10, v) && v >= 0 && v <= 600000) {
        s.stallsMs[site] = int32_t(v);
        return true;
    }
    if (w[0] == "misbehave" && w.size() == 3 && site >= 0) {
        // As with the raise kinds, the position in this list is the stored TfMis code.
        const char* kinds[] = {"none",     "overrelease", "keep",   "reenter",  "garbage",  "pagesize",
                               "overflow", "nullquery",   "scribble", "askloop", "ringmove", "forgepage"};
        for (int32_t k = 0; k < 12; ++k)
            if (w[2] == kinds[k]) {
                s.misbehaviours[site] = k;
                return true;
            }
        return false;
    }
    // Base 0 accepts hex, and the cast through uint32_t keeps failure codes: "0x80004005" is
    // stored as that HRESULT.
    if (w[0] == "result" && w.size() == 3 && site >= 0 && number(w[2], 0, v)) {
        s.results[site] = HRESULT(uint32_t(v));
        return true;
    }
    if (w[0] == "save" && w.size() == 2) {
        const char* modes[] = {"bytes", "seekback", "counting", "huge"};
        for (int32_t m = 0; m < 4; ++m)
            if (w[1] == modes[m]) {
                s.saveMode = m;
                return true;
            }
        return false;
    }
    // "mode pass" and "mode swallow" take no further word. "mode transpose N" takes the shift in
    // semitones' place as a decimal number.
    if (w[0] == "mode" && w.size() >= 2) {
        if (w[1] == "pass" || w[1] == "swallow") {
            s.mode = w[1] == "pass" ? TfPassThrough : TfSwallow;
            return w.size() == 2;
        }
        if (w[1] == "transpose" && w.size() == 3 && number(w[2], 10, v)) {
            s.mode = TfTranspose;
            s.transpose = int32_t(v);
            return true;
        }
        return false;
    }
    // Takes one to three hex bytes from 0 to 255. Word i goes to byteAt(e, 8 + i), so the first
    // byte lands at byte 10. Time and channel stay 0.
    if (w[0] == "output" && w.size() >= 3 && w.size() <= 5 && site >= 0) {
        MfxEvent e{};
        e.type = MfxShortMessage;
        for (size_t i = 2; i < w.size(); ++i) {
            if (!number(w[i], 16, v) || v < 0 || v > 255) return false;
            mfxdata::byteAt(e, int(8 + i)) = uint8_t(v);
        }
        addOutput(site, e);
        return true;
    }
    return false;
}

}  // namespace

// Commands are split on ';' and words on whitespace; empty commands are skipped but still counted.
// Answers 0 when every command was understood, or the 1-based number of the first that was not,
// with earlier commands left applied. For example, "stall Load 5; bogus" answers 2 with the stall
// already set.
int32_t runScript(const char* text) {
    if (!text) return 0;
    std::stringstream commands(text);
    std::string command;
    for (int32_t n = 1; std::getline(commands, command, ';'); ++n) {
        std::stringstream words(command);
        std::vector<std::string> w;
        for (std::string word; words >> word;) w.push_back(word);
        if (!w.empty() && !runCommand(w)) return n;
    }
    return 0;
}

// Fills every int32 word of info with one fixed pattern, so a test can see which fields the code
// under test left unwritten.
void fillUntouched(TfHostInfo& info) {
    int32_t* values = reinterpret_cast<int32_t*>(&info);
    for (size_t i = 0; i < sizeof info / sizeof(int32_t); ++i) values[i] = static_cast<int32_t>(0xCAFECAFE);
}

namespace {
// Runs over the end of fresh blocks into what the heap keeps between them, then has the
// heap walk them; what survives of the process after that is not to be trusted.
__attribute__((noinline)) void corruptHeap() {
    // Each of eight rounds writes 96 bytes into a 24-byte block, then frees it.
    HANDLE heap = GetProcessHeap();
    for (int i = 0; i < 8; ++i) {
        auto* block = static_cast<volatile uint8_t*>(HeapAlloc(heap, 0, 24));
        if (!block) continue;
        for (int b = 0; b < 96; ++b) block[b] = 0xFD;
        HeapFree(heap, 0, const_cast<uint8_t*>(block));
    }
}
}  // namespace

namespace {
__attribute__((noinline)) int32_t overflowStack(volatile uint8_t* previous);
// Thread entry points for the two thread kinds: the fault or the overflow happens on a new thread,
// not on the calling one.
DWORD WINAPI faultOnThread(void*) {
    emulation::accessViolation();
    return 0;
}
DWORD WINAPI overflowOnThread(void*) { return DWORD(overflowStack(nullptr)); }
}  // namespace

// Any stall comes first, even when no raise is scripted. Calls are counted only at sites with "at
// N", and interlocked across threads, so "at 3" raises on the third call and never again once the
// count has passed 3.
void raiseIfScripted(int32_t site) {
    if (site < 0 || site >= TfSiteCount) return;
    const int32_t stall = state().stallsMs[site];
    if (stall > 0) Sleep(DWORD(stall));
    SharedState& s = state();
    if (s.raiseAt[site] > 0 &&
        InterlockedIncrement(reinterpret_cast<volatile LONG*>(&s.siteCalls[site])) != s.raiseAt[site])
        return;
    switch (s.raises[site]) {
    case TfRaiseAccessViolation:
        emulation::accessViolation();
        break;
    case TfRaiseCxxSeh:
        // Raised noncontinuable and without arguments, so no handler can resume past it.
        RaiseException(0xE06D7363, EXCEPTION_NONCONTINUABLE, 0, nullptr);
        break;
    case TfRaiseDie:
        // As a corrupted heap or a failed runtime check ends a process: no handler runs.
        TerminateProcess(GetCurrentProcess(), 0xC0000409);
        break;
    case TfRaiseHang:
        // Never returns, so the missing break never matters.
        for (;;) Sleep(1000);
    case TfRaiseCorruptHeap:
        corruptHeap();
        emulation::accessViolation();
        break;
    case TfRaiseExit:
        // Unlike TerminateProcess, ExitProcess still runs DLL detach notifications.
        ExitProcess(3);
    case TfRaiseThreadFault:
    case TfRaiseThreadOverflow:
        // Waits for the thread, so the site does not return before the thread has faulted. If
        // CreateThread fails, nothing happens.
        if (HANDLE thread = CreateThread(nullptr, 0, s.raises[site] == TfRaiseThreadFault ? faultOnThread : overflowOnThread,
                                         nullptr, 0, nullptr))
            WaitForSingleObject(thread, INFINITE);
        break;
    default:
        break;
    }
}

// Sites outside the range answer TfMisNone.
int32_t misbehaviour(int32_t site) {
    return site >= 0 && site < TfSiteCount ? state().misbehaviours[site] : TfMisNone;
}

namespace {
// Each frame takes a page of stack and touches it, so the guard page is hit, not skipped;
// the use of the result after the call keeps the compiler from making it a loop.
volatile bool deeper = true;  // always; the compiler can't know it

// Recurses until the stack runs out, because deeper is never false.
__attribute__((noinline)) int32_t overflowStack(volatile uint8_t* previous) {
    if (!deeper) return 0;
    volatile uint8_t page[4096];
    page[0] = previous ? uint8_t(previous[0] + 1) : 1;
    page[sizeof page - 1] = page[0];
    return overflowStack(page) + page[sizeof page - 1];
}
}  // namespace

namespace {
// QueryInterface with a null identifier, as a careless filter passes one.
void askWithNullIdentifier(IUnknown* object) {
    const IID* none = nullptr;
    __asm__("" : "+r"(none));  // the compiler may not assume a reference is never null
    // out starts as a non-null pattern, so a callee that leaves it untouched is counted as wrong.
    void* out = reinterpret_cast<void*>(uintptr_t(0xCAFECAFE));
    // Asked is counted before the call and answered after it, so a crash inside the call shows as
    // asked without answered.
    bump(WordNullQueriesAsked);
    const HRESULT hr = object->QueryInterface(*none, &out);
    bump(WordNullQueriesAnswered);
    if (hr != E_NOINTERFACE || out != nullptr) bump(WordNullQueriesWrong);
}

// The object, and what it hands out: a host context's name tables, a list's allocator.
void askAllWithNullIdentifier(IUnknown* object) {
    // Also asks the controller name table list, its first table and an event list's allocator,
    // releasing every reference taken along the way.
    askWithNullIdentifier(object);
    IMfxNameProvider* names = nullptr;
    if (object->QueryInterface(mfxid::IMfxNameProvider, reinterpret_cast<void**>(&names)) == S_OK && names) {
        IMfxNameTableList* list = nullptr;
        if (names->controllerNameTables(&list) == S_OK && list) {
            askWithNullIdentifier(list);
            IMfxNameTable* table = nullptr;
            if (list->table(0, &table) == S_OK && table) {
                askWithNullIdentifier(table);
                table->Release();
            }
            list->Release();
        }
        names->Release();
    }
    IMfxEventList* events = nullptr;
    if (object->QueryInterface(mfxid::IMfxEventList, reinterpret_cast<void**>(&events)) == S_OK && events) {
        IMfxSysexAllocator* allocator = nullptr;
        if (events->allocator(&allocator) == S_OK && allocator) {
            askWithNullIdentifier(allocator);
            allocator->Release();
        }
        events->Release();
    }
}
}  // namespace

// TfMisKeep stores the first argument without AddRef. The next call then queries, and releases, an
// object the filter holds no reference on.
void misbehaveWith(int32_t site, std::initializer_list<IUnknown*> args) {
    LocalState& s = local();
    if (IUnknown* kept = s.kept) {
        s.kept = nullptr;
        IUnknown* used = nullptr;
        if (kept->QueryInterface(comid::IUnknown, reinterpret_cast<void**>(&used)) == S_OK && used) used->Release();
    }
    switch (misbehaviour(site)) {
    // Releases each non-null argument one time more than the filter took.
    case TfMisOverRelease:
        for (IUnknown* a : args)
            if (a) a->Release();
        break;
    case TfMisKeep:
        s.kept = args.size() ? *args.begin() : nullptr;
        break;
    case TfMisOverflow:
        overflowStack(nullptr);
        break;
    case TfMisNullQuery:
        for (IUnknown* a : args)
            if (a) askAllWithNullIdentifier(a);
        break;
    case TfMisScribble:
        scribbleMappedSections();
        break;
    case TfMisRingMove:
        startRingMover();
        break;
    default:
        break;
    }
}

// Sites outside the range answer S_OK.
HRESULT scriptedResult(int32_t site) { return site >= 0 && site < TfSiteCount ? state().results[site] : S_OK; }

// Text longer than 199 characters is cut off; vsnprintf still terminates it.
std::string format(const char* pattern, ...) {
    char buffer[200];
    va_list args;
    va_start(args, pattern);
    std::vsnprintf(buffer, sizeof buffer, pattern, args);
    va_end(args);
    return buffer;
}

// A test id whose last byte has a high nibble of F is a filter. Ids outside the test prefix are
// left to isExtraFilter.
bool isFilterClass(const GUID& clsid) {
    int b = classByte(clsid);
    if (b >= 0) return (b & 0xF0) == 0xF0;
    return isExtraFilter(clsid);
}
// A high nibble of E marks a page, so a last byte of 0xE2 is page 2. Any id outside the prefix is
// never a page.
bool isPageClass(const GUID& clsid) {
    int b = classByte(clsid);
    return b >= 0 && (b & 0xF0) == 0xE0;
}

// A last byte of 0xF3 gives "Test Filter 3" and 0xE3 gives "Test Filter Page 3". Any other id,
// including an extra filter, gives "Test Filter".
std::string displayName(const GUID& clsid) {
    int b = classByte(clsid);
    if (b >= 0 && isFilterClass(clsid)) return "Test Filter " + std::to_string(b & 0x0F);
    if (isPageClass(clsid)) return "Test Filter Page " + std::to_string(b & 0x0F);
    return "Test Filter";
}

}  // namespace testfilter
