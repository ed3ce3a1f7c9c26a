// One filter instance's line between the module and its helper process: a shared
// section holding the one message in flight and the ring, and an event for each
// direction. The module makes all of them, unnamed, and the helper is handed them; the
// two sides take turns. A message that does not fit the section travels in a section of
// its own, which the module makes too: for its own messages when it sends, and for the
// helper's when the helper asks for room. Every wait also watches the other process, so
// a side that dies ends it. The module trusts nothing the helper writes: each message is
// copied out once and checked, and the ring is read once per drain.
#pragma once

#include <windows.h>

#include <cstdint>

#include "Win.h"
#include "ipc/Bytes.h"
#include "ipc/Protocol.h"
#include "ipc/Pacer.h"
#include "ipc/Payload.h"

namespace ipc {

struct Message {
    MessageHeader header{};
    Bytes payload;
    Kind kind() const { return Kind(header.kind); }
    Op op() const { return Op(header.op); }
};

enum class Received { Message, PeerGone, TimedOut, Broken };

// What a wait may do with the thread's window messages meanwhile: nothing; handle what
// other threads or processes send (a page's window may ask its parent); or dispatch
// everything (the helper's idle wait).
enum class Pump { None, Sent, All };

// The end of everything one host call does; never, for the helper's own waits.
class Deadline {
public:
    static Deadline never() { return Deadline(0, INFINITE); }
    static Deadline after(DWORD ms) { return Deadline(GetTickCount(), ms); }
    DWORD left() const {
        if (limit_ == INFINITE) return INFINITE;
        const DWORD gone = GetTickCount() - start_;
        return gone >= limit_ ? 0 : limit_ - gone;
    }
    bool passed() const { return left() == 0; }

private:
    Deadline(DWORD start, DWORD limit) : start_(start), limit_(limit) {}
    DWORD start_;
    DWORD limit_;
};

enum class RingTake { Empty, Items, Broken };

class Line {
public:
    Line() = default;
    ~Line();
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    // The module's side: a new section and its events, for one lane.
    bool create(Lane lane = Lane::Control);
    // Lets go of everything: the line can be made anew (for a helper started again).
    void close();
    // What the helper is to be handed.
    HANDLE sectionHandle() const { return section_.get(); }
    HANDLE toHelperEvent() const { return toHelper_.get(); }
    HANDLE toModuleEvent() const { return toModule_.get(); }
    // The helper's side: takes over the handles it was handed; false when they are not
    // a line of this build.
    bool adopt(HANDLE section, HANDLE toHelper, HANDLE toModule, Lane lane);

    // The other side's process (not owned): watched by every wait, and on the module's
    // side the process that large sections are handed to.
    void setPeer(HANDLE process) { peer_ = process; }

    // False when the message could not go: no memory, more than a message may carry, or
    // from the helper, no room given for it (roomRefused() then says so).
    bool send(Kind kind, Op op, int32_t result, uint32_t faultCode, const Bytes& payload);
    // The other side's next message, waited for until the deadline. On the module's side
    // a helper's request for room is answered here, within the same deadline. With a pacer
    // (the helper's real-time lane between calls) the wait follows the host's period.
    Received receive(const Deadline& deadline, Message* out, Pump pump, Pacer* pacer = nullptr);
    // The module's side: wakes a helper that sleeps on its event, so that it is awake for a
    // call about to come (the host is handing over a block's events).
    void nudge();
    // Whether a wait without a pacer stays awake a while before it sleeps on the event
    // (the default); off, every wait sleeps at once, for measuring what that costs.
    void stayAwake(bool on) { stayAwake_ = on; }
    // The helper's side, from another thread: ends a wait on this line (it comes back
    // Broken), for a lane whose instance is gone.
    void interrupt();
    // Why the last receive came back Broken, for the user.
    const char* brokenBy() const { return brokenBy_; }
    // The module's side: the most the helper asked room for and did not get, since the
    // last call of this (0: none).
    uint32_t takeRefusedRoom() {
        const uint32_t bytes = refusedRoom_;
        refusedRoom_ = 0;
        return bytes;
    }
    // The helper's side: whether the last send failed for want of room.
    bool roomRefused() const { return roomRefused_; }
    // The helper's side: asks room for a message past what one may carry, which the
    // module refuses, so that it knows why the reply that follows carries nothing.
    void askRoomPastTheLimit(size_t bytes);

    // The helper: appends one item to the ring; false when the module did not make room in time.
    bool pushRingItem(uint32_t what, const Bytes& payload);
    // The module: every whole item the ring holds now, copied into out at once; the
    // writer's position is read once, so a helper that keeps writing does not keep the
    // module here. Broken when the helper moved the ring's positions past what it holds:
    // what it held is dropped.
    RingTake takeRing(Bytes* out);
    // The next item of what takeRing copied; false at the end, or when the items lie
    // (*broken then says so).
    static bool nextRingItem(PayloadReader& items, uint32_t* what, PayloadReader* item, bool* broken);

    bool isOpen() const { return header_ != nullptr; }

private:
    bool map(HANDLE section);
    // Until the other side's count moves: true, or why the wait ended.
    bool await(const Deadline& deadline, Pump pump, Pacer* pacer, Received* why);
    // One wait on the event and the peer (and the thread's messages, as pump says).
    bool sleepOnEvent(const Deadline& deadline, Pump pump, Received* why);
    bool sendLarge(MessageHeader& h, const Bytes& payload);
    bool readLarge(const MessageHeader& h, Message* out);
    Received broken(const char* why) {
        brokenBy_ = why;
        return Received::Broken;
    }
    // The helper's side: asks the module for room, and maps what it gives.
    bool askRoom(uint32_t bytes, HANDLE* section);
    // The module's side: answers a request for room.
    bool answerRoom(const Message& request);
    void dropRoom();
    void wake();

    bool moduleSide_ = false;
    UniqueHandle section_;
    UniqueHandle toHelper_;
    UniqueHandle toModule_;
    HANDLE peer_ = nullptr;  // not ours
    SectionHeader* header_ = nullptr;
    uint8_t* base_ = nullptr;
    int32_t seen_ = 0;  // the other side's count at its last message we read
    // How long to stay awake after sending for the answer, learned from the answers.
    int64_t sentAt_ = 0;
    int64_t answerTicks_ = 0;  // a decaying maximum
    bool stayAwake_ = true;
    volatile LONG interrupted_ = 0;
    uint32_t ringRead_ = 0;  // the module's own read position
    // The module's: the room it gave the helper for its next message, with its size.
    UniqueHandle room_;
    uint8_t* roomView_ = nullptr;
    uint32_t roomBytes_ = 0;
    uint32_t refusedRoom_ = 0;
    bool roomRefused_ = false;
    const char* brokenBy_ = "";
    CRITICAL_SECTION ringLock_;
    bool ringLockMade_ = false;
};

}  // namespace ipc
