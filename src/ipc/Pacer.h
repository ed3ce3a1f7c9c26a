// How the helper's real-time lane waits for the module's next call. Waking a sleeping
// process goes through the system's scheduler at a cost of tens of microseconds and, now
// and then, milliseconds; a side that is already spinning answers in well under one. So
// while a host plays, one call per audio period, the lane learns the period, naps until
// just before the next call is due, spins across it, and sleeps on its event only once
// the calls have stopped. All times are performance-counter ticks.
#pragma once

#include <cstdint>

namespace ipc {

class Pacer {
public:
    explicit Pacer(int64_t ticksPerSecond);

    enum class Way {
        Spin,   // awake, until *until
        Nap,    // asleep without the event, until *until: the module need not wake this side
        Sleep,  // asleep on the event, which the module sets for its next call
    };
    // How to wait from now, while nothing has come.
    Way way(int64_t now, int64_t* until) const;

    // A call came at now; spinning: whether this side was awake for it.
    void arrived(int64_t now, bool spinning);
    // A nap meant to end at planned ended at now.
    void napped(int64_t planned, int64_t now);
    // The module woke this side without a call: one is on its way.
    void warned(int64_t now);

    // What was learned, for tests and the bench.
    int64_t period() const { return period_; }
    int64_t lead() const { return lead_; }

private:
    int64_t micros(int64_t us) const { return us * ticks_ / 1000000; }
    // When the next block is due, seen from now (whole periods on, for a host that skipped
    // some); 0 when no period is known.
    int64_t due(int64_t now) const;
    int64_t lateWindow() const;

    int64_t ticks_;
    int64_t lastBlock_ = 0;  // the first call of the last block
    int64_t lastCall_ = 0;
    int64_t next_ = 0;       // when the next block is expected: the schedule, followed loosely
    int64_t period_ = 0;     // the median of the last intervals between blocks
    int64_t intervals_[8] = {};
    int count_ = 0;
    int64_t early_ = 0;      // how early blocks came against the schedule, a decaying maximum
    int64_t late_ = 0;       // how late, likewise
    int64_t oversleep_ = 0;  // how late naps end, a decaying maximum
    int64_t lead_ = 0;       // how long before a block is due the lane is awake
    int64_t warnedUntil_ = 0;
};

}  // namespace ipc
