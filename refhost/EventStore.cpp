/*
 * Keeps every event in a vector of slots addressed by handles that pack a generation above a
 * 1-based slot index. A handle is valid only while its slot is used and the generations match, so
 * a handle kept after its event is freed reads as stale instead of reaching the reused slot.
 * Public methods take lock_ and delegate to unlocked helpers (classify, slotOf, add, erase, note,
 * giveBack). Events the module creates or copies are counted live until it releases or hands them
 * over, while host-side events are added and discarded separately. Each module operation and each
 * fault is sequenced, counted and optionally journaled, and outputs and hand-overs are collected
 * as output records.
 */
#include "EventStore.h"

#include "Win.h"

#include <algorithm>
#include <utility>

#include "PerfCounter.h"

namespace {

// Channel kinds are 0x80 to 0xE0; system and data-byte statuses carry no channel.
int32_t channelOf(uint32_t status) {
    // Only the low byte counts. For example 0x93 gives 3, 0xF0 and 0x45 give -1, and 0x190 is read
    // as 0x90 and gives 0.
    uint32_t s = status & 0xFF;
    return (s >= 0x80 && s < 0xF0) ? static_cast<int32_t>(s & 0x0F) : -1;
}

}  // namespace

// Every method locks lock_ through SectionHold, so no call may run before construction finishes or
// overlap the destructor.
EventStore::EventStore() { InitializeCriticalSection(&lock_); }

EventStore::~EventStore() { DeleteCriticalSection(&lock_); }

// ---- lookup and accounting ----

EventStore::Slot* EventStore::slotOf(HostEvent event) {
    // Forwards to the const overload so the range and generation check exists once.
    return const_cast<Slot*>(static_cast<const EventStore*>(this)->slotOf(event));
}

const EventStore::Slot* EventStore::slotOf(HostEvent event) const {
    uint32_t index = (event & kIndexMask) - 1;  // index 0 wraps and fails the bound
    if (index >= slots_.size()) return nullptr;
    const Slot& slot = slots_[index];
    // A handle matches only the current generation of a used slot. For example, with the
    // generation part 0 and index part 3, slot 2 must be used with generation 1.
    return slot.used && slot.generation == (event >> kIndexBits) + 1 ? &slot : nullptr;
}

// Sorts bad handles into two kinds. Out of range, or a generation above the slot's, is Unknown.
// Issued but since freed or reused is Stale. For example, if a slot is at generation 2, a handle
// whose generation part is 0 (generation 1) is stale, while one whose part is 2 (generation 3) is
// unknown.
Fault EventStore::classify(HostEvent event) const {
    uint32_t index = (event & kIndexMask) - 1;
    if (index >= slots_.size()) return Fault::UnknownHandle;
    const Slot& slot = slots_[index];
    uint32_t generation = (event >> kIndexBits) + 1;
    if (generation > slot.generation) return Fault::UnknownHandle;  // not issued yet
    return slot.used && generation == slot.generation ? Fault::None : Fault::StaleHandle;
}

// Performs no range check, so callers must have validated the handle. used_ drops for host and
// module entries alike, and moduleLive_ is left to the caller.
void EventStore::erase(HostEvent event) {
    uint32_t index = (event & kIndexMask) - 1;
    Slot& slot = slots_[index];
    slot.used = false;
    slot.entry = Entry();  // frees sysex bytes now
    --used_;
    // A slot whose last generation is spent is never issued again.
    if (slot.generation < kGenerations) free_.push_back(index);
}

// Fault::None counts nothing, so note may pass every outcome through here.
void EventStore::countFault(Fault fault) {
    switch (fault) {
    case Fault::UnknownHandle: ++unknownUses_; break;
    case Fault::StaleHandle: ++staleUses_; break;
    case Fault::DoubleRelease: ++doubleReleases_; break;
    case Fault::ForeignRelease: ++foreignReleases_; break;
    case Fault::CreateFailed: ++failedCreates_; break;
    case Fault::None: break;
    }
}

// sequence_ advances on every call even while journaling is off, so the sequence numbers in output
// records stay comparable with journal entries whenever journaling is switched on.
void EventStore::note(EventOp op, Via via, HostEvent handle, int64_t value, Fault fault,
                      HostEvent source) {
    ++sequence_;
    countFault(fault);
    if (journaling_) journal_.push_back({sequence_, op, via, handle, source, value, fault});
}

