/*
 * Validates a filter module by running each chosen check in a child process of this program and
 * reporting PASS, FAIL or SKIP as text and JSON. runValidate picks checks and calls runOne, which
 * starts the child with --run-check and parses the JSON lines it prints; in the child,
 * runValidateCheck runs seeded Rounds through the module while EscapeWatch counts exceptions the
 * module's guard catches. When a child fails by an exception, dies or hangs, runOne reruns it with
 * --direct, where DirectFilter calls the filter's COM interfaces without the module and announces
 * each call first, so the failing one can be named.
 */
#include "Validate.h"

#include <windows.h>
#include <objbase.h>
#include <ocidl.h>
#include <olectl.h>
#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>

#include "Editor.h"
#include "ReferenceHost.h"
#include "Render.h"
#include "Session.h"
#include "WarningCatcher.h"
#include "guard/Guard.h"
#include "services/RecordList.h"
#include "interfaces/ComExtras.h"

using json = nlohmann::json;

namespace {

// ---- what went wrong, in words ---------------------------------------------

std::string hex32(uint32_t v) {
    char text[16];
    // Always eight hex digits: 5 gives 0x00000005.
    std::snprintf(text, sizeof text, "0x%08lX", (unsigned long)v);
    return text;
}

// "an access violation (0xC0000005)"
std::string exceptionText(DWORD code) {
    static const struct {
        DWORD code;
        const char* name;
    } names[] = {
        {0xC0000005, "an access violation"},      {0xE06D7363, "a C++ exception"},
        {0xC00000FD, "a stack overflow"},         {0xC0000094, "an integer division by zero"},
        {0xC000001D, "an illegal instruction"},   {0xC0000096, "a privileged instruction"},
        {0xC0000409, "a stack buffer overrun"},   {0xC0000374, "a heap corruption"},
        {0x80000003, "a breakpoint"},             {0xC000008E, "a floating-point division by zero"},
        {0xC0000025, "a noncontinuable exception"}, {0xC0000008, "an invalid handle"},
    };
    // A code not in the table falls back to its bare hex form, such as "exception 0x12345678".
    for (const auto& n : names)
        if (n.code == code) return std::string(n.name) + " (" + hex32(code) + ")";
    return "exception " + hex32(code);
}

std::string moduleName(HMODULE module) {
    char path[MAX_PATH] = {};
    // A null module or a failed lookup gives the empty string, which callers take as no place to
    // name.
    if (!module || !GetModuleFileNameA(module, path, MAX_PATH)) return "";
    // Only the file name after the last backslash is kept.
    const char* slash = std::strrchr(path, '\\');
    return slash ? slash + 1 : path;
}

HMODULE moduleOf(const void* address) {
    HMODULE m = nullptr;
    // The unchanged-refcount flag finds the module holding the address without taking a reference,
    // so nothing must be freed; m starts null so a failed lookup returns null.
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       static_cast<LPCSTR>(address), &m);
    return m;
}

void say(const json& line) {
    // Each message is one JSON object on its own line; the parent splits the child's output at
    // newlines and parses each line.
    std::fputs((line.dump() + "\n").c_str(), stdout);
    // Flushed at once so the last step stays visible to the parent even if the process dies right
    // after.
    std::fflush(stdout);
}

// ---- exceptions that escape a filter inside the module ---------------------

// A vectored handler sees every exception first. One counts when the innermost SEH frame
// is the module's guard: then no frame of the filter's can catch it, and the module will.
// An exception with a frame of the filter's own innermost is the filter's business.
class EscapeWatch {
public:
    static void install(const std::string& moduleFile) {
        const char* slash = std::strrchr(moduleFile.c_str(), '\\');
        std::string base = slash ? slash + 1 : moduleFile;
        // The handler compares module names against this base name, case-insensitively.
        std::snprintf(moduleBase_, sizeof moduleBase_, "%s", base.c_str());
        // First argument 1 puts the handler at the front of the vectored list, ahead of vectored
        // handlers added before.
        AddVectoredExceptionHandler(1, &EscapeWatch::handler);
    }
    static int32_t count() { return count_; }
    static DWORD lastCode() { return code_; }
    static const char* lastWhere() { return where_; }

private:
    static LONG CALLBACK handler(EXCEPTION_POINTERS* info) {
        DWORD code = info->ExceptionRecord->ExceptionCode;
        // Only codes with both severity bits set, the error class, are considered; a breakpoint,
        // 0x80000003, is passed over.
        if ((code & 0xC0000000) != 0xC0000000) return EXCEPTION_CONTINUE_SEARCH;  // not an error
        if (!guardedByModule(info->ContextRecord)) return EXCEPTION_CONTINUE_SEARCH;
        // Counted and recorded, but the search goes on, so the module's own handler still catches
        // the exception.
        ++count_;
        code_ = code;
        std::snprintf(where_, sizeof where_, "%s",
                      moduleName(moduleOf(info->ExceptionRecord->ExceptionAddress)).c_str());
        return EXCEPTION_CONTINUE_SEARCH;
    }
#if defined(__i386__)
    // The innermost frame of the chain is the module's.
    static bool guardedByModule(CONTEXT*) {
        EXCEPTION_REGISTRATION_RECORD* head;
        // On 32-bit Windows fs:0 holds the head of the thread's SEH registration chain.
        __asm__ __volatile__("movl %%fs:0, %0" : "=r"(head));
        // -1 marks the chain's end, so an empty chain counts as unguarded.
        if (!head || head == reinterpret_cast<EXCEPTION_REGISTRATION_RECORD*>(-1)) return false;
        return _stricmp(moduleName(moduleOf(reinterpret_cast<void*>(head->Handler))).c_str(), moduleBase_) == 0;
    }
#else
    // No chain here: the frames are walked from the fault by their unwind data until
    // one whose exception handler is the module's. The C++ handlers of frames on the
    // way catch no system exception; a filter's own __except is not told apart.
    static bool guardedByModule(CONTEXT* fault) {
        // Works on a copy so the faulting context the dispatcher holds is left as it was.
        CONTEXT context = *fault;
        // At most 64 frames are walked; a zero Rip ends the walk.
        for (int depth = 0; depth < 64 && context.Rip; ++depth) {
            DWORD64 imageBase = 0;
            RUNTIME_FUNCTION* function = RtlLookupFunctionEntry(context.Rip, &imageBase, nullptr);
            if (!function) {
                // A leaf function: its return address is on top of the stack.
                context.Rip = *reinterpret_cast<DWORD64*>(context.Rsp);
                context.Rsp += 8;
                continue;
            }
            void* handlerData = nullptr;
            DWORD64 establisher = 0;
            // UNW_FLAG_EHANDLER asks for the frame's exception handler; the call also moves
            // context to the caller's frame, which is how the loop steps outwards.
            PEXCEPTION_ROUTINE handler = RtlVirtualUnwind(UNW_FLAG_EHANDLER, imageBase, context.Rip, function, &context,
                                                          &handlerData, &establisher, nullptr);
            // A handler whose code lies in the module's file counts as guarded; handlers in other
            // files are passed over and the walk goes on.
            if (handler && _stricmp(moduleName(moduleOf(reinterpret_cast<void*>(handler))).c_str(), moduleBase_) == 0)
                return true;
        }
        return false;
    }
#endif
    // Base file name of the module, set by install.
    static char moduleBase_[MAX_PATH];
    // volatile because the handler writes it during exception dispatch and Round::step reads it
    // afterwards.
    static volatile int32_t count_;
    // Code and place of the latest counted exception only; an earlier one is overwritten.
    static DWORD code_;
    static char where_[MAX_PATH];
};
char EscapeWatch::moduleBase_[MAX_PATH] = {};
volatile int32_t EscapeWatch::count_ = 0;
DWORD EscapeWatch::code_ = 0;
char EscapeWatch::where_[MAX_PATH] = {};

// ---- seeded input ------------------------------------------------------------

typedef std::mt19937 Random;

// Inclusive at both ends: pick(r, 0, 15) gives one of 16 channels.
int32_t pick(Random& r, int32_t low, int32_t high) { return std::uniform_int_distribution<int32_t>(low, high)(r); }

// Every kind of event on all 16 channels: notes with durations, controllers, program
// changes, pressure, pitch wheel with its extremes, sysex.
midifile::Song seededSong(uint32_t seed, int32_t count, int32_t spacing = 16) {
    // The same seed gives the same song, so a failing round can be played again.
    Random r(seed);
    midifile::Song song;
    song.format = 0;
    song.division = 480;
    song.tracks.resize(1);
    std::vector<midifile::Event>& events = song.tracks[0].events;
    uint32_t tick = 0;
    for (int32_t i = 0; i < count; ++i) {
        // Gaps of 0 to spacing ticks; a gap of 0 puts several events on one tick.
        tick += uint32_t(pick(r, 0, spacing));
        midifile::Event e;
        e.tick = tick;
        uint8_t channel = uint8_t(pick(r, 0, 15));
        // kind splits 16 ways: 0–6 notes (7 in 16), 7–9 controllers, 10 program change, 11 channel
        // pressure, 12 poly pressure, 13 pitch wheel, 14–15 sysex.
        int32_t kind = pick(r, 0, 15);
        e.kind = midifile::EventKind::Channel;
        e.data1 = uint8_t(pick(r, 0, 127));
        e.data2 = uint8_t(pick(r, 0, 127));
        if (kind < 7) {
            e.kind = midifile::EventKind::Note;
            e.status = uint8_t(0x90 | channel);
            // Velocity starts at 1, since a note-on of velocity 0 reads as a note-off in MIDI.
            e.data2 = uint8_t(pick(r, 1, 127));
            e.releaseVelocity = uint8_t(pick(r, 0, 127));
            e.duration = uint32_t(pick(r, 1, 960));
        } else if (kind < 10) {
            e.status = uint8_t(0xB0 | channel);
        } else if (kind == 10) {
            e.status = uint8_t(0xC0 | channel);
            // Program change and channel pressure carry one data byte, so the second is zeroed.
            e.data2 = 0;
        } else if (kind == 11) {
            e.status = uint8_t(0xD0 | channel);
            e.data2 = 0;
        } else if (kind == 12) {
            e.status = uint8_t(0xA0 | channel);
        } else if (kind == 13) {
            e.status = uint8_t(0xE0 | channel);
            static const uint8_t extremes[3][2] = {{0, 0}, {0, 64}, {127, 127}};
            // x of 3, one chance in four, keeps the random data bytes; 0 to 2 take a fixed pair,
            // where {0, 64} is the centre value 8192 and {0, 0} and {127, 127} the two ends.
            int32_t x = pick(r, 0, 3);
            if (x < 3) {
                e.data1 = extremes[x][0];
                e.data2 = extremes[x][1];
            }
        } else {
            e.kind = midifile::EventKind::Sysex;
            e.status = 0xF0;
            // Sysex bytes are F0 and 7D, then 1 to 48 random data bytes below 0x80, then the
            // closing F7.
            e.bytes = {0xF0, 0x7D};
            for (int32_t n = pick(r, 1, 48); n > 0; --n) e.bytes.push_back(uint8_t(pick(r, 0, 127)));
            e.bytes.push_back(0xF7);
        }
        events.push_back(std::move(e));
    }
    // Set only after every event is in, so the track's end covers the last one.
    song.tracks[0].endTick = song.lastTick();
    return song;
}

