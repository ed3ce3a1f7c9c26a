// The line to a helper process, with the helper's side played here: a helper is code the
// module does not trust, and may write anything into the section they share.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <functional>

#include "channel/Channel.h"
#include "channel/RecordBatch.h"
#include "services/SysexAllocator.h"

namespace {

using namespace channel;

class ChannelPair : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(module.create());
        ASSERT_TRUE(helper.open(module.name()));
        // The section as the helper sees it, to write into as a broken helper would.
        section = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, (module.name() + "-s").c_str());
        ASSERT_NE(section, nullptr);
        view = static_cast<uint8_t*>(MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, 0));
        ASSERT_NE(view, nullptr);
    }
    void TearDown() override {
        if (view) UnmapViewOfFile(view);
        if (section) CloseHandle(section);
    }
    SectionHeader& header() { return *reinterpret_cast<SectionHeader*>(view); }

    Channel module, helper;
    HANDLE section = nullptr;
    uint8_t* view = nullptr;
};

TEST_F(ChannelPair, AMessageAndARingItemCrossAsTheyWereSent) {
    const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5};
    ASSERT_TRUE(helper.send(Kind::Reply, Op::Save, 7, 0, bytes));
    Message got;
    ASSERT_EQ(module.receive(1000, &got, false), Received::Message);
    EXPECT_EQ(got.op(), Op::Save);
    EXPECT_EQ(got.header.result, 7);
    EXPECT_EQ(got.payload, bytes);
    ASSERT_TRUE(helper.pushRingItem(RingEvent, bytes));
    uint32_t what = 0;
    std::vector<uint8_t> item;
    ASSERT_TRUE(module.popRingItem(&what, &item));
    EXPECT_EQ(what, uint32_t(RingEvent));
    EXPECT_EQ(std::vector<uint8_t>(item.begin(), item.begin() + 5), bytes);
    EXPECT_FALSE(module.popRingItem(&what, &item));
}

// Each row: what a broken helper writes, after one good ring item was pushed. The module
// reads nothing outside the section, takes no item from a ring that lies, and the line
// still carries messages afterwards.
TEST_F(ChannelPair, WhatABrokenHelperWritesIntoTheSectionIsNeverFollowedOutOfIt) {
    struct Row {
        const char* what;
        std::function<void(SectionHeader&, uint8_t* ring)> breakIt;
    };
    const Row rows[] = {
        {"ring written far past what it holds", [](SectionHeader& h, uint8_t*) { h.ringWritten = h.ringRead + 0x7FFFFFF0u; }},
        {"ring read past written", [](SectionHeader& h, uint8_t*) { h.ringRead = h.ringWritten + 64; }},
        {"an item longer than the ring", [](SectionHeader&, uint8_t* ring) { reinterpret_cast<RingItem*>(ring)->bytes = 0xFFFFFFF0u; }},
        {"an item shorter than its header", [](SectionHeader&, uint8_t* ring) { reinterpret_cast<RingItem*>(ring)->bytes = 4; }},
        {"offsets moved off the section", [](SectionHeader& h, uint8_t*) { h.ringOffset = h.bufferOffset = 0xFFFFF000u; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        header().ringRead = header().ringWritten = 0;
        header().ringOffset = sizeof(SectionHeader);
        header().bufferOffset = sizeof(SectionHeader) + kRingSize;
        ASSERT_TRUE(helper.pushRingItem(RingEvent, std::vector<uint8_t>(12, 0xAB)));
        row.breakIt(header(), view + sizeof(SectionHeader));
        uint32_t what = 0xCAFECAFE;
        std::vector<uint8_t> item;
        if (module.popRingItem(&what, &item)) EXPECT_LE(item.size(), kRingSize);
        EXPECT_FALSE(module.popRingItem(&what, &item));
        ASSERT_TRUE(helper.send(Kind::Reply, Op::Load, 1, 0, {9, 9}));
        Message got;
        ASSERT_EQ(module.receive(1000, &got, false), Received::Message);
        EXPECT_EQ(got.payload, (std::vector<uint8_t>{9, 9}));
    }
}

TEST_F(ChannelPair, AMessageThatClaimsMoreThanItsPlaceHoldsIsRefused) {
    ASSERT_TRUE(helper.send(Kind::Reply, Op::Save, 0, 0, {1, 2, 3}));
    reinterpret_cast<MessageHeader*>(view + sizeof(SectionHeader) + kRingSize)->bytes = kBufferSize;
    Message got;
    EXPECT_EQ(module.receive(1000, &got, false), Received::Broken);
    ASSERT_TRUE(helper.send(Kind::Reply, Op::Save, 0, 0, {1, 2, 3}));
    MessageHeader& h = *reinterpret_cast<MessageHeader*>(view + sizeof(SectionHeader) + kRingSize);
    h.bigSection = 77;  // a section of its own that does not exist
    h.bytes = 0xFFFFFFF0u;
    EXPECT_EQ(module.receive(1000, &got, false), Received::Broken);
}

TEST(RecordBatch, ABatchCutShortGivesBackTheBlocksItMade) {
    // Three sysex records whose blocks follow them; the last block's bytes are cut off.
    std::vector<uint8_t> payload;
    PayloadWriter w(payload);
    w.u32(3);
    for (int i = 0; i < 3; ++i) {
        MfxEvent record{};
        record.type = MfxSysex;
        record.channel = 0xFF;
        w.bytes(&record, sizeof record);
    }
    for (int i = 0; i < 3; ++i) {
        w.u32(6);
        w.u32(1);
        const uint8_t bytes[] = {0xF0, 1, 2, 3, 4, 0xF7};
        w.bytes(bytes, i < 2 ? sizeof bytes : 2);
    }
    const size_t before = sysexAllocator().liveCount();
    PayloadReader r(payload);
    std::vector<MfxEvent> records(1);
    EXPECT_FALSE(readRecords(r, &sysexAllocator(), &records));
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(sysexAllocator().liveCount(), before);
}

}  // namespace
