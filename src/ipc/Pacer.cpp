#include "ipc/Pacer.h"

#include <algorithm>

namespace ipc {

Pacer::Pacer(int64_t ticksPerSecond) : ticks_(ticksPerSecond > 0 ? ticksPerSecond : 1) { lead_ = micros(150); }

// Awake past the time a block is due by as much as blocks came late, within reason.
int64_t Pacer::lateWindow() const {
    return std::min(std::max(late_ + late_ / 4 + micros(100), micros(200)), std::max(period_ / 2, micros(200)));
}

int64_t Pacer::due(int64_t now) const {
    if (!period_ || !next_) return 0;
    int64_t next = next_;
    const int64_t late = lateWindow();
    if (now > next + late) next += ((now - next - late) / period_ + 1) * period_;
    return next;
}

Pacer::Way Pacer::way(int64_t now, int64_t* until) const {
    if (now < warnedUntil_) {
        *until = warnedUntil_;
        return Way::Spin;
    }
    // The host stopped calling: nothing is due.
    if (!period_ || now - lastCall_ > std::max(4 * period_, micros(20000))) {
        *until = 0;
        return Way::Sleep;
    }
    const int64_t d = due(now);
    const int64_t wake = d - lead_;
    // A nap shorter than naps run over would end too late: calls that close together are
    // met awake.
    if (now >= wake || wake - now < std::max(2 * oversleep_, micros(150))) {
        *until = d + lateWindow();
        return Way::Spin;
    }
    // Naps stay short: a call that comes earlier than due waits no longer than one.
    *until = std::min(wake, now + micros(200));
    return Way::Nap;
}

void Pacer::arrived(int64_t now, bool spinning) {
    lastCall_ = now;
    warnedUntil_ = 0;
    // Calls that follow the block's first closely (a loop's notice before its range) are of it.
    if (lastBlock_ && period_ && now - lastBlock_ < period_ / 4) return;
    if (lastBlock_) {
        const int64_t interval = now - lastBlock_;
        if (interval > 0 && interval < micros(200000)) {
            intervals_[count_ % 8] = interval;
            ++count_;
            int64_t sorted[8];
            const int n = std::min(count_, 8);
            std::copy(intervals_, intervals_ + n, sorted);
            std::nth_element(sorted, sorted + n / 2, sorted + n);
            period_ = sorted[n / 2];
        }
    }
    lastBlock_ = now;
    if (!period_) return;
    // The schedule follows the blocks loosely, so that one late block does not make the
    // next seem early; a block far off it starts the schedule again.
    const int64_t error = now - next_;
    if (!next_ || error > period_ / 2 || error < -period_ / 2) {
        next_ = now + period_;
    } else {
        next_ += period_ + error / 8;
        if (error < 0 && -error > early_) early_ = -error;
        if (error > late_) late_ = error;
    }
    early_ -= early_ / 256;
    late_ -= late_ / 256;
    oversleep_ -= oversleep_ / 256;
    // Awake before a block is due by as much as blocks came early and naps ran over; a block
    // that found this side asleep widens that at once.
    int64_t lead = early_ + 2 * oversleep_ + micros(60);
    if (!spinning) lead = std::max(lead, lead_ * 3 / 2);
    lead_ = std::min(std::max(lead, micros(60)), period_ / 2);
}

void Pacer::napped(int64_t planned, int64_t now) {
    if (now - planned > oversleep_) oversleep_ = now - planned;
}

void Pacer::warned(int64_t now) { warnedUntil_ = now + micros(3000); }

}  // namespace ipc
