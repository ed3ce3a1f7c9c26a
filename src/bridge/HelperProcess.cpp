#include "bridge/HelperProcess.h"

#include <cstdio>
#include <cstdlib>

#include "ipc/Line.h"

namespace {

// One job for every helper of this module: it holds the only handle, so the job, and
// every process in it, ends with the host's process however that ends.
UniqueHandle job;
SRWLOCK jobLock = SRWLOCK_INIT;

HANDLE helperJob() {
    SrwExclusive hold(jobLock);
    if (!job) {
        job.reset(CreateJobObjectW(nullptr, nullptr));
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (job && !SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
            job.reset();
    }
    return job.get();
}

// An inheritable copy of one of this process's handles; null when it could not be made.
HANDLE inheritable(HANDLE h, DWORD access, DWORD options) {
    HANDLE copy = nullptr;
    if (!h || !DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, access, TRUE, options)) return nullptr;
    return copy;
}

}  // namespace

void releaseHelperJob() {
    SrwExclusive hold(jobLock);
    job.reset();
}

HelperProcess::~HelperProcess() {
    if (process_ && !waitForExit(2000)) kill();
}

bool HelperProcess::start(const std::wstring& program, const std::wstring& folder, const ipc::Line& line,
                          DWORD* error) {
    DWORD ignored = 0;
    DWORD& failure = error ? *error : ignored;
    // Exactly these are inherited, and nothing else of the host's: the helper gets no
    // name to open and no handle it was not meant to have.
    const UniqueHandle copies[4] = {
        UniqueHandle(inheritable(GetCurrentProcess(), SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, 0)),
        UniqueHandle(inheritable(line.sectionHandle(), 0, DUPLICATE_SAME_ACCESS)),
        UniqueHandle(inheritable(line.toHelperEvent(), 0, DUPLICATE_SAME_ACCESS)),
        UniqueHandle(inheritable(line.toModuleEvent(), 0, DUPLICATE_SAME_ACCESS)),
    };
    HANDLE handed[4] = {copies[0].get(), copies[1].get(), copies[2].get(), copies[3].get()};
    SIZE_T listBytes = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &listBytes);
    auto* attributes = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(std::malloc(listBytes));
    bool ready = attributes && InitializeProcThreadAttributeList(attributes, 1, 0, &listBytes);
    const bool listMade = ready;
    ready = ready && UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handed, sizeof handed,
                                               nullptr, nullptr);
    for (HANDLE h : handed) ready = ready && h;
    // "--host H --line S E1 E2".
    auto value = [&](int i) { return static_cast<unsigned long>(uintptr_t(handed[i])); };
    char tail[200];
    std::snprintf(tail, sizeof tail, " %s %lu %s %lu %lu %lu", ipc::kArgHost, value(0), ipc::kArgLine, value(1),
                  value(2), value(3));
    std::wstring commandLine = L"\"" + program + L"\"";
    for (const char* c = tail; *c; ++c) commandLine += wchar_t(*c);
    STARTUPINFOEXW startup = {};
    startup.StartupInfo.cb = sizeof startup;
    startup.lpAttributeList = attributes;
    PROCESS_INFORMATION info = {};
    // Suspended until it is in the job, so that nothing it starts escapes it.
    const bool started =
        ready && CreateProcessW(program.c_str(), &commandLine[0], nullptr, nullptr, TRUE,
                                CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo, &info);
    failure = started ? 0 : (ready ? GetLastError() : ERROR_NOT_ENOUGH_MEMORY);
    if (listMade) DeleteProcThreadAttributeList(attributes);
    std::free(attributes);
    if (!started) return false;
    // Without a job (one the host's own job forbids) the helper still ends with the
    // host: it watches the host's process itself.
    if (HANDLE j = helperJob()) AssignProcessToJobObject(j, info.hProcess);
    const UniqueHandle thread(info.hThread);
    ResumeThread(thread.get());
    process_.reset(info.hProcess);
    id_ = info.dwProcessId;
    return true;
}

void HelperProcess::release() {
    if (!process_) return;
    if (exitCode() == STILL_ACTIVE) kill();
    process_.reset();
    id_ = 0;
}

void HelperProcess::kill() {
    if (!process_) return;
    TerminateProcess(process_.get(), 0xC000013A);
    WaitForSingleObject(process_.get(), 5000);
}

DWORD HelperProcess::exitCode() const {
    DWORD code = STILL_ACTIVE;
    if (process_) GetExitCodeProcess(process_.get(), &code);
    return code;
}

bool HelperProcess::waitForExit(DWORD ms) const { return !process_ || WaitForSingleObject(process_.get(), ms) == WAIT_OBJECT_0; }