// Counts a fault but never journals it, so bad handles passed to the getters appear only in the
// counters. It does not lock, so callers must hold lock_.
EventStore::Entry* EventStore::find(HostEvent event) {
    Fault fault = classify(event);
    if (fault != Fault::None) {
        countFault(fault);
        return nullptr;
    }
    return &slotOf(event)->entry;
}

// Counts nothing, so account queries can inspect any handle without moving the fault counters.
const EventStore::Entry* EventStore::findQuiet(HostEvent event) const {
    const Slot* slot = slotOf(event);
    return slot ? &slot->entry : nullptr;
}

// Reuses the most recently freed index before growing. It returns 0 when the vector is full, and 0
// is never a valid handle. For example, the first add into an empty store takes index 0 at
// generation 1 and returns handle 1; after that slot is erased and reused, it returns (1 <<
// kIndexBits) | 1.
HostEvent EventStore::add(Entry entry) {
    uint32_t index;
    if (!free_.empty()) {
        index = free_.back();
        free_.pop_back();
    } else {
        if (slots_.size() >= kIndexMask) return 0;  // every handle spent: never reuse one
        index = static_cast<uint32_t>(slots_.size());
        slots_.emplace_back();
    }
    Slot& slot = slots_[index];
    // The generation is raised before the handle is built, and the handle stores generation - 1,
    // so a slot's first issue carries a generation part of 0.
    ++slot.generation;
    slot.used = true;
    slot.entry = std::move(entry);
    ++used_;
    return ((slot.generation - 1) << kIndexBits) | (index + 1);
}

// Serves module-requested creations. While failNext_ is positive, each call consumes one forced
// failure without touching the slots. A failure is noted once as CreateFailed. On success the
// caller notes the new handle, and moduleLive_ plus created_ or copied_ go up by origin.
HostEvent EventStore::moduleCreate(Entry entry, EventOp op, Via via) {
    HostEvent h = 0;
    if (failNext_ > 0) {
        --failNext_;
    } else {
        h = add(std::move(entry));
    }
    if (h == 0) {
        note(op, via, 0, 0, Fault::CreateFailed);
        return 0;
    }
    Origin origin = slotOf(h)->entry.origin;
    ++moduleLive_;
    ++(origin == Origin::Copied ? copied_ : created_);
    return h;
}

template <class F>
int32_t EventStore::set(HostEvent event, EventOp op, int64_t value, Via via, F apply) {
    SectionHold g(lock_);
    Fault fault = classify(event);
    note(op, via, event, value, fault);
    if (fault != Fault::None) return 1;
    apply(slotOf(event)->entry.data);
    return 0;
}

// ---- creation ----

HostEvent EventStore::createEvent(uint32_t status, uint32_t data1, uint32_t data2,
                                  uint32_t duration, Via via) {
    // The journaled value is the status, and the channel is derived from it by channelOf.
    SectionHold g(lock_);
    Entry e;
    e.origin = Origin::Created;
    e.data = hostEvent(0, status, channelOf(status), data1, data2, duration);
    HostEvent h = moduleCreate(std::move(e), EventOp::Create, via);
    if (h) note(EventOp::Create, via, h, status, Fault::None);
    return h;
}

HostEvent EventStore::createSysexEvent(const uint8_t* bytes, uint32_t count, Via via) {
    SectionHold g(lock_);
    // A null pointer with a nonzero count fails here, before moduleCreate, so no forced failure is
    // consumed. A count of 0 with a null pointer makes an empty sysex.
    if (!bytes && count > 0) {
        note(EventOp::CreateSysex, via, 0, count, Fault::CreateFailed);
        return 0;
    }
    Entry e;
    e.origin = Origin::Created;
    // Builds an empty vector for a count of 0 rather than forming a range from a possibly null
    // pointer.
    e.data = hostSysex(0, count ? std::vector<uint8_t>(bytes, bytes + count) : std::vector<uint8_t>());
    HostEvent h = moduleCreate(std::move(e), EventOp::CreateSysex, via);
    if (h) note(EventOp::CreateSysex, via, h, count, Fault::None);
    return h;
}

