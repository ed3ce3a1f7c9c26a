// Loads palisander.dll as a host does and finds plug-in classes in its factory.
#pragma once

#include <string>
#include <vector>

#include "Win.h"
#include "HostInterfaces.h"

struct PluginClass {
    GUID classId;
    std::string name;
    std::string category;
};

class LibraryLoader {
public:
    LibraryLoader() = default;
    ~LibraryLoader();
    LibraryLoader(const LibraryLoader&) = delete;
    LibraryLoader& operator=(const LibraryLoader&) = delete;

    // path empty: palisander.dll beside this program. False with a message on failure.
    bool load(const std::string& path, std::string* error);

    std::string factoryName() const;
    const std::vector<PluginClass>& classes() const { return classes_; }
    // By exact name, then case-insensitive name, then CLSID text; null when none matches.
    const PluginClass* find(const std::string& nameOrClsid) const;
    // A new instance's IMidiModule with one reference, or null.
    IMidiModule* create(const PluginClass& cls, std::string* error) const;

    IModuleFactory* factory() const { return factory_; }

private:
    HMODULE module_ = nullptr;
    IModuleFactory* factory_ = nullptr;
    std::vector<PluginClass> classes_;
};

// The folder of this program, with a trailing backslash.
std::string programFolder();
