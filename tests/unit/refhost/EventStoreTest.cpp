/*
 * Exercises EventStore, the reference host's table of event handles. Host-side events come from
 * newNote, newEvent and newSysex, and module-side handles come from createEvent, createSysexEvent
 * and copyEvent. Module-side handles end with releaseEvent or handOverEvent. Each test drives the
 * store only through its public calls. It then checks the counters the store keeps, the output
 * records and the journal. Misuse is expected to answer 1 and be counted rather than stop the run,
 * and balanced() is the closing check of most scenarios.
 */
#include <gtest/gtest.h>
#include "testfilter/Emulation.h"

#include <algorithm>
#include <vector>

#include "EventStore.h"
#include "Win.h"

namespace {

// The expected kind is the status with its low four bits cleared. The channel is those four bits
// only for statuses 0x80 to 0xEF; 0xF8 and the statuses below 0x80 report -1.
TEST(EventStore, CreateTakesKindAndChannelFromTheStatus) {
    struct Case {
        uint32_t status;
        uint32_t kind;
        int32_t channel;
    } cases[] = {
        {0x93, 0x90, 3}, {0x80, 0x80, 0}, {0xC5, 0xC0, 5}, {0xEF, 0xE0, 15},
        {0xF8, 0xF0, -1}, {0x00, 0x00, -1}, {0x3C, 0x30, -1},
    };
    EventStore store;
    // Starts at 0 because 0 is never a valid handle, so the first EXPECT_GT holds for any issued
    // handle.
    HostEvent last = 0;
    for (const Case& c : cases) {
        HostEvent h = store.createEvent(c.status, 60, 100, 480);
        ASSERT_NE(h, 0u);
        // Handles are expected to rise strictly in the order they are created.
        EXPECT_GT(h, last);
        last = h;
        EXPECT_EQ(store.eventKind(h), c.kind) << std::hex << c.status;
        EXPECT_EQ(store.eventChannel(h), c.channel) << std::hex << c.status;
        EXPECT_EQ(store.eventData1(h), 60u);
        EXPECT_EQ(store.eventData2(h), 100u);
        EXPECT_EQ(store.eventDuration(h), 480u);
        // A freshly created event is expected not to be live until setLive marks it.
        EXPECT_EQ(store.isLive(h), 0);
    }
    // Seven cases, so seven creates. None is released, so all seven are still live.
    EXPECT_EQ(store.createdCount(), 7);
    EXPECT_EQ(store.liveHandles(), 7);
}

TEST(EventStore, SettersAndChannelNone) {
    EventStore store;
    HostEvent h = store.createEvent(0x90, 1, 2, 0);
    // Each setter answers 0 on success. A negative time is accepted and read back unchanged.
    EXPECT_EQ(store.setEventTime(h, -77), 0);
    EXPECT_EQ(store.setEventDuration(h, 96), 0);
    EXPECT_EQ(store.setLive(h, 1), 0);
    EXPECT_EQ(store.setReleaseVelocity(h, 40), 0);
    EXPECT_EQ(store.setEventChannel(h, 9), 0);
    EXPECT_EQ(store.eventTime(h), -77);
    EXPECT_EQ(store.eventDuration(h), 96u);
    EXPECT_EQ(store.isLive(h), 1);
    EXPECT_EQ(store.releaseVelocity(h), 40u);
    EXPECT_EQ(store.eventChannel(h), 9);
    // 0xFF is the value that clears the channel; it then reads back as -1, the same as a system
    // status.
    EXPECT_EQ(store.setEventChannel(h, 0xFF), 0);
    EXPECT_EQ(store.eventChannel(h), -1);
}

TEST(EventStore, SysexKeepsItsBytes) {
    EventStore store;
    const uint8_t bytes[] = {0xF0, 0x7E, 0x01, 0xF7};
    // The length is passed apart from the bytes. The store keeps its own copy, which sysexData
    // exposes.
    HostEvent h = store.createSysexEvent(bytes, 4);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(store.eventKind(h), 0xF0u);
    EXPECT_EQ(store.eventChannel(h), -1);
    ASSERT_EQ(store.sysexLength(h), 4u);
    EXPECT_EQ(std::vector<uint8_t>(store.sysexData(h), store.sysexData(h) + 4),
              std::vector<uint8_t>(bytes, bytes + 4));
    // A non-sysex event has no byte block: zero length and a null data pointer.
    HostEvent note = store.createEvent(0x90, 1, 1, 0);
    EXPECT_EQ(store.sysexLength(note), 0u);
    EXPECT_EQ(store.sysexData(note), nullptr);
    // A null source with a non-zero length is refused with handle 0. It counts as a failed create
    // and not toward createdCount, which stays at 2.
    EXPECT_EQ(store.createSysexEvent(nullptr, 3), 0u);
    EXPECT_EQ(store.failedCreates(), 1);
    EXPECT_EQ(store.createdCount(), 2);
}

TEST(EventStore, EveryModuleHandleGivenBackOnceBalances) {
    EventStore store;
    // newNote makes a host-owned event with time 100, channel 2, note 60, velocity 90, duration
    // 240 and release velocity 30. Host events are tracked apart from module handles.
    HostEvent host = store.newNote(100, 2, 60, 90, 240, 30);
    HostEvent copy = store.copyEvent(host);
    HostEvent made = store.createEvent(0xB0, 7, 100, 0);
    // Only the copy and the created event count as live module handles. The host event appears in
    // hostHandles instead.
    EXPECT_EQ(store.liveHandles(), 2);
    EXPECT_EQ(store.hostHandles(), 1);
    // The list is expected in issue order, copy before made.
    EXPECT_EQ(store.liveHandleList(), (std::vector<HostEvent>{copy, made}));
    EventData d;
    ASSERT_TRUE(store.get(copy, &d));
    EXPECT_EQ(d.time, 100);
    EXPECT_EQ(d.channel, 2);
    EXPECT_EQ(d.duration, 240u);
    EXPECT_EQ(d.releaseVelocity, 30u);
    // Two module handles are still out, so the store is not balanced yet.
    EXPECT_FALSE(store.balanced());

    EXPECT_EQ(store.releaseEvent(copy), 0);
    EXPECT_EQ(store.releaseEvent(made), 0);
    EXPECT_TRUE(store.balanced());
    EXPECT_EQ(store.copiedCount(), 1);
    // copyEvent and createEvent are counted separately, so the copy does not raise createdCount.
    EXPECT_EQ(store.createdCount(), 1);
    EXPECT_EQ(store.releasedCount(), 2);
    // Releasing module handles leaves the host event in place.
    EXPECT_TRUE(store.exists(host));
    // Handles are never reused.
    HostEvent next = store.createEvent(0x90, 1, 1, 0);
    EXPECT_GT(next, made);
}

TEST(EventStore, FaultsAreCountedNeverFatal) {
    EventStore store;
    // A host event the module never owned; releasing or handing it over is a foreign use.
    HostEvent host = store.newEvent(0, 0xC1, 5, 0);
    HostEvent h = store.createEvent(0x90, 60, 100, 0);
    ASSERT_EQ(store.releaseEvent(h), 0);

    // Each misuse below answers 1. The trailing note gives the counter it is expected to land in.
    EXPECT_EQ(store.releaseEvent(h), 1);           // double release
    EXPECT_EQ(store.eventTime(h), 0);              // stale
    EXPECT_EQ(store.setEventTime(h, 5), 1);        // stale
    EXPECT_EQ(store.outputEvent(h), 1);            // stale
    EXPECT_EQ(store.releaseEvent(0), 1);           // unknown
    EXPECT_EQ(store.releaseEvent(9999), 1);        // unknown
    EXPECT_EQ(store.eventChannel(9999), -1);       // unknown
    EXPECT_EQ(store.copyEvent(9999), 0u);          // unknown
    // The host's own event is refused on release and on hand-over alike. Both count as foreign
    // releases, giving 2.
    EXPECT_EQ(store.releaseEvent(host), 1);        // the host's own event
    EXPECT_EQ(store.handOverEvent(host), 1);

    EXPECT_EQ(store.doubleReleases(), 1);
    // Stale uses are the three calls on h after its release: eventTime, setEventTime and
    // outputEvent.
    EXPECT_EQ(store.staleHandleUses(), 3);
    // Unknown uses are the four calls with 0 or 9999, handles the store never issued.
    EXPECT_EQ(store.unknownHandleUses(), 4);
    EXPECT_EQ(store.foreignReleases(), 2);
    EXPECT_TRUE(store.exists(host));
    EXPECT_EQ(store.liveHandles(), 0);
    // No handle is live, yet the store is expected to be unbalanced. In the previous test a
    // surviving host event alone left it balanced, so the recorded faults are what tip it here.
    EXPECT_FALSE(store.balanced());
    // The stale outputEvent added nothing to the output.
    EXPECT_TRUE(store.output().empty());
}

TEST(EventStore, HandOverGivesBackAndIsRecorded) {
    EventStore store;
    HostEvent h = store.createEvent(0x92, 64, 80, 120);
    store.setLive(h, 1);
    // Hand-over gives the handle back like a release and also records an output entry. The entry
    // carries the host position and the interface the call came through.
    EXPECT_EQ(store.handOverEvent(h, 333, Via::EventServices), 0);
    EXPECT_EQ(store.liveHandles(), 0);
    EXPECT_EQ(store.handedOverCount(), 1);
    // After a hand-over the handle is already returned, so a later release counts as a double
    // release.
    EXPECT_EQ(store.releaseEvent(h), 1);
    EXPECT_EQ(store.doubleReleases(), 1);
    auto out = store.output();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].how, OutputKind::HandedOver);
    EXPECT_EQ(out[0].via, Via::EventServices);
    EXPECT_EQ(out[0].hostPosition, 333);
    // Channel 2 comes from status 0x92. The live flag set before hand-over is kept in the
    // snapshot.
    EXPECT_EQ(out[0].event.channel, 2);
    EXPECT_TRUE(out[0].event.live);
}

