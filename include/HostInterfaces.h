// The host's component model: records and interfaces, slot for slot.
// Slot numbers count QueryInterface, AddRef and Release as 0 to 2.
#pragma once

#include <windows.h>
#include <unknwn.h>
#include <cstddef>
#include <cstdint>

// Opaque 32-bit handle of one host event.
typedef uint32_t HostEvent;

#pragma pack(push, 1)
// Packed to one-byte alignment so each record matches its counterpart byte for byte. The
// static_asserts fail the build if a field is added, widened or moved.
struct FactoryInfo {
    char text[448];  // zero-terminated, rest of the range zero
    int32_t value;   // always 1
};
static_assert(sizeof(FactoryInfo) == 452, "FactoryInfo is 452 bytes");
// value follows the 448 bytes of text directly, which gives 448 + 4 = 452.
static_assert(offsetof(FactoryInfo, value) == 448, "FactoryInfo value at 448");

// One record per class that describeClass fills: a 16-byte GUID, a 32-bit cardinality, then two
// fixed text fields, 16 + 4 + 32 + 64 = 116 bytes.
struct ClassInfo {
    GUID classId;
    int32_t cardinality;
    char category[32];
    char name[64];
};
static_assert(sizeof(ClassInfo) == 116, "ClassInfo is 116 bytes");
// With no padding, the offsets are the running sums: 16, then 16 + 4 = 20, then 20 + 32 = 52.
static_assert(offsetof(ClassInfo, cardinality) == 16, "cardinality at 16");
static_assert(offsetof(ClassInfo, category) == 20, "category at 20");
static_assert(offsetof(ClassInfo, name) == 52, "name at 52");

struct ModuleInfo {
    uint32_t size;  // set by the caller
    int32_t hasEditor;
};
// Two 32-bit fields with no padding make 8 bytes.
static_assert(sizeof(ModuleInfo) == 8, "ModuleInfo is 8 bytes");

// The host's rectangle record, kept in the order the host gives it.
struct ViewRect {
    // Four 32-bit edges, 16 bytes, passed by pointer to createView and setViewRect.
    int32_t left, top, right, bottom;
};
static_assert(sizeof(ViewRect) == 16, "ViewRect is 16 bytes");

// What songInfo fills; the module reads only tempo and the two meter fields.
struct SongInfo {
    // tempo takes bytes 0 to 3 and other fills 4 to 39, which puts the meter fields at 40 and 42
    // as asserted below.
    int32_t tempo;
    uint8_t other[36];
    int16_t meterNumerator;
    // After that shift, a stored 8 reads as 4 and a stored 4 reads as 2.
    int16_t meterDenominator;  // the module shifts it right by one bit
};
static_assert(sizeof(SongInfo) == 44, "SongInfo is 44 bytes");
static_assert(offsetof(SongInfo, meterNumerator) == 40, "numerator at 40");
static_assert(offsetof(SongInfo, meterDenominator) == 42, "denominator at 42");

// Packed, so an entry is just its 4-byte id; findByName and findById hand one out through a
// pointer to a pointer.
struct ParameterEntry {
    uint32_t id;
};
#pragma pack(pop)

