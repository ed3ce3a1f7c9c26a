/*
 * Unit tests for the validator's parts, each checked in isolation. They cover malformedEvent's
 * verdict on single events, NoteBalance's count of notes left sounding and accountingProblems'
 * report on an EventStore. They also cover OutputAudit's findings on records a filter output
 * directly, the direct path's sysex blocks and event lists, the note for an unaudited filter, and
 * peArchitecture's reading of a file header. Most tests run a table of rows against a fresh object
 * and check that an expected phrase appears in the returned text.
 */
#include <gtest/gtest.h>

#include "DirectBlocks.h"
#include "DirectDriver.h"
#include "DirectEventList.h"
#include "EventStore.h"
#include "Scan.h"
#include "Validate.h"
#include "ValidateChecks.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

// A host event at time 0 with the given fields and optional sysex bytes.
EventData event(uint32_t kind, int32_t channel, uint32_t d1, uint32_t d2, uint32_t duration = 0,
                std::vector<uint8_t> sysex = {}) {
    EventData e = hostEvent(0, kind, channel, d1, d2, duration);
    e.sysex = sysex;
    return e;
}

TEST(Validate, OutputEventsAreJudgedWellFormedOrNot) {
    struct Row {
        EventData e;
        const char* fault;  // part of the reason, "" when well-formed
    } rows[] = {
        {event(0x90, 15, 127, 127, 10), ""},
        {event(0x80, 0, 60, 0), ""},
        {event(0xC3, 3, 5, 200), ""},  // one data byte: the second is not looked at
        {event(0xF0, -1, 0, 0, 0, {0xF0, 0x7D, 0x01, 0xF7}), ""},
        {event(0xB0, -1, 7, 100), "on channel -1"},
        {event(0xB0, 16, 7, 100), "on channel 16"},
        {event(0x90, 0, 128, 1), "with data 128 1"},
        {event(0xE0, 0, 0, 200), "with data 0 200"},
        {event(0x00, 0, 1, 2), "unknown kind 0x00"},
        {event(0xF0, -1, 0, 0, 0, {}), "no sysex message"},
        {event(0xF0, -1, 0, 0, 0, {0xF0, 0x90, 0xF7}), "no sysex message"},
        {event(0xF0, -1, 0, 0, 0, {0x7D, 0xF7}), "no sysex message"},
    };
    for (const Row& row : rows) {
        // Empty for a well-formed event; otherwise a reason in which the row's phrase must appear.
        std::string why = malformedEvent(row.e);
        if (*row.fault)
            EXPECT_NE(why.find(row.fault), std::string::npos) << why;
        else
            EXPECT_EQ(why, "");
    }
}

TEST(Validate, NotesLeftSoundingAreCounted) {
    struct Row {
        std::vector<EventData> events;
        int32_t sounding;
    } rows[] = {
        {{event(0x90, 0, 60, 100, 120)}, 0},                                      // a note with its duration
        {{event(0x90, 0, 60, 100), event(0x80, 0, 60, 0)}, 0},                   // on, off
        {{event(0x90, 0, 60, 100), event(0x90, 0, 60, 0)}, 0},                   // on, on at velocity 0
        {{event(0x90, 0, 60, 100)}, 1},                                          // on alone
        {{event(0x90, 0, 60, 100), event(0x80, 1, 60, 0)}, 1},                   // off on another channel
        {{event(0x90, 2, 60, 100), event(0x90, 2, 60, 90), event(0x80, 2, 60, 0)}, 1},
        {{event(0x80, 0, 60, 0), event(0x90, 0, 60, 100)}, 1},                   // an off before its on ends nothing
    };
    for (const Row& row : rows) {
        // A fresh balance per row, fed in order, so an off can only end an on seen before it with
        // the same channel and key.
        NoteBalance balance;
        for (const EventData& e : row.events) balance.add(e);
        EXPECT_EQ(balance.sounding(), row.sounding);
        // first() names a sounding note, and the rows expect it empty exactly when none sound.
        EXPECT_EQ(balance.first().empty(), row.sounding == 0);
    }
}

TEST(Validate, TheHostsAccountNamesEveryFault) {
    struct Row {
        void (*act)(EventStore&);
        const char* problem;  // "" for a clean account
    } rows[] = {
        {[](EventStore& s) { s.releaseEvent(s.createEvent(0x90, 60, 100, 0)); }, ""},
        {[](EventStore& s) { s.createEvent(0x90, 60, 100, 0); }, "1 events the module made were never given back"},
        {[](EventStore& s) {
             // A copy of a host note is the module's to give back, so the fault here is only the
             // second release.
             HostEvent h = s.copyEvent(s.newNote(0, 0, 60, 100, 10));
             s.releaseEvent(h);
             s.releaseEvent(h);
         },
         "1 given back twice"},
        {[](EventStore& s) { s.releaseEvent(s.newNote(0, 0, 60, 100, 10)); }, "1 host events given back by the module"},
        {[](EventStore& s) { s.outputEvent(0x7777); }, "uses of handles the host never issued"},
    };
    for (const Row& row : rows) {
        // A fresh store per row, so each account holds only that row's actions.
        EventStore store;
        row.act(store);
        std::string problems = accountingProblems(store);
        if (*row.problem)
            EXPECT_NE(problems.find(row.problem), std::string::npos) << problems;
        else
            EXPECT_EQ(problems, "");
    }
}

