// What went wrong in a filter, in words, and the watch for exceptions that escape a
// filter inside the module (the module catches them; the validator names them).
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

// "0x8000FFFF"
std::string hex32(uint32_t v);
// "an access violation (0xC0000005)"
std::string exceptionText(DWORD code);
// The file name of the module that holds the address, "" when none does.
std::string moduleNameAt(const void* address);

// A vectored handler sees every exception first. One counts when the innermost handler
// is the module's guard: then no frame of the filter's can catch it, and the module will.
// An exception with a frame of the filter's own innermost is the filter's business.
class EscapeWatch {
public:
    static void install(const std::string& moduleFile);
    static int32_t count() { return count_; }
    static DWORD lastCode() { return code_; }
    static const char* lastWhere() { return where_; }

private:
    static LONG CALLBACK handler(EXCEPTION_POINTERS* info);
    static bool guardedByModule(CONTEXT* fault);
    static char moduleBase_[MAX_PATH];
    static volatile int32_t count_;
    static DWORD code_;
    static char where_[MAX_PATH];
};
