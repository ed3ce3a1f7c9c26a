// palisander-filterhost: runs MFX filter instances for a module in another process, of
// the filters' architecture or isolated from the host: one instance of a filter hosted
// alone, or those of a group. Started by the module with the handles it inherits (the
// host's process, its line's section and events) and no other; the instances' lanes are
// handed over later. Ends when the module lets its last instance go, or when the module's
// process ends, however it ended.
#include <windows.h>
#include <objbase.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "FilterStub.h"
#include "ipc/Line.h"
#include "ipc/Messages.h"
#include "Win.h"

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
    TerminateProcess(GetCurrentProcess(), ipc::kExitHostGone);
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
    // Every handle was inherited from the module: "--host H --line S E1 E2".
    HANDLE host = nullptr, line[3] = {};
    for (int i = 1; i < __argc; ++i) {
        if (std::strcmp(__argv[i], ipc::kArgHost) == 0 && i + 1 < __argc) host = handleArgument(__argv[i + 1]);
        if (std::strcmp(__argv[i], ipc::kArgLine) == 0 && i + 3 < __argc)
            for (int k = 0; k < 3; ++k) line[k] = handleArgument(__argv[i + 1 + k]);
    }
    if (!host || WaitForSingleObject(host, 0) != WAIT_TIMEOUT) return ipc::kExitNoLine;
    ipc::Line own;
    if (!own.adopt(line[0], line[1], line[2], ipc::Lane::Process)) return ipc::kExitNoLine;
    own.setPeer(host);
    if (!UniqueHandle(CreateThread(nullptr, 64 * 1024, watchHost, host, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr)))
        return ipc::kExitNoLine;
    // The helper's own line: the instances the module opens in it, and its end. Each
    // instance is served by threads of its own.
    ipc::Message request;
    ipc::Bytes none;
    for (;;) {
        const ipc::Received got = own.receive(ipc::Deadline::never(), &request, ipc::Pump::None);
        if (got != ipc::Received::Message) ExitProcess(got == ipc::Received::PeerGone ? 0 : ipc::kExitNoLine);
        if (request.kind() != ipc::Kind::Request) ExitProcess(ipc::kExitBrokenLine);
        ipc::PayloadReader r(request.payload);
        ipc::OpenLanesRequest lanes{};
        switch (request.op()) {
        case ipc::Op::OpenLanes: {
            const bool opened = decode(r, &lanes) && FilterStub::open(host, lanes);
            own.send(ipc::Kind::Reply, ipc::Op::OpenLanes, opened ? S_OK : E_FAIL, 0, none);
            break;
        }
        case ipc::Op::EndHelper:
            // The module let its last instance here go.
            own.send(ipc::Kind::Reply, ipc::Op::EndHelper, S_OK, 0, none);
            ExitProcess(0);
        default:
            ExitProcess(ipc::kExitBrokenLine);
        }
    }
}
