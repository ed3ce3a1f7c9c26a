/*
 * Both ends of one filter instance's line over a single named section. The module side creates the
 * section and two auto-reset events under a fresh name, and the helper side opens them and checks
 * the layout. send puts the payload, then the header, into the buffer, bumps its own count, and
 * sets the event only when the other side has flagged that it sleeps. receive spins on that count,
 * then sleeps on the event and the peer. A payload too large for the buffer goes into a section
 * named after the sender's direction and a serial. The ring is a second path: helper threads push
 * under a critical section and the module pops.
 */
#include "channel/Channel.h"

#include <x86intrin.h>

#include <cstdio>
#include <cstring>

namespace channel {
namespace {

// About 50 microseconds of asking before sleeping, counted in processor cycles (the
// system's clock would itself cost a call): a call answered within that costs no trip
// through the system's scheduler on either side.
const uint64_t kSpinCycles = 150000;

// Rounds up to a multiple of 4: 13 gives (13+3)&~3 = 16, while 16 stays 16.
uint32_t align4(uint32_t n) { return (n + 3u) & ~3u; }

// Where the ring and the buffer lie. The other side can write the section's header at
// any time, so its offsets are checked once at open and never read again.
constexpr uint32_t kRingAt = sizeof(SectionHeader);
// 64 + 65536 = 65600; the buffer follows the header and the ring.
constexpr uint32_t kBufferAt = sizeof(SectionHeader) + kRingSize;
// A message in a section of its own: state blocks and sysex-heavy calls, never more.
constexpr uint32_t kMaxBigBytes = 256u * 1024 * 1024;

// Scoped hold on the ring's critical section, so that helper threads that push at once place whole
// items one after another.
class RingLock {
public:
    explicit RingLock(CRITICAL_SECTION* s) : s_(s) { EnterCriticalSection(s_); }
    ~RingLock() { LeaveCriticalSection(s_); }
    RingLock(const RingLock&) = delete;
    RingLock& operator=(const RingLock&) = delete;

private:
    CRITICAL_SECTION* s_;
};

// Copies to or from the ring at a byte count, wrapping at its end.
void ringCopyIn(uint8_t* ring, uint32_t size, uint32_t at, const void* from, uint32_t n) {
    // Example: size 65536, at 65530, n 16 gives start 65530 and first 6, so the other 10 bytes go
    // to the ring's start. The counts wrap at 2^32, which is a multiple of the size, so at % size
    // stays right across the wrap.
    const uint32_t start = at % size, first = n < size - start ? n : size - start;
    std::memcpy(ring + start, from, first);
    std::memcpy(ring, static_cast<const uint8_t*>(from) + first, n - first);
}
void ringCopyOut(const uint8_t* ring, uint32_t size, uint32_t at, void* to, uint32_t n) {
    const uint32_t start = at % size, first = n < size - start ? n : size - start;
    std::memcpy(to, ring + start, first);
    std::memcpy(static_cast<uint8_t*>(to) + first, ring, n - first);
}

}  // namespace

// ringLockMade_ is set only by a successful mapSection, so a channel that never mapped deletes no
// lock it never made.
Channel::~Channel() {
    if (base_) UnmapViewOfFile(base_);
    for (HANDLE h : {section_, toHelper_, toModule_, big_})
        if (h) CloseHandle(h);
    if (ringLockMade_) DeleteCriticalSection(&ringLock_);
}

bool Channel::mapSection(HANDLE section, bool fresh) {
    // 64 + 65536 + 262144 = 327744 bytes: header, ring and buffer in one view.
    const uint32_t total = sizeof(SectionHeader) + kRingSize + kBufferSize;
    base_ = static_cast<uint8_t*>(MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, total));
    if (!base_) return false;
    header_ = reinterpret_cast<SectionHeader*>(base_);
    if (fresh) {
        std::memset(header_, 0, sizeof *header_);
        header_->magic = kMagic;
        header_->version = kVersion;
        header_->ringOffset = kRingAt;
        header_->ringSize = kRingSize;
        header_->bufferOffset = kBufferAt;
        header_->bufferSize = kBufferSize;
    } else if (header_->magic != kMagic || header_->version != kVersion || header_->ringSize != kRingSize ||
               header_->bufferSize != kBufferSize || header_->ringOffset != kRingAt || header_->bufferOffset != kBufferAt) {
        // Another build's section: nothing of it can be trusted.
        UnmapViewOfFile(base_);
        base_ = nullptr;
        header_ = nullptr;
        return false;
    }
    // Made only after a good map, so pushRingItem never meets an uninitialized lock on an open
    // channel.
    InitializeCriticalSection(&ringLock_);
    ringLockMade_ = true;
    return true;
}

