/*
 * Carries messages and ring items between the module and its helper over one shared section, turn
 * by turn. A side sends by writing the payload and then the header into the section's buffer,
 * bumping its own count and setting the event only if the other side has said it sleeps. The other
 * side notices the count move by spinning, napping as a pacer says, or sleeping on the event, and
 * copies the message out once before checking it. Messages too big for the buffer go through a
 * section of their own: the module makes one for itself, or hands the helper one when asked for
 * room. The ring is a separate one-way stream from helper to module with free-running positions.
 */
#include "ipc/Line.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "Win.h"
#include "ipc/Messages.h"

namespace ipc {
namespace {

// Rounds up to a multiple of four: 13 gives 16, 16 stays 16.
uint32_t align4(uint32_t n) { return (n + 3u) & ~3u; }

int64_t ticksNow() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

int64_t ticksPerSecond() {
    // Read once per process; a frequency that is not positive becomes 1, so the divisions below
    // never divide by zero.
    static int64_t frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f.QuadPart > 0 ? f.QuadPart : 1;
    }();
    return frequency;
}

// Awake until the count moves from seen or until comes. The core is offered to others
// every few microseconds: on two cores a side that only spins would keep the other
// side, or the host's own threads, from running.
void spinUntil(volatile LONG* count, LONG seen, int64_t until) {
    // A fiftieth of a millisecond (20 microseconds) of spinning between offers of the core.
    const int64_t slice = ticksPerSecond() / 50000;
    for (int64_t now = ticksNow(), next = now + slice; *count == seen && now < until; now = ticksNow()) {
        YieldProcessor();
        if (now >= next) {
            SwitchToThread();
            next = ticksNow() + slice;
        }
    }
}

// A sleep to the microsecond, without the event: the system's own sleep counts whole
// milliseconds. Falls back to them where the finer call is missing.
void napFor(int64_t ticks) {
    using Delay = LONG(NTAPI*)(BOOLEAN, LARGE_INTEGER*);
    // Looked up once; null where the call is not exported, and then the millisecond sleep below is
    // used.
    static Delay delay = reinterpret_cast<Delay>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtDelayExecution")));
    if (ticks <= 0) return;
    LARGE_INTEGER relative;
    // Ticks to 100-nanosecond units, negative for a delay relative to now: at 10 MHz, 150 ticks
    // become -150, or 15 microseconds.
    relative.QuadPart = -(ticks * 10000000 / ticksPerSecond());
    // A nap shorter than one unit would round to zero; it is kept as the shortest relative delay
    // instead.
    if (relative.QuadPart == 0) relative.QuadPart = -1;
    if (delay)
        delay(FALSE, &relative);
    else
        Sleep(DWORD(ticks * 1000 / ticksPerSecond()));
}


// Copies to or from the ring at a byte count, wrapping at its end.
void ringCopyIn(uint8_t* ring, uint32_t at, const void* from, uint32_t n) {
    // Positions run free and are taken modulo the ring; first is what fits before the end, the
    // rest wraps to the start. With a 4096-byte ring, at 4090 and n 10 put 6 bytes at the end and
    // 4 at the start. n must not exceed the ring.
    const uint32_t start = at % kRingSize, first = n < kRingSize - start ? n : kRingSize - start;
    std::memcpy(ring + start, from, first);
    std::memcpy(ring, static_cast<const uint8_t*>(from) + first, n - first);
}
void ringCopyOut(const uint8_t* ring, uint32_t at, void* to, uint32_t n) {
    const uint32_t start = at % kRingSize, first = n < kRingSize - start ? n : kRingSize - start;
    std::memcpy(to, ring + start, first);
    std::memcpy(static_cast<uint8_t*>(to) + first, ring, n - first);
}

// A section of the page file, every page committed: a view of it never faults.
HANDLE newSection(uint32_t bytes) {
    // A mapping of the page file cannot be zero bytes long, so an empty request asks for one.
    return CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE | SEC_COMMIT, 0, bytes ? bytes : 1,
                              nullptr);
}

}  // namespace