MfxEvent record(int32_t type, uint8_t channel, std::initializer_list<uint8_t> data) {
    // Zeroed first, so any data bytes past those listed are 0.
    MfxEvent e{};
    e.time = 7;
    e.channel = channel;
    e.type = type;
    size_t i = 0;
    for (uint8_t b : data) e.data[i++] = b;
    return e;
}

// What the filter output without the module: each kind of fault found and counted, a
// clean record not.
TEST(Validate, TheFiltersOwnOutputIsAuditedRecordByRecord) {
    struct Row {
        MfxEvent e;
        bool live, freed;  // for block records: the allocator's word on the handle
        const char* finding;  // part of the findings, "" when clean
    } rows[] = {
        {record(MfxNote, 15, {127, 127, 127}), false, false, ""},
        {record(MfxPitchWheel, 0, {0x00, 0xE0}), false, false, ""},  // -8192
        {record(MfxPitchWheel, 0, {0xFF, 0xDF}), false, false, "data bytes of 128 and above"},  // -8193
        {record(MfxShortMessage, 0xFF, {0xC0, 5, 200}), false, false, ""},  // one data byte: the second unread
        {record(MfxShortMessage, 0, {0x90, 60, 200}), false, false, "1 record with data bytes of 128 and above"},
        {record(MfxSysex, 0xFF, {}), true, false, ""},
        {record(MfxSysex, 0xFF, {}), false, false, "1 sysex handle its allocator never gave; the module dropped them"},
        {record(MfxBlock9, 0xFF, {}), false, true, "1 sysex handle that was already freed; the module dropped them"},
        {record(0x77, 0, {}), false, false, "1 record of unknown type (the first: type 119"},
        {record(MfxController, 16, {7, 100}), false, false, "1 record on channels above 15"},
        {record(MfxNote, 0, {60, 128, 0}), false, false, "1 record with data bytes of 128 and above"},
    };
    for (const Row& row : rows) {
        OutputAudit audit;
        // live and freed are what the allocator would report for a block record's handle. A handle
        // that is neither was never given out.
        audit.see(row.e, row.live, row.freed);
        EXPECT_EQ(audit.clean(), !*row.finding) << audit.findings();
        // Searching for an empty string always matches, so for clean rows only the clean() check
        // above decides.
        EXPECT_NE(audit.findings().find(row.finding), std::string::npos) << audit.findings();
    }
    OutputAudit many;
    // Twelve never-given handles and one freed one are counted per kind, worded in plural or
    // singular to match, and joined with "; ".
    for (int i = 0; i < 12; ++i) many.see(record(MfxSysex, 0xFF, {}), false, false);
    many.see(record(MfxSysex, 0xFF, {}), false, true);
    EXPECT_EQ(many.findings(),
              "the filter output 12 sysex handles its allocator never gave; the module dropped them; "
              "the filter output 1 sysex handle that was already freed; the module dropped them");
}

