// bench --isolated --period: in process, isolated and bridged side by side, one block per
// period with the playing thread asleep in between, as a host's audio thread plays.
#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BenchParts.h"
#include "Clock.h"
#include "HelperWatch.h"
#include "Pacing.h"
#include "Win.h"
#include "RegistrationAside.h"
#include "Render.h"
#include "Scan.h"
#include "Session.h"
#include "FilterHosting.h"

using namespace bench;

namespace {

// Blocks played untimed after each load: a host plays thousands of blocks per load, so
// the first ones' cold caches are not what a block costs.
const int32_t kLeadIn = 25;

// Chooses which rounds in playRounds play a path. It also decides whether pacedRound looks for a
// helper process: every setup but InProcess expects one.
enum class Setup { InProcess, Isolated, Bridged };

// One hosting of one module, over all rounds.
struct Path {
    std::string label;
    std::string module;
    std::string wake;  // how the helper's real-time lane waits; empty: its default
    Setup setup = Setup::InProcess;
    bool viaAside = false;    // bridged only once this view's registration is set aside
    std::string unavailable;  // why it has no rounds
    std::string failed;       // why its rounds stopped
    // Per-block times in microseconds from all rounds. plainUs and onEventUs come from the timed
    // blocks and savingUs from blocks played while saving; saveMs holds each save's duration in
    // milliseconds.
    std::vector<double> plainUs, savingUs, onEventUs, saveMs;
    std::vector<double> startMs, playingCpu, idleFirst, idleSecond;  // one a round
    // helperless counts the isolated or bridged rounds where attach found no new helper; those
    // rounds add no CPU figures.
    int32_t rounds = 0, helperless = 0, saveFailures = 0;
};

// The bench's own wake-ups, over all paths.
struct Wakes {
    // Every wake's lateness from every pacer, over all paths and rounds, gathered into one spread
    // for the report.
    std::vector<double> lateUs;
    int64_t missed = 0, missedSaving = 0;
    // Set on each round from AudioThreadPriority's description; the report prints the last one
    // set.
    std::string priority;
    void add(const Pacer& p, bool saving) {
        lateUs.insert(lateUs.end(), p.lateness().begin(), p.lateness().end());
        (saving ? missedSaving : missed) += p.missed();
    }
};

// Blocks from `next` on, one per period: the block's events made before the thread sleeps,
// then at the period's start its onEvent calls, its process call (timed apart), an idle call.
void playPaced(Session& session, Pacer& pacer, int32_t& next, int32_t count, std::vector<double>* processUs,
               std::vector<double>* onEventUs) {
    // `next` advances through the caller's reference, so the timed blocks continue the song after
    // the lead-in instead of replaying its start.
    EventStore& store = session.host()->events();
    IMidiModule* module = session.module();
    std::vector<HostEvent> made;
    made.reserve(size_t(kPerCall));
    for (int32_t b = 0; b < count; ++b, ++next) {
        // Block n covers ticks from n*kPerCall*kSpacing up to, but not including,
        // (n+1)*kPerCall*kSpacing, with one of its kPerCall events every kSpacing ticks.
        const int32_t from = next * kPerCall * kSpacing, to = from + kPerCall * kSpacing;
        made.clear();
        // Events are made before the sleep, so making them is not part of what the woken thread
        // spends; an event that yields a null handle is skipped.
        for (int32_t i = 0; i < kPerCall; ++i)
            if (HostEvent h = newHostEvent(store, songEvent(next * kPerCall + i))) made.push_back(h);
        // Sleeps until the period's start; everything after this is what a block costs at its
        // wake-up.
        pacer.wait();
        session.host()->setPosition(from);
        const int64_t woken = perfcounter::now();
        for (HostEvent h : made) module->onEvent(h);
        // The onEvent time runs from the wake-up to here, so it includes the setPosition call's
        // aftermath only through the module's calls.
        const int64_t begun = perfcounter::now();
        module->process(from, to, 0);
        const int64_t ended = perfcounter::now();
        // The idle call, made after the timed process call and outside its timing.
        module->process(0, 0, 1);
        if (processUs) processUs->push_back(perfcounter::micros(ended - begun));
        if (onEventUs) onEventUs->push_back(perfcounter::micros(begun - woken));
        // Clean-up after the timing: the made events are discarded and the module's output is
        // taken and dropped.
        for (HostEvent h : made) store.discard(h);
        store.takeOutput();
    }
}

// Saves the filter on a thread of its own, as a host's UI thread does, again and again
// with a pause as long as a save after each, until stopped.
class SaveLoop {
public:
    // The session is held by reference and must outlive the loop; the destructor stops the thread
    // first.
    SaveLoop(const Session& session, DWORD pauseMs) : session_(session), pauseMs_(pauseMs) {}
    ~SaveLoop() { stop(); }
    // The event is manual-reset and starts unsignalled; the thread is created only if the event
    // was.
    bool start() {
        wake_.reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
        thread_.reset(wake_ ? CreateThread(nullptr, 0, &SaveLoop::run, this, 0, nullptr) : nullptr);
        return bool(thread_);
    }
    // Setting the event ends the wait in run, and the join waits out any save in progress. A
    // second call, as from the destructor, finds no thread and only resets an empty handle.
    void stop() {
        if (thread_) {
            SetEvent(wake_.get());
            WaitForSingleObject(thread_.get(), INFINITE);
            thread_.reset();
        }
        wake_.reset();
    }
    // Written only by the saving thread; pacedRound reads them only after stop has joined it.
    std::vector<double> ms;
    int32_t failures = 0;

private:
    static DWORD WINAPI run(void* self) {
        SaveLoop& loop = *static_cast<SaveLoop*>(self);
        // The thread joins a single-threaded COM apartment for its saves and leaves it only if
        // joining succeeded.
        const bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
        // The first save starts at once. Each wait's timeout of pauseMs is the pause, and a
        // signalled event ends the loop after the save just made.
        do {
            std::vector<uint8_t> state;
            std::string error;
            const int64_t begun = perfcounter::now();
            if (!loop.session_.getState(state, error)) ++loop.failures;
            // Microseconds over 1000 give milliseconds.
            loop.ms.push_back(perfcounter::micros(perfcounter::now() - begun) / 1000);
        } while (WaitForSingleObject(loop.wake_.get(), loop.pauseMs_) == WAIT_TIMEOUT);
        if (com) CoUninitialize();
        return 0;
    }
    const Session& session_;
    DWORD pauseMs_;
    UniqueHandle wake_, thread_;
};

// The helper's share of one core from one reading to the next.
struct CpuReading {
    double cpu;
    int64_t at;
};
CpuReading readCpu(const HelperTimes& helper) { return {helper.cpuSeconds(), perfcounter::now()}; }
// CPU seconds over wall seconds between two readings: 0.5 s of helper time over 2 s of wall gives
// 0.25, a quarter of one core. With no helper held, cpuSeconds is 0, so the share is 0; a wall of
// zero or less also gives 0.
double share(const CpuReading& a, const CpuReading& b) {
    const double wall = perfcounter::seconds(b.at - a.at);
    return wall > 0 ? (b.cpu - a.cpu) / wall : 0;
}

// One round of one path: a fresh load, the lead-in, the timed blocks, two idle seconds,
// then the timed blocks again while the filter is saved.
bool pacedRound(const Options& o, const std::string& clsid, int32_t calls, Path& path, Wakes& wakes,
                std::string& error) {
    // Helpers already running are listed before the load, so attach afterwards holds only those
    // this load started.
    const std::vector<DWORD> before = childHelpers();
    Session session;
    const double started = secondsNow();
    if (!session.open(path.module, clsid, error)) return false;
    path.startMs.push_back((secondsNow() - started) * 1000);
    // A Transpose filter is set to 0 semitones before playing; failing to set it ends the round as
    // a failure.
    if (session.filterClass().name == "Transpose" && !session.setState(transposeState(0), error)) return false;
    HelperTimes helper;
    // An isolated or bridged round whose load started no helper is still played, but it counts as
    // helperless and records no CPU figures.
    const bool watched = path.setup != Setup::InProcess && helper.attach(before) > 0;
    if (path.setup != Setup::InProcess && !watched) ++path.helperless;
    int32_t next = 0;
    // Kept outside the braces so the idle readings start where playing ended.
    CpuReading stopped = {};
    {
        AudioThreadPriority priority;
        wakes.priority = priority.description();
        Pacer pacer(o.periodMicros);
        playPaced(session, pacer, next, kLeadIn, nullptr, nullptr);
        // Read after the lead-in, so the playing share covers only the timed blocks.
        const CpuReading played = readCpu(helper);
        playPaced(session, pacer, next, calls, &path.plainUs, &path.onEventUs);
        stopped = readCpu(helper);
        wakes.add(pacer, false);
        if (watched) path.playingCpu.push_back(share(played, stopped));
    }
    if (watched) {
        // No call at all: what the helper costs once the host stops calling.
        Sleep(1000);
        const CpuReading first = readCpu(helper);
        Sleep(1000);
        const CpuReading second = readCpu(helper);
        path.idleFirst.push_back(share(stopped, first));
        path.idleSecond.push_back(share(first, second));
    }
    // With no save duration asked for, this phase is skipped and savingUs stays empty.
    if (o.duringSaveMs) {
        SaveLoop saves(session, DWORD(o.duringSaveMs));
        if (!saves.start()) {
            error = "cannot start a thread to save the filter from";
            return false;
        }
        AudioThreadPriority priority;
        Pacer pacer(o.periodMicros);
        playPaced(session, pacer, next, calls, &path.savingUs, nullptr);
        // Joined right after the last block, so saves are counted only while blocks play.
        saves.stop();
        wakes.add(pacer, true);
        path.saveMs.insert(path.saveMs.end(), saves.ms.begin(), saves.ms.end());
        path.saveFailures += saves.failures;
    }
    // Stops the module at the tick just past the last block played, then gives it one more idle
    // call.
    session.module()->stop(next * kPerCall * kSpacing);
    session.module()->process(0, 0, 1);
    // Counted only when the whole round got through; the report treats a path with no rounds as
    // failed.
    ++path.rounds;
    return true;
}

const char* viewName(RegistryView view) { return view == RegistryView::View64 ? "64-bit" : "32-bit"; }

// Opens the filter's key under HKEY_LOCAL_MACHINE in the given view; the KEY_WOW64 flag picks the
// view whatever this process's bitness.
bool registeredIn(RegistryView view, const std::string& clsid) {
    RegKey key;
    const REGSAM flag = view == RegistryView::View64 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
    return key.open(HKEY_LOCAL_MACHINE, std::string(kFiltersRegistryPath) + "\\" + clsid, KEY_READ | flag) ==
           ERROR_SUCCESS;
}

// The scriptable test filter, whose Save can be made slow: its server file is ours.
bool isTestFilter(const ScannedFilter& f) {
    std::string file = f.server;
    // Quotes are removed, then the bare file name after the last slash or backslash is compared
    // without case.
    file.erase(std::remove(file.begin(), file.end(), '"'), file.end());
    const size_t slash = file.find_last_of("\\/");
    return _stricmp(file.c_str() + (slash == std::string::npos ? 0 : slash + 1), "palisander_testfilter.dll") == 0;
}

// The paths this machine's registrations allow, in the order they are printed; each that
// can't be played says why.
std::vector<Path> choosePaths(const Options& o, const ScannedFilter& filter) {
    // views[0] is taken as this build's view, and views[1], when filterViews gives two, as the
    // other.
    RegistryView views[2];
    const int viewCount = filterViews(views);
    const RegistryView own = views[0];
    const bool hasOther = viewCount > 1;
    const RegistryView other = hasOther ? views[1] : own;
    const bool ownRegistered = registeredIn(own, filter.clsid);
    const bool otherRegistered = hasOther && registeredIn(other, filter.clsid);
    // Without a registration in this view, the hosting found by the scan is used.
    const FilterHosting ownHosting = ownRegistered ? hostingFor(own, filter.clsid.c_str()) : filter.hosting;
    const bool runsHere = ownRegistered && ownHosting.kind != Hosting::Bridged;

    Path inProcess, isolated, bridged;
    inProcess.label = "in process";
    isolated.label = "isolated";
    isolated.setup = Setup::Isolated;
    bridged.setup = Setup::Bridged;
    // Three cases. If the module cannot run here, both non-bridged paths are unavailable and
    // bridged takes its label from the hosting. If it runs here and the other view registers it
    // too, bridged plays by setting this view's registration aside. Otherwise bridged is
    // unavailable.
    if (!runsHere) {
        inProcess.unavailable = isolated.unavailable =
            ownRegistered ? "its server file is of the other architecture: it runs bridged"
                          : std::string("registered only in the ") + viewName(other) + " view: it runs bridged";
        bridged.label = hostingName(ownRegistered ? ownHosting : filter.hosting);
    } else if (otherRegistered) {
        const FilterHosting there = hostingFor(other, filter.clsid.c_str());
        // The label comes from the other view's hosting, and is replaced with "bridged" below when
        // that hosting is not bridged.
        bridged.label = hostingName(there);
        bridged.viaAside = true;
        if (there.kind != Hosting::Bridged) {
            bridged.label = "bridged";
            bridged.unavailable = std::string("the ") + viewName(other) +
                                  " view registers it with a file of this architecture: nothing to bridge";
        }
    } else {
        bridged.label = "bridged";
        bridged.unavailable = hasOther ? std::string("not registered in the ") + viewName(other) +
                                             " view, where the other architecture's regsvr32 registers it"
                                       : "this system has one registry view: nothing to bridge";
    }
    std::vector<Path> paths;
    // Each setup yields one path per wake, and with --against a path for the other module right
    // after each, but in process gets neither. For example, wakes a and b with --against give
    // isolated (a), the other's isolated (a), isolated (b), the other's isolated (b). Unavailable
    // paths are expanded too and keep their reason.
    for (Path* p : {&inProcess, &isolated, &bridged}) {
        p->module = o.modulePath;
        // A helper's path once for each way of waiting asked for, else once as it comes.
        std::vector<std::string> wakes = p->setup == Setup::InProcess || o.wakes.empty() ? std::vector<std::string>{""} : o.wakes;
        for (const std::string& wake : wakes) {
            Path mine = *p;
            mine.wake = wake;
            if (!wake.empty()) mine.label += " (" + wake + ")";
            paths.push_back(mine);
            if (o.against.empty() || p->setup == Setup::InProcess) continue;
            Path theirs = mine;
            theirs.label = "the other's " + mine.label;
            theirs.module = o.against;
            paths.push_back(theirs);
        }
    }
    return paths;
}

std::string fixed(double v, int decimals = 2) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}
// The median of the rounds' shares as a percentage with one decimal, or "-" when no round recorded
// one.
std::string percent(const std::vector<double>& shares) {
    return shares.empty() ? "-" : fixed(percentile(shares, 0.5) * 100, 1) + "%";
}

