// The helper's side of the channel as the filter's host sees it: asking the module
// while a call from it waits, and queueing what the filter sends outside any call.
#pragma once

#include "ipc/Line.h"

class HostLine {
public:
    virtual ~HostLine() = default;
    // True when the calling thread is the one the module's call came in on, inside it.
    virtual bool inCall() const = 0;
    // Asks the module and waits for its answer, serving any call the module makes
    // meanwhile. False when the module is gone.
    virtual bool ask(ipc::Op op, const ipc::Bytes& payload, ipc::Message* answer) = 0;
    // Leaves an item for the module's next call.
    virtual bool queue(ipc::RingWhat what, const ipc::Bytes& payload) = 0;
};
