#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "HostOperations.h"
#include "Pacing.h"
#include "PerfCounter.h"
#include "Win.h"
#include "ReferenceHost.h"
#include "RegistrationAside.h"

namespace {

TEST(Spread, NearestRanksOfAnyOrder) {
    std::vector<double> v;
    for (int i = 1000; i >= 1; --i) v.push_back(i);
    const Spread s = spreadOf(v);
    EXPECT_EQ(s.count, 1000u);
    EXPECT_EQ(s.median, 501);
    EXPECT_EQ(s.p99, 990);
    EXPECT_EQ(s.p999, 999);
    EXPECT_EQ(s.max, 1000);
    // One slow call in a thousand is the max, not the 99.9th percentile.
    std::vector<double> spike(999, 20.0);
    spike.push_back(5000);
    EXPECT_EQ(spreadOf(spike).p999, 20);
    EXPECT_EQ(spreadOf(spike).max, 5000);
    const Spread one = spreadOf({7.5});
    EXPECT_EQ(one.median, 7.5);
    EXPECT_EQ(one.p999, 7.5);
    EXPECT_EQ(spreadOf({}).count, 0u);
    EXPECT_EQ(spreadOf({}).max, 0);
}

TEST(Pacing, OnePeriodAfterAnotherAndOneWakeAfterAnOverrun) {
    const int64_t P = 20000;  // 2 ms at 10 MHz
    struct Row {
        int64_t last, elapsed, next;
    } rows[] = {
        {-1, 0, 0},               // the first
        {-1, -5, 0},              // a clock read before the start
        {0, 100, 1},              // woken early: sleep until 1
        {4, 4 * P + 7000, 5},     // the block ended inside its period
        {4, 5 * P + 300, 5},      // 5 has begun: played late, none missed
        {4, 5 * P + P - 1, 5},    // still within 5
        {4, 6 * P, 6},            // 5 ended unplayed: 6, under way
        {4, 9 * P + 10, 9},       // a long overrun: one wake, for the period under way
    };
    for (const Row& r : rows) EXPECT_EQ(nextPeriod(r.last, r.elapsed, P), r.next) << r.last << " " << r.elapsed;
}

TEST(Pacing, APacerSleepsToEachPeriodsStart) {
    const int64_t start = perfcounter::now();
    Pacer pacer(2000);
    for (int i = 0; i < 5; ++i) pacer.wait();
    // Periods 0 to 4: the fifth starts 8 ms after the first (less a tick of rounding a period).
    EXPECT_GE(perfcounter::micros(perfcounter::now() - start), 7999);
    EXPECT_EQ(pacer.lateness().size(), 5u);
    for (double late : pacer.lateness()) EXPECT_GE(late, 0);
}

// Scratch keys of this process's own, where the registration is made up.
class AsideTest : public testing::Test {
protected:
    std::string root = "Software\\Morlanite\\Palisander Tests\\Aside " + std::to_string(GetCurrentProcessId());
    std::string filters = root + "\\Filters", hold = root + "\\Hold";
    std::string clsid = "{A7F1D0C0-5A1B-4E6C-9D3E-0000000000F1}";
    std::string key = filters + "\\" + clsid;

    void SetUp() override {
        RegKey k, sub;
        ASSERT_EQ(ERROR_SUCCESS, k.create(HKEY_LOCAL_MACHINE, key));
        ASSERT_EQ(ERROR_SUCCESS, k.setText(nullptr, "Test Filter 1"));
        const DWORD flags = 7;
        ASSERT_EQ(ERROR_SUCCESS, k.setValue("Flags", REG_DWORD, &flags, sizeof flags));
        ASSERT_EQ(ERROR_SUCCESS, sub.create(HKEY_LOCAL_MACHINE, key + "\\Presets"));
        ASSERT_EQ(ERROR_SUCCESS, sub.setText("Soft", "-12"));
        RegKey other;
        ASSERT_EQ(ERROR_SUCCESS, other.create(HKEY_LOCAL_MACHINE, filters + "\\{00000000-0000-0000-0000-000000000001}"));
    }
    void TearDown() override { RegKey::deleteTree(HKEY_LOCAL_MACHINE, root); }

