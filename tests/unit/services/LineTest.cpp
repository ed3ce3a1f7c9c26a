// The line to a helper process, with the helper's side played here: a helper is code the
// module does not trust, and may write anything into the section they share.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <functional>

#include "ipc/Line.h"
#include "ipc/Messages.h"
#include "services/RecordList.h"
#include "services/SysexAllocator.h"
#include "Win.h"

namespace {

using namespace ipc;

HANDLE copyOf(HANDLE h) {
    HANDLE copy = nullptr;
    DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS);
    return copy;
}

Bytes bytesOf(std::initializer_list<uint8_t> values) {
    Bytes b;
    b.assign(values.begin(), values.size());
    return b;
}

std::vector<uint8_t> vectorOf(const Bytes& b) { return std::vector<uint8_t>(b.data(), b.data() + b.size()); }

class LinePair : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(module.create());
        ASSERT_TRUE(helper.adopt(copyOf(module.sectionHandle()), copyOf(module.toHelperEvent()),
                                 copyOf(module.toModuleEvent()), Lane::Control));
        // Both sides in this process: large sections are handed to it.
        module.setPeer(GetCurrentProcess());
        // The section as the helper sees it, to write into as a broken helper would.
        view = static_cast<uint8_t*>(MapViewOfFile(module.sectionHandle(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
        ASSERT_NE(view, nullptr);
    }
    void TearDown() override {
        if (view) UnmapViewOfFile(view);
    }
    SectionHeader& header() { return *reinterpret_cast<SectionHeader*>(view); }
    MessageHeader& inFlight() { return *reinterpret_cast<MessageHeader*>(view + kBufferAt); }
    Received receiveOnModule(Message* got, DWORD ms = 1000) { return module.receive(Deadline::after(ms), got, Pump::None); }

    Line module, helper;
    uint8_t* view = nullptr;
};

TEST_F(LinePair, MessagesAndRingItemsCrossAsTheyWereSent) {
    const Bytes bytes = bytesOf({1, 2, 3, 4, 5});
    ASSERT_TRUE(helper.send(Kind::Reply, Op::Save, 7, 0, bytes));
    Message got;
    ASSERT_EQ(receiveOnModule(&got), Received::Message);
    EXPECT_EQ(got.op(), Op::Save);
    EXPECT_EQ(got.header.result, 7);
    EXPECT_EQ(vectorOf(got.payload), vectorOf(bytes));
    // The ring's items, whatever their length, come out whole and in order.
    for (size_t n : {size_t(0), size_t(1), size_t(5), size_t(17)}) {
        Bytes item;
        item.resize(n);
        for (size_t i = 0; i < n; ++i) item.data()[i] = uint8_t(n + i);
        ASSERT_TRUE(helper.pushRingItem(uint32_t(RingEvent + n), item));
    }
    Bytes ring;
    ASSERT_EQ(module.takeRing(&ring), RingTake::Items);
    PayloadReader items(ring);
    uint32_t what = 0;
    PayloadReader item(nullptr, 0);
    bool broken = true;
    for (size_t n : {size_t(0), size_t(1), size_t(5), size_t(17)}) {
        ASSERT_TRUE(Line::nextRingItem(items, &what, &item, &broken));
        EXPECT_EQ(what, uint32_t(RingEvent + n));
        ASSERT_EQ(item.left(), n);
        for (size_t i = 0; i < n; ++i) EXPECT_EQ(item.view(1)[0], uint8_t(n + i));
    }
    EXPECT_FALSE(Line::nextRingItem(items, &what, &item, &broken));
    EXPECT_FALSE(broken);
    EXPECT_EQ(module.takeRing(&ring), RingTake::Empty);
}

TEST_F(LinePair, AMessageLargerThanTheBufferTravelsInASectionTheModuleMakes) {
    Bytes big;
    ASSERT_TRUE(big.resize(3 * kBufferSize + 5));
    for (size_t i = 0; i < big.size(); ++i) big.data()[i] = uint8_t(i * 7);
    // The module's own: a section made for it and handed over.
    ASSERT_TRUE(module.send(Kind::Request, Op::Load, 0, 0, big));
    Message got;
    ASSERT_EQ(helper.receive(Deadline::after(1000), &got, Pump::None), Received::Message);
    EXPECT_NE(got.header.large, 0u);
    EXPECT_TRUE(vectorOf(got.payload) == vectorOf(big));
    // The helper's: it asks for room, which the module gives while it waits for the reply.
    struct Sender {
        Line* line;
        const Bytes* payload;
        bool sent;
        static DWORD WINAPI run(void* p) {
            auto* s = static_cast<Sender*>(p);
            s->sent = s->line->send(Kind::Reply, Op::Save, 0, 0, *s->payload);
            return 0;
        }
    } sender{&helper, &big, false};
    UniqueHandle thread(CreateThread(nullptr, 0, &Sender::run, &sender, 0, nullptr));
    ASSERT_TRUE(thread);
    ASSERT_EQ(receiveOnModule(&got, 5000), Received::Message);
    WaitForSingleObject(thread.get(), 5000);
    EXPECT_TRUE(sender.sent);
    EXPECT_EQ(got.op(), Op::Save);
    EXPECT_TRUE(vectorOf(got.payload) == vectorOf(big));
    EXPECT_EQ(module.takeRefusedRoom(), 0u);
}

// What a broken helper may ask or claim: the module answers within its deadline,
// reads nothing outside what it made, and says what broke.
TEST_F(LinePair, WhatABrokenHelperClaimsIsRefused) {
    Message got;
    // More than the buffer holds.
    ASSERT_TRUE(helper.send(Kind::Reply, Op::Save, 0, 0, bytesOf({1, 2, 3})));
    inFlight().bytes = kBufferSize;
    EXPECT_EQ(receiveOnModule(&got), Received::Broken);
    // A large message without the room the module gave, or larger than it.
    ASSERT_TRUE(helper.send(Kind::Reply, Op::Save, 0, 0, bytesOf({1, 2, 3})));
    inFlight().large = 77;
    inFlight().bytes = 0xFFFFFFF0u;
    EXPECT_EQ(receiveOnModule(&got), Received::Broken);
    // A kind the module never receives.
    ASSERT_TRUE(helper.send(Kind::Request, Op::Create, 0, 0, Bytes()));
    EXPECT_EQ(receiveOnModule(&got), Received::Broken);
    // Room past what a message may carry: refused, and the module says how much was asked.
    Bytes call;
    PayloadWriter w(call);
    encode(w, RoomCall{kMaxMessageBytes + 1});
    ASSERT_TRUE(helper.send(Kind::Callback, Op::Room, 0, 0, call));
    EXPECT_EQ(receiveOnModule(&got, 200), Received::TimedOut);
    EXPECT_EQ(module.takeRefusedRoom(), kMaxMessageBytes + 1);
    ASSERT_EQ(helper.receive(Deadline::after(1000), &got, Pump::None), Received::Message);
    EXPECT_EQ(got.op(), Op::Room);
    EXPECT_EQ(got.header.result, E_OUTOFMEMORY);
    // A section header the helper wrote over: nothing more is read.
    ASSERT_TRUE(helper.send(Kind::Reply, Op::Save, 0, 0, bytesOf({1})));
    header().magic = 0x66666666;
    EXPECT_EQ(receiveOnModule(&got), Received::Broken);
    EXPECT_NE(std::string(module.brokenBy()).find("wrote over"), std::string::npos);
}

TEST_F(LinePair, AWaitEndsAtItsDeadline) {
    Message got;
    const DWORD started = GetTickCount();
    EXPECT_EQ(receiveOnModule(&got, 300), Received::TimedOut);
    const DWORD took = GetTickCount() - started;
    EXPECT_GE(took + 20, 300u);
    EXPECT_LT(took, 1500u);
}

// Each row: what a broken helper writes, after one good ring item was pushed. The module
// reads the writer's position once, takes nothing from a ring that lies and drops what
// it held; the line still carries messages afterwards.
TEST_F(LinePair, WhatABrokenHelperWritesIntoTheRingIsNeverFollowedOutOfIt) {
    struct Row {
        const char* what;
        std::function<void(SectionHeader&, uint8_t* ring)> breakIt;
        RingTake take;
    };
    const Row rows[] = {
        {"ring written far past what it holds", [](SectionHeader& h, uint8_t*) { h.ringWritten += 0x7FFFFFF0u; }, RingTake::Broken},
        {"ring written back before what was read", [](SectionHeader& h, uint8_t*) { h.ringWritten -= 64; }, RingTake::Broken},
        {"the module's read position moved", [](SectionHeader& h, uint8_t*) { h.ringRead += 4096; }, RingTake::Items},
        {"an item longer than the ring", [](SectionHeader&, uint8_t* ring) { reinterpret_cast<RingItem*>(ring)->bytes = 0xFFFFFFF0u; }, RingTake::Items},
        {"an item shorter than its header", [](SectionHeader&, uint8_t* ring) { reinterpret_cast<RingItem*>(ring)->bytes = 4; }, RingTake::Items},
    };
    uint32_t at = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Bytes item;
        item.resize(12);
        std::memset(item.data(), 0xAB, 12);
        ASSERT_TRUE(helper.pushRingItem(RingEvent, item));
        row.breakIt(header(), view + kRingAt + at % kRingSize);
        Bytes ring;
        const RingTake took = module.takeRing(&ring);
        EXPECT_EQ(took, row.take);
        EXPECT_LE(ring.size(), kRingSize);
        if (took == RingTake::Items) {
            PayloadReader items(ring);
            uint32_t what = 0;
            PayloadReader one(nullptr, 0);
            bool broken = false;
            const bool first = Line::nextRingItem(items, &what, &one, &broken);
            // A lying item is not followed: either it is whole, or the rest is refused.
            if (first) EXPECT_EQ(one.left(), 12u);
            EXPECT_EQ(first, !broken);
        }
        EXPECT_EQ(module.takeRing(&ring), RingTake::Empty);
        // The writer starts again from where the module now reads.
        header().ringWritten = header().ringRead;
        at = header().ringWritten;
        ASSERT_TRUE(helper.send(Kind::Reply, Op::Load, 1, 0, bytesOf({9, 9})));
        Message got;
        ASSERT_EQ(receiveOnModule(&got), Received::Message);
        EXPECT_EQ(vectorOf(got.payload), (std::vector<uint8_t>{9, 9}));
    }
}

