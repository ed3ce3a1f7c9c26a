// A thread of the module's own, for what must not run inside a host's call: starting a
// filter's helper again, writing the log. It holds the module loaded while it has work
// and ends once it has had none for a moment.
#pragma once

#include <windows.h>

namespace worker {

// Queues job(context) for the module's thread; false when it could not be queued (no
// memory, or no thread could be started), and the job does not run.
bool post(void (*job)(void*), void* context);
// Waits up to ms for every job queued so far to have run; true when they have.
bool drain(DWORD ms);

}  // namespace worker