    static bool exists(const std::string& path) {
        RegKey k;
        return k.open(HKEY_LOCAL_MACHINE, path) == ERROR_SUCCESS;
    }
    // The registration as it was made, or what is missing.
    std::string intact() {
        RegKey k, sub;
        std::string name, preset;
        DWORD flags = 0, size = sizeof flags, type = 0;
        if (k.open(HKEY_LOCAL_MACHINE, key) != ERROR_SUCCESS) return "no key";
        if (!k.text(nullptr, &name) || name != "Test Filter 1") return "no name";
        if (RegQueryValueExA(k.get(), "Flags", nullptr, &type, reinterpret_cast<BYTE*>(&flags), &size) != ERROR_SUCCESS ||
            type != REG_DWORD || flags != 7)
            return "no flags";
        if (sub.open(HKEY_LOCAL_MACHINE, key + "\\Presets") != ERROR_SUCCESS || !sub.text("Soft", &preset) ||
            preset != "-12")
            return "no subkey";
        return "intact";
    }
};

TEST_F(AsideTest, SetAsideTakesTheWholeKeyAndPutBackRestoresIt) {
    RegistrationAside aside(filters, hold);
    std::string error;
    ASSERT_TRUE(aside.setAside(clsid, error)) << error;
    EXPECT_TRUE(aside.isAside());
    EXPECT_FALSE(exists(key));
    EXPECT_TRUE(exists(filters + "\\{00000000-0000-0000-0000-000000000001}"));  // the others stay
    EXPECT_TRUE(exists(hold + "\\" + clsid + "\\Presets"));
    ASSERT_TRUE(aside.putBack(error)) << error;
    EXPECT_FALSE(aside.isAside());
    EXPECT_EQ(intact(), "intact");
    EXPECT_FALSE(exists(hold + "\\" + clsid));
    // Again, as every round does.
    ASSERT_TRUE(aside.setAside(clsid, error)) << error;
    ASSERT_TRUE(aside.putBack(error)) << error;
    EXPECT_EQ(intact(), "intact");
    EXPECT_TRUE(aside.putBack(error));  // nothing aside: nothing to do
}

TEST_F(AsideTest, LeavingScopePutsItBack) {
    {
        RegistrationAside aside(filters, hold);
        std::string error;
        ASSERT_TRUE(aside.setAside(clsid, error)) << error;
        EXPECT_FALSE(exists(key));
    }
    EXPECT_EQ(intact(), "intact");
}

TEST_F(AsideTest, AClassNotRegisteredIsRefusedAndNothingMoves) {
    RegistrationAside aside(filters, hold);
    std::string error;
    EXPECT_FALSE(aside.setAside("{A7F1D0C0-5A1B-4E6C-9D3E-0000000000F9}", error));
    EXPECT_NE(error.find("cannot set aside"), std::string::npos) << error;
    EXPECT_FALSE(aside.isAside());
    EXPECT_FALSE(exists(hold + "\\{A7F1D0C0-5A1B-4E6C-9D3E-0000000000F9}"));
    EXPECT_EQ(intact(), "intact");
}

// What a run that was killed while the registration was aside leaves, the next puts right.
TEST_F(AsideTest, LeftoversGoBackUnlessRegisteredAgain) {
    const std::string second = "{A7F1D0C0-5A1B-4E6C-9D3E-0000000000F2}";
    {
        RegKey k;
        ASSERT_EQ(ERROR_SUCCESS, k.create(HKEY_LOCAL_MACHINE, filters + "\\" + second));
        ASSERT_EQ(ERROR_SUCCESS, k.setText(nullptr, "registered again"));
        RegKey left;
        ASSERT_EQ(ERROR_SUCCESS, left.create(HKEY_LOCAL_MACHINE, hold + "\\" + second));
        ASSERT_EQ(ERROR_SUCCESS, left.setText(nullptr, "an old copy"));
    }
    RegistrationAside* killed = new RegistrationAside(filters, hold);
    std::string error;
    ASSERT_TRUE(killed->setAside(clsid, error)) << error;
    // Not destroyed: as if the process ended here. A second holder stands in for the next run.
    std::vector<std::string> back = putBackLeftovers(filters, hold, error);
    EXPECT_TRUE(error.empty()) << error;
    EXPECT_EQ(back, std::vector<std::string>{clsid});
    EXPECT_EQ(intact(), "intact");
    RegKey k;
    std::string name;
    ASSERT_EQ(ERROR_SUCCESS, k.open(HKEY_LOCAL_MACHINE, filters + "\\" + second));
    EXPECT_TRUE(k.text(nullptr, &name));
    EXPECT_EQ(name, "registered again");
    EXPECT_FALSE(exists(hold + "\\" + second));
    EXPECT_TRUE(putBackLeftovers(filters, hold, error).empty());
}

midifile::Song songOf(const std::vector<midifile::Event>& events) {
    midifile::Song song;
    song.division = 480;
    song.tracks.resize(1);
    song.tracks[0].events = events;
    song.tracks[0].endTick = song.lastTick();
    return song;
}

midifile::Event note(uint32_t tick, uint8_t channel, uint8_t key) {
    midifile::Event e;
    e.tick = tick;
    e.kind = midifile::EventKind::Note;
    e.status = uint8_t(0x90 | channel);
    e.data1 = key;
    e.data2 = 100;
    e.duration = 60;
    e.releaseVelocity = 64;
    return e;
}

midifile::Event controller(uint32_t tick, uint8_t channel) {
    midifile::Event e;
    e.tick = tick;
    e.kind = midifile::EventKind::Channel;
    e.status = uint8_t(0xB0 | channel);
    e.data1 = 1;
    e.data2 = 5;
    return e;
}

// The replay gives back every event it made and makes what the module output, in the
// blocks their times fall in (an echo's repeats after the song's end, last).
TEST(HostOperations, EveryCopyAndOutputIsGivenBackAndTheOutputsAreTheRecorded) {
    ReferenceHost* host = new ReferenceHost();
    EventStore& store = host->events();
    const midifile::Song song = songOf({note(0, 0, 60), controller(50, 1), note(130, 2, 62), controller(500, 3)});
    HostOperations ops;
    for (const midifile::Event& e : song.tracks[0].events) {
        EventData d = e.kind == midifile::EventKind::Note
                          ? hostEvent(int32_t(e.tick), 0x90, e.channel(), e.data1, e.data2, e.duration, e.releaseVelocity)
                          : hostEvent(int32_t(e.tick), e.status, e.channel(), e.data1, e.data2);
        ops.record(d);
    }
    ops.record(hostEvent(900, 0x90, 5, 60, 30, 60, 64));  // after the last block
    ops.record(hostSysex(10, {0xF0, 0x7E, 0xF7}));
    store.setJournaling(true);
    const HostOperationsRun run = ops.replay(*host, song, 120);
    EXPECT_EQ(run.events, 4u);
    EXPECT_EQ(run.copies, 4);
    EXPECT_EQ(run.creates, 6);
    EXPECT_EQ(run.outputs, 6);
    EXPECT_EQ(run.releases, 10);
    // In: a note's 11 calls, a controller's 9. Out: a note's 6, a controller's and the sysex's 5.
    EXPECT_EQ(run.calls, 2u * 11 + 2 * 9 + 3 * 6 + 2 * 5 + 5);
    EXPECT_EQ(store.liveHandles(), 0);
    EXPECT_TRUE(store.balanced());
    std::vector<int64_t> times;
    for (const JournalEntry& j : store.journal())
        if (j.op == EventOp::SetTime) times.push_back(j.value);
    EXPECT_EQ(times, (std::vector<int64_t>{0, 10, 50, 130, 500, 900}));
    host->Release();
}

}  // namespace