// The host interface identifiers.
namespace hostiid {
// Same value as comid::IUnknown in ComIds.h.
inline const GUID IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline const GUID IMidiModule = {0x22888DDB, 0x156E, 0x45AE, {0x83, 0x58, 0xB3, 0x48, 0x08, 0x19, 0x06, 0x25}};
inline const GUID IModuleBase = {0x573C8B06, 0x17BE, 0x488E, {0xB4, 0x58, 0x40, 0x0C, 0xD3, 0xEE, 0x09, 0x9E}};
inline const GUID IModuleFactory = {0x7A4D811C, 0x5211, 0x4A1F, {0xAE, 0xD9, 0xD2, 0xEE, 0x0B, 0x43, 0xBF, 0x9F}};
// IParameterSet2 differs from IParameterSet only in its first word; like IEditorDescription2, it
// has no class of its own in this file.
inline const GUID IParameterSet = {0x0466B781, 0xA086, 0x11D5, {0xBE, 0xCC, 0x00, 0xA0, 0xC9, 0xA6, 0x36, 0xBC}};
inline const GUID IParameterSet2 = {0x0466B782, 0xA086, 0x11D5, {0xBE, 0xCC, 0x00, 0xA0, 0xC9, 0xA6, 0x36, 0xBC}};
inline const GUID IStatePersistence = {0x7041A824, 0xFC9A, 0x488A, {0x8F, 0x07, 0xDA, 0xC0, 0x50, 0x61, 0xE9, 0x33}};
inline const GUID IEditorDescription = {0x0466B783, 0xA086, 0x11D5, {0xBE, 0xCC, 0x00, 0xA0, 0xC9, 0xA6, 0x36, 0xBC}};
inline const GUID IEditorDescription2 = {0x4B99140E, 0x67E4, 0x4D4C, {0xA9, 0x3F, 0x8F, 0x4F, 0xCE, 0xE7, 0x9F, 0x70}};
inline const GUID IViewFactory = {0x5DB44BA4, 0xF1F7, 0x41D5, {0xBD, 0x31, 0x21, 0xB9, 0x58, 0xBA, 0x99, 0x4B}};
inline const GUID IModuleView = {0xAA3E50FF, 0xB788, 0x40EE, {0xAD, 0xCD, 0x48, 0xE8, 0x09, 0x4C, 0xED, 0xB7}};
inline const GUID IMidiModuleHost = {0x17C91D3F, 0x8606, 0x4D84, {0xA6, 0xCC, 0x12, 0xAB, 0x2C, 0x09, 0x96, 0xE7}};
inline const GUID IHostEventServices = {0xA2BBC853, 0x1E35, 0x48C3, {0xB6, 0x39, 0x6F, 0x98, 0x52, 0x1E, 0x97, 0x83}};
inline const GUID IHostTimeConversion = {0x8000BF71, 0xA8F2, 0x49CF, {0x85, 0x74, 0x74, 0x4B, 0xEE, 0xF4, 0x21, 0x1C}};
inline const GUID IHostTransport = {0xD335041A, 0x7621, 0x42C6, {0x92, 0x6A, 0x6F, 0x39, 0xED, 0xCC, 0xBB, 0x7B}};
}  // namespace hostiid

// Declared ahead because IViewFactory::createView hands out an IModuleView before that class is
// defined.
class IModuleView;
class IParameterSet;

// ---- implemented by the module -------------------------------------------

class IModuleFactory : public IUnknown {
public:
    // Slots follow declaration order after IUnknown's three. Inserting, removing or reordering a
    // method here shifts every later slot, and the two sides no longer agree on which call is
    // which.
    virtual HRESULT STDMETHODCALLTYPE describeFactory(FactoryInfo* out) = 0;                 // 3
    virtual int32_t STDMETHODCALLTYPE classCount() = 0;                                     // 4
    virtual HRESULT STDMETHODCALLTYPE describeClass(int32_t index, ClassInfo* out) = 0;     // 5
    // Takes the class and interface identifiers by pointer and returns the new object through out.
    virtual HRESULT STDMETHODCALLTYPE createInstance(const GUID* classId, const GUID* iid,
                                                     void** out) = 0;                       // 6
};

class IModuleBase : public IUnknown {
public:
    virtual HRESULT STDMETHODCALLTYPE initialize(IUnknown* context) = 0;  // 3
    virtual HRESULT STDMETHODCALLTYPE terminate() = 0;                    // 4
};

// Inherits initialize and terminate at slots 3 and 4, so its own methods start at slot 5.
class IMidiModule : public IModuleBase {
public:
    virtual HRESULT STDMETHODCALLTYPE getInfo(ModuleInfo* info) = 0;                      // 5
    virtual HRESULT STDMETHODCALLTYPE setValue(int32_t value) = 0;                        // 6
    virtual HRESULT STDMETHODCALLTYPE onEvent(HostEvent event) = 0;                       // 7
    virtual HRESULT STDMETHODCALLTYPE process(int32_t from, int32_t to, uint8_t idle) = 0; // 8
    virtual HRESULT STDMETHODCALLTYPE reposition(uint32_t ignored) = 0;                   // 9
    virtual HRESULT STDMETHODCALLTYPE cycleJump(int32_t start, int32_t length) = 0;       // 10
    virtual HRESULT STDMETHODCALLTYPE stop(int32_t time) = 0;                             // 11
    virtual HRESULT STDMETHODCALLTYPE start(int32_t time) = 0;                            // 12
};

// 0 done, 1 not done (entryCount returns a count).
class IParameterSet : public IUnknown {
public:
    // Returns int32_t rather than HRESULT, so results are read against the 0/1 rule above.
    // SUCCEEDED would accept 1 ("not done") as well, since it only tests for a non-negative value.
    virtual int32_t STDMETHODCALLTYPE findByName(const char* name, ParameterEntry** out) = 0;  // 3
    virtual int32_t STDMETHODCALLTYPE queryEntry(uint32_t a, uint32_t b) = 0;                 // 4
    virtual int32_t STDMETHODCALLTYPE entryCount() = 0;                                       // 5
    virtual int32_t STDMETHODCALLTYPE nameByIndex(int32_t index, char* buffer128) = 0;        // 6
    virtual int32_t STDMETHODCALLTYPE findById(uint32_t id, ParameterEntry** out) = 0;        // 7
};