bool Channel::create() {
    // The process id, tick count, this counter and the cycle count together keep two channels of
    // one process, made in the same tick, from sharing a name.
    static volatile LONG serial = 0;
    char name[96];
    std::snprintf(name, sizeof name, "Local\\PalisanderChannel-%lu-%lu-%ld-%08lx", GetCurrentProcessId(),
                  GetTickCount(), long(InterlockedIncrement(&serial)), static_cast<unsigned long>(__rdtsc()));
    name_ = name;
    moduleSide_ = true;
    const uint32_t total = sizeof(SectionHeader) + kRingSize + kBufferSize;
    // An object that already has the name is someone else's: a line through it is not ours.
    bool taken = false;
    // The create calls hand back the existing object's handle with ERROR_ALREADY_EXISTS, and a
    // stale error from earlier could look the same, so it is cleared first. The handle is kept
    // anyway so the destructor closes it.
    auto fresh = [&taken](auto make) {
        SetLastError(0);
        HANDLE h = make();
        if (h && GetLastError() == ERROR_ALREADY_EXISTS) taken = true;
        return h;
    };
    section_ = fresh([&] {
        return CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, total, (name_ + "-s").c_str());
    });
    toHelper_ = fresh([&] { return CreateEventA(nullptr, FALSE, FALSE, (name_ + "-h").c_str()); });
    toModule_ = fresh([&] { return CreateEventA(nullptr, FALSE, FALSE, (name_ + "-m").c_str()); });
    // Fails when any of the three names was taken, even though all three handles are held.
    return !taken && section_ && toHelper_ && toModule_ && mapSection(section_, true);
}

bool Channel::open(const std::string& name) {
    name_ = name;
    moduleSide_ = false;
    section_ = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, (name_ + "-s").c_str());
    // The helper sets one event and waits on the other, so it asks for both rights on each.
    toHelper_ = OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, (name_ + "-h").c_str());
    toModule_ = OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, (name_ + "-m").c_str());
    return section_ && toHelper_ && toModule_ && mapSection(section_, false);
}

std::string Channel::bigName(bool fromModule, uint32_t serial) const {
    // The direction letter keeps the two sides' serials apart. The module's third large message is
    // name_ + "-bm3", and receive passes !moduleSide_ to name the sender's one.
    return name_ + (fromModule ? "-bm" : "-bh") + std::to_string(serial);
}

bool Channel::send(Kind kind, Op op, int32_t result, uint32_t faultCode, const std::vector<uint8_t>& payload) {
    if (!header_) return false;
    // The other side read the last large message before it answered anything.
    if (big_) {
        CloseHandle(big_);
        big_ = nullptr;
    }
    // bigSection stays 0 unless the payload goes to a section of its own.
    MessageHeader h{uint32_t(kind), uint32_t(op), uint32_t(payload.size()), result, faultCode, 0};
    uint8_t* buffer = base_ + kBufferAt;
    if (payload.size() > kMaxBigBytes) return false;
    // With the 24-byte header, a payload over 262120 bytes goes to its own section. Example:
    // 300000 bytes gets serial ++bigSerial_ and leaves the buffer holding only the header.
    if (sizeof h + payload.size() > kBufferSize) {
        const uint32_t serial = ++bigSerial_;
        big_ = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, DWORD(payload.size()),
                                  bigName(moduleSide_, serial).c_str());
        void* view = big_ ? MapViewOfFile(big_, FILE_MAP_ALL_ACCESS, 0, 0, payload.size()) : nullptr;
        if (!view) return false;
        std::memcpy(view, payload.data(), payload.size());
        // The handle in big_ keeps the section alive after the view is gone, until the receiver
        // has opened it.
        UnmapViewOfFile(view);
        h.bigSection = serial;
    } else if (!payload.empty()) {
        std::memcpy(buffer + sizeof h, payload.data(), payload.size());
    }
    // The payload is written before the header, and both before the count changes, so a receiver
    // that sees a new count reads a complete message.
    std::memcpy(buffer, &h, sizeof h);
    volatile int32_t* mine = moduleSide_ ? &header_->toHelper : &header_->toModule;
    volatile int32_t* theySleep = moduleSide_ ? &header_->helperSleeping : &header_->moduleSleeping;
    // The interlocked add acts as a full barrier, so the copies above are visible before the count
    // is.
    InterlockedIncrement(reinterpret_cast<volatile LONG*>(mine));
    // A compare of 0 with 0 reads the flag atomically. A side that is spinning has not set the
    // flag, so it gets no event.
    if (InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(theySleep), 0, 0))
        SetEvent(moduleSide_ ? toHelper_ : toModule_);
    return true;
}

