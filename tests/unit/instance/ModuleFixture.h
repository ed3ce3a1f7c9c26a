// Drives the real palisander.dll as a host does: registry prepared, LoadLibrary,
// GetPluginFactory, createInstance, initialize with the reference host.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "RegistryPaths.h"
#include "Win.h"
#include "ReferenceHost.h"
#include "host/UniqueId.h"
#include "HostInterfaces.h"
#include "testfilter/TestFilterControl.h"

namespace fixture {

inline const char* kFilters = kFiltersRegistryPath;
inline const char* kVerified = kVerifiedRegistryPath;
inline const char* kModuleKey = kModuleRegistryPath;
inline const char* kIsolated = kIsolatedRegistryPath;
inline const char* kGroups = kGroupsRegistryPath;

// How test filter 1 is hosted. The run gives PAL_HOSTING=isolated, bridged or grouped to
// run the same cases with the filter in a helper process: its own architecture, the x86
// build's DLL registered in the 32-bit view for this x64 program, or its own architecture
// in the helper of a group ("tests"), which every instance of it then shares.
enum class Hosting { InProcess, Isolated, Bridged, Grouped };
inline Hosting hosting() {
    const char* h = std::getenv("PAL_HOSTING");
    if (h && std::strcmp(h, "isolated") == 0) return Hosting::Isolated;
    if (h && std::strcmp(h, "bridged") == 0) return Hosting::Bridged;
    if (h && std::strcmp(h, "grouped") == 0) return Hosting::Grouped;
    return Hosting::InProcess;
}
inline bool hosted() { return hosting() != Hosting::InProcess; }

inline std::string besideProgram(const char* file) {
    char buffer[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, buffer, MAX_PATH);
    std::string p(buffer);
    return p.substr(0, p.find_last_of('\\') + 1) + file;
}

inline void setText(const char* path, const char* name, const char* value, REGSAM view = 0) {
    RegKey key;
    ASSERT_EQ(ERROR_SUCCESS, key.create(HKEY_LOCAL_MACHINE, path, KEY_WRITE | view));
    key.setText(name, value);
}

inline bool readText(const char* path, const char* name, std::string* out) {
    RegKey key;
    return key.open(HKEY_LOCAL_MACHINE, path, KEY_QUERY_VALUE) == ERROR_SUCCESS && key.text(name, out);
}

// Removes every MFX registration, the verification cache and the isolation marks in both
// registry views, before and after a test.
inline void clearRegistrations() {
    for (REGSAM view : {REGSAM(KEY_WOW64_64KEY), REGSAM(KEY_WOW64_32KEY)}) {
        RegKey::deleteTree(HKEY_LOCAL_MACHINE, kFilters, view);
        RegKey::deleteTree(HKEY_LOCAL_MACHINE, kVerified, view);
        RegKey::deleteTree(HKEY_LOCAL_MACHINE, kIsolated, view);
        RegKey::deleteTree(HKEY_LOCAL_MACHINE, kGroups, view);
    }
}

// The helper's call limit, in the module's key (0: the default).
inline void setHelperCallLimit(int ms) {
    if (ms > 0)
        setText(kModuleKey, "Helper Call Limit", std::to_string(ms).c_str());
    else if (RegKey key; key.open(HKEY_LOCAL_MACHINE, kModuleKey, KEY_SET_VALUE) == ERROR_SUCCESS)
        key.deleteValue("Helper Call Limit");
}

// The x86 build's test filter, beside this x64 program's build.
inline std::string x86TestFilter() { return besideProgram("..\\..\\x86\\bin\\palisander_testfilter.dll"); }

// A further class of the test filter (a page, say) registered where the filter's helper
// looks: the 32-bit view with the x86 DLL when bridged.
inline HRESULT registerClass(TestFilterControl& control, const GUID& clsid, const char* name, int32_t flags) {
    if (hosting() == Hosting::Bridged) return control.RegisterIn(&clsid, name, flags, TfView32, x86TestFilter().c_str());
    return control.Register(&clsid, name, flags);
}
inline void unregisterClass(TestFilterControl& control, const GUID& clsid) {
    control.Unregister(&clsid);
    if (hosting() == Hosting::Bridged) control.UnregisterIn(&clsid, TfView32);
}

// Test filter 1 registered and verified as `how` hosts it.
inline ::testing::AssertionResult registerFilter1(TestFilterControl& control, Hosting how) {
    const std::string clsid = guidText(CLSID_TestFilter1);
    if (how == Hosting::Bridged) {
        const std::string server = x86TestFilter();
        if (GetFileAttributesA(server.c_str()) == INVALID_FILE_ATTRIBUTES)
            return ::testing::AssertionFailure() << "no x86 test filter at " << server;
        if (control.RegisterIn(&CLSID_TestFilter1, "Test Filter 1", TfRegAll, TfView32, server.c_str()) != S_OK)
            return ::testing::AssertionFailure() << "test filter 1 not registered in the 32-bit view";
        setText(kVerified, clsid.c_str(), "1", KEY_WOW64_32KEY);
        return ::testing::AssertionSuccess();
    }
    if (control.Register(&CLSID_TestFilter1, "Test Filter 1", TfRegAll) != S_OK)
        return ::testing::AssertionFailure() << "test filter 1 not registered";
    setText(kVerified, clsid.c_str(), "1");
    if (how == Hosting::Isolated || how == Hosting::Grouped) setText(kIsolated, clsid.c_str(), "1");
    if (how == Hosting::Grouped) setText(kGroups, clsid.c_str(), "tests");
    return ::testing::AssertionSuccess();
}

// The test filter reset and the registry cleared: the start of a test that registers filters.
inline ::testing::AssertionResult startClean(TestFilterControl& control) {
    if (!control.ok()) return ::testing::AssertionFailure() << "test filter not loaded: " << control.path();
    control.Reset();
    clearRegistrations();
    return ::testing::AssertionSuccess();
}

// Then test filter 1 as the only filter, its verdict cached so that no load probes it.
inline ::testing::AssertionResult startWithVerifiedFilter(TestFilterControl& control) {
    ::testing::AssertionResult clean = startClean(control);
    if (!clean) return clean;
    return registerFilter1(control, hosting());
}

// The end of such a test.
inline void endWithVerifiedFilter(TestFilterControl& control) {
    control.Unregister(&CLSID_TestFilter1);
    control.UnregisterIn(&CLSID_TestFilter1, TfView32);
    clearRegistrations();
    setHelperCallLimit(0);
}

// The loaded module and its factory; unloads at the end.
class LoadedModule {
public:
    LoadedModule() {
        module_ = LoadLibraryA(besideProgram("palisander.dll").c_str());
        if (!module_) return;
        auto get = reinterpret_cast<IModuleFactory* (*)()>(
            reinterpret_cast<void*>(GetProcAddress(module_, "GetPluginFactory")));
        factory_ = get ? get() : nullptr;
    }
    ~LoadedModule() {
        if (factory_) factory_->Release();
        if (module_) FreeLibrary(module_);
    }
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    bool loaded() const { return module_ != nullptr; }
    IModuleFactory* factory() const { return factory_; }

