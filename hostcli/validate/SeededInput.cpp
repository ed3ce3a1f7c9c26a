/*
 * Builds reproducible test input from a seed: each generator seeds its own Random, so the same
 * seed and arguments give the same output. seededSong and seededMessages make random sequenced and
 * live MIDI, seededTransport makes a play-position script, and seededStates makes damaged or
 * foreign state blocks. oddSong supplies fixed edge-case events, and stressEvent makes the i-th
 * event of a regular pattern.
 */
#include "SeededInput.h"

const int32_t kBlockSizes[5] = {1, 7, 120, 480, 1920};

// Both bounds are inclusive, so pick(r, 0, 15) can return 15.
int32_t pick(Random& r, int32_t low, int32_t high) { return std::uniform_int_distribution<int32_t>(low, high)(r); }

// Ticks never decrease, since each gap is 0..spacing. Of the 16 kinds, 0–6 are notes, 7–9
// controllers, 10 program change, 11 channel pressure, 12 key aftertouch, 13 pitch wheel and 14–15
// sysex.
midifile::Song seededSong(uint32_t seed, int32_t count, int32_t spacing) {
    Random r(seed);
    midifile::Song song;
    song.format = 0;
    song.division = 480;
    song.tracks.resize(1);
    std::vector<midifile::Event>& events = song.tracks[0].events;
    uint32_t tick = 0;
    for (int32_t i = 0; i < count; ++i) {
        tick += uint32_t(pick(r, 0, spacing));
        midifile::Event e;
        e.tick = tick;
        // The channel is drawn for every event, including sysex, so later draws stay at the same
        // point in the sequence whatever the kind.
        uint8_t channel = uint8_t(pick(r, 0, 15));
        int32_t kind = pick(r, 0, 15);
        e.kind = midifile::EventKind::Channel;
        e.data1 = uint8_t(pick(r, 0, 127));
        e.data2 = uint8_t(pick(r, 0, 127));
        if (kind < 7) {
            e.kind = midifile::EventKind::Note;
            e.status = uint8_t(0x90 | channel);
            // Note velocity starts at 1, so no note carries velocity 0.
            e.data2 = uint8_t(pick(r, 1, 127));
            e.releaseVelocity = uint8_t(pick(r, 0, 127));
            e.duration = uint32_t(pick(r, 1, 960));
        } else if (kind < 10) {
            e.status = uint8_t(0xB0 | channel);
        } else if (kind == 10) {
            e.status = uint8_t(0xC0 | channel);
            e.data2 = 0;
        } else if (kind == 11) {
            e.status = uint8_t(0xD0 | channel);
            e.data2 = 0;
        } else if (kind == 12) {
            e.status = uint8_t(0xA0 | channel);
        } else if (kind == 13) {
            e.status = uint8_t(0xE0 | channel);
            static const uint8_t extremes[3][2] = {{0, 0}, {0, 64}, {127, 127}};
            // Values 0..2 pick lowest, centre (data1 0, data2 64) or highest; 3 keeps the random
            // bytes drawn above.
            int32_t x = pick(r, 0, 3);
            if (x < 3) {
                e.data1 = extremes[x][0];
                e.data2 = extremes[x][1];
            }
        } else {
            e.kind = midifile::EventKind::Sysex;
            e.status = 0xF0;
            e.bytes = {0xF0, 0x7D};
            // Between the fixed two-byte head and F7 come 1..48 payload bytes, all below 128.
            for (int32_t n = pick(r, 1, 48); n > 0; --n) e.bytes.push_back(uint8_t(pick(r, 0, 127)));
            e.bytes.push_back(0xF7);
        }
        events.push_back(std::move(e));
    }
    // endTick is taken from lastTick after all events are in, so it matches the last event.
    song.tracks[0].endTick = song.lastTick();
    return song;
}

// Live input: channel messages, every note-on followed later by its note-off.
std::vector<MidiMessage> seededMessages(uint32_t seed, int32_t count) {
    // Kinds 0–3 make a note-on and queue its note-off. Kinds 4–5 release the oldest queued note,
    // or fall through to another message when none is sounding.
    Random r(seed);
    std::vector<MidiMessage> out;
    std::vector<MidiMessage> sounding;
    for (int32_t i = 0; i < count; ++i) {
        MidiMessage m;
        uint8_t channel = uint8_t(pick(r, 0, 15));
        int32_t kind = pick(r, 0, 9);
        if (kind < 4) {
            m.status = uint8_t(0x90 | channel);
            m.data1 = uint8_t(pick(r, 0, 127));
            m.data2 = uint8_t(pick(r, 1, 127));
            sounding.push_back({uint8_t(0x80 | channel), m.data1, uint8_t(pick(r, 0, 127))});
        } else if (kind < 6 && !sounding.empty()) {
            m = sounding.front();
            sounding.erase(sounding.begin());
        } else {
            static const uint8_t kinds[] = {0xA0, 0xB0, 0xC0, 0xD0, 0xE0};
            // The second data byte is drawn only for statuses with two data bytes; otherwise it is
            // 0.
            m.status = uint8_t(kinds[pick(r, 0, 4)] | channel);
            m.data1 = uint8_t(pick(r, 0, 127));
            m.data2 = dataByteCount(m.status) == 2 ? uint8_t(pick(r, 0, 127)) : 0;
        }
        out.push_back(m);
    }
    // Notes still sounding at the end are released here, in the order they started.
    out.insert(out.end(), sounding.begin(), sounding.end());
    return out;
}

