/*
 * Turns the command line into an Options record. parseOptions handles --version and the help forms
 * itself, then builds a CommandLine: a CLI11 app with one subcommand per command, whose options
 * write straight into its public o. The raw text of --loop, --for, --tail, --period, --wake and
 * the live bytes is kept aside, checked during the parse by validators that reuse the same parsing
 * helpers, converted after the parse, and then checkTogether refuses option combinations no single
 * option can judge. The free helpers parse integers, loop specs, periods and hex bytes, and split
 * byte runs into channel messages with running status.
 */
#include "Options.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdlib>
#include <map>

namespace {

// Accepts only a whole base-10 number within [low, high]. "12x" fails because end stops at x, an
// empty text fails at once, and a value too large for long long fails through errno. Callers pass
// ranges that fit int32_t, so the cast keeps the value.
bool parseInt(const std::string& text, int64_t low, int64_t high, int32_t& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno || *end || v < low || v > high) return false;
    out = static_cast<int32_t>(v);
    return true;
}

// Returns -1 for anything that is not a hex digit, which callers treat as a bad byte.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Program change (0xC_) and channel pressure (0xD_) take one data byte and every other status
// counts as two: 0xC5 gives 1 and 0x93 gives 2. System statuses are not told apart here, so
// callers filter them first.
int dataByteCount(uint8_t status) {
    uint8_t kind = status & 0xF0;
    return (kind == 0xC0 || kind == 0xD0) ? 1 : 2;
}

bool parseLoop(const std::string& text, int32_t& start, int32_t& length, int32_t& times, std::string& error) {
    // Splits on every colon. "5::2" leaves an empty middle part that parseInt refuses, and a
    // fourth part fails the size check.
    std::vector<std::string> parts(1);
    for (char c : text) {
        if (c == ':')
            parts.emplace_back();
        else
            parts.back() += c;
    }
    // TIMES defaults to 2 when only START:LENGTH is given.
    int32_t s = 0, l = 0, t = 2;
    // START + LENGTH must stay within int32_t, so "2147483000:1000" fails. The outputs are written
    // only on success.
    bool ok = (parts.size() == 2 || parts.size() == 3) && parseInt(parts[0], 0, INT32_MAX, s) &&
              parseInt(parts[1], 1, INT32_MAX, l) && (parts.size() == 2 || parseInt(parts[2], 1, 100000, t)) &&
              int64_t(s) + l <= INT32_MAX;
    if (!ok) {
        error = "--loop wants START:LENGTH[:TIMES] in ticks (START >= 0, LENGTH >= 1, TIMES >= 1), not \"" + text + "\"";
        return false;
    }
    start = s;
    length = l;
    times = t;
    return true;
}

bool parsePeriod(const std::string& text, int64_t& micros, std::string& error) {
    Duration d;
    std::string ignored;
    // Any parse failure or a value outside 100..1000000 µs gets this one message, and
    // parseDuration's own message is discarded.
    if (!parseDuration(text, false, d, ignored, "--period") || d.micros < 100 || d.micros > 1000000) {
        error = "--period wants a period from 0.1 to 1000 ms (e.g. 2, 1.333, 10ms), not \"" + text + "\"";
        return false;
    }
    micros = d.micros;
    return true;
}

// Each argument may hold several bytes, so "903C64" gives 90 3C 64. A 0x prefix is stripped only
// when digits follow, so "0x" alone fails on the x. An odd digit count fails the whole run.
bool parseHexBytes(const std::vector<std::string>& args, std::vector<uint8_t>& out, std::string& error) {
    std::vector<uint8_t> bytes;
    for (const std::string& arg : args) {
        std::string digits = arg;
        if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.erase(0, 2);
        if (digits.empty() || digits.size() % 2) {
            error = "\"" + arg + "\" is not a run of two-digit hex bytes";
            return false;
        }
        for (size_t i = 0; i < digits.size(); i += 2) {
            int hi = hexDigit(digits[i]), lo = hexDigit(digits[i + 1]);
            if (hi < 0 || lo < 0) {
                error = "\"" + arg + "\" is not a run of two-digit hex bytes";
                return false;
            }
            bytes.push_back(uint8_t(hi << 4 | lo));
        }
    }
    // out is replaced only when every argument parsed, so a failure leaves it as it was.
    out = bytes;
    return true;
}

