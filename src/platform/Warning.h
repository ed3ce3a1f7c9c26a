// The module's one message to the user.
#pragma once

// A task-modal, topmost exclamation box with no owner, captioned with the module
// file's name; returns the box's result.
int showWarning(const char* text);

// The same box shown by a thread of its own, which keeps the module loaded until the
// user closes it: for what goes wrong during a call the host is waiting on.
void showWarningAside(const char* text);
