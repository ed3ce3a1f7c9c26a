/*
 * Renders a MIDI song offline through a module and builds the output file. runRender reads the
 * song and any saved state, opens a Session, and hands renderSong its settings, including a
 * progress bar and a wait for a stopped filter. renderSong loads tempos and meters into the host's
 * TimeMap and feeds the song's non-meta events block by block, jumping back over the loop range as
 * often as asked. It then plays a tail, stops the module, and collects all output, shifted so that
 * repeated passes follow one another. outputTrack pairs note ends with open notes into one track,
 * and outputSong puts that track after a tempo track copied from the input.
 */
#include "Render.h"

#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>

#include "Win.h"
#include "FilterHosting.h"
#include "ModuleLogFile.h"
#include "ReferenceHost.h"
#include "Session.h"

namespace {

// The song ends at the later of its last event and any track's end tick, so a track whose end runs
// past its events lengthens the render.
uint32_t songEnd(const midifile::Song& song) {
    uint32_t end = song.lastTick();
    for (const midifile::Track& t : song.tracks) end = std::max(end, t.endTick);
    return end;
}

// A bar on stderr once a render has taken half a second, redrawn ten times a second.
class ProgressBar {
public:
    // The first call only sets the start. After that nothing is drawn for half a second, and then
    // at most once every 0.1 s. A share of 0.25 draws 10 '#' and 30 '-' and then " 25%".
    void update(double share) {
        double t = secondsNow();
        if (start_ == 0) start_ = t;
        if (t - start_ < 0.5 || t - drawn_ < 0.1) return;
        drawn_ = t;
        int filled = int(share * 40 + 0.5);
        std::fprintf(stderr, "\r[%s%s] %3d%%", std::string(size_t(filled), '#').c_str(),
                     std::string(size_t(40 - filled), '-').c_str(), int(share * 100 + 0.5));
        std::fflush(stderr);
        shown_ = true;
    }
    void finish() {
        // Fifty spaces cover the whole bar (47 characters), and the final carriage return leaves
        // later output at the start of the line.
        if (shown_) std::fprintf(stderr, "\r%50s\r", "");
        shown_ = false;
    }
    ~ProgressBar() { finish(); }

private:
    // A start_ of 0 marks that update has not yet been called.
    double start_ = 0, drawn_ = 0;
    bool shown_ = false;
};

// A character device, such as a console, gets the bar. A redirected stderr gets none, so files and
// pipes receive no carriage-return drawing.
bool stderrIsTerminal() { return GetFileType(GetStdHandle(STD_ERROR_HANDLE)) == FILE_TYPE_CHAR; }

}  // namespace

// Tempos of zero are skipped, since they would divide by zero, and so are ticks beyond int32
// range. 500000 µs per quarter gives 12000, which is 120.00 BPM. The floor of 1 keeps every tempo
// positive.
void loadTimeMap(ReferenceHost& host, const midifile::Song& song) {
    TimeMap& map = host.timeMap();
    map.clear();
    map.setTimeBase(song.division);
    for (const midifile::Tempo& t : song.tempos) {
        if (t.microsPerQuarter == 0 || t.tick > 0x7FFFFFFF) continue;
        // BPM × 100 = 6,000,000,000 / microseconds per quarter.
        int32_t tempo = int32_t(std::llround(6000000000.0 / double(t.microsPerQuarter)));
        map.addTempo(int32_t(t.tick), std::max(tempo, 1));
    }
    for (const midifile::TimeSignature& m : song.meters) {
        // Denominator powers above 6 (a denominator of 64) are skipped. A power of 3 gives 1 << 3
        // = 8.
        if (m.denominatorPower > 6 || m.tick > 0x7FFFFFFF) continue;
        map.addMeter(int32_t(m.tick), m.numerator, 1 << m.denominatorPower);
    }
}

// The pointers point into song, which must outlive them. The stable sort keeps events on the same
// tick in track order, and in file order within a track.
std::vector<const midifile::Event*> playableEvents(const midifile::Song& song) {
    std::vector<const midifile::Event*> events;
    for (const midifile::Track& t : song.tracks)
        for (const midifile::Event& e : t.events)
            if (e.kind != midifile::EventKind::Meta) events.push_back(&e);
    std::stable_sort(events.begin(), events.end(),
                     [](const midifile::Event* a, const midifile::Event* b) { return a->tick < b->tick; });
    return events;
}