// The lists and blocks of the filter driven without the module: blocks shaped as the
// module shapes them, named by their address, and each freed once however often a list
// names it.
TEST(Validate, TheDirectPathsBlocksAreShapedAsTheModulesAndFreedOnce) {
    // The blocks are shared, so the test compares against the live count it starts with rather
    // than zero.
    DirectBlocks& blocks = directBlocks();
    const size_t before = blocks.liveCount();
    SysexHandle block = 0xCAFECAFE;
    ASSERT_EQ(blocks.create(5, &block), S_OK);
    // The handle is the block's own address, so its header can be read through it directly.
    const SysexBlock* header = reinterpret_cast<const SysexBlock*>(uintptr_t(block));
    EXPECT_EQ(header->magic, SysexBlock::Magic);
    EXPECT_EQ(header->size, 5u);
    uint8_t* data = nullptr;
    uint32_t size = 0xCAFECAFE;
    ASSERT_EQ(blocks.getData(block, &data, &size), S_OK);
    EXPECT_EQ(data, header->data);
    EXPECT_EQ(size, 5u);
    std::memcpy(data, "\xF0\x01\x02\x03\xF7", 5);
    SysexHandle grown = 0xCAFECAFE;
    // Resizing returns a new handle that holds the first 5 bytes; the old block is not freed by
    // it.
    ASSERT_EQ(blocks.resize(block, 9, &grown), S_OK);
    ASSERT_EQ(blocks.getData(grown, &data, &size), S_OK);
    EXPECT_EQ(size, 9u);
    EXPECT_EQ(std::memcmp(data, "\xF0\x01\x02\x03\xF7", 5), 0);
    EXPECT_TRUE(blocks.isValid(block)) << "the old block stays the filter's to free";
    SysexHandle none = 0xCAFECAFE;
    // An unknown handle is refused and the output handle is left untouched.
    EXPECT_EQ(blocks.resize(0x1234, 4, &none), E_INVALIDARG);
    EXPECT_EQ(none, 0xCAFECAFEu);
    EXPECT_EQ(blocks.create(0xFFFFFFFFu, &none), E_OUTOFMEMORY);

    {
        DirectEventList list;
        MfxEvent e = record(MfxSysex, 0xFF, {});
        mfxdata::setBlockHandle(e, block);
        // The list gets the same record twice, one record with a handle the blocks never issued,
        // and one for the resized block. By the end of the list's scope, each issued block has
        // been freed once.
        list.add(&e);
        list.add(&e);  // a filter that repeats a record
        mfxdata::setBlockHandle(e, 0x1234);  // one the blocks never gave
        list.add(&e);
        mfxdata::setBlockHandle(e, grown);
        list.add(&e);
        MfxEvent out = record(MfxNote, 0, {0xCA, 0xFE, 0xCA});
        // Only indices 0 to 3 exist. An out-of-range get fails and leaves the record as it was.
        EXPECT_EQ(list.get(4, &out), E_UNEXPECTED);
        EXPECT_EQ(out.data[0], 0xCA);
        IMfxSysexAllocator* given = nullptr;
        EXPECT_EQ(list.allocator(&given), S_OK);
        EXPECT_EQ(given, static_cast<IMfxSysexAllocator*>(&blocks));
        void* asSecond = nullptr;
        // The list answers for the second list interface with the same pointer it has as
        // IMfxEventList.
        EXPECT_EQ(list.QueryInterface(mfxid::IMfxEventList2, &asSecond), S_OK);
        EXPECT_EQ(asSecond, static_cast<IMfxEventList*>(&list));
        list.clear();
        EXPECT_EQ(list.size(), 0);
    }
    // Once the list's scope has ended, both blocks are freed and the live count is back where it
    // began. A further free of the block reports false.
    EXPECT_FALSE(blocks.isValid(block));
    EXPECT_FALSE(blocks.isValid(grown));
    EXPECT_EQ(header->magic, SysexBlock::FreedMagic) << "a stale reader sees the block freed";
    EXPECT_EQ(blocks.liveCount(), before);
    EXPECT_FALSE(blocks.free(block));

    DirectShortEventList live;
    void* wrong = reinterpret_cast<void*>(uintptr_t(0xCAFECAFE));
    // The short list does not answer for IMfxEventList, and it clears the out pointer when it
    // refuses.
    EXPECT_EQ(live.QueryInterface(mfxid::IMfxEventList, &wrong), E_NOINTERFACE);
    EXPECT_EQ(wrong, nullptr);
}

// A filter the validator can't create in its own process: the check's line says its output
// went unaudited, and why.
TEST(Validate, AFilterNotMadeHereIsSaidToGoUnaudited) {
    // The bridged server is given the architecture opposite to this build's, which this process
    // cannot load.
    const bool wide = sizeof(void*) == 8;
    FilterHosting bridged;
    bridged.kind = Hosting::Bridged;
    bridged.arch = wide ? BinaryArch::X86 : BinaryArch::X64;
    EXPECT_EQ(unauditedNote(bridged), std::string("the filter's own output was not audited: its server is a ") +
                                          (wide ? "32-bit DLL, which this 64-bit" : "64-bit DLL, which this 32-bit") +
                                          " validator cannot load");
    // With no hosting kind set, the note says the filter could not be created in the validator's
    // process.
    EXPECT_EQ(unauditedNote(FilterHosting()),
              "the filter's own output was not audited: it could not be created in the validator's process");
}

// Path of a file in the running executable's folder. If the path has no separator, npos + 1 wraps
// to 0 and the bare file name is returned.
std::string beside(const char* file) {
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string p(path);
    return p.substr(0, p.find_last_of("\\/") + 1) + file;
}

// scan reads a server file's machine from its PE header.
TEST(Scan, TheServerFilesArchitectureComesFromItsHeader) {
    const std::string mine = sizeof(void*) == 8 ? "x64" : "x86";
    const std::string text = beside("scan-not-a-dll.txt");
    // A file that starts with the "MZ" signature but is cut short, so a truncated header must read
    // as not a DLL.
    FILE* f = std::fopen(text.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("MZ but nothing after", f);
    std::fclose(f);
    struct Row {
        std::string path;
        std::string architecture;
    } rows[] = {
        {beside("transpose.dll"), mine},
        {beside("palisander.dll"), mine},
        {beside("palisander-host.exe"), "not a DLL"},  // a PE file, but a program
        {text, "not a DLL"},
        {beside("no-such-file.dll"), "not a DLL"},
    };
    // The two DLLs next to the test executable are expected to match this build's machine. A
    // program, a truncated file and a missing file all give "not a DLL".
    for (const Row& row : rows) EXPECT_EQ(peArchitecture(row.path), row.architecture) << row.path;
    // Removes the scratch file; each run writes it again.
    DeleteFileA(text.c_str());
}

}  // namespace
