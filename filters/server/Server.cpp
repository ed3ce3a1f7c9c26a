/*
 * Keeps the instance handle and one interlocked counter for each Hold kind. A server definition
 * that supplies its own count and idle functions replaces these counters; otherwise the DLL can
 * unload only while all three are zero.
 */
#include "server/Server.h"

namespace comserver {
namespace {
HINSTANCE g_instance = nullptr;
volatile LONG g_holds[3] = {};
}  // namespace

void setInstance(HINSTANCE instance) { g_instance = instance; }
HINSTANCE instance() { return g_instance; }

void hold(Hold what, bool up) {
    const ServerDefinition& server = thisServer();
    if (server.count) return server.count(what, up);
    volatile LONG* n = &g_holds[static_cast<int>(what)];
    if (up)
        InterlockedIncrement(n);
    else
        InterlockedDecrement(n);
}

bool canUnload() {
    const ServerDefinition& server = thisServer();
    if (server.idle) return server.idle();
    for (volatile LONG& n : g_holds)
        if (n != 0) return false;
    return true;
}

}  // namespace comserver
