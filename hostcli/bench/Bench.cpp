/*
 * Measures a filter module's event path and how its hostings compare. runBench first puts back any
 * registrations an earlier run left aside, then hands --restart, --instances and --isolated to
 * their own runs. Otherwise it opens one Session on the module and records one untimed render
 * through HostOperations. It then alternates timed renders of the module, an optional other
 * module, the replayed host operations and the filter driven directly, so that each run meets the
 * same machine load. The same session then serves single measurements: process blocks, empty and
 * idle process calls, live latency and state round trips. runBenchHosting instead loads the module
 * afresh every round and toggles the isolated mark between rounds.
 */
#include "Bench.h"

#include <windows.h>

#include <algorithm>
#include <functional>
#include <cstdio>
#include <cstring>
#include <memory>

#include "BenchParts.h"
#include "Clock.h"
#include "DirectDriver.h"
#include "HostOperations.h"
#include "Win.h"
#include "RegistrationAside.h"
#include "Scan.h"
#include "FilterHosting.h"
#include "ReferenceHost.h"
#include "Render.h"
#include "Session.h"
#include "ComIds.h"

using namespace bench;

namespace bench {

// Three of every four events are notes on channels 0 to 2, and the fourth is a controller 1 change
// on channel 3. For example, i=5 gives tick 20, status 0x91, key 41, velocity 45 and a length of
// 60 ticks, while i=7 gives tick 28, status 0xB3 and value 7.
midifile::Event songEvent(int32_t i) {
    midifile::Event e;
    e.tick = uint32_t(i) * kSpacing;
    uint8_t channel = uint8_t(i % 4);
    if (i % 4 != 3) {
        e.kind = midifile::EventKind::Note;
        e.status = uint8_t(0x90 | channel);
        e.data1 = uint8_t(36 + i % 48);
        e.data2 = uint8_t(40 + i % 80);
        e.releaseVelocity = 64;
        e.duration = 60;
    } else {
        e.kind = midifile::EventKind::Channel;
        e.status = uint8_t(0xB0 | channel);
        e.data1 = 1;
        e.data2 = uint8_t(i % 128);
    }
    return e;
}

// The eight header bytes are followed by the semitone value as four bytes, low byte first. The
// cast to uint32_t keeps the shifts defined for negative values, so -1 gives FF FF FF FF and 2
// gives 02 00 00 00.
std::vector<uint8_t> transposeState(int32_t semitones) {
    std::vector<uint8_t> s = {'P', 'T', 'R', 'S', 1, 0, 1, 0};
    for (int i = 0; i < 4; ++i) s.push_back(uint8_t(uint32_t(semitones) >> (8 * i)));
    return s;
}

const char* architecture() { return sizeof(void*) == 8 ? "x64" : "x86"; }

int failWith(const std::string& message, int code) {
    std::fprintf(stderr, "palisander-host: %s\n", message.c_str());
    return code;
}

// Scans every registered filter and copies out the one findScanned matches to o.filter. A failed
// scan passes the scan's own error back.
bool findFilter(const Options& o, ScannedFilter& out, std::string& error) {
    std::vector<ScannedFilter> filters;
    if (!scanFilters(filters, error)) return false;
    const ScannedFilter* found = findScanned(filters, o.filter);
    if (!found) {
        error = "no registered filter is named \"" + o.filter + "\"";
        return false;
    }
    out = *found;
    return true;
}

// Setting the mark creates the key; clearing it only opens the key, so a missing key or a missing
// value counts as already cleared. Any other failure reports the Windows status code.
bool markIsolated(const std::string& clsid, bool on, std::string& error) {
    RegKey key;
    LONG status = on ? key.create(HKEY_LOCAL_MACHINE, kIsolatedRegistryPath, KEY_SET_VALUE)
                     : key.open(HKEY_LOCAL_MACHINE, kIsolatedRegistryPath, KEY_SET_VALUE);
    if (!on && status == ERROR_FILE_NOT_FOUND) return true;
    if (status == ERROR_SUCCESS) status = on ? key.setText(clsid.c_str(), "1") : RegDeleteValueA(key.get(), clsid.c_str());
    // When clearing, ERROR_FILE_NOT_FOUND from RegDeleteValueA means the value was already absent.
    if (status == ERROR_SUCCESS || (!on && status == ERROR_FILE_NOT_FOUND)) return true;
    error = "cannot write HKLM\\" + std::string(kIsolatedRegistryPath) + " (error " + std::to_string(status) + ")";
    return false;
}

std::string asideRegistryPath() { return std::string(kModuleRegistryPath) + "\\Bench Aside"; }

// Success is judged by error staying empty, so error must be empty on entry. Each CLSID that
// putBackLeftovers restores is announced on stdout.
bool putBackLeftRegistrations(std::string& error) {
    for (const std::string& clsid : putBackLeftovers(kFiltersRegistryPath, asideRegistryPath(), error))
        std::printf("put back the registration of %s that an earlier bench left aside\n", clsid.c_str());
    return error.empty();
}

}  // namespace bench