TEST(EventStore, OutputRecordsSnapshotInOrder) {
    EventStore store;
    HostEvent a = store.createEvent(0x90, 60, 100, 480);
    // b copies a host event at time 10 with status 0xB3, so its record is expected to show channel
    // 3 and origin Copied.
    HostEvent b = store.copyEvent(store.newEvent(10, 0xB3, 7, 64));
    store.setEventTime(a, 960);
    // Output copies the event's fields at the time of the call, so the later setEventTime(a, 1)
    // leaves the record at 960.
    EXPECT_EQ(store.outputEvent(a, 0, Via::MidiModuleHost), 0);
    store.setEventTime(a, 1);  // after output: not in the record
    EXPECT_EQ(store.outputEventNow(b, 50, Via::MidiModuleHost), 0);
    store.releaseEvent(a);
    store.releaseEvent(b);

    auto out = store.output();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].handle, a);
    EXPECT_EQ(out[0].how, OutputKind::Timed);
    EXPECT_EQ(out[0].origin, Origin::Created);
    EXPECT_EQ(out[0].event.time, 960);
    EXPECT_EQ(out[0].event.kind, 0x90u);
    EXPECT_EQ(out[0].event.duration, 480u);
    EXPECT_EQ(out[1].handle, b);
    EXPECT_EQ(out[1].how, OutputKind::Now);
    EXPECT_EQ(out[1].origin, Origin::Copied);
    EXPECT_EQ(out[1].hostPosition, 50);
    EXPECT_EQ(out[1].event.time, 10);
    EXPECT_EQ(out[1].event.channel, 3);
    // Sequence numbers order records by output time, across both output kinds.
    EXPECT_LT(out[0].sequence, out[1].sequence);
    EXPECT_TRUE(store.balanced());

    // The journal shows the release after the output of the same handle.
    auto journal = store.journal();
    // Keeps the last journal index of each op for handle a. That is enough because a is output
    // once and released once.
    size_t outputAt = 0, releaseAt = 0;
    for (size_t i = 0; i < journal.size(); ++i) {
        if (journal[i].handle != a) continue;
        if (journal[i].op == EventOp::Output) outputAt = i;
        if (journal[i].op == EventOp::Release) releaseAt = i;
    }
    EXPECT_GT(releaseAt, outputAt);
    // takeOutput hands back the records and empties the store's list.
    EXPECT_EQ(store.takeOutput().size(), 2u);
    EXPECT_TRUE(store.output().empty());
}

