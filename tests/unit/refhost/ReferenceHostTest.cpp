/*
 * Tests ReferenceHost, a COM-style object serving several host interfaces over one shared
 * EventStore and one tempo/meter map. The tests cover how QueryInterface hands out and counts
 * interfaces and how each can be switched off. They check that calls through the wrong interface
 * are recorded and refused, and that event calls through either event interface land in the same
 * store. The rest checks the time arithmetic: song info, tick to microsecond conversion across
 * tempo changes, and measure, beat and tick across meter changes.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "ReferenceHost.h"
#include "ComIds.h"

namespace {

using I = ReferenceHost::Interface;

// A non-null fill value put in out-parameters, so a test can see whether a call overwrote or
// cleared them.
void* const kSentinelPointer = reinterpret_cast<void*>(uintptr_t(0xCAFECAFE));
constexpr int32_t kSentinel = static_cast<int32_t>(0xCAFECAFE);

struct HostFixture : ::testing::Test {
    // Each test gets a fresh host whose reference count starts at 1, held by this ComRef.
    ComRef<ReferenceHost> host{new ReferenceHost};
};

// Each interface ID must answer its own pointer and raise only that interface's query count.
TEST_F(HostFixture, AnswersEachInterfaceWithOneCount) {
    struct Case {
        const GUID& id;
        I which;
        void* expected;
    } cases[] = {
        {hostiid::IUnknown, I::Unknown, host->context()},
        {hostiid::IMidiModuleHost, I::MidiModuleHost, host->moduleHost()},
        {hostiid::IHostEventServices, I::EventServices, host->eventServices()},
        {hostiid::IHostTimeConversion, I::TimeConversion, host->timeConversion()},
        {hostiid::IHostTransport, I::Transport, host->transport()},
    };
    // The fixture's ComRef is the only reference.
    EXPECT_EQ(host->refCount(), 1);
    for (const Case& c : cases) {
        void* out = kSentinelPointer;
        // A successful query adds one reference, taking the count to 2.
        ASSERT_EQ(host->QueryInterface(c.id, &out), S_OK);
        EXPECT_EQ(out, c.expected);
        EXPECT_EQ(host->queryCount(c.which), 1);
        // Asked through the interface just got, the identity is the same object.
        void* identity = nullptr;
        // The IUnknown query through the returned interface adds a third reference. Releasing it
        // brings the count back to 2, checked below.
        ASSERT_EQ(static_cast<IUnknown*>(out)->QueryInterface(hostiid::IUnknown, &identity), S_OK);
        EXPECT_EQ(identity, host->context());
        static_cast<IUnknown*>(identity)->Release();
        EXPECT_EQ(host->refCount(), 2);
        // Releasing the queried interface answers the count left, which is the fixture's one
        // reference.
        EXPECT_EQ(static_cast<IUnknown*>(out)->Release(), 1u);
    }
    void* out = kSentinelPointer;
    // An unserved ID fails with E_NOINTERFACE and sets the out-pointer to null rather than leaving
    // the fill value.
    EXPECT_EQ(host->QueryInterface(hostiid::IMidiModule, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    // A null out-pointer is refused before any reference is taken, so the count stays at 1.
    EXPECT_EQ(host->QueryInterface(hostiid::IUnknown, nullptr), E_POINTER);
    EXPECT_EQ(host->refCount(), 1);
}

TEST_F(HostFixture, InterfacesCanBeSwitchedOff) {
    for (I which : {I::MidiModuleHost, I::EventServices, I::TimeConversion, I::Transport}) {
        host->offer(which, false);
        EXPECT_FALSE(host->offered(which));
    }
    for (const GUID* id : {&hostiid::IMidiModuleHost, &hostiid::IHostEventServices,
                               &hostiid::IHostTimeConversion, &hostiid::IHostTransport}) {
        void* out = kSentinelPointer;
        EXPECT_EQ(host->QueryInterface(*id, &out), E_NOINTERFACE);
        EXPECT_EQ(out, nullptr);
    }
    // Switching an interface back on makes it queryable again.
    host->offer(I::Transport, true);
    ComRef<IHostTransport> transport;
    EXPECT_EQ(host->QueryInterface(hostiid::IHostTransport, transport.putVoid()), S_OK);
    host->setPosition(1234);
    EXPECT_EQ(transport->position(), 1234);
    // The transport ComRef holds the second reference.
    EXPECT_EQ(host->refCount(), 2);
}

TEST_F(HostFixture, SlotsBelongToTheirInterface) {
    IMidiModuleHost* midi = host->moduleHost();
    IHostEventServices* services = host->eventServices();
    EXPECT_EQ(midi->setActive(1), 0);
    EXPECT_EQ(host->setActiveCalls(), 1);
    EXPECT_EQ(host->lastActiveFlag(), 1u);
    // The timer period reads 0 until the host sets one.
    EXPECT_EQ(services->timerPeriod(), 0);
    host->setTimerPeriod(15);
    EXPECT_EQ(services->timerPeriod(), 15);
    EXPECT_EQ(host->misdirectedCalls(), 0);

    // Creating through IMidiModuleHost goes to the shared store, so h is usable from
    // IHostEventServices.
    HostEvent h = midi->createEvent(0x90, 60, 100, 0);
    SongInfo info;
    // Fill pattern that shows whether songInfo wrote into the struct.
    std::memset(&info, 0xCA, sizeof info);
    // Each call below goes through an interface that does not own that slot. It answers 1 and
    // changes nothing.
    EXPECT_EQ(services->setActive(1), 1);
    EXPECT_EQ(midi->timerPeriod(), 0);
    EXPECT_EQ(midi->songInfo(0, &info), 1);
    EXPECT_EQ(midi->handOverEvent(h), 1);
    EXPECT_EQ(midi->reserved18(), 1);
    EXPECT_EQ(host->setActiveCalls(), 1);
    // A misdirected songInfo writes nothing into the struct.
    EXPECT_EQ(static_cast<uint32_t>(info.tempo), 0xCACACACAu);  // untouched
    auto wrong = host->misdirected();
    // Five wrong-interface calls were made above, recorded in call order.
    ASSERT_EQ(wrong.size(), 5u);
    EXPECT_EQ(wrong[0].via, Via::EventServices);
    // The first entry is setActive through IHostEventServices, recorded under slot 31.
    EXPECT_EQ(wrong[0].slot, 31);
    EXPECT_EQ(wrong[3].via, Via::MidiModuleHost);
    // The fourth entry is handOverEvent through IMidiModuleHost, recorded under slot 32.
    EXPECT_EQ(wrong[3].slot, 32);
    EXPECT_EQ(host->events().liveHandles(), 1);  // a misdirected hand-over takes nothing

    host->setPosition(77);
    // Through the interface that owns the slot, hand-over succeeds. The record takes the host
    // position set just before.
    EXPECT_EQ(services->handOverEvent(h), 0);
    EXPECT_TRUE(host->events().balanced());
    auto out = host->events().output();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].via, Via::EventServices);
    EXPECT_EQ(out[0].hostPosition, 77);
}

TEST_F(HostFixture, EventCallsThroughEitherInterfaceShareOneStore) {
    // Host-side note at time 480, channel 1, note 64, velocity 90, duration 240 and release
    // velocity 20.
    HostEvent note = host->events().newNote(480, 1, 64, 90, 240, 20);
    HostEvent copy = host->moduleHost()->copyEvent(note);
    EXPECT_EQ(host->eventServices()->eventTime(copy), 480);
    EXPECT_EQ(host->eventServices()->releaseVelocity(copy), 20u);
    EXPECT_EQ(host->eventServices()->outputEventNow(copy), 0);
    EXPECT_EQ(host->moduleHost()->releaseEvent(copy), 0);
    EXPECT_TRUE(host->events().balanced());
    auto journal = host->events().journal();
    // Only copy, output and release are journalled. The reads through eventTime and
    // releaseVelocity add no entries.
    ASSERT_EQ(journal.size(), 3u);
    EXPECT_EQ(journal[0].op, EventOp::Copy);
    EXPECT_EQ(journal[0].source, note);
    EXPECT_EQ(journal[0].via, Via::MidiModuleHost);
    EXPECT_EQ(journal[1].op, EventOp::OutputNow);
    EXPECT_EQ(journal[1].via, Via::EventServices);
    EXPECT_EQ(journal[2].op, EventOp::Release);
}

TEST_F(HostFixture, SongInfoReportsTempoAndMeterAtTheTime) {
    // Tempo 9000 from tick 960 and meter 6/8 from tick 1920. The defaults before them are expected
    // to be 12000 and 4/4.
    host->addTempo(960, 9000);
    host->addMeter(1920, 6, 8);
    struct Case {
        int32_t time;
        int32_t tempo;
        int16_t numerator;
        int16_t denominatorField;
    } cases[] = {
        {0, 12000, 4, 8},
        {959, 12000, 4, 8},
        {960, 9000, 4, 8},
        {1920, 9000, 6, 16},
        {-10, 12000, 4, 8},
    };
    for (const Case& c : cases) {
        // A raw byte buffer, so the test can read fields at fixed offsets and check every byte
        // songInfo leaves.
        uint8_t raw[sizeof(SongInfo)];
        std::memset(raw, 0xCA, sizeof raw);
        ASSERT_EQ(host->eventServices()->songInfo(c.time, reinterpret_cast<SongInfo*>(raw)), 0);
        int32_t tempo;
        int16_t numerator, denominator;
        // The tempo is read from bytes 0 to 3, the numerator from bytes 40 and 41, and the
        // denominator field from bytes 42 and 43.
        std::memcpy(&tempo, raw, 4);
        std::memcpy(&numerator, raw + 40, 2);
        std::memcpy(&denominator, raw + 42, 2);
        EXPECT_EQ(tempo, c.tempo) << c.time;
        EXPECT_EQ(numerator, c.numerator) << c.time;
        // The field holds twice the denominator, so 4/4 gives 8 and 6/8 gives 16.
        EXPECT_EQ(denominator, c.denominatorField) << c.time;
        // The module's reading of the field gives back the denominator.
        EXPECT_EQ(denominator >> 1, c.denominatorField / 2);
        // Bytes 4 to 39 are expected to be written as zeros over the fill pattern.
        for (int i = 4; i < 40; ++i) EXPECT_EQ(raw[i], 0) << i;
    }
    // A null destination is refused.
    EXPECT_EQ(host->eventServices()->songInfo(0, nullptr), 1);
}

TEST_F(HostFixture, TimeConversionRoundTripsOverTwoTempos) {
    IHostTimeConversion* tc = host->timeConversion();
    // 120 BPM up to 960 (two quarters), then 60 BPM.
    ASSERT_TRUE(host->addTempo(960, 6000));
    // The default time base is 480 ticks per quarter.
    EXPECT_EQ(tc->timeBase(), 480);
    struct Case {
        int32_t time;
        int32_t micros;
    } cases[] = {
        {0, 0}, {480, 500000}, {960, 1000000}, {1440, 2000000}, {1, 1042}, {-480, -500000},
    };
    for (const Case& c : cases) {
        // At 120 BPM a quarter is 500000 µs. Tick 1440 is 1000000 µs for the first 960 ticks plus
        // 480 ticks at 60 BPM, another 1000000 µs, giving 2000000. Tick 1 is 500000/480 ≈ 1041.7,
        // expected as 1042.
        EXPECT_EQ(tc->timeToRealTime(c.time), c.micros) << c.time;
        EXPECT_EQ(tc->realTimeToTime(c.micros), c.time) << c.micros;
    }
    // The round trip must give back every tick in steps of 7 from -100 on. Negative ticks use the
    // first tempo.
    for (int32_t t = -100; t < 3000; t += 7) EXPECT_EQ(tc->realTimeToTime(tc->timeToRealTime(t)), t) << t;
    // 1500000 µs is 1000000 µs up to tick 960, then 500000 µs at 60 BPM, which is 240 ticks,
    // giving tick 1200.
    EXPECT_EQ(tc->realTimeToTime(1500000), 1200);

    // The default tempo counts as entry 0 and the added one as entry 1.
    EXPECT_EQ(tc->tempoCount(), 2);
    int32_t time = kSentinel, tempo = kSentinel;
    EXPECT_EQ(tc->tempoEntry(1, &time, &tempo), 0);
    EXPECT_EQ(time, 960);
    EXPECT_EQ(tempo, 6000);
    time = tempo = kSentinel;
    // An index out of range or a null out-pointer answers 1. No out-parameter is written, so both
    // keep the fill value.
    EXPECT_EQ(tc->tempoEntry(2, &time, &tempo), 1);
    EXPECT_EQ(tc->tempoEntry(-1, &time, &tempo), 1);
    EXPECT_EQ(tc->tempoEntry(0, nullptr, &tempo), 1);
    EXPECT_EQ(tc->tempoEntry(0, &time, nullptr), 1);
    EXPECT_EQ(time, kSentinel);
    EXPECT_EQ(tempo, kSentinel);
    // Times before the first entry map to entry 0. Any time at or after 960 maps to entry 1.
    EXPECT_EQ(tc->tempoIndexAt(-5), 0);
    EXPECT_EQ(tc->tempoIndexAt(959), 0);
    EXPECT_EQ(tc->tempoIndexAt(960), 1);
    EXPECT_EQ(tc->tempoIndexAt(100000), 1);

    // A coarser time base changes ticks, not seconds.
    ASSERT_TRUE(host->setTimeBase(96));
    // With 96 ticks per quarter, 96 ticks is one quarter at 120 BPM, still 500000 µs.
    EXPECT_EQ(tc->timeToRealTime(96), 500000);
    // A zero time base and a zero tempo are refused.
    EXPECT_FALSE(host->setTimeBase(0));
    EXPECT_FALSE(host->addTempo(10, 0));
}

TEST_F(HostFixture, MeasureBeatTickAcrossMeterChanges) {
    IHostTimeConversion* tc = host->timeConversion();
    // Two bars of 4/4 (1920 each), two of 3/4 (1440 each), then 6/8 (beats of 240).
    ASSERT_TRUE(host->addMeter(3840, 3, 4));
    // 3840 + 2 × 1440 = 6720, so 6/8 begins at measure 4. Its 240-tick beats give 6 × 240 = 1440
    // per bar, so 8160 is measure 5.
    ASSERT_TRUE(host->addMeter(6720, 6, 8));
    struct Case {
        int32_t time, measure, beat, tick;
    } cases[] = {
        {0, 0, 0, 0},       {479, 0, 0, 479},    {1920, 1, 0, 0},   {2400, 1, 1, 0},
        {3839, 1, 3, 479},  {3840, 2, 0, 0},     {5280, 3, 0, 0},   {6719, 3, 2, 479},
        {6720, 4, 0, 0},    {6960, 4, 1, 0},     {8160, 5, 0, 0},   {-1, -1, 3, 479},
    };
    // Each case is checked both ways: time to measure, beat and tick, then back to the same time.
    // Tick -1 falls in measure -1, the 4/4 bar before zero, at beat 3, tick 479.
    for (const Case& c : cases) {
        int32_t m = kSentinel, b = kSentinel, t = kSentinel;
        ASSERT_EQ(tc->timeToMeasure(c.time, &m, &b, &t), 0);
        EXPECT_EQ(m, c.measure) << c.time;
        EXPECT_EQ(b, c.beat) << c.time;
        EXPECT_EQ(t, c.tick) << c.time;
        EXPECT_EQ(tc->measureToTime(c.measure, c.beat, c.tick), c.time) << c.time;
    }
    int32_t m = kSentinel, b = kSentinel;
    // A null out-pointer answers 1 and writes none of the others.
    EXPECT_EQ(tc->timeToMeasure(0, &m, &b, nullptr), 1);
    EXPECT_EQ(m, kSentinel);
    EXPECT_EQ(b, kSentinel);

    // A denominator of 5 and a numerator of 0 are both refused.
    EXPECT_FALSE(host->addMeter(0, 3, 5));
    EXPECT_FALSE(host->addMeter(0, 0, 4));
}

TEST_F(HostFixture, MeterChangeInsideAMeasureStartsANewOne) {
    IHostTimeConversion* tc = host->timeConversion();
    // The meter change at tick 1000 falls halfway through 4/4 measure 0, so measure 1 begins at
    // 1000 in 3/4.
    ASSERT_TRUE(host->addMeter(1000, 3, 4));
    int32_t m, b, t;
    ASSERT_EQ(tc->timeToMeasure(999, &m, &b, &t), 0);
    EXPECT_EQ(m, 0);
    ASSERT_EQ(tc->timeToMeasure(1000, &m, &b, &t), 0);
    EXPECT_EQ(m, 1);
    EXPECT_EQ(b, 0);
    // Measure 2 starts one 3/4 bar of 1440 ticks after 1000, at 2440.
    EXPECT_EQ(tc->measureToTime(2, 0, 0), 2440);
}

}  // namespace