Line::~Line() { close(); }

// Leaves the line as a fresh one, so create or adopt may run again; peer_, moduleSide_,
// answerTicks_ and stayAwake_ are kept. The ring lock is deleted only if map made it.
void Line::close() {
    dropRoom();
    if (base_) UnmapViewOfFile(base_);
    section_.reset();
    toHelper_.reset();
    toModule_.reset();
    if (ringLockMade_) DeleteCriticalSection(&ringLock_);
    base_ = nullptr;
    header_ = nullptr;
    ringLockMade_ = false;
    seen_ = 0;
    ringRead_ = 0;
    sentAt_ = 0;
    refusedRoom_ = 0;
    roomRefused_ = false;
    interrupted_ = 0;
}

// The header lies at the start of the view; the ring lock is made with each mapping and deleted by
// close.
bool Line::map(HANDLE section) {
    base_ = static_cast<uint8_t*>(MapViewOfFile(section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, kSectionSize));
    if (!base_) return false;
    header_ = reinterpret_cast<SectionHeader*>(base_);
    InitializeCriticalSection(&ringLock_);
    ringLockMade_ = true;
    return true;
}

// Auto-reset events: one wait consumes one signal. A partial failure leaves whatever was made for
// close to let go of.
bool Line::create(Lane lane) {
    moduleSide_ = true;
    section_.reset(newSection(kSectionSize));
    toHelper_.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    toModule_.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!section_ || !toHelper_ || !toModule_ || !map(section_.get())) return false;
    // Zeroing first starts both counts, both sleeping flags and the ring positions at 0.
    std::memset(header_, 0, sizeof *header_);
    header_->magic = kMagic;
    header_->version = kVersion;
    header_->ringSize = kRingSize;
    header_->bufferSize = kBufferSize;
    header_->lane = uint32_t(lane);
    return true;
}

// The handles are owned from here even when the line is refused; close lets go of them.
bool Line::adopt(HANDLE section, HANDLE toHelper, HANDLE toModule, Lane lane) {
    moduleSide_ = false;
    section_.reset(section);
    toHelper_.reset(toHelper);
    toModule_.reset(toModule);
    if (!section_ || !toHelper_ || !toModule_ || !map(section_.get())) return false;
    if (header_->magic != kMagic || header_->version != kVersion || header_->ringSize != kRingSize ||
        header_->bufferSize != kBufferSize || header_->lane != uint32_t(lane)) {
        // Another build's line: nothing of it can be trusted.
        UnmapViewOfFile(base_);
        base_ = nullptr;
        header_ = nullptr;
        return false;
    }
    return true;
}

void Line::wake() {
    // Each side bumps only its own count and reads only the other's, so neither side's count is
    // written by both.
    volatile int32_t* mine = moduleSide_ ? &header_->toHelper : &header_->toModule;
    volatile int32_t* theySleep = moduleSide_ ? &header_->helperSleeping : &header_->moduleSleeping;
    InterlockedIncrement(reinterpret_cast<volatile LONG*>(mine));
    // An atomic read of the sleeping flag. It pairs with sleepOnEvent, which raises its flag
    // before it checks the count again: either this side sees the flag and signals, or the sleeper
    // sees the new count, so no wake-up is lost.
    if (InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(theySleep), 0, 0))
        SetEvent(moduleSide_ ? toHelper_.get() : toModule_.get());
}

bool Line::send(Kind kind, Op op, int32_t result, uint32_t faultCode, const Bytes& payload) {
    if (!header_) return false;
    // Cleared on every send, so roomRefused() speaks only of the last one.
    roomRefused_ = false;
    if (payload.size() > kMaxMessageBytes) {
        roomRefused_ = true;
        return false;
    }
    MessageHeader h{uint32_t(kind), uint32_t(op), uint32_t(payload.size()), result, faultCode, 0};
    uint8_t* buffer = base_ + kBufferAt;
    if (sizeof h + payload.size() > kBufferSize) {
        if (!sendLarge(h, payload)) return false;
    } else if (!payload.empty()) {
        std::memcpy(buffer + sizeof h, payload.data(), payload.size());
    }
    // The header goes in after the payload; the other side reads neither until wake moves the
    // count.
    std::memcpy(buffer, &h, sizeof h);
    // Stamped for receive, which learns from it how long answers take.
    sentAt_ = ticksNow();
    wake();
    return true;
}

