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

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    DWORD hostId = 0;
    std::string channelName;
    for (int i = 1; i + 1 < __argc; ++i) {
        if (std::strcmp(__argv[i], "--host") == 0) hostId = DWORD(std::strtoul(__argv[i + 1], nullptr, 10));
        if (std::strcmp(__argv[i], "--channel") == 0) channelName = __argv[i + 1];
    }
    if (!hostId || channelName.empty()) return 2;
    HANDLE host = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, hostId);
    if (!host) return 2;
    channel::Channel line;
    if (!line.open(channelName)) return 2;
    line.setPeer(host);
    // Filters and their pages expect an apartment of their own, as on a host's UI thread.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    int code = 0;
    {
        FilterStub stub(line);
        code = stub.run();
    }
    CoFreeUnusedLibraries();
    CoUninitialize();
    CloseHandle(host);
    return code;
}