// Live input: channel messages, every note-on followed later by its note-off.
std::vector<MidiMessage> seededMessages(uint32_t seed, int32_t count) {
    Random r(seed);
    std::vector<MidiMessage> out;
    std::vector<MidiMessage> sounding;
    for (int32_t i = 0; i < count; ++i) {
        MidiMessage m;
        uint8_t channel = uint8_t(pick(r, 0, 15));
        // kind 0–3 gives a note-on with its note-off queued, 4–5 the oldest queued note-off when
        // one is waiting, anything else a random other channel message.
        int32_t kind = pick(r, 0, 9);
        if (kind < 4) {
            m.status = uint8_t(0x90 | channel);
            m.data1 = uint8_t(pick(r, 0, 127));
            m.data2 = uint8_t(pick(r, 1, 127));
            // The queued note-off has status 0x80 on the same channel and key, with a random
            // release velocity.
            sounding.push_back({uint8_t(0x80 | channel), m.data1, uint8_t(pick(r, 0, 127))});
        } else if (kind < 6 && !sounding.empty()) {
            // First in, first out: note-offs come in the order their notes started.
            m = sounding.front();
            sounding.erase(sounding.begin());
        } else {
            static const uint8_t kinds[] = {0xA0, 0xB0, 0xC0, 0xD0, 0xE0};
            m.status = uint8_t(kinds[pick(r, 0, 4)] | channel);
            m.data1 = uint8_t(pick(r, 0, 127));
            // Kinds with one data byte by dataByteCount get 0 as the second byte.
            m.data2 = dataByteCount(m.status) == 2 ? uint8_t(pick(r, 0, 127)) : 0;
        }
        out.push_back(m);
    }
    // Notes still sounding at the end get their note-offs appended, so every note-on is ended in
    // the list.
    out.insert(out.end(), sounding.begin(), sounding.end());
    return out;
}

// A host's transport: ranges of every length, stops, repositions and cycle jumps.
struct TransportOp {
    enum Kind { Range, Stop, Reposition, Cycle, Idle } kind;
    int32_t a = 0, b = 0;  // Range: from, to; Stop: time; Cycle: start, length
};

std::vector<TransportOp> seededTransport(uint32_t seed, int32_t count) {
    Random r(seed);
    std::vector<TransportOp> ops;
    int32_t pos = 0;
    for (int32_t i = 0; i < count; ++i) {
        // k of 0–11 gives a range (12 in 20), 12–13 a stop, 14–15 a reposition, 16–17 a cycle,
        // 18–19 idle.
        int32_t k = pick(r, 0, 19);
        TransportOp op{TransportOp::Range};
        if (k < 12) {
            static const int32_t lengths[] = {0, 1, 7, 120, 480, 1920};
            // k 0–8 takes a fixed length, 0 among them for an empty range; k 9–11 a random 1 to
            // 4000.
            int32_t length = k < 9 ? lengths[pick(r, 0, 5)] : pick(r, 1, 4000);
            // Ranges follow on: pos 100 with length 120 gives 100..220, and the next range starts
            // at 220.
            op = {TransportOp::Range, pos, pos + length};
            pos += length;
        } else if (k < 14) {
            op = {TransportOp::Stop, pos};
        } else if (k < 16) {
            op = {TransportOp::Reposition};
            // The op records no time; only the generator's pos jumps back somewhere in 0..pos.
            pos = pick(r, 0, pos);
        } else if (k < 18) {
            int32_t start = pick(r, 0, pos);
            // The cycle goes back to a start at or before pos, with a loop length of 1 to 1920,
            // and play continues from that start.
            op = {TransportOp::Cycle, start, pick(r, 1, 1920)};
            pos = start;
        } else {
            op = {TransportOp::Idle};
        }
        ops.push_back(op);
    }
    return ops;
}

// State blocks a host might hand over after a crash or from a foreign project.
std::vector<std::vector<uint8_t>> seededStates(uint32_t seed, const std::vector<uint8_t>& real, int32_t count) {
    Random r(seed);
    std::vector<std::vector<uint8_t>> blocks;
    for (int32_t i = 0; i < count; ++i) {
        std::vector<uint8_t> b;
        // With no real state only random blocks can be made; otherwise the four kinds are equally
        // likely.
        int32_t k = real.empty() ? 0 : pick(r, 0, 3);
        if (k == 0) {
            // 1 to 4096 random bytes.
            b.resize(size_t(pick(r, 1, 4096)));
            for (uint8_t& x : b) x = uint8_t(pick(r, 0, 255));
        } else if (k == 1) {
            // A prefix of the real state, from 1 byte up to all of it.
            b.assign(real.begin(), real.begin() + pick(r, 1, int32_t(real.size())));
        } else if (k == 2) {
            b = real;
            // Flips 1 to 4 single bits at random places; the same bit can be picked twice, which
            // undoes the flip.
            for (int32_t n = pick(r, 1, 4); n > 0; --n) b[size_t(pick(r, 0, int32_t(b.size()) - 1))] ^= uint8_t(1 << pick(r, 0, 7));
        } else {
            b = real;
            // The real state with 1 to 64 random bytes appended.
            for (int32_t n = pick(r, 1, 64); n > 0; --n) b.push_back(uint8_t(pick(r, 0, 255)));
        }
        blocks.push_back(std::move(b));
    }
    // A 1 MiB block of 0xFF is always added, so count + 1 blocks come back: 300 asked give 301.
    blocks.push_back(std::vector<uint8_t>(1 << 20, 0xFF));
    return blocks;
}

// Events at the edges: silent and loudest notes, the longest durations, odd sysex, negative times.
midifile::Song oddSong() {
    midifile::Song song;
    song.tracks.resize(1);
    auto add = [&](uint32_t tick, midifile::EventKind kind, uint8_t status, uint8_t d1, uint8_t d2, uint32_t duration) {
        midifile::Event e;
        e.tick = tick;
        e.kind = kind;
        e.status = status;
        e.data1 = d1;
        e.data2 = d2;
        e.duration = duration;
        song.tracks[0].events.push_back(e);
    };
    using K = midifile::EventKind;
    // Key 0 at velocity 1, the quietest note-on that still sounds, lasting one tick.
    add(0, K::Note, 0x90, 0, 1, 1);
    // Channel 16, key and velocity 127, duration 0x7FFFFFFF, the largest positive 32-bit value.
    add(0, K::Note, 0x9F, 127, 127, 0x7FFFFFFF);
    add(1, K::Note, 0x95, 64, 127, 1);
    // Pitch wheel at its lowest on channel 1, then at its highest on channel 16.
    add(2, K::Channel, 0xE0, 0, 0, 0);
    add(2, K::Channel, 0xEF, 127, 127, 0);
    // Controller 127 with value 127, then program 127, both on channel 16.
    add(3, K::Channel, 0xBF, 127, 127, 0);
    add(3, K::Channel, 0xCF, 127, 0, 0);
    // Odd but whole: a filter that passes on what it got must not fail for the input's sake.
    for (std::vector<uint8_t> bytes : {std::vector<uint8_t>{0xF0, 0xF7}, std::vector<uint8_t>(65536, 0x11)}) {
        midifile::Event e;
        e.tick = 4;
        e.kind = K::Sysex;
        e.status = 0xF0;
        e.bytes = bytes;
        // The 2-byte block is already F0 F7; the 65536 bytes of 0x11 get F0 and F7 written over
        // their ends, leaving 65534 data bytes.
        if (e.bytes.size() > 2) {
            e.bytes.front() = 0xF0;
            e.bytes.back() = 0xF7;
        }
        song.tracks[0].events.push_back(e);
    }
    return song;
}

// ---- the checks, through the module ----------------------------------------

struct Round {
    Round(const Options& o, uint32_t s) : options(o), seed(s) {}
    // Held by reference: the Options must outlive the Round.
    const Options& options;
    uint32_t seed;
    std::string reason;   // PASS: what was done; FAIL/SKIP: why
    bool skipped = false;
    bool exception = false;  // failed by an exception: worth naming the call directly
    // Sent to the parent with the outcome, whether the round passes or fails.
    json details = json::object();

