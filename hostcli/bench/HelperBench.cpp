// What helper processes cost besides calls: how long a filter whose helper ended takes to
// play again, and what many instances cost alone and in a group.
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "BenchParts.h"
#include "Clock.h"
#include "HelperWatch.h"
#include "ReferenceHost.h"
#include "Win.h"
#include "Render.h"
#include "Scan.h"
#include "Session.h"
#include "FilterHosting.h"

using namespace bench;

namespace {

int fail(const std::string& message) { return failWith(message); }

// perfcounter gives microseconds, and dividing by 1000 gives milliseconds.
double millisecondsSince(int64_t start) { return perfcounter::micros(perfcounter::now() - start) / 1000.0; }

// One block of a note that the filter passes on; true when it came out.
bool playsABlock(Session& session, int32_t& at) {
    EventStore& store = session.host()->events();
    // The note sits at tick at+1 with key 60, which is the key the output check below looks for.
    HostEvent note = store.newNote(at + 1, 0, 60, 100, 10);
    session.module()->onEvent(note);
    store.discard(note);
    session.module()->process(at, at + 240, 0);
    session.module()->process(0, 0, 1);
    // at advances by 240 whether or not anything came out, so the next block starts where this one
    // ended; for example, at=0 plays 0 to 240 and leaves at at 240.
    at += 240;
    bool out = false;
    // Every output record is drained, and the block counts as played only if some record has kind
    // 0x90 and key 60.
    for (const OutputRecord& r : store.takeOutput()) out |= r.event.kind == 0x90 && r.event.data1 == 60;
    return out;
}

// The committed memory of processes, in MiB.
double committedMiB(const std::vector<DWORD>& pids) {
    double bytes = 0;
    for (DWORD pid : pids) {
        // A process that cannot be opened or queried adds nothing.
        const UniqueHandle h(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid));
        if (!h) continue;
        PROCESS_MEMORY_COUNTERS_EX counters = {};
        if (GetProcessMemoryInfo(h.get(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof counters))
            bytes += double(counters.PagefileUsage);
    }
    return bytes / (1024 * 1024);
}

// The group mark of the module's own view, set (name) or cleared (empty).
bool markGroup(const std::string& clsid, const std::string& name, std::string& error) {
    RegKey key;
    LONG status = name.empty() ? key.open(HKEY_LOCAL_MACHINE, kGroupsRegistryPath, KEY_SET_VALUE)
                               : key.create(HKEY_LOCAL_MACHINE, kGroupsRegistryPath, KEY_SET_VALUE);
    if (name.empty() && status == ERROR_FILE_NOT_FOUND) return true;
    if (status == ERROR_SUCCESS)
        status = name.empty() ? RegDeleteValueA(key.get(), clsid.c_str()) : key.setText(clsid.c_str(), name.c_str());
    if (status == ERROR_SUCCESS || (name.empty() && status == ERROR_FILE_NOT_FOUND)) return true;
    error = "cannot write HKLM\\" + std::string(kGroupsRegistryPath) + " (error " + std::to_string(status) + ")";
    return false;
}

struct Spread3 {
    double median = 0, low = 0, high = 0;
};
// Takes a copy and sorts it. For an even count the median is the upper middle value, so {1,2,3,4}
// gives 3; an empty list gives zeros.
Spread3 spread(std::vector<double> v) {
    Spread3 s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    s.median = v[v.size() / 2];
    s.low = v.front();
    s.high = v.back();
    return s;
}

}  // namespace

int runBenchRestart(const Options& o) {
    std::string error;
    ScannedFilter filter;
    if (!findFilter(o, filter, error)) return fail(error);
    const bool bridged = filter.hosting.kind == Hosting::Bridged;
    const bool wasMarked = filter.hosting.kind == Hosting::Isolated;
    std::printf("benchmark (%s build): filter \"%s\" %s; its helper killed while it plays, %d times: from the kill to "
                "the first block its new helper plays, blocks offered every millisecond\n",
                sizeof(void*) == 8 ? "x64" : "x86", filter.name.c_str(), bridged ? hostingName(filter.hosting).c_str() : "isolated",
                o.repeats);
    std::fflush(stdout);
    // The mark is set once and covers every repeat.
    if (!bridged && !markIsolated(filter.clsid, true, error)) return fail(error);
    std::vector<double> backMs;
    for (int32_t r = 0; r < o.repeats && error.empty(); ++r) {
        // A fresh instance each time: its budget of restarts is its own.
        const std::vector<DWORD> before = childHelpers();
        Session session;
        if (!session.open(o.modulePath, filter.clsid, error)) break;
        if (session.filterClass().name == "Transpose" && !session.setState(transposeState(0), error)) break;
        int32_t at = 0;
        // Twenty blocks are played first so that the helper is already playing when it is killed.
        for (int i = 0; i < 20; ++i) playsABlock(session, at);
        std::vector<DWORD> mine;
        for (DWORD pid : childHelpers())
            if (std::find(before.begin(), before.end(), pid) == before.end()) mine.push_back(pid);
        // Exactly one new helper is required; none or several leaves the handle null and ends the
        // repeats with an error.
        const UniqueHandle helper(mine.size() == 1 ? OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, mine[0]) : nullptr);
        if (!helper) {
            error = "cannot tell the instance's helper process";
            break;
        }
        // Waits up to 5 s for the process to end, so the clock starts after it is gone.
        TerminateProcess(helper.get(), 9);
        WaitForSingleObject(helper.get(), 5000);
        const int64_t killed = perfcounter::now();
        bool back = false;
        // Offers a block, then sleeps 1 ms if it did not play, until the filter plays or 10 s
        // pass.
        while (!back && millisecondsSince(killed) < 10000) {
            back = playsABlock(session, at);
            if (!back) Sleep(1);
        }
        if (!back) {
            error = "the filter did not play again within 10 s of its helper's end";
            break;
        }
        // Includes the time of the block that finally played.
        backMs.push_back(millisecondsSince(killed));
    }
    // The restore's own error is ignored, so it never hides the loop's error.
    if (!bridged) {
        std::string ignored;
        markIsolated(filter.clsid, wasMarked, ignored);
    }
    if (backMs.empty()) return fail(error);
    const Spread3 s = spread(backMs);
    std::printf("playing again after its helper's end: median %.1f ms, fastest %.1f, slowest %.1f (%u times)\n",
                s.median, s.low, s.high, unsigned(backMs.size()));
    // Repeats cut short by an error still print their figures, then fail.
    return error.empty() ? 0 : fail(error);
}

