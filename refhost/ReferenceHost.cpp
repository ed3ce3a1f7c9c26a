/*
 * Gives the host its COM identity and routes calls that only make sense on one of the two event
 * interfaces. QueryInterface answers with one of the port members. Each port forwards AddRef and
 * Release to the single shared count, so a reference on any port keeps the whole host alive, and
 * the last Release deletes it along with all its ports. Interfaces can be withheld with offer, and
 * successful queries are counted per interface. Calls on the wrong interface are recorded under
 * their own lock, and the time port's calls forward to the time map.
 */
#include "ReferenceHost.h"

#include <cstring>

#include "ComIds.h"


// The atomic arrays have no initializer, so this loop sets every interface offered with no queries
// counted.
ReferenceHost::ReferenceHost() {
    for (int i = 0; i < kInterfaces; ++i) {
        offered_[i] = true;
        queries_[i] = 0;
    }
}

ReferenceHost::~ReferenceHost() = default;

// A match needs both the id and the interface still being offered. Each success takes one
// reference on the shared count, so the caller must Release it once, whichever pointer it got.
HRESULT STDMETHODCALLTYPE ReferenceHost::QueryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    struct Answer {
        const GUID& id;
        Interface which;
        IUnknown* pointer;
    } answers[] = {
        {hostiid::IUnknown, Interface::Unknown, static_cast<IUnknown*>(this)},
        {hostiid::IMidiModuleHost, Interface::MidiModuleHost, &midiPort_},
        {hostiid::IHostEventServices, Interface::EventServices, &servicesPort_},
        {hostiid::IHostTimeConversion, Interface::TimeConversion, &timePort_},
        {hostiid::IHostTransport, Interface::Transport, &transportPort_},
    };
    for (const Answer& a : answers) {
        int i = static_cast<int>(a.which);
        if (sameId(&a.id, &iid) && offered_[i]) {
            ++queries_[i];
            AddRef();
            *out = a.pointer;
            return S_OK;
        }
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE ReferenceHost::AddRef() { return static_cast<ULONG>(++count_); }

// The count may drop on any thread. When it reaches 0 the object deletes itself, and every port
// with it, so no port pointer may be used afterward.
ULONG STDMETHODCALLTYPE ReferenceHost::Release() {
    long now = --count_;
    if (now <= 0) {
        delete this;
        return 0;
    }
    return static_cast<ULONG>(now);
}

void ReferenceHost::offer(Interface which, bool on) { offered_[static_cast<int>(which)] = on; }

bool ReferenceHost::offered(Interface which) const { return offered_[static_cast<int>(which)]; }

int32_t ReferenceHost::queryCount(Interface which) const { return queries_[static_cast<int>(which)]; }

// The record is zeroed first so every field not set here reads 0. For a 3/8 meter at time it
// writes numerator 3 and denominator 16, both narrowed to 16 bits.
bool ReferenceHost::fillSongInfo(int32_t time, SongInfo* out) const {
    if (!out) return false;
    SongInfo info;
    std::memset(&info, 0, sizeof info);
    TimeMap::Meter meter = timeMap_.meterAt(time);
    info.tempo = timeMap_.tempoAt(time);
    info.meterNumerator = static_cast<int16_t>(meter.numerator);
    info.meterDenominator = static_cast<int16_t>(meter.denominator * 2);
    *out = info;
    return true;
}

// Every reserved slot, and every slot called through the wrong interface, lands here. The answer 1
// is what the port then returns.
int32_t ReferenceHost::misdirect(Via via, int32_t slot) {
    SrwExclusive g(misdirectedLock_);
    misdirected_.push_back({via, slot});
    return 1;
}

int32_t ReferenceHost::misdirectedCalls() const {
    SrwExclusive g(misdirectedLock_);
    return static_cast<int32_t>(misdirected_.size());
}

// Hands back a copy taken under the lock, so the caller can read it while module threads keep
// adding.
std::vector<ReferenceHost::Misdirected> ReferenceHost::misdirected() const {
    SrwExclusive g(misdirectedLock_);
    return misdirected_;
}

// Slots 28, 30 and 32 belong to the event services, 31 to the module host; a call
// through the other interface is answered "not done" and counted.
int32_t ReferenceHost::timerPeriodVia(Via via) {
    // A misdirected timer query answers 0, the same as a host with no period, rather than
    // misdirect's 1.
    if (via != Via::EventServices) {
        misdirect(via, 28);
        return 0;
    }
    return timerPeriod_;
}

int32_t ReferenceHost::songInfoVia(Via via, int32_t time, SongInfo* out) {
    if (via != Via::EventServices) return misdirect(via, 30);
    // 0 when the record was filled, 1 for a null record.
    return fillSongInfo(time, out) ? 0 : 1;
}

int32_t ReferenceHost::setActiveVia(Via via, uint32_t flag) {
    if (via != Via::MidiModuleHost) return misdirect(via, 31);
    // Counts every correctly routed call and keeps only the latest flag.
    ++setActiveCalls_;
    lastActive_ = flag;
    return 0;
}

int32_t ReferenceHost::handOverVia(Via via, HostEvent event) {
    if (via != Via::EventServices) return misdirect(via, 32);
    // The current transport position goes with the hand-over, so its output record shows where it
    // played.
    return store_.handOverEvent(event, position_, via);
}

// ---- time conversion ----

int32_t STDMETHODCALLTYPE ReferenceHost::TimePort::timeBase() { return host_->timeMap_.timeBase(); }

int32_t STDMETHODCALLTYPE ReferenceHost::TimePort::timeToRealTime(int32_t time) {
    return host_->timeMap_.timeToRealTime(time);
}

int32_t STDMETHODCALLTYPE ReferenceHost::TimePort::realTimeToTime(int32_t realTime) {
    return host_->timeMap_.realTimeToTime(realTime);
}

int32_t STDMETHODCALLTYPE ReferenceHost::TimePort::tempoCount() { return host_->timeMap_.tempoCount(); }

int32_t STDMETHODCALLTYPE ReferenceHost::TimePort::tempoEntry(int32_t index, int32_t* time,
                                                              int32_t* tempo) {
    TimeMap::Tempo entry;
    // Answers 1 with nothing written for a null pointer or an index outside the tempo list.
    if (!time || !tempo || !host_->timeMap_.tempoEntry(index, &entry)) return 1;
    *time = entry.time;
    *tempo = entry.tempo;
    return 0;
}

int32_t STDMETHODCALLTYPE ReferenceHost::TimePort::tempoIndexAt(int32_t time) {
    return host_->timeMap_.tempoIndexAt(time);
}

int32_t STDMETHODCALLTYPE ReferenceHost::TimePort::timeToMeasure(int32_t time, int32_t* measure,
                                                                 int32_t* beat, int32_t* tick) {
    // All three out pointers are required here, although the time map itself skips null ones.
    if (!measure || !beat || !tick) return 1;
    host_->timeMap_.timeToMeasure(time, measure, beat, tick);
    return 0;
}

int32_t STDMETHODCALLTYPE ReferenceHost::TimePort::measureToTime(int32_t measure, int32_t beat,
                                                                 int32_t tick) {
    return host_->timeMap_.measureToTime(measure, beat, tick);
}