namespace {

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// Nanoseconds per call of fn over n calls.
template <class F>
double perCall(int32_t n, F&& fn) {
    // The timing includes the loop and the call of fn itself. n must be positive, since the total
    // is divided by it.
    double start = secondsNow();
    for (int32_t i = 0; i < n; ++i) fn(i);
    return (secondsNow() - start) * 1e9 / n;
}

// One module's path over the song, run after run: the nanoseconds per event of the
// whole path and of the time inside the module's calls.
struct ModulePath {
    // in and out hold the counts of the latest run only, while pathNs and insideNs gain one entry
    // per run.
    Session session;
    std::vector<double> pathNs, insideNs;
    uint64_t in = 0, out = 0;

    bool open(const std::string& modulePath, const std::string& filter, bool passThrough, std::string& error) {
        // The state is set only for a pass-through filter, and opening succeeds only when both
        // steps do.
        return session.open(modulePath, filter, error) && (!passThrough || session.setState(transposeState(0), error));
    }
    // Renders the whole song in blocks of kBlock ticks. inspect, when given, goes to renderSong
    // through the settings, which is how the recording run sees the module's output.
    bool run(const midifile::Song& song, std::string& error, std::function<void(const EventData&)> inspect = nullptr) {
        RenderSettings settings;
        settings.block = kBlock;
        settings.tailUntilQuiet = false;  // the direct path plays no tail either
        settings.inspect = std::move(inspect);
        RenderResult result;
        if (!renderSong(session.module(), *session.host(), song, settings, result, error)) return false;
        in = result.eventsIn;
        out = result.eventsOut;
        // Both figures are per input event, with the divisor kept at least 1. For example, 10,000
        // events in 0.002 s give 200 ns per event.
        pathNs.push_back(result.seconds * 1e9 / double(std::max<uint64_t>(in, 1)));
        insideNs.push_back(result.moduleSeconds * 1e9 / double(std::max<uint64_t>(in, 1)));
        return true;
    }
    // Medians over every run recorded so far; the recording run is cleared from them in runBench.
    double path() const { return percentile(pathNs, 0.5); }
    double inside() const { return percentile(insideNs, 0.5); }
};

// Needs at least one value, because it dereferences the min and max elements.
std::string spread(const std::vector<double>& v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f to %.1f", *std::min_element(v.begin(), v.end()),
                  *std::max_element(v.begin(), v.end()));
    return text;
}