TEST(EventStore, FailedCreatesAnswerZero) {
    EventStore store;
    HostEvent host = store.newNote(0, 0, 60, 100, 0);
    // Both failures apply to the next two creates of any kind, createEvent and copyEvent alike.
    // The third create is expected to succeed.
    store.failNextCreates(2);
    EXPECT_EQ(store.createEvent(0x90, 1, 1, 0), 0u);
    EXPECT_EQ(store.copyEvent(host), 0u);
    EXPECT_NE(store.createEvent(0x90, 1, 1, 0), 0u);
    EXPECT_EQ(store.failedCreates(), 2);
    // Only the third create produced a live handle.
    EXPECT_EQ(store.liveHandles(), 1);
}

TEST(EventStore, HostEventsCanBeMarkedLiveAndDiscarded) {
    EventStore store;
    // A host-side sysex event at time 5 holding two bytes.
    HostEvent host = store.newSysex(5, {0xF0, 0xF7});
    HostEvent made = store.createEvent(0x90, 1, 1, 0);
    // markLive and discard report success as a bool and apply to host events, unlike the
    // module-facing setters that answer 0 or 1.
    EXPECT_TRUE(store.markLive(host, true));
    EXPECT_EQ(store.isLive(host), 1);
    EXPECT_EQ(store.eventTime(host), 5);
    // discard refuses a module handle and answers false. Only the host event can be discarded.
    EXPECT_FALSE(store.discard(made));
    EXPECT_TRUE(store.discard(host));
    EXPECT_FALSE(store.exists(host));
    // Discarding the host event leaves the created module handle live.
    EXPECT_EQ(store.liveHandles(), 1);
}

