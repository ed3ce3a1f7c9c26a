/*
 * Finds this process's child processes whose image name starts with palisander-filterhost and adds
 * up the CPU time they used. childHelpers takes a process snapshot and matches children by parent
 * id and name. HelperTimes::attach opens those missing from an earlier list of ids and still
 * running, and keeps their handles until the object is destroyed. cpuSeconds then sums kernel and
 * user time over every kept handle, so attach must come first.
 */
#include "HelperWatch.h"

#include <tlhelp32.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

std::vector<DWORD> childHelpers() {
    std::vector<DWORD> found;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return found;
    const DWORD self = GetCurrentProcessId();
    PROCESSENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    // A child matches by parent id and a case-insensitive prefix of its image name, so any suffix
    // after the 21 characters still matches.
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry))
        if (entry.th32ParentProcessID == self && _strnicmp(entry.szExeFile, "palisander-filterhost", 21) == 0)
            found.push_back(entry.th32ProcessID);
    CloseHandle(snapshot);
    return found;
}

HelperTimes::~HelperTimes() {
    for (HANDLE h : processes_) CloseHandle(h);
}

size_t HelperTimes::attach(const std::vector<DWORD>& before) {
    for (DWORD pid : childHelpers()) {
        // Ids in before were there already, so only helpers started since that list are taken.
        if (std::find(before.begin(), before.end(), pid) != before.end()) continue;
        // SYNCHRONIZE lets the zero wait below test whether the process has ended; query rights
        // are what GetProcessTimes needs.
        HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | SYNCHRONIZE, FALSE, pid);
        if (!h) continue;
        // A probe's helper that is on its way out is no instance's.
        if (WaitForSingleObject(h, 0) == WAIT_TIMEOUT)
            processes_.push_back(h);
        else
            CloseHandle(h);
    }
    // The count includes handles kept by earlier attach calls.
    return processes_.size();
}

double HelperTimes::cpuSeconds() const {
    uint64_t hundreds = 0;
    for (HANDLE h : processes_) {
        FILETIME created, exited, kernel, user;
        // A process whose times can't be read adds nothing.
        if (!GetProcessTimes(h, &created, &exited, &kernel, &user)) continue;
        // Each FILETIME counts 100-nanosecond units in two 32-bit halves, joined here into one
        // 64-bit value.
        for (const FILETIME& t : {kernel, user}) hundreds += (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    }
    // Dividing by 1e7 turns 100-ns units into seconds: 25,000,000 units give 2.5 s.
    return double(hundreds) / 1e7;
}
