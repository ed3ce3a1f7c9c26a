/*
 * Paces a loop on the performance counter and reads its timings. Pacer fixes period 0's start when
 * it is built. Each wait() asks nextPeriod which period to play, adds any skipped periods to
 * missed_, sleeps through sleepTicks until that period's start, and records how late the wake
 * came. spreadOf sums up such lateness lists by nearest rank, using rankIndex. AudioThreadPriority
 * raises the calling thread while it lives, and its destructor restores the priority on whichever
 * thread runs it.
 */
#include "Pacing.h"

#include <algorithm>

#include "Clock.h"

// The values arrive by copy, so sorting leaves the caller's vector as it was. count is set before
// the empty check, so an empty input gives count 0 and zeros everywhere else.
Spread spreadOf(std::vector<double> values) {
    Spread s;
    s.count = values.size();
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    // Nearest rank: with 1000 sorted values, p 0.99 picks index size_t(0.99 * 999 + 0.5) = 989.
    auto at = [&](double p) { return values[rankIndex(values.size(), p)]; };
    s.median = at(0.5);
    s.p99 = at(0.99);
    s.p999 = at(0.999);
    s.max = values.back();
    return s;
}

// With last 4, elapsed 1000 and period 100, underWay is 10, so period 10 is played and 5 to 9
// count as missed. With elapsed 450, underWay is 4 and the result is last + 1 = 5. A zero or
// negative elapsed or period gives underWay 0, so the first call, with last -1, returns 0.
int64_t nextPeriod(int64_t last, int64_t elapsed, int64_t period) {
    const int64_t underWay = elapsed > 0 && period > 0 ? elapsed / period : 0;
    return std::max(last + 1, underWay);
}

namespace {

// A system DLL's function by name, or null.
template <class Fn>
Fn procedure(HMODULE module, const char* name) {
    // The address passes through void* to become the typed function pointer; a null module returns
    // null without calling GetProcAddress.
    return module ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name))) : nullptr;
}

typedef LONG(NTAPI* DelayFn)(BOOLEAN, const LARGE_INTEGER*);

// Sleep takes whole milliseconds, too coarse for a 1.33 ms period; the system's own
// delay takes tenths of a microsecond (and keeps to them as finely as its timer does).
void sleepTicks(int64_t ticks) {
    // Looked up once, on the first call, through the function-local static.
    static const DelayFn delay = procedure<DelayFn>(GetModuleHandleA("ntdll.dll"), "NtDelayExecution");
    // Counter ticks to 100-nanosecond units: at a 3 MHz counter, 3000 ticks give 10000 units,
    // which is 1 ms.
    const int64_t hundreds = ticks * 10000000 / perfcounter::frequency();
    if (delay) {
        LARGE_INTEGER relative;
        // A negative value means a delay relative to now; the clamp keeps it negative even when
        // the ticks round down to zero units.
        relative.QuadPart = -std::max<int64_t>(hundreds, 1);
        delay(FALSE, &relative);
    } else {
        // Rounds up to whole milliseconds, so 12000 units (1.2 ms) become 2 ms and the asked sleep
        // is not shorter than what remains.
        Sleep(DWORD((hundreds + 9999) / 10000));
    }
}

typedef HANDLE(WINAPI* AvSetFn)(const char*, DWORD*);
typedef BOOL(WINAPI* AvRevertFn)(HANDLE);

}  // namespace

// The period in counter ticks, at least 1: 1333 µs at 10 MHz gives 13330 ticks.
Pacer::Pacer(int64_t periodMicros)
    : start_(perfcounter::now()), period_(std::max<int64_t>(1, periodMicros * perfcounter::frequency() / 1000000)) {}

void Pacer::wait() {
    int64_t now = perfcounter::now();
    const int64_t next = nextPeriod(last_, now - start_, period_);
    // On the first call last_ is -1, so when next comes back as 3, periods 0 to 2 are counted as
    // missed.
    missed_ += next - last_ - 1;
    last_ = next;
    const int64_t due = start_ + next * period_;
    // A period already under way skips the sleep. The clock is read again after sleeping, so the
    // recorded lateness includes the sleep's overshoot.
    if (due > now) {
        sleepTicks(due - now);
        now = perfcounter::now();
    }
    late_.push_back(perfcounter::micros(now - due));
}

// previous_ is read in the initializer list, before the priority changes, so the destructor can
// restore it.
AudioThreadPriority::AudioThreadPriority() : previous_(GetThreadPriority(GetCurrentThread())) {
    const bool raised = SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL) != 0;
    description_ = raised ? "time-critical priority" : "normal priority (time-critical was refused)";
    // Loaded when there: the scheduler's DLL is not on every system.
    avrt_ = LoadLibraryA("avrt.dll");
    const AvSetFn set = procedure<AvSetFn>(avrt_, "AvSetMmThreadCharacteristicsA");
    DWORD index = 0;
    // The index out-parameter is required by the call but not kept; a null handle means no task
    // and is recorded in the description.
    task_ = set ? set("Pro Audio", &index) : nullptr;
    description_ += task_ ? ", MMCSS \"Pro Audio\"" : ", no MMCSS task";
}

AudioThreadPriority::~AudioThreadPriority() {
    // The task is reverted while avrt_ is still loaded, since the revert function is looked up in
    // it; only then is the library freed and the priority restored.
    if (task_) {
        const AvRevertFn revert = procedure<AvRevertFn>(avrt_, "AvRevertMmThreadCharacteristics");
        if (revert) revert(task_);
    }
    if (avrt_) FreeLibrary(avrt_);
    SetThreadPriority(GetCurrentThread(), previous_);
}