// The song again in blocks of kPerCall events, each handed over with onEvent and then
// processed: the microseconds of every such process call (onEvent and the idle call after
// it untimed). A stopped module's first range is skipped, so an empty one goes first.
std::vector<double> processSpread(Session& session, const midifile::Song& song) {
    EventStore& store = session.host()->events();
    IMidiModule* module = session.module();
    const std::vector<midifile::Event>& events = song.tracks[0].events;
    // The division rounds down, so events after the last full group of kPerCall are never played.
    // A song of fewer than 64 events gives no calls and an empty result.
    const size_t calls = events.size() / size_t(kPerCall);
    std::vector<double> micros;
    micros.reserve(calls);
    std::vector<HostEvent> made;
    made.reserve(size_t(kPerCall));
    module->process(0, 1, 0);
    int32_t to = 0;
    for (size_t c = 0; c < calls; ++c) {
        const int32_t from = to;
        // Each call spans kPerCall*kSpacing = 256 ticks, which covers exactly its 64 events, since
        // they lie 4 ticks apart. Call c covers events 64c to 64c+63, at ticks 256c to 256c+252,
        // within the range 256c to 256c+256.
        to = from + kPerCall * kSpacing;
        made.clear();
        for (size_t i = c * size_t(kPerCall); i < (c + 1) * size_t(kPerCall); ++i)
            if (HostEvent h = newHostEvent(store, events[i])) made.push_back(h);
        // The host position is moved to the block's start before its events are handed over.
        session.host()->setPosition(from);
        for (HostEvent h : made) module->onEvent(h);
        const int64_t begun = perfcounter::now();
        module->process(from, to, 0);
        micros.push_back(perfcounter::micros(perfcounter::now() - begun));
        module->process(0, 0, 1);
        // Discarding the inputs and draining the output on every call keeps the store from growing
        // across calls.
        for (HostEvent h : made) store.discard(h);
        store.takeOutput();
    }
    // The module is stopped at the end of the last range, then idled and drained, so the session
    // is left stopped for whatever is measured next.
    session.host()->setPosition(to);
    module->stop(to);
    module->process(0, 0, 1);
    store.takeOutput();
    return micros;
}

// Live messages one at a time: from onEvent to the host's outputEventNow of the first event
// the filter gave back for it, in microseconds. Messages without output are counted apart.
std::vector<double> liveLatencies(Session& session, int32_t messages, int32_t& silent) {
    EventStore& store = session.host()->events();
    std::vector<double> micros;
    micros.reserve(size_t(messages));
    silent = 0;
    for (int32_t i = 0; i < messages; ++i) {
        // Note-ons and their note-offs in turn, over 16 channels.
        uint32_t status = uint32_t((i & 1) ? 0x80 : 0x90) | uint32_t(i / 2 % 16);
        // Even i sends a note-on with velocity 100, and odd i sends the matching note-off with
        // velocity 0 on the same channel and key. For example, i=2 and i=3 give 0x91 and then
        // 0x81, both on key 37.
        HostEvent h = store.newEvent(0, status, uint32_t(36 + i / 2 % 48), (i & 1) ? 0 : 100);
        store.markLive(h, true);
        // Resetting before each message makes firstOutputNow report only output caused by this
        // message, with zero meaning none.
        session.host()->resetFirstOutputNow();
        const int64_t sent = perfcounter::now();
        session.module()->onEvent(h);
        // Read once, right after onEvent returns, so output the filter gives later is not counted.
        // A zero reading counts the message as silent.
        int64_t heard = session.host()->firstOutputNow();
        store.discard(h);
        store.takeOutput();
        if (!heard)
            ++silent;
        else
            micros.push_back(perfcounter::micros(heard - sent));
    }
    return micros;
}

// One round of the hosting comparison: a fresh load of the module, so that its scan
// reads the isolated mark as it stands.
struct HostingRound {
    // openMs is the time session.open takes, emptyUs is the mean microseconds of one empty process
    // call, and the two lists hold per-block and per-message samples.
    double openMs = 0, emptyUs = 0;
    std::vector<double> blockUs, liveUs;
};

bool hostingRound(const Options& o, const std::string& modulePath, const midifile::Song& song, HostingRound& round,
                  std::string& error) {
    Session session;
    const double started = secondsNow();
    if (!session.open(modulePath, o.filter, error)) return false;
    round.openMs = (secondsNow() - started) * 1000;
    // The Transpose filter is set to 0 semitones so that its notes come out unchanged.
    if (session.filterClass().name == "Transpose" && !session.setState(transposeState(0), error)) return false;
    round.blockUs = processSpread(session, song);
    IMidiModule* module = session.module();
    const int32_t calls = 2000;
    // processSpread left the module stopped, and this first call starts it again before the timed
    // calls.
    module->process(0, kBlock, 0);
    // The ranges advance by kBlock each call (0 to 120, 120 to 240, and so on), and dividing the
    // nanoseconds by 1000 gives microseconds.
    round.emptyUs = perCall(calls, [&](int32_t i) { module->process(i * kBlock, (i + 1) * kBlock, 0); }) / 1000;
    // Stopping and idling before the live messages keeps them from landing in a playing range.
    module->stop(calls * kBlock);
    module->process(0, 0, 1);
    int32_t silent = 0;
    round.liveUs = liveLatencies(session, 1000, silent);
    return true;
}