// Two ways run in turn: "alone" clears the group mark, and "grouped" puts every instance under the
// group "bench".
int runBenchGroups(const Options& o) {
    std::string error;
    ScannedFilter filter;
    if (!findFilter(o, filter, error)) return fail(error);
    const bool bridged = filter.hosting.kind == Hosting::Bridged;
    const bool wasMarked = filter.hosting.kind == Hosting::Isolated;
    const std::string wasGroup = filter.hosting.group;
    std::printf("benchmark (%s build): %d instances of \"%s\" (%s), each in a helper of its own, then all in one "
                "group's\n",
                sizeof(void*) == 8 ? "x64" : "x86", o.instances, filter.name.c_str(),
                bridged ? hostingName(filter.hosting).c_str() : "isolated");
    std::fflush(stdout);
    struct Way {
        const char* name;
        std::string group;
        size_t helpers = 0;
        double committed = 0, firstMs = 0;
        std::vector<double> laterMs;
    } ways[] = {{"alone", ""}, {"grouped", "bench"}};
    for (Way& way : ways) {
        if (!bridged && !markIsolated(filter.clsid, true, error)) break;
        if (!markGroup(filter.clsid, way.group, error)) break;
        const std::vector<DWORD> before = childHelpers();
        LibraryLoader loader;
        // Each way loads the module again so its scan reads the marks as just written.
        if (!loader.load(o.modulePath, &error)) break;
        const PluginClass* cls = loader.find(filter.clsid);
        if (!cls) {
            error = "the module does not offer \"" + filter.name + "\"";
            break;
        }
        ReferenceHost* host = new ReferenceHost();
        std::vector<IMidiModule*> made;
        // Stops at the first error. The first instance's time is kept apart from the later ones.
        for (int32_t i = 0; i < o.instances && error.empty(); ++i) {
            const int64_t started = perfcounter::now();
            IMidiModule* m = loader.create(*cls, &error);
            // Anything but S_OK from initialize counts as a failure, but the instance is still
            // kept so it is terminated and released below.
            if (m && m->initialize(host->context()) != S_OK) error = "an instance did not initialise";
            const double ms = millisecondsSince(started);
            if (m) made.push_back(m);
            if (i == 0)
                way.firstMs = ms;
            else
                way.laterMs.push_back(ms);
        }
        std::vector<DWORD> mine;
        for (DWORD pid : childHelpers())
            if (std::find(before.begin(), before.end(), pid) == before.end()) mine.push_back(pid);
        way.helpers = mine.size();
        // Measured while every instance is still made and initialised, before any is terminated.
        way.committed = committedMiB(mine);
        // Each instance is terminated before its release, and the host is released after all of
        // them.
        for (IMidiModule* m : made) {
            m->terminate();
            m->Release();
        }
        host->Release();
        if (!error.empty()) break;
    }
    std::string ignored;
    // The group is restored first (an empty wasGroup clears it), then the isolated mark, both
    // ignoring their errors.
    markGroup(filter.clsid, wasGroup, ignored);
    if (!bridged) markIsolated(filter.clsid, wasMarked, ignored);
    if (!error.empty()) return fail(error);
    std::printf("%-10s %9s %16s %14s %26s\n", "", "helpers", "committed (MiB)", "1st made (ms)", "2nd and later (ms)");
    for (const Way& way : ways) {
        const Spread3 s = spread(way.laterMs);
        char later[64];
        std::snprintf(later, sizeof later, "%.1f median, %.1f max", s.median, s.high);
        std::printf("%-10s %9u %16.1f %14.1f %26s\n", way.name, unsigned(way.helpers), way.committed, way.firstMs, later);
    }
    std::printf("(committed: the helper processes' committed bytes (PagefileUsage, what a task manager shows) with every instance made and initialised; "
                "made: createInstance and initialize; figures are informative)\n");
    return 0;
}