class IStatePersistence : public IUnknown {
public:
    // Writes 16 bytes, the size of a GUID, so the result can be compared with sameId.
    virtual int32_t STDMETHODCALLTYPE getClassId(uint8_t* out16) = 0;                   // 3
    // Sizes are signed 32-bit, and getState takes its size by pointer, so a state must stay below
    // 2^31 bytes.
    virtual int32_t STDMETHODCALLTYPE setState(const void* data, int32_t size) = 0;     // 4
    virtual int32_t STDMETHODCALLTYPE getState(void* buffer, int32_t* size) = 0;        // 5
};

class IEditorDescription : public IUnknown {
public:
    // These return plain int32_t codes, not HRESULTs; each takes the view by its name string.
    virtual int32_t STDMETHODCALLTYPE getViewParameters(const char* viewName,
                                                        IParameterSet** out) = 0;       // 3
    virtual int32_t STDMETHODCALLTYPE getTemplate(const char* viewName, char* nameOut,
                                                  char* textOut, int32_t* sizeOut) = 0; // 4
    virtual int32_t STDMETHODCALLTYPE getResource(const char* number, void* buffer,
                                                  int32_t* size) = 0;                   // 5
};

class IViewFactory : public IUnknown {
public:
    // Builds the view named viewName within rect and returns it through out.
    virtual int32_t STDMETHODCALLTYPE createView(const char* viewName, const ViewRect* rect,
                                                 IModuleView** out) = 0;  // 3
    virtual int32_t STDMETHODCALLTYPE probeView(uint32_t arg) = 0;        // 4
};

class IModuleView : public IUnknown {
public:
    // Only slots 3, 4 and 8 return HRESULT. The reserved slots 5 and 6 hold their places so that
    // forwardKey and setViewRect stay at 7 and 8.
    virtual HRESULT STDMETHODCALLTYPE attachToParent(HWND parent) = 0;                        // 3
    virtual HRESULT STDMETHODCALLTYPE detachFromParent() = 0;                                 // 4
    virtual int32_t STDMETHODCALLTYPE reserved5() = 0;                                        // 5
    virtual int32_t STDMETHODCALLTYPE reserved6(uint32_t arg) = 0;                            // 6
    virtual int32_t STDMETHODCALLTYPE forwardKey(int32_t character, int32_t keyCode,
                                                 int32_t modifiers) = 0;                      // 7
    virtual HRESULT STDMETHODCALLTYPE setViewRect(const ViewRect* rect) = 0;                  // 8
};

// ---- implemented by the host ---------------------------------------------

