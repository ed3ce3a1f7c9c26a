/*
 * Keeps one registry, under one lock, of the helpers that groups share: join either adds a
 * reference to a running helper of the same architecture and group or starts a new one, and leave
 * drops a reference and unlinks and deletes the host at zero. start launches the process with its
 * own line and registers a one-shot wait, so that ended tells each watching member when the
 * process exits. openLanes copies an instance's six handles into the helper and waits for it to
 * take them, and the destructor asks a still-running helper to end.
 */
#include "bridge/HelperHost.h"

#include <cstring>
#include <new>

#include "ipc/Messages.h"
#include "platform/ModuleHandle.h"

using namespace ipc;

namespace {

// The helpers that groups share, of this host's process.
SRWLOCK registryLock = SRWLOCK_INIT;
// Head of a list linked through next_; only grouped helpers are in it.
HelperHost* shared = nullptr;

}  // namespace

HelperHost* HelperHost::join(const FilterHosting& hosting, const GUID& clsid, HRESULT* why) {
    HRESULT ignored = S_OK;
    // Result always has somewhere to go, so the code below assigns it without checking why.
    HRESULT& result = why ? *why : ignored;
    const bool grouped = hosting.group[0] != 0;
    AcquireSRWLockExclusive(&registryLock);
    if (grouped) {
        for (HelperHost* h = shared; h; h = h->next_) {
            // A group's helper that ended is not joined: its instances start a new one.
            if (h->hosting_.arch == hosting.arch && h->group_ == hosting.group && h->running()) {
                // Counted under the registry lock, so leave cannot delete this host between the
                // match and the increment.
                ++h->count_;
                ReleaseSRWLockExclusive(&registryLock);
                result = S_OK;
                return h;
            }
        }
    }
    // Started while the lock is still held, so two threads joining the same group at once cannot
    // start two helpers; the new host begins with a count of 1.
    HelperHost* host = new (std::nothrow) HelperHost;
    result = host ? host->start(hosting, clsid) : E_OUTOFMEMORY;
    if (FAILED(result)) {
        ReleaseSRWLockExclusive(&registryLock);
        delete host;
        return nullptr;
    }
    // An ungrouped helper stays out of the list, so no other instance can join it, and leave's
    // search finds nothing and only deletes it.
    if (grouped) {
        host->next_ = shared;
        shared = host;
    }
    ReleaseSRWLockExclusive(&registryLock);
    return host;
}

void HelperHost::leave() {
    AcquireSRWLockExclusive(&registryLock);
    const bool last = --count_ == 0;
    if (last)
        for (HelperHost** at = &shared; *at; at = &(*at)->next_)
            if (*at == this) {
                *at = next_;
                break;
            }
    ReleaseSRWLockExclusive(&registryLock);
    // Deleted outside the lock, because the destructor may wait for a running end callback and up
    // to 2000 ms for the helper's reply.
    if (last) delete this;
}

HRESULT HelperHost::start(const FilterHosting& hosting, const GUID& clsid) {
    hosting_ = hosting;
    callLimit_ = helperCallLimitMs();
    std::wstring program, folder;
    try {
        group_ = hosting.group;
        program = helperProgram(hosting.arch, moduleInstance());
        // The first filter's own folder, where it may look for files of its own.
        folder = serverFolder(hosting.view, clsid);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    // Nothing here can run a filter of that architecture.
    if (program.empty()) return REGDB_E_CLASSNOTREG;
    DWORD error = 0;
    // Not the filter's doing when it fails: it may pass.
    if (!line_.create(Lane::Process) || !process_.start(program, folder, line_, &error)) return E_ABORT;
    line_.setPeer(process_.handle());
    // If registering the wait fails, watch_ stays null: members never hear of the end, and the
    // destructor skips unregistering.
    if (!RegisterWaitForSingleObject(&watch_, process_.handle(), &HelperHost::ended, this, INFINITE,
                                     WT_EXECUTEONLYONCE))
        watch_ = nullptr;
    return S_OK;
}

HelperHost::~HelperHost() {
    // Waits for a call of the members under way.
    if (watch_) UnregisterWaitEx(watch_, INVALID_HANDLE_VALUE);
    if (running()) {
        Bytes none;
        Message reply;
        AcquireSRWLockExclusive(&lineLock_);
        // A polite end on the helper's own line, waiting at most 2000 ms for its reply.
        if (line_.send(Kind::Request, Op::EndHelper, 0, 0, none)) line_.receive(Deadline::after(2000), &reply, Pump::None);
        ReleaseSRWLockExclusive(&lineLock_);
    }
    // ~HelperProcess ends one that did not end by itself.
}

bool HelperHost::openLanes(const Line& control, const Line& realTime, DWORD limitMs) {
    HANDLE mine[6] = {control.sectionHandle(),  control.toHelperEvent(),  control.toModuleEvent(),
                      realTime.sectionHandle(), realTime.toHelperEvent(), realTime.toModuleEvent()};
    uint32_t theirs[6] = {};
    for (int i = 0; i < 6; ++i) {
        HANDLE copy = nullptr;
        if (!mine[i] ||
            !DuplicateHandle(GetCurrentProcess(), mine[i], process_.handle(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
            return false;
        // These values name handles in the helper's process, not this one, and are sent as 32-bit
        // numbers.
        theirs[i] = uint32_t(uintptr_t(copy));
    }
    const OpenLanesRequest request{{theirs[0], theirs[1], theirs[2]}, {theirs[3], theirs[4], theirs[5]}};
    Bytes payload;
    PayloadWriter w(payload);
    encode(w, request);
    Message reply;
    AcquireSRWLockExclusive(&lineLock_);
    const bool sent = w.ok() && line_.send(Kind::Request, Op::OpenLanes, 0, 0, payload);
    const bool answered =
        sent && line_.receive(Deadline::after(limitMs), &reply, Pump::Sent) == Received::Message &&
        reply.kind() == Kind::Reply && reply.op() == Op::OpenLanes && reply.header.result == S_OK;
    ReleaseSRWLockExclusive(&lineLock_);
    return answered;
}

void HelperHost::watch(HelperMember* member) {
    AcquireSRWLockExclusive(&membersLock_);
    for (HelperMember*& slot : members_)
        if (!slot) {
            slot = member;
            break;
        }
    ReleaseSRWLockExclusive(&membersLock_);
}

void HelperHost::unwatch(HelperMember* member) {
    AcquireSRWLockExclusive(&membersLock_);
    for (HelperMember*& slot : members_)
        if (slot == member) slot = nullptr;
    ReleaseSRWLockExclusive(&membersLock_);
}

void CALLBACK HelperHost::ended(void* self, BOOLEAN) {
    HelperHost* host = static_cast<HelperHost*>(self);
    // Holding the members lock during the calls is what makes unwatch wait for a call under way.
    AcquireSRWLockExclusive(&host->membersLock_);
    for (HelperMember* member : host->members_)
        if (member) member->helperEnded();
    ReleaseSRWLockExclusive(&host->membersLock_);
}

bool HelperHost::neverRan() const {
    switch (exitCode()) {
    case kExitNoLine:
    case 0xC0000135:  // a DLL it needs is missing
    case 0xC0000139:  // an entry point is missing
    case 0xC000007B:  // an image of the wrong kind
    case 0xC0000142:  // a DLL failed to initialise
        return true;
    default:
        return false;
    }
}
