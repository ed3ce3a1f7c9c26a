// A helper process: started by the module in a job that ends with the host's process (so
// whatever a filter starts ends with it too), handed its line's handles by inheritance and
// nothing else, ended by the module or ending by itself when the host's process ends.
#pragma once

#include <windows.h>

#include <string>

#include "Win.h"

namespace ipc {
class Line;
}

class HelperProcess {
public:
    HelperProcess() = default;
    // Waits a moment for a helper that was asked to end, then ends it.
    ~HelperProcess();
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    // Starts program in folder (the first filter's own; none: the program's) with the
    // handles of its line and of this process; false with the system's error in *error.
    bool start(const std::wstring& program, const std::wstring& folder, const ipc::Line& line, DWORD* error);
    HANDLE handle() const { return process_.get(); }
    DWORD id() const { return id_; }
    // Ends it now, and waits until it has.
    void kill();
    // Its exit code once it ended; STILL_ACTIVE while it runs.
    DWORD exitCode() const;
    // Waits up to ms for it to end by itself; true when it did.
    bool waitForExit(DWORD ms) const;
    // Lets go of an ended one (ending it first if it runs), so that another can start.
    void release();

private:
    UniqueHandle process_;
    DWORD id_ = 0;
};

// Closes the job every helper runs in, ending any helper still in it: at the module's unload.
void releaseHelperJob();