const char* notCarriedReason(const midifile::Event& e) {
    // The host's notes carry their ends: a note-off the reader could not pair has nothing to end.
    if (e.kind == midifile::EventKind::Channel && (e.status & 0xF0) == 0x80) return "note-offs without a sounding note";
    if (e.kind == midifile::EventKind::Sysex && e.bytes.empty()) return "empty sysex messages";
    return nullptr;
}

// Returns 0 for events that are not carried and for meta events; play skips zero handles.
HostEvent newHostEvent(EventStore& store, const midifile::Event& e) {
    if (notCarriedReason(e)) return 0;
    int32_t tick = int32_t(e.tick);
    switch (e.kind) {
    case midifile::EventKind::Note:
        return store.newNote(tick, e.channel(), e.data1, e.data2, e.duration, e.releaseVelocity);
    case midifile::EventKind::Channel:
        return store.newEvent(tick, e.status, e.data1, e.data2);
    case midifile::EventKind::Sysex:
        return store.newSysex(tick, e.bytes);
    case midifile::EventKind::Meta:
        break;
    }
    return 0;
}

// Fills one MfxEvent from a file event, zeroed first. Returns false for kinds and statuses that
// have no record type here.
bool mfxRecord(const midifile::Event& e, MfxEvent& out) {
    std::memset(&out, 0, sizeof out);
    out.time = int32_t(e.tick);
    out.channel = e.channel();
    switch (e.kind) {
    case midifile::EventKind::Note:
        out.type = MfxNote;
        out.data[0] = e.data1;
        out.data[1] = e.data2;
        out.data[2] = e.releaseVelocity;
        mfxdata::setNoteDuration(out, e.duration);
        return true;
    case midifile::EventKind::Channel:
        switch (e.status & 0xF0) {
        case 0xA0: out.type = MfxKeyAftertouch; break;
        case 0xB0: out.type = MfxController; break;
        case 0xC0:
            out.type = MfxProgramChange;
            mfxdata::writeU16(out, 12, 0xFFFF);  // no bank
            break;
        case 0xD0:
            out.type = MfxChannelPressure;
            out.data[1] = e.data1;
            return true;
        case 0xE0:
            out.type = MfxPitchWheel;
            // The wheel is centred on data2 = 64. 40 00 gives 0, 7F 7F gives 63 * 128 + 127 =
            // 8191, and 00 00 gives -8192.
            mfxdata::writeU16(out, 10, uint16_t(int16_t((e.data2 - 64) * 128 + e.data1)));
            return true;
        default: return false;
        }
        out.data[0] = e.data1;
        // A program change has only one data byte.
        out.data[1] = (e.status & 0xF0) == 0xC0 ? 0 : e.data2;
        return true;
    default:
        return false;
    }
}

