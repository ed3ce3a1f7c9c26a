#include "bridge/HelperProcess.h"

#include <cstdio>
#include <vector>

HelperProcess::~HelperProcess() {
    if (!process_) return;
    if (!waitForExit(2000)) kill();
    CloseHandle(process_);
}

bool HelperProcess::start(const std::string& program, const std::string& channel, DWORD* error) {
    char tail[200];
    std::snprintf(tail, sizeof tail, " --host %lu --channel %s", GetCurrentProcessId(), channel.c_str());
    std::string line = "\"" + program + "\"" + tail;
    std::vector<char> mutableLine(line.begin(), line.end());
    mutableLine.push_back(0);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    // No handle of the host's is inherited: the helper opens what it needs by name.
    if (!CreateProcessA(program.c_str(), mutableLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &info)) {
        if (error) *error = GetLastError();
        return false;
    }
    CloseHandle(info.hThread);
    process_ = info.hProcess;
    id_ = info.dwProcessId;
    return true;
}

void HelperProcess::kill() {
    if (!process_) return;
    TerminateProcess(process_, 0xC000013A);
    WaitForSingleObject(process_, 5000);
}

DWORD HelperProcess::exitCode() const {
    DWORD code = STILL_ACTIVE;
    if (process_) GetExitCodeProcess(process_, &code);
    return code;
}

bool HelperProcess::waitForExit(DWORD ms) const { return !process_ || WaitForSingleObject(process_, ms) == WAIT_OBJECT_0; }