    // Returns false so a check can end with return r.fail(...).
    bool fail(const std::string& why) {
        reason = why;
        return false;
    }
    // Returns true: a skip ends the check without failing, and the caller tells it from a pass by
    // skipped.
    bool skip(const std::string& why) {
        skipped = true;
        reason = why;
        return true;
    }
    // Runs one step of the check; false when the filter raised an exception in it.
    template <class F>
    bool step(const std::string& what, F&& fn) {
        // Announced before running, so if the process dies inside fn the parent's last step line
        // names where.
        say({{"step", what}});
        int32_t before = EscapeWatch::count();
        fn();
        // Any exception EscapeWatch counted during fn fails the step, even when fn itself returned
        // normally.
        if (EscapeWatch::count() == before) return true;
        exception = true;
        std::string where = EscapeWatch::lastWhere();
        // Reads, for example, "the filter raised an access violation (0xC0000005) in filter.dll
        // during getState; the module caught it".
        return fail("the filter raised " + exceptionText(EscapeWatch::lastCode()) +
                    (where.empty() ? "" : " in " + where) + " during " + what + "; the module caught it");
    }
};

bool openSession(Round& r, Session& session) {
    std::string error;
    bool opened = false;
    if (!r.step("loading the module and creating the filter",
                [&] { opened = session.open(r.options.modulePath, r.options.filter, error); }))
        return false;
    // An error that starts with "no filter" gets a hint about the remembered probe verdict
    // appended.
    if (!opened && error.compare(0, 9, "no filter") == 0)
        error += "; a filter whose probe failed once stays out until \"palisander-host forget\" clears its verdict";
    // True when the session opened; otherwise the error becomes the round's reason and false comes
    // back.
    return opened || r.fail(error);
}

// What the output of a run showed: malformed events and notes left sounding.
struct OutputCheck {
    int64_t events = 0;
    int64_t malformed = 0;
    // Only the first malformed event is described.
    std::string firstMalformed;
    NoteBalance notes;

    void see(const EventData& e) {
        ++events;
        std::string why = malformedEvent(e);
        // malformed++ == 0 holds only for the first, so later ones are counted but not described.
        if (!why.empty() && malformed++ == 0) firstMalformed = why;
        // Every event, well-formed or not, goes through the note balance.
        notes.add(e);
    }
    void seeAll(EventStore& store) {
        // Feeds each record the store hands over into see.
        for (const OutputRecord& r : store.takeOutput()) see(r.event);
    }
    bool judge(Round& r, Session& session) {
        // Malformed events are reported before notes left open; the first problem found ends the
        // judging.
        if (malformed)
            return r.fail(std::to_string(malformed) + " of " + std::to_string(events) +
                          " output events were malformed, the first: " + firstMalformed);
        if (notes.sounding())
            return r.fail(std::to_string(notes.sounding()) + " notes the filter started were never ended, the first: " +
                          notes.first());
        // The session is closed before the host's accounting is read; the host stays readable
        // after close, as loadCheck also relies on, but nothing else may use the session
        // afterwards.
        session.close();
        std::string problems = accountingProblems(session.host()->events());
        return problems.empty() || r.fail("the host's account of events: " + problems);
    }
};

bool loadCheck(Round& r) {
    Session session;
    if (!openSession(r, session)) return false;
    // The class the session created the filter from, used for its name and CLSID below.
    const PluginClass& cls = session.filterClass();
    r.details["name"] = cls.name;
    r.details["clsid"] = guidText(cls.classId);
    // Create and release without initialize, as the module's own probe does, twice.
    for (int i = 0; i < 2; ++i) {
        std::string error;
        IMidiModule* bare = nullptr;
        if (!r.step("create and release", [&] {
                bare = session.loader().create(cls, &error);
                if (bare) bare->Release();
            }))
            return false;
        // bare is read after the step; a null create fails with the loader's error.
        if (!bare) return r.fail(error);
    }
    // hasEditor is preset to 0xCAFECAFE, so a getInfo that leaves it untouched fails the 0-or-1
    // test below.
    ModuleInfo info = {sizeof(ModuleInfo), int32_t(0xCAFECAFE)};
    HRESULT hr = session.module()->getInfo(&info);
    if (hr != S_OK || (info.hasEditor != 0 && info.hasEditor != 1))
        return r.fail("getInfo answered " + hex32(uint32_t(hr)) + " with hasEditor " + std::to_string(info.hasEditor));
    r.details["hasEditor"] = info.hasEditor == 1;
    // Asked for through the module; a null answer fails the class-id test just below.
    ComRef<IStatePersistence> state(session.query<IStatePersistence>(hostid::IStatePersistence));
    GUID id;
    // id is filled with 0xCA bytes so an id left untouched can't match the class id.
    std::memset(&id, 0xCA, sizeof id);
    if (!state || state->getClassId(reinterpret_cast<uint8_t*>(&id)) != 0 || !IsEqualGUID(id, cls.classId))
        return r.fail("getClassId did not give the class's CLSID " + guidText(cls.classId));
    // Released here, before terminate and close.
    state.reset();
    HRESULT terminated = S_OK;
    if (!r.step("terminate and initialize again", [&] {
            terminated = session.module()->terminate();
            // initialize runs only when terminate answered S_OK, with the host's context.
            if (terminated == S_OK) terminated = session.module()->initialize(session.host()->context());
        }))
        return false;
    if (terminated != S_OK) return r.fail("terminate and initialize again answered " + hex32(uint32_t(terminated)));
    if (!r.step("terminate and release", [&] { session.close(); })) return false;
    // Read after close, so handles still held at release show up.
    std::string problems = accountingProblems(session.host()->events());
    if (!problems.empty()) return r.fail("the host's account of events: " + problems);
    r.reason = "offered as \"" + cls.name + "\" " + guidText(cls.classId) +
               "; created, initialised, terminated, released; class id matches";
    return true;
}

// Range lengths in ticks, used by both the module run and the direct run of the sequenced check.
const int32_t kBlockSizes[] = {1, 7, 120, 480, 1920};

bool sequencedCheck(Round& r) {
    Session session;
    if (!openSession(r, session)) return false;
    OutputCheck out;
    int64_t in = 0;
    for (int32_t block : kBlockSizes) {
        // Each block size gets its own song seeded seed + block, 200 events for block 1 and 1500
        // otherwise: seed 7 with block 120 seeds 127.
        midifile::Song song = seededSong(r.seed + uint32_t(block), block == 1 ? 200 : 1500);
        RenderSettings settings;
        settings.block = block;
        // Every output event passes through out as the render produces it.
        settings.inspect = [&](const EventData& e) { out.see(e); };
        RenderResult result;
        std::string error;
        bool rendered = false;
        if (!r.step("ranges of " + std::to_string(block) + " ticks",
                    [&] { rendered = renderSong(session.module(), *session.host(), song, settings, result, error); }))
            return false;
        // A render that returns false without an escaped exception fails with its own error.
        if (!rendered) return r.fail(error);
        in += int64_t(result.eventsIn);
    }
    // Judged once, after all five block sizes, over everything they put out.
    if (!out.judge(r, session)) return false;
    r.details["eventsIn"] = in;
    r.details["eventsOut"] = out.events;
    r.reason = std::to_string(in) + " events of every kind on 16 channels in ranges of 1 to 1920 ticks, " +
               std::to_string(out.events) + " out, well-formed; every event given back once";
    return true;
}

bool liveCheck(Round& r) {
    Session session;
    if (!openSession(r, session)) return false;
    EventStore& store = session.host()->events();
    OutputCheck out;
    // The same seed gives the same 2000 messages plus any note-offs appended at the end.
    std::vector<MidiMessage> messages = seededMessages(r.seed, 2000);
    if (!r.step("live messages", [&] {
            for (size_t i = 0; i < messages.size(); ++i) {
                const MidiMessage& m = messages[i];
                // Each message becomes a host event at time 0, marked live, handed to onEvent and
                // then discarded by the host.
                HostEvent h = store.newEvent(0, m.status, m.data1, m.data2);
                store.markLive(h, true);
                session.module()->onEvent(h);
                store.discard(h);
                // After every 16th message the module gets process(0, 0, 1): messages 16, 32, 48
                // and so on.
                if (i % 16 == 15) session.module()->process(0, 0, 1);
                out.seeAll(store);
            }
            // Four more process(0, 0, 1) calls follow the last message before the final output is
            // collected.
            for (int i = 0; i < 4; ++i) session.module()->process(0, 0, 1);
            out.seeAll(store);
        }))
        return false;
    if (!out.judge(r, session)) return false;
    r.reason = std::to_string(messages.size()) + " live messages, " + std::to_string(out.events) +
               " out at once, well-formed; every event given back once";
    return true;
}

// Plays the transport sequence with events in every range (the same events each time for one seed).
void playTransport(Session& session, const std::vector<TransportOp>& ops, uint32_t seed, OutputCheck& out) {
    EventStore& store = session.host()->events();
    IMidiModule* m = session.module();
    // A generator of its own on the same seed, so the events made in ranges repeat for one seed.
    Random r(seed);
    for (const TransportOp& op : ops) {
        switch (op.kind) {
        case TransportOp::Range: {
            std::vector<HostEvent> made;
            // 0 to 6 events in a non-empty range; a range with b <= a gets none, which also keeps
            // pick from being asked for a time in an empty span.
            for (int32_t n = op.b > op.a ? pick(r, 0, 6) : 0; n > 0; --n) {
                // Times fall in a to b - 1: range 100..220 gives 100 to 219.
                int32_t t = pick(r, op.a, op.b - 1);
                // Half are notes with channel, key, velocity and duration, half controller 7 with
                // a random value on a random channel.
                made.push_back(pick(r, 0, 1) ? store.newNote(t, pick(r, 0, 15), uint32_t(pick(r, 0, 127)),
                                                             uint32_t(pick(r, 1, 127)), uint32_t(pick(r, 1, 960)))
                                             : store.newEvent(t, uint32_t(0xB0 | pick(r, 0, 15)), 7,
                                                              uint32_t(pick(r, 0, 127))));
            }
            // The host's position is set to the range start before the events and the range go to
            // the module.
            session.host()->setPosition(op.a);
            for (HostEvent h : made) m->onEvent(h);
            m->process(op.a, op.b, 0);
            m->process(0, 0, 1);
            // The host discards its own events after the range is processed.
            for (HostEvent h : made) store.discard(h);
            break;
        }
        case TransportOp::Stop:
            m->stop(op.a);
            m->process(0, 0, 1);
            break;
        // Sent with 0, since the op carries no time.
        case TransportOp::Reposition: m->reposition(0); break;
        case TransportOp::Cycle: m->cycleJump(op.a, op.b); break;
        case TransportOp::Idle: m->process(0, 0, 1); break;
        }
        // Output is collected after every op, not only after ranges.
        out.seeAll(store);
    }
    // A final stop at 0 and one more process call end the run before the output is judged.
    m->stop(0);
    m->process(0, 0, 1);
    out.seeAll(store);
}

