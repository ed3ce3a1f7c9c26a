// What the module and a filter's helper process say to each other: per filter instance
// one shared section and a pair of events, all made by the module, unnamed, and handed
// to the helper as inherited or duplicated handles. The section and every message cross
// a process and often an architecture line: packed, fixed sizes, no pointers.
// The shapes of each operation's request and reply are in Messages.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ipc {

constexpr uint32_t kMagic = 0x4E484350;  // "PCHN"
constexpr uint32_t kVersion = 2;

// The section: header, the ring of what the filter sends outside any call, the buffer
// of the one message in flight. A larger message travels in a section the module makes
// for it: its own when it sends, one the helper asks for when the helper sends.
constexpr uint32_t kRingSize = 64 * 1024;
constexpr uint32_t kBufferSize = 256 * 1024;
// The most one message carries: what a 32-bit host can always afford to copy.
constexpr uint32_t kMaxMessageBytes = 64u << 20;

enum class Kind : uint32_t {
    Request = 1,        // module to helper: call the filter
    Reply = 2,          // helper to module: the call's answer
    Callback = 3,       // helper to module during a call: the filter asks its host
    CallbackReply = 4,  // module to helper: the host's answer
};

// Each filter instance has two lines, its lanes, each served by a thread of its own in
// the helper: the real-time calls (the playback notices, filterEvents, filterLiveEvents)
// never wait behind the others (making, attaching, state, the page), and the filter is
// called from two threads, as a host's audio and user-interface threads call it in
// process. A call's calls back to its host go on its own lane. The helper process has a
// line of its own besides, on which the module opens each instance's lanes in it and
// ends it: a helper may run several instances, of one filter or of a group's filters.
enum class Lane { Control = 0, RealTime = 1, Process = 2 };

enum class Op : uint32_t {
    // Requests.
    Create = 1,
    AttachHost,
    DetachHost,
    SetEventOutput,
    BeginPlayback,
    LoopPlayback,
    EndPlayback,
    FilterEvents,
    FilterLiveEvents,
    Load,
    Save,
    Release,  // the helper lets the filter go and ends
    ProbePage,
    AttachPage,
    DetachPage,
    // Requests on the helper's own line.
    OpenLanes = 20,  // an instance's two lines, handed over: served from now on
    EndHelper,       // the last instance is gone: the helper ends
    // Callbacks: the host context's methods.
    FromRealTime = 100,
    ToRealTime,
    TimeBase,
    TempoIndexAt,
    TempoCount,
    TempoEntry,
    TimeToMeasure,
    MeasureToTime,
    MeterIndexAt,
    MeterCount,
    MeterEntry,
    KeyIndexAt,
    KeyCount,
    KeyEntry,
    TimerPeriod,
    StartTimer,
    StopTimer,
    SendEvent,
    GetProperty,
    // The helper's own: room for a message larger than the buffer.
    Room = 130,
};

inline bool isRequest(Op op) { return (op >= Op::Create && op <= Op::DetachPage) || op == Op::OpenLanes || op == Op::EndHelper; }
inline Lane laneOf(Op op) {
    return op >= Op::BeginPlayback && op <= Op::FilterLiveEvents ? Lane::RealTime : Lane::Control;
}
inline bool isCallback(Op op) { return (op >= Op::FromRealTime && op <= Op::GetProperty) || op == Op::Room; }

// The helper's exit codes of its own. Anything else is a filter's fault code, or the
// system's when the helper program itself could not start.
constexpr uint32_t kExitNoLine = 2;          // no line to the module: not the filter's doing
constexpr uint32_t kExitBrokenLine = 3;         // the module sent what is not a request
constexpr uint32_t kExitHostGone = 0xE0484C48;  // the host's process ended first

// The helper's command line: "--host H --line S E1 E2", each a handle value it
// inherited: the host's process (to watch), then for its own line the section, the event
// to the helper and the event to the module. An instance's lanes come later, handed over.
constexpr const char* kArgHost = "--host";
constexpr const char* kArgLine = "--line";

// What the filter answers besides IMfxFilterPlugin, in Create's reply.
constexpr uint32_t kHasOutputConnect = 1;
constexpr uint32_t kHasPersistStream = 2;
constexpr uint32_t kHasPropertyPages = 4;

#pragma pack(push, 1)
struct SectionHeader {
    uint32_t magic;
    uint32_t version;
    uint32_t ringSize;
    uint32_t bufferSize;
    // Each side bumps its count after it wrote a message, and sets its flag while it
    // sleeps on its event: a sender sets the event only for a sleeper.
    volatile int32_t toHelper;
    volatile int32_t toModule;
    volatile int32_t helperSleeping;
    volatile int32_t moduleSleeping;
    // The ring: bytes written and read since the start, wrapping at 2^32. The helper
    // writes ringWritten; the module keeps its read position itself and only shows it
    // here, so that the helper knows the room left.
    volatile uint32_t ringWritten;
    volatile uint32_t ringRead;
    volatile uint32_t ringDropped;  // items the helper could not place
    uint32_t lane;                  // Lane
    uint32_t reserved[4];
};
static_assert(sizeof(SectionHeader) == 64, "SectionHeader is 64 bytes");
static_assert(offsetof(SectionHeader, toHelper) == 16, "toHelper at 16");
static_assert(offsetof(SectionHeader, ringWritten) == 32, "ringWritten at 32");
static_assert(offsetof(SectionHeader, ringDropped) == 40, "ringDropped at 40");
static_assert(offsetof(SectionHeader, lane) == 44, "lane at 44");

struct MessageHeader {
    uint32_t kind;
    uint32_t op;
    uint32_t bytes;      // payload bytes after this header, or in the large section
    int32_t result;      // the call's HRESULT or value; in a real-time request, the calling thread's priority
    uint32_t faultCode;  // in a reply: the filter raised this exception (0: it returned)
    // Non-zero: the payload lies in a section of its own. From the module: the handle
    // value, in the helper, of a section made for it. From the helper: the room the
    // module gave it last.
    uint32_t large;
};
static_assert(sizeof(MessageHeader) == 24, "MessageHeader is 24 bytes");
static_assert(offsetof(MessageHeader, faultCode) == 16, "faultCode at 16");
static_assert(offsetof(MessageHeader, large) == 20, "large at 20");

// One item of the ring: what the filter sent from its own threads outside any call.
struct RingItem {
    uint32_t bytes;  // this header and the payload; the next item starts at the next multiple of 4
    uint32_t what;   // RingWhat
};
static_assert(sizeof(RingItem) == 8, "RingItem is 8 bytes");
#pragma pack(pop)

constexpr uint32_t kRingAt = sizeof(SectionHeader);
constexpr uint32_t kBufferAt = sizeof(SectionHeader) + kRingSize;
constexpr uint32_t kSectionSize = kBufferAt + kBufferSize;

enum RingWhat : uint32_t {
    RingEvent = 1,  // one record, as SendEvent's
    RingTimerOn = 2,
    RingTimerOff = 3,
};

// A block-carrying record's bytes travel after the records, in their order: u32 size,
// u32 valid (0: the handle named no block, and the copy gets none either), the bytes.
constexpr uint32_t kMaxBlockBytes = kMaxMessageBytes;
constexpr uint32_t kMaxRecords = 1 << 20;

}  // namespace ipc
