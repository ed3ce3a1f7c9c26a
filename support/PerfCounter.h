// The performance counter: the one steady clock of the command-line host and the reference
// host, so that a stamp one of them takes can be measured against the other's.
// Header-only, for the same reason as GuidText.h.
#pragma once

#include <windows.h>

#include <cstdint>

namespace perfcounter {

inline int64_t now() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}

// Ticks per second.
inline int64_t frequency() {
    static const int64_t f = [] {
        LARGE_INTEGER v;
        QueryPerformanceFrequency(&v);
        return v.QuadPart;
    }();
    return f;
}

inline double seconds(int64_t ticks) { return double(ticks) / double(frequency()); }
inline double micros(int64_t ticks) { return double(ticks) * 1e6 / double(frequency()); }
// In whole microseconds without overflow, however long the span.
inline int64_t wholeMicros(int64_t ticks) {
    const int64_t f = frequency();
    return ticks / f * 1000000 + ticks % f * 1000000 / f;
}

}  // namespace perfcounter
