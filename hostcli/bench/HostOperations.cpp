/*
 * Records the events a module output in one run, then replays without the module the host calls
 * its in-process path makes for the same song, and times them. record flattens each output into an
 * Output and keeps sysex bytes aside by index. replay walks the song in blocks of ticks and makes
 * each block's input events in the host's store. Then it issues the copy, the field reads and the
 * release for each input, and the create, set, output and release for each recorded output, timing
 * only these calls. The store's counters are read before and after, so the run reports only its
 * own copies, creates and releases.
 */
#include "HostOperations.h"

#include <algorithm>

#include "Clock.h"
#include "ReferenceHost.h"
#include "Render.h"

void HostOperations::record(const EventData& e) {
    Output o = {e.time, e.channel, e.duration, uint8_t(e.kind), uint8_t(e.data1), uint8_t(e.data2),
                uint8_t(e.releaseVelocity), -1};
    // The index is the list's size before the push, so it names the bytes appended just below.
    if (e.kind == 0xF0) {
        o.sysex = int32_t(sysex_.size());
        sysex_.push_back(e.sysex);
    }
    outputs_.push_back(o);
}

HostOperationsRun HostOperations::replay(ReferenceHost& host, const midifile::Song& song, int32_t block) const {
    HostOperationsRun run;
    EventStore& store = host.events();
    const int32_t copied = store.copiedCount(), created = store.createdCount(), released = store.releasedCount();
    // With a block of 0 or less, `to` would never grow and the loop would never end.
    block = std::max(block, 1);
    IMidiModuleHost* ops = host.moduleHost();
    // Sorting works on a copy because replay is const; stable_sort keeps outputs with equal times
    // in the order they were recorded.
    std::vector<Output> outputs(outputs_);
    std::stable_sort(outputs.begin(), outputs.end(), [](const Output& a, const Output& b) { return a.time < b.time; });
    const std::vector<const midifile::Event*> events = playableEvents(song);
    std::vector<HostEvent> made, copies;
    uint64_t calls = 0;
    size_t next = 0, out = 0;
    // `to` is the block's exclusive end tick: a block of 480 gives blocks ending at 480, 960 and
    // so on, until both the song's events and the outputs are used up.
    for (int64_t to = block; next < events.size() || out < outputs.size(); to += block) {
        made.clear();
        copies.clear();
        // An event for which newHostEvent gives a null handle is not made and gets no calls.
        for (; next < events.size() && int64_t(events[next]->tick) < to; ++next)
            if (HostEvent h = newHostEvent(store, *events[next])) made.push_back(h);
        // Once the last song event is taken, every remaining output goes into this block whatever
        // its time, so outputs past the song's end are still replayed.
        const bool last = next == events.size();
        // Timing starts only after the block's events are made, so making them is not counted.
        const int64_t started = perfcounter::now();
        for (HostEvent h : made) {
            // An event the host reports as live gets no copy, and only this first call is made for
            // it.
            if (ops->isLive(h)) continue;
            const HostEvent copy = ops->copyEvent(h);
            ops->eventTime(copy);
            copies.push_back(copy);
            // isLive, copyEvent and eventTime.
            calls += 3;
        }
        for (HostEvent c : copies) {
            ops->eventTime(c);
            ops->eventChannel(c);
            const uint32_t kind = ops->eventKind(c);
            calls += 4;  // with the release below
            // The field reads depend on the kind. A note on reads both data bytes, its release
            // velocity and its duration; 0xA0, 0xB0 and 0xE0 read two data bytes; 0xC0 and 0xD0
            // read one; a sysex reads its length and bytes.
            if (kind == 0x90) {
                ops->eventData1(c);
                ops->eventData2(c);
                ops->releaseVelocity(c);
                ops->eventDuration(c);
                calls += 4;
            } else if (kind == 0xA0 || kind == 0xB0 || kind == 0xE0) {
                ops->eventData1(c);
                ops->eventData2(c);
                calls += 2;
            } else if (kind == 0xC0 || kind == 0xD0) {
                ops->eventData1(c);
                calls += 1;
            } else if (kind == 0xF0) {
                ops->sysexLength(c);
                ops->sysexData(c);
                calls += 2;
            }
            ops->releaseEvent(c);
        }
        // Outputs whose time is before the block's end go in this block, or every remaining one
        // once the song is used up.
        for (; out < outputs.size() && (last || outputs[out].time < to); ++out) {
            const Output& o = outputs[out];
            HostEvent h = 0;
            if (o.sysex >= 0) {
                const std::vector<uint8_t>& bytes = sysex_[size_t(o.sysex)];
                h = ops->createSysexEvent(bytes.data(), uint32_t(bytes.size()));
            } else {
                // Only a note on passes its duration; every other kind creates with 0.
                h = ops->createEvent(o.kind, o.data1, o.data2, o.kind == 0x90 ? o.duration : 0);
                if (o.kind == 0x90) {
                    ops->setReleaseVelocity(h, o.releaseVelocity);
                    ++calls;
                }
            }
            ops->setEventTime(h, o.time);
            ops->setEventChannel(h, uint32_t(o.channel));
            ops->outputEvent(h);
            ops->releaseEvent(h);
            // The create, setEventTime, setEventChannel, outputEvent and releaseEvent.
            calls += 5;
        }
        run.seconds += perfcounter::seconds(perfcounter::now() - started);
        run.events += made.size();
        // The made events are discarded and the output is taken after the timed span ends.
        // run.outputs counts what the host received through outputEvent.
        for (HostEvent h : made) store.discard(h);
        run.outputs += int32_t(store.takeOutput().size());
    }
    run.calls = calls;
    // Differences from the counts read at the start, so earlier activity on the same store is left
    // out.
    run.copies = store.copiedCount() - copied;
    run.creates = store.createdCount() - created;
    run.releases = store.releasedCount() - released;
    return run;
}
