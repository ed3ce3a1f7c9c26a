// Where a filter runs: in the host's process, or in a helper process of its own, of the
// filter's architecture (bridged) or of the module's when the user asked so (isolated).
#pragma once

#include <windows.h>

#include <string>
#include <type_traits>

#include "BinaryArch.h"
#include "RegistryPaths.h"
#include "RegistryKey.h"

enum class Hosting { InProcess, Isolated, Bridged };

struct FilterHosting {
    Hosting kind = Hosting::InProcess;
    BinaryArch arch = ownArch();            // the helper's architecture: the filter's
    RegistryView view = RegistryView::Own;  // where the filter is registered, its verdict cached
    // The group whose helper it shares, zero-terminated; empty: a helper of its own. A
    // filter of the module's own architecture in a group is not run in process.
    char group[64] = {};
};
// The catalogue keeps these in plain memory.
static_assert(std::is_trivially_copyable<FilterHosting>::value, "FilterHosting is plain data");


// "in process", "isolated", "bridged from x86" or "bridged from x64", with ", in group
// NAME" for a filter in a group.
std::string hostingName(const FilterHosting& hosting);

// The views a module finds filters in, its own first: a 64-bit module also bridges the
// 32-bit filters, and a 32-bit one on a 64-bit system the 64-bit ones. Returns how many.
int filterViews(RegistryView* views);

// How a filter registered in a view runs: by its server file's architecture, or by the
// view's when the file can't be read; isolated when the user marked it.
FilterHosting hostingFor(RegistryView view, const char* clsid);

// The filter's server file as registered under its CLSID key in a view ("%...%" expanded,
// quotes taken off); false when there is none.
bool readServerPath(RegistryView view, const char* clsid, std::wstring* path);

// The folder of the filter's server file, where its helper starts: empty when the
// registration names none that exists.
std::wstring serverFolder(RegistryView view, const GUID& clsid);

// Whether the user marked the filter to run in a helper of its own (a nonzero number
// under the Isolated key of the module's own view).
bool isolatedMark(const char* clsid);
// The group the user put the filter in (the text under the Groups key of the module's own
// view) into group (capacity 64); false when it is in none, or the name is not one.
bool groupMark(const char* clsid, char* group);
// A group's name: 1 to 63 printable characters.
bool validGroupName(const char* name);

// The helper program for filters of an architecture, beside the module `beside` (null:
// the process's program): empty when it is not there. palisander-filterhost.exe for the
// caller's own architecture, palisander-filterhost-x86.exe or -x64.exe for the other.
std::wstring helperProgram(BinaryArch arch, HMODULE beside);

// How long a helper may take to answer one call, and to start, in milliseconds (the
// values "Helper Call Limit" and "Helper Start Limit" under the module's key; 10 s and
// 120 s by default).
DWORD helperCallLimitMs();
DWORD helperStartLimitMs();
// How many times a filter whose helper stopped is started again within a minute, per
// instance (the value "Helper Restarts"; 3 by default, 0 for never).
int helperRestarts();
