// Paced playing as a host's audio thread does it: woken once per period on the
// performance counter, asleep in between; and the spreads its timings are read with.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

// A distribution of timings (nearest rank, as percentile() reads it).
struct Spread {
    size_t count = 0;
    double median = 0, p99 = 0, p999 = 0, max = 0;
};
Spread spreadOf(std::vector<double> values);

// The period to play after `last` (-1 before the first), `elapsed` ticks after the first
// period's start: the next one, or, once that has ended unplayed, the one under way. A
// thread that overran is woken once, as by an audio driver's event, not once for each
// period it missed.
int64_t nextPeriod(int64_t last, int64_t elapsed, int64_t period);

class Pacer {
public:
    // Period 0 starts now.
    explicit Pacer(int64_t periodMicros);
    // Sleeps until the next period's start (at once when it has begun).
    void wait();
    // Periods that went by unplayed because a block overran.
    int64_t missed() const { return missed_; }
    // For each wake, in microseconds after its period's start.
    const std::vector<double>& lateness() const { return late_; }

private:
    int64_t start_, period_;
    int64_t last_ = -1, missed_ = 0;
    std::vector<double> late_;
};

// The calling thread at the priority of a host's audio thread for this one's life:
// time-critical, and in the multimedia class scheduler's "Pro Audio" task where the
// system has one.
class AudioThreadPriority {
public:
    AudioThreadPriority();
    ~AudioThreadPriority();
    AudioThreadPriority(const AudioThreadPriority&) = delete;
    AudioThreadPriority& operator=(const AudioThreadPriority&) = delete;
    // What it got, in words.
    const std::string& description() const { return description_; }

private:
    int previous_;
    HANDLE task_ = nullptr;
    HMODULE avrt_ = nullptr;
    std::string description_;
};
