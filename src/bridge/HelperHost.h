// One helper process and the filter instances it runs: one instance of a filter hosted
// alone, or every instance of every filter of one group (of one architecture, in this
// host's process). It starts with its first instance and ends with its last. Its own line
// carries only the opening of an instance's lanes and its end, so a second instance costs
// a request, not a process.
#pragma once

#include <windows.h>

#include <string>

#include "FilterHosting.h"
#include "bridge/HelperProcess.h"
#include "ipc/Line.h"

// What runs in a helper and must hear of its end.
class HelperMember {
public:
    virtual ~HelperMember() = default;
    // The helper's process ended, outside any call of the member's perhaps; called from
    // the system's pool of threads.
    virtual void helperEnded() = 0;
};

class HelperHost {
public:
    // The helper of a filter's hosting: its group's running one, or a new one (in the
    // filter's own folder, the clsid's). Null when none could be started, with the reason
    // in *why. The caller's reference goes with leave().
    static HelperHost* join(const FilterHosting& hosting, const GUID& clsid, HRESULT* why);
    void leave();

    // Hands an instance's two lines to the helper and has it serve them; false when the
    // helper did not take them within limitMs.
    bool openLanes(const ipc::Line& control, const ipc::Line& realTime, DWORD limitMs);

    // The member hears of the process's end until it stops watching; stopping waits for
    // a call to it under way.
    void watch(HelperMember* member);
    void unwatch(HelperMember* member);

    HANDLE process() const { return process_.handle(); }
    DWORD id() const { return process_.id(); }
    DWORD exitCode() const { return process_.exitCode(); }
    bool running() const { return process_.exitCode() == STILL_ACTIVE; }
    // Ends it now: a member's filter that hangs, or broke its lines, takes the whole
    // process, whoever else runs in it.
    void kill() { process_.kill(); }
    // Whether the process never ran, by its exit code: not a filter's doing.
    bool neverRan() const;

private:
    HelperHost() = default;
    ~HelperHost();
    HRESULT start(const FilterHosting& hosting, const GUID& clsid);
    static void CALLBACK ended(void* self, BOOLEAN timedOut);

    LONG count_ = 1;
    FilterHosting hosting_;
    std::string group_;  // empty: not shared
    ipc::Line line_;
    HelperProcess process_;
    DWORD callLimit_ = 10000;
    SRWLOCK lineLock_ = SRWLOCK_INIT;
    HANDLE watch_ = nullptr;
    // Who hears of the end; fixed room, as instances in one process are few.
    static const int kMaxMembers = 256;
    HelperMember* members_[kMaxMembers] = {};
    SRWLOCK membersLock_ = SRWLOCK_INIT;
    HelperHost* next_ = nullptr;  // the registry of running groups
};
