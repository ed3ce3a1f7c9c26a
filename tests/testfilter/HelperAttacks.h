// What a filter in a helper process can do to its host from inside, for the tests that
// show it cannot harm it: each works on what the helper process holds.
#pragma once

#include <windows.h>

namespace testfilter {

// Writes garbage over every writable mapped section of this process, the test's own
// shared state excepted.
void scribbleMappedSections();
// Starts a thread that keeps moving the positions of the line's ring, and returns once
// it has moved them; false when this process has no line.
bool startRingMover();
// Writes a reply into the control lane naming the host's top-level window (the owner of
// parent, the helper's frame) as the page's frame and thread, and ends this process, which
// wakes the module; false when this process has no line.
bool forgePageReply(HWND parent);

}  // namespace testfilter
