/*
 * Moves a filter's registry subkey under HKEY_LOCAL_MACHINE into a hold key and back again, with
 * at most one RegistrationAside holding a subkey at a time. AsideRegistry's SRW lock guards the
 * shared active pointer and the ending flag. setAside, putBack and the end handlers each take the
 * lock before touching either, and putBackHeld expects it already held. The first setAside
 * installs a console control handler and an unhandled-exception filter, which put the active
 * registration back as the process goes down. putBackLeftovers restores whatever an earlier run
 * left in the hold key.
 */
#include "RegistrationAside.h"

#include <windows.h>

#include <utility>

#include "Win.h"

// The one registration aside at a time, reachable from the console's handler thread.
struct AsideRegistry {
    static SRWLOCK lock;
    static RegistrationAside* active;
    static bool ending;  // once the process is on its way out, nothing is set aside again
    static LPTOP_LEVEL_EXCEPTION_FILTER previous;

    // wait false: a fault on the thread that holds the lock must not hang the process.
    static void end(bool wait = true) {
        // A false wait either takes the lock here, to be released below as on the waiting path, or
        // returns having put nothing back.
        if (!wait && !TryAcquireSRWLockExclusive(&lock)) return;
        if (wait) AcquireSRWLockExclusive(&lock);
        // ending is set before the put-back, so later setAside calls are refused even when the
        // put-back fails.
        ending = true;
        std::string ignored;
        // Errors are dropped, as there is no caller to hand them to while the process ends.
        if (active) active->putBackHeld(ignored);
        ReleaseSRWLockExclusive(&lock);
    }
    static BOOL WINAPI onConsoleEnd(DWORD) {
        end();
        return FALSE;  // and the process ends as it would have
    }
    // A fault nothing handled: the process is about to go.
    static LONG WINAPI onUnhandled(EXCEPTION_POINTERS* e) {
        end(false);
        // Chains to the filter installed before this one, so that filter still sees the fault.
        return previous ? previous(e) : EXCEPTION_CONTINUE_SEARCH;
    }
    static void watchEnds() {
        // The static's initializer runs once per process, so the handlers are registered once
        // however often setAside is called.
        static const bool watched = [] {
            SetConsoleCtrlHandler(&onConsoleEnd, TRUE);
            previous = SetUnhandledExceptionFilter(&onUnhandled);
            return true;
        }();
        (void)watched;
    }
};
SRWLOCK AsideRegistry::lock = SRWLOCK_INIT;
RegistrationAside* AsideRegistry::active = nullptr;
bool AsideRegistry::ending = false;
LPTOP_LEVEL_EXCEPTION_FILTER AsideRegistry::previous = nullptr;

namespace {

// Returns the first failing status among opening the source, creating the target and copying.
// RegCopyTreeA with a null subkey copies everything under the source into the target.
LONG copyTree(const std::string& from, const std::string& to) {
    RegKey source, target;
    LONG status = source.open(HKEY_LOCAL_MACHINE, from, KEY_READ);
    if (status == ERROR_SUCCESS) status = target.create(HKEY_LOCAL_MACHINE, to, KEY_ALL_ACCESS);
    if (status == ERROR_SUCCESS) status = RegCopyTreeA(source.get(), nullptr, target.get());
    return status;
}

bool exists(const std::string& path) {
    RegKey key;
    return key.open(HKEY_LOCAL_MACHINE, path, KEY_READ) == ERROR_SUCCESS;
}

// Copies from to `to` and deletes from; on a failed copy nothing is deleted.
LONG moveTree(const std::string& from, const std::string& to) {
    LONG status = copyTree(from, to);
    return status == ERROR_SUCCESS ? RegKey::deleteTree(HKEY_LOCAL_MACHINE, from) : status;
}

// For example, "set aside", path A\B and status 5 give: cannot set aside HKLM\A\B (error 5).
std::string failed(const char* what, const std::string& path, LONG status) {
    return std::string("cannot ") + what + " HKLM\\" + path + " (error " + std::to_string(status) + ")";
}

}  // namespace

