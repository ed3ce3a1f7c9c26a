/*
 * Holds the validator's checks, one pair per table entry: a check that drives the filter through
 * the module from a Session, and a direct variant that calls the filter without the module when a
 * failure needs its call named. Each check wraps its risky calls in Round steps, so the parent
 * learns the step and the check fails on exceptions the module caught or calls over the limit.
 * Output is drained into an OutputCheck, which rejects malformed events and unended notes; its
 * judge closes the session and then reads the host's account of the events it issued.
 * malformedEvent, accountingProblems and NoteBalance are the rules judge applies.
 */
#include "ValidateChecks.h"

#include <windows.h>
#include <objbase.h>
#include <ocidl.h>
#include <olectl.h>
#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ChildProcess.h"
#include "Clock.h"
#include "DirectDriver.h"
#include "Editor.h"
#include "ExceptionWatch.h"
#include "ReferenceHost.h"
#include "Render.h"
#include "SeededInput.h"
#include "Session.h"
#include "WatchedModule.h"
#include "ComIds.h"

using json = nlohmann::json;

Round::Round(const Options& o, uint32_t s) : options(o), seed(s) {}
Round::~Round() = default;

// One WatchedModule is kept for each module pointer and reused on later calls, so every call a
// session makes goes through the same wrapper, and stepEnded can read all of their over-limit
// reports.
IMidiModule* Round::module(Session& session) {
    for (const auto& w : watched_)
        if (w->wraps(session.module())) return w.get();
    watched_.push_back(std::make_unique<WatchedModule>(session.module(), double(options.callLimitMs)));
    return watched_.back().get();
}

double Round::clockSeconds() { return secondsNow(); }

// A limit of zero or less turns the check off. With a limit of 50 ms, a call of 80 ms fails the
// round and is marked as an exception, so the parent reruns the filter directly to name the call.
bool Round::withinCallLimit(const std::string& call, double ms) {
    if (options.callLimitMs <= 0 || ms <= double(options.callLimitMs)) return true;
    exception = true;
    return fail(callLimitText(call, ms, double(options.callLimitMs)));
}

void Round::announce(const std::string& what) { sayToParent({{"step", what}}); }

int32_t Round::escapes() { return EscapeWatch::count(); }

// before is the escape count taken when the step began. An over-limit call in any wrapper is
// reported first; otherwise any exception the watch counted since then fails the step.
bool Round::stepEnded(const std::string& what, int32_t before) {
    for (const auto& w : watched_)
        if (!w->overLimit().empty()) {
            exception = true;
            return fail(w->overLimit() + " during " + what);
        }
    if (EscapeWatch::count() == before) return true;
    exception = true;
    std::string where = EscapeWatch::lastWhere();
    return fail("the filter raised " + exceptionText(EscapeWatch::lastCode()) + (where.empty() ? "" : " in " + where) +
                " during " + what + "; the module caught it");
}

namespace {

// Loading and creating is itself a step, so a crash there is reported with this step's name.
bool openSession(Round& r, Session& session) {
    std::string error;
    bool opened = false;
    if (!r.step("loading the module and creating the filter",
                [&] { opened = session.open(r.options.modulePath, r.options.filter, error); }))
        return false;
    // Compares the first 9 characters, the length of "no filter", and appends how to clear an
    // earlier probe verdict.
    if (!opened && error.compare(0, 9, "no filter") == 0)
        error += "; a filter whose probe failed once stays out until \"palisander-host forget\" clears its verdict";
    // Gives fail's answer when the session did not open.
    return opened || r.fail(error);
}

// What the output of a run showed: malformed events and notes left sounding.
struct OutputCheck {
    // Counts every event seen, so a malformed count can be given as "n of events".
    int64_t events = 0;
    int64_t malformed = 0;
    std::string firstMalformed;
    NoteBalance notes;

