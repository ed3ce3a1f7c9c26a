// palisander-filterhost: runs one MFX filter instance for a module in another process,
// of the filter's architecture or isolated from the host. Started by the module with
// its process id and the channel's name; ends when the module releases the filter, or
// when the module's process ends, however it ended.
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

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(endOnFault);
    DWORD hostId = 0;
    std::string channelName;
    for (int i = 1; i + 1 < __argc; ++i) {
        if (std::strcmp(__argv[i], "--host") == 0) hostId = DWORD(std::strtoul(__argv[i + 1], nullptr, 10));
        if (std::strcmp(__argv[i], "--channel") == 0) channelName = __argv[i + 1];
    }
    if (!hostId || channelName.empty()) return channel::kExitNoChannel;
    HANDLE host = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, hostId);
    if (!host) return channel::kExitNoChannel;
    channel::Channel line;
    if (!line.open(channelName)) return channel::kExitNoChannel;
    line.setPeer(host);
    HANDLE watcher = CreateThread(nullptr, 64 * 1024, watchHost, host, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!watcher) return channel::kExitNoChannel;
    CloseHandle(watcher);
    // Filters and their pages expect an apartment of their own, as on a host's UI thread.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    int code = 0;
    {
        FilterStub stub(line);
        code = stub.run();
    }
    CoFreeUnusedLibraries();
    CoUninitialize();
    // The host's handle stays open: the watcher waits on it until the process ends.
    return code;
}
