/*
 * Converts performance-counter time to seconds and picks nearest-rank percentiles, the rule
 * spreadOf also uses.
 */
#include "Clock.h"

#include <algorithm>

double secondsNow() { return perfcounter::seconds(perfcounter::now()); }

// With n 5 and p 0.5, the result is index 2; the min keeps a p above 1 in range.
size_t rankIndex(size_t n, double p) { return std::min(n - 1, size_t(p * double(n - 1) + 0.5)); }

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    const size_t k = rankIndex(v.size(), p);
    std::nth_element(v.begin(), v.begin() + long(k), v.end());
    return v[k];
}
