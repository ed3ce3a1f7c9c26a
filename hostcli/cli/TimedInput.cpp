/*
 * Turns command-line text into durations and timed MIDI messages. parseDuration splits a leading
 * run of digits and dots from a unit suffix and converts it to microseconds or to a bar count.
 * parseTimedMessages walks the arguments and collects hex tokens into a run; at each @TIME it
 * flushes the run at the previous time, then moves the clock forward through parseDuration.
 */
#include "TimedInput.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "Options.h"

bool parseDuration(const std::string& text, bool allowBars, Duration& out, std::string& error, const char* what) {
    size_t digits = 0;
    // Only digits and dots count as the number, so a sign ends it: "-5ms" has an empty number and
    // is rejected.
    while (digits < text.size() && (std::isdigit(static_cast<unsigned char>(text[digits])) || text[digits] == '.'))
        ++digits;
    const std::string number = text.substr(0, digits), unit = text.substr(digits);
    char* end = nullptr;
    const double value = number.empty() || number == "." ? -1 : std::strtod(number.c_str(), &end);
    // strtod must consume the whole number text, so "1.2.3ms" fails. E.g. "1.5s" gives 1.5 with
    // unit "s", which is 1500000 microseconds, and "480" with no unit is 480 ms, which is 480000
    // microseconds.
    const bool parsed = value >= 0 && end && *end == '\0';
    Duration d;
    if (parsed && (unit.empty() || unit == "ms") && value <= 3600e3) {
        d.micros = std::llround(value * 1e3);
    } else if (parsed && unit == "s" && value <= 3600) {
        d.micros = std::llround(value * 1e6);
    } else if (parsed && allowBars && (unit == "bar" || unit == "bars") && value <= 1000) {
        d.unit = Duration::Unit::Bars;
        d.bars = value;
    } else {
        error = std::string(what) + " wants a time from 0 up in ms or s" + (allowBars ? " or bars" : "") +
                " (e.g. 480ms, 1.5s" + (allowBars ? ", 2bars" : "") + "), not \"" + text + "\"";
        return false;
    }
    out = d;
    return true;
}

bool parseTimedMessages(const std::vector<std::string>& args, std::vector<TimedMessage>& out, std::string& error) {
    std::vector<TimedMessage> all;
    int64_t at = 0;
    std::string atText = "the start";
    std::vector<std::string> run;
    auto flush = [&]() {
        std::vector<uint8_t> bytes;
        std::vector<MidiMessage> messages;
        if (run.empty()) {
            // An empty run is allowed only before the first @TIME, so a leading "@0" is fine, but
            // "@0 @1ms 90 3C 64" fails at @1ms.
            if (atText == "the start") return true;
            error = atText + " is followed by no MIDI bytes";
            return false;
        }
        if (!parseHexBytes(run, bytes, error) || !splitMessages(bytes, messages, error)) return false;
        for (const MidiMessage& m : messages)
            all.push_back({at, m.status, m.data1, uint8_t(dataByteCount(m.status) == 2 ? m.data2 : 0)});
        run.clear();
        return true;
    };
    for (const std::string& arg : args) {
        if (arg.empty() || arg[0] != '@') {
            run.push_back(arg);
            continue;
        }
        if (!flush()) return false;
        Duration d;
        if (!parseDuration(arg.substr(1), false, d, error, "a message time")) {
            // parseDuration's message is replaced with one that shows the @ form.
            error = "\"" + arg + "\" is not a message time: @ wants a time from 0 up in ms or s (e.g. @480ms, @1.5s)";
            return false;
        }
        // Equal times are allowed, so several runs can share one moment.
        if (d.micros < at) {
            error = arg + " is earlier than " + atText + ": message times may not go backwards";
            return false;
        }
        at = d.micros;
        atText = arg;
    }
    if (!flush()) return false;
    if (all.empty()) {
        error = "live wants MIDI bytes in hex, e.g. 90 3C 64";
        return false;
    }
    out = all;
    return true;
}