// Any valid handle can be a source, including a host event. The copy is marked Copied, so it
// counts as module-live and must be released. A bad source is journaled with handle 0 and the
// source recorded.
HostEvent EventStore::copyEvent(HostEvent event, Via via) {
    SectionHold g(lock_);
    Fault fault = classify(event);
    if (fault != Fault::None) {
        note(EventOp::Copy, via, 0, 0, fault, event);
        return 0;
    }
    Entry e;
    e.data = slotOf(event)->entry.data;
    e.origin = Origin::Copied;
    HostEvent h = moduleCreate(std::move(e), EventOp::Copy, via);
    if (h) note(EventOp::Copy, via, h, 0, Fault::None, event);
    return h;
}

// Host-side creation. It goes straight to add, so it is not journaled, does not count toward
// moduleLive_, and is never forced to fail. These entries are therefore counted by hostHandles.
HostEvent EventStore::newNote(int32_t time, int32_t channel, uint32_t key, uint32_t velocity,
                              uint32_t duration, uint32_t releaseVelocity) {
    SectionHold g(lock_);
    Entry e;
    // The status takes the channel's low nibble, while the channel field is -1 outside 0-15. For
    // example, channel 16 gives status 0x90 and channel -1, and channel -1 gives status 0x9F and
    // channel -1.
    e.data = hostEvent(time, 0x90u | uint32_t(channel & 0x0F), (channel >= 0 && channel <= 15) ? channel : -1, key,
                       velocity, duration, releaseVelocity);
    return add(std::move(e));
}

HostEvent EventStore::newEvent(int32_t time, uint32_t status, uint32_t data1, uint32_t data2) {
    SectionHold g(lock_);
    Entry e;
    e.data = hostEvent(time, status, channelOf(status), data1, data2);
    return add(std::move(e));
}

HostEvent EventStore::newSysex(int32_t time, const std::vector<uint8_t>& bytes) {
    SectionHold g(lock_);
    Entry e;
    e.data = hostSysex(time, bytes);
    return add(std::move(e));
}

// Host-side, using the quiet lookup, so a bad handle returns false without counting a fault.
bool EventStore::markLive(HostEvent event, bool live) {
    SectionHold g(lock_);
    Slot* slot = slotOf(event);
    if (!slot) return false;
    slot->entry.data.live = live;
    return true;
}

// Removes host-origin entries only. Module entries must leave through release or hand-over so that
// moduleLive_ and the fault counts stay correct.
bool EventStore::discard(HostEvent event) {
    SectionHold g(lock_);
    Slot* slot = slotOf(event);
    if (!slot || slot->entry.origin != Origin::Host) return false;
    erase(event);
    return true;
}

// A negative count is stored as 0, which turns forced failures off.
void EventStore::failNextCreates(int32_t n) {
    SectionHold g(lock_);
    failNext_ = std::max<int32_t>(n, 0);
}

// ---- giving back and output ----

int32_t EventStore::giveBack(HostEvent event, EventOp op, int32_t hostPosition, Via via) {
    Fault fault = classify(event);
    if (fault == Fault::StaleHandle) fault = Fault::DoubleRelease;
    Slot* slot = fault == Fault::None ? slotOf(event) : nullptr;
    if (slot && slot->entry.origin == Origin::Host) fault = Fault::ForeignRelease;
    if (fault == Fault::None && op == EventOp::HandOver) {
        // Hand-over is an output too: record it before the event goes (its fields move).
        note(op, via, event, 0, fault);
        output_.push_back({sequence_, event, OutputKind::HandedOver, via, slot->entry.origin,
                           hostPosition, std::move(slot->entry.data), clockMicros()});
    } else {
        note(op, via, event, 0, fault);
    }
    if (fault != Fault::None) return 1;
    erase(event);
    --moduleLive_;
    ++(op == EventOp::HandOver ? handedOver_ : released_);
    return 0;
}

int32_t EventStore::releaseEvent(HostEvent event, Via via) {
    SectionHold g(lock_);
    return giveBack(event, EventOp::Release, 0, via);
}