bool transportCheck(Round& r) {
    Session session;
    if (!openSession(r, session)) return false;
    OutputCheck out;
    // The op list and the events in its ranges both follow from the round's seed.
    std::vector<TransportOp> ops = seededTransport(r.seed, 1500);
    if (!r.step("starts, stops, repositions and cycle jumps", [&] { playTransport(session, ops, r.seed, out); }))
        return false;
    if (!out.judge(r, session)) return false;
    r.reason = std::to_string(ops.size()) + " transport steps (ranges of 0 to 4000 ticks, stops, repositions, cycle jumps), " +
               std::to_string(out.events) + " events out; every event given back once";
    return true;
}

// The filter's saved state, or a skip when it keeps none.
bool savedState(Round& r, Session& session, std::vector<uint8_t>& state) {
    std::string error;
    bool saved = false;
    // The filter's state is asked for through the session.
    if (!r.step("getState", [&] { saved = session.getState(state, error); })) return false;
    if (saved) return true;
    ComRef<IUnknown> direct;
    ComRef<IUnknown> persist;
    // getState failed: a new COM instance of the class is asked for IPersistStream; only a
    // successful create that lacks it makes a skip, anything else fails with the getState error.
    if (CoCreateInstance(session.filterClass().classId, nullptr, CLSCTX_INPROC_SERVER, comid::IUnknown, direct.putVoid()) ==
            S_OK &&
        direct->QueryInterface(comid::IPersistStream, persist.putVoid()) != S_OK)
        return r.skip("the filter keeps no state (it has no IPersistStream)");
    return r.fail(error);
}

std::string firstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return "saved " + std::to_string(a.size()) + " bytes, restored them, then saved " + std::to_string(b.size()) +
           " bytes that differ from byte " + std::to_string(i);
}

bool stateCheck(Round& r) {
    Session session;
    if (!openSession(r, session)) return false;
    std::vector<uint8_t> first, second;
    if (!savedState(r, session, first)) return false;
    // savedState returned true with skipped set: the filter keeps no state, and the round ends as
    // a skip.
    if (r.skipped) return true;
    std::string error;
    bool restored = false;
    // The filter's own saved bytes are given straight back.
    if (!r.step("setState", [&] { restored = session.setState(first, error); })) return false;
    if (!restored) return r.fail("setState refused the filter's own state of " + std::to_string(first.size()) + " bytes");
    if (!savedState(r, session, second)) return false;
    // Byte-for-byte: a second save of a different length also fails.
    if (first != second) return r.fail("the state did not round-trip: " + firstDifference(first, second));
    r.reason = "getState, setState, getState: the same " + std::to_string(first.size()) + " bytes";
    return true;
}

// Everything a song's playing output, in order, for comparing two instances.
std::vector<EventData> playedOutput(Round& r, Session& session, const midifile::Song& song, bool& ok) {
    std::vector<EventData> events;
    RenderSettings settings;
    // Played in 120-tick blocks.
    settings.block = 120;
    settings.inspect = [&](const EventData& e) { events.push_back(e); };
    RenderResult result;
    std::string error;
    // ok tells whether the step passed without an escaped exception.
    ok = r.step("playing", [&] { renderSong(session.module(), *session.host(), song, settings, result, error); });
    return events;
}

bool sameEvent(const EventData& a, const EventData& b) {
    return a.kind == b.kind && a.channel == b.channel && a.data1 == b.data1 && a.data2 == b.data2 &&
           a.time == b.time && a.duration == b.duration && a.releaseVelocity == b.releaseVelocity && a.sysex == b.sysex;
}

bool freshInstanceCheck(Round& r) {
    Session original, fresh;
    // Both instances are open at once, in this process.
    if (!openSession(r, original) || !openSession(r, fresh)) return false;
    std::vector<uint8_t> state;
    if (!savedState(r, original, state)) return false;
    if (r.skipped) return true;
    std::string error;
    bool restored = false;
    if (!r.step("setState on a fresh instance", [&] { restored = fresh.setState(state, error); })) return false;
    if (!restored) return r.fail("a fresh instance refused the state of " + std::to_string(state.size()) + " bytes");
    // The same seeded song goes to both instances.
    midifile::Song song = seededSong(r.seed, 1500);
    bool ok1 = false, ok2 = false;
    std::vector<EventData> a = playedOutput(r, original, song, ok1);
    if (!ok1) return false;
    std::vector<EventData> b = playedOutput(r, fresh, song, ok2);
    if (!ok2) return false;
    size_t i = 0;
    while (i < a.size() && i < b.size() && sameEvent(a[i], b[i])) ++i;
    if (i < a.size() || i < b.size())
        return r.fail("the instance given the state played differently from the one it came from: " +
                      std::to_string(a.size()) + " and " + std::to_string(b.size()) + " events out, apart from #" +
                      std::to_string(i));
    r.reason = "a fresh instance given the " + std::to_string(state.size()) + "-byte state played the same " +
               std::to_string(a.size()) + " events as the instance it came from";
    return true;
}

// The system's input-method windows come with a thread's first window and stay: not counted.
BOOL CALLBACK countWindow(HWND window, LPARAM count) {
    // Class names longer than 31 characters are cut, which is enough to compare against the two
    // names below.
    char name[32] = {};
    GetClassNameA(window, name, sizeof name);
    // Counts a window unless its class is one of the two input-method classes; returning TRUE
    // keeps the enumeration going over all windows.
    if (std::strcmp(name, "IME") != 0 && std::strcmp(name, "MSCTFIME UI") != 0) ++*reinterpret_cast<int32_t*>(count);
    return TRUE;
}

int32_t childWindows(HWND parent) {
    int32_t n = 0;
    // EnumChildWindows also visits children of children, so the count covers the page's whole
    // window tree.
    EnumChildWindows(parent, countWindow, reinterpret_cast<LPARAM>(&n));
    return n;
}

int32_t threadWindows() {
    int32_t n = 0;
    // Only the thread's top-level windows are visited.
    EnumThreadWindows(GetCurrentThreadId(), countWindow, reinterpret_cast<LPARAM>(&n));
    return n;
}

bool editorCheck(Round& r) {
    Session session;
    if (!openSession(r, session)) return false;
    // hasEditor starts at 0, so a getInfo that leaves it untouched reads as no editor.
    ModuleInfo info = {sizeof(ModuleInfo), 0};
    session.module()->getInfo(&info);
    if (info.hasEditor != 1) return r.skip("the filter has no property pages");
    // Without a display (Wine with no X server) no host window can be made: not the filter's fault.
    HWND probe = CreateWindowExA(0, "STATIC", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    if (!probe) return r.skip("no window can be created here (no display)");
    // The probe is gone before the baseline count, so it isn't counted.
    DestroyWindow(probe);
    int32_t windowsBefore = threadWindows();
    const int32_t kRounds = 4;
    {
        // frame lives only in this block, so it is destroyed before the windows are counted again.
        EditorFrame frame;
        std::string error;
        bool opened = false;
        if (!r.step("the editor template and createView", [&] { opened = frame.open(session, error); })) return false;
        if (!opened) return r.fail(error);
        const TemplateView& page = frame.pageView();
        r.details["page"] = {page.width, page.height};
        // Each side of the page must be 1 to 4096 pixels.
        if (page.width < 1 || page.height < 1 || page.width > 4096 || page.height > 4096)
            return r.fail("the page asks for " + std::to_string(page.width) + " x " + std::to_string(page.height) +
                          " pixels");
        ShowWindow(frame.window(), SW_SHOWNOACTIVATE);
        for (int32_t i = 0; i < kRounds; ++i) {
            HRESULT attached = E_FAIL;
            int32_t shown = 0, left = 0;
            if (!r.step("attaching the page", [&] {
                    // Each round attaches the view to the pane, lets messages run, counts the
                    // page's windows, then forwards two keys and lets messages run again.
                    attached = frame.view()->attachToParent(frame.pane());
                    pumpMessages(30);
                    shown = childWindows(frame.pane());
                    frame.view()->forwardKey('a', 0, 0);
                    frame.view()->forwardKey(0, 11, 0);
                    pumpMessages(10);
                }))
                return false;
            if (attached != S_OK) return r.fail("attachToParent answered " + hex32(uint32_t(attached)));
            // An attach that answered S_OK but made no child window still fails.
            if (shown == 0) return r.fail("the page showed no window in the host's window");
            if (!r.step("detaching the page", [&] {
                    frame.view()->detachFromParent();
                    pumpMessages(30);
                    left = childWindows(frame.pane());
                }))
                return false;
            // After detach the pane must hold no window of the page.
            if (left) return r.fail("the page left " + std::to_string(left) + " windows in the host's window after detach");
        }
    }
    // Messages run once more before counting, after the frame is gone.
    pumpMessages(30);
    int32_t windowsAfter = threadWindows();
    // Only growth fails; fewer windows than before passes.
    if (windowsAfter > windowsBefore)
        return r.fail(std::to_string(windowsAfter - windowsBefore) + " windows of the editor outlived it");
    if (!r.step("terminate and release", [&] { session.close(); })) return false;
    // The size shown is the one stored in details before the rounds.
    r.reason = "template with a " + std::to_string(int(r.details["page"][0])) + " x " +
               std::to_string(int(r.details["page"][1])) + " page; attached and detached " + std::to_string(kRounds) +
               " times with keys forwarded; no window left";
    return true;
}

// After the fuzz the instance must still play and give everything back.
bool stillPlays(Round& r, Session& session, OutputCheck& out) {
    RenderSettings settings;
    settings.block = 120;
    settings.inspect = [&](const EventData& e) { out.see(e); };
    RenderResult result;
    std::string error;
    // 300 events on the round's seed, played in 120-tick blocks.
    midifile::Song song = seededSong(r.seed, 300);
    if (!r.step("playing afterwards",
                [&] { renderSong(session.module(), *session.host(), song, settings, result, error); }))
        return false;
    // judge also covers everything collected before, since out comes from the caller.
    return out.judge(r, session);
}

bool stateFuzzCheck(Round& r) {
    Session session;
    if (!openSession(r, session)) return false;
    std::vector<uint8_t> real;
    std::string error;
    // The answer isn't checked: an empty real state only means seededStates makes random blocks
    // alone.
    if (!r.step("getState", [&] { session.getState(real, error); })) return false;
    // 300 blocks plus the 1 MiB one: 301 setState calls.
    std::vector<std::vector<uint8_t>> blocks = seededStates(r.seed, real, 300);
    ComRef<IStatePersistence> state(session.query<IStatePersistence>(hostid::IStatePersistence));
    if (!state) return r.fail("the module answers no IStatePersistence");
    int32_t accepted = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
        int32_t answer = 0;
        // The step name carries the block's size and index, so a crash on one block names it.
        if (!r.step("setState with a block of " + std::to_string(blocks[i].size()) + " bytes (#" + std::to_string(i) + ")",
                    [&] { answer = state->setState(blocks[i].data(), int32_t(blocks[i].size())); }))
            return false;
        // The answer must be 0 or 1; 0 is counted as accepted.
        if (answer != 0 && answer != 1) return r.fail("setState answered " + std::to_string(answer));
        accepted += answer == 0;
    }
    state.reset();
    // The filter's own state is put back before playing, so the output is not judged on a fuzzed
    // state.
    if (!real.empty()) session.setState(real, error);
    OutputCheck out;
    if (!stillPlays(r, session, out)) return false;
    r.reason = std::to_string(blocks.size()) + " random and damaged state blocks (up to 1 MiB) answered, " +
               std::to_string(accepted) + " accepted; the filter still plays";
    return true;
}

