#include "host/SharedTimer.h"

#include "platform/ModuleHandle.h"
#include "platform/ModuleLog.h"

// A timer can only be killed by the thread that set it, and a host may let the last
// user go on another thread, or end the thread that started it. So the timer
// belongs to the thread that started it and is carried by a message-only window of
// this module on that thread: a release elsewhere only drops the count and the
// owner's next tick stops it; the owner's end is seen at its thread detach; and at
// unload a window still alive elsewhere is given the system's window procedure, so
// no tick reaches unloaded code. Nothing here holds the module loaded, so the host's
// last FreeLibrary unloads it whatever thread the timer lived on.
namespace {
SRWLOCK lock = SRWLOCK_INIT;
int32_t userCount = 0;
HWND window = nullptr;
DWORD ownerThread = 0;
bool classRegistered = false;
volatile LONG ticks = 0;
volatile LONG ticking = 0;
ObjectList pendingUpdates;

const char* const kClassName = "PalisanderSharedTimer";
const UINT_PTR kTimerId = 1;

LRESULT CALLBACK timerWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_TIMER && wParam == kTimerId) {
        timerTick(hwnd, message, wParam, 0);
        return 0;
    }
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

// Under the lock, on the thread that starts the timer.
void start() {
    HINSTANCE module = moduleInstance();
    if (!classRegistered) {
        WNDCLASSEXA wc = {};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = timerWindowProc;
        wc.hInstance = module;
        wc.lpszClassName = kClassName;
        // A window left on a live thread by an earlier load keeps that load's class.
        classRegistered = RegisterClassExA(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
        if (!classRegistered) return;
    }
    HWND created = CreateWindowExA(0, kClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, module, nullptr);
    if (!created) return;
    if (!SetTimer(created, kTimerId, 20, nullptr)) {
        DestroyWindow(created);
        return;
    }
    window = created;
    ownerThread = GetCurrentThreadId();
}

// Under the lock, on the owner thread.
void stop() {
    KillTimer(window, kTimerId);
    DestroyWindow(window);
    window = nullptr;
    ownerThread = 0;
}

bool running() { return window && IsWindow(window); }
}  // namespace

ObjectList& pendingUpdateList() { return pendingUpdates; }

void acquireTimer() {
    AcquireSRWLockExclusive(&lock);
    ++userCount;
    // A timer whose last user left on another thread is still alive on its owner
    // thread and serves the new user as it is; one whose thread ended is gone.
    if (!running()) start();
    ReleaseSRWLockExclusive(&lock);
}

void releaseTimer() {
    AcquireSRWLockExclusive(&lock);
    // An unmatched release must not stop another user's timer.
    if (userCount > 0 && --userCount == 0 && window && ownerThread == GetCurrentThreadId()) stop();
    ReleaseSRWLockExclusive(&lock);
}

int32_t timerUserCount() {
    AcquireSRWLockShared(&lock);
    const int32_t count = userCount;
    ReleaseSRWLockShared(&lock);
    return count;
}

uint32_t timerTickCount() { return uint32_t(ticks); }

void CALLBACK timerTick(HWND hwnd, UINT, UINT_PTR, DWORD) {
    InterlockedIncrement(&ticking);
    InterlockedIncrement(&ticks);
    AcquireSRWLockExclusive(&lock);
    const bool used = userCount > 0;
    if (!used && hwnd && hwnd == window && ownerThread == GetCurrentThreadId()) stop();
    ReleaseSRWLockExclusive(&lock);
    if (used) {
        for (ListNode* n = pendingUpdates.first(); n; n = n->next) {
            PendingUpdate* entry = static_cast<PendingUpdate*>(n);
            if (!(entry->flags & PendingUpdate::updateFlag)) continue;
            for (ListNode* l = entry->listeners.first(); l; l = l->next) {
                IUpdateListener* listener = static_cast<UpdateListenerNode*>(l)->listener;
                if (listener) listener->updateNow(entry, entry->value);
            }
            entry->flags &= ~PendingUpdate::updateFlag;
        }
        // What filters' calls queued for the log reaches the file here, off their calls.
        modulelog::flush();
    }
    InterlockedDecrement(&ticking);
}

void timerThreadEnding() {
    // Every thread's end comes here under the loader lock: only the owner's may wait for
    // ours, and only the owner sets its own id.
    if (ownerThread != GetCurrentThreadId()) return;
    AcquireSRWLockExclusive(&lock);
    if (window && ownerThread == GetCurrentThreadId()) stop();
    ReleaseSRWLockExclusive(&lock);
}

void timerModuleUnloading() {
    AcquireSRWLockExclusive(&lock);
    if (window && ownerThread == GetCurrentThreadId()) {
        stop();
    } else if (running()) {
        // Its thread destroys it when it reads the close; until then every message goes
        // to the system's procedure.
        SetWindowLongPtrA(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&DefWindowProcA));
        KillTimer(window, kTimerId);
        PostMessageA(window, WM_CLOSE, 0, 0);
        window = nullptr;
        ownerThread = 0;
    }
    ReleaseSRWLockExclusive(&lock);
    // A tick already inside this module finishes before its code goes.
    while (ticking > 0) Sleep(0);
    if (classRegistered && UnregisterClassA(kClassName, moduleInstance())) classRegistered = false;
}
