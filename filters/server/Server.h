// What an in-process server DLL built on this skeleton tells it: its classes, how its
// objects are made, and, where the DLL keeps them itself, its lifetime counts.
#pragma once

#include <windows.h>

#include "server/Registration.h"

namespace comserver {

// What keeps the DLL loaded: live objects, live class factories, LockServer locks.
enum class Hold { Object, Factory, Lock };

struct ServerDefinition {
    // What DllRegisterServer writes and DllUnregisterServer removes.
    const ServerClass* classes;
    int classCount;
    // Whether DllGetClassObject hands out a factory for clsid; null: the classes above.
    bool (*serves)(const CLSID& clsid);
    // First thing in every CreateInstance, before its arguments are looked at. Optional.
    void (*creating)(const CLSID& clsid);
    // Makes an object of clsid queried for iid; out is valid and cleared, no outer given.
    HRESULT (*create)(const CLSID& clsid, REFIID iid, void** out);
    // A count kept by the DLL itself, both or neither; null: the one kept here.
    void (*count)(Hold what, bool up);
    bool (*idle)();
    // At DLL_PROCESS_DETACH, before the C++ runtime's pools are given back. Optional.
    void (*detaching)(bool processExit);
};

// Defined by each DLL.
const ServerDefinition& thisServer();

void setInstance(HINSTANCE instance);
HINSTANCE instance();

void hold(Hold what, bool up);
inline void objectCreated() { hold(Hold::Object, true); }
inline void objectDestroyed() { hold(Hold::Object, false); }
// What DllCanUnloadNow answers from.
bool canUnload();

}  // namespace comserver