// Fills h.large so that the receiver knows where the payload went.
bool Line::sendLarge(MessageHeader& h, const Bytes& payload) {
    const uint32_t bytes = uint32_t(payload.size());
    UniqueHandle section;
    if (moduleSide_) {
        // The module makes its own section; the helper has to ask the module for one, a round trip
        // through askRoom.
        section.reset(newSection(bytes));
    } else if (!askRoom(bytes, section.put())) {
        return false;
    }
    void* view = section ? MapViewOfFile(section.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, bytes) : nullptr;
    if (view) {
        std::memcpy(view, payload.data(), bytes);
        UnmapViewOfFile(view);
    }
    bool sent = view != nullptr;
    if (moduleSide_) {
        // The helper's own handle keeps the section alive until it has read it.
        HANDLE theirs = nullptr;
        sent = sent && peer_ &&
               DuplicateHandle(GetCurrentProcess(), section.get(), peer_, &theirs, FILE_MAP_READ, FALSE, 0);
        // The handle's value in the helper's process, which readLarge there maps and closes.
        h.large = uint32_t(uintptr_t(theirs));
    } else {
        // 1 means the room the module gave, which the module's readLarge checks against
        // roomBytes_.
        h.large = 1;
    }
    return sent;
}

bool Line::askRoom(uint32_t bytes, HANDLE* section) {
    Bytes call, none;
    PayloadWriter w(call);
    encode(w, RoomCall{bytes});
    // The helper waits for the answer without a deadline and without pumping messages; any other
    // reply fails the send.
    if (!w.ok() || !send(Kind::Callback, Op::Room, 0, 0, call)) return false;
    Message answer;
    if (receive(Deadline::never(), &answer, Pump::None) != Received::Message || answer.kind() != Kind::CallbackReply ||
        answer.op() != Op::Room)
        return false;
    PayloadReader r(answer.payload);
    RoomAnswer given{};
    if (answer.header.result != S_OK || !decode(r, &given) || !given.section) {
        roomRefused_ = true;
        return false;
    }
    *section = reinterpret_cast<HANDLE>(uintptr_t(given.section));
    return true;
}

void Line::askRoomPastTheLimit(size_t bytes) {
    UniqueHandle given;
    // Clamped to 32 bits; the module refuses anything past kMaxMessageBytes and records it in
    // refusedRoom_, and any handle given is closed here.
    askRoom(bytes > UINT32_MAX ? UINT32_MAX : uint32_t(bytes), given.put());
}

bool Line::answerRoom(const Message& request) {
    // At most one room is outstanding: a new request gives up the last one.
    dropRoom();
    PayloadReader r(request.payload);
    RoomCall call{};
    if (!decode(r, &call)) return false;
    Bytes answer;
    PayloadWriter w(answer);
    HANDLE theirs = nullptr;
    // A message that small would have fit in the buffer. The module keeps a read-only view for
    // itself and hands the helper a writable handle.
    if (call.bytes > sizeof(MessageHeader) && call.bytes <= kMaxMessageBytes) {
        room_.reset(newSection(call.bytes));
        roomView_ = room_ ? static_cast<uint8_t*>(MapViewOfFile(room_.get(), FILE_MAP_READ, 0, 0, call.bytes)) : nullptr;
        if (roomView_ && peer_ &&
            DuplicateHandle(GetCurrentProcess(), room_.get(), peer_, &theirs, FILE_MAP_READ | FILE_MAP_WRITE, FALSE, 0)) {
            roomBytes_ = call.bytes;
        } else {
            dropRoom();
            theirs = nullptr;
        }
    }
    // Keeps the largest size refused since takeRefusedRoom last ran.
    if (!theirs && call.bytes > refusedRoom_) refusedRoom_ = call.bytes;
    encode(w, RoomAnswer{uint32_t(uintptr_t(theirs))});
    // A refusal still answers, with a zero section and E_OUTOFMEMORY, so that the helper's askRoom
    // returns instead of waiting.
    return send(Kind::CallbackReply, Op::Room, theirs ? S_OK : E_OUTOFMEMORY, 0, answer);
}

