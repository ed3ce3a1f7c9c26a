/*
 * Tests parseOptions, which turns a command line split into words into an Options record holding
 * one command and its settings, or refuses it with a one-line reason and leaves the record alone.
 * The words helper splits on spaces so each case can be written as a single string. The tables
 * cover each command's options and defaults, help and version lines, the units accepted for times
 * and periods, live MIDI bytes with @ times, and the error text for each kind of bad line;
 * splitMessages is tested apart for running status and message lengths.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "Options.h"

namespace {

// Splits on single spaces only, with no quoting; runs of spaces collapse, e.g. " a  b" gives {"a",
// "b"}.
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::string w;
    for (char c : line) {
        if (c == ' ') {
            // The emptiness check drops the empty words that leading or repeated spaces would
            // give.
            if (!w.empty()) out.push_back(w);
            w.clear();
        } else {
            w += c;
        }
    }
    if (!w.empty()) out.push_back(w);
    return out;
}

TEST(Options, RenderTakesItsOptions) {
    Options o;
    std::string error;
    // --loop takes start:length:times, so 960:1920:3 gives a start of 960, a length of 1920 and 3
    // times.
    ASSERT_TRUE(parseOptions(words("render in.mid out.mid --filter Echo --block 240 --state a.bin "
                                   "--save-state b.bin --loop 960:1920:3 --module m.dll"),
                             o, error))
        << error;
    EXPECT_EQ(o.command, Command::Render);
    EXPECT_EQ(o.input, "in.mid");
    EXPECT_EQ(o.output, "out.mid");
    EXPECT_EQ(o.filter, "Echo");
    EXPECT_EQ(o.block, 240);
    EXPECT_EQ(o.stateIn, "a.bin");
    EXPECT_EQ(o.stateOut, "b.bin");
    EXPECT_TRUE(o.loop);
    EXPECT_EQ(o.loopStart, 960);
    EXPECT_EQ(o.loopLength, 1920);
    EXPECT_EQ(o.loopTimes, 3);
    EXPECT_EQ(o.modulePath, "m.dll");
}

TEST(Options, DefaultsWhereNothingIsSaid) {
    Options o;
    std::string error;
    ASSERT_TRUE(parseOptions(words("render a.mid b.mid --filter {9903D2BF-28DE-43E5-9BA5-E6F4DA667FB7}"), o, error));
    // A block of 0 means none was given; an explicit --block 0 is refused in the bad-line table.
    EXPECT_EQ(o.block, 0);
    EXPECT_FALSE(o.loop);
    EXPECT_FALSE(o.tailSet);
    EXPECT_TRUE(o.stateIn.empty());
    // The same record is parsed again; bench supplies its own filter and event-count defaults.
    ASSERT_TRUE(parseOptions(words("bench"), o, error));
    EXPECT_EQ(o.filter, "Transpose");
    EXPECT_EQ(o.events, 1000000);
    ASSERT_TRUE(parseOptions(words("list --json"), o, error));
    EXPECT_TRUE(o.json);
    // An empty line asks for help rather than failing.
    ASSERT_TRUE(parseOptions({}, o, error));
    EXPECT_EQ(o.command, Command::Help);
}

TEST(Options, ValidateScanAndForget) {
    Options o;
    std::string error;
    // The value after --json is the report destination, here "-".
    ASSERT_TRUE(parseOptions(
                    words("validate --filter Echo --level 10 --seed 7 --repeat 3 --timeout-ms 500 --call-limit-ms 40 --json -"),
                    o, error))
        << error;
    EXPECT_EQ(o.command, Command::Validate);
    EXPECT_EQ(o.level, 10);
    EXPECT_EQ(o.seed, 7u);
    EXPECT_EQ(o.repeat, 3);
    EXPECT_EQ(o.timeoutMs, 500);
    EXPECT_EQ(o.callLimitMs, 40);
    EXPECT_EQ(o.report, "-");
    ASSERT_TRUE(parseOptions(words("validate --filter Echo"), o, error));
    // Without --level and --call-limit-ms, validate uses 5 and 250.
    EXPECT_EQ(o.level, 5);
    EXPECT_EQ(o.callLimitMs, 250);
    ASSERT_TRUE(parseOptions(words("bench --against old\\palisander.dll --repeats 3"), o, error)) << error;
    EXPECT_EQ(o.against, "old\\palisander.dll");
    EXPECT_EQ(o.repeats, 3);
    // The report set to "-" by an earlier parse is empty again, so values do not carry over from a
    // previous parse into this record.
    EXPECT_TRUE(o.report.empty());
    ASSERT_TRUE(parseOptions(words("forget --all"), o, error));
    EXPECT_TRUE(o.all);
    ASSERT_TRUE(parseOptions(words("scan --json"), o, error));
    EXPECT_TRUE(o.json);
}

TEST(Options, PacedBench) {
    Options o;
    std::string error;
    ASSERT_TRUE(parseOptions(words("bench --isolated"), o, error)) << error;
    EXPECT_EQ(o.periodMicros, 0);  // back to back
    EXPECT_EQ(o.calls, 5000);
    EXPECT_EQ(o.duringSaveMs, 0);
    struct Row {
        const char* period;
        int64_t micros;
    } periods[] = {{"2", 2000}, {"1.333", 1333}, {"10ms", 10000}, {"0.1", 100}, {"1s", 1000000}};
    for (const Row& row : periods) {
        ASSERT_TRUE(parseOptions(words(std::string("bench --isolated --period ") + row.period), o, error)) << error;
        EXPECT_EQ(o.periodMicros, row.micros) << row.period;
    }
    ASSERT_TRUE(parseOptions(words("bench --isolated --period 2 --calls 20000 --during-save 1000 --filter "
                                   "{A7F1D0C0-5A1B-4E6C-9D3E-0000000000F1} --against old\\palisander.dll"),
                             o, error))
        << error;
    EXPECT_EQ(o.calls, 20000);
    EXPECT_EQ(o.duringSaveMs, 1000);
    EXPECT_EQ(o.against, "old\\palisander.dll");
    EXPECT_TRUE(o.isolated);
}

// Each command tells its own options; the whole program's help lists the commands.
TEST(Options, HelpIsPerCommand) {
    // Each row pairs a line with a word its help must contain: --help, -h and "help X" each give
    // that command's help, while an empty line or a bare --help gives the program's, which lists
    // the commands.
    struct Row {
        const char* line;
        const char* says;
    } rows[] = {{"render --help", "--loop"}, {"help validate", "--timeout-ms"}, {"editor -h", "--screenshot"},
                {"", "forget"},              {"--help", "render"}};
    for (const Row& row : rows) {
        Options o;
        std::string error;
        ASSERT_TRUE(parseOptions(words(row.line), o, error)) << row.line;
        EXPECT_EQ(o.command, Command::Help) << row.line;
        EXPECT_NE(o.helpText.find(row.says), std::string::npos) << row.line << ": " << o.helpText;
    }
}

// --version stands alone, as --help does; after a command it is no option of that command.
TEST(Options, VersionStandsAlone) {
    Options o;
    std::string error;
    ASSERT_TRUE(parseOptions(words("--version"), o, error)) << error;
    EXPECT_EQ(o.command, Command::Version);
    // Anything after --version makes the line fail, with this exact error text.
    EXPECT_FALSE(parseOptions(words("--version list"), o, error));
    EXPECT_EQ(error, "--version takes nothing after it");
    // After a command, --version is an unknown option of that command.
    EXPECT_FALSE(parseOptions(words("list --version"), o, error));
    EXPECT_EQ(error, "unknown option --version for list");
    // The line the installer's test and a musician read: program, dotted release, architecture.
    const std::string line = versionLine();
    const std::string arch = sizeof(void*) == 8 ? "x64" : "x86";
    ASSERT_EQ(line.rfind("palisander-host ", 0), 0u) << line;
    EXPECT_EQ(line.substr(line.size() - arch.size() - 3), " (" + arch + ")") << line;
    // 16 is the length of the prefix checked above and 3 counts the " (" and ")" around the
    // architecture, so release is what lies between, e.g. three numbers joined by two dots.
    const std::string release = line.substr(16, line.size() - 16 - arch.size() - 3);
    EXPECT_EQ(std::count(release.begin(), release.end(), '.'), 2) << release;
    EXPECT_EQ(release.find_first_not_of("0123456789."), std::string::npos) << release;
}

TEST(Options, LiveAndEditor) {
    Options o;
    std::string error;
    struct Timed {
        const char* line;
        std::vector<int64_t> micros;  // of each message
        std::vector<uint8_t> bytes;   // status and data of each, in turn
    } timed[] = {
        {"90 3C 64 803C00", {0, 0}, {0x90, 0x3C, 0x64, 0x80, 0x3C, 0x00}},
        {"@0 90 3C 64 @480ms 80 3C 00", {0, 480000}, {0x90, 0x3C, 0x64, 0x80, 0x3C, 0x00}},
        {"C1 05 @1.5s B0 07 7F @1500 B0 3C 00 E0 00 40", {0, 1500000, 1500000, 1500000},
         {0xC1, 0x05, 0x00, 0xB0, 0x07, 0x7F, 0xB0, 0x3C, 0x00, 0xE0, 0x00, 0x40}},
    };
    // A message with no @ before it is at 0, and a time holds for every later message until the
    // next @; a bare @1500 is milliseconds, giving 1500000. Hex bytes may run together, as
    // "803C00", and a one-data-byte message such as C1 05 gets a data2 of 0.
    for (const Timed& row : timed) {
        ASSERT_TRUE(parseOptions(words(std::string("live --filter Transpose ") + row.line), o, error)) << error;
        std::vector<int64_t> micros;
        std::vector<uint8_t> bytes;
        for (const TimedMessage& m : o.messages) {
            micros.push_back(m.micros);
            bytes.insert(bytes.end(), {m.status, m.data1, m.data2});
        }
        EXPECT_EQ(micros, row.micros) << row.line;
        EXPECT_EQ(bytes, row.bytes) << row.line;
    }
    // Without --for, liveFor is -1.
    EXPECT_EQ(o.liveFor, -1);
    EXPECT_FALSE(o.json);
    // Options may come before the MIDI bytes on a live line.
    ASSERT_TRUE(parseOptions(words("live --filter Echo --for 1.5s --json 90 3C 64"), o, error)) << error;
    EXPECT_EQ(o.liveFor, 1500000);
    EXPECT_TRUE(o.json);
    struct Tail {
        const char* text;
        Duration::Unit unit;
        int64_t micros;
        double bars;
    } tails[] = {{"0", Duration::Unit::Micros, 0, 0},
                 {"250ms", Duration::Unit::Micros, 250000, 0},
                 {"2s", Duration::Unit::Micros, 2000000, 0},
                 {"1.5bars", Duration::Unit::Bars, 0, 1.5}};
    // ms and s tails are stored in microseconds and bars as a fraction; a plain "0" is accepted as
    // zero microseconds.
    for (const Tail& t : tails) {
        ASSERT_TRUE(parseOptions(words(std::string("render a.mid b.mid --filter Echo --tail ") + t.text), o, error))
            << error;
        EXPECT_TRUE(o.tailSet) << t.text;
        EXPECT_EQ(o.tail.unit, t.unit) << t.text;
        EXPECT_EQ(o.tail.micros, t.micros) << t.text;
        EXPECT_EQ(o.tail.bars, t.bars) << t.text;
    }
    ASSERT_TRUE(parseOptions(words("editor --filter Echo --screenshot e.png"), o, error));
    EXPECT_EQ(o.screenshot, "e.png");
}

struct BadLine {
    const char* line;
    const char* errorPart;
};

TEST(Options, BadLinesAreRefusedWithAReason) {
    // Each row's error must contain its fragment; the fragments show which part of the line was
    // judged wrong.
    const BadLine table[] = {
        {"play a.mid", "unknown command"},
        {"render a.mid --filter X", "IN.mid OUT.mid"},
        {"render a.mid b.mid", "--filter"},
        {"render a.mid b.mid --filter X --block 0", "--block"},
        {"render a.mid b.mid --filter X --block 12x", "--block"},
        {"render a.mid b.mid --filter X --loop 5", "--loop"},
        {"render a.mid b.mid --filter X --loop 0:0", "--loop"},
        {"render a.mid b.mid --filter X --loop -1:10", "--loop"},
        {"render a.mid b.mid --filter X --loop 0:10:0", "--loop"},
        {"render a.mid b.mid --filter X --screenshot x.png", "unknown option"},
        {"render a.mid b.mid --filter", "needs a value"},
        {"live --filter X", "MIDI bytes"},
        {"live --filter X 9", "hex"},
        {"live --filter X 9G", "hex"},
        {"live --filter X @-5 90 3C 64", "\"@-5\" is not a message time"},
        {"live --filter X @abc 90 3C 64", "\"@abc\" is not a message time"},
        {"live --filter X @2h 90 3C 64", "\"@2h\" is not a message time"},
        {"live --filter X @500ms 90 3C 64 @200ms 80 3C 00", "may not go backwards"},
        {"live --filter X 90 3C 64 @1s", "@1s is followed by no MIDI bytes"},
        {"live --filter X 90 3C", "missing data bytes"},
        {"live --filter X --for 2bars 90 3C 64", "--for wants a time from 0 up in ms or s"},
        {"live --filter X --for 1x 90 3C 64", "--for wants"},
        {"render a.mid b.mid --filter X --tail 3parsecs", "--tail wants a time from 0 up in ms or s or bars"},
        {"render a.mid b.mid --filter X --tail .", "--tail wants"},
        {"render a.mid b.mid --filter X --tail 1001bars", "--tail wants"},
        {"editor", "--filter"},
        {"list extra", "unexpected argument"},
        {"bench --events 0", "--events"},
        {"bench --repeats 0", "--repeats"},
        {"bench --against", "needs a value"},
        {"bench --period 2", "--period plays the hosting comparison: add --isolated"},
        {"bench --isolated --period 0", "--period wants a period from 0.1 to 1000 ms"},
        {"bench --isolated --period 0.05", "--period wants"},
        {"bench --isolated --period 1001", "--period wants"},
        {"bench --isolated --period 2x", "--period wants"},
        {"bench --isolated --period -2", "--period"},
        {"bench --isolated --period", "needs a value"},
        {"bench --isolated --calls 5000", "--calls goes with --period"},
        {"bench --isolated --period 2 --calls 999", "--calls wants a count from 1000"},
        {"bench --isolated --during-save 100 --filter X", "--during-save goes with --period"},
        {"bench --isolated --period 2 --during-save 100", "--during-save wants --filter"},
        {"bench --isolated --period 2 --during-save 0 --filter X", "--during-save wants milliseconds"},
        {"bench --isolated --period 2 --during-save 5001 --filter X", "--during-save wants milliseconds"},
        {"validate --filter X --call-limit-ms -1", "--call-limit-ms"},
        {"validate --level 3", "--filter"},
        {"validate --filter X --level 11", "--level"},
        {"validate --filter X --timeout-ms 5", "--timeout-ms"},
        {"validate --filter X --json", "needs a value"},
        {"scan extra", "unexpected argument"},
        {"forget", "one CLSID or --all"},
        {"forget {A7F1D0C0-5A1B-4E6C-9D3E-0000000000F1} --all", "one CLSID or --all"},
        {"help play", "help wants one command"},
    };
    for (const BadLine& row : table) {
        Options o;
        // Marking the filter proves that a refused line leaves the record unchanged, even on lines
        // that give --filter X.
        o.filter = "untouched";
        std::string error;
        EXPECT_FALSE(parseOptions(words(row.line), o, error)) << row.line;
        EXPECT_NE(error.find(row.errorPart), std::string::npos) << row.line << ": " << error;
        EXPECT_EQ(o.filter, "untouched") << row.line;
        // Every reason must fit on one line.
        EXPECT_EQ(error.find('\n'), std::string::npos) << row.line;
    }
}

TEST(Options, MessagesResolveRunningStatusAndDataCounts) {
    std::vector<MidiMessage> m;
    std::string error;
    // After 90 3C 64, the data pair 3E 50 reuses status 0x90 by running status; C1 then takes one
    // data byte and E0 two, giving four messages.
    ASSERT_TRUE(splitMessages({0x90, 0x3C, 0x64, 0x3E, 0x50, 0xC1, 0x05, 0xE0, 0x00, 0x40}, m, error)) << error;
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[1].status, 0x90);
    EXPECT_EQ(m[1].data1, 0x3E);
    EXPECT_EQ(m[1].data2, 0x50);
    EXPECT_EQ(m[2].status, 0xC1);
    EXPECT_EQ(m[2].data1, 0x05);
    EXPECT_EQ(m[3].status, 0xE0);
    EXPECT_EQ(m[3].data2, 0x40);
}

TEST(Options, MessagesThatCannotBeSentAreRefused) {
    const std::vector<std::vector<uint8_t>> table = {
        {0x3C, 0x64},              // data before any status
        {0x90, 0x3C},              // missing a data byte
        {0x90, 0x3C, 0x80, 0x00},  // a status where data belongs
        {0xF0, 0x7E, 0xF7},        // sysex has no live form
        {0xF8},
    };
    for (const auto& bytes : table) {
        // The record starts with one element and must still have one, so a refused byte sequence
        // leaves the output untouched.
        std::vector<MidiMessage> m(1);
        std::string error;
        EXPECT_FALSE(splitMessages(bytes, m, error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(m.size(), 1u);
    }
}

}  // namespace
