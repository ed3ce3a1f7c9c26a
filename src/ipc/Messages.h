// The shape of every message on the line: for each operation one request and one reply
// struct, encoded and decoded here for both ends. A fixed shape travels as its bytes and
// must arrive whole with nothing after it; records and state bytes follow their fixed
// part. A call's HRESULT or value and a filter's fault code travel in the header.
#pragma once

#include <type_traits>

#include "ipc/Protocol.h"
#include "ipc/Payload.h"
#include "MfxInterfaces.h"

class SysexAllocator;

namespace ipc {

// No payload at all.
struct Nothing {};

#pragma pack(push, 1)
struct CreateRequest {
    GUID clsid;
};
struct CreateReply {
    uint32_t interfaces;  // kHas*
};
struct GivenRequest {  // AttachHost, SetEventOutput: whether the module gave one
    uint32_t given;
};
struct PlaybackRequest {  // begin and end: (time, 0); loop: (restart, end)
    int32_t time;
    int32_t end;
};
struct SaveRequest {
    uint32_t clearDirty;
};
struct PageSize {  // ProbePage's reply; its result is 1 when the page was measured
    int32_t width;
    int32_t height;
};
// Window handles keep to 32 bits, so that a 32-bit helper can name a 64-bit host's.
struct AttachPageRequest {
    int32_t parent;
};
struct AttachPageReply {
    uint32_t thread;  // the frame's thread
    uint32_t frame;   // a top-level window owned by the parent's, hidden until placed
};
struct TimeArgument {  // FromRealTime, ToRealTime, TempoIndexAt, MeterIndexAt, KeyIndexAt
    int32_t time;
};
struct IndexArgument {  // TempoEntry, MeterEntry, KeyEntry
    int32_t index;
};
struct TempoEntryAnswer {
    int32_t time;
    int32_t tempo;
};
struct MeasurePosition {  // TimeToMeasure's answer, MeasureToTime's argument
    int32_t measure;
    int32_t beat;
    int32_t tick;
};
struct MeterEntryAnswer {
    int32_t time;
    int32_t numerator;
    int32_t denominator;
};
struct KeyEntryAnswer {
    int32_t first;
    int32_t second;
};
struct TimerPeriodAnswer {
    int32_t period;
};
struct PropertyCall {
    uint32_t flags;
    int32_t record[3];
};
struct PropertyAnswer {
    int32_t record[3];
};
// A line's handles as values in the helper's process, duplicated into it by the module.
struct LineHandles {
    uint32_t section;
    uint32_t toHelper;
    uint32_t toModule;
};
struct OpenLanesRequest {
    LineHandles control;
    LineHandles realTime;
};
struct RoomCall {  // the helper needs a section for a message of this many bytes
    uint32_t bytes;
};
struct RoomAnswer {  // its handle value in the helper; the result says whether it was given
    uint32_t section;
};
#pragma pack(pop)
static_assert(sizeof(CreateRequest) == 16, "CreateRequest is 16 bytes");
static_assert(sizeof(PlaybackRequest) == 8, "PlaybackRequest is 8 bytes");
static_assert(sizeof(AttachPageReply) == 8, "AttachPageReply is 8 bytes");
static_assert(offsetof(AttachPageReply, frame) == 4, "frame at 4");
static_assert(sizeof(MeasurePosition) == 12, "MeasurePosition is 12 bytes");
static_assert(sizeof(PropertyCall) == 16, "PropertyCall is 16 bytes");
static_assert(offsetof(PropertyCall, record) == 4, "record at 4");
static_assert(sizeof(PropertyAnswer) == 12, "PropertyAnswer is 12 bytes");
static_assert(sizeof(OpenLanesRequest) == 24, "OpenLanesRequest is 24 bytes");
static_assert(offsetof(OpenLanesRequest, realTime) == 12, "realTime at 12");

// Shapes with records or bytes after their fixed part. Encoding reads the list it
// names; decoding fills it, each sysex block made anew by the list's allocator.
struct RecordsMessage {  // the playback calls' and FilterEvents' replies
    IMfxEventList* records;
};
struct FilterEventsRequest {
    int32_t first;
    int32_t last;
    IMfxEventList* records;
};
struct LiveEventsMessage {  // FilterLiveEvents both ways
    IMfxShortEventList* records;
};
struct StateBytes {  // Load's request, Save's reply: decoded in place, valid with the message
    const uint8_t* data;
    uint32_t size;
};
// SendEvent, and a ring's event item: one record with its block. Encoding reads the block
// through allocator; decoding makes it with allocator, and the caller frees it.
struct SentEvent {
    MfxEvent record;
    IMfxSysexAllocator* allocator;
};

// The request and reply of each operation.
#define PAL_CHANNEL_SHAPES(X)                                        \
    X(Create, CreateRequest, CreateReply)                            \
    X(AttachHost, GivenRequest, Nothing)                             \
    X(DetachHost, Nothing, Nothing)                                  \
    X(SetEventOutput, GivenRequest, Nothing)                         \
    X(BeginPlayback, PlaybackRequest, RecordsMessage)                \
    X(LoopPlayback, PlaybackRequest, RecordsMessage)                 \
    X(EndPlayback, PlaybackRequest, RecordsMessage)                  \
    X(FilterEvents, FilterEventsRequest, RecordsMessage)             \
    X(FilterLiveEvents, LiveEventsMessage, LiveEventsMessage)        \
    X(Load, StateBytes, Nothing)                                     \
    X(Save, SaveRequest, StateBytes)                                 \
    X(Release, Nothing, Nothing)                                     \
    X(ProbePage, Nothing, PageSize)                                  \
    X(AttachPage, AttachPageRequest, AttachPageReply)                \
    X(DetachPage, Nothing, Nothing)                                  \
    X(OpenLanes, OpenLanesRequest, Nothing)                          \
    X(EndHelper, Nothing, Nothing)                                   \
    X(FromRealTime, TimeArgument, Nothing)                           \
    X(ToRealTime, TimeArgument, Nothing)                             \
    X(TimeBase, Nothing, Nothing)                                    \
    X(TempoIndexAt, TimeArgument, Nothing)                           \
    X(TempoCount, Nothing, Nothing)                                  \
    X(TempoEntry, IndexArgument, TempoEntryAnswer)                   \
    X(TimeToMeasure, TimeArgument, MeasurePosition)                  \
    X(MeasureToTime, MeasurePosition, Nothing)                       \
    X(MeterIndexAt, TimeArgument, Nothing)                           \
    X(MeterCount, Nothing, Nothing)                                  \
    X(MeterEntry, IndexArgument, MeterEntryAnswer)                   \
    X(KeyIndexAt, TimeArgument, Nothing)                             \
    X(KeyCount, Nothing, Nothing)                                    \
    X(KeyEntry, IndexArgument, KeyEntryAnswer)                       \
    X(TimerPeriod, Nothing, TimerPeriodAnswer)                       \
    X(StartTimer, Nothing, Nothing)                                  \
    X(StopTimer, Nothing, Nothing)                                   \
    X(SendEvent, SentEvent, Nothing)                                 \
    X(GetProperty, PropertyCall, PropertyAnswer)                     \
    X(Room, RoomCall, RoomAnswer)

template <Op op>
struct Shape;
#define PAL_CHANNEL_SHAPE(name, request, reply) \
    template <>                                 \
    struct Shape<Op::name> {                    \
        using Request = request;                \
        using Reply = reply;                    \
    };
PAL_CHANNEL_SHAPES(PAL_CHANNEL_SHAPE)
#undef PAL_CHANNEL_SHAPE

// Fixed shapes: their bytes as they are.
template <class T>
void encode(PayloadWriter& w, const T& m) {
    static_assert(std::is_trivially_copyable<T>::value && !std::is_pointer<T>::value, "a fixed shape");
    w.bytes(&m, sizeof m);
}
template <class T>
bool decode(PayloadReader& r, T* m) {
    static_assert(std::is_trivially_copyable<T>::value && !std::is_pointer<T>::value, "a fixed shape");
    return r.bytes(m, sizeof *m) && r.done();
}

inline void encode(PayloadWriter&, const Nothing&) {}
inline bool decode(PayloadReader& r, Nothing*) { return r.done(); }

void encode(PayloadWriter& w, const RecordsMessage& m);
bool decode(PayloadReader& r, RecordsMessage* m);
void encode(PayloadWriter& w, const FilterEventsRequest& m);
bool decode(PayloadReader& r, FilterEventsRequest* m);
void encode(PayloadWriter& w, const LiveEventsMessage& m);
bool decode(PayloadReader& r, LiveEventsMessage* m);
void encode(PayloadWriter& w, const StateBytes& m);
bool decode(PayloadReader& r, StateBytes* m);
void encode(PayloadWriter& w, const SentEvent& m);
// The block, when the record carries one, is made by m->allocator: the caller frees it.
bool decode(PayloadReader& r, SentEvent* m);

}  // namespace ipc