    std::vector<ClassInfo> classes() const {
        std::vector<ClassInfo> all;
        for (int32_t i = 0; factory_ && i < factory_->classCount(); ++i) {
            ClassInfo info;
            std::memset(&info, 0xCA, sizeof info);
            if (factory_->describeClass(i, &info) == S_OK) all.push_back(info);
        }
        return all;
    }

    // A new instance's IMidiModule, or null.
    IMidiModule* create(const GUID& clsid) const {
        void* out = reinterpret_cast<void*>(0xCAFECAFE);
        HRESULT hr = factory_ ? factory_->createInstance(&clsid, &hostid::IMidiModule.guid(), &out) : E_FAIL;
        return hr == S_OK ? static_cast<IMidiModule*>(out) : nullptr;
    }

private:
    HMODULE module_ = nullptr;
    IModuleFactory* factory_ = nullptr;
};

template <class T>
T* query(IUnknown* object, const UniqueId& iid) {
    void* out = nullptr;
    return object->QueryInterface(iid.guid(), &out) == S_OK ? static_cast<T*>(out) : nullptr;
}

// One test filter class registered and cached as verified, the module loaded, one
// instance created and initialised with a fresh reference host.
class InstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        ASSERT_TRUE(startClean(control));
        ASSERT_TRUE(registerFilter1(control, filterHosting()));
        registerMore();
        if (HasFatalFailure()) return;
        module = new LoadedModule();
        ASSERT_TRUE(module->loaded());
        host = new ReferenceHost();
        instance = module->create(CLSID_TestFilter1);
        ASSERT_NE(instance, nullptr);
    }
    void TearDown() override {
        if (instance) {
            if (initialised) instance->terminate();
            instance->Release();
        }
        if (host) host->Release();
        delete module;
        endWithVerifiedFilter(control);
        CoUninitialize();
    }
    void init() {
        ASSERT_EQ(S_OK, instance->initialize(host->context()));
        initialised = true;
        control.ClearLog();
    }
    EventStore& events() { return host->events(); }
    // Host-owned note the host gives the module and then drops.
    void send(HostEvent e) {
        instance->onEvent(e);
        events().discard(e);
    }
    std::vector<std::string> calls(std::initializer_list<int32_t> sites) { return control.log(sites); }
    virtual Hosting filterHosting() const { return hosting(); }
    // Further registrations, made before the module loads.
    virtual void registerMore() {}

    TestFilterControl control;
    LoadedModule* module = nullptr;
    ReferenceHost* host = nullptr;
    IMidiModule* instance = nullptr;
    bool initialised = false;
};

inline MfxEvent noteRecord(int32_t time, uint8_t key, uint8_t velocity, uint32_t duration, uint8_t channel = 0) {
    MfxEvent e = {};
    e.time = time;
    e.channel = channel;
    e.type = MfxNote;
    e.data[0] = key;
    e.data[1] = velocity;
    e.data[2] = 64;
    std::memcpy(&e.data[3], &duration, 4);
    return e;
}

inline MfxEvent controllerRecord(int32_t time, uint8_t number, uint8_t value) {
    MfxEvent e = {};
    e.time = time;
    e.type = MfxController;
    e.data[0] = number;
    e.data[1] = value;
    return e;
}

}  // namespace fixture