    void see(const EventData& e) {
        ++events;
        std::string why = malformedEvent(e);
        // The post-increment test keeps the reason of the first malformed event only.
        if (!why.empty() && malformed++ == 0) firstMalformed = why;
        notes.add(e);
    }
    void seeAll(EventStore& store) {
        for (const OutputRecord& r : store.takeOutput()) see(r.event);
    }
    // Must be the last use of the session: it closes it, because events are accounted for only
    // after the module has ended.
    bool judge(Round& r, Session& session) {
        if (malformed)
            return r.fail(std::to_string(malformed) + " of " + std::to_string(events) +
                          " output events were malformed, the first: " + firstMalformed);
        if (notes.sounding())
            return r.fail(std::to_string(notes.sounding()) + " notes the filter started were never ended, the first: " +
                          notes.first());
        session.close();
        std::string problems = accountingProblems(session.host()->events());
        return problems.empty() || r.fail("the host's account of events: " + problems);
    }
};

bool loadCheck(Round& r) {
    Session session;
    if (!openSession(r, session)) return false;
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
        if (!bare) return r.fail(error);
    }
    // The second field starts at a value that is neither 0 nor 1, and getInfo's hasEditor must
    // come back as 0 or 1.
    ModuleInfo info = {sizeof(ModuleInfo), int32_t(0xCAFECAFE)};
    HRESULT hr = session.module()->getInfo(&info);
    if (hr != S_OK || (info.hasEditor != 0 && info.hasEditor != 1))
        return r.fail("getInfo answered " + hex32(uint32_t(hr)) + " with hasEditor " + std::to_string(info.hasEditor));
    r.details["hasEditor"] = info.hasEditor == 1;
    ComRef<IStatePersistence> state(session.query<IStatePersistence>(hostiid::IStatePersistence));
    GUID id;
    // Filling the GUID with 0xCA bytes keeps an id that getClassId never wrote from matching the
    // class.
    std::memset(&id, 0xCA, sizeof id);
    if (!state || state->getClassId(reinterpret_cast<uint8_t*>(&id)) != 0 || !IsEqualGUID(id, cls.classId))
        return r.fail("getClassId did not give the class's CLSID " + guidText(cls.classId));
    // The interface is let go before terminate, so no reference is held across the terminate and
    // release below.
    state.reset();
    HRESULT terminated = S_OK;
    if (!r.step("terminate and initialize again", [&] {
            terminated = r.module(session)->terminate();
            if (terminated == S_OK) terminated = r.module(session)->initialize(session.host()->context());
        }))
        return false;
    if (terminated != S_OK) return r.fail("terminate and initialize again answered " + hex32(uint32_t(terminated)));
    // Closing is a step, so an exception or a hang in terminate or release is attributed to it.
    if (!r.step("terminate and release", [&] { session.close(); })) return false;
    std::string problems = accountingProblems(session.host()->events());
    if (!problems.empty()) return r.fail("the host's account of events: " + problems);
    r.reason = "offered as \"" + cls.name + "\" " + guidText(cls.classId) +
               "; created, initialised, terminated, released; class id matches";
    return true;
}

bool sequencedCheck(Round& r) {
    Session session;
    if (!openSession(r, session)) return false;
    OutputCheck out;
    int64_t in = 0;
    // Each block size plays its own song, seeded with seed plus the size. Size 1 gets 200 events
    // instead of 1500, since it makes one range per tick.
    for (int32_t block : kBlockSizes) {
        midifile::Song song = seededSong(r.seed + uint32_t(block), block == 1 ? 200 : 1500);
        RenderSettings settings;
        settings.block = block;
        settings.inspect = [&](const EventData& e) { out.see(e); };
        RenderResult result;
        std::string error;
        bool rendered = false;
        if (!r.step("ranges of " + std::to_string(block) + " ticks",
                    [&] { rendered = renderSong(r.module(session), *session.host(), song, settings, result, error); }))
            return false;
        if (!rendered) return r.fail(error);
        in += int64_t(result.eventsIn);
    }
    // One OutputCheck gathers the output of every block size, so notes left sounding are judged
    // over all of them together.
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
    std::vector<MidiMessage> messages = seededMessages(r.seed, 2000);
    if (!r.step("live messages", [&] {
            // Each message becomes a live host event that is discarded right after onEvent. Every
            // 16th message (i = 15, 31, ...) gets an idle process call, and output is drained
            // after each message.
            for (size_t i = 0; i < messages.size(); ++i) {
                const MidiMessage& m = messages[i];
                HostEvent h = store.newEvent(0, m.status, m.data1, m.data2);
                store.markLive(h, true);
                r.module(session)->onEvent(h);
                store.discard(h);
                if (i % 16 == 15) r.module(session)->process(0, 0, 1);
                out.seeAll(store);
            }
            // A filter may end its notes on the timer, later (repeats released as long after
            // as they were held): idle calls go on, as a host's timer does, until nothing
            // has come out for a second, at most ten.
            const DWORD began = GetTickCount();
            // The unsigned tick differences stay correct across a wrap of GetTickCount. The loop
            // ends one second after the last output, or ten seconds after it began.
            for (DWORD quietSince = GetTickCount(); GetTickCount() - quietSince < 1000 && GetTickCount() - began < 10000;) {
                const int64_t before = out.events;
                r.module(session)->process(0, 0, 1);
                out.seeAll(store);
                if (out.events != before) quietSince = GetTickCount();
                Sleep(20);
            }
        }))
        return false;
    if (!out.judge(r, session)) return false;
    r.reason = std::to_string(messages.size()) + " live messages, " + std::to_string(out.events) +
               " out at once, well-formed; every event given back once";
    return true;
}