int32_t EventStore::handOverEvent(HostEvent event, int32_t hostPosition, Via via) {
    SectionHold g(lock_);
    return giveBack(event, EventOp::HandOver, hostPosition, via);
}

// Records a copy of the event's data and leaves the event alive, so the module still has to
// release or hand it over. Host-origin events can be output too.
int32_t EventStore::record(HostEvent event, OutputKind how, int32_t hostPosition, Via via,
                           EventOp op) {
    SectionHold g(lock_);
    Fault fault = classify(event);
    note(op, via, event, 0, fault);
    if (fault != Fault::None) return 1;
    const Entry& e = slotOf(event)->entry;
    output_.push_back({sequence_, event, how, via, e.origin, hostPosition, e.data, clockMicros()});
    return 0;
}

int32_t EventStore::outputEvent(HostEvent event, int32_t hostPosition, Via via) {
    return record(event, OutputKind::Timed, hostPosition, via, EventOp::Output);
}

int32_t EventStore::outputEventNow(HostEvent event, int32_t hostPosition, Via via) {
    return record(event, OutputKind::Now, hostPosition, via, EventOp::OutputNow);
}

// ---- fields ----

int32_t EventStore::setEventTime(HostEvent event, int32_t time, Via via) {
    return set(event, EventOp::SetTime, time, via, [&](EventData& d) { d.time = time; });
}

int32_t EventStore::setEventDuration(HostEvent event, uint32_t duration, Via via) {
    return set(event, EventOp::SetDuration, duration, via,
               [&](EventData& d) { d.duration = duration; });
}

int32_t EventStore::setLive(HostEvent event, uint32_t flag, Via via) {
    return set(event, EventOp::SetLive, flag, via, [&](EventData& d) { d.live = flag != 0; });
}

// A channel above 15 stores -1 and leaves the status untouched. A valid channel rewrites the
// status's low nibble only for channel kinds. For example, 0x93 with channel 5 becomes 0x95, while
// 0xF0 keeps its status even though the channel field becomes 5.
int32_t EventStore::setEventChannel(HostEvent event, uint32_t channel, Via via) {
    return set(event, EventOp::SetChannel, channel, via, [&](EventData& d) {
        d.channel = channel <= 15 ? static_cast<int32_t>(channel) : -1;
        if (d.channel >= 0 && d.status >= 0x80 && d.status < 0xF0)
            d.status = static_cast<uint8_t>((d.status & 0xF0) | channel);
    });
}

int32_t EventStore::setReleaseVelocity(HostEvent event, uint32_t velocity, Via via) {
    return set(event, EventOp::SetReleaseVelocity, velocity, via,
               [&](EventData& d) { d.releaseVelocity = velocity; });
}

// On a bad handle these getters return 0 (or -1 for the channel), which matches a real zero value.
// The fault shows only in the counters.
int32_t EventStore::eventTime(HostEvent event) {
    SectionHold g(lock_);
    Entry* e = find(event);
    return e ? e->data.time : 0;
}

uint32_t EventStore::eventDuration(HostEvent event) {
    SectionHold g(lock_);
    Entry* e = find(event);
    return e ? e->data.duration : 0;
}

uint8_t EventStore::isLive(HostEvent event) {
    SectionHold g(lock_);
    Entry* e = find(event);
    return e && e->data.live ? 1 : 0;
}

int32_t EventStore::eventChannel(HostEvent event) {
    SectionHold g(lock_);
    Entry* e = find(event);
    return e ? e->data.channel : -1;
}

uint32_t EventStore::eventKind(HostEvent event) {
    SectionHold g(lock_);
    Entry* e = find(event);
    return e ? e->data.kind : 0;
}

uint32_t EventStore::eventData1(HostEvent event) {
    SectionHold g(lock_);
    Entry* e = find(event);
    return e ? e->data.data1 : 0;
}

uint32_t EventStore::eventData2(HostEvent event) {
    SectionHold g(lock_);
    Entry* e = find(event);
    return e ? e->data.data2 : 0;
}

uint32_t EventStore::releaseVelocity(HostEvent event) {
    SectionHold g(lock_);
    Entry* e = find(event);
    return e ? e->data.releaseVelocity : 0;
}

