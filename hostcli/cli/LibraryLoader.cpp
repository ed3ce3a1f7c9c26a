/*
 * Loads a module DLL, gets its factory from the exported GetPluginFactory, and copies each class
 * that describes itself into classes_ as id, name and category. find looks a class up by exact
 * name, then by name ignoring case, then by GUID text. create asks the factory for an instance
 * with the IMidiModule interface id. The destructor releases the factory while the DLL that
 * supplied it is still loaded, and only then unloads the DLL.
 */
#include "LibraryLoader.h"

#include <cstdio>
#include <cstring>


// Keeps the trailing backslash: C:\tools\x.exe gives C:\tools\. If GetModuleFileNameA fails, the
// buffer stays zeroed and the result is empty.
std::string programFolder() {
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    char* slash = std::strrchr(path, '\\');
    if (slash) slash[1] = 0;
    return path;
}

LibraryLoader::~LibraryLoader() {
    if (factory_) factory_->Release();
    if (module_) FreeLibrary(module_);
}

bool LibraryLoader::load(const std::string& path, std::string* error) {
    // An empty path means the default DLL next to the executable.
    std::string file = path.empty() ? programFolder() + "palisander.dll" : path;
    module_ = LoadLibraryA(file.c_str());
    if (!module_) {
        DWORD code = GetLastError();
        if (error) {
            char text[64];
            std::snprintf(text, sizeof text, " (error %lu)", (unsigned long)code);
            *error = "cannot load " + file + text +
                     (code == ERROR_DLL_INIT_FAILED ? ": no usable MFX filter is registered" : "");
        }
        return false;
    }
    typedef IModuleFactory* (*GetFactory)();
    auto get = reinterpret_cast<GetFactory>(reinterpret_cast<void*>(GetProcAddress(module_, "GetPluginFactory")));
    // factory_ is assigned inside the condition, so a factory function that returns null leaves
    // factory_ null.
    if (!get || !(factory_ = get())) {
        if (error) *error = file + " has no plug-in factory";
        return false;
    }
    int32_t count = factory_->classCount();
    for (int32_t i = 0; i < count; ++i) {
        ClassInfo info = {};
        // Classes that fail to describe themselves are skipped, so an index into classes_ need not
        // match the factory's index.
        if (factory_->describeClass(i, &info) != S_OK) continue;
        PluginClass cls;
        cls.classId = info.classId;
        // strnlen stops at the field's size, so a name that fills the whole field without a
        // terminator is still read within it.
        cls.name.assign(info.name, strnlen(info.name, sizeof info.name));
        cls.category.assign(info.category, strnlen(info.category, sizeof info.category));
        classes_.push_back(cls);
    }
    return true;
}

std::string LibraryLoader::factoryName() const {
    FactoryInfo info = {};
    if (!factory_) return "";
    // info was zeroed first, so a call that writes nothing yields an empty name.
    factory_->describeFactory(&info);
    return std::string(info.text, strnlen(info.text, sizeof info.text));
}

const PluginClass* LibraryLoader::find(const std::string& key) const {
    for (const PluginClass& c : classes_)
        if (c.name == key) return &c;
    for (const PluginClass& c : classes_)
        if (_stricmp(c.name.c_str(), key.c_str()) == 0) return &c;
    GUID id;
    // GUIDs are compared byte by byte.
    if (parseGuid(key, &id))
        for (const PluginClass& c : classes_)
            if (std::memcmp(&c.classId, &id, sizeof id) == 0) return &c;
    return nullptr;
}

IMidiModule* LibraryLoader::create(const PluginClass& cls, std::string* error) const {
    void* object = nullptr;
    // Needs a successful load first, since factory_ is used here without a check.
    HRESULT hr = factory_->createInstance(&cls.classId, &hostiid::IMidiModule, &object);
    if (hr != S_OK || !object) {
        if (error) *error = "the filter \"" + cls.name + "\" could not be created";
        return nullptr;
    }
    return static_cast<IMidiModule*>(object);
}