// pos is where play stands after each op. A Range runs from pos to pos+length; draws 0–8 use a
// fixed length (which can be 0), and 9–11 use a random length of 1..4000. Reposition and Cycle
// both move pos back to an earlier or equal tick.
std::vector<TransportOp> seededTransport(uint32_t seed, int32_t count) {
    Random r(seed);
    std::vector<TransportOp> ops;
    int32_t pos = 0;
    for (int32_t i = 0; i < count; ++i) {
        int32_t k = pick(r, 0, 19);
        TransportOp op{TransportOp::Range};
        if (k < 12) {
            static const int32_t lengths[] = {0, 1, 7, 120, 480, 1920};
            int32_t length = k < 9 ? lengths[pick(r, 0, 5)] : pick(r, 1, 4000);
            op = {TransportOp::Range, pos, pos + length};
            pos += length;
        } else if (k < 14) {
            op = {TransportOp::Stop, pos};
        } else if (k < 16) {
            op = {TransportOp::Reposition};
            pos = pick(r, 0, pos);
        } else if (k < 18) {
            int32_t start = pick(r, 0, pos);
            op = {TransportOp::Cycle, start, pick(r, 1, 1920)};
            pos = start;
        } else {
            op = {TransportOp::Idle};
        }
        ops.push_back(op);
    }
    return ops;
}

// State blocks a host might hand over after a crash or from a foreign project.
std::vector<std::vector<uint8_t>> seededStates(uint32_t seed, const std::vector<uint8_t>& real, int32_t count) {
    Random r(seed);
    std::vector<std::vector<uint8_t>> blocks;
    for (int32_t i = 0; i < count; ++i) {
        std::vector<uint8_t> b;
        // With no real state, every block is random. Otherwise the four kinds are: random bytes
        // (1..4096), a prefix of the real state, the real state with 1..4 bit flips, or the real
        // state with 1..64 bytes appended.
        int32_t k = real.empty() ? 0 : pick(r, 0, 3);
        if (k == 0) {
            b.resize(size_t(pick(r, 1, 4096)));
            for (uint8_t& x : b) x = uint8_t(pick(r, 0, 255));
        } else if (k == 1) {
            b.assign(real.begin(), real.begin() + pick(r, 1, int32_t(real.size())));
        } else if (k == 2) {
            b = real;
            // Two flips can hit the same bit and cancel out.
            for (int32_t n = pick(r, 1, 4); n > 0; --n) b[size_t(pick(r, 0, int32_t(b.size()) - 1))] ^= uint8_t(1 << pick(r, 0, 7));
        } else {
            b = real;
            for (int32_t n = pick(r, 1, 64); n > 0; --n) b.push_back(uint8_t(pick(r, 0, 255)));
        }
        blocks.push_back(std::move(b));
    }
    // Every result ends with one 1 MiB block of 0xFF, whatever the count.
    blocks.push_back(std::vector<uint8_t>(1 << 20, 0xFF));
    return blocks;
}

// Events at the edges: silent and loudest notes, the longest durations, odd sysex, negative times.
midifile::Song oddSong() {
    midifile::Song song;
    song.tracks.resize(1);
    auto add = [&](uint32_t tick, midifile::EventKind kind, uint8_t status, uint8_t d1, uint8_t d2, uint32_t duration) {
        midifile::Event e;
        e.tick = tick;
        e.kind = kind;
        e.status = status;
        e.data1 = d1;
        e.data2 = d2;
        e.duration = duration;
        song.tracks[0].events.push_back(e);
    };
    using K = midifile::EventKind;
    // The edges are tick 0, velocity 1 and 127, duration 1 and 0x7FFFFFFF, pitch wheel at both
    // ends, and controller and program 127 on channel 15.
    add(0, K::Note, 0x90, 0, 1, 1);
    add(0, K::Note, 0x9F, 127, 127, 0x7FFFFFFF);
    add(1, K::Note, 0x95, 64, 127, 1);
    add(2, K::Channel, 0xE0, 0, 0, 0);
    add(2, K::Channel, 0xEF, 127, 127, 0);
    add(3, K::Channel, 0xBF, 127, 127, 0);
    add(3, K::Channel, 0xCF, 127, 0, 0);
    // Odd but whole: a filter that passes on what it got must not fail for the input's sake.
    for (std::vector<uint8_t> bytes : {std::vector<uint8_t>{0xF0, 0xF7}, std::vector<uint8_t>(65536, 0x11)}) {
        midifile::Event e;
        e.tick = 4;
        e.kind = K::Sysex;
        e.status = 0xF0;
        e.bytes = bytes;
        // Only the long block needs its ends set, since F0 F7 already has them.
        if (e.bytes.size() > 2) {
            e.bytes.front() = 0xF0;
            e.bytes.back() = 0xF7;
        }
        song.tracks[0].events.push_back(e);
    }
    return song;
}

// Event i sits at tick 2i on channel i%16. Every fourth event is controller 1, and the others are
// notes 24..103. For example, i=3 gives tick 6, status B3 and value 4; i=5 gives tick 10, status
// 95, key 29 and velocity 6.
midifile::Event stressEvent(int64_t i) {
    midifile::Event e;
    e.tick = uint32_t(i * 2);
    e.kind = i % 4 == 3 ? midifile::EventKind::Channel : midifile::EventKind::Note;
    e.status = uint8_t((i % 4 == 3 ? 0xB0 : 0x90) | (i % 16));
    e.data1 = uint8_t(i % 4 == 3 ? 1 : 24 + i % 80);
    e.data2 = uint8_t(1 + i % 126);
    e.duration = 90;
    e.releaseVelocity = 64;
    return e;
}
