// The module's log as the command-line host reads it: what became of the filters and
// their helpers, line by line (see the module's own description of a line).
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Options.h"

struct LogEntry {
    std::string time, pid, filter, clsid, hosting, what;
};

// A line of the log; false for one that is not of its shape (a note of dropped lines, say).
bool parseLogLine(const std::string& line, LogEntry* out);

// %LOCALAPPDATA%\Palisander\palisander.log; empty when that is unknown.
std::wstring moduleLogPath();

// Where the log ends when it is made; later, what was added since, across a move of the
// full log to palisander.log.1.
class LogWatch {
public:
    LogWatch();
    std::vector<std::string> added();

private:
    uint64_t at_ = 0;
    std::string pending_;
};

// What became of one filter's helpers during a run: lines of the log that name it, by
// its CLSID or its name.
struct HelperStops {
    int stops = 0, restarts = 0, pastLimit = 0;
    bool forGood = false;
    // "; its helper stopped 2 times and was started again 2 times", or empty.
    std::string summary() const;
};
HelperStops helperStops(const std::vector<std::string>& lines, const std::string& filter);

int runLog(const Options& o);
