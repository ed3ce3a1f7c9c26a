// The host's event operations that the module's calls make, made alone on the same host:
// the host's share of the module's time in its calls.
// Per event an in-process filter instance asks its host, at onEvent, whether the event
// is live, for a copy and the copy's time; at process, the copy's fields for the
// filter's record, then gives the copy back; and for each event the filter output, a
// new event (a note's release velocity set), its time and channel set, the output and
// the release.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "EventStore.h"
#include "MidiFile.h"

class ReferenceHost;

struct HostOperationsRun {
    double seconds = 0;  // in the operations, without the host's own making of the song's events
    uint64_t events = 0, calls = 0;
    int32_t copies = 0, creates = 0, releases = 0, outputs = 0;
};

class HostOperations {
public:
    // Each event the module output in a run (RenderSettings::inspect): what to make again.
    void record(const EventData& e);
    size_t recorded() const { return outputs_.size(); }
    // The song's operations in blocks of `block` ticks, through the host's interface the
    // module calls; the outputs recorded go in the block their time falls in.
    HostOperationsRun replay(ReferenceHost& host, const midifile::Song& song, int32_t block) const;

private:
    struct Output {
        int32_t time;
        int32_t channel;
        uint32_t duration;
        uint8_t kind, data1, data2, releaseVelocity;
        int32_t sysex;  // index in sysex_, or -1
    };
    std::vector<Output> outputs_;
    std::vector<std::vector<uint8_t>> sysex_;
};