// Plays the transport sequence with events in every range (the same events each time for one seed).
void playTransport(Round& round, Session& session, const std::vector<TransportOp>& ops, uint32_t seed, OutputCheck& out) {
    EventStore& store = session.host()->events();
    IMidiModule* m = round.module(session);
    // Seeding from the round's seed gives the same events for each op every time, so the direct
    // variant and reruns meet the same input.
    Random r(seed);
    for (const TransportOp& op : ops) {
        switch (op.kind) {
        case TransportOp::Range: {
            std::vector<HostEvent> made;
            // A range with b > a gets 0 to 6 events at ticks a to b-1, each a note or a controller
            // 7 change on a random channel. An empty or reversed range gets none.
            for (int32_t n = op.b > op.a ? pick(r, 0, 6) : 0; n > 0; --n) {
                int32_t t = pick(r, op.a, op.b - 1);
                made.push_back(pick(r, 0, 1) ? store.newNote(t, pick(r, 0, 15), uint32_t(pick(r, 0, 127)),
                                                             uint32_t(pick(r, 1, 127)), uint32_t(pick(r, 1, 960)))
                                             : store.newEvent(t, uint32_t(0xB0 | pick(r, 0, 15)), 7,
                                                              uint32_t(pick(r, 0, 127))));
            }
            // The position is set to the range's start before its events are handed over and
            // processed.
            session.host()->setPosition(op.a);
            for (HostEvent h : made) m->onEvent(h);
            m->process(op.a, op.b, 0);
            m->process(0, 0, 1);
            // The host's events are discarded after the idle call, so they stay live while the
            // module may still use them.
            for (HostEvent h : made) store.discard(h);
            break;
        }
        case TransportOp::Stop:
            m->stop(op.a);
            m->process(0, 0, 1);
            break;
        // Always repositions to 0; the op's values are not used.
        case TransportOp::Reposition: m->reposition(0); break;
        case TransportOp::Cycle: m->cycleJump(op.a, op.b); break;
        case TransportOp::Idle: m->process(0, 0, 1); break;
        }
        out.seeAll(store);
    }
    // A final stop and idle let the filter end any notes it still holds before the output is
    // judged.
    m->stop(0);
    m->process(0, 0, 1);
    out.seeAll(store);
}

bool transportCheck(Round& r) {
    Session session;
    if (!openSession(r, session)) return false;
    OutputCheck out;
    std::vector<TransportOp> ops = seededTransport(r.seed, 1500);
    if (!r.step("starts, stops, repositions and cycle jumps", [&] { playTransport(r, session, ops, r.seed, out); }))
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
    // A failed save is not a failure yet: it can mean the filter keeps no state.
    if (!r.callStep("getState", [&] { saved = session.getState(state, error); })) return false;
    if (saved) return true;
    ComRef<IUnknown> direct;
    ComRef<IUnknown> persist;
    // The check is skipped only when the class can be created directly and has no IPersistStream.
    // If creation fails, or the interface is there, the save error fails the check.
    if (CoCreateInstance(session.filterClass().classId, nullptr, CLSCTX_INPROC_SERVER, comid::IUnknown, direct.putVoid()) ==
            S_OK &&
        direct->QueryInterface(comid::IPersistStream, persist.putVoid()) != S_OK)
        return r.skip("the filter keeps no state (it has no IPersistStream)");
    return r.fail(error);
}

// i is the index of the first byte that differs. For {1,2,3} and {1,2,4} it is 2; when one state
// is a prefix of the other, it is the shorter length.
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
    // A skip returns true with skipped set; runValidateCheck looks at skipped before passed.
    if (r.skipped) return true;
    std::string error;
    bool restored = false;
    // An empty state has nothing to give back: a host stores no block for it.
    if (!first.empty() && !r.callStep("setState", [&] { restored = session.setState(first, error); })) return false;
    if (!first.empty() && !restored)
        return r.fail("setState refused the filter's own state of " + std::to_string(first.size()) + " bytes");
    if (!savedState(r, session, second)) return false;
    // Compares byte for byte, so a state that differs only in length also fails.
    if (first != second) return r.fail("the state did not round-trip: " + firstDifference(first, second));
    r.details["stateBytes"] = first.size();
    r.reason = first.empty() ? "the state is empty (Save wrote nothing), and stays empty when saved again"
                             : "getState, setState, getState: the same " + std::to_string(first.size()) + " bytes";
    return true;
}