// Every fixed shape arrives whole with nothing after it; anything else does not decode.
TEST(Messages, AFixedShapeDecodesOnlyWhole) {
    Bytes bytes;
    PayloadWriter w(bytes);
    encode(w, AttachPageReply{0x1234, 0x5678});
    AttachPageReply got{0xCAFECAFE, 0xCAFECAFE};
    PayloadReader whole(bytes);
    ASSERT_TRUE(decode(whole, &got));
    EXPECT_EQ(got.thread, 0x1234u);
    EXPECT_EQ(got.frame, 0x5678u);
    PayloadReader shortOne(bytes.data(), bytes.size() - 1);
    EXPECT_FALSE(decode(shortOne, &got));
    bytes.resize(bytes.size() + 1);
    PayloadReader longer(bytes);
    EXPECT_FALSE(decode(longer, &got));
    Nothing none;
    PayloadReader some(bytes);
    EXPECT_FALSE(decode(some, &none));
    PayloadReader empty(nullptr, 0);
    EXPECT_TRUE(decode(empty, &none));
}

// Records with the blocks they carry: what crosses comes out the same; a batch cut
// short or with bytes after it adds nothing and makes no block.
TEST(Messages, RecordsCrossWithTheirBlocksAndABrokenBatchMakesNothing) {
    EventListObject in, out;
    MfxEvent note{};
    note.type = MfxNote;
    note.data[0] = 60;
    in.add(&note);
    MfxEvent sysex{};
    sysex.type = MfxSysex;
    SysexHandle block = 0;
    ASSERT_EQ(sysexAllocator().create(6, &block), S_OK);
    uint8_t* data = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(sysexAllocator().getData(block, &data, &size), S_OK);
    const uint8_t message[] = {0xF0, 1, 2, 3, 4, 0xF7};
    std::memcpy(data, message, sizeof message);
    mfxdata::setBlockHandle(sysex, block);
    in.add(&sysex);
    Bytes bytes;
    PayloadWriter w(bytes);
    encode(w, FilterEventsRequest{5, 9, &in});
    ASSERT_TRUE(w.ok());
    FilterEventsRequest got{0, 0, &out};
    PayloadReader r(bytes);
    ASSERT_TRUE(decode(r, &got));
    EXPECT_EQ(got.first, 5);
    EXPECT_EQ(got.last, 9);
    int32_t count = 0;
    out.count(&count);
    ASSERT_EQ(count, 2);
    MfxEvent copied{};
    ASSERT_EQ(out.get(1, &copied), S_OK);
    ASSERT_NE(mfxdata::blockHandle(copied), block);
    ASSERT_EQ(sysexAllocator().getData(mfxdata::blockHandle(copied), &data, &size), S_OK);
    EXPECT_EQ(std::vector<uint8_t>(data, data + size), std::vector<uint8_t>(message, message + sizeof message));
    out.clear();
    in.clear();

    const size_t before = sysexAllocator().liveCount();
    for (int cut : {1, 3, -1}) {
        SCOPED_TRACE(cut);
        Bytes broken;
        broken.assign(bytes.data(), bytes.size());
        if (cut > 0)
            broken.resize(bytes.size() - size_t(cut));
        else
            broken.resize(bytes.size() + 4);
        FilterEventsRequest again{0, 0, &out};
        PayloadReader cutReader(broken);
        EXPECT_FALSE(decode(cutReader, &again));
        out.count(&count);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(sysexAllocator().liveCount(), before);
    }
}

}  // namespace

