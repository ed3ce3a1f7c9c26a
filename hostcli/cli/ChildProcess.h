// The validator's child processes: one per check, so that a crash or a hang fails
// only that check. A child speaks in JSON lines on stdout; the parent reads them back.
#pragma once

#include <windows.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// One line to the parent, flushed at once so that it survives the process's death.
void sayToParent(const nlohmann::json& line);

struct ChildResult {
    bool started = false;
    DWORD startError = 0;  // GetLastError when the process could not be started
    bool timedOut = false;
    DWORD exitCode = 0;
    std::vector<nlohmann::json> lines;
    std::string text;  // what was not a JSON line (error messages)
    double seconds = 0;

    // The last value of a key over the lines, or "".
    std::string last(const char* key) const;
    // The last line with a "status", null when none came.
    const nlohmann::json* outcome() const;
};

// This program again with the arguments; killed when it has not ended within timeoutMs.
ChildResult runChild(const std::vector<std::string>& args, DWORD timeoutMs);

// An argument as the child's command line needs it quoted.
std::string quotedArgument(const std::string& arg);
