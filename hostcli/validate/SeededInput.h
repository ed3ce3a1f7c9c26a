// The validator's input, the same for one seed every time: songs of every event kind,
// live messages, transport steps, damaged state blocks and events at the edges.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "MidiFile.h"
#include "Options.h"

typedef std::mt19937 Random;

int32_t pick(Random& r, int32_t low, int32_t high);

// Every kind of event on all 16 channels: notes with durations, controllers, program
// changes, pressure, pitch wheel with its extremes, sysex.
midifile::Song seededSong(uint32_t seed, int32_t count, int32_t spacing = 16);

// Live input: channel messages, every note-on followed later by its note-off.
std::vector<MidiMessage> seededMessages(uint32_t seed, int32_t count);

// A host's transport: ranges of every length, stops, repositions and cycle jumps.
struct TransportOp {
    enum Kind { Range, Stop, Reposition, Cycle, Idle } kind;
    int32_t a = 0, b = 0;  // Range: from, to; Stop: time; Cycle: start, length
};
std::vector<TransportOp> seededTransport(uint32_t seed, int32_t count);

// State blocks a host might hand over after a crash or from a foreign project.
std::vector<std::vector<uint8_t>> seededStates(uint32_t seed, const std::vector<uint8_t>& real, int32_t count);

// Events at the edges: silent and loudest notes, the longest durations, odd sysex.
midifile::Song oddSong();

// Ranges of these lengths in ticks play the seeded songs.
extern const int32_t kBlockSizes[5];

// The stress song: blocks of kStressPerCall events two ticks apart, event i of them.
const int32_t kStressPerCall = 64;
midifile::Event stressEvent(int64_t i);