// Registers this test as left out when run under emulation, with the reason given.
PAL_LEFT_OUT_WHEN_EMULATED("EventStore.ThreadsShareOneStore", "contending threads crash the emulator");
TEST(EventStore, ThreadsShareOneStore) {
    EventStore store;
    // Each of the two threads creates, outputs and releases 2000 events on the same store. Every
    // count is therefore expected to be 2 × 2000 = 4000 with no loss.
    auto work = [&] {
        for (int i = 0; i < 2000; ++i) {
            HostEvent h = store.createEvent(0x90, 60, 100, 0);
            store.outputEvent(h);
            store.releaseEvent(h);
        }
    };
    Thread t1(work), t2(work);
    t1.join();
    t2.join();
    EXPECT_EQ(store.createdCount(), 4000);
    EXPECT_EQ(store.releasedCount(), 4000);
    EXPECT_EQ(store.output().size(), 4000u);
    // With every handle released and no faults, the shared store still balances.
    EXPECT_TRUE(store.balanced());
}

// Slots are reused, handles never: every handle ever given back stays stale, also once its
// slot has spent all its generations and retired.
TEST(EventStore, HandlesOfReusedSlotsStayDistinctAndStale) {
    EventStore store;
    HostEvent host = store.newNote(7, 0, 60, 90, 0);
    std::vector<HostEvent> given;
    // Each round takes two handles and gives both back, one by release and one by hand-over. Slots
    // are refilled repeatedly across 2500 rounds, for 5000 handles in all.
    for (int i = 0; i < 2500; ++i) {
        HostEvent a = store.createEvent(0x90, 60, 100, 0);
        HostEvent b = store.copyEvent(host);
        ASSERT_NE(a, 0u);
        ASSERT_NE(b, 0u);
        ASSERT_EQ(store.setEventTime(a, i), 0);
        ASSERT_EQ(store.eventTime(a), i);
        ASSERT_EQ(store.eventTime(b), 7);
        ASSERT_EQ(store.releaseEvent(b), 0);
        // Only the a handles are handed over, so the output holds one record per round, 2500 in
        // all.
        ASSERT_EQ(store.handOverEvent(a), 0);
        given.push_back(a);
        given.push_back(b);
    }
    std::vector<HostEvent> sorted(given);
    std::sort(sorted.begin(), sorted.end());
    // unique returning end means no handle value was issued twice among the 5000.
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
    // No module handle ever equals the host event's handle.
    EXPECT_EQ(std::count(given.begin(), given.end(), host), 0);

    int32_t stale = store.staleHandleUses();
    // Every given-back handle reads as stale with kind 0, raising the stale count by exactly one
    // per handle.
    for (HostEvent h : given) EXPECT_EQ(store.eventKind(h), 0u);
    EXPECT_EQ(store.staleHandleUses(), stale + int32_t(given.size()));
    // Releasing each again counts as a double release. None of them counts as unknown.
    for (HostEvent h : given) EXPECT_EQ(store.releaseEvent(h), 1);
    EXPECT_EQ(store.doubleReleases(), int32_t(given.size()));
    EXPECT_EQ(store.unknownHandleUses(), 0);
    EXPECT_EQ(store.eventTime(host), 7);
    EXPECT_EQ(store.hostHandles(), 1);
    EXPECT_EQ(store.liveHandles(), 0);
    // The last record's time 2499 is the final round's setEventTime(a, i).
    EXPECT_EQ(store.output().size(), 2500u);
    EXPECT_EQ(store.output().back().event.time, 2499);
    // A handle that was never issued: the generation above the slot's latest.
    EXPECT_EQ(store.eventTime(given.back() + (1u << 22)), 0);
    // It is counted as unknown, not stale, so a generation that was never issued is told apart
    // from one that was given back.
    EXPECT_EQ(store.unknownHandleUses(), 1);
}

}  // namespace
