// Process attach and detach of the module, callable from tests without a DLL.
#pragma once

#include <windows.h>

#include "platform/ModuleHandle.h"

// The library entry point's work for one reason code; true for success. processEnding:
// a detach because the process ends, when other threads are gone and may have left
// anything half done.
bool libraryMain(HINSTANCE instance, DWORD reason, bool processEnding = false);
