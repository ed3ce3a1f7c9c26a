/*
 * Runs queued jobs in order on one thread, which post starts when none is running. The jobs sit in
 * a linked queue guarded by one lock. Posted and done count the jobs queued and finished, and
 * drain waits on the same condition variable until done reaches the posted count it saw. When idle
 * and after each job, the thread writes the module's log.
 */
#include "platform/Worker.h"

#include <new>

#include "platform/ModuleLog.h"
#include "Win.h"

namespace worker {
namespace {

struct Job {
    void (*run)(void*);
    void* context;
    Job* next;
};

SRWLOCK lock = SRWLOCK_INIT;
CONDITION_VARIABLE changed = CONDITION_VARIABLE_INIT;
Job* first = nullptr;
Job* last = nullptr;
bool running = false;
LONG posted = 0, done = 0;

// How long the thread waits for more work before it ends.
const DWORD kLingerMs = 2000;

DWORD WINAPI serve(void* self) {
    AcquireSRWLockExclusive(&lock);
    for (;;) {
        while (!first) {
            ReleaseSRWLockExclusive(&lock);
            modulelog::flush();
            AcquireSRWLockExclusive(&lock);
            if (first) break;
            // The thread ends only when a wait of kLingerMs times out with the queue still empty.
            // Running is cleared under the lock, so the next post starts a new thread.
            if (!SleepConditionVariableSRW(&changed, &lock, kLingerMs, 0) && !first) {
                running = false;
                ReleaseSRWLockExclusive(&lock);
                modulelog::flush();
                FreeLibraryAndExitThread(static_cast<HMODULE>(self), 0);
            }
        }
        Job* job = first;
        first = job->next;
        if (!first) last = nullptr;
        ReleaseSRWLockExclusive(&lock);
        // Runs without the lock, so a job may post further jobs.
        job->run(job->context);
        delete job;
        modulelog::flush();
        AcquireSRWLockExclusive(&lock);
        // Done rises only after the job has run and the log is flushed, so drain covers both.
        ++done;
        WakeAllConditionVariable(&changed);
    }
}

}  // namespace

bool post(void (*run)(void*), void* context) {
    Job* job = new (std::nothrow) Job{run, context, nullptr};
    if (!job) return false;
    AcquireSRWLockExclusive(&lock);
    bool ok = true;
    if (!running) {
        // The thread keeps the module loaded until it ends.
        HMODULE self = nullptr;
        // Takes a module reference for the thread, which FreeLibraryAndExitThread in serve gives
        // back.
        ok = GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&serve), &self);
        const UniqueHandle thread(
            ok ? CreateThread(nullptr, 256 * 1024, &serve, self, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr) : nullptr);
        if (thread) {
            running = true;
        } else {
            if (self) FreeLibrary(self);
            ok = false;
        }
    }
    if (ok) {
        (last ? last->next : first) = job;
        last = job;
        ++posted;
        WakeAllConditionVariable(&changed);
    }
    ReleaseSRWLockExclusive(&lock);
    if (!ok) delete job;
    return ok;
}

bool drain(DWORD ms) {
    const DWORD start = GetTickCount();
    AcquireSRWLockExclusive(&lock);
    // Only jobs queued before this call are waited for, so later posts don't extend the wait.
    const LONG target = posted;
    bool drained = true;
    while (done < target) {
        // Unsigned subtraction keeps the elapsed time right across a tick-count wrap.
        const DWORD waited = GetTickCount() - start;
        if (waited >= ms || !SleepConditionVariableSRW(&changed, &lock, ms - waited, 0)) {
            drained = done >= target;
            break;
        }
    }
    ReleaseSRWLockExclusive(&lock);
    return drained;
}

}  // namespace worker