// Takes the events by value and sorts them by time, stably. A note with duration 0 waits in open
// for the next note end of the same noteSlot, and ends pair with the oldest waiting note first. A
// note that never gets an end keeps duration 0, and an end with no waiting note is written as a
// plain note-off.
midifile::Track outputTrack(std::vector<EventData> events, uint32_t minEnd) {
    std::stable_sort(events.begin(), events.end(),
                     [](const EventData& a, const EventData& b) { return a.time < b.time; });
    midifile::Track track;
    std::map<int, std::deque<size_t>> open;  // by noteSlot: notes without an end, oldest first
    uint32_t end = minEnd;
    for (const EventData& d : events) {
        midifile::Event e;
        e.tick = uint32_t(std::max(d.time, 0));
        // Negative times and negative channels both become 0, and data bytes are masked to 7 bits.
        uint8_t channel = uint8_t(d.channel < 0 ? 0 : d.channel & 0x0F);
        uint8_t data1 = uint8_t(d.data1 & 0x7F), data2 = uint8_t(d.data2 & 0x7F);
        if (endsNote(d)) {
            auto& waiting = open[noteSlot(d)];
            if (!waiting.empty()) {
                midifile::Event& note = track.events[waiting.front()];
                waiting.pop_front();
                // A note at tick 480 ended at 960 gets a duration of 480. Its index in open stays
                // valid because events are only appended.
                note.duration = e.tick - note.tick;
                note.releaseVelocity = uint8_t((d.kind == 0x80 ? d.data2 : d.releaseVelocity) & 0x7F);
                end = std::max(end, e.tick);
                continue;
            }
            e.kind = midifile::EventKind::Channel;
            e.status = uint8_t(0x80 | channel);
            e.data1 = data1;
            e.data2 = uint8_t((d.kind == 0x80 ? d.data2 : d.releaseVelocity) & 0x7F);
        } else if (d.kind == 0x90) {
            e.kind = midifile::EventKind::Note;
            e.status = uint8_t(0x90 | channel);
            e.data1 = data1;
            e.data2 = data2;
            e.duration = d.duration;
            e.releaseVelocity = uint8_t(d.releaseVelocity & 0x7F);
            // Only notes without a duration wait for an end; notes that already carry one are
            // complete.
            if (d.duration == 0) open[noteSlot(d)].push_back(track.events.size());
        } else if (d.kind >= 0xA0 && d.kind <= 0xE0 && (d.kind & 0x0F) == 0) {
            e.kind = midifile::EventKind::Channel;
            e.status = uint8_t(d.kind | channel);
            e.data1 = data1;
            // Program change and channel pressure have a single data byte.
            e.data2 = (d.kind == 0xC0 || d.kind == 0xD0) ? 0 : data2;
        } else if (d.kind == 0xF0 && !d.sysex.empty()) {
            e.kind = midifile::EventKind::Sysex;
            // A sysex that does not start with F0 is stored with status F7.
            e.status = d.sysex[0] == 0xF0 ? 0xF0 : 0xF7;
            e.bytes = d.sysex;
        } else {
            continue;  // nothing a file can hold
        }
        // The track's end is the latest tick seen, including where notes finish, and never earlier
        // than minEnd.
        end = std::max(end, e.tick + (e.kind == midifile::EventKind::Note ? e.duration : 0));
        track.events.push_back(std::move(e));
    }
    track.endTick = end;
    return track;
}

// Builds a format 1 song. Track 0 holds only the meta events of the input's first track and keeps
// that track's end, and the tempo and meter lists are copied as they are.
midifile::Song outputSong(const midifile::Song& input, midifile::Track track) {
    midifile::Song out;
    out.format = 1;
    out.division = input.division;
    out.tempos = input.tempos;
    out.meters = input.meters;
    midifile::Track tempoTrack;
    if (!input.tracks.empty()) {
        for (const midifile::Event& e : input.tracks[0].events)
            if (e.kind == midifile::EventKind::Meta) tempoTrack.events.push_back(e);
        tempoTrack.endTick = input.tracks[0].endTick;
    }
    out.tracks.push_back(std::move(tempoTrack));
    out.tracks.push_back(std::move(track));
    return out;
}

