/*
 * Formats each log line into a node taken from a fixed pool of 256 and pushes it on a lock-free
 * list, so line never blocks. Flush takes the whole list at once, writes it to the file in order
 * and returns the nodes to the pool. Whichever thread calls first sets up the lists. A line that
 * finds no free node is only counted, and that count is written ahead of the next batch.
 */
#include "platform/ModuleLog.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include "Win.h"

namespace modulelog {
namespace {

// Lines live in a fixed pool, taken and given back without a lock.
struct alignas(MEMORY_ALLOCATION_ALIGNMENT) Node {
    // Must stay the first member, because a list entry pointer is cast straight back to its Node.
    SLIST_ENTRY entry;
    char text[480];
};
constexpr int kPool = 256;
Node pool[kPool];
SLIST_HEADER freeNodes, queued;
volatile LONG ready = 0;  // 0: not set up, 1: being set up, 2: ready
volatile LONG dropped = 0;
SRWLOCK fileLock = SRWLOCK_INIT;

bool setUp() {
    if (ready == 2) return true;
    // Only the thread that moves the state from 0 to 1 fills the pool. State 2 is published after
    // every node is pushed.
    if (InterlockedCompareExchange(&ready, 1, 0) == 0) {
        InitializeSListHead(&freeNodes);
        InitializeSListHead(&queued);
        for (Node& n : pool) InterlockedPushEntrySList(&freeNodes, &n.entry);
        InterlockedExchange(&ready, 2);
        return true;
    }
    // Another thread is setting it up: a few hundred pushes, soon done. Dropping the line
    // instead lost the first of two stops seen at once.
    for (int spins = 0; ready != 2; ++spins) {
        if (spins < 1000)
            YieldProcessor();
        else
            Sleep(1);
    }
    return true;
}

void appendToFile(const char* text, DWORD bytes) {
    wchar_t file[MAX_PATH * 2];
    if (!path(file, MAX_PATH * 2)) return;
    // The folder, made when missing.
    wchar_t folder[MAX_PATH * 2];
    // The folder is the file's path cut at its last backslash. Creating it when it already exists
    // simply fails.
    std::wcscpy(folder, file);
    if (wchar_t* slash = std::wcsrchr(folder, L'\\')) *slash = 0;
    CreateDirectoryW(folder, nullptr);
    WIN32_FILE_ATTRIBUTE_DATA now;
    // Rotates when the file is 4 GiB or more, or when this write would take it past kMaxBytes. The
    // moved copy replaces any earlier one.
    if (GetFileAttributesExW(file, GetFileExInfoStandard, &now) && (now.nFileSizeHigh || now.nFileSizeLow + bytes > kMaxBytes)) {
        wchar_t older[MAX_PATH * 2 + 4];
        std::swprintf(older, MAX_PATH * 2 + 4, L"%ls.1", file);
        MoveFileExW(file, older, MOVEFILE_REPLACE_EXISTING);
    }
    // Opened for each append and shared for reading, writing and deletion, so the file can be read
    // or renamed meanwhile.
    const UniqueHandle h(CreateFileW(file, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) return;
    DWORD written = 0;
    WriteFile(h.get(), text, bytes, &written, nullptr);
}

}  // namespace

bool path(wchar_t* out, size_t capacity) {
    wchar_t base[MAX_PATH];
    const DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", base, MAX_PATH);
    // Zero means the variable is unset, and MAX_PATH or more means it didn't fit.
    if (n == 0 || n >= MAX_PATH) return false;
    const int made = std::swprintf(out, capacity, L"%ls\\Palisander\\palisander.log", base);
    return made > 0 && size_t(made) < capacity;
}

void line(const char* filter, const GUID& clsid, const char* hosting, const char* what) {
    if (!setUp()) {
        InterlockedIncrement(&dropped);
        return;
    }
    // No free node means 256 lines are queued and not yet flushed.
    Node* node = reinterpret_cast<Node*>(InterlockedPopEntrySList(&freeNodes));
    if (!node) {
        InterlockedIncrement(&dropped);
        return;
    }
    SYSTEMTIME t;
    GetLocalTime(&t);
    std::snprintf(node->text, sizeof node->text,
                  "%04u-%02u-%02u %02u:%02u:%02u.%03u\tpid %lu\t%s\t{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}\t%s\t%s\r\n",
                  t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds, GetCurrentProcessId(),
                  filter ? filter : "", static_cast<unsigned long>(clsid.Data1), clsid.Data2, clsid.Data3,
                  clsid.Data4[0], clsid.Data4[1], clsid.Data4[2], clsid.Data4[3], clsid.Data4[4], clsid.Data4[5],
                  clsid.Data4[6], clsid.Data4[7], hosting ? hosting : "", what ? what : "");
    InterlockedPushEntrySList(&queued, &node->entry);
}

void flush() {
    if (ready != 2) return;
    // The lock keeps two flushes from interleaving their writes and rotations.
    AcquireSRWLockExclusive(&fileLock);
    // Taken newest first: turned around, so the file keeps their order.
    SLIST_ENTRY* newest = InterlockedFlushSList(&queued);
    SLIST_ENTRY* oldest = nullptr;
    while (newest) {
        SLIST_ENTRY* next = newest->Next;
        newest->Next = oldest;
        oldest = newest;
        newest = next;
    }
    // A batch buffer of a quarter of the pool's text, 30720 bytes. When the next line would
    // overflow it, what has been gathered is written first.
    char text[kPool * sizeof(Node::text) / 4];
    size_t used = 0;
    const LONG lost = InterlockedExchange(&dropped, 0);
    if (lost) used = size_t(std::snprintf(text, sizeof text, "(%ld lines of the module's log were dropped: too many at once)\r\n", long(lost)));
    for (SLIST_ENTRY* e = oldest; e;) {
        Node* node = reinterpret_cast<Node*>(e);
        e = e->Next;
        const size_t n = std::strlen(node->text);
        if (used + n > sizeof text) {
            appendToFile(text, DWORD(used));
            used = 0;
        }
        std::memcpy(text + used, node->text, n);
        used += n;
        // Each node goes back to the pool as soon as its text is copied.
        InterlockedPushEntrySList(&freeNodes, &node->entry);
    }
    if (used) appendToFile(text, DWORD(used));
    ReleaseSRWLockExclusive(&fileLock);
}

}  // namespace modulelog