// The event operations that IMidiModuleHost and IHostEventServices offer in the
// same slots. Slots 28 to 32 mean something on one of the two only: timerPeriod,
// songInfo and handOverEvent on IHostEventServices, setActive on IMidiModuleHost.
class IHostEventSet : public IUnknown {
public:
    // Events travel as HostEvent handles: the create calls return one, and every other call here
    // takes one. The module reaches an event's fields only through these slots.
    virtual HostEvent STDMETHODCALLTYPE createEvent(uint32_t status, uint32_t data1, uint32_t data2,
                                                    uint32_t duration) = 0;                 // 3
    // Reads count bytes from bytes. A sysex message a module outputs is expected to run from F0 to
    // F7.
    virtual HostEvent STDMETHODCALLTYPE createSysexEvent(const uint8_t* bytes, uint32_t count) = 0; // 4
    virtual HostEvent STDMETHODCALLTYPE copyEvent(HostEvent event) = 0;                     // 5
    // Each handle from createEvent, createSysexEvent or copyEvent is one the host accounts for;
    // releaseEvent gives it back.
    virtual int32_t STDMETHODCALLTYPE releaseEvent(HostEvent event) = 0;                    // 6
    virtual int32_t STDMETHODCALLTYPE outputEvent(HostEvent event) = 0;                     // 7
    virtual int32_t STDMETHODCALLTYPE outputEventNow(HostEvent event) = 0;                  // 8
    // Times are signed 32-bit and durations are unsigned 32-bit, as in createEvent.
    virtual int32_t STDMETHODCALLTYPE setEventTime(HostEvent event, int32_t time) = 0;      // 9
    virtual int32_t STDMETHODCALLTYPE eventTime(HostEvent event) = 0;                       // 10
    virtual int32_t STDMETHODCALLTYPE setEventDuration(HostEvent event, uint32_t duration) = 0; // 11
    virtual uint32_t STDMETHODCALLTYPE eventDuration(HostEvent event) = 0;                  // 12
    virtual int32_t STDMETHODCALLTYPE setLive(HostEvent event, uint32_t flag) = 0;          // 13
    // isLive returns a single byte, while setLive takes a 32-bit flag.
    virtual uint8_t STDMETHODCALLTYPE isLive(HostEvent event) = 0;                          // 14
    virtual int32_t STDMETHODCALLTYPE setEventChannel(HostEvent event, uint32_t channel) = 0; // 15
    virtual int32_t STDMETHODCALLTYPE eventChannel(HostEvent event) = 0;                    // 16
    virtual uint32_t STDMETHODCALLTYPE eventKind(HostEvent event) = 0;                      // 17
    // The reservedN methods take no arguments here and exist so that eventData1, eventData2 and
    // releaseVelocity stay at slots 19, 21 and 23.
    virtual int32_t STDMETHODCALLTYPE reserved18() = 0;                                     // 18
    virtual uint32_t STDMETHODCALLTYPE eventData1(HostEvent event) = 0;                     // 19
    virtual int32_t STDMETHODCALLTYPE reserved20() = 0;                                     // 20
    virtual uint32_t STDMETHODCALLTYPE eventData2(HostEvent event) = 0;                     // 21
    virtual int32_t STDMETHODCALLTYPE reserved22() = 0;                                     // 22
    virtual uint32_t STDMETHODCALLTYPE releaseVelocity(HostEvent event) = 0;                // 23
    virtual int32_t STDMETHODCALLTYPE setReleaseVelocity(HostEvent event, uint32_t velocity) = 0; // 24
    virtual int32_t STDMETHODCALLTYPE reserved25() = 0;                                     // 25
    virtual int32_t STDMETHODCALLTYPE reserved26() = 0;                                     // 26
    virtual int32_t STDMETHODCALLTYPE reserved27() = 0;                                     // 27
    virtual int32_t STDMETHODCALLTYPE timerPeriod() = 0;                                    // 28
    virtual int32_t STDMETHODCALLTYPE reserved29() = 0;                                     // 29
    virtual int32_t STDMETHODCALLTYPE songInfo(int32_t time, SongInfo* out) = 0;            // 30
    virtual int32_t STDMETHODCALLTYPE setActive(uint32_t flag) = 0;                         // 31
    virtual int32_t STDMETHODCALLTYPE handOverEvent(HostEvent event) = 0;                   // 32
    // sysexLength and sysexData come last, at 33 and 34, after the five slots whose meaning
    // depends on the interface.
    virtual uint32_t STDMETHODCALLTYPE sysexLength(HostEvent event) = 0;                    // 33
    virtual const uint8_t* STDMETHODCALLTYPE sysexData(HostEvent event) = 0;                // 34
};

// Both derive from IHostEventSet and add no methods of their own, so one layout serves either.
// They differ only in the identifier asked for and in what slots 28 to 32 mean.
class IMidiModuleHost : public IHostEventSet {};
class IHostEventServices : public IHostEventSet {};

// Converts between the host's time and real time, and between time and measure, beat and tick. Its
// slots start at 3, after IUnknown's three.
class IHostTimeConversion : public IUnknown {
public:
    virtual int32_t STDMETHODCALLTYPE timeBase() = 0;                                       // 3
    virtual int32_t STDMETHODCALLTYPE timeToRealTime(int32_t time) = 0;                     // 4
    virtual int32_t STDMETHODCALLTYPE realTimeToTime(int32_t realTime) = 0;                 // 5
    virtual int32_t STDMETHODCALLTYPE tempoCount() = 0;                                     // 6
    // The tempo map is read by index: tempoEntry returns the time and tempo of one entry through
    // pointers.
    virtual int32_t STDMETHODCALLTYPE tempoEntry(int32_t index, int32_t* time, int32_t* tempo) = 0; // 7
    virtual int32_t STDMETHODCALLTYPE tempoIndexAt(int32_t time) = 0;                       // 8
    // timeToMeasure returns all three parts through pointers; measureToTime takes them back by
    // value.
    virtual int32_t STDMETHODCALLTYPE timeToMeasure(int32_t time, int32_t* measure, int32_t* beat,
                                                    int32_t* tick) = 0;                     // 9
    virtual int32_t STDMETHODCALLTYPE measureToTime(int32_t measure, int32_t beat, int32_t tick) = 0; // 10
};

class IHostTransport : public IUnknown {
public:
    // The interface's single method, at slot 3 after IUnknown's three.
    virtual int32_t STDMETHODCALLTYPE position() = 0;  // 3
};
