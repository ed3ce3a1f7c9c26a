// The validator: drives one filter through the module as a host does, check by check,
// each check in a child process of its own so that a crash or a hang fails only that check.
#pragma once

#include <string>

#include "Options.h"
#include "FilterHosting.h"

// The validate command: the checks up to the level, one child process each.
int runValidate(const Options& options);
// Said in a check's line when the filter could not be created in the validator's own
// process (a bridged filter of the other architecture): its own output went unread.
std::string unauditedNote(const FilterHosting& hosting);
// One check in this process (the hidden --run-check): one JSON line per outcome on stdout.
int runValidateCheck(const Options& options);