// Uses running status: "90 3C 64 3E 64" gives two note-ons, the second reusing 0x90. A data byte
// before any status, any system byte, and a message cut short are all errors, and out is left
// untouched.
bool splitMessages(const std::vector<uint8_t>& bytes, std::vector<MidiMessage>& out, std::string& error) {
    std::vector<MidiMessage> messages;
    uint8_t running = 0;
    size_t i = 0;
    while (i < bytes.size()) {
        uint8_t status = bytes[i];
        if (status >= 0xF0) {
            error = "only channel messages go through the live path (byte " + std::to_string(i) + " is a system byte)";
            return false;
        }
        // A new status byte is consumed and becomes the running status. A data byte here keeps the
        // earlier status and is read below as data1.
        if (status >= 0x80) {
            running = status;
            ++i;
        } else if (!running) {
            error = "byte " + std::to_string(i) + " is a data byte without a status byte";
            return false;
        }
        MidiMessage m;
        m.status = running;
        int need = dataByteCount(running);
        // k and i advance together, so i ends on the next message's first byte. A status byte
        // where data is due counts as missing data.
        for (int k = 0; k < need; ++k, ++i) {
            if (i >= bytes.size() || bytes[i] >= 0x80) {
                error = "the message at byte " + std::to_string(i) + " is missing data bytes";
                return false;
            }
            (k == 0 ? m.data1 : m.data2) = bytes[i];
        }
        messages.push_back(m);
    }
    out = messages;
    return true;
}