bool eventFuzzCheck(Round& r) {
    Session session;
    if (!openSession(r, session)) return false;
    EventStore& store = session.host()->events();
    IMidiModule* m = session.module();
    OutputCheck out;
    midifile::Song odd = oddSong();
    struct Range {
        int32_t from, to;
    };
    // Ranges cover negative times, one-tick ranges at 0 to 5, one nearly 2^31 ticks long, and both
    // ends of the 32-bit range.
    const Range ranges[] = {{-2000, -1000}, {-1000, 0}, {0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5},
                            {5, 0x7FFFFF00}, {0x7FFFFF00, 0x7FFFFFFF}, {-0x7FFFFFFF, -0x7FFFFF00}};
    if (!r.step("odd events, negative times, one-tick and very long ranges", [&] {
            for (const Range& range : ranges) {
                std::vector<HostEvent> made;
                // Only events newHostEvent turns into a handle are placed and sent.
                for (const midifile::Event& e : odd.tracks[0].events)
                    if (HostEvent h = newHostEvent(store, e)) {
                        // Each tick is folded into its range: range -2000..-1000 with tick 4 gives
                        // -1996, and in the one-tick range 0..1 every event lands on 0.
                        store.setEventTime(h, range.from + int32_t(e.tick) % std::max(1, range.to - range.from));
                        made.push_back(h);
                    }
                for (HostEvent h : made) m->onEvent(h);
                m->process(range.from, range.to, 0);
                m->process(0, 0, 1);
                for (HostEvent h : made) store.discard(h);
                out.seeAll(store);
            }
            // Then edge calls: a stop at the largest time, a cycle from -100, a reposition with
            // 0xFFFFFFFF and a range that ends before it starts.
            m->stop(0x7FFFFFFF);
            m->process(0, 0, 1);
            m->cycleJump(-100, 0x7FFFFFFF);
            m->reposition(0xFFFFFFFF);
            m->process(-5, -10, 0);
            out.seeAll(store);
        }))
        return false;
    // out already holds the fuzz output, so stillPlays judges both together.
    if (!stillPlays(r, session, out)) return false;
    r.reason = "silent, loudest and longest notes, empty and 64 KiB sysex, pitch extremes at negative, "
               "one-tick and 2^31-tick ranges: " + std::to_string(out.events) + " events out, well-formed";
    return true;
}

size_t privateBytes() {
    PROCESS_MEMORY_COUNTERS_EX c = {};
    c.cb = sizeof c;
    // A failed query leaves the counters zeroed, so 0 comes back.
    K32GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&c), sizeof c);
    return c.PrivateUsage;
}

const int32_t kStressPerCall = 64;

// A block of the stress song: 64 events two ticks apart.
midifile::Event stressEvent(int64_t i) {
    midifile::Event e;
    // Events are 2 ticks apart, so one call's 64 events span 128 ticks.
    e.tick = uint32_t(i * 2);
    // Every fourth event, i % 4 == 3, is controller 1 with a value; the rest are notes on keys 24
    // to 103 lasting 90 ticks, velocities 1 to 126, channel i % 16.
    e.kind = i % 4 == 3 ? midifile::EventKind::Channel : midifile::EventKind::Note;
    e.status = uint8_t((i % 4 == 3 ? 0xB0 : 0x90) | (i % 16));
    e.data1 = uint8_t(i % 4 == 3 ? 1 : 24 + i % 80);
    e.data2 = uint8_t(1 + i % 126);
    e.duration = 90;
    e.releaseVelocity = 64;
    return e;
}

bool stressCheck(Round& r) {
    Session session;
    if (!openSession(r, session)) return false;
    EventStore& store = session.host()->events();
    IMidiModule* m = session.module();
    const int64_t total = r.options.stressEvents;
    // Rounded up: 1,000,000 events give 15,625 calls, 1,000,001 give 15,626.
    const int64_t calls = (total + kStressPerCall - 1) / kStressPerCall;
    std::vector<double> perCall;
    perCall.reserve(size_t(calls));
    OutputCheck out;
    size_t memoryAtStart = 0;
    std::vector<HostEvent> made(kStressPerCall);
    if (!r.step("a million events", [&] {
            for (int64_t c = 0; c < calls; ++c) {
                // The baseline is taken one hundredth of the way in: call 156 of 15,625.
                if (c == calls / 100) memoryAtStart = privateBytes();  // after the lists have grown
                // Call c covers ticks c × 128 to c × 128 + 128: call 2 is 256..384.
                int32_t from = int32_t(c * kStressPerCall * 2), to = from + kStressPerCall * 2;
                for (int32_t i = 0; i < kStressPerCall; ++i) made[size_t(i)] = newHostEvent(store, stressEvent(c * kStressPerCall + i));
                session.host()->setPosition(from);
                // Only onEvent and the range's process are timed; the following process(0, 0, 1)
                // and collection are not.
                double t0 = secondsNow();
                for (HostEvent h : made) m->onEvent(h);
                m->process(from, to, 0);
                perCall.push_back(secondsNow() - t0);
                m->process(0, 0, 1);
                for (HostEvent h : made) store.discard(h);
                out.seeAll(store);
            }
            // The stop falls on the tick just after the last call's range.
            m->stop(int32_t(calls * kStressPerCall * 2));
            m->process(0, 0, 1);
            out.seeAll(store);
        }))
        return false;
    // Growth in MiB since the baseline; it can be negative.
    double growth = (double(privateBytes()) - double(memoryAtStart)) / (1024.0 * 1024.0);
    // Median and 99th percentile of the per-call times, in milliseconds.
    double median = percentile(perCall, 0.5) * 1000, p99 = percentile(perCall, 0.99) * 1000;
    double worst = perCall.empty() ? 0 : *std::max_element(perCall.begin(), perCall.end()) * 1000;
    r.details["events"] = total;
    r.details["msPerCall"] = {{"median", median}, {"p99", p99}, {"max", worst}, {"eventsPerCall", kStressPerCall}};
    // Missing the 1 ms budget is reported but does not fail the check.
    r.details["budgetMet"] = p99 < 1.0;
    r.details["memoryGrowthMiB"] = growth;
    // Judged after the details are stored, so they reach the parent on a failure too.
    if (!out.judge(r, session)) return false;
    // A leak of a few bytes per event shows as tens of MiB over a million.
    if (growth > 32.0)
        return r.fail("memory grew by " + std::to_string(int(growth)) + " MiB over " + std::to_string(total) + " events");
    char text[300];
    std::snprintf(text, sizeof text,
                  "%lld events; per call of %d: median %.3f ms, 99th percentile %.3f ms (budget 1 ms: %s), max %.3f ms; "
                  "memory %+.1f MiB",
                  (long long)total, kStressPerCall, median, p99, p99 < 1.0 ? "met" : "MISSED", worst, growth);
    r.reason = text;
    return true;
}

// ---- the same filter calls made directly, to name the one that fails ------

// The filter without the module, as bench drives it: no host attached. Each call is
// announced before it is made, so a call that ends the process is still named.
class DirectFilter {
public:
    // Holds only the class id; nothing is created until create.
    explicit DirectFilter(const GUID& clsid) : clsid_(clsid) {}
    ~DirectFilter() {
        // Release goes through call so a crash in it is named; once a call has raised, call
        // refuses and Release is not made.
        if (filter_) call("Release", [&] { filter_->Release(); });
    }
    IMfxFilterPlugin* operator->() const { return filter_; }