Received Channel::receive(DWORD timeoutMs, Message* out, bool pumpSent, bool pumpAll) {
    if (!header_) return Received::Broken;
    volatile LONG* theirs = reinterpret_cast<volatile LONG*>(moduleSide_ ? &header_->toModule : &header_->toHelper);
    volatile LONG* sleeping =
        reinterpret_cast<volatile LONG*>(moduleSide_ ? &header_->moduleSleeping : &header_->helperSleeping);
    HANDLE event = moduleSide_ ? toModule_ : toHelper_;
    const DWORD start = GetTickCount();
    // The spin ends as soon as the other side's count moves or about kSpinCycles cycles pass.
    for (const uint64_t until = __rdtsc() + kSpinCycles; *theirs == seen_ && __rdtsc() < until;) YieldProcessor();
    while (*theirs == seen_) {
        // The flag is raised before the count is checked again. A sender that bumped its count
        // before it saw the flag is caught here, and one that bumped it after sees the flag and
        // sets the event.
        InterlockedExchange(sleeping, 1);
        if (*theirs != seen_) {
            InterlockedExchange(sleeping, 0);
            break;
        }
        DWORD left = INFINITE;
        if (timeoutMs != INFINITE) {
            // Unsigned subtraction survives the tick count's wrap. With a 500 ms timeout and 520
            // ms already waited, left is 0 and the wait only polls.
            const DWORD waited = GetTickCount() - start;
            left = waited >= timeoutMs ? 0 : timeoutMs - waited;
        }
        HANDLE handles[2] = {event, peer_};
        const DWORD n = peer_ ? 2 : 1;
        const DWORD mask = pumpAll ? QS_ALLINPUT : (pumpSent ? QS_SENDMESSAGE : 0);
        // MWMO_INPUTAVAILABLE makes the wait return even for input that was already queued before
        // it began.
        const DWORD r = mask ? MsgWaitForMultipleObjectsEx(n, handles, left, mask, MWMO_INPUTAVAILABLE)
                             : WaitForMultipleObjects(n, handles, FALSE, left);
        InterlockedExchange(sleeping, 0);
        // A new count wins over every other wait result, so a last message sent just before the
        // peer exited is still read.
        if (*theirs != seen_) break;
        // An auto-reset event can still hold a signal left from an earlier message, so a wake with
        // no new count just waits again.
        if (r == WAIT_OBJECT_0) continue;
        if (n == 2 && r == WAIT_OBJECT_0 + 1) return Received::PeerGone;
        if (mask && r == WAIT_OBJECT_0 + n) {
            MSG msg;
            if (pumpAll) {
                while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
                    TranslateMessage(&msg);
                    DispatchMessageA(&msg);
                }
            } else {
                // Handles what other threads send; leaves what is posted for the thread's own loop.
                PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
            }
            continue;
        }
        if (r == WAIT_TIMEOUT) return Received::TimedOut;
        return Received::Broken;
    }
    // The turns leave one message in flight, so taking the current count marks it as read.
    seen_ = *theirs;
    const uint8_t* buffer = base_ + kBufferAt;
    std::memcpy(&out->header, buffer, sizeof out->header);
    const MessageHeader& h = out->header;
    // Only kinds 1 to 4 are accepted; anything else counts as a broken line.
    if (h.kind < uint32_t(Kind::Request) || h.kind > uint32_t(Kind::CallbackReply)) return Received::Broken;
    if (!h.bigSection) {
        // A small message must fit the buffer after its header: at most 262120 bytes.
        if (h.bytes > kBufferSize - sizeof h) return Received::Broken;
        out->payload.assign(buffer + sizeof h, buffer + sizeof h + h.bytes);
        return Received::Message;
    }
    if (h.bytes > kMaxBigBytes) return Received::Broken;
    HANDLE big = OpenFileMappingA(FILE_MAP_READ, FALSE, bigName(!moduleSide_, h.bigSection).c_str());
    const void* view = big ? MapViewOfFile(big, FILE_MAP_READ, 0, 0, h.bytes) : nullptr;
    MEMORY_BASIC_INFORMATION info;
    // The payload is copied only when the mapped region covers the byte count the header claims.
    const bool whole = view && VirtualQuery(view, &info, sizeof info) && info.RegionSize >= h.bytes;
    if (whole) {
        const uint8_t* bytes = static_cast<const uint8_t*>(view);
        out->payload.assign(bytes, bytes + h.bytes);
    }
    if (view) UnmapViewOfFile(view);
    if (big) CloseHandle(big);
    return whole ? Received::Message : Received::Broken;
}