RegistrationAside::RegistrationAside(std::string filtersKey, std::string holdKey)
    : filters_(std::move(filtersKey)), hold_(std::move(holdKey)) {}

RegistrationAside::~RegistrationAside() {
    std::string ignored;
    putBack(ignored);
}

bool RegistrationAside::setAside(const std::string& clsid, std::string& error) {
    // The end handlers are installed before anything moves, so the registration set aside here is
    // already covered by them.
    AsideRegistry::watchEnds();
    SrwExclusive locked(AsideRegistry::lock);
    if (AsideRegistry::ending) {
        error = "the run is ending";
        return false;
    }
    // Another instance's registration blocks this one. This instance's own earlier one is put back
    // first (short-circuit: only when active is null or this), and a failed put-back leaves its
    // own message in error.
    if ((AsideRegistry::active && AsideRegistry::active != this) || !putBackHeld(error)) {
        // The empty check keeps putBackHeld's message when it failed; otherwise the refusal is
        // because of another instance.
        if (error.empty()) error = "another registration is aside";
        return false;
    }
    const std::string from = filters_ + "\\" + clsid, to = hold_ + "\\" + clsid;
    RegKey::deleteTree(HKEY_LOCAL_MACHINE, to);  // a copy no one restored: the registration is the truth
    const LONG status = moveTree(from, to);
    if (status != ERROR_SUCCESS) {
        // The held copy is removed only while the original still exists, so a failure after the
        // original was deleted keeps the copy as the only one left.
        if (exists(from)) RegKey::deleteTree(HKEY_LOCAL_MACHINE, to);
        error = failed("set aside", from, status);
        return false;
    }
    // active is set only after the move succeeded, so the end handlers only put back a complete
    // copy.
    aside_ = clsid;
    AsideRegistry::active = this;
    return true;
}

bool RegistrationAside::putBack(std::string& error) {
    SrwExclusive locked(AsideRegistry::lock);
    return putBackHeld(error);
}

bool RegistrationAside::putBackHeld(std::string& error) {
    // Nothing aside counts as success, so the destructor and repeated calls do nothing.
    if (aside_.empty()) return true;
    const std::string from = hold_ + "\\" + aside_, to = filters_ + "\\" + aside_;
    const LONG status = moveTree(from, to);
    if (status != ERROR_SUCCESS) {
        // On failure aside_ and active stay set, so a later putBack or an end handler tries again.
        error = failed("put back", to, status) + "; its copy is in HKLM\\" + from;
        return false;
    }
    aside_.clear();
    AsideRegistry::active = nullptr;
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, hold_.c_str());  // only while nothing else is kept there
    return true;
}

// The names are listed first, in their own scope, so the hold key is closed before its subkeys are
// moved out. A missing hold key gives an empty list and leaves error untouched.
std::vector<std::string> putBackLeftovers(const std::string& filtersKey, const std::string& holdKey,
                                          std::string& error) {
    std::vector<std::string> names, restored;
    {
        RegKey hold;
        if (hold.open(HKEY_LOCAL_MACHINE, holdKey, KEY_READ) != ERROR_SUCCESS) return restored;
        char name[256];
        for (DWORD i = 0; RegEnumKeyA(hold.get(), i, name, sizeof name) == ERROR_SUCCESS; ++i) names.push_back(name);
    }
    for (const std::string& name : names) {
        const std::string from = holdKey + "\\" + name, to = filtersKey + "\\" + name;
        // The current registration wins, and the stale held copy is discarded.
        if (exists(to)) {
            RegKey::deleteTree(HKEY_LOCAL_MACHINE, from);
            continue;
        }
        const LONG status = moveTree(from, to);
        if (status != ERROR_SUCCESS) {
            error = failed("put back", to, status);
            // Stops at the first failure and returns the names already restored; the hold key
            // stays in place.
            return restored;
        }
        restored.push_back(name);
    }
    // RegDeleteKeyA removes only a key without subkeys, so the hold key stays if anything is left
    // under it.
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, holdKey.c_str());
    return restored;
}
