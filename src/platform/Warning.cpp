/*
 * Shows the module's warning box, either on the calling thread or on a thread started for it that
 * holds a module reference until the box closes.
 */
#include "platform/Warning.h"

#include <windows.h>
#include <cstring>
#include <new>
#include <string>

#include "platform/ModuleHandle.h"
#include "Win.h"

int showWarning(const char* text) {
    // One zeroed char more than GetModuleFileNameA is given keeps the name terminated even when it
    // is truncated.
    char path[MAX_PATH + 1];
    std::memset(path, 0, sizeof path);
    GetModuleFileNameA(moduleInstance(), path, MAX_PATH);
    const char* slash = std::strrchr(path, '\\');
    const char* caption = slash ? slash + 1 : path;
    return MessageBoxA(nullptr, text ? text : "", caption, 0x00052030);
}

namespace {
struct Aside {
    std::string text;
    HMODULE self;
};

DWORD WINAPI showAside(void* parameter) {
    Aside* aside = static_cast<Aside*>(parameter);
    showWarning(aside->text.c_str());
    // Read before the Aside is deleted. FreeLibraryAndExitThread drops the module reference only
    // once this code is done.
    const HMODULE self = aside->self;
    delete aside;
    FreeLibraryAndExitThread(self, 0);
    return 0;
}
}  // namespace

void showWarningAside(const char* text) {
    HMODULE self = nullptr;
    Aside* aside = new (std::nothrow) Aside;
    if (aside) {
        // Out of memory for the text: the user is told on this thread instead.
        try {
            aside->text = text ? text : "";
        } catch (...) {
            delete aside;
            aside = nullptr;
        }
    }
    if (aside &&
        GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&showAside), &self)) {
        aside->self = self;
        // On success the thread owns aside and the module reference, and the handle is closed at
        // once.
        if (UniqueHandle(CreateThread(nullptr, 0, &showAside, aside, 0, nullptr))) return;
        FreeLibrary(self);
    }
    delete aside;
    // The user is told in any case, if only on this thread.
    showWarning(text);
}
