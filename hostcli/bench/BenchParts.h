// What the bench's measurements share: the song and its blocks, the sample Transpose's
// neutral setting, the isolated mark.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "MidiFile.h"
#include "Options.h"
#include "Scan.h"

namespace bench {

const int32_t kBlock = 120;   // ticks of a render block: a 16th note at 480 per quarter
const int32_t kSpacing = 4;   // ticks between the song's events
const int32_t kPerCall = 64;  // events per timed process call

// Event i of benchSong.
midifile::Event songEvent(int32_t i);

// The sample Transpose filter's state block: magic "PTRS", version 1, one value.
std::vector<uint8_t> transposeState(int32_t semitones);

const char* architecture();

// One line on stderr; the exit code.
int failWith(const std::string& message, int code = 1);

// The registered filter --filter names, as scanned; false with a reason.
bool findFilter(const Options& o, ScannedFilter& out, std::string& error);

// Sets or clears the isolated mark of the module's own view.
bool markIsolated(const std::string& clsid, bool on, std::string& error);

// Where a filter's registration is kept while the bench has it aside.
std::string asideRegistryPath();

// Puts back what an earlier bench left aside; says so on stdout. False with a reason.
bool putBackLeftRegistrations(std::string& error);

}  // namespace bench

// bench --isolated --period: the hostings side by side, one block per period.
int runBenchPaced(const Options& options);
// bench --restart: from a helper's end to the first block its replacement plays.
int runBenchRestart(const Options& options);
// bench --instances N: N instances in helpers of their own, then in one group's.
int runBenchGroups(const Options& options);
