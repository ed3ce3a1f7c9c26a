/*
 * Plays timed MIDI messages through a module on the host's wall clock and prints each input and
 * output line as it happens. runLive opens a Session and prints a header. playLive then loops: it
 * sends every message whose time has come, calls the module's process on each idle tick, drains
 * the EventStore's output through show, and sleeps in Waiter until the next message, tick or end.
 * After the run the session is closed before the log is read, so helperStops sees what the module
 * writes when the filter is released. The exit code is 1 when host events were not all given back.
 */
#include "Live.h"

#include <windows.h>
#include <mmsystem.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "ReferenceHost.h"
#include "Win.h"
#include "ModuleLogFile.h"
#include "Session.h"

namespace {

// Waits on a waitable timer for sub-millisecond wake-ups, dispatching the thread's
// messages meanwhile (the module's shared timer is a thread timer).
class Waiter {
public:
    // Raises the system timer resolution to 1 ms for the Waiter's lifetime, and the destructor's
    // timeEndPeriod pairs with it, which is why copying is deleted. If CreateWaitableTimerA fails,
    // timer_ stays empty and until falls back to millisecond timeouts.
    explicit Waiter(EventStore& clock) : clock_(clock), timer_(CreateWaitableTimerA(nullptr, FALSE, nullptr)) {
        timeBeginPeriod(1);
    }
    ~Waiter() { timeEndPeriod(1); }
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    // Loops because a wait also ends on any queued message, so each pass recomputes what is left
    // from the store's clock and returns only once the target time has passed.
    void until(int64_t micros) {
        for (;;) {
            const int64_t left = micros - clock_.clockMicros();
            if (left <= 0) return;
            DWORD r;
            if (timer_) {
                LARGE_INTEGER due;
                // A negative due time is relative: left = 1500 µs gives -15000 units of 100 ns.
                due.QuadPart = -left * 10;  // relative, in 100 ns
                HANDLE timer = timer_.get();
                SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE);
                // QS_ALLINPUT ends the wait on any queued input, so the module's thread timer
                // messages are dispatched below without waiting for the deadline.
                r = MsgWaitForMultipleObjects(1, &timer, FALSE, INFINITE, QS_ALLINPUT);
            } else {
                // Rounds up so the fallback never wakes early: left = 1500 µs waits 2 ms, and left
                // = 1 waits 1 ms.
                r = MsgWaitForMultipleObjects(0, nullptr, FALSE, DWORD((left + 999) / 1000), QS_ALLINPUT);
            }
            // Without this pause, a failing wait would make the loop spin at full speed until the
            // deadline.
            if (r == WAIT_FAILED) Sleep(1);
            MSG msg;
            // Every pending message is dispatched on each pass, whether the wake came from the
            // timer or from input.
            while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&msg);
                DispatchMessageA(&msg);
            }
        }
    }

private:
    EventStore& clock_;
    UniqueHandle timer_;
};

// ordered_json keeps the keys in the order ms, dir, bytes, and ms is whole milliseconds because of
// integer division: 1999 µs gives 1.
std::string jsonLine(const LiveLine& line) {
    return nlohmann::ordered_json{{"ms", line.micros / 1000},
                                  {"dir", line.input ? "in" : "out"},
                                  {"bytes", describeOutput(line.event)}}
        .dump();
}

}  // namespace

// text[8] holds " %02X" plus its terminator. A sysex event prints all its bytes. Any other event
// prints status and data1, and also data2 when the status is a channel status with two data bytes.
std::string describeOutput(const EventData& e) {
    char text[8];
    std::string out;
    auto put = [&](unsigned v) {
        std::snprintf(text, sizeof text, out.empty() ? "%02X" : " %02X", v & 0xFF);
        out += text;
    };
    if (e.kind == 0xF0) {
        for (uint8_t b : e.sysex) put(b);
        return out;
    }
    // Created events may carry the channel in their status or only in the channel field.
    unsigned status = e.channel >= 0 ? (e.kind | unsigned(e.channel)) : e.status;
    // For example, kind 0x90 with channel 3 prints 93. A negative channel uses the stored status
    // as it is.
    put(status);
    put(e.data1);
    // Program change and channel pressure print two bytes, e.g. "C0 05". A system status at 0xF0
    // or above never prints data2.
    if (status < 0xF0 && dataByteCount(uint8_t(status)) == 2) put(e.data2);
    return out;
}

