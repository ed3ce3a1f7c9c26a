// The helper processes a filter in a helper runs in, seen from the host that started them:
// which they are, and the processor time they take.
#pragma once

#include <windows.h>

#include <vector>

#include "Win.h"

// This process's children whose program is palisander-filterhost*.exe.
std::vector<DWORD> childHelpers();

// The helpers that came since a list of them was taken, held open for their times.
class HelperTimes {
public:
    HelperTimes() = default;
    HelperTimes(const HelperTimes&) = delete;
    HelperTimes& operator=(const HelperTimes&) = delete;

    // Opens the running helpers not in `before`; how many there are now.
    size_t attach(const std::vector<DWORD>& before);
    bool empty() const { return processes_.empty(); }
    // Their user and kernel time together, in seconds.
    double cpuSeconds() const;

private:
    std::vector<UniqueHandle> processes_;
};
