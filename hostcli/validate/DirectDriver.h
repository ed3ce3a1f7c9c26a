// A filter driven without the module, as the module would drive it: created with
// CoCreateInstance, its calls guarded and timed one by one, its output read record by
// record for what the module would have to drop. The validator names a failing call
// with it, and the bench times the filter's own share with it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "MidiFile.h"
#include "ComIds.h"
#include "MfxInterfaces.h"
#include "DirectEventList.h"

// What a filter's output holds that the module cannot pass on as it is, counted by kind.
class OutputAudit {
public:
    // live: the record's block is one the allocator gave and has not freed;
    // freed: it was given and freed since.
    void see(const MfxEvent& e, bool live, bool freed);
    bool clean() const { return invented_ + freed_ + unknownType_ + badChannel_ + badData_ == 0; }
    // Each finding with how often and the first case, joined by "; ".
    std::string findings() const;

private:
    int64_t invented_ = 0, freed_ = 0, unknownType_ = 0, badChannel_ = 0, badData_ = 0;
    std::string firstUnknown_, firstChannel_, firstData_;
};

// A song split into the input list of each block of `ticks`, made before any call.
class BlockInputs {
public:
    BlockInputs(const midifile::Song& song, int32_t ticks);
    size_t count() const { return count_; }
    int32_t ticks() const { return ticks_; }
    DirectEventList& operator[](size_t i) { return lists_[i]; }

private:
    int32_t ticks_;
    size_t count_;
    std::unique_ptr<DirectEventList[]> lists_;
};

class DirectFilter {
public:
    // announce: each call is said to the parent process before it is made, so that a
    // call that ends the process is still named. callLimitMs 0: calls are not limited.
    DirectFilter(const GUID& clsid, bool announce, double callLimitMs);
    ~DirectFilter();
    DirectFilter(const DirectFilter&) = delete;
    DirectFilter& operator=(const DirectFilter&) = delete;

    IMfxFilterPlugin* operator->() const { return filter_.get(); }
    bool create();

    // Runs one of the filter's calls under the guard and the clock; false once any call
    // raised an exception or went past the call limit.
    template <class F>
    bool call(const char* name, F&& fn) {
        struct Box {
            F* fn;
        } box{&fn};
        return callBoxed(name, [](void* p) { (*static_cast<Box*>(p)->fn)(); }, &box);
    }

    // The records of the list as the module would read them, then the list emptied
    // (its blocks freed, as the module frees them).
    void takeOutput(DirectEventList& out);
    void clearInput(DirectEventList& in);

    // Plays ranges of the song as the module would: begin, each block's records, end.
    bool play(const midifile::Song& song, int32_t block);
    // The whole of prepared input in one guarded loop, for timing: the seconds of the
    // filterEvents calls and the count of records they output. False on an exception.
    bool playTimed(BlockInputs& inputs, double& seconds, uint64_t& outCount);

    bool save(std::vector<uint8_t>& bytes);
    bool load(const std::vector<uint8_t>& bytes);

    // The first call that raised or went past the limit, in words; "" when none did.
    const std::string& named() const { return named_; }
    const OutputAudit& audit() const { return audit_; }
    // The slowest call so far and its milliseconds.
    const std::string& slowestCall() const { return slowest_; }
    double slowestMs() const { return slowestMs_; }

private:
    bool callBoxed(const char* name, void (*fn)(void*), void* context);
    void forget(DirectEventList& list);

    GUID clsid_;
    bool announce_;
    double callLimitMs_;
    ComRef<IMfxFilterPlugin> filter_;
    std::string announced_;
    std::string named_;
    std::string slowest_;
    double slowestMs_ = 0;
    OutputAudit audit_;
    // Blocks the lists freed: a handle among them that comes back was already freed.
    std::unordered_set<SysexHandle> freed_;
};

// The record a filter driven directly gets for a song event; sysex gets a block of
// directBlocks(). False for kinds the module does not carry.
bool directRecord(const midifile::Event& e, MfxEvent& out);