// Everything a song's playing output, in order, for comparing two instances.
std::vector<EventData> playedOutput(Round& r, Session& session, const midifile::Song& song, bool& ok) {
    std::vector<EventData> events;
    RenderSettings settings;
    settings.block = 120;
    settings.inspect = [&](const EventData& e) { events.push_back(e); };
    RenderResult result;
    std::string error;
    ok = r.step("playing", [&] { renderSong(r.module(session), *session.host(), song, settings, result, error); });
    return events;
}

bool sameEvent(const EventData& a, const EventData& b) {
    return a.kind == b.kind && a.channel == b.channel && a.data1 == b.data1 && a.data2 == b.data2 &&
           a.time == b.time && a.duration == b.duration && a.releaseVelocity == b.releaseVelocity && a.sysex == b.sysex;
}

bool freshInstanceCheck(Round& r) {
    Session original, fresh;
    // Two instances of the same class; the second gets the first's state before either plays.
    if (!openSession(r, original) || !openSession(r, fresh)) return false;
    std::vector<uint8_t> state;
    if (!savedState(r, original, state)) return false;
    if (r.skipped) return true;
    std::string error;
    bool restored = false;
    if (!state.empty() && !r.callStep("setState on a fresh instance", [&] { restored = fresh.setState(state, error); }))
        return false;
    if (!state.empty() && !restored)
        return r.fail("a fresh instance refused the state of " + std::to_string(state.size()) + " bytes");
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
    r.details["stateBytes"] = state.size();
    r.reason = (state.empty() ? "the state is empty (Save wrote nothing): a fresh instance"
                              : "a fresh instance given the " + std::to_string(state.size()) + "-byte state") +
               " played the same " + std::to_string(a.size()) + " events as the instance it came from";
    return true;
}

// Two texts: when DISPLAY is set the display is missing from the Wine session itself; otherwise
// DISPLAY is unset.
std::string noDisplayText() {
    const char* display = std::getenv("DISPLAY");
    if (display && *display)
        return std::string("no window can be created: this Wine session's desktop has no display, though DISPLAY is ") +
               display + " here (the session was started without one); end the session with \"wineserver -k\" and run again";
    return "no window can be created: there is no display (DISPLAY is not set); run under an X server, e.g. xvfb-run";
}

// The system's input-method windows come with a thread's first window and stay: not counted.
BOOL CALLBACK countWindow(HWND window, LPARAM count) {
    char name[32] = {};
    GetClassNameA(window, name, sizeof name);
    if (std::strcmp(name, "IME") != 0 && std::strcmp(name, "MSCTFIME UI") != 0) ++*reinterpret_cast<int32_t*>(count);
    return TRUE;
}

int32_t childWindows(HWND parent) {
    int32_t n = 0;
    EnumChildWindows(parent, countWindow, reinterpret_cast<LPARAM>(&n));
    return n;
}

int32_t threadWindows() {
    int32_t n = 0;
    EnumThreadWindows(GetCurrentThreadId(), countWindow, reinterpret_cast<LPARAM>(&n));
    return n;
}