    bool create() {
        HRESULT hr = E_FAIL;
        call("CoCreateInstance", [&] {
            hr = CoCreateInstance(clsid_, nullptr, CLSCTX_INPROC_SERVER, mfxid::IMfxFilterPlugin,
                                  reinterpret_cast<void**>(&filter_));
        });
        // Succeeds only if no call has raised, creation answered S_OK and a pointer came back.
        return named_.empty() && hr == S_OK && filter_;
    }
    // Runs one of the filter's calls under the guard; false once any call raised.
    template <class F>
    bool call(const char* name, F&& fn) {
        // After the first raised call every later call is refused, so named_ keeps that first
        // failure.
        if (!named_.empty()) return false;
        // Calls in a row with the same name are announced once: 1500 filterEvents calls in a row
        // print one line.
        if (announced_ != name) {
            say({{"call", name}});
            announced_ = name;
        }
        DWORD code = 0;
        // The lambda goes through a plain pointer, since runGuarded takes a function without
        // captures and a void* argument.
        struct Box {
            F* fn;
        } box{&fn};
        bool returned = guard::runGuarded([](void* p) { (*static_cast<Box*>(p)->fn)(); }, &box, &code);
        // When runGuarded reports the call didn't return, code holds the exception used in the
        // name.
        if (!returned) named_ = std::string(name) + " raised " + exceptionText(code);
        return returned;
    }
    // Plays ranges of the song as the module would: begin, then each block's records.
    bool play(const midifile::Song& song, int32_t block) {
        // in carries each block's events; out is handed to the filter and cleared per block.
        EventListObject in, out;
        // Playback begins at tick 0.
        if (!call("beginPlayback", [&] { filter_->beginPlayback(0, &out); })) return false;
        const std::vector<midifile::Event>& events = song.tracks[0].events;
        size_t next = 0;
        // Blocks of block ticks from 0 through the last tick: a 1000-tick song with block 480
        // gives blocks at 0, 480 and 960.
        for (int64_t from = 0; from <= int64_t(song.lastTick()); from += block) {
            in.clear();
            out.clear();
            // next carries over between blocks, so each event goes into the block that holds its
            // tick.
            for (; next < events.size() && int64_t(events[next].tick) < from + block; ++next) {
                MfxEvent e;
                // Events mfxRecord can't express are left out.
                if (mfxRecord(events[next], e)) in.add(&e);
            }
            // The range passed is inclusive: from to from + block - 1.
            if (!call("filterEvents", [&] { filter_->filterEvents(int32_t(from), int32_t(from + block - 1), &in, &out); }))
                return false;
        }
        return call("endPlayback", [&] { filter_->endPlayback(int32_t(song.lastTick()), &out); });
    }
    bool save(std::vector<uint8_t>& bytes) {
        ComRef<IPersistStream> persist;
        // No IPersistStream means no state: success, with bytes left as they were.
        if (filter_->QueryInterface(comid::IPersistStream, persist.putVoid()) != S_OK) return true;
        ComRef<IStream> stream;
        // TRUE lets the stream free its HGLOBAL when released.
        CreateStreamOnHGlobal(nullptr, TRUE, stream.put());
        if (!call("Save", [&] { persist->Save(stream.get(), TRUE); })) return false;
        STATSTG stat = {};
        stream->Stat(&stat, STATFLAG_NONAME);
        // Only the low 32 bits of the size are used.
        bytes.resize(stat.cbSize.LowPart);
        LARGE_INTEGER zero = {};
        stream->Seek(zero, STREAM_SEEK_SET, nullptr);
        ULONG got = 0;
        // An empty stream is not read.
        if (!bytes.empty()) stream->Read(bytes.data(), ULONG(bytes.size()), &got);
        return true;
    }
    bool load(const std::vector<uint8_t>& bytes) {
        ComRef<IPersistStream> persist;
        // Nothing is loaded when the filter has no IPersistStream or the block is empty; both
        // count as success.
        if (filter_->QueryInterface(comid::IPersistStream, persist.putVoid()) != S_OK || bytes.empty()) return true;
        ComRef<IStream> stream;
        CreateStreamOnHGlobal(nullptr, TRUE, stream.put());
        ULONG put = 0;
        stream->Write(bytes.data(), ULONG(bytes.size()), &put);
        LARGE_INTEGER zero = {};
        // Rewound so Load reads from the first byte.
        stream->Seek(zero, STREAM_SEEK_SET, nullptr);
        return call("Load", [&] { persist->Load(stream.get()); });
    }
    const std::string& named() const { return named_; }

private:
    GUID clsid_;
    IMfxFilterPlugin* filter_ = nullptr;
    std::string announced_;
    std::string named_;
};

void directLoad(DirectFilter& f, const Round&) {
    ComRef<IUnknown> pages, persist;
    // Both queries run under one announced name, QueryInterface.
    f.call("QueryInterface", [&] {
        f->QueryInterface(comid::ISpecifyPropertyPages, pages.putVoid());
        f->QueryInterface(comid::IPersistStream, persist.putVoid());
    });
}

void directSequenced(DirectFilter& f, const Round& r) {
    for (int32_t block : kBlockSizes)
        if (!f.play(seededSong(r.seed + uint32_t(block), block == 1 ? 200 : 1500), block)) return;
}

void directLive(DirectFilter& f, const Round& r) {
    for (const MidiMessage& m : seededMessages(r.seed, 2000)) {
        // Fresh lists per message: each call gets one short event at time 0.
        ShortEventListObject in, out;
        const MfxShortEvent record = {0, m.status, m.data1, m.data2, 0};
        in.add(&record);
        if (!f.call("filterLiveEvents", [&] { f->filterLiveEvents(&in, &out); })) return;
    }
}

void directTransport(DirectFilter& f, const Round& r) {
    EventListObject in, out;
    bool started = false;
    for (const TransportOp& op : seededTransport(r.seed, 1500)) {
        // Only the output list is cleared; in stays empty throughout.
        out.clear();
        bool ok = true;
        // Only non-empty ranges play; beginPlayback comes before the first range after the start
        // or after a stop.
        if (op.kind == TransportOp::Range && op.b > op.a) {
            if (!started) ok = f.call("beginPlayback", [&] { f->beginPlayback(op.a, &out); });
            started = true;
            ok = ok && f.call("filterEvents", [&] { f->filterEvents(op.a, op.b - 1, &in, &out); });
        } else if (op.kind == TransportOp::Stop) {
            // A stop clears started so the next range begins playback again.
            started = false;
            ok = f.call("endPlayback", [&] { f->endPlayback(op.a, &out); });
        } else if (op.kind == TransportOp::Cycle && started) {
            // The loop end is start plus length; a cycle while stopped is skipped.
            ok = f.call("loopPlayback", [&] { f->loopPlayback(op.a, op.a + op.b, &out); });
        }
        if (!ok) return;
    }
}

void directState(DirectFilter& f, const Round&) {
    std::vector<uint8_t> bytes;
    // The same order as stateCheck: save, load those bytes, save again; the bytes are not compared
    // here.
    if (f.save(bytes) && f.load(bytes)) f.save(bytes);
}

void directFreshState(DirectFilter& f, const Round& r) {
    // One instance does both the state round and the playing.
    directState(f, r);
    f.play(seededSong(r.seed, 1500), 120);
}

void directEditor(DirectFilter& f, const Round&) {
    ComRef<ISpecifyPropertyPages> provider;
    // No page provider: nothing to call.
    if (f->QueryInterface(comid::ISpecifyPropertyPages, provider.putVoid()) != S_OK) return;
    CAUUID pages = {0, nullptr};
    if (!f.call("GetPages", [&] { provider->GetPages(&pages); }) || pages.cElems == 0) return;
    // The first page's id is taken before the array is freed.
    GUID first = pages.pElems[0];
    // The array GetPages filled belongs to the caller.
    CoTaskMemFree(pages.pElems);
    ComRef<IPropertyPage> page;
    ComRef<IUnknown> object;
    f->QueryInterface(comid::IUnknown, object.putVoid());
    IUnknown* objects[1] = {object.get()};
    PROPPAGEINFO info = {};
    info.cb = sizeof info;
    // The page is created, given the filter, asked for its info, cleared and released in that
    // order; && stops at the first raised call or a null page.
    f.call("page CoCreateInstance",
           [&] { CoCreateInstance(first, nullptr, CLSCTX_INPROC_SERVER, comid::IPropertyPage, page.putVoid()); }) &&
        page && f.call("page.SetObjects", [&] { page->SetObjects(1, objects); }) &&
        f.call("page.GetPageInfo", [&] {
            if (page->GetPageInfo(&info) == S_OK) {
                // Strings from GetPageInfo belong to the caller and are freed with CoTaskMemFree.
                CoTaskMemFree(info.pszTitle);
                CoTaskMemFree(info.pszDocString);
                CoTaskMemFree(info.pszHelpFile);
            }
        }) &&
        f.call("page.SetObjects", [&] { page->SetObjects(0, nullptr); }) &&
        f.call("page.Release", [&] { page.reset(); });
}

void directStateFuzz(DirectFilter& f, const Round& r) {
    std::vector<uint8_t> real;
    // save returns true with no bytes when there is no IPersistStream; then only random blocks are
    // made, and load does nothing with them.
    if (!f.save(real)) return;
    for (const std::vector<uint8_t>& b : seededStates(r.seed, real, 300))
        if (!f.load(b)) return;
}

void directEventFuzz(DirectFilter& f, const Round&) {
    midifile::Song odd = oddSong();
    EventListObject in, out;
    for (const midifile::Event& e : odd.tracks[0].events) {
        MfxEvent record;
        if (mfxRecord(e, record)) in.add(&record);
    }
    // The odd events go in twice, in a negative range and in a long one, between begin and end of
    // playback; && stops at the first raised call.
    f.call("beginPlayback", [&] { f->beginPlayback(-2000, &out); }) &&
        f.call("filterEvents", [&] { f->filterEvents(-2000, -1001, &in, &out); }) &&
        f.call("filterEvents", [&] { f->filterEvents(5, 0x7FFFFEFF, &in, &out); }) &&
        f.call("endPlayback", [&] { f->endPlayback(0x7FFFFFFF, &out); });
}