void Line::dropRoom() {
    if (roomView_) UnmapViewOfFile(roomView_);
    room_.reset();
    roomView_ = nullptr;
    roomBytes_ = 0;
}

void Line::interrupt() {
    // Runs on another thread. The event wakes a helper's wait that sleeps, which then finds the
    // flag in await.
    InterlockedExchange(&interrupted_, 1);
    if (toHelper_ && !moduleSide_) SetEvent(toHelper_.get());
}

void Line::nudge() {
    // Does not bump the count, so the helper wakes with nothing to read; the pacer's warned hears
    // of it.
    if (header_ && moduleSide_ && InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(&header_->helperSleeping), 0, 0))
        SetEvent(toHelper_.get());
}

bool Line::sleepOnEvent(const Deadline& deadline, Pump pump, Received* why) {
    volatile LONG* theirs = reinterpret_cast<volatile LONG*>(moduleSide_ ? &header_->toModule : &header_->toHelper);
    volatile LONG* sleeping =
        reinterpret_cast<volatile LONG*>(moduleSide_ ? &header_->moduleSleeping : &header_->helperSleeping);
    // Raise the flag, then look at the count again: this is the sleeper's half of the handshake in
    // wake.
    InterlockedExchange(sleeping, 1);
    if (*theirs != seen_) {
        InterlockedExchange(sleeping, 0);
        return true;
    }
    HANDLE event = moduleSide_ ? toModule_.get() : toHelper_.get();
    // The peer's process handle is signalled when that process exits, so a dead side ends the
    // wait.
    HANDLE handles[2] = {event, peer_};
    const DWORD n = peer_ ? 2 : 1;
    const DWORD mask = pump == Pump::All ? QS_ALLINPUT : (pump == Pump::Sent ? QS_SENDMESSAGE : 0);
    // MWMO_INPUTAVAILABLE also wakes for messages already in the queue, not only for ones that
    // arrive during the wait.
    const DWORD r = mask ? MsgWaitForMultipleObjectsEx(n, handles, deadline.left(), mask, MWMO_INPUTAVAILABLE)
                         : WaitForMultipleObjects(n, handles, FALSE, deadline.left());
    InterlockedExchange(sleeping, 0);
    // A signal with no count change still returns true; await then checks the count and waits
    // again.
    if (*theirs != seen_ || r == WAIT_OBJECT_0) return true;
    if (n == 2 && r == WAIT_OBJECT_0 + 1) {
        *why = Received::PeerGone;
        return false;
    }
    if (mask && r == WAIT_OBJECT_0 + n) {
        MSG msg;
        if (pump == Pump::All) {
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
        } else {
            // Handles what other threads send; leaves what is posted for the thread's own loop.
            PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
        }
        if (!deadline.passed()) return true;
    }
    *why = r == WAIT_TIMEOUT || (mask && r == WAIT_OBJECT_0 + n) ? Received::TimedOut : broken("a wait on the line failed");
    return false;
}