bool renderSong(IMidiModule* module, ReferenceHost& host, const midifile::Song& song, const RenderSettings& settings,
                RenderResult& result, std::string& error) {
    result = RenderResult();
    // By default a block is a 16th note: a division of 480 gives 120 ticks, and the block is never
    // less than 1 tick.
    const int32_t block = settings.block > 0 ? settings.block : std::max<int32_t>(1, song.division / 4);
    const uint32_t length = songEnd(song);
    int64_t end = length;
    const int64_t loopEnd = int64_t(settings.loopStart) + settings.loopLength;
    // Playing the range loopTimes times means jumping back loopTimes - 1 times, so 2 gives one
    // jump.
    int32_t jumpsLeft = settings.loop ? settings.loopTimes - 1 : 0;
    if (settings.loop) end = std::max(end, loopEnd);
    const char* tooLong = "the song is too long for the host's 32-bit event times";
    // The output time line is end plus one loop length per jump: an end of 1000, a length of 400
    // and 2 jumps make 1800, which must fit in int32.
    if (end + int64_t(jumpsLeft) * settings.loopLength > 0x7FFFFFFF) {
        error = tooLong;
        return false;
    }
    loadTimeMap(host, song);
    EventStore& store = host.events();
    const std::vector<const midifile::Event*> events = playableEvents(song);
    for (const midifile::Event* e : events)
        if (const char* why = notCarriedReason(*e)) ++result.notCarried[why];

    std::vector<EventData> collected;
    // inspect sees each event before its shift. The shift moves later passes onto the output time
    // line, clamped to the int32 maximum.
    auto collect = [&](int64_t shift) {
        for (OutputRecord& r : store.takeOutput()) {
            if (settings.inspect) settings.inspect(r.event);
            r.event.time = int32_t(std::min<int64_t>(r.event.time + shift, 0x7FFFFFFF));
            collected.push_back(std::move(r.event));
            ++result.eventsOut;
        }
    };

    // One bar at the meter in force at end: 4/4 at 480 gives 1920 ticks, and 6/8 gives 6 * 480 * 4
    // / 8 = 1440.
    const int64_t barTicks = [&] {
        TimeMap::Meter m = host.timeMap().meterAt(int32_t(end));
        return std::max<int64_t>(1, int64_t(m.numerator) * song.division * 4 / std::max(m.denominator, 1));
    }();
    int64_t fixedTailEnd = end;
    if (!settings.tailUntilQuiet) {
        const Duration& d = settings.tail;
        // A tail in bars is counted in bars of that meter. A tail in microseconds is added in real
        // time at end and converted back to ticks, so tempo changes are followed. A zero time
        // gives no tail.
        if (d.unit == Duration::Unit::Bars) {
            fixedTailEnd = end + std::llround(d.bars * double(barTicks));
        } else if (d.micros > 0) {
            int64_t at = int64_t(host.timeMap().timeToRealTime(int32_t(end))) + d.micros;
            fixedTailEnd = at > 0x7FFFFFFF ? INT64_MAX : host.timeMap().realTimeToTime(int32_t(at));
        }
    }
    // Where the tail ends, given the tick of the last output; fixed tails ignore it.
    auto tailEnd = [&](int64_t lastOutput) {
        if (!settings.tailUntilQuiet) return fixedTailEnd;
        // Lasts one bar past the later of the last output and end, and at most 8 bars past end. In
        // 4/4 at 480 with end 9600 and last output at 10000, that is min(11920, 24960) = 11920.
        return std::min(std::max<int64_t>(lastOutput, end) + barTicks, end + 8 * barTicks);
    };
    // The furthest the tail can reach, checked against the 32-bit limit together with the loop
    // jumps.
    const int64_t longest = settings.tailUntilQuiet ? end + 8 * barTicks : fixedTailEnd;
    if (longest + int64_t(jumpsLeft) * settings.loopLength > 0x7FFFFFFF) {
        error = std::string(tooLong) + " with its tail";
        return false;
    }

    double started = secondsNow();
    module->start(0);
    int64_t shift = 0;  // how far the current pass lies behind the played-out time line
    size_t next = 0;
    int32_t pos = 0;
    uint64_t blocks = 0;
    std::vector<HostEvent> blockEvents;
    bool givenUp = false;  // the filter stopped and did not come back
    // One block: its events in, process, idle calls, output collected; true when there was output.
    auto play = [&](int32_t to) {
        const uint64_t before = result.eventsOut;
        const size_t first = next;
        // next goes back to first on every try, so a replayed block makes fresh events from the
        // same song events. The loop repeats only while the module reports itself inactive and
        // waitForFilter keeps returning true.
        for (;;) {
            host.setPosition(pos);
            blockEvents.clear();
            for (next = first; next < events.size() && int64_t(events[next]->tick) < to; ++next)
                if (HostEvent h = newHostEvent(store, *events[next])) blockEvents.push_back(h);
            double entered = secondsNow();
            for (HostEvent h : blockEvents) module->onEvent(h);
            module->process(pos, to, 0);
            for (int32_t i = 0; i < settings.idleCalls; ++i) module->process(0, 0, 1);
            result.moduleSeconds += secondsNow() - entered;
            for (HostEvent h : blockEvents) store.discard(h);  // the module keeps its own copies
            result.processCalls += 1 + uint64_t(settings.idleCalls);
            collect(shift);
            // The module says it is inactive: its filter's helper stopped in this block. Offline
            // there is time to wait for the filter to come back and play the block again.
            if (host.lastActiveFlag() || givenUp || !settings.waitForFilter) break;
            ++result.blocksAgain;
            if (!settings.waitForFilter()) {
                givenUp = true;
                break;
            }
        }
        result.eventsIn += blockEvents.size();
        // Progress is reported once every 64 blocks, as pos / end.
        if (settings.progress && (++blocks & 63) == 0)
            settings.progress(end > 0 ? std::min(1.0, double(pos) / double(end)) : 1.0);  // the tail counts as done
        return result.eventsOut > before;
    };
    while (pos < end) {
        int32_t to = int32_t(std::min<int64_t>(int64_t(pos) + block, end));
        // While jumps remain, a block that would cross the loop end is cut there: with a block of
        // 120, pos 960 and a loop end of 1000, to becomes 1000, so the jump happens on the
        // boundary.
        if (jumpsLeft > 0 && pos < loopEnd) to = int32_t(std::min<int64_t>(to, loopEnd));
        play(to);
        if (jumpsLeft > 0 && to == loopEnd) {
            module->cycleJump(settings.loopStart, settings.loopLength);
            --jumpsLeft;
            shift += settings.loopLength;
            pos = settings.loopStart;
            // Binary search over the tick-sorted events finds the first event at or after
            // loopStart. shift grows by one loop length, so the next pass's output lands after the
            // previous one.
            next = size_t(std::lower_bound(events.begin(), events.end(), uint32_t(pos),
                                           [](const midifile::Event* e, uint32_t t) { return e->tick < t; }) -
                          events.begin());
            continue;
        }
        pos = to;
    }
    // Repeats and releases the filter still holds come out in the tail.
    int64_t lastOutput = end;
    // tailEnd is worked out again for every block, so in until-quiet mode fresh output pushes the
    // end further out, up to its cap.
    while (pos < tailEnd(lastOutput)) {
        int32_t to = int32_t(std::min<int64_t>(int64_t(pos) + block, tailEnd(lastOutput)));
        // lastOutput moves to the end of any block that produced output.
        if (play(to)) lastOutput = to;
        pos = to;
    }
    host.setPosition(pos);
    double entered = secondsNow();
    module->stop(pos);
    // The stop's output comes at the next idle call, timed from the stop.
    for (int32_t i = 0; i < 2; ++i) module->process(0, 0, 1);
    result.moduleSeconds += secondsNow() - entered;
    result.processCalls += 2;
    // The stop's output is timed from the stop, so adding pos places it where the stop lies on the
    // output time line.
    collect(shift + pos);
    result.seconds = secondsNow() - started;

    result.tailTicks = uint32_t(pos - end);
    result.songTicks = length;
    // The song length in real time, with its tick clamped to int32 range for the TimeMap.
    result.songMicros = host.timeMap().timeToRealTime(int32_t(std::min<uint32_t>(length, 0x7FFFFFFF)));
    // The output track lasts at least to the end of the played time line, tail and repeated passes
    // included.
    uint32_t minEnd = uint32_t(pos + shift);
    result.output = outputSong(song, outputTrack(std::move(collected), minEnd));
    return true;
}

