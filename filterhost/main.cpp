// palisander-filterhost: runs one MFX filter instance for a module in another process,
// of the filter's architecture or isolated from the host. Started by the module with
// the handles it inherits (the host's process, the line's section and events) and no
// other; ends when the module releases the filter, or when the module's process ends,
// however it ended.
#include <windows.h>
#include <objbase.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "FilterStub.h"
#include "channel/Channel.h"

namespace {

// A fault no guard caught (on a thread of the filter's own, say) ends the helper at
// once with its code, which the module reports: no crash dialog, no debugger, nothing
// that would keep a broken process alive while the host waits.
LONG WINAPI endOnFault(EXCEPTION_POINTERS* info) {
    const DWORD code = info && info->ExceptionRecord ? info->ExceptionRecord->ExceptionCode : 0xC0000005;
    TerminateProcess(GetCurrentProcess(), code);
    return EXCEPTION_EXECUTE_HANDLER;
}

// The channel's waits watch the host only while this side waits on it; a filter call
// that never returns would outlive a host that was killed. This thread does not wait on
// the filter.
DWORD WINAPI watchHost(void* host) {
    WaitForSingleObject(static_cast<HANDLE>(host), INFINITE);
    TerminateProcess(GetCurrentProcess(), channel::kExitHostGone);
    return 0;
}

// A handle value of the command line, as the module wrote it.
HANDLE handleArgument(const char* text) {
    char* end = nullptr;
    const unsigned long long value = text ? std::strtoull(text, &end, 10) : 0;
    return value && end && *end == 0 ? reinterpret_cast<HANDLE>(uintptr_t(value)) : nullptr;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(endOnFault);
    // Every handle was inherited from the module: "--host H --line S E1 E2 --line S E1 E2",
    // the control lane's line, then the real-time lane's.
    HANDLE host = nullptr, lines[2][3] = {};
    int given = 0;
    for (int i = 1; i < __argc; ++i) {
        if (std::strcmp(__argv[i], channel::kArgHost) == 0 && i + 1 < __argc) host = handleArgument(__argv[i + 1]);
        if (std::strcmp(__argv[i], channel::kArgLine) == 0 && i + 3 < __argc && given < 2) {
            for (int k = 0; k < 3; ++k) lines[given][k] = handleArgument(__argv[i + 1 + k]);
            ++given;
        }
    }
    if (!host || given != 2 || WaitForSingleObject(host, 0) != WAIT_TIMEOUT) return channel::kExitNoChannel;
    channel::Channel control, realTime;
    if (!control.adopt(lines[0][0], lines[0][1], lines[0][2], channel::Lane::Control) ||
        !realTime.adopt(lines[1][0], lines[1][1], lines[1][2], channel::Lane::RealTime))
        return channel::kExitNoChannel;
    control.setPeer(host);
    realTime.setPeer(host);
    HANDLE watcher = CreateThread(nullptr, 64 * 1024, watchHost, host, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!watcher) return channel::kExitNoChannel;
    CloseHandle(watcher);
    // Filters and their pages expect an apartment of their own, as on a host's UI thread.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    FilterStub stub(control, realTime);
    const int code = stub.run();
    // The filter was let go at Release, or its host is gone; the real-time lane's thread
    // may still wait on its line, so the process ends here, before anything it uses goes.
    ExitProcess(UINT(code));
}