bool Line::await(const Deadline& deadline, Pump pump, Pacer* pacer, Received* why) {
    volatile LONG* theirs = reinterpret_cast<volatile LONG*>(moduleSide_ ? &header_->toModule : &header_->toHelper);
    if (pacer) {
        bool spinning = false;
        for (;;) {
            if (interrupted_) {
                *why = broken("the line was ended");
                return false;
            }
            int64_t now = ticksNow();
            if (*theirs != seen_) {
                pacer->arrived(now, spinning);
                return true;
            }
            int64_t until = 0;
            // The pacer picks spinning, napping or sleeping on the event, with until as the end of
            // a spin or nap.
            const Pacer::Way way = pacer->way(now, &until);
            spinning = way == Pacer::Way::Spin;
            if (way == Pacer::Way::Spin) {
                spinUntil(theirs, seen_, until);
            } else if (way == Pacer::Way::Nap) {
                napFor(until - now);
                pacer->napped(until, ticksNow());
            } else {
                if (!sleepOnEvent(deadline, pump, why)) return false;
                // Woken with nothing to read: the module says a call is on its way.
                if (*theirs == seen_) pacer->warned(ticksNow());
            }
        }
    }
    // Awake for as long as answers have lately taken, at least 300 microseconds and at
    // most a millisecond: an answer within that costs no trip through the scheduler on
    // either side, and one that comes later would cost this side a wake-up on top (tens
    // of microseconds at the median, milliseconds in the tail under Wine).
    const int64_t second = ticksPerSecond();
    // A quarter above the learned answer time, clamped. At 10 MHz an answerTicks_ of 4000 (400
    // microseconds) gives a 500-microsecond spin, and 100 ticks gives the 300-microsecond floor.
    const int64_t spin = std::min(std::max(answerTicks_ + answerTicks_ / 4, second * 300 / 1000000), second / 1000);
    // Counted from the send, so time already spent since then shortens the spin.
    if (stayAwake_) spinUntil(theirs, seen_, (sentAt_ ? sentAt_ : ticksNow()) + spin);
    while (*theirs == seen_) {
        if (interrupted_) {
            *why = broken("the line was ended");
            return false;
        }
        if (!sleepOnEvent(deadline, pump, why)) return false;
    }
    return true;
}

Received Line::receive(const Deadline& deadline, Message* out, Pump pump, Pacer* pacer) {
    for (;;) {
        if (!header_) return broken("the line is closed");
        Received why = Received::Broken;
        if (!await(deadline, pump, pacer, &why)) return why;
        volatile LONG* theirs = reinterpret_cast<volatile LONG*>(moduleSide_ ? &header_->toModule : &header_->toHelper);
        // The count is taken as it stands, so several bumps since the last read count as one
        // message.
        seen_ = *theirs;
        if (sentAt_) {
            // How long the other side took: the next wait stays awake about as long.
            const int64_t took = ticksNow() - sentAt_;
            // A decaying maximum: a longer answer raises it at once, a shorter one lowers it by a
            // sixty-fourth, so 6400 becomes 6300.
            answerTicks_ = took > answerTicks_ ? took : answerTicks_ - answerTicks_ / 64;
            sentAt_ = 0;
        }
        // The module made the section's header: one that changed was written over by the helper.
        if (moduleSide_ && (header_->magic != kMagic || header_->version != kVersion))
            return broken("its helper process wrote over the line");
        // Read once: the helper may write the buffer again while it is checked.
        std::memcpy(&out->header, base_ + kBufferAt, sizeof out->header);
        const MessageHeader& h = out->header;
        const Kind kind = Kind(h.kind);
        // Each side accepts only the kinds the other side sends; its own kinds coming back mean
        // the buffer was written over.
        const bool expected = moduleSide_ ? (kind == Kind::Reply || kind == Kind::Callback)
                                          : (kind == Kind::Request || kind == Kind::CallbackReply);
        if (!expected) return broken("its helper process sent a message of no known kind");
        if (h.large) {
            if (!readLarge(h, out)) return broken("its helper process sent a large message the line does not hold");
        } else {
            // An inline payload must fit in the buffer after the header, so the copy stays inside
            // the section.
            if (h.bytes > kBufferSize - sizeof h) return broken("its helper process sent a message larger than the line");
            if (!out->payload.assign(base_ + kBufferAt + sizeof h, h.bytes))
                return broken("the module had no memory for its helper's message");
        }
        // A helper's request for room is answered here, and the wait goes on for the message it
        // was making room for.
        if (moduleSide_ && kind == Kind::Callback && Op(h.op) == Op::Room) {
            if (!answerRoom(*out)) return broken("its helper process asked for room the line could not give");
            if (deadline.passed()) return Received::TimedOut;
            continue;
        }
        return Received::Message;
    }
}