int runRender(const Options& o) {
    std::string error;
    auto fail = [&](const std::string& message) {
        std::fprintf(stderr, "palisander-host: %s\n", message.c_str());
        return 1;
    };
    midifile::Song song;
    // The song and the state file are read before the module is opened, and an empty state file is
    // refused rather than sent.
    if (!midifile::read(o.input, song, error)) return fail(o.input + ": " + error);
    std::vector<uint8_t> state;
    if (!o.stateIn.empty()) {
        if (!readFileBytes(o.stateIn, state, error)) return fail(error);
        if (state.empty()) return fail("the state file " + o.stateIn + " is empty");
    }
    LogWatch log;
    Session session;
    if (!session.open(o.modulePath, o.filter, error)) return fail(error);
    if (!o.stateIn.empty() && !session.setState(state, error)) return fail(error + " in " + o.stateIn);

    RenderSettings settings;
    settings.block = o.block;
    settings.loop = o.loop;
    settings.loopStart = o.loopStart;
    settings.loopLength = o.loopLength;
    settings.loopTimes = o.loopTimes;
    // Without --tail the render plays on until quiet; with it, o.tail is used as given.
    settings.tailUntilQuiet = !o.tailSet;
    settings.tail = o.tail;
    ProgressBar bar;
    if (stderrIsTerminal()) settings.progress = [&bar](double share) { bar.update(share); };
    // A filter whose helper stopped comes back within the module's limits, unless the log
    // says it stopped for good.
    std::vector<std::string> logged;
    const std::string clsid = guidText(session.filterClass().classId);
    // Polls every 10 ms with idle process calls. It returns true as soon as the host reports the
    // module active, and false once the log shows the helper stopped for good or the start limit
    // plus two call limits has passed. logged keeps its lines for the summary below.
    settings.waitForFilter = [&] {
        const DWORD until = GetTickCount() + helperStartLimitMs() + 2 * helperCallLimitMs();
        while (GetTickCount() < until) {
            Sleep(10);
            session.module()->process(0, 0, 1);
            if (session.host()->lastActiveFlag()) return true;
            for (std::string& line : log.added()) logged.push_back(std::move(line));
            if (helperStops(logged, clsid).forGood) return false;
        }
        return false;
    };
    RenderResult result;
    bool rendered = renderSong(session.module(), *session.host(), song, settings, result, error);
    // The bar is cleared before any error or the summary is printed.
    bar.finish();
    if (!rendered) return fail(error);

    std::vector<uint8_t> saved;
    // The state is taken before the MIDI file is written, and the state file is written only after
    // the MIDI file succeeds.
    if (!o.stateOut.empty() && !session.getState(saved, error)) return fail(error);
    if (!midifile::write(o.output, result.output, error)) return fail(o.output + ": " + error);
    if (!o.stateOut.empty() && !writeFileAtomically(o.stateOut, saved, error)) return fail(error);

    // The song time prints as minutes and seconds: 125.3 s becomes "2:05.3".
    double songSeconds = double(result.songMicros) / 1e6;
    double rate = result.seconds > 0 ? double(result.eventsIn) / result.seconds : 0;
    std::string dropped;
    uint64_t droppedCount = 0;
    // Builds a list such as "3 note-offs without a sounding note, 1 empty sysex messages" from the
    // reasons counted in renderSong.
    for (const auto& reason : result.notCarried) {
        dropped += (dropped.empty() ? "" : ", ") + std::to_string(reason.second) + " " + reason.first;
        droppedCount += reason.second;
    }
    if (droppedCount) dropped = "; " + std::to_string(droppedCount) + " input events not carried (" + dropped + ")";
    // What became of the filter's helper: the module logs it, and writes it out as the
    // filter is let go.
    const std::string name = session.filterClass().name;
    // The session is closed before the last log lines are read, so the lines written as the filter
    // is let go count in stops.
    session.close();
    for (std::string& line : log.added()) logged.push_back(std::move(line));
    const HelperStops stops = helperStops(logged, clsid);
    std::printf("%s -> %s through \"%s\": %llu events in, %llu out, song %d:%04.1f (%lu ticks) + tail %lu ticks, "
                "rendered in %.1f ms, %.0f events/s%s%s\n",
                o.input.c_str(), o.output.c_str(), name.c_str(), (unsigned long long)result.eventsIn,
                (unsigned long long)result.eventsOut, int(songSeconds / 60), std::fmod(songSeconds, 60.0),
                (unsigned long)result.songTicks, (unsigned long)result.tailTicks, result.seconds * 1000, rate,
                dropped.c_str(),
                (stops.summary() + (result.blocksAgain ? " (" + std::to_string(result.blocksAgain) + " block" +
                                                             (result.blocksAgain == 1 ? "" : "s") +
                                                             " played again once it was back)"
                                                       : "")).c_str());
    // The summary is still printed first, and the exit code is 1.
    if (stops.forGood) return fail("the filter stopped for good during the render: what it should have played after that is missing");
    return 0;
}
