// Where 32-bit code runs under a user-mode CPU emulator (the test run sets
// PAL_EMULATED=1), Wine is less than a real CPU: a hardware fault can take the
// emulator down with it (what it does deliver comes as an illegal instruction), and
// a process whose threads contend hard is killed by the emulator now and then.
// The tests' access violation is therefore raised in software there; the cases that
// cannot run there are left out by name, saying why (PAL_LEFT_OUT_WHEN_EMULATED).
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace emulation {

inline bool active() {
    const char* flag = std::getenv("PAL_EMULATED");
    return flag && flag[0] == '1';
}

// Natively a real write to an unmapped address; emulated, the same exception record
// (code, write, address 0x10) raised from the caller's own code.
__attribute__((always_inline)) inline void accessViolation() {
    static volatile uintptr_t address = 0x10;
    if (!active()) {
        *reinterpret_cast<volatile int*>(address) = 1;
        return;
    }
    using Raise = void(WINAPI*)(EXCEPTION_RECORD*);
    // RtlRaiseException records its return address, so the fault appears inside the
    // module that called this.
    static const Raise raise =
        reinterpret_cast<Raise>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "RtlRaiseException")));
    EXCEPTION_RECORD record = {};
    record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
    record.NumberParameters = 2;
    record.ExceptionInformation[0] = 1;
    record.ExceptionInformation[1] = address;
    raise(&record);
}

// A GoogleTest case that cannot run where a CPU emulator runs the code, declared before
// it with a pattern naming it and the reason. The test programs' main leaves such
// cases out there and says so, a line "skip NAME (reason)" each, which the run lists:
// a GTEST_SKIP itself takes an emulated process down.
struct LeftOut {
    const char* pattern;
    const char* reason;
};
inline std::vector<LeftOut>& leftOut() {
    static std::vector<LeftOut> all;
    return all;
}
struct LeaveOut {
    LeaveOut(const char* pattern, const char* reason) { leftOut().push_back({pattern, reason}); }
};

}  // namespace emulation

#define PAL_EMULATION_JOIN2(a, b) a##b
#define PAL_EMULATION_JOIN(a, b) PAL_EMULATION_JOIN2(a, b)
#define PAL_LEFT_OUT_WHEN_EMULATED(pattern, why) \
    static ::emulation::LeaveOut PAL_EMULATION_JOIN(palLeftOut, __LINE__)(pattern, "under a CPU emulator: " why)
// A case that makes the test filter raise.
#define PAL_LEFT_OUT_RAISING_WHEN_EMULATED(pattern) \
    PAL_LEFT_OUT_WHEN_EMULATED(pattern, "a fault raised in the test filter DLL takes the emulated process down")
