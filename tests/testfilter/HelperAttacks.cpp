/*
 * Helper-side code that tampers with the shared sections this process has mapped.
 * eachWritableMapping walks the address space with VirtualQuery and hands each committed,
 * writable, non-guard mapped region to a callback. findLine uses that walk to find a lane's
 * section by checking its header fields. scribbleMappedSections overwrites every such region
 * except the one holding the test's own state. startRingMover and forgePageReply take the header
 * findLine returns and either keep changing the ring positions from a spinning thread or plant a
 * reply and end the process.
 */
#include "HelperAttacks.h"

#include <cstring>

#include "ControlState.h"
#include "ipc/Protocol.h"
#include "ipc/Messages.h"
#include "Win.h"

namespace testfilter {
namespace {

using namespace ipc;

// Every committed, writable region of a mapped section, in address order; f(base, size).
template <class F>
void eachWritableMapping(F&& f) {
    // The walk starts at the lowest application address, and each step jumps to the end of the
    // region VirtualQuery reports.
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    auto* at = static_cast<uint8_t*>(system.lpMinimumApplicationAddress);
    MEMORY_BASIC_INFORMATION region;
    while (at < system.lpMaximumApplicationAddress && VirtualQuery(at, &region, sizeof region) == sizeof region) {
        // Any of the four write-capable protections qualifies. Guard pages are excluded because
        // touching them raises an exception.
        const DWORD writable = PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
        if (region.State == MEM_COMMIT && region.Type == MEM_MAPPED && (region.Protect & writable) &&
            !(region.Protect & PAGE_GUARD))
            f(static_cast<uint8_t*>(region.BaseAddress), region.RegionSize);
        at = static_cast<uint8_t*>(region.BaseAddress) + region.RegionSize;
        // A zero-size region would leave at unchanged and loop forever.
        if (region.RegionSize == 0) break;
    }
}

// A lane's section as this process maps it: the module wrote its header.
SectionHeader* findLine(Lane lane) {
    SectionHeader* found = nullptr;
    eachWritableMapping([&](uint8_t* base, size_t size) {
        auto* h = reinterpret_cast<SectionHeader*>(base);
        // Only the first region that is large enough and whose header matches this build's magic,
        // version, ring size and lane is kept.
        if (!found && size >= kSectionSize && h->magic == kMagic && h->version == kVersion && h->ringSize == kRingSize &&
            h->lane == uint32_t(lane))
            found = h;
    });
    return found;
}

// Counts the mover's passes; startRingMover waits for this count to change before it returns.
volatile LONG moves = 0;

DWORD WINAPI moveRing(void* p) {
    auto* h = static_cast<SectionHeader*>(p);
    for (uint32_t n = 1;; ++n) {
        // Each pass pushes ringWritten ahead by more than 0x10000000 and sets ringRead to a new
        // value, so neither position matches any real write or read. The loop never exits, so the
        // thread runs until the process ends.
        h->ringWritten = h->ringWritten + 0x10000000u + n * 4;
        h->ringRead = n * 7919u;
        InterlockedIncrement(&moves);
        // Every 64 passes the thread yields with Sleep(0).
        if (n % 64 == 0) Sleep(0);
    }
}

}  // namespace

void scribbleMappedSections() {
    // The region that contains this process's shared state is skipped, so the test can still read
    // what it recorded.
    const void* own = &state();
    eachWritableMapping([&](uint8_t* base, size_t size) {
        if (own >= base && own < base + size) return;
        // Byte i gets 0x5A XOR the low byte of i, so byte 0 becomes 0x5A and byte 1 becomes 0x5B.
        for (size_t i = 0; i < size; ++i) base[i] = uint8_t(0x5A ^ i);
    });
}

bool startRingMover() {
    SectionHeader* h = findLine(Lane::RealTime);
    if (!h) return false;
    const LONG before = moves;
    if (!UniqueHandle(CreateThread(nullptr, 64 * 1024, moveRing, h, 0, nullptr))) return false;
    while (moves == before) Sleep(1);
    return true;
}

bool forgePageReply(HWND parent) {
    SectionHeader* h = findLine(Lane::Control);
    // The owner of parent is the host's top-level window, the one the forged reply names.
    HWND host = parent ? GetWindow(parent, GW_OWNER) : nullptr;
    if (!h || !host) return false;
    // The reply carries the host window's thread ID and its handle truncated to 32 bits.
    const AttachPageReply reply{GetWindowThreadProcessId(host, nullptr),
                                uint32_t(reinterpret_cast<uintptr_t>(host))};
    const MessageHeader header{uint32_t(Kind::Reply), uint32_t(Op::AttachPage), sizeof reply, S_OK, 0, 0};
    uint8_t* buffer = reinterpret_cast<uint8_t*>(h) + kBufferAt;
    // The payload is written first and the header last, and only then is toModule bumped to signal
    // a waiting message.
    std::memcpy(buffer + sizeof header, &reply, sizeof reply);
    std::memcpy(buffer, &header, sizeof header);
    InterlockedIncrement(reinterpret_cast<volatile LONG*>(&h->toModule));
    // Its end wakes the module, which reads what was written first.
    TerminateProcess(GetCurrentProcess(), 7);
    return true;
}

}  // namespace testfilter
