// The benchmark: the module's event path, its time in its calls against the host's event
// operations those calls make; and a filter's hostings side by side.
#pragma once

#include <cstdint>

#include "MidiFile.h"
#include "Options.h"

// A song of `events` channel events (three notes to one controller), one every 4 ticks at 480 per quarter.
midifile::Song benchSong(int32_t events);

int runBench(const Options& options);
// bench --isolated: the filter in a helper process against in process, side by side,
// blocks back to back.
int runBenchHosting(const Options& options);