void printLatencyRow(const std::string& label, const std::vector<double>& us) {
    const Spread s = spreadOf(us);
    std::printf("%-38s %7u %10s %10s %10s %10s\n", label.c_str(), unsigned(s.count), fixed(s.median).c_str(),
                fixed(s.p99).c_str(), fixed(s.p999).c_str(), fixed(s.max).c_str());
}

// Ceiling division: 1000 calls over 3 repeats gives 334 a round, so the rounds together play at
// least o.calls.
int32_t callsPerRound(const Options& o) { return (o.calls + o.repeats - 1) / o.repeats; }

// Every round of every path that can be played; an error that ended them all, or "".
std::string playRounds(const Options& o, const ScannedFilter& filter, std::vector<Path>& paths, Wakes& wakes) {
    // The isolated mark as it was found, put back once every round is done.
    const bool wasMarked = isolatedMark(filter.clsid.c_str());
    RegistrationAside aside(kFiltersRegistryPath, asideRegistryPath());
    std::string fatal;
    // A path that is unavailable or has failed is skipped; a failed round sets `failed`, which
    // skips that path's later rounds.
    auto play = [&](Path& path) {
        if (!path.unavailable.empty() || !path.failed.empty()) return;
        std::string why;
        // The helper takes the way of waiting from the environment it is started with.
        SetEnvironmentVariableA("PALISANDER_HELPER_WAKE", path.wake.empty() ? nullptr : path.wake.c_str());
        if (!pacedRound(o, filter.clsid, callsPerRound(o), path, wakes, why)) path.failed = why;
        // Cleared after each round, so no later load is started with this path's setting.
        SetEnvironmentVariableA("PALISANDER_HELPER_WAKE", nullptr);
    };
    auto each = [&](Setup setup, auto fn) {
        for (Path& p : paths)
            if (p.setup == setup) fn(p);
    };
    // In process and isolated differ by the mark alone; bridged needs this view's
    // registration aside, put back as soon as its rounds are played.
    const bool runsHere = paths[0].unavailable.empty();
    // Each repeat plays one round of every path: isolated, then in process, then bridged. The
    // repeats stop early once fatal is set.
    for (int32_t r = 0; r < o.repeats && fatal.empty(); ++r) {
        if (runsHere) {
            if (!markIsolated(filter.clsid, true, fatal)) break;
            each(Setup::Isolated, play);
            if (!markIsolated(filter.clsid, false, fatal)) break;
            each(Setup::InProcess, play);
        }
        each(Setup::Bridged, [&](Path& p) {
            if (!p.unavailable.empty() || !p.failed.empty()) return;
            std::string why;
            // The registration is set aside once per repeat, by the first bridged path that needs
            // it. If that fails, every bridged path takes the reason and plays no more.
            if (p.viaAside && !aside.isAside() && !aside.setAside(filter.clsid, why)) {
                for (Path& q : paths)
                    if (q.setup == Setup::Bridged) q.failed = why;
                return;
            }
            play(p);
        });
        // Put back after every repeat, so the next repeat's isolated and in-process rounds find
        // this view's registration again.
        if (!aside.putBack(fatal)) break;
    }
    if (runsHere) {
        std::string ignored;
        // A failure to restore the mark is reported only when nothing fatal came before, so the
        // first error is kept.
        markIsolated(filter.clsid, wasMarked, fatal.empty() ? fatal : ignored);
    }
    return fatal;
}