namespace {

using ipc::Pacer;

// The real-time lane's waiting, driven on a made-up clock of microseconds.
class PacerTest : public ::testing::Test {
protected:
    Pacer pacer{1000000};
    Pacer::Way at(int64_t now, int64_t* until = nullptr) {
        int64_t ignored = 0;
        return pacer.way(now, until ? until : &ignored);
    }
};

TEST_F(PacerTest, SleepsUntilCallsComeThenLearnsThePeriodAndIsAwakeWhenTheNextIsDue) {
    EXPECT_EQ(at(1000), Pacer::Way::Sleep);
    // Blocks every 2 ms, each with a second call soon after (a loop's notice, say).
    int64_t t = 1000;
    for (int i = 0; i < 20; ++i, t += 2000) {
        pacer.arrived(t, true);
        pacer.arrived(t + 30, true);
    }
    t -= 2000;
    EXPECT_EQ(pacer.period(), 2000);
    int64_t until = 0;
    // Right after a block: a nap, never past the point where it must be awake.
    ASSERT_EQ(at(t + 100, &until), Pacer::Way::Nap);
    EXPECT_LE(until, t + 2000 - pacer.lead());
    EXPECT_LE(until - (t + 100), 500);
    // Just before the next is due, and a little past it: awake.
    EXPECT_EQ(at(t + 2000 - pacer.lead() / 2, &until), Pacer::Way::Spin);
    EXPECT_GT(until, t + 2000);
    EXPECT_EQ(at(t + 2100), Pacer::Way::Spin);
    // A host that skipped a block is expected a period later; one that stopped, not at all.
    EXPECT_EQ(at(t + 4000 - pacer.lead() / 2), Pacer::Way::Spin);
    EXPECT_EQ(at(t + 3000), Pacer::Way::Nap);
    EXPECT_EQ(at(t + 30000), Pacer::Way::Sleep);
}

TEST_F(PacerTest, ABlockThatFindsItAsleepOrNapsThatRunOverMakeItWakeEarlier) {
    int64_t t = 0;
    for (int i = 0; i < 10; ++i, t += 10000) pacer.arrived(t, true);
    const int64_t steady = pacer.lead();
    // Naps ending 300 us late: awake at least twice that early.
    pacer.napped(t, t + 300);
    pacer.arrived(t, true);
    EXPECT_GE(pacer.lead(), 600);
    // A block 1 ms early, found asleep: awake at least that early from then on.
    t += 10000 - 1000;
    pacer.arrived(t, false);
    EXPECT_GE(pacer.lead(), 1000);
    EXPECT_GT(pacer.lead(), steady);
    EXPECT_LE(pacer.lead(), pacer.period() / 2);
    // A module's warning that a call comes keeps it awake a while, whatever the schedule.
    EXPECT_EQ(at(t + 200000), Pacer::Way::Sleep);
    pacer.warned(t + 200000);
    EXPECT_EQ(at(t + 201000), Pacer::Way::Spin);
}

}  // namespace