bool Line::readLarge(const MessageHeader& h, Message* out) {
    if (moduleSide_) {
        // Only the room the module gave, as large as the module made it.
        const bool fits = room_ && h.large == 1 && h.bytes <= roomBytes_;
        const bool copied = fits && out->payload.assign(roomView_, h.bytes);
        dropRoom();
        return copied;
    }
    // The handle was made in this process by the module's DuplicateHandle; it is closed when
    // section goes.
    const UniqueHandle section(reinterpret_cast<HANDLE>(uintptr_t(h.large)));
    const void* view = MapViewOfFile(section.get(), FILE_MAP_READ, 0, 0, h.bytes);
    const bool copied = view && out->payload.assign(view, h.bytes);
    if (view) UnmapViewOfFile(view);
    return copied;
}

bool Line::pushRingItem(uint32_t what, const Bytes& payload) {
    if (!header_) return false;
    // An item over half the ring is never written; it is only counted as dropped.
    if (payload.size() > kRingSize / 2) {
        InterlockedIncrement(reinterpret_cast<volatile LONG*>(&header_->ringDropped));
        return false;
    }
    const RingItem item{uint32_t(sizeof(RingItem) + payload.size()), what};
    // Items take whole 4-byte steps, which takeRing and nextRingItem depend on; padding bytes are
    // left as they were.
    const uint32_t need = align4(item.bytes);
    // Helper threads that push at once are kept in turn by this lock.
    SectionHold hold(ringLock_);
    // The module empties the ring at its next call; a filter that floods it waits a
    // little, then loses what does not fit.
    for (int waited = 0; header_->ringWritten - header_->ringRead + need > kRingSize; ++waited) {
        if (waited >= 200) {
            InterlockedIncrement(reinterpret_cast<volatile LONG*>(&header_->ringDropped));
            return false;
        }
        Sleep(1);
    }
    uint8_t* ring = base_ + kRingAt;
    const uint32_t at = header_->ringWritten;
    ringCopyIn(ring, at, &item, sizeof item);
    if (!payload.empty()) ringCopyIn(ring, at + sizeof item, payload.data(), uint32_t(payload.size()));
    // The bytes must be in place before the new position is published, or the module could copy
    // stale ones.
    MemoryBarrier();
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&header_->ringWritten), LONG(at + need));
    return true;
}

RingTake Line::takeRing(Bytes* out) {
    out->clear();
    if (!header_) return RingTake::Empty;
    const uint32_t written = header_->ringWritten;
    // The module's own read position, not the header's, which the helper could change.
    const uint32_t held = written - ringRead_;
    if (held == 0) return RingTake::Empty;
    MemoryBarrier();
    const bool sane = held <= kRingSize && held % 4 == 0;
    // Memory that cannot be had leaves the position where it was, so the items stay in the ring.
    if (sane && !out->resize(held)) return RingTake::Empty;  // left for the next drain
    if (sane) ringCopyOut(base_ + kRingAt, ringRead_, out->data(), held);
    // Even a ring that makes no sense is passed over, which frees the helper's room and drops what
    // it held.
    ringRead_ = written;
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&header_->ringRead), LONG(ringRead_));
    if (!sane) {
        out->clear();
        return RingTake::Broken;
    }
    return RingTake::Items;
}

bool Line::nextRingItem(PayloadReader& items, uint32_t* what, PayloadReader* item, bool* broken) {
    *broken = false;
    if (items.left() == 0) return false;
    RingItem head{};
    // Each length is checked against what is left before anything is read: at least a header, no
    // more than the ring, and its aligned size within the copy.
    if (!items.bytes(&head, sizeof head) || head.bytes < sizeof head || head.bytes > kRingSize ||
        align4(head.bytes) - sizeof head > items.left()) {
        *broken = true;
        return false;
    }
    *what = head.what;
    const size_t size = head.bytes - sizeof head;
    *item = PayloadReader(items.view(size), size);
    // Skips the padding: a length of 13 advances 16 bytes.
    items.view(align4(head.bytes) - head.bytes);
    return true;
}

}  // namespace ipc