bool editorCheck(Round& r) {
    Session session;
    if (!openSession(r, session)) return false;
    ModuleInfo info = {sizeof(ModuleInfo), 0};
    session.module()->getInfo(&info);
    // getInfo's answer is not checked here. hasEditor starts at 0, so a filter that leaves it
    // unwritten is skipped.
    if (info.hasEditor != 1) return r.skip("the filter has no property pages");
    // Without a display no host window can be made: not the filter's fault. Wine's
    // desktop takes its display when its session starts, so DISPLAY set later is not seen.
    HWND probe = CreateWindowExA(0, "STATIC", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    if (!probe) return r.skip(noDisplayText());
    DestroyWindow(probe);
    // The thread's windows are counted before the editor opens; anything more after it closes
    // outlived the editor.
    int32_t windowsBefore = threadWindows();
    const int32_t kRounds = 4;
    {
        EditorFrame frame;
        std::string error;
        bool opened = false;
        if (!r.step("the editor template and createView", [&] { opened = frame.open(session, error); })) return false;
        if (!opened) return r.fail(error);
        const TemplateView& page = frame.pageView();
        r.details["page"] = {page.width, page.height};
        // A page of 0 or less, or over 4096 pixels, on either side fails the check.
        if (page.width < 1 || page.height < 1 || page.width > 4096 || page.height > 4096)
            return r.fail("the page asks for " + std::to_string(page.width) + " x " + std::to_string(page.height) +
                          " pixels");
        ShowWindow(frame.window(), SW_SHOWNOACTIVATE);
        for (int32_t i = 0; i < kRounds; ++i) {
            HRESULT attached = E_FAIL;
            int32_t shown = 0, left = 0;
            if (!r.step("attaching the page", [&] {
                    attached = frame.view()->attachToParent(frame.pane());
                    // Messages are pumped so the page's windows are created before they are
                    // counted, and destroyed before the count after detach.
                    pumpMessages(30);
                    shown = childWindows(frame.pane());
                    // Forwards one key as a character and one as a code, as a host passes keys on
                    // to the page.
                    frame.view()->forwardKey('a', 0, 0);
                    frame.view()->forwardKey(0, 11, 0);
                    pumpMessages(10);
                }))
                return false;
            if (attached != S_OK) return r.fail("attachToParent answered " + hex32(uint32_t(attached)));
            if (shown == 0) return r.fail("the page showed no window in the host's window");
            if (!r.step("detaching the page", [&] {
                    frame.view()->detachFromParent();
                    pumpMessages(30);
                    left = childWindows(frame.pane());
                }))
                return false;
            if (left) return r.fail("the page left " + std::to_string(left) + " windows in the host's window after detach");
        }
    }
    pumpMessages(30);
    int32_t windowsAfter = threadWindows();
    if (windowsAfter > windowsBefore)
        return r.fail(std::to_string(windowsAfter - windowsBefore) + " windows of the editor outlived it");
    if (!r.step("terminate and release", [&] { session.close(); })) return false;
    // Reads the page size back from details, where it was stored above.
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
    // A short seeded song in 120-tick blocks. judge then closes the session and checks the
    // account.
    midifile::Song song = seededSong(r.seed, 300);
    if (!r.step("playing afterwards",
                [&] { renderSong(r.module(session), *session.host(), song, settings, result, error); }))
        return false;
    return out.judge(r, session);
}

bool stateFuzzCheck(Round& r) {
    Session session;
    if (!openSession(r, session)) return false;
    std::vector<uint8_t> real;
    std::string error;
    // The real state is only the seed material for the damaged blocks. Its save answer is not
    // used.
    if (!r.callStep("getState", [&] { session.getState(real, error); })) return false;
    std::vector<std::vector<uint8_t>> blocks = seededStates(r.seed, real, 300);
    ComRef<IStatePersistence> state(session.query<IStatePersistence>(hostiid::IStatePersistence));
    if (!state) return r.fail("the module answers no IStatePersistence");
    int32_t accepted = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
        int32_t answer = 0;
        if (!r.callStep("setState with a block of " + std::to_string(blocks[i].size()) + " bytes (#" + std::to_string(i) + ")",
                    [&] { answer = state->setState(blocks[i].data(), int32_t(blocks[i].size())); }))
            return false;
        // Any answer other than 0 or 1 fails the check; 0 counts as accepted.
        if (answer != 0 && answer != 1) return r.fail("setState answered " + std::to_string(answer));
        accepted += answer == 0;
    }
    state.reset();
    // The filter's own state is put back before playing, so stillPlays tests recovery from the
    // last fuzz block.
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
    IMidiModule* m = r.module(session);
    OutputCheck out;
    midifile::Song odd = oddSong();
    struct Range {
        int32_t from, to;
    };
    // The ranges cover negative times, one-tick ranges, a range up to near INT32_MAX, and ones at
    // both extremes. Each range is at most 0x7FFFFEFB ticks wide, so to - from does not overflow.
    const Range ranges[] = {{-2000, -1000}, {-1000, 0}, {0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5},
                            {5, 0x7FFFFF00}, {0x7FFFFF00, 0x7FFFFFFF}, {-0x7FFFFFFF, -0x7FFFFF00}};
    if (!r.step("odd events, negative times, one-tick and very long ranges", [&] {
            for (const Range& range : ranges) {
                std::vector<HostEvent> made;
                for (const midifile::Event& e : odd.tracks[0].events)
                    if (HostEvent h = newHostEvent(store, e)) {
                        // Each event's tick is folded into its range. For example, in {-2000,
                        // -1000} tick 1500 becomes -2000 + 1500 % 1000 = -1500. In one-tick ranges
                        // every event lands on from.
                        store.setEventTime(h, range.from + int32_t(e.tick) % std::max(1, range.to - range.from));
                        made.push_back(h);
                    }
                for (HostEvent h : made) m->onEvent(h);
                m->process(range.from, range.to, 0);
                m->process(0, 0, 1);
                for (HostEvent h : made) store.discard(h);
                out.seeAll(store);
            }
            // Ends with a stop at the last tick, a cycle jump from a negative start, a reposition
            // to 0xFFFFFFFF and a range whose end lies before its start.
            m->stop(0x7FFFFFFF);
            m->process(0, 0, 1);
            m->cycleJump(-100, 0x7FFFFFFF);
            m->reposition(0xFFFFFFFF);
            m->process(-5, -10, 0);
            out.seeAll(store);
        }))
        return false;
    if (!stillPlays(r, session, out)) return false;
    r.reason = "silent, loudest and longest notes, empty and 64 KiB sysex, pitch extremes at negative, "
               "one-tick and 2^31-tick ranges: " + std::to_string(out.events) + " events out, well-formed";
    return true;
}