namespace {

const char* const kProgram = "palisander-host";

// A CLI11 check in our own words; the message names the option itself.
CLI::Validator numberIn(int64_t low, int64_t high, const std::string& message) {
    // CLI11 treats an empty returned string as success. The empty description adds nothing to the
    // help text.
    return CLI::Validator(
        [=](std::string& text) {
            int32_t v;
            return parseInt(text, low, high, v) ? std::string() : message + ", not \"" + text + "\"";
        },
        "");
}

CLI::Validator durationCheck(const char* option, bool allowBars) {
    return CLI::Validator(
        [=](std::string& text) {
            Duration d;
            std::string error;
            // Unlike numberIn's fixed wording, this passes on parseDuration's own message.
            return parseDuration(text, allowBars, d, error, option) ? std::string() : error;
        },
        "");
}

// CLI11 puts "NAME: " before a check's message; ours already starts with the name.
std::string oneLine(const CLI::Error& e) {
    std::string text = e.what();
    size_t colon = text.find(": ");
    // Strips CLI11's "NAME: " only when the message after it begins with the same NAME: "--block:
    // --block wants ..." becomes "--block wants ...", and any other message keeps its prefix.
    if (colon != std::string::npos && text.compare(colon + 2, colon, text, 0, colon) == 0)
        text.erase(0, colon + 2);
    // Newlines become spaces so the error stays on one line.
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

// The whole command line as CLI11 sees it: one subcommand per command, each with --module
// and its own --help. Options fill `o`; the checks between options follow the parse.
class CommandLine {
public:
    CommandLine() : app_("A host for palisander.dll: plays MIDI through its MFX filters.", kProgram) {
        app_.allow_windows_style_options(false);  // "/tmp/a.mid" is a file, not an option
        app_.footer("Every command takes --module PATH (default: palisander.dll beside the program).\n"
                    "\"palisander-host COMMAND --help\" describes one command; "
                    "\"palisander-host --version\" names the release.");

        // Each command call maps its subcommand to a Command in commands_ and gives it --module.
        CLI::App* list = command("list", "the module's plug-in classes", Command::List);
        list->add_flag("--json", o.json, "print them as JSON");

        CLI::App* render = command("render", "plays a MIDI file through a filter into another", Command::Render);
        render->add_option("IN.mid", o.input, "the Standard MIDI File to play");
        render->add_option("OUT.mid", o.output, "the file to write the filter's output to");
        filterOption(render);
        // The upper bound is 1 << 24 = 16777216 ticks.
        render->add_option("--block", o.block, "ticks per process call (default: a 16th note)")
            ->type_name("TICKS")
            ->check(numberIn(1, 1 << 24, "--block wants a number of ticks from 1 up"));
        render->add_option("--state", o.stateIn, "restore this saved filter state first")->type_name("FILE");
        render->add_option("--save-state", o.stateOut, "save the filter's state here afterwards")->type_name("FILE");
        // The text is checked here during the parse, and the same parseLoop converts it into o
        // after the parse succeeds.
        render->add_option("--loop", loopText_, "play a cycle TIMES times (default 2)")
            ->type_name("START:LENGTH[:TIMES]")
            ->check(CLI::Validator(
                [](std::string& text) {
                    int32_t s, l, t;
                    std::string error;
                    return parseLoop(text, s, l, t, error) ? std::string() : error;
                },
                ""));
        render->add_option("--tail", tailText_, "play on this long after the last event (0: stop there; "
                                                 "default: until nothing came out for a bar, at most 8 bars)")
            ->type_name("DURATION")
            ->check(durationCheck("--tail", true));

        CLI::App* live = command("live", "plays MIDI messages through the live path on the wall clock", Command::Live);
        // The words stay raw until checkTogether hands them to parseTimedMessages, where the @TIME
        // words are read.
        live->add_option("BYTES", words_,
                         "hex MIDI bytes, each run at the @TIME before it (ms or s; without one at once), "
                         "e.g. @0 90 3C 64 @480ms 80 3C 00");
        filterOption(live);
        live->add_option("--for", forText_, "play on this long after the last message "
                                            "(default: until nothing came out for 1 s, at most 10 s)")
            ->type_name("DURATION")
            ->check(durationCheck("--for", false));
        live->add_flag("--json", o.json, "print the same as JSON records");

        CLI::App* editor = command("editor", "opens the filter's editor in a host window", Command::Editor);
        filterOption(editor);
        editor->add_option("--screenshot", o.screenshot, "save a picture of the editor and exit")
            ->type_name("FILE.png");

        CLI::App* bench = command("bench", "measures the module's calls, and a filter's hostings side by side", Command::Bench);
        // The default filter named here is filled in by checkTogether, not by the option.
        filterOption(bench, "the filter to measure (default: Transpose)");
        bench->add_option("--events", o.events, "events in the measured song (default 1000000)")
            ->type_name("N")
            ->check(numberIn(1, 100000000, "--events wants a count from 1 to 100000000"));
        bench->add_option("--against", o.against,
                          "another module DLL: the same song through both, alternating, and the ratio of their times "
                          "(with --isolated: that module's helper in the same rounds)")
            ->type_name("OTHER.dll");
        bench->add_flag("--isolated", o.isolated,
                        "the filter in a helper process against in process, side by side (a filter of the "
                        "other architecture always runs in one)");
        bench->add_option("--repeats", o.repeats, "alternating runs of each path for the medians (default 7)")
            ->type_name("N")
            ->check(numberIn(1, 101, "--repeats wants a count from 1 to 101"));
        bench->add_option("--period", periodText_,
                          "with --isolated: one block per period, the playing thread asleep in between, as a host's "
                          "audio thread is woken (default: back to back)")
            ->type_name("MS")
            ->check(CLI::Validator(
                [](std::string& text) {
                    int64_t micros;
                    std::string error;
                    return parsePeriod(text, micros, error) ? std::string() : error;
                },
                ""));
        // The option is kept so checkTogether can tell whether --calls was given at all, which its
        // value cannot show.
        calls_ = bench->add_option("--calls", o.calls, "timed process calls of each hosting when paced (default 5000)")
                     ->type_name("N")
                     ->check(numberIn(1000, 1000000, "--calls wants a count from 1000 to 1000000"));
        bench->add_flag("--restart", o.restart,
                        "how long the filter, in a helper, takes to play again after its helper is killed (each of "
                        "--repeats times, a fresh instance)");
        bench->add_option("--instances", o.instances,
                          "this many instances of the filter, each in a helper of its own, then all in one group's: "
                          "helper processes, their committed memory, the time to make each")
            ->type_name("N")
            ->check(numberIn(2, 64, "--instances wants a count from 2 to 64"));
        // Split at commas and checked in checkTogether, since it is accepted only together with
        // --period.
        bench->add_option("--wake", wakeText_,
                          "when paced: the helpers' real-time lanes wait in each of these ways, side by side: "
                          "event (asleep on the event at once), spin (awake a moment, then asleep), paced (the default)")
            ->type_name("WAY[,WAY...]");
        bench->add_option("--during-save", o.duringSaveMs,
                          "when paced: also play while another thread saves the filter again and again, each Save "
                          "taking MS ms (a class of the test filter)")
            ->type_name("MS")
            ->check(numberIn(1, 5000, "--during-save wants milliseconds from 1 to 5000"));

        CLI::App* validate = command("validate", "checks a filter through the module, level by level", Command::Validate);
        filterOption(validate);
        validate->add_option("--level", o.level, "1 load, 3 processing, 5 transport and state, 7 editor, 8 fuzz, "
                                                  "10 stress and timing; each includes the lower (default 5)")
            ->type_name("1..10")
            ->check(numberIn(1, 10, "--level wants a level from 1 to 10"));
        validate->add_option("--seed", o.seed, "seed of the generated input (default 1)")
            ->type_name("N")
            ->check(numberIn(0, INT32_MAX, "--seed wants a number from 0 up"));
        validate->add_option("--repeat", o.repeat, "rounds of each check, with the seeds after it (default 1)")
            ->type_name("N")
            ->check(numberIn(1, 1000, "--repeat wants a count from 1 to 1000"));
        validate->add_option("--timeout-ms", o.timeoutMs, "a check still running after this fails as hung (default 60000)")
            ->type_name("N")
            ->check(numberIn(100, 3600000, "--timeout-ms wants milliseconds from 100 to 3600000"));
        validate->add_option("--call-limit-ms", o.callLimitMs,
                             "one filter call past this fails its check; 0: no limit (default 250)")
            ->type_name("N")
            ->check(numberIn(0, 3600000, "--call-limit-ms wants milliseconds from 0 to 3600000"));
        validate->add_option("--stress-events", o.stressEvents, "events of the stress check (default 1000000)")
            ->type_name("N")
            ->check(numberIn(1000, 100000000, "--stress-events wants a count from 1000 to 100000000"));
        validate->add_option("--only", o.only, "run this one check (names in the README)")->type_name("CHECK");
        validate->add_option("--json", o.report, "also write the report as JSON to FILE, or only it to stdout (-)")
            ->type_name("FILE|-");
        // An empty group hides these options from the help text.
        validate->add_option("--run-check", o.runCheck)->group("");
        validate->add_flag("--direct", o.direct)->group("");

        CLI::App* scan = command("scan", "the registered MFX filters, their files and cached verdicts", Command::Scan);
        scan->add_flag("--json", o.json, "print them as JSON");

        CLI::App* forget = command("forget", "removes cached verdicts, so that the next load probes again", Command::Forget);
        forget->add_option("CLSID", o.clsid, "the filter whose verdict goes");
        forget->add_flag("--all", o.all, "every cached verdict");

        CLI::App* log = command("log", "prints the module's log: every stop and restart of a filter's helper, every "
                                       "call past the limit and every fault caught in a filter", Command::Log);
        log->add_flag("--follow", o.follow, "keep printing what is added, until interrupted");
        log->add_flag("--json", o.json, "one JSON object per line");

        CLI::App* isolate = command("isolate", "runs a filter in a helper process of its own, or of its group, from the next load",
                                    Command::Isolate);
        isolate->add_option("CLSID", o.clsid, "the filter")->required();
        isolate->add_flag("--off", o.off, "runs it as its architecture allows again: in process, or bridged");
        isolate->add_option("--group", o.group, "runs it in the one helper process that every filter of group NAME "
                                                "shares (per architecture and host)")
            ->type_name("NAME");
    }

    std::string topHelp() const { return app_.help(); }
    // One command's help, or empty for an unknown command.
    std::string commandHelp(const std::string& name) const {
        // Searches only the registered subcommands, so an unknown name gives empty text, which
        // parseOptions reports as an error.
        for (const auto& c : commands_)
            if (c.first->get_name() == name) return c.first->help();
        return "";
    }
    std::string commandNames() const {
        std::string names;
        // The filter accepts every subcommand, so this lists all the commands in the order they
        // were added.
        for (const CLI::App* c : app_.get_subcommands([](const CLI::App*) { return true; }))
            names += (names.empty() ? "" : ", ") + c->get_name();
        return names;
    }
    bool knows(const std::string& name) const {
        for (const auto& c : commands_)
            if (c.first->get_name() == name) return true;
        return false;
    }

    // False with a one-line reason.
    bool parse(const std::vector<std::string>& args, std::string& error) {
        std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes them last first
        try {
            app_.parse(reversed);
        } catch (const CLI::CallForHelp&) {
            // A --help inside a command is a success: the command becomes Help and the text is the
            // one to print.
            o.command = Command::Help;
            o.helpText = app_.help();  // the chosen command's
            return true;
        } catch (const CLI::ArgumentMismatch& e) {
            std::string text = e.what();
            // The text before the first colon names the option: "--block: ..." becomes "--block
            // needs a value".
            error = text.substr(0, text.find(':')) + " needs a value";
            return false;
        } catch (const CLI::ParseError& e) {
            error = oneLine(e);
            return false;
        }
        // Only the first chosen subcommand counts.
        CLI::App* chosen = app_.get_subcommands().empty() ? nullptr : app_.get_subcommands().front();
        if (!chosen) {
            error = "no command given";
            return false;
        }
        o.command = commands_[chosen];
        const std::string& name = chosen->get_name();
        // allow_extras leaves unknown words here. The first one decides the message, and a lone
        // "-" counts as an argument rather than an option.
        std::vector<std::string> extra = chosen->remaining();
        if (!extra.empty()) {
            bool option = extra[0].size() > 1 && extra[0][0] == '-';
            error = option ? "unknown option " + extra[0] + " for " + name
                           : "unexpected argument \"" + extra[0] + "\" for " + name;
            return false;
        }
        // loopText_ already passed its validator, so parseLoop succeeds here and fills the loop
        // fields.
        if (!loopText_.empty()) {
            parseLoop(loopText_, o.loopStart, o.loopLength, o.loopTimes, error);
            o.loop = true;
        }
        Duration d;
        // liveFor changes only when --for was given, otherwise it keeps its default.
        if (!forText_.empty() && parseDuration(forText_, false, d, error, "--for")) o.liveFor = d.micros;
        // tailSet records whether the tail was parsed, so an absent --tail leaves tail unset.
        if (!tailText_.empty()) o.tailSet = parseDuration(tailText_, true, o.tail, error, "--tail");
        if (!periodText_.empty()) parsePeriod(periodText_, o.periodMicros, error);
        // Conversion errors are written into error but do not stop the parse, and checkTogether's
        // result decides the return.
        return checkTogether(name, error);
    }

    Options o;

private:
    // Every subcommand writes --module into the same o.modulePath, so the one chosen fills it.
    CLI::App* command(const char* name, const char* description, Command which) {
        CLI::App* sub = app_.add_subcommand(name, description);
        sub->allow_extras();  // refused below, in our own words
        sub->add_option("--module", o.modulePath, "load this copy of the module")->type_name("PATH");
        commands_[sub] = which;
        return sub;
    }

    void filterOption(CLI::App* sub, const char* description = "the filter, by name or CLSID") {
        sub->add_option("--filter", o.filter, description)->type_name("NAME|CLSID");
    }

    // What one option alone cannot say.
    bool checkTogether(const std::string& name, std::string& error) {
        // Runs after the options are filled in, so each case sees the final values of the chosen
        // command.
        switch (o.command) {
        case Command::Render:
            if (o.input.empty() || o.output.empty()) {
                error = "render wants IN.mid OUT.mid --filter NAME|CLSID";
                return false;
            }
            break;
        case Command::Live:
            if (words_.empty()) {
                error = "live wants --filter NAME|CLSID and MIDI bytes in hex, e.g. 90 3C 64";
                return false;
            }
            // The bytes become timed messages here, and a bad word fails with parseTimedMessages'
            // message.
            if (!parseTimedMessages(words_, o.messages, error)) return false;
            break;
        case Command::Bench:
            // A nonzero periodMicros means --period was given, since it is set only by
            // parsePeriod.
            if (o.periodMicros && !o.isolated) {
                error = "--period plays the hosting comparison: add --isolated";
                return false;
            }
            // Both --calls and --during-save need paced playing. --calls is told apart by its
            // count, not its value.
            if (!o.periodMicros && (calls_->count() || o.duringSaveMs)) {
                error = std::string(calls_->count() ? "--calls" : "--during-save") + " goes with --period MS";
                return false;
            }
            if (o.duringSaveMs && o.filter.empty()) {
                error = "--during-save wants --filter naming a class of the test filter, e.g. \"Test Filter 1\"";
                return false;
            }
            if (!wakeText_.empty()) {
                if (!o.periodMicros) {
                    error = "--wake goes with --period MS";
                    return false;
                }
                std::stringstream ways(wakeText_);
                // Each comma-separated way is checked: "event,spin" gives two ways, and
                // "event,,spin" fails on the empty one.
                for (std::string way; std::getline(ways, way, ',');) {
                    if (way != "event" && way != "spin" && way != "paced") {
                        error = "--wake wants event, spin or paced, separated by commas, not \"" + way + "\"";
                        return false;
                    }
                    o.wakes.push_back(way);
                }
            }
            break;
        case Command::Forget:
            // Exactly one of the two must be given. "forget --all {X}" has true == true and
            // "forget" has false == false, so both are refused.
            if (o.all == !o.clsid.empty()) {
                error = "forget wants one CLSID or --all";
                return false;
            }
            break;
        default:
            break;
        }
        bool needsFilter = o.command == Command::Render || o.command == Command::Live ||
                           o.command == Command::Editor || o.command == Command::Validate;
        if (needsFilter && o.filter.empty()) {
            error = name + " wants --filter NAME|CLSID";
            return false;
        }
        // bench alone falls back to a default filter, after the filter check has passed for the
        // other commands.
        if (o.command == Command::Bench && o.filter.empty()) o.filter = "Transpose";
        return true;
    }

    CLI::App app_;
    std::map<CLI::App*, Command> commands_;
    std::string loopText_, forText_, tailText_, periodText_, wakeText_;
    CLI::Option* calls_ = nullptr;
    std::vector<std::string> words_;
};

}  // namespace

std::string versionLine() {
    // The pointer size of this build picks the architecture tag.
    return std::string(kProgram) + " " + PAL_VERSION + (sizeof(void*) == 8 ? " (x64)" : " (x86)");
}

bool parseOptions(const std::vector<std::string>& args, Options& out, std::string& error) {
    // --version counts only as the first and only argument. Anything after it is an error, not
    // ignored.
    if (!args.empty() && args[0] == "--version") {
        if (args.size() > 1) {
            error = "--version takes nothing after it";
            return false;
        }
        out = Options();
        out.command = Command::Version;
        return true;
    }
    // Built even for help requests, because the help texts come from the registered commands.
    CommandLine line;
    // No arguments, --help, -h or a bare "help" all give the top-level help.
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || (args[0] == "help" && args.size() == 1)) {
        Options o;
        o.helpText = line.topHelp();
        out = o;
        return true;
    }
    // "help COMMAND" needs exactly one known command name. Otherwise the error lists the commands.
    if (args[0] == "help") {
        std::string text = args.size() == 2 ? line.commandHelp(args[1]) : "";
        if (text.empty()) {
            error = "help wants one command: " + line.commandNames();
            return false;
        }
        Options o;
        o.helpText = text;
        out = o;
        return true;
    }
    // Unknown commands are caught before CLI11 parses, so the message can list the known ones.
    if (!line.knows(args[0])) {
        error = "unknown command \"" + args[0] + "\" (try: " + line.commandNames() + ")";
        return false;
    }
    if (!line.parse(args, error)) return false;
    // The whole options record is copied out only after every check has passed.
    out = line.o;
    return true;
}
