// The catalogue as the registry holds it: every registered MFX filter, its server file,
// the verdict the module cached for it; and forgetting verdicts so that they are probed again.
#pragma once

#include <string>
#include <vector>

#include "Options.h"
#include "RegistryPaths.h"
#include "FilterHosting.h"


struct ScannedFilter {
    std::string clsid;  // the subkey's name as registered
    std::string name;   // the CLSID key's default value
    std::string server; // InprocServer32, as registered ("" when none)
    bool serverExists = false;
    std::string architecture;  // of the server file: "x86", "x64", "other", "not a DLL", or "" when there is no file
    bool cached = false;  // a verdict value is there
    std::string verdict;  // its text as stored (for a value that is no text: what it is instead)
    std::string offered;  // "yes", "no", or "probed at the next load"
    std::string view;     // the registry view it is registered in: "64-bit" or "32-bit"
    FilterHosting hosting;  // how this architecture's module runs it
};

// Reads HKEY_LOCAL_MACHINE as this architecture's module does: its own registry view,
// then the other one, whose filters it bridges. False with a reason when there is no
// filter key at all.
bool scanFilters(std::vector<ScannedFilter>& out, std::string& error);

// The filter a --filter argument names, by its name or CLSID (the last such); null when none.
const ScannedFilter* findScanned(const std::vector<ScannedFilter>& filters, const std::string& filter);

// The machine a file's code is for, read from its PE header as the module reads it: "x86",
// "x64", "other" (another machine's DLL), or "not a DLL" (no PE file, or a PE file that is no DLL).
std::string peArchitecture(const std::string& path);

int runScan(const Options& options);
int runForget(const Options& options);
// Marks a filter to run in a helper process of its own, or clears the mark.
int runIsolate(const Options& options);