void directStress(DirectFilter& f, const Round& r) {
    EventListObject in, out;
    // The same call count as stressCheck, rounded up from the event count.
    const int64_t calls = (r.options.stressEvents + kStressPerCall - 1) / kStressPerCall;
    if (!f.call("beginPlayback", [&] { f->beginPlayback(0, &out); })) return;
    for (int64_t c = 0; c < calls; ++c) {
        in.clear();
        out.clear();
        for (int32_t i = 0; i < kStressPerCall; ++i) {
            MfxEvent e;
            mfxRecord(stressEvent(c * kStressPerCall + i), e);
            in.add(&e);
        }
        int32_t from = int32_t(c * kStressPerCall * 2);
        // Each call's range covers its 128 ticks inclusive: call 2 is 256..383.
        if (!f.call("filterEvents", [&] { f->filterEvents(from, from + kStressPerCall * 2 - 1, &in, &out); })) return;
    }
}

struct Check {
    CheckInfo info;
    // Runs the check through the module in the child.
    bool (*run)(Round&);
    // Runs the same calls straight on the filter when --direct is given.
    void (*direct)(DirectFilter&, const Round&);
};

// Name, level and description per check; runValidate takes every check whose level is at most the
// chosen one, so level 5 runs the first six.
const Check kChecks[] = {
    {{"load", 1, "offered, created, initialised, terminated, released; class id"}, loadCheck, directLoad},
    {{"process.sequenced", 3, "a seeded stream of every event kind in ranges"}, sequencedCheck, directSequenced},
    {{"process.live", 3, "seeded live messages through the live path"}, liveCheck, directLive},
    {{"transport", 5, "seeded starts, stops, repositions and cycle jumps"}, transportCheck, directTransport},
    {{"state.roundtrip", 5, "getState, setState, getState gives the same bytes"}, stateCheck, directState},
    {{"state.fresh-instance", 5, "a fresh instance given the state plays the same"}, freshInstanceCheck, directFreshState},
    {{"editor", 7, "template, view attached and detached, keys, windows back to none"}, editorCheck, directEditor},
    {{"fuzz.state", 8, "random and damaged state blocks"}, stateFuzzCheck, directStateFuzz},
    {{"fuzz.events", 8, "extreme events, negative times, one-tick and very long ranges"}, eventFuzzCheck, directEventFuzz},
    {{"stress", 10, "a million events, time per call and memory growth"}, stressCheck, directStress},
};

const Check* findCheck(const std::string& name) {
    // Exact name match; an unknown name gives null.
    for (const Check& c : kChecks)
        if (name == c.info.name) return &c;
    return nullptr;
}

// ---- the parent: one child process per check ---------------------------------

std::string quoted(const std::string& arg) {
    // Arguments with no space, tab or quote pass as they are; an empty one gets quotes so it still
    // counts.
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
    std::string out = "\"";
    size_t slashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++slashes;
            continue;
        }
        // Backslashes before a quote are doubled with one more to escape it, elsewhere kept as
        // they are: say "hi" becomes "say \"hi\"".
        out.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
        slashes = 0;
        out += c;
    }
    out.append(slashes * 2, '\\');
    return out + "\"";
}

struct ChildResult {
    bool started = false;
    DWORD startError = 0;  // GetLastError when the process could not be started
    bool timedOut = false;
    DWORD exitCode = 0;
    std::vector<json> lines;
    // Only the last non-JSON line survives, since each one overwrites the one before.
    std::string text;  // what was not a JSON line (error messages)
    double seconds = 0;

    // The last value of a key over the lines, or "".
    std::string last(const char* key) const {
        // Searched from the end, so the latest string value wins; non-string values are passed
        // over.
        for (auto it = lines.rbegin(); it != lines.rend(); ++it)
            if (it->contains(key) && (*it)[key].is_string()) return (*it)[key];
        return "";
    }
    const json* outcome() const {
        // The last line with a status key is the check's answer.
        for (auto it = lines.rbegin(); it != lines.rend(); ++it)
            if (it->contains("status")) return &*it;
        return nullptr;
    }
};

ChildResult runChild(const std::vector<std::string>& args, DWORD timeoutMs) {
    ChildResult result;
    // This executable's own path is used; the program-folder path stands only when that can't be
    // read.
    std::string line = quoted(programFolder() + "palisander-host.exe");
    char self[MAX_PATH] = {};
    if (GetModuleFileNameA(nullptr, self, MAX_PATH)) line = quoted(self);
    for (const std::string& a : args) line += " " + quoted(a);
    // An inheritable pipe for the child's output and errors.
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 1 << 16)) {
        result.startError = GetLastError();
        return result;
    }
    // The read end is kept from inheriting, so the child doesn't hold it open.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    // The child shares this process's standard input.
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    PROCESS_INFORMATION process = {};
    // CreateProcessA may write into the command line, so it gets a writable copy.
    std::vector<char> commandLine(line.begin(), line.end());
    commandLine.push_back(0);
    double started = secondsNow();
    result.started = CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                    &process) != 0;
    if (!result.started) result.startError = GetLastError();
    // The parent's copy of the write end is closed, leaving the child as the pipe's only writer.
    CloseHandle(writeEnd);
    if (!result.started) {
        CloseHandle(readEnd);
        return result;
    }
    std::string buffer;
    // Reads only what is waiting, so ReadFile never blocks; draining while waiting keeps a full 64
    // KiB pipe from stalling the child.
    auto drain = [&] {
        DWORD available = 0;
        while (PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr) && available) {
            char chunk[4096];
            DWORD got = 0;
            if (!ReadFile(readEnd, chunk, std::min<DWORD>(available, sizeof chunk), &got, nullptr) || !got) break;
            buffer.append(chunk, got);
        }
    };
    // GetTickCount wraps, and the signed difference on the next line still gives the right time
    // left across the wrap.
    DWORD deadline = GetTickCount() + timeoutMs;
    for (;;) {
        drain();
        // Time left, or 0 once past the deadline.
        DWORD left = int32_t(deadline - GetTickCount()) > 0 ? deadline - GetTickCount() : 0;
        // Waits at most 20 ms at a time so the pipe keeps being drained.
        DWORD waited = WaitForSingleObject(process.hProcess, std::min<DWORD>(left, 20));
        if (waited == WAIT_OBJECT_0) break;
        if (left == 0) {
            result.timedOut = true;
            // timedOut, not the kill's exit code, tells the caller what happened.
            TerminateProcess(process.hProcess, 0xC000013A);
            // Up to 5 s for the kill to finish.
            WaitForSingleObject(process.hProcess, 5000);
            break;
        }
    }
    // A last drain picks up what the child wrote before it ended.
    drain();
    GetExitCodeProcess(process.hProcess, &result.exitCode);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    CloseHandle(readEnd);
    result.seconds = secondsNow() - started;
    size_t at = 0;
    while (at < buffer.size()) {
        size_t end = buffer.find('\n', at);
        // The last line may have no newline; it is taken to the buffer's end.
        std::string text = buffer.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? buffer.size() : end + 1;
        while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.pop_back();
        if (text.empty()) continue;
        // Parsed with exceptions off: a bad line gives a discarded value instead of throwing.
        json parsed = json::parse(text, nullptr, false);
        if (!parsed.is_discarded() && parsed.is_object())
            result.lines.push_back(parsed);
        else
            result.text = text;
    }
    return result;
}

std::string deathText(const ChildResult& child, DWORD timeoutMs) {
    if (!child.started) return "the check's process could not be started (error " + std::to_string(child.startError) + ")";
    if (child.timedOut) return "no answer within " + std::to_string(timeoutMs) + " ms: killed";
    // Any other exit is read as an exception code: 0xC0000005 gives "the process died with an
    // access violation (0xC0000005)".
    return "the process died with " + exceptionText(child.exitCode);
}

std::vector<std::string> childArgs(const Options& o, const std::string& check, bool direct) {
    // The child gets the same filter, seed, rounds and stress count as this run.
    std::vector<std::string> args = {"validate", "--filter", o.filter, "--run-check", check, "--seed",
                                     std::to_string(o.seed), "--repeat", std::to_string(o.repeat),
                                     "--stress-events", std::to_string(o.stressEvents)};
    // A module path is passed only when one was given.
    if (!o.modulePath.empty()) args.insert(args.end(), {"--module", o.modulePath});
    if (direct) args.push_back("--direct");
    return args;
}

struct Verdict {
    std::string status;  // PASS, FAIL, SKIP
    std::string reason;
    std::string direct;  // the failing call, named by the direct run
    double seconds = 0;
    json details;
};

Verdict runOne(const Options& o, const CheckInfo& info) {
    Verdict v;
    ChildResult child = runChild(childArgs(o, info.name, false), DWORD(o.timeoutMs));
    v.seconds = child.seconds;
    const json* outcome = child.outcome();
    bool nameTheCall = false;
    if (outcome) {
        std::string status = outcome->value("status", "");
        // Any status other than pass or skip reads as FAIL.
        v.status = status == "pass" ? "PASS" : status == "skip" ? "SKIP" : "FAIL";
        v.reason = outcome->value("reason", "");
        v.details = outcome->value("details", json::object());
        // The child's exception flag asks for a direct run to name the call.
        nameTheCall = outcome->value("exception", false);
    }
    // Exit codes 0 and 1 are the child's own answers; any other code, a timeout or no status line
    // means the process died or hung.
    if (!outcome || child.timedOut || (child.exitCode != 0 && child.exitCode != 1)) {
        // The process ended without its answer, or hung after it.
        std::string step = child.last("step");
        v.status = "FAIL";
        v.reason = deathText(child, DWORD(o.timeoutMs)) + (step.empty() ? "" : " during " + step);
        // A child that ended by itself with code 0 to 2 and printed plain text, such as an unknown
        // check with code 2, is described by that text.
        if (!outcome && !child.timedOut && child.exitCode <= 2 && !child.text.empty()) v.reason = child.text;
        // Only a hang or a crash code above 2 is worth a direct run.
        nameTheCall = child.timedOut || child.exitCode > 2;
    }
    if (v.status == "FAIL" && nameTheCall) {
        ChildResult direct = runChild(childArgs(o, info.name, true), DWORD(o.timeoutMs));
        std::string named = direct.last("named");
        std::string call = direct.last("call");
        // A named call wins; if the direct child died or hung instead, the last announced call is
        // blamed; if it returned without naming one, the failure did not repeat.
        if (!named.empty())
            v.direct = named;
        else if (direct.timedOut || direct.exitCode > 2)
            v.direct = (call.empty() ? "loading the filter" : call) +
                       (direct.timedOut ? " did not return within " + std::to_string(o.timeoutMs) + " ms"
                                        : " ended the process with " + exceptionText(direct.exitCode));
        else
            v.direct = "the failure did not repeat when the filter was called directly";
    }
    return v;
}

}  // namespace

