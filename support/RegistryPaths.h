// The registry keys the module reads and the programs around it write, all under
// HKEY_LOCAL_MACHINE, named here once for all of them.
#pragma once

// One subkey per COM class, named by its CLSID in braces.
inline constexpr const char* kClassesRegistryPath = "Software\\Classes\\CLSID";
// One subkey per installed MFX filter, named by its CLSID in braces.
inline constexpr const char* kFiltersRegistryPath = "Software\\Cakewalk Music Software\\MIDI Filters";
// The module's settings: "Helper Restarts" and the helper's time limits.
inline constexpr const char* kModuleRegistryPath = "Software\\Morlanite\\Palisander";
// A value per filter CLSID: "1" when it could be created, "0" when not.
inline constexpr const char* kVerifiedRegistryPath = "Software\\Morlanite\\Palisander\\Verified";
// A value per filter CLSID: nonzero runs the filter in a helper process.
inline constexpr const char* kIsolatedRegistryPath = "Software\\Morlanite\\Palisander\\Isolated";
// A value per filter CLSID: the name of the group whose helper it shares.
inline constexpr const char* kGroupsRegistryPath = "Software\\Morlanite\\Palisander\\Groups";