// The process's committed memory, as a host's task manager shows it (Wine leaves
// PrivateUsage at 0, so it is not read).
size_t committedBytes() {
    PROCESS_MEMORY_COUNTERS c = {};
    c.cb = sizeof c;
    K32GetProcessMemoryInfo(GetCurrentProcess(), &c, sizeof c);
    return c.PagefileUsage;
}

bool stressCheck(Round& r) {
    Session session;
    if (!openSession(r, session)) return false;
    EventStore& store = session.host()->events();
    IMidiModule* m = r.module(session);
    const int64_t total = r.options.stressEvents;
    // Rounds up. For example, 1,000,000 events make 15625 calls of 64 events, each over 128 ticks,
    // with the last tick range starting at 15624 * 128.
    const int64_t calls = (total + kStressPerCall - 1) / kStressPerCall;
    std::vector<double> perCall;
    perCall.reserve(size_t(calls));
    OutputCheck out;
    size_t memoryAtStart = 0;
    std::vector<HostEvent> made(kStressPerCall);
    if (!r.step("a million events", [&] {
            for (int64_t c = 0; c < calls; ++c) {
                // The baseline is taken at call calls/100 (156 for a million events). With fewer
                // than 100 calls it is taken at the first call.
                if (c == calls / 100) memoryAtStart = committedBytes();  // after the lists have grown
                int32_t from = int32_t(c * kStressPerCall * 2), to = from + kStressPerCall * 2;
                for (int32_t i = 0; i < kStressPerCall; ++i) made[size_t(i)] = newHostEvent(store, stressEvent(c * kStressPerCall + i));
                session.host()->setPosition(from);
                // Only onEvent and the range's process call are timed; making, discarding and
                // draining are not.
                double t0 = secondsNow();
                for (HostEvent h : made) m->onEvent(h);
                m->process(from, to, 0);
                perCall.push_back(secondsNow() - t0);
                m->process(0, 0, 1);
                for (HostEvent h : made) store.discard(h);
                out.seeAll(store);
            }
            m->stop(int32_t(calls * kStressPerCall * 2));
            m->process(0, 0, 1);
            out.seeAll(store);
        }))
        return false;
    double growth = (double(committedBytes()) - double(memoryAtStart)) / (1024.0 * 1024.0);
    double median = percentile(perCall, 0.5) * 1000, p99 = percentile(perCall, 0.99) * 1000;
    double worst = perCall.empty() ? 0 : *std::max_element(perCall.begin(), perCall.end()) * 1000;
    r.details["events"] = total;
    r.details["msPerCall"] = {{"median", median}, {"p99", p99}, {"max", worst}, {"eventsPerCall", kStressPerCall}};
    // The 1 ms budget on the 99th percentile is reported in details and the reason, but missing it
    // does not fail the check.
    r.details["budgetMet"] = p99 < 1.0;
    r.details["memoryGrowthMiB"] = growth;
    // Malformed or unended output fails first; memory growth is checked after that.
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

// Asks for both interfaces inside one named call, so a crash in either is attributed to
// "QueryInterface".
void directLoad(DirectFilter& f, const Round&) {
    ComRef<IUnknown> pages, persist;
    f.call("QueryInterface", [&] {
        f->QueryInterface(comid::ISpecifyPropertyPages, pages.putVoid());
        f->QueryInterface(comid::IPersistStream, persist.putVoid());
    });
}

// Plays the same songs and block sizes as sequencedCheck, stopping at the first play that fails.
void directSequenced(DirectFilter& f, const Round& r) {
    for (int32_t block : kBlockSizes)
        if (!f.play(seededSong(r.seed + uint32_t(block), block == 1 ? 200 : 1500), block)) return;
}

void directLive(DirectFilter& f, const Round& r) {
    // Each message goes in its own one-event list, as the live path hands them over one by one.
    for (const MidiMessage& m : seededMessages(r.seed, 2000)) {
        DirectShortEventList in, out;
        const MfxShortEvent record = {0, m.status, m.data1, m.data2, 0};
        in.add(&record);
        if (!f.call("filterLiveEvents", [&] { f->filterLiveEvents(&in, &out); })) return;
    }
}

void directTransport(DirectFilter& f, const Round& r) {
    DirectEventList in, out;
    bool started = false;
    // The same seeded ops as transportCheck. Output is taken before each op and once more at the
    // end.
    for (const TransportOp& op : seededTransport(r.seed, 1500)) {
        f.takeOutput(out);
        bool ok = true;
        // beginPlayback runs before the first range after a stop. Ranges end at b - 1, as
        // filterEvents takes an inclusive end. An empty range calls nothing.
        if (op.kind == TransportOp::Range && op.b > op.a) {
            if (!started) ok = f.call("beginPlayback", [&] { f->beginPlayback(op.a, &out); });
            started = true;
            ok = ok && f.call("filterEvents", [&] { f->filterEvents(op.a, op.b - 1, &in, &out); });
        } else if (op.kind == TransportOp::Stop) {
            started = false;
            ok = f.call("endPlayback", [&] { f->endPlayback(op.a, &out); });
        } else if (op.kind == TransportOp::Cycle && started) {
            ok = f.call("loopPlayback", [&] { f->loopPlayback(op.a, op.a + op.b, &out); });
        }
        if (!ok) break;
    }
    f.takeOutput(out);
}

void directState(DirectFilter& f, const Round&) {
    std::vector<uint8_t> bytes;
    // Saves, loads what was saved and saves again. The two saves are not compared; only the calls
    // themselves are exercised.
    if (f.save(bytes) && f.load(bytes)) f.save(bytes);
}

// Same save-load-save as directState, then the song freshInstanceCheck plays, in 120-tick blocks.
void directFreshState(DirectFilter& f, const Round& r) {
    directState(f, r);
    f.play(seededSong(r.seed, 1500), 120);
}

void directEditor(DirectFilter& f, const Round&) {
    ComRef<ISpecifyPropertyPages> provider;
    if (f->QueryInterface(comid::ISpecifyPropertyPages, provider.putVoid()) != S_OK) return;
    CAUUID pages = {0, nullptr};
    // Only the first page is created. The GUID is copied before the array is freed.
    if (!f.call("GetPages", [&] { provider->GetPages(&pages); }) || pages.cElems == 0) return;
    GUID first = pages.pElems[0];
    CoTaskMemFree(pages.pElems);
    ComRef<IPropertyPage> page;
    ComRef<IUnknown> object;
    f->QueryInterface(comid::IUnknown, object.putVoid());
    IUnknown* objects[1] = {object.get()};
    PROPPAGEINFO info = {};
    info.cb = sizeof info;
    // The && chain stops at the first call that fails. SetObjects(0, nullptr) lets the filter go
    // before the page is released.
    f.call("page CoCreateInstance",
           [&] { CoCreateInstance(first, nullptr, CLSCTX_INPROC_SERVER, comid::IPropertyPage, page.putVoid()); }) &&
        page && f.call("page.SetObjects", [&] { page->SetObjects(1, objects); }) &&
        f.call("page.GetPageInfo", [&] {
            if (page->GetPageInfo(&info) == S_OK) {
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
    if (!f.save(real)) return;
    for (const std::vector<uint8_t>& b : seededStates(r.seed, real, 300))
        if (!f.load(b)) return;
}

void directEventFuzz(DirectFilter& f, const Round&) {
    midifile::Song odd = oddSong();
    DirectEventList in, out;
    // Each call gets its own copy of the records: a block passed through is freed with
    // the output, as the module frees it.
    auto fill = [&] {
        f.clearInput(in);
        for (const midifile::Event& e : odd.tracks[0].events) {
            MfxEvent record;
            if (directRecord(e, record)) in.add(&record);
        }
    };
    auto taken = [&](bool ok) {
        f.takeOutput(out);
        return ok;
    };
    // The two filterEvents calls mirror the event fuzz's first range and its long range, ending
    // one tick before the exclusive ends used there.
    fill();
    taken(f.call("beginPlayback", [&] { f->beginPlayback(-2000, &out); })) &&
        taken(f.call("filterEvents", [&] { f->filterEvents(-2000, -1001, &in, &out); })) && (fill(), true) &&
        taken(f.call("filterEvents", [&] { f->filterEvents(5, 0x7FFFFEFF, &in, &out); })) &&
        taken(f.call("endPlayback", [&] { f->endPlayback(0x7FFFFFFF, &out); }));
}

void directStress(DirectFilter& f, const Round& r) {
    DirectEventList in, out;
    // Uses the same call count and 128-tick ranges as stressCheck.
    const int64_t calls = (r.options.stressEvents + kStressPerCall - 1) / kStressPerCall;
    bool ok = f.call("beginPlayback", [&] { f->beginPlayback(0, &out); });
    for (int64_t c = 0; ok && c < calls; ++c) {
        f.takeOutput(out);
        f.clearInput(in);
        for (int32_t i = 0; i < kStressPerCall; ++i) {
            MfxEvent e;
            mfxRecord(stressEvent(c * kStressPerCall + i), e);
            in.add(&e);
        }
        int32_t from = int32_t(c * kStressPerCall * 2);
        ok = f.call("filterEvents", [&] { f->filterEvents(from, from + kStressPerCall * 2 - 1, &in, &out); });
    }
    f.takeOutput(out);
    // endPlayback runs only when every filterEvents call succeeded.
    if (ok) f.call("endPlayback", [&] { f->endPlayback(int32_t(calls * kStressPerCall * 2), &out); });
    f.takeOutput(out);
}

// Each entry pairs a check with its level and its direct variant. runValidate chooses entries
// whose level is at or below the one asked for, and reports them in this order.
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

}  // namespace

// A linear search by exact name; nullptr when no check has that name.
const Check* findCheck(const std::string& name) {
    for (const Check& c : kChecks)
        if (name == c.info.name) return &c;
    return nullptr;
}

const std::vector<CheckInfo>& validationChecks() {
    // Built once, on first use, from kChecks in table order.
    static const std::vector<CheckInfo> infos = [] {
        std::vector<CheckInfo> v;
        for (const Check& c : kChecks) v.push_back(c.info);
        return v;
    }();
    return infos;
}

std::string malformedEvent(const EventData& e) {
    char text[160];
    if (e.kind == 0xF0) {
        const std::vector<uint8_t>& s = e.sysex;
        // The inner bytes exclude the first and last byte. For a 0- or 1-byte sysex the range is
        // empty, and the size test below rejects it.
        bool inner = std::all_of(s.begin() + (s.empty() ? 0 : 1), s.end() - (s.size() > 1 ? 1 : 0),
                                 [](uint8_t b) { return b < 0x80; });
        // For example, {F0, 7F, F7} is well-formed; {F0, 80, F7} and {F0, F7, 7F} are not.
        if (s.size() >= 2 && s.front() == 0xF0 && s.back() == 0xF7 && inner) return "";
        std::snprintf(text, sizeof text, "a system event (status 0x%02X) at %d that is no sysex message from F0 to F7 (%u bytes)",
                      e.status, e.time, unsigned(s.size()));
        return text;
    }
    // Any kind below 0x80 or above 0xE0 is unknown.
    if (e.kind < 0x80 || e.kind > 0xE0) {
        std::snprintf(text, sizeof text, "an event of unknown kind 0x%02X at %d", unsigned(e.kind), e.time);
        return text;
    }
    int need = dataByteCount(uint8_t(e.kind));
    // data2 is checked only for kinds that carry two data bytes.
    if (e.channel < 0 || e.channel > 15 || e.data1 > 127 || (need == 2 && e.data2 > 127)) {
        std::snprintf(text, sizeof text, "0x%02X at %d on channel %d with data %u %u", unsigned(e.kind), e.time,
                      e.channel, unsigned(e.data1), unsigned(e.data2));
        return text;
    }
    return "";
}

std::string accountingProblems(const EventStore& store) {
    std::string out;
    // Joins only the nonzero counts. For example, "2 given back twice; 1 uses of events already
    // given back".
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
    const int32_t slot = noteSlot(e);
    if (endsNote(e)) {
        // An end with no open note on its slot is ignored, so extra note-offs never drive the
        // counts below zero.
        if (open_[slot] > 0) {
            --open_[slot];
            --sounding_;
        }
    } else if (e.kind == 0x90 && e.duration == 0) {
        // since_ keeps the time the slot went from no open notes to one.
        if (open_[slot]++ == 0) since_[slot] = e.time;
        ++sounding_;
    }
}

std::string NoteBalance::first() const {
    int32_t oldest = -1;
    // The oldest start wins; on equal times the lowest slot wins.
    for (int32_t slot = 0; slot < 16 * 128; ++slot)
        if (open_[slot] > 0 && (oldest < 0 || since_[slot] < since_[oldest])) oldest = slot;
    if (oldest < 0) return "";
    // Slot 130 reads as channel 2, key 2: channels are shown from 1, keys from 0.
    return "channel " + std::to_string(oldest / 128 + 1) + " key " + std::to_string(oldest % 128) + " at " +
           std::to_string(since_[oldest]);
}
