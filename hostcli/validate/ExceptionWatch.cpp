/*
 * Turns exception codes and addresses into words, and hosts EscapeWatch's vectored handler.
 * install keeps the base file name of the module to watch and registers the handler at the front
 * of the vectored list. For each exception of error severity, the handler asks guardedByModule
 * whether the innermost handler belongs to that module. If it does, the handler stores the count,
 * code and faulting module's name in the static fields. It never handles the exception and always
 * continues the search, so the module's own handler still runs.
 */
#include "ExceptionWatch.h"

#include <cstdio>
#include <cstring>

namespace {

std::string moduleName(HMODULE module) {
    char path[MAX_PATH] = {};
    // An empty string is returned for a null module or a failed lookup.
    if (!module || !GetModuleFileNameA(module, path, MAX_PATH)) return "";
    const char* slash = std::strrchr(path, '\\');
    return slash ? slash + 1 : path;
}

HMODULE moduleOf(const void* address) {
    HMODULE m = nullptr;
    // UNCHANGED_REFCOUNT keeps the lookup from pinning the module. m stays null when no module
    // holds the address, which moduleName turns into "".
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       static_cast<LPCSTR>(address), &m);
    return m;
}

}  // namespace

std::string hex32(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", (unsigned long)v);
    return text;
}

// "an access violation (0xC0000005)"
std::string exceptionText(DWORD code) {
    static const struct {
        DWORD code;
        const char* name;
    } names[] = {
        {0xC0000005, "an access violation"},      {0xE06D7363, "a C++ exception"},
        {0xC00000FD, "a stack overflow"},         {0xC0000094, "an integer division by zero"},
        {0xC000001D, "an illegal instruction"},   {0xC0000096, "a privileged instruction"},
        {0xC0000409, "a stack buffer overrun"},   {0xC0000374, "a heap corruption"},
        {0x80000003, "a breakpoint"},             {0xC000008E, "a floating-point division by zero"},
        {0xC0000025, "a noncontinuable exception"}, {0xC0000008, "an invalid handle"},
    };
    for (const auto& n : names)
        if (n.code == code) return std::string(n.name) + " (" + hex32(code) + ")";
    // A code not found in the table is shown bare, as for example "exception 0xE0000001".
    return "exception " + hex32(code);
}

std::string moduleNameAt(const void* address) { return moduleName(moduleOf(address)); }

char EscapeWatch::moduleBase_[MAX_PATH] = {};
volatile int32_t EscapeWatch::count_ = 0;
DWORD EscapeWatch::code_ = 0;
char EscapeWatch::where_[MAX_PATH] = {};

void EscapeWatch::install(const std::string& moduleFile) {
    const char* slash = std::strrchr(moduleFile.c_str(), '\\');
    // Only the base name is kept, because it is compared case-insensitively with the base names
    // that moduleName returns.
    std::string base = slash ? slash + 1 : moduleFile;
    std::snprintf(moduleBase_, sizeof moduleBase_, "%s", base.c_str());
    // The first argument, 1, puts this handler ahead of any vectored handler already registered.
    AddVectoredExceptionHandler(1, &EscapeWatch::handler);
}

LONG CALLBACK EscapeWatch::handler(EXCEPTION_POINTERS* info) {
    DWORD code = info->ExceptionRecord->ExceptionCode;
    // Both top bits must be set: a C++ exception (0xE06D7363) is counted, but a breakpoint
    // (0x80000003) is not.
    if ((code & 0xC0000000) != 0xC0000000) return EXCEPTION_CONTINUE_SEARCH;  // not an error
    if (!guardedByModule(info->ContextRecord)) return EXCEPTION_CONTINUE_SEARCH;
    ++count_;
    code_ = code;
    std::snprintf(where_, sizeof where_, "%s", moduleName(moduleOf(info->ExceptionRecord->ExceptionAddress)).c_str());
    return EXCEPTION_CONTINUE_SEARCH;
}

#if defined(__i386__)
// The innermost frame of the chain is the module's.
bool EscapeWatch::guardedByModule(CONTEXT*) {
    EXCEPTION_REGISTRATION_RECORD* head;
    __asm__ __volatile__("movl %%fs:0, %0" : "=r"(head));
    // A null head or the -1 end marker means no frame handler is registered.
    if (!head || head == reinterpret_cast<EXCEPTION_REGISTRATION_RECORD*>(-1)) return false;
    return _stricmp(moduleName(moduleOf(reinterpret_cast<void*>(head->Handler))).c_str(), moduleBase_) == 0;
}
#else
// No chain here: the frames are walked from the fault by their unwind data until
// one whose exception handler is the module's. The C++ handlers of frames on the
// way catch no system exception; a filter's own __except is not told apart.
bool EscapeWatch::guardedByModule(CONTEXT* fault) {
    CONTEXT context = *fault;
    // The walk stops after 64 frames or when the instruction pointer becomes zero.
    for (int depth = 0; depth < 64 && context.Rip; ++depth) {
        DWORD64 imageBase = 0;
        RUNTIME_FUNCTION* function = RtlLookupFunctionEntry(context.Rip, &imageBase, nullptr);
        if (!function) {
            // A leaf function: its return address is on top of the stack.
            context.Rip = *reinterpret_cast<DWORD64*>(context.Rsp);
            context.Rsp += 8;
            continue;
        }
        void* handlerData = nullptr;
        DWORD64 establisher = 0;
        // With UNW_FLAG_EHANDLER, RtlVirtualUnwind returns the frame's exception handler, if it
        // has one, and moves context to the caller's frame for the next pass.
        PEXCEPTION_ROUTINE handler = RtlVirtualUnwind(UNW_FLAG_EHANDLER, imageBase, context.Rip, function, &context,
                                                      &handlerData, &establisher, nullptr);
        if (handler && _stricmp(moduleName(moduleOf(reinterpret_cast<void*>(handler))).c_str(), moduleBase_) == 0)
            return true;
    }
    return false;
}
#endif
