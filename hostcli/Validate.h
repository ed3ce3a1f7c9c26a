// The validator: drives one filter through the module as a host does, check by check,
// each check in a child process of its own so that a crash or a hang fails only that check.
#pragma once

#include "Options.h"

// The validate command: the checks up to the level, one child process each.
int runValidate(const Options& options);
// One check in this process (the hidden --run-check): one JSON line per outcome on stdout.
int runValidateCheck(const Options& options);
