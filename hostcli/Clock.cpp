/*
 * Reads the performance counter as seconds and picks nearest-rank percentiles from a list of
 * samples.
 */
#include "Clock.h"

#include <algorithm>

double secondsNow() { return perfcounter::seconds(perfcounter::now()); }

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    // Rounds p across the index range: ten samples with p 0.99 give 9 × 0.99 + 0.5 = 9.41, so k 9,
    // the largest.
    size_t k = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
    std::nth_element(v.begin(), v.begin() + long(k), v.end());
    return v[k];
}
