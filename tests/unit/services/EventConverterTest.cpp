/*
 * Checks the conversion between host events kept by a fake host and fixed-size MFX records, in
 * both directions and for short events. Records start filled with the byte 0xCA, so a test can see
 * which bytes a conversion writes and which it leaves alone. The fixture's convertBack turns a
 * record into host events and reads them back out of the fake host's event table. Some tests also
 * compare the fake host's call log, after clearing it, to check which host calls one conversion
 * makes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "FakeHost.h"
#include "services/EventConverter.h"
#include "services/SysexAllocator.h"

namespace {

using namespace mfxdata;
using fake::Sentinel;

// Every byte is 0xCA, so an int32 field left untouched reads 0xCACACACA and an untouched data byte
// reads 0xCA; the tests compare against these values to show that a conversion did not write a
// field.
MfxEvent sentinelRecord() {
    MfxEvent e;
    std::memset(&e, 0xCA, sizeof e);
    return e;
}

// Starts from a zeroed record and copies at most the first seven bytes of data; extra bytes are
// dropped, and route and any data bytes not given stay 0.
MfxEvent record(int32_t type, int32_t time, uint8_t channel, std::vector<uint8_t> data) {
    MfxEvent e = {};
    e.time = time;
    e.channel = channel;
    e.type = type;
    for (size_t i = 0; i < data.size() && i < 7; ++i) e.data[i] = data[i];
    return e;
}

class EventConverterTest : public ::testing::Test {
protected:
    fake::Host host;
    EventConverter converter{&host};

    // A failed fromMfxEvent gives an empty vector, the same as a success that made no events.
    // Otherwise each of the count handles written into out is looked up with at(), which throws if
    // the fake host has no such event. The two slots hold a split note's on and off events.
    std::vector<EventData> convertBack(const MfxEvent& e, bool split) {
        HostEvent out[2] = {Sentinel, Sentinel};
        int32_t count = Sentinel;
        std::vector<EventData> made;
        if (!converter.fromMfxEvent(e, out, &count, split)) return made;
        for (int32_t i = 0; i < count; ++i) made.push_back(host.events.at(out[i]));
        return made;
    }
};

TEST_F(EventConverterTest, ChannelKindsToMfx) {
    struct Case {
        uint32_t kind, d1, d2;
        int32_t type;
        std::vector<uint8_t> data;  // bytes 10 onwards that must be written
    } cases[] = {
        {0xA0, 60, 33, MfxKeyAftertouch, {60, 33}},
        {0xB0, 7, 100, MfxController, {7, 100}},
        {0xC0, 12, 99, MfxProgramChange, {12, 0, 0xFF, 0xFF}},
        {0xD0, 77, 55, MfxChannelPressure, {0xCA, 77}},  // byte 10 untouched
    };
    // Each kind is added on channel 3 at time 1234. Only the data bytes listed in the case may
    // change, and the rest must still read 0xCA. Program change writes 12 and then 0, 0xFF, 0xFF.
    // Channel pressure writes its value into byte 11 and leaves byte 10 at 0xCA.
    for (const Case& c : cases) {
        HostEvent h = host.addEvent(c.kind, 3, c.d1, c.d2, 1234);
        MfxEvent e = sentinelRecord();
        ASSERT_TRUE(converter.toMfxEvent(&e, h)) << std::hex << c.kind;
        EXPECT_EQ(1234, e.time);
        EXPECT_EQ(0, e.route);
        EXPECT_EQ(3, e.channel);
        EXPECT_EQ(c.type, e.type);
        for (size_t i = 0; i < c.data.size(); ++i) EXPECT_EQ(c.data[i], e.data[i]) << std::hex << c.kind << " byte " << 10 + i;
        for (size_t i = c.data.size(); i < 7; ++i) EXPECT_EQ(0xCA, e.data[i]) << std::hex << c.kind << " byte " << 10 + i;
    }
}

TEST_F(EventConverterTest, ChannelKindsFromMfx) {
    struct Case {
        int32_t type;
        std::vector<uint8_t> data;
        uint32_t status, d1, d2;
    } cases[] = {
        {MfxKeyAftertouch, {60, 33}, 0xA0, 60, 33},
        {MfxController, {7, 100}, 0xB0, 7, 100},
        {MfxProgramChange, {12, 5, 0x34, 0x12}, 0xC0, 12, 0},
        {MfxChannelPressure, {99, 77}, 0xD0, 77, 0},  // value in byte 11, byte 10 ignored
    };
    // Program change keeps only byte 10 as data1 and sets data2 to 0, ignoring bytes 11 to 13.
    // Channel pressure takes data1 from byte 11. Split is true, yet each of these kinds makes
    // exactly one event, with duration 0.
    for (const Case& c : cases) {
        auto made = convertBack(record(c.type, 50, 9, c.data), true);
        ASSERT_EQ(1u, made.size()) << c.type;
        EXPECT_EQ(c.status, made[0].status) << c.type;
        EXPECT_EQ(c.d1, made[0].data1) << c.type;
        EXPECT_EQ(c.d2, made[0].data2) << c.type;
        EXPECT_EQ(0u, made[0].duration);
        EXPECT_EQ(50, made[0].time);
        EXPECT_EQ(9, made[0].channel);
    }
}

TEST_F(EventConverterTest, NoteToMfxAndBackUnsplit) {
    // Key 60, velocity 100, duration 480 and release velocity 64 on channel 2 at time 960. Data
    // bytes 0 to 2 hold key, velocity and release velocity, and the duration is read through the
    // noteDuration helper.
    HostEvent h = host.addEvent(0x90, 2, 60, 100, 960, 480, 64);
    MfxEvent e = sentinelRecord();
    ASSERT_TRUE(converter.toMfxEvent(&e, h));
    EXPECT_EQ(MfxNote, e.type);
    EXPECT_EQ(60, e.data[0]);
    EXPECT_EQ(100, e.data[1]);
    EXPECT_EQ(64, e.data[2]);
    EXPECT_EQ(480u, noteDuration(e));

    // Unsplit, the record comes back as one note-on event that carries the duration and release
    // velocity itself.
    auto made = convertBack(e, false);
    ASSERT_EQ(1u, made.size());
    EXPECT_EQ(0x90u, made[0].status);
    EXPECT_EQ(60u, made[0].data1);
    EXPECT_EQ(100u, made[0].data2);
    EXPECT_EQ(480u, made[0].duration);
    EXPECT_EQ(64u, made[0].releaseVelocity);
    EXPECT_EQ(960, made[0].time);
    EXPECT_EQ(2, made[0].channel);
}

TEST_F(EventConverterTest, SplitNoteGivesOnAndVelocityZeroPartner) {
    MfxEvent e = record(MfxNote, 1000, 5, {60, 100, 40});
    setNoteDuration(e, 480);
    HostEvent out[2] = {Sentinel, Sentinel};
    int32_t count = 0;
    // Split, a note at time 1000 with duration 480 becomes an on event at 1000 and a velocity-zero
    // partner at 1000 + 480 = 1480. Both have duration 0 and both keep release velocity 40.
    ASSERT_TRUE(converter.fromMfxEvent(e, out, &count, true));
    ASSERT_EQ(2, count);
    const EventData& on = host.events.at(out[0]);
    const EventData& off = host.events.at(out[1]);
    EXPECT_EQ(100u, on.data2);
    EXPECT_EQ(0u, off.data2);
    EXPECT_EQ(0x90u, on.status);
    EXPECT_EQ(0x90u, off.status);
    EXPECT_EQ(60u, off.data1);
    EXPECT_EQ(0u, on.duration);
    EXPECT_EQ(0u, off.duration);
    EXPECT_EQ(1000, on.time);
    EXPECT_EQ(1480, off.time);
    EXPECT_EQ(40u, on.releaseVelocity);
    EXPECT_EQ(40u, off.releaseVelocity);
    EXPECT_EQ(5, on.channel);
    EXPECT_EQ(5, off.channel);
}

TEST_F(EventConverterTest, NoteOfDurationZeroStaysOneEventEitherWay) {
    HostEvent h = host.addEvent(0x90, 0, 64, 90, 10, 0, 0);
    MfxEvent e = sentinelRecord();
    ASSERT_TRUE(converter.toMfxEvent(&e, h));
    EXPECT_EQ(0u, noteDuration(e));
    // With duration 0 there is no partner to make, so split and unsplit give the same single
    // event.
    for (bool split : {false, true}) {
        auto made = convertBack(e, split);
        ASSERT_EQ(1u, made.size()) << split;
        EXPECT_EQ(0u, made[0].duration);
        EXPECT_EQ(90u, made[0].data2);
    }
}

TEST_F(EventConverterTest, PitchWheelCentreAndExtremesRoundTrip) {
    struct Case {
        uint32_t lsb, msb;
        int16_t value;
    } cases[] = {{0x00, 0x40, 0}, {0x7F, 0x7F, 8191}, {0x00, 0x00, -8192}, {0x05, 0x41, 133}};
    // The wheel is kept as a signed 16-bit value at byte 10, equal to (msb << 7 | lsb) - 8192. So
    // msb 0x40 with lsb 0 gives 0, 0x7F with 0x7F gives 16383 - 8192 = 8191, and 0x41 with 0x05
    // gives 8325 - 8192 = 133. Converting back must give the same lsb and msb.
    for (const Case& c : cases) {
        HostEvent h = host.addEvent(0xE0, 0, c.lsb, c.msb);
        MfxEvent e = sentinelRecord();
        ASSERT_TRUE(converter.toMfxEvent(&e, h));
        EXPECT_EQ(MfxPitchWheel, e.type);
        EXPECT_EQ(c.value, int16_t(readU16(e, 10)));
        auto made = convertBack(e, true);
        ASSERT_EQ(1u, made.size());
        EXPECT_EQ(0xE0u, made[0].status);
        EXPECT_EQ(c.lsb, made[0].data1);
        EXPECT_EQ(c.msb, made[0].data2);
    }
}

TEST_F(EventConverterTest, HostWithoutChannelGivesFF) {
    // Channel -1 is the fake host's mark for an event without a channel, and the record gets 0xFF
    // for it.
    HostEvent h = host.addEvent(0xB0, -1, 1, 2);
    MfxEvent e = sentinelRecord();
    ASSERT_TRUE(converter.toMfxEvent(&e, h));
    EXPECT_EQ(0xFF, e.channel);
}

TEST_F(EventConverterTest, UnconvertedKindsWriteOnlyTimeRouteAndChannel) {
    // Note-off (0x80), 0x00 and 0x70 are refused after time, route and channel have already been
    // written. The type keeps its fill, so callers must go by the return value and not by the
    // record.
    for (uint32_t kind : {0x80u, 0x00u, 0x70u}) {
        HostEvent h = host.addEvent(kind, 4, 1, 2, 77);
        MfxEvent e = sentinelRecord();
        EXPECT_FALSE(converter.toMfxEvent(&e, h)) << kind;
        EXPECT_EQ(77, e.time);
        EXPECT_EQ(0, e.route);
        EXPECT_EQ(4, e.channel);
        EXPECT_EQ(int32_t(0xCACACACA), e.type);
    }
}

TEST_F(EventConverterTest, SysexRoundTrip) {
    const std::vector<uint8_t> bytes = {0xF0, 0x43, 0x10, 0x4C, 0xF7};
    HostEvent h = host.addSysex(bytes);
    MfxEvent e = sentinelRecord();
    // The bytes are copied into a block from the shared sysexAllocator, and that block's handle is
    // put into the record.
    ASSERT_TRUE(converter.toMfxEvent(&e, h));
    EXPECT_EQ(MfxSysex, e.type);
    const SysexHandle block = blockHandle(e);
    uint8_t* data;
    uint32_t size;
    ASSERT_EQ(S_OK, sysexAllocator().getData(block, &data, &size));
    ASSERT_EQ(bytes.size(), size);
    EXPECT_EQ(0, std::memcmp(data, bytes.data(), size));

    // Only the calls made by the conversion back are compared. There must be exactly one
    // createSysexEvent, for 5 bytes, and its handle must be the last one the fake host gave out.
    host.calls.clear();
    auto made = convertBack(e, true);
    ASSERT_EQ(1u, made.size());
    EXPECT_EQ(bytes, made[0].sysex);
    EXPECT_EQ(std::vector<std::string>{"createSysexEvent(5)=" + std::to_string(host.nextHandle - 1)},
              host.callsNamed({"createSysexEvent"}));
    EXPECT_TRUE(sysexAllocator().isValid(block));  // the record's owner frees it
    EXPECT_EQ(S_OK, sysexAllocator().free(block));
}

TEST_F(EventConverterTest, SysexOfLengthZeroIsNotConverted) {
    HostEvent h = host.addSysex({});
    MfxEvent e = sentinelRecord();
    // An empty sysex is refused, yet the type is still set. The block handle stays 0, so no block
    // was allocated.
    EXPECT_FALSE(converter.toMfxEvent(&e, h));
    EXPECT_EQ(MfxSysex, e.type);
    EXPECT_EQ(0u, blockHandle(e));
}

TEST_F(EventConverterTest, BlockTypesNineAndTenAndInvalidBlocksMakeNothing) {
    SysexHandle block = 0;
    ASSERT_EQ(S_OK, sysexAllocator().create(3, &block));
    const size_t before = host.events.size();
    // Types 9 and 10 make no event even when their block is valid. The same holds for a sysex
    // whose block has been freed and for the other listed types. None of them calls createEvent or
    // createSysexEvent, and the event table keeps its size.
    for (int32_t type : {9, 10}) {
        MfxEvent e = record(type, 0, 0, {});
        setBlockHandle(e, block);
        EXPECT_TRUE(convertBack(e, true).empty()) << type;
    }
    ASSERT_EQ(S_OK, sysexAllocator().free(block));
    MfxEvent freed = record(MfxSysex, 0, 0, {});
    setBlockHandle(freed, block);
    EXPECT_TRUE(convertBack(freed, true).empty());
    for (int32_t type : {6, 7, 11, 15, 17, -1}) EXPECT_TRUE(convertBack(record(type, 0, 0, {1, 2, 3}), true).empty());
    EXPECT_EQ(before, host.events.size());
    EXPECT_TRUE(host.callsNamed({"createEvent", "createSysexEvent"}).empty());
}

TEST_F(EventConverterTest, ShortMessagesUseRunningStatus) {
    // The converter remembers the last status byte it saw, starting from 0.
    EXPECT_EQ(0, converter.runningStatus());
    // A data byte before any status byte gives status 0.
    auto first = convertBack(record(MfxShortMessage, 0, 0, {0x3C, 0x40}), false);
    ASSERT_EQ(1u, first.size());
    EXPECT_EQ(0u, first[0].status);
    EXPECT_EQ(0x3Cu, first[0].data1);

    // 0x91 has its high bit set, so it is a status byte and is remembered. The next record starts
    // with the data byte 0x3E, so 0x91 is reused, and 0x3E and 0x64 become data1 and data2.
    auto withStatus = convertBack(record(MfxShortMessage, 10, 0, {0x91, 0x3C, 0x64}), false);
    auto running = convertBack(record(MfxShortMessage, 20, 0, {0x3E, 0x64}), false);
    ASSERT_EQ(1u, withStatus.size());
    ASSERT_EQ(1u, running.size());
    EXPECT_EQ(0x91u, withStatus[0].status);
    EXPECT_EQ(0x3Cu, withStatus[0].data1);
    EXPECT_EQ(0x64u, withStatus[0].data2);
    EXPECT_EQ(0x91u, running[0].status);
    EXPECT_EQ(0x3Eu, running[0].data1);
    EXPECT_EQ(0x64u, running[0].data2);
    EXPECT_EQ(20, running[0].time);
    EXPECT_EQ(0x91, converter.runningStatus());
}

TEST_F(EventConverterTest, ShortEventsBothWays) {
    struct Case {
        uint32_t kind;
        int32_t channel;
        uint8_t status;
    } cases[] = {{0x90, 3, 0x93}, {0xB0, 15, 0xBF}, {0xF0, -1, 0xF0}};
    // The status is the kind with the channel in its low four bits: 0x90 on channel 3 gives 0x93,
    // and 0xB0 on 15 gives 0xBF. 0xF0 with channel -1 stays 0xF0. The unused byte keeps its fill.
    for (const Case& c : cases) {
        HostEvent h = host.addEvent(c.kind, c.channel, 0x3C, 0x7F, -5);
        MfxShortEvent s;
        std::memset(&s, 0xCA, sizeof s);
        ASSERT_TRUE(converter.toShortEvent(&s, h));
        EXPECT_EQ(-5, s.time);
        EXPECT_EQ(c.status, s.status);
        EXPECT_EQ(0x3C, s.data1);
        EXPECT_EQ(0x7F, s.data2);
        EXPECT_EQ(0xCA, s.unused);
    }
    // fromShortEvent calls createEvent with status 0xE2 = 226, data 17 and 34 and duration 0, then
    // sets the time to 300, in that order.
    host.calls.clear();
    const MfxShortEvent s = {300, 0xE2, 0x11, 0x22, 0};
    HostEvent h = converter.fromShortEvent(s);
    EXPECT_EQ((std::vector<std::string>{"createEvent(226,17,34,0)=" + std::to_string(h),
                                         "setEventTime(" + std::to_string(h) + ",300)"}),
              host.calls);
}

TEST(EventConverterWithoutHost, EveryConversionFailsCleanly) {
    // Without a host, every conversion is refused and writes nothing: the record's time, out and
    // count keep their fills, and fromShortEvent gives handle 0.
    EventConverter converter;
    MfxEvent e = sentinelRecord();
    EXPECT_FALSE(converter.toMfxEvent(&e, 1));
    EXPECT_EQ(int32_t(0xCACACACA), e.time);
    HostEvent out[2] = {Sentinel, Sentinel};
    int32_t count = Sentinel;
    EXPECT_FALSE(converter.fromMfxEvent(record(MfxController, 0, 0, {1, 2}), out, &count, true));
    EXPECT_EQ(Sentinel, out[0]);
    EXPECT_EQ(int32_t(Sentinel), count);
    MfxShortEvent s = {};
    EXPECT_FALSE(converter.toShortEvent(&s, 1));
    EXPECT_EQ(0u, converter.fromShortEvent(s));

    // Once a host is set, a null record, out or count pointer is still refused, and the same
    // controller record then converts.
    fake::Host host;
    converter.setEvents(&host);
    EXPECT_FALSE(converter.toMfxEvent(nullptr, 1));
    EXPECT_FALSE(converter.fromMfxEvent(record(MfxController, 0, 0, {1, 2}), nullptr, &count, true));
    EXPECT_FALSE(converter.fromMfxEvent(record(MfxController, 0, 0, {1, 2}), out, nullptr, true));
    EXPECT_TRUE(converter.fromMfxEvent(record(MfxController, 0, 0, {1, 2}), out, &count, true));
}

}  // namespace