void playLive(IMidiModule* module, ReferenceHost& host, const LiveSettings& settings,
              const std::function<void(const LiveLine&)>& show, LiveResult& result) {
    result = LiveResult();
    EventStore& store = host.events();
    const std::vector<TimedMessage>& messages = settings.messages;
    // The period is in µs and is at least 1 ms even if the settings say 0: periodMs 20 gives
    // 20000.
    const int64_t period = int64_t(std::max(settings.periodMs, 1)) * 1000;
    // The end rules count from the last message's time, or from 0 when there are none, so an empty
    // run ends by quiet or longest measured from the clock's start.
    const int64_t lastMessage = messages.empty() ? 0 : messages.back().micros;
    host.setTimerPeriod(settings.periodMs);
    Waiter wait(store);
    // The clock starts only after the timer period and the Waiter are set, so message times count
    // from this point.
    store.startClock();

    int64_t lastSound = lastMessage;  // the last message sent or event output
    // Drains the store's output into show and pushes lastSound forward, so later output keeps
    // delaying the quiet end.
    auto showOutput = [&]() {
        for (OutputRecord& r : store.takeOutput()) {
            show({r.clockMicros, false, std::move(r.event)});
            ++result.eventsOut;
            lastSound = std::max(lastSound, r.clockMicros);
        }
    };
    size_t next = 0;
    // The first idle tick falls one period after the clock starts.
    int64_t nextIdle = period;
    for (;;) {
        // Sends every message that is due in one pass, so messages with the same time go out back
        // to back before any idle call.
        for (; next < messages.size() && messages[next].micros <= store.clockMicros(); ++next) {
            const TimedMessage& m = messages[next];
            HostEvent h = store.newEvent(0, m.status, m.data1, m.data2);
            store.markLive(h, true);
            LiveLine line{store.clockMicros(), true, {}};
            // The event is copied for display before the module sees the handle.
            store.get(h, &line.event);
            show(line);
            // The module gets the handle during onEvent, and the host's own reference is discarded
            // right after. Output produced by that call is shown before the next message is sent.
            module->onEvent(h);
            store.discard(h);
            showOutput();
        }
        int64_t now = store.clockMicros();
        if (now >= nextIdle) {
            module->process(0, 0, 1);
            ++result.idleCalls;
            showOutput();
            // Worked example: period 20000, nextIdle 40000, now 85000 gives (45000 / 20000) + 1 =
            // 3, so nextIdle becomes 100000 and a single call covers the missed ticks.
            nextIdle += period * ((now - nextIdle) / period + 1);  // late ticks are skipped, not bunched
        }
        // Sleeps until whichever comes first: the next idle tick, the next message or the end.
        int64_t wake = nextIdle;
        if (next < messages.size()) {
            wake = std::min(wake, messages[next].micros);
        } else {
            // Decides whether the quiet rule or the longest wait comes first. Example: lastMessage
            // 500000 and lastSound 700000 give a quiet end of 1700000, which is no later than
            // 10500000, so the run counts as ended by quiet.
            const bool byQuiet = settings.forMicros < 0 && lastSound + settings.quietMicros <= lastMessage + settings.longestMicros;
            // With --for the end is fixed. Otherwise it is recomputed on each pass, because new
            // output moves lastSound and so the quiet deadline.
            const int64_t end = settings.forMicros >= 0 ? lastMessage + settings.forMicros
                                                        : std::min(lastSound + settings.quietMicros,
                                                                   lastMessage + settings.longestMicros);
            // The clock is read again because the process calls and the output above took time
            // since now was taken.
            now = store.clockMicros();
            if (now >= end) {
                result.endMicros = now;
                result.quiet = byQuiet;
                return;
            }
            wake = std::min(wake, end);
        }
        wait.until(wake);
    }
}

int runLive(const Options& o) {
    std::string error;
    // The watch records the log's length before the session opens, so only lines the module adds
    // during this run are counted.
    LogWatch log;
    Session session;
    if (!session.open(o.modulePath, o.filter, error)) {
        std::fprintf(stderr, "palisander-host: %s\n", error.c_str());
        return 1;
    }
    LiveSettings settings;
    settings.messages = o.messages;
    settings.forMicros = o.liveFor;
    const std::string name = session.filterClass().name;
    // Tracks whether a JSON record has been printed yet, so a comma goes before every record
    // except the first.
    bool first = true;
    // The JSON is one object whose events are printed as they happen; a name from the
    // registry may not be UTF-8.
    if (o.json)
        std::printf("{\"filter\": %s, \"timer_ms\": %d, \"events\": [", nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str(),
                    settings.periodMs);
    else
        std::printf("live through \"%s\", idle calls every %d ms\n", name.c_str(), settings.periodMs);
    // The header is flushed before playing, so it appears ahead of lines printed in real time.
    std::fflush(stdout);
    auto show = [&](const LiveLine& line) {
        if (o.json)
            std::printf("%s\n  %s", first ? "" : ",", jsonLine(line).c_str());
        else
            std::printf("%6lld ms  %s %s\n", (long long)(line.micros / 1000), line.input ? "in: " : "out:",
                        describeOutput(line.event).c_str());
        first = false;
        std::fflush(stdout);
    };
    LiveResult result;
    playLive(session.module(), *session.host(), settings, show, result);

    // What became of the filter's helper: the module logs it, and writes it out as the
    // filter is let go.
    const std::string clsid = guidText(session.filterClass().classId);
    session.close();
    // Matches log lines to this filter by CLSID text, compared case-insensitively, or by exact
    // name.
    const HelperStops stops = helperStops(log.added(), clsid);
    const EventStore& store = session.host()->events();
    const bool balanced = store.balanced();
    // Whole milliseconds, truncated as in the per-line records.
    const long long endMs = result.endMicros / 1000;
    if (o.json) {
        std::printf("\n], \"end_ms\": %lld, \"out\": %llu, \"idle_calls\": %llu, \"given_back\": %s, "
                    "\"helper_stops\": %d, \"helper_restarts\": %d, \"stopped_for_good\": %s}\n",
                    endMs, (unsigned long long)result.eventsOut, (unsigned long long)result.idleCalls,
                    balanced ? "true" : "false", stops.stops, stops.restarts, stops.forGood ? "true" : "false");
    } else {
        std::printf("%6lld ms  end: %s; %llu event%s out, %s%s\n", endMs,
                    result.quiet ? "quiet for 1 s" : o.liveFor >= 0 ? "--for ran out" : "10 s after the last message",
                    (unsigned long long)result.eventsOut, result.eventsOut == 1 ? "" : "s",
                    balanced ? "every host event given back" : "host events NOT given back", stops.summary().c_str());
    }
    // A run that printed all its output still exits with 1 when the store is not balanced.
    if (!balanced) {
        // Stale and unknown handle uses are added together into one count.
        std::fprintf(stderr, "palisander-host: the module did not give back %d host event(s) (%d double, %d stale)\n",
                     store.liveHandles(), store.doubleReleases(), store.staleHandleUses() + store.unknownHandleUses());
        return 1;
    }
    return 0;
}
