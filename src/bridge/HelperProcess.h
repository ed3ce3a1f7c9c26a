// The helper process of one filter instance: started by the module, ended by it, or
// ending by itself when the host's process ends.
#pragma once

#include <windows.h>

#include <string>

class HelperProcess {
public:
    HelperProcess() = default;
    // Waits a moment for a helper that was asked to end, then ends it.
    ~HelperProcess();
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    // Starts program with the channel's name and this process's id; false with the
    // system's error in *error.
    bool start(const std::string& program, const std::string& channel, DWORD* error);
    HANDLE handle() const { return process_; }
    DWORD id() const { return id_; }
    // Ends it now, and waits until it has.
    void kill();
    // Its exit code once it ended; STILL_ACTIVE while it runs.
    DWORD exitCode() const;
    // Waits up to ms for it to end by itself; true when it did.
    bool waitForExit(DWORD ms) const;

private:
    HANDLE process_ = nullptr;
    DWORD id_ = 0;
};