bool Channel::pushRingItem(uint32_t what, const std::vector<uint8_t>& payload) {
    if (!header_) return false;
    // Example: a 13-byte payload needs align4(8 + 13) = 24 ring bytes.
    const uint32_t need = align4(uint32_t(sizeof(RingItem) + payload.size()));
    // An item over 32768 bytes could never fit beside others, so it is counted as dropped without
    // waiting.
    if (need > kRingSize / 2) {
        InterlockedIncrement(reinterpret_cast<volatile LONG*>(&header_->ringDropped));
        return false;
    }
    RingLock hold(&ringLock_);
    // The module empties the ring at its next call; a filter that floods it waits a
    // little, then loses what does not fit.
    for (int waited = 0; header_->ringWritten - header_->ringRead + need > kRingSize; ++waited) {
        // About 200 sleeps of at least 1 ms each, then the item is counted as dropped.
        if (waited >= 200) {
            InterlockedIncrement(reinterpret_cast<volatile LONG*>(&header_->ringDropped));
            return false;
        }
        Sleep(1);
    }
    uint8_t* ring = base_ + kRingAt;
    const uint32_t at = header_->ringWritten;
    const RingItem item{need, what};
    // The header's bytes field holds need, padding included, so the reader steps over the
    // unwritten padding too.
    ringCopyIn(ring, kRingSize, at, &item, sizeof item);
    if (!payload.empty()) ringCopyIn(ring, kRingSize, at + sizeof item, payload.data(), uint32_t(payload.size()));
    MemoryBarrier();
    // The data and the barrier come first, so the module reading the new ringWritten finds the
    // whole item.
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&header_->ringWritten), LONG(at + need));
    return true;
}

bool Channel::popRingItem(uint32_t* what, std::vector<uint8_t>* payload) {
    if (!header_) return false;
    // ringWritten is read before the barrier and the data, pairing with pushRingItem's order.
    const uint32_t written = header_->ringWritten;
    const uint32_t read = header_->ringRead;
    if (written == read) return false;
    MemoryBarrier();
    const uint8_t* ring = base_ + kRingAt;
    RingItem item;
    // The bytes in use must hold at least one item header and at most the ring.
    const bool sane = written - read >= sizeof item && written - read <= kRingSize;
    if (sane) ringCopyOut(ring, kRingSize, read, &item, sizeof item);
    if (!sane || item.bytes < sizeof item || item.bytes % 4 || item.bytes > written - read) {
        // A ring the other side broke: what is in it is dropped.
        InterlockedExchange(reinterpret_cast<volatile LONG*>(&header_->ringRead), LONG(written));
        return false;
    }
    *what = item.what;
    // The payload comes back with its padding: 13 bytes pushed are popped as 16.
    payload->resize(item.bytes - sizeof item);
    if (!payload->empty()) ringCopyOut(ring, kRingSize, read + sizeof item, payload->data(), uint32_t(payload->size()));
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&header_->ringRead), LONG(read + item.bytes));
    return true;
}

}  // namespace channel