uint32_t EventStore::sysexLength(HostEvent event) {
    SectionHold g(lock_);
    Entry* e = find(event);
    return e ? static_cast<uint32_t>(e->data.sysex.size()) : 0;
}

// Points into the stored vector after lock_ is released. The pointer lasts only until the event is
// erased or its entry is replaced.
const uint8_t* EventStore::sysexData(HostEvent event) {
    SectionHold g(lock_);
    Entry* e = find(event);
    return e && !e->data.sysex.empty() ? e->data.sysex.data() : nullptr;
}

// ---- the account ----

bool EventStore::exists(HostEvent event) const {
    SectionHold g(lock_);
    return findQuiet(event) != nullptr;
}

bool EventStore::get(HostEvent event, EventData* out) const {
    SectionHold g(lock_);
    const Entry* e = findQuiet(event);
    if (!e || !out) return false;
    *out = e->data;
    return true;
}

bool EventStore::originOf(HostEvent event, Origin* out) const {
    SectionHold g(lock_);
    const Entry* e = findQuiet(event);
    if (!e || !out) return false;
    *out = e->origin;
    return true;
}

int32_t EventStore::liveHandles() const {
    SectionHold g(lock_);
    return moduleLive_;
}

// Rebuilds each handle with the same formula as add, skipping host-origin slots, and returns them
// in ascending order.
std::vector<HostEvent> EventStore::liveHandleList() const {
    SectionHold g(lock_);
    std::vector<HostEvent> list;
    for (uint32_t i = 0; i < slots_.size(); ++i) {
        const Slot& s = slots_[i];
        if (s.used && s.entry.origin != Origin::Host)
            list.push_back(((s.generation - 1) << kIndexBits) | (i + 1));
    }
    std::sort(list.begin(), list.end());
    return list;
}

int32_t EventStore::hostHandles() const {
    SectionHold g(lock_);
    // used_ counts every used slot, so removing the module-live ones leaves the host-side entries.
    return used_ - moduleLive_;
}

int32_t EventStore::createdCount() const { SectionHold g(lock_); return created_; }
int32_t EventStore::copiedCount() const { SectionHold g(lock_); return copied_; }
int32_t EventStore::releasedCount() const { SectionHold g(lock_); return released_; }
int32_t EventStore::handedOverCount() const { SectionHold g(lock_); return handedOver_; }
int32_t EventStore::doubleReleases() const { SectionHold g(lock_); return doubleReleases_; }
int32_t EventStore::unknownHandleUses() const { SectionHold g(lock_); return unknownUses_; }
int32_t EventStore::staleHandleUses() const { SectionHold g(lock_); return staleUses_; }
int32_t EventStore::foreignReleases() const { SectionHold g(lock_); return foreignReleases_; }
int32_t EventStore::failedCreates() const { SectionHold g(lock_); return failedCreates_; }

// failedCreates_ is left out, so a create failure, forced or not, never unbalances the store.
bool EventStore::balanced() const {
    SectionHold g(lock_);
    return moduleLive_ == 0 && doubleReleases_ == 0 && unknownUses_ == 0 && staleUses_ == 0 &&
           foreignReleases_ == 0;
}

std::vector<OutputRecord> EventStore::output() const {
    SectionHold g(lock_);
    return output_;
}

std::vector<OutputRecord> EventStore::takeOutput() {
    SectionHold g(lock_);
    // Swaps in an empty vector, returning everything collected so far and clearing it in one
    // locked step.
    return std::exchange(output_, {});
}

std::vector<JournalEntry> EventStore::journal() const {
    SectionHold g(lock_);
    return journal_;
}

void EventStore::startClock() {
    SectionHold g(lock_);
    // Output times are measured from this call. Until it is made, clockMicros returns 0.
    clockStart_ = perfcounter::now();
    clockRunning_ = true;
}

int64_t EventStore::clockMicros() const {
    // Takes no lock itself. It is called from giveBack and record while they already hold lock_.
    return clockRunning_ ? perfcounter::wholeMicros(perfcounter::now() - clockStart_) : 0;
}

void EventStore::setJournaling(bool on) {
    SectionHold g(lock_);
    // Affects only later notes; earlier operations are not added to the journal afterwards.
    journaling_ = on;
}
