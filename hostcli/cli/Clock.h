// The one clock of the command-line host, and the statistics its timings are read with.
#pragma once

#include <cstddef>
#include <vector>

// Its ticks (perfcounter::now), the unit of the reference host's stamps too.
#include "PerfCounter.h"

// A steady clock in seconds (the performance counter).
double secondsNow();

// The value below which a share p (0 to 1) of the values lie; 0 for none.
double percentile(std::vector<double> values, double p);
// Where that value sits among n sorted values (nearest rank); n > 0.
size_t rankIndex(size_t n, double p);