// Takes a copy and returns 0 for an empty list.
double median(std::vector<double> v) { return v.empty() ? 0 : percentile(v, 0.5); }

// The pointer to member picks which list to pool. Percentiles are taken over every round's
// samples, not over the medians of the rounds.
std::vector<double> joined(const std::vector<HostingRound>& rounds, std::vector<double> HostingRound::*field) {
    std::vector<double> all;
    for (const HostingRound& r : rounds) all.insert(all.end(), (r.*field).begin(), (r.*field).end());
    return all;
}

}  // namespace

int runBenchHosting(const Options& o) {
    auto fail = [](const std::string& message) { return failWith(message); };
    std::string error;
    ScannedFilter filter;
    if (!findFilter(o, filter, error)) return fail(error);
    // A bridged filter already runs in a helper of the other architecture. It therefore has no
    // in-process column, and its isolated mark is never touched.
    const bool bridged = filter.hosting.kind == Hosting::Bridged;
    std::printf("benchmark (%s build): filter \"%s\" %s, against in process; %d events in blocks of %d, "
                "medians of %d alternating rounds, each a fresh load\n",
                architecture(), filter.name.c_str(), bridged ? hostingName(filter.hosting).c_str() : "isolated", o.events, kPerCall,
                o.repeats);
    if (!o.against.empty()) std::printf("against %s, in a helper too, in the same rounds\n", o.against.c_str());
    std::fflush(stdout);
    // Remembered so the filter's mark can be restored after the rounds.
    const bool wasMarked = filter.hosting.kind == Hosting::Isolated;
    // The song is capped at 32,000 events, which is 500 timed blocks of kPerCall.
    midifile::Song song = benchSong(std::min(o.events, 64 * 500));
    std::vector<HostingRound> helper, otherHelper, inProcess;
    // Each round runs in order: the helper with the mark set, then the other module, then the
    // in-process load with the mark cleared. A failed load breaks out of the loop and keeps the
    // rounds already completed.
    for (int32_t r = 0; r < o.repeats; ++r) {
        HostingRound round;
        // The mark is set again every round because the previous round cleared it for the
        // in-process load.
        if (!bridged && !markIsolated(filter.clsid, true, error)) return fail(error);
        if (!hostingRound(o, o.modulePath, song, round, error)) break;
        helper.push_back(round);
        if (!o.against.empty()) {
            if (!hostingRound(o, o.against, song, round, error)) break;
            otherHelper.push_back(round);
        }
        if (bridged) continue;
        if (!markIsolated(filter.clsid, false, error)) break;
        if (!hostingRound(o, o.modulePath, song, round, error)) break;
        inProcess.push_back(round);
    }
    if (!bridged) markIsolated(filter.clsid, wasMarked, error);
    // With no helper round at all there is nothing to show.
    if (helper.empty()) return fail(error);
    // A hosting with no rounds prints "-", which is always the case for the in-process column of a
    // bridged filter.
    auto column = [](const std::vector<HostingRound>& rounds, auto value) -> std::string {
        if (rounds.empty()) return "-";
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", value(rounds));
        return text;
    };
    struct Row {
        const char* name;
        std::function<double(const std::vector<HostingRound>&)> value;
    } rows[] = {
        {"empty process (us)", [](const std::vector<HostingRound>& v) {
             std::vector<double> e;
             for (const HostingRound& r : v) e.push_back(r.emptyUs);
             return median(e);
         }},
        {"block median (us)", [](const std::vector<HostingRound>& v) { return median(joined(v, &HostingRound::blockUs)); }},
        {"block 99th pct (us)",
         [](const std::vector<HostingRound>& v) { return percentile(joined(v, &HostingRound::blockUs), 0.99); }},
        {"live median (us)", [](const std::vector<HostingRound>& v) { return median(joined(v, &HostingRound::liveUs)); }},
        {"live 99th pct (us)",
         [](const std::vector<HostingRound>& v) { return percentile(joined(v, &HostingRound::liveUs), 0.99); }},
        {"load and start (ms)", [](const std::vector<HostingRound>& v) {
             std::vector<double> e;
             for (const HostingRound& r : v) e.push_back(r.openMs);
             return median(e);
         }},
    };
    const bool against = !o.against.empty();
    std::printf("%-22s %14s", "", bridged ? "bridged" : "isolated");
    if (against) std::printf(" %14s", "the other's");
    std::printf(" %14s\n", "in process");
    for (const Row& row : rows) {
        std::printf("%-22s %14s", row.name, column(helper, row.value).c_str());
        if (against) std::printf(" %14s", column(otherHelper, row.value).c_str());
        std::printf(" %14s\n", column(inProcess, row.value).c_str());
    }
    if (bridged) std::printf("(a filter of the other architecture has no in-process path)\n");
    std::printf("(a block carries %d events; load and start: the module loaded, the filter made and initialised; "
                "figures are informative)\n",
                kPerCall);
    // Exits 0 when no error is left or every round produced its helper figures; otherwise it
    // prints the error and exits 1.
    return error.empty() || helper.size() == size_t(o.repeats) ? 0 : fail(error);
}

