// The module's own log: one line for each stop and restart of a filter's helper, each
// call past the limit and each fault caught in a filter, in a text file under the user's
// local application data ("Palisander\palisander.log"), kept under 1 MiB by moving it to
// "palisander.log.1". A line is queued without a lock and never waits on the file; the
// module's own thread or the shared timer's tick writes it.
//
// Each line: the local time, "pid N" (the host's process), the filter's name, its CLSID,
// how it is hosted, what happened; separated by tabs.
#pragma once

#include <windows.h>

#include <cstddef>

namespace modulelog {

// Queues one line; a line that finds the queue full is dropped and counted, and the next
// line written says so.
void line(const char* filter, const GUID& clsid, const char* hosting, const char* what);
// Writes every queued line, oldest first. Not for a host's real-time calls.
void flush();
// Where the log is; false when the user's local application data is unknown.
bool path(wchar_t* out, size_t capacity);

constexpr DWORD kMaxBytes = 1 << 20;

}  // namespace modulelog