const std::vector<CheckInfo>& validationChecks() {
    // Built once on first use from kChecks, in their order.
    static const std::vector<CheckInfo> infos = [] {
        std::vector<CheckInfo> v;
        for (const Check& c : kChecks) v.push_back(c.info);
        return v;
    }();
    return infos;
}

std::string malformedEvent(const EventData& e) {
    char text[160];
    // A system event must run from F0 to F7 with every byte between them below 0x80.
    if (e.kind == 0xF0) {
        const std::vector<uint8_t>& s = e.sysex;
        // The range skips the first and last byte; sizes 0 and 1 give an empty or whole range that
        // stays within bounds.
        bool inner = std::all_of(s.begin() + (s.empty() ? 0 : 1), s.end() - (s.size() > 1 ? 1 : 0),
                                 [](uint8_t b) { return b < 0x80; });
        if (s.size() >= 2 && s.front() == 0xF0 && s.back() == 0xF7 && inner) return "";
        std::snprintf(text, sizeof text, "a system event (status 0x%02X) at %d that is no sysex message from F0 to F7 (%u bytes)",
                      e.status, e.time, unsigned(s.size()));
        return text;
    }
    // Kinds below 0x80 or above 0xE0, other than 0xF0, are unknown.
    if (e.kind < 0x80 || e.kind > 0xE0) {
        std::snprintf(text, sizeof text, "an event of unknown kind 0x%02X at %d", unsigned(e.kind), e.time);
        return text;
    }
    int need = dataByteCount(uint8_t(e.kind));
    // Channel 0 to 15 and data bytes at most 127; the second byte is checked only for kinds with
    // two data bytes.
    if (e.channel < 0 || e.channel > 15 || e.data1 > 127 || (need == 2 && e.data2 > 127)) {
        std::snprintf(text, sizeof text, "0x%02X at %d on channel %d with data %u %u", unsigned(e.kind), e.time,
                      e.channel, unsigned(e.data1), unsigned(e.data2));
        return text;
    }
    return "";
}

std::string accountingProblems(const EventStore& store) {
    std::string out;
    // Only nonzero counts are listed, joined with "; ": such as "2 given back twice; 1 uses of
    // events already given back".
    auto add = [&](int32_t n, const char* what) {
        if (n) out += (out.empty() ? "" : "; ") + std::to_string(n) + " " + what;
    };
    add(store.liveHandles(), "events the module made were never given back");
    add(store.doubleReleases(), "given back twice");
    add(store.foreignReleases(), "host events given back by the module");
    add(store.staleHandleUses(), "uses of events already given back");
    add(store.unknownHandleUses(), "uses of handles the host never issued");
    return out;
}

void NoteBalance::add(const EventData& e) {
    // Slot is channel × 128 + key: channel 3 key 60 gives 444; a negative channel counts as
    // channel 0.
    uint32_t key = e.data1 & 0x7F;
    int32_t slot = (e.channel < 0 ? 0 : e.channel & 15) * 128 + int32_t(key);
    // Only a note-on with velocity and no duration opens a note; a note carrying its duration is
    // not tracked.
    if (e.kind == 0x90 && e.data2 > 0 && e.duration == 0) {
        // since_ keeps the time of the first note still open in a slot; repeats on the same key
        // stack up.
        if (open_[slot]++ == 0) since_[slot] = e.time;
        ++sounding_;
    } else if ((e.kind == 0x80 || (e.kind == 0x90 && e.data2 == 0)) && open_[slot] > 0) {
        --open_[slot];
        --sounding_;
    }
}

std::string NoteBalance::first() const {
    int32_t oldest = -1;
    // The open slot with the earliest start wins; ties keep the lower slot.
    for (int32_t slot = 0; slot < 16 * 128; ++slot)
        if (open_[slot] > 0 && (oldest < 0 || since_[slot] < since_[oldest])) oldest = slot;
    if (oldest < 0) return "";
    // Channels print from 1: slot 444 reads channel 4 key 60.
    return "channel " + std::to_string(oldest / 128 + 1) + " key " + std::to_string(oldest % 128) + " at " +
           std::to_string(since_[oldest]);
}

int runValidateCheck(const Options& o) {
    const Check* check = findCheck(o.runCheck);
    if (!check) {
        std::fprintf(stderr, "palisander-host: no check \"%s\"\n", o.runCheck.c_str());
        // Exit code 2 lies outside the pass and fail codes, so runOne reports the printed text.
        return 2;
    }
    // A box would wait for a click that never comes.
    WarningCatcher catcher;
    if (o.direct) {
        ModuleLoader loader;
        std::string error;
        // A module that won't load or doesn't offer the filter gives an empty name, read as a
        // failure that did not repeat.
        if (!loader.load(o.modulePath, &error) || !loader.find(o.filter)) {
            say({{"named", ""}});
            return 0;
        }
        GUID clsid = loader.find(o.filter)->classId;
        // Round i uses seed + i, the same seeds as the module run, so the direct run replays the
        // same input.
        for (int32_t i = 0; i < o.repeat; ++i) {
            Round round{o, o.seed + uint32_t(i)};
            // A new instance per round, released by its destructor before the next.
            DirectFilter filter(clsid);
            if (filter.create()) check->direct(filter, round);
            // Stops at the first round where a call raised.
            if (!filter.named().empty()) {
                say({{"named", filter.named()}});
                return 0;
            }
        }
        say({{"named", ""}});
        return 0;
    }
    // Without a module path the watch looks for palisander.dll.
    EscapeWatch::install(o.modulePath.empty() ? "palisander.dll" : o.modulePath);
    json last;
    for (int32_t i = 0; i < o.repeat; ++i) {
        Round round{o, o.seed + uint32_t(i)};
        bool passed = check->run(round);
        // A skip in any round ends the run as skipped.
        if (round.skipped) {
            say({{"status", "skip"}, {"reason", round.reason}});
            return 0;
        }
        if (!passed) {
            // With several rounds the reason names the failing round and its seed.
            std::string prefix = o.repeat > 1 ? "round " + std::to_string(i + 1) + " (seed " + std::to_string(round.seed) + "): " : "";
            say({{"status", "fail"}, {"reason", prefix + round.reason}, {"exception", round.exception}, {"details", round.details}});
            return 1;
        }
        // Only the last passing round's reason and details are reported.
        last = {{"status", "pass"}, {"reason", round.reason}, {"details", round.details}};
    }
    say(last);
    return 0;
}

int runValidate(const Options& o) {
    // Report "-" sends the JSON to stdout and the text lines to stderr.
    const bool jsonOnly = o.report == "-";
    FILE* text = jsonOnly ? stderr : stdout;
    std::vector<const CheckInfo*> chosen;
    for (const CheckInfo& c : validationChecks())
        if (o.only.empty() ? c.level <= o.level : o.only == c.name) chosen.push_back(&c);
    if (chosen.empty()) {
        std::string names;
        for (const CheckInfo& c : validationChecks()) names += std::string(names.empty() ? "" : ", ") + c.name;
        std::fprintf(stderr, "palisander-host: no check \"%s\" (the checks: %s)\n", o.only.c_str(), names.c_str());
        return 2;
    }
    std::string scope = o.only.empty() ? "at level " + std::to_string(o.level) : "check " + o.only;
    std::fprintf(text, "validating \"%s\" %s, seed %u%s: %u check%s, each in its own process\n", o.filter.c_str(),
                 scope.c_str(), o.seed, o.repeat > 1 ? (", " + std::to_string(o.repeat) + " rounds").c_str() : "",
                 unsigned(chosen.size()), chosen.size() == 1 ? "" : "s");
    std::fflush(text);
    json report = {{"filter", o.filter}, {"level", o.level}, {"seed", o.seed}, {"repeat", o.repeat}, {"checks", json::array()}};
    int32_t passed = 0, failed = 0, skipped = 0;
    // Checks run one after another, each in its own child.
    for (const CheckInfo* c : chosen) {
        Verdict v = runOne(o, *c);
        (v.status == "PASS" ? passed : v.status == "SKIP" ? skipped : failed)++;
        // What the direct run found follows the reason.
        std::string line = v.reason + (v.direct.empty() ? "" : "; directly: " + v.direct);
        std::fprintf(text, "%-4s %-20s %s (%.1f s)\n", v.status.c_str(), c->name, line.c_str(), v.seconds);
        std::fflush(text);
        report["checks"].push_back({{"name", c->name},
                                    {"level", c->level},
                                    {"status", v.status},
                                    {"reason", v.reason},
                                    {"direct", v.direct},
                                    {"seconds", v.seconds},
                                    {"details", v.details}});
    }
    std::fprintf(text, "%d passed, %d failed%s\n", passed, failed,
                 skipped ? (", " + std::to_string(skipped) + " skipped").c_str() : "");
    report["passed"] = passed;
    report["failed"] = failed;
    report["skipped"] = skipped;
    if (jsonOnly) {
        std::printf("%s\n", report.dump(2).c_str());
    } else if (!o.report.empty()) {
        std::string error;
        std::string body = report.dump(2) + "\n";
        // A write failure exits with 2, even after all checks ran.
        if (!writeFileAtomically(o.report, std::vector<uint8_t>(body.begin(), body.end()), error)) {
            std::fprintf(stderr, "palisander-host: %s\n", error.c_str());
            return 2;
        }
    }
    // Exit 1 if any check failed; skips don't count.
    return failed ? 1 : 0;
}