void report(const Options& o, const std::vector<Path>& paths, const Wakes& wakes) {
    std::printf("%-38s %7s %10s %10s %10s %10s\n", "process call (us)", "calls", "median", "p99", "p99.9", "max");
    for (const Path& p : paths) {
        // Unavailability is shown first. A failure is shown only when the path has no rounds, so a
        // path that failed after some rounds still prints its figures.
        const std::string why = !p.unavailable.empty() ? p.unavailable : p.rounds == 0 ? "failed: " + p.failed : "";
        if (!why.empty()) {
            std::printf("%-38s       - (%s)\n", p.label.c_str(), why.c_str());
            continue;
        }
        printLatencyRow(p.label, p.plainUs);
        if (o.duringSaveMs) printLatencyRow(p.label + ", saving", p.savingUs);
    }
    std::printf("\n%-38s %13s %11s %11s %11s %10s\n", "", "onEvent (us)", "helper CPU", "idle 1st s", "idle 2nd s",
                "load (ms)");
    for (const Path& p : paths) {
        if (p.rounds == 0) continue;
        const bool helper = p.setup != Setup::InProcess;
        std::printf("%-38s %13s %11s %11s %11s %10s\n", p.label.c_str(), fixed(percentile(p.onEventUs, 0.5)).c_str(),
                    helper ? percent(p.playingCpu).c_str() : "-", helper ? percent(p.idleFirst).c_str() : "-",
                    helper ? percent(p.idleSecond).c_str() : "-", fixed(percentile(p.startMs, 0.5)).c_str());
    }
    if (o.duringSaveMs) {
        std::printf("\nsaves while playing:\n");
        for (const Path& p : paths) {
            if (p.rounds == 0) continue;
            const Spread s = spreadOf(p.saveMs);
            std::printf("  %-36s %5u saves, %s ms median, %s ms max%s\n", p.label.c_str(), unsigned(s.count),
                        fixed(s.median, 1).c_str(), fixed(s.max, 1).c_str(),
                        p.saveFailures ? (", " + std::to_string(p.saveFailures) + " failed").c_str() : "");
            // A median under 90% of the asked stall means the script did not take: with 200 ms
            // asked, a median of 150 ms prints the note.
            if (s.count && s.median < 0.9 * o.duringSaveMs)
                std::printf("  (shorter than the %d ms asked: the test filter did not take the script)\n", o.duringSaveMs);
        }
    }
    const Spread late = spreadOf(wakes.lateUs);
    std::printf("\n(onEvent: the block's %d calls together, median; helper CPU: the helper process's user and kernel "
                "time per second, as a share of one core, while playing and in each of the two seconds after the last "
                "block, with no call at all; medians of the rounds; load: the module loaded, the filter made and "
                "initialised)\n",
                kPerCall);
    for (const Path& p : paths)
        if (p.helperless)
            std::printf("(%s: no helper process was found in %d of its rounds, which have no CPU figures)\n",
                        p.label.c_str(), p.helperless);
    std::printf("(the playing thread at %s; its wake-ups came %s us after the period's start at the median, %s us at "
                "most; %lld periods went by unplayed after a block overran",
                wakes.priority.c_str(), fixed(late.median, 1).c_str(), fixed(late.max, 1).c_str(),
                (long long)wakes.missed);
    if (o.duringSaveMs) std::printf(", and %lld while saving", (long long)wakes.missedSaving);
    std::printf(")\n");
    std::printf("(figures are informative: nothing fails on timing)\n");
}

}  // namespace

