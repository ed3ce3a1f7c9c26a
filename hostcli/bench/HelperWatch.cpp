/*
 * Lists the helper processes this process started and adds up the processor time of those that
 * appeared after an earlier listing. childHelpers reads a toolhelp process snapshot and keeps the
 * IDs of direct children with the helper's program name. HelperTimes::attach takes such a list
 * from before a load, opens each newer helper that is still running and keeps its handle.
 * cpuSeconds later sums every held process's kernel and user time.
 */
#include "HelperWatch.h"

#include <tlhelp32.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

std::vector<DWORD> childHelpers() {
    std::vector<DWORD> found;
    const UniqueHandle owned(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!owned) return found;
    const HANDLE snapshot = owned.get();
    const DWORD self = GetCurrentProcessId();
    PROCESSENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    // The name test compares the first 21 characters without case, which is the prefix's length,
    // so any program name that begins with it counts.
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry))
        if (entry.th32ParentProcessID == self && _strnicmp(entry.szExeFile, "palisander-filterhost", 21) == 0)
            found.push_back(entry.th32ProcessID);
    return found;
}

size_t HelperTimes::attach(const std::vector<DWORD>& before) {
    for (DWORD pid : childHelpers()) {
        if (std::find(before.begin(), before.end(), pid) != before.end()) continue;
        UniqueHandle h(OpenProcess(PROCESS_QUERY_INFORMATION | SYNCHRONIZE, FALSE, pid));
        // A probe's helper that is on its way out is no instance's.
        if (h && WaitForSingleObject(h.get(), 0) == WAIT_TIMEOUT) processes_.push_back(std::move(h));
    }
    // The count includes helpers held from earlier attach calls.
    return processes_.size();
}

double HelperTimes::cpuSeconds() const {
    uint64_t hundreds = 0;
    for (const UniqueHandle& h : processes_) {
        FILETIME created, exited, kernel, user;
        if (!GetProcessTimes(h.get(), &created, &exited, &kernel, &user)) continue;
        for (const FILETIME& t : {kernel, user}) hundreds += (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    }
    // FILETIME counts 100-nanosecond units, so 10^7 make a second: 25,000,000 summed gives 2.5.
    return double(hundreds) / 1e7;
}
