// What the module and a filter's helper process say to each other: one shared section
// and a pair of events per filter instance. The section and every message cross a
// process and often an architecture line: packed, fixed sizes, no pointers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace channel {

constexpr uint32_t kMagic = 0x4E484350;  // "PCHN"
constexpr uint32_t kVersion = 1;

// The section: header, the ring of what the filter sends outside any call, the buffer
// of the one message in flight. A message larger than the buffer travels in a section
// of its own.
constexpr uint32_t kRingSize = 64 * 1024;
constexpr uint32_t kBufferSize = 256 * 1024;

enum class Kind : uint32_t {
    Request = 1,        // module to helper: call the filter
    Reply = 2,          // helper to module: the call's answer
    Callback = 3,       // helper to module during a call: the filter asks its host
    CallbackReply = 4,  // module to helper: the host's answer
};

enum class Op : uint32_t {
    // Requests.
    Create = 1,        // clsid (16 bytes) -> result, then u32 interfaces (kHas*)
    AttachHost,        // -> result
    DetachHost,        // -> result
    SetEventOutput,    // u32 given -> result
    BeginPlayback,     // i32 time -> result, records
    LoopPlayback,      // i32 restart, i32 end -> result, records
    EndPlayback,       // i32 time -> result, records
    FilterEvents,      // i32 first, i32 last, records -> result, records
    FilterLiveEvents,  // short records -> result, short records
    Load,              // bytes -> result
    Save,              // u32 clearDirty -> result, bytes
    Release,           // -> result; the helper lets the filter go and ends
    ProbePage,         // -> result 1 when measured, i32 width, i32 height
    AttachPage,        // i32 parent window -> result, i32 page window, u32 its thread
    DetachPage,        // -> result
    // Callbacks: the host context's methods, arguments and answers as i32 in slot order.
    FromRealTime = 100,
    ToRealTime,
    TimeBase,
    TempoIndexAt,
    TempoCount,
    TempoEntry,     // i32 index -> result, i32 time, i32 tempo
    TimeToMeasure,  // i32 time -> result, i32 measure, beat, tick
    MeasureToTime,
    MeterIndexAt,
    MeterCount,
    MeterEntry,  // i32 index -> result, i32 time, numerator, denominator
    KeyIndexAt,
    KeyCount,
    KeyEntry,     // i32 index -> result, i32 first, second
    TimerPeriod,  // -> result, i32 period
    StartTimer,
    StopTimer,
    SendEvent,    // records (one) -> result
    GetProperty,  // u32 flags, i32 record[3] -> result, i32 record[3]
};

// The helper's exit codes of its own. Anything else is a filter's fault code, or the
// system's when the helper program itself could not start.
constexpr uint32_t kExitNoChannel = 2;       // no line to the module: not the filter's doing
constexpr uint32_t kExitHostGone = 0xE0484C48;  // the host's process ended first

// What the filter answers besides IMfxFilterPlugin, in Create's reply.
constexpr uint32_t kHasOutputConnect = 1;
constexpr uint32_t kHasPersistStream = 2;
constexpr uint32_t kHasPropertyPages = 4;

#pragma pack(push, 1)
struct SectionHeader {
    uint32_t magic;
    uint32_t version;
    uint32_t ringOffset;
    uint32_t ringSize;
    uint32_t bufferOffset;
    uint32_t bufferSize;
    // Each side bumps its count after it wrote a message, and sets its flag while it
    // sleeps on its event: a sender sets the event only for a sleeper.
    volatile int32_t toHelper;
    volatile int32_t toModule;
    volatile int32_t helperSleeping;
    volatile int32_t moduleSleeping;
    // The ring: bytes written and read since the start, wrapping at 2^32; the helper
    // writes, the module reads.
    volatile uint32_t ringWritten;
    volatile uint32_t ringRead;
    volatile uint32_t ringDropped;  // items the helper could not place
    uint32_t reserved[3];
};
static_assert(sizeof(SectionHeader) == 64, "SectionHeader is 64 bytes");
static_assert(offsetof(SectionHeader, toHelper) == 24, "toHelper at 24");
static_assert(offsetof(SectionHeader, ringWritten) == 40, "ringWritten at 40");

struct MessageHeader {
    uint32_t kind;
    uint32_t op;
    uint32_t bytes;       // payload bytes after this header (or in the big section)
    int32_t result;       // the call's HRESULT or value
    uint32_t faultCode;   // in a reply: the filter raised this exception (0: it returned)
    uint32_t bigSection;  // non-zero: the payload lies in the sender's section of this serial
};
static_assert(sizeof(MessageHeader) == 24, "MessageHeader is 24 bytes");
static_assert(offsetof(MessageHeader, faultCode) == 16, "faultCode at 16");

// One item of the ring: what the filter sent from its own threads outside any call.
struct RingItem {
    uint32_t bytes;  // the whole item, this header included, a multiple of 4
    uint32_t what;   // RingWhat
};
static_assert(sizeof(RingItem) == 8, "RingItem is 8 bytes");
#pragma pack(pop)

enum RingWhat : uint32_t {
    RingEvent = 1,      // records (one), as SendEvent's payload
    RingTimerOn = 2,
    RingTimerOff = 3,
};

// A block-carrying record's bytes travel after the records, in their order: u32 size,
// u32 valid (0: the handle named no block, and the copy gets none either), the bytes.
constexpr uint32_t kMaxBlockBytes = 64 * 1024 * 1024;
constexpr uint32_t kMaxRecords = 1 << 20;

}  // namespace channel