// Format 0 with a single track and 480 ticks per quarter. For example, count 1000 puts the last
// event at tick 3996, which becomes endTick.
midifile::Song benchSong(int32_t count) {
    midifile::Song song;
    song.format = 0;
    song.division = 480;
    song.tracks.resize(1);
    std::vector<midifile::Event>& events = song.tracks[0].events;
    events.reserve(size_t(count));
    for (int32_t i = 0; i < count; ++i) events.push_back(songEvent(i));
    song.tracks[0].endTick = song.lastTick();
    return song;
}

int runBench(const Options& o) {
    std::string error;
    auto fail = [](const std::string& message) { return failWith(message); };
    // A filter an earlier run set aside would be missing from every measurement.
    if (!putBackLeftRegistrations(error)) return fail(error);
    // --restart takes precedence over --instances, which takes precedence over --isolated.
    // --period matters only together with --isolated.
    if (o.restart) return runBenchRestart(o);
    if (o.instances) return runBenchGroups(o);
    if (o.isolated) return o.periodMicros ? runBenchPaced(o) : runBenchHosting(o);
    ModulePath mine;
    // Opened on the session itself, not through ModulePath::open, because the filter's class
    // decides whether this is a pass-through.
    if (!mine.session.open(o.modulePath, o.filter, error)) return fail(error);
    const PluginClass& cls = mine.session.filterClass();
    const bool passThrough = cls.name == "Transpose";
    if (passThrough && !mine.session.setState(transposeState(0), error)) return fail(error);
    std::unique_ptr<ModulePath> other;
    if (!o.against.empty()) {
        other.reset(new ModulePath());
        // The other module gets the same filter name and the same pass-through choice, both taken
        // from this module's class.
        if (!other->open(o.against, o.filter, passThrough, error)) return fail(o.against + ": " + error);
    }
    Session& session = mine.session;

    std::printf("benchmark (%s build): filter \"%s\"%s, %d events, blocks of %d ticks, medians of %d alternating runs\n",
                architecture(), cls.name.c_str(),
                passThrough ? " set to 0 semitones (pass-through)" : " with its default settings", o.events, kBlock,
                o.repeats);
    std::fflush(stdout);
    midifile::Song song = benchSong(o.events);

    // A first run, untimed, records what the module output, for the host's operations
    // to make again, and counts what the module asked of the host.
    HostOperations operations;
    EventStore& store = session.host()->events();
    // The counters are taken before the recording run, so the differences below cover that run
    // only.
    const int32_t copied = store.copiedCount(), created = store.createdCount(), released = store.releasedCount();
    if (!mine.run(song, error, [&](const EventData& e) { operations.record(e); })) return fail(error);
    const uint64_t moduleOut = mine.out;
    const int32_t moduleCopies = store.copiedCount() - copied, moduleCreates = store.createdCount() - created,
                  moduleReleases = store.releasedCount() - released;
    // The recording run is not one of the timed runs.
    mine.pathNs.clear();
    mine.insideNs.clear();

    // The paths take turns, so that whatever else the machine does falls on each alike.
    DirectFilter direct(cls.classId, false, 0);
    if (!direct.create()) return fail("cannot create the filter directly (CoCreateInstance failed)");
    BlockInputs inputs(song, kBlock);
    std::vector<double> directNs, hostNs;
    uint64_t directOut = 0;
    HostOperationsRun replayed;
    for (int32_t r = 0; r < o.repeats; ++r) {
        if (!mine.run(song, error)) return fail(error);
        if (other && !other->run(song, error)) return fail(o.against + ": " + error);
        replayed = operations.replay(*session.host(), song, kBlock);
        hostNs.push_back(replayed.seconds * 1e9 / double(std::max<uint64_t>(replayed.events, 1)));
        double seconds = 0;
        if (!direct.playTimed(inputs, seconds, directOut)) return fail("the filter raised an exception when driven directly");
        // The direct path is divided by o.events, not by the count of events it played.
        directNs.push_back(seconds * 1e9 / double(o.events));
    }
    const double moduleNs = mine.path(), insideNs = mine.inside(), hostMedian = percentile(hostNs, 0.5),
                 directMedian = percentile(directNs, 0.5);
    // Runs after the timed loop and leaves the module stopped.
    std::vector<double> perBlock = processSpread(session, song);

    IMidiModule* module = session.module();
    // 200,000 calls of 120 ticks reach tick 24,000,000, well within int32.
    const int32_t calls = 200000;
    module->process(0, kBlock, 0);  // leaves the state a stop left behind
    double emptyNs = perCall(calls, [&](int32_t i) { module->process(i * kBlock, (i + 1) * kBlock, 0); });
    double idleNs = perCall(calls, [&](int32_t) { module->process(0, 0, 1); });
    // Stops at the end of the last empty range, then idles once.
    module->stop(calls * kBlock);
    module->process(0, 0, 1);

    std::printf("module path    %9.1f ns/event  (%llu in, %llu out; runs %s)\n", moduleNs, (unsigned long long)mine.in,
                (unsigned long long)mine.out, spread(mine.pathNs).c_str());
    std::printf("  in its calls %9.1f ns/event  (onEvent, process, stop, with the host's event operations they use; runs %s)\n",
                insideNs, spread(mine.insideNs).c_str());
    // The replay reproduces the module's work only if its copies, creates, releases and outputs
    // all match what the recording run counted.
    const bool same = replayed.copies == moduleCopies && replayed.creates == moduleCreates &&
                      replayed.releases == moduleReleases && uint64_t(replayed.outputs) == moduleOut;
    std::printf("host operations %8.1f ns/event  (those the calls make, alone on the same host: %.1f calls an event; runs %s)\n",
                hostMedian, double(replayed.calls) / double(std::max<uint64_t>(replayed.events, 1)),
                spread(hostNs).c_str());
    if (!same)
        std::printf("  (not the module's: it made %d copies, %d events, %d releases, %llu outputs; these %d, %d, %d, %d)\n",
                    moduleCopies, moduleCreates, moduleReleases, (unsigned long long)moduleOut, replayed.copies,
                    replayed.creates, replayed.releases, replayed.outputs);
    std::printf("direct path    %9.1f ns/event  (the filter alone, driven directly; %llu out; runs %s)\n", directMedian,
                (unsigned long long)directOut, spread(directNs).c_str());
    // A plain difference, which goes negative when the host operations and the direct path
    // together exceed the time in the calls.
    std::printf("module's own   %9.1f ns/event  (in its calls, less the host operations and the filter alone)\n",
                insideNs - hostMedian - directMedian);
    // Prints 0 when the host median is not positive.
    std::printf("ratio          %9.2f x         in its calls to the host operations alone\n",
                hostMedian > 0 ? insideNs / hostMedian : 0);
    if (other) {
        std::printf("against        %s\n", o.against.c_str());
        std::printf("  module path  %9.1f ns/event  (this one %.1f; runs %s)\n", other->path(), moduleNs,
                    spread(other->pathNs).c_str());
        std::printf("  in its calls %9.1f ns/event  (this one %.1f; runs %s)\n", other->inside(), insideNs,
                    spread(other->insideNs).c_str());
        std::printf("  ratio        %9.2f x         of the module path, this one to the other (in its calls %.2f x)\n",
                    other->path() > 0 ? moduleNs / other->path() : 0, other->inside() > 0 ? insideNs / other->inside() : 0);
    }
    // Empty when the song has fewer than kPerCall events.
    if (perBlock.empty()) {
        std::printf("process/block  not measured: fewer than %d events\n", kPerCall);
    } else {
        std::printf("process/block  %9.2f us median, %.2f us 99th percentile, %.2f us max  (each timed process call "
                    "carries %d events, %d ticks; %d calls)\n",
                    percentile(perBlock, 0.5), percentile(perBlock, 0.99),
                    *std::max_element(perBlock.begin(), perBlock.end()), kPerCall, kPerCall * kSpacing,
                    int(perBlock.size()));
    }
    std::printf("empty process  %9.1f ns/call   target < 200 ns: %s\n", emptyNs, verdict(emptyNs < 200));
    std::printf("idle process   %9.1f ns/call\n", idleNs);
    // Nanoseconds per event times one million events, divided by 1e9, is ns/1000 seconds; for
    // example, 850 ns per event gives 0.85 s.
    double perMillion = moduleNs / 1000;
    std::printf("render         %9.3f s for 1,000,000 events%s  target < 2 s: %s\n", perMillion,
                o.events == 1000000 ? "" : " (scaled)", verdict(perMillion < 2.0));
    int32_t silent = 0;
    const int32_t liveMessages = 20000;
    std::vector<double> latency = liveLatencies(session, liveMessages, silent);
    if (latency.empty()) {
        std::printf("live latency   not measured: the filter output nothing for %d live messages\n", liveMessages);
    } else {
        std::printf("live latency   %9.2f us median, %.2f us 99th percentile  (onEvent to outputEventNow, %d messages%s)\n",
                    percentile(latency, 0.5), percentile(latency, 0.99), liveMessages,
                    silent ? (", " + std::to_string(silent) + " without output").c_str() : "");
    }

    // State: the filter's own block round-tripped, then blocks of 1 KiB and 1 MiB offered to setState.
    std::vector<uint8_t> state;
    if (!session.getState(state, error)) {
        std::printf("state          not measured: %s\n", error.c_str());
    } else {
        const int32_t trips = 2000;
        bool allOk = true;
        double tripNs = perCall(trips, [&](int32_t) {
            std::vector<uint8_t> s;
            std::string e;
            // The trip runs before allOk is read, so a single failure never skips the later trips.
            allOk = session.getState(s, e) && session.setState(s, e) && allOk;
        });
        std::printf("state trip     %9.2f us          getState + setState of its %u-byte state%s\n", tripNs / 1000,
                    unsigned(state.size()), allOk ? "" : " (some failed)");
        for (size_t size : {size_t(1024), size_t(1024 * 1024)}) {
            std::vector<uint8_t> big(state);
            // max keeps a state larger than the target size whole, padded with nothing.
            big.resize(std::max(size, state.size()), 0);
            std::string e;
            // Acceptance is decided by this untimed try; the timed calls ignore their results.
            bool accepted = session.setState(big, e);
            // The 1 MiB block gets 20 tries and the 1 KiB block 2000.
            double ns = perCall(size > 4096 ? 20 : 2000, [&](int32_t) { session.setState(big, e); });
            std::printf("setState %4s  %9.2f us          %s (its state followed by zeros)\n",
                        size == 1024 ? "1KiB" : "1MiB", ns / 1000,
                        accepted ? "accepted" : "refused by the filter");
        }
        // Puts the filter's own state back after the padded blocks.
        session.setState(state, error);
    }
    std::printf("(figures are informative: nothing fails on timing)\n");
    return 0;
}