int runBenchPaced(const Options& o) {
    std::string error;
    ScannedFilter filter;
    if (!findFilter(o, filter, error)) return failWith(error);
    if (o.duringSaveMs) {
        if (!isTestFilter(filter))
            return failWith("--during-save wants a class of the test filter (palisander_testfilter.dll), whose Save can "
                        "be made slow; \"" + o.filter + "\" is served by " +
                            (filter.server.empty() ? "no file" : filter.server),
                        2);
        // Read by the test filter in every process that loads it, the helpers among them.
        char had[1024] = {};
        const DWORD n = GetEnvironmentVariableA("PALISANDER_TESTFILTER_SCRIPT", had, sizeof had);
        // A length of 0 means no existing script. A length not below the buffer's size means the
        // value did not fit, and in either case only the stall is set. Otherwise the stall is
        // appended after a semicolon.
        std::string script = n > 0 && n < sizeof had ? std::string(had) + ";" : "";
        script += "stall Save " + std::to_string(o.duringSaveMs);
        // Set before any load, so each helper started later inherits it with the rest of this
        // process's environment.
        SetEnvironmentVariableA("PALISANDER_TESTFILTER_SCRIPT", script.c_str());
    }
    std::vector<Path> paths = choosePaths(o, filter);
    std::printf("paced benchmark (%s build): filter \"%s\"%s; blocks of %d events, one every %s ms, the playing thread "
                "asleep in between; %d timed process calls a round after %d untimed, %d alternating rounds, each a fresh "
                "load\n",
                architecture(), filter.name.c_str(), filter.name == "Transpose" ? " set to 0 semitones" : "", kPerCall,
                fixed(double(o.periodMicros) / 1000, o.periodMicros % 1000 ? 3 : 0).c_str(), callsPerRound(o), kLeadIn,
                o.repeats);
    if (!o.against.empty()) std::printf("against %s, its helpers in the same rounds\n", o.against.c_str());
    if (o.duringSaveMs)
        std::printf("then the same again while another thread saves the filter, each Save taking %d ms, a pause as "
                    "long after each\n",
                    o.duringSaveMs);
    std::fflush(stdout);

    Wakes wakes;
    // The report is printed even when a fatal error ended the rounds. The exit status then comes
    // from that error, or else from the first failed path.
    const std::string fatal = playRounds(o, filter, paths, wakes);
    report(o, paths, wakes);
    if (!fatal.empty()) return failWith(fatal);
    for (const Path& p : paths)
        if (!p.failed.empty()) return failWith(p.label + ": " + p.failed);
    return 0;
}
