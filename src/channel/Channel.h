// One filter instance's line between the module and its helper process: a shared
// section holding the one message in flight, and an event for each direction. The two
// sides take turns; a message that does not fit the section travels in a section of
// its own. Every wait also watches the other process, so a side that dies ends it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "channel/ChannelProtocol.h"

namespace channel {

struct Message {
    MessageHeader header{};
    std::vector<uint8_t> payload;
    Kind kind() const { return Kind(header.kind); }
    Op op() const { return Op(header.op); }
};

enum class Received { Message, PeerGone, TimedOut, Broken };

class Channel {
public:
    Channel() = default;
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // The module's side: a new section and its events under a fresh name.
    bool create();
    // The helper's side: what create made, by its name.
    bool open(const std::string& name);
    const std::string& name() const { return name_; }

    // The other side's process, watched by every wait (not owned).
    void setPeer(HANDLE process) { peer_ = process; }

    bool send(Kind kind, Op op, int32_t result, uint32_t faultCode, const std::vector<uint8_t>& payload);
    // Waits for the other side's next message: a short spin, then a sleep on the event
    // and the peer's process. pumpSent: window messages sent to this thread by other
    // threads or processes are handled meanwhile (a page's window may ask its parent);
    // pumpAll: every message of the thread's queue is dispatched (the helper's idle wait).
    Received receive(DWORD timeoutMs, Message* out, bool pumpSent, bool pumpAll = false);

    // The ring of what the filter sent from its own threads outside any call.
    // Helper: appends one item; false when the module did not make room in time.
    bool pushRingItem(uint32_t what, const std::vector<uint8_t>& payload);
    // Module: takes the next item; false when there is none.
    bool popRingItem(uint32_t* what, std::vector<uint8_t>* payload);

    bool isOpen() const { return header_ != nullptr; }

private:
    bool mapSection(HANDLE section, bool fresh);
    std::string bigName(bool fromModule, uint32_t serial) const;

    std::string name_;
    bool moduleSide_ = false;
    HANDLE section_ = nullptr;
    HANDLE toHelper_ = nullptr;
    HANDLE toModule_ = nullptr;
    HANDLE peer_ = nullptr;
    SectionHeader* header_ = nullptr;
    uint8_t* base_ = nullptr;
    int32_t seen_ = 0;  // the other side's count at its last message we read
    // The section of the last message too large for the buffer, kept until the next send.
    HANDLE big_ = nullptr;
    uint32_t bigSerial_ = 0;
    CRITICAL_SECTION ringLock_;
    bool ringLockMade_ = false;
};

}  // namespace channel
