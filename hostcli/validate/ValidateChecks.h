// The validator's ten checks: each drives one filter through the module as a host does,
// and again without the module, where its own output and the time of each call are read.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "EventStore.h"
#include "Options.h"

class DirectFilter;
class Session;
class WatchedModule;
struct IMidiModule;

struct CheckInfo {
    const char* name;
    int32_t level;
    const char* what;
};

// Every check, lowest level first.
const std::vector<CheckInfo>& validationChecks();

// One round of one check: what it found, in words.
struct Round {
    Round(const Options& o, uint32_t s);
    ~Round();
    const Options& options;
    uint32_t seed;
    std::string reason;   // PASS: what was done; FAIL/SKIP: why
    bool skipped = false;
    bool exception = false;  // failed in a filter's call: worth naming the call directly
    nlohmann::json details = nlohmann::json::object();

    bool fail(const std::string& why) {
        reason = why;
        return false;
    }
    bool skip(const std::string& why) {
        skipped = true;
        reason = why;
        return true;
    }
    // The session's module as the check calls it: each call timed against the call limit.
    IMidiModule* module(Session& session);
    // Runs one step of the check; false when the filter raised an exception in it or a
    // call went past the call limit.
    template <class F>
    bool step(const std::string& what, F&& fn) {
        announce(what);
        const int32_t before = escapes();
        fn();
        return stepEnded(what, before);
    }

    // A step that is one call into the filter through the module (a state call): also
    // timed against the call limit, which it fails naming the call and its time.
    template <class F>
    bool callStep(const std::string& call, F&& fn) {
        const double started = clockSeconds();
        if (!step(call, fn)) return false;
        return withinCallLimit(call, (clockSeconds() - started) * 1000);
    }

private:
    static double clockSeconds();
    bool withinCallLimit(const std::string& call, double ms);
    void announce(const std::string& what);
    static int32_t escapes();
    bool stepEnded(const std::string& what, int32_t escapesBefore);
    std::vector<std::unique_ptr<WatchedModule>> watched_;
};

// A check: one round through the module (false when it failed), and the same calls made
// on the filter alone.
struct Check {
    CheckInfo info;
    bool (*run)(Round&);
    void (*direct)(DirectFilter&, const Round&);
};
// Null when there is no check of that name.
const Check* findCheck(const std::string& name);

// What is wrong with one event a module output ("" when nothing): known kind, channel
// 0-15, data bytes below 128, a sysex message from F0 to F7.
std::string malformedEvent(const EventData& event);

// What the host's account shows wrong once the module has let go of everything ("" when
// clean): events it made and never gave back, given back twice, unknown or stale handles.
std::string accountingProblems(const EventStore& store);

// Notes the output started and never ended (a note-on without duration or note-off).
class NoteBalance {
public:
    void add(const EventData& event);
    int32_t sounding() const { return sounding_; }
    // The earliest note still sounding, in words; "" when none is.
    std::string first() const;

private:
    int32_t open_[16 * 128] = {};
    int32_t since_[16 * 128] = {};  // time of the oldest open note of each channel and key
    int32_t sounding_ = 0;
};
