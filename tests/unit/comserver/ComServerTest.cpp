// The in-process server skeleton driven directly: this program is the "DLL" whose
// definition it serves, so each case can set the hooks it needs.
#include <gtest/gtest.h>
#include <windows.h>
#include <olectl.h>

#include <string>
#include <vector>

#include "server/ClassFactory.h"
#include "server/Server.h"
#include "ComIds.h"
#include "RegistryPaths.h"
#include "Win.h"

namespace {

// The three ids differ only in their last byte; kUnknown is in no class list.
const CLSID kServed = {0x5E7D0C11, 0x2B4A, 0x4F60, {0x9A, 0x11, 0x3C, 0x5D, 0x00, 0x00, 0x00, 0xA1}};
const CLSID kAlsoServed = {0x5E7D0C11, 0x2B4A, 0x4F60, {0x9A, 0x11, 0x3C, 0x5D, 0x00, 0x00, 0x00, 0xA2}};
const CLSID kUnknown = {0x5E7D0C11, 0x2B4A, 0x4F60, {0x9A, 0x11, 0x3C, 0x5D, 0x00, 0x00, 0x00, 0xA3}};

// One filter class with "Both" threading and one page class with "Apartment", so each test sees
// both registration shapes.
const comserver::ServerClass kClasses[] = {
    {kServed, "Served", "Both", comserver::kFilterClass},
    {kAlsoServed, "Also Served", "Apartment", comserver::kPageClass},
};

// What the hooks saw, in order.
std::vector<std::string> calls;
// Record the class and interface the create hook last received.
CLSID createdClsid{};
IID createdIid{};
// Indexed by comserver::Hold values cast to int; three slots.
LONG hooked[3] = {};

// Returns E_NOTIMPL so a test can tell that a call reached this hook.
HRESULT create(const CLSID& clsid, REFIID iid, void** out) {
    calls.push_back("create");
    createdClsid = clsid;
    createdIid = iid;
    return E_NOTIMPL;
}

// Only the class list and create are set; every other hook is null. definition is the copy each
// test edits, and reset restores it.
const comserver::ServerDefinition kPlain = {kClasses, 2, nullptr, nullptr, create, nullptr, nullptr, nullptr};
comserver::ServerDefinition definition = kPlain;

std::string classKey(const CLSID& id) { return std::string(kClassesRegistryPath) + "\\" + guidText(id); }
std::string filterKey(const CLSID& id) { return std::string(kFiltersRegistryPath) + "\\" + guidText(id); }

// A registry value as text; "<missing>" when the key or the value is not there.
std::string text(const std::string& path, const char* value = nullptr) {
    RegKey key;
    std::string out;
    if (key.open(HKEY_LOCAL_MACHINE, path) != ERROR_SUCCESS || !key.text(value, &out)) return "<missing>";
    return out;
}
bool exists(const std::string& path) { return RegKey().open(HKEY_LOCAL_MACHINE, path) == ERROR_SUCCESS; }

// A null module handle names the running program, which acts as the server module here.
std::string thisFile() {
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    return path;
}

class ComServerTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    // Both classes are unregistered after each test so no registry keys carry into the next, and
    // the instance is reset to null.
    void TearDown() override {
        for (const CLSID& id : {kServed, kAlsoServed}) comserver::unregisterClass(id);
        comserver::setInstance(nullptr);
        reset();
    }
    static void reset() {
        definition = kPlain;
        calls.clear();
        for (LONG& n : hooked) n = 0;
    }
};

}  // namespace

// The server under test reads its definition through this, so each test can swap hooks by editing
// definition.
const comserver::ServerDefinition& comserver::thisServer() { return definition; }

namespace {

TEST_F(ComServerTest, RegistersExactlyTheKeysAndValuesAsked) {
    ASSERT_EQ(comserver::registerClass(kClasses[0], 0, "C:\\servers\\served.dll"), S_OK);
    EXPECT_EQ(text(classKey(kServed)), "Served");
    EXPECT_EQ(text(classKey(kServed) + "\\InprocServer32"), "C:\\servers\\served.dll");
    EXPECT_EQ(text(classKey(kServed) + "\\InprocServer32", "ThreadingModel"), "Both");
    EXPECT_EQ(text(filterKey(kServed)), "Served");

    // Without a path the server is this module; a page has no filter key.
    ASSERT_EQ(comserver::registerClass(kClasses[1]), S_OK);
    // With no path given, InprocServer32 holds the running program's file.
    EXPECT_EQ(text(classKey(kAlsoServed) + "\\InprocServer32"), thisFile());
    EXPECT_EQ(text(classKey(kAlsoServed) + "\\InprocServer32", "ThreadingModel"), "Apartment");
    EXPECT_FALSE(exists(filterKey(kAlsoServed)));

    // Keys without names, as a test filter registers them.
    ASSERT_EQ(comserver::unregisterClass(kServed), S_OK);
    // Without the name flags, the name "ignored" is never written: the keys exist but their
    // default values do not.
    const comserver::ServerClass unnamed = {kServed, "ignored", "Both",
                                            comserver::kClassKey | comserver::kInprocServer | comserver::kFilterKey};
    ASSERT_EQ(comserver::registerClass(unnamed), S_OK);
    EXPECT_TRUE(exists(classKey(kServed)));
    EXPECT_EQ(text(classKey(kServed)), "<missing>");
    EXPECT_TRUE(exists(filterKey(kServed)));
    EXPECT_EQ(text(filterKey(kServed)), "<missing>");

    // The filter key alone: no class key at all.
    ASSERT_EQ(comserver::unregisterClass(kServed), S_OK);
    ASSERT_EQ(comserver::registerClass({kServed, "Served", "Both", comserver::kFilterKey}), S_OK);
    EXPECT_FALSE(exists(classKey(kServed)));
    EXPECT_EQ(text(filterKey(kServed)), "<missing>");
}

TEST_F(ComServerTest, UnregisterRemovesWholeTreesAndMissingKeysAreNoFailure) {
    ASSERT_EQ(comserver::registerClasses(kClasses, 2), S_OK);
    // Nested subkeys check that unregistering removes whole trees.
    ASSERT_EQ(RegKey().create(HKEY_LOCAL_MACHINE, classKey(kServed) + "\\Extra\\Deeper"), ERROR_SUCCESS);
    ASSERT_EQ(RegKey().create(HKEY_LOCAL_MACHINE, filterKey(kServed) + "\\Extra"), ERROR_SUCCESS);

    EXPECT_EQ(comserver::unregisterClasses(kClasses, 2), S_OK);
    for (const CLSID& id : {kServed, kAlsoServed}) {
        EXPECT_FALSE(exists(classKey(id)));
        EXPECT_FALSE(exists(filterKey(id)));
    }
    // A second unregistration and an unregistered class both still return S_OK.
    EXPECT_EQ(comserver::unregisterClasses(kClasses, 2), S_OK);
    EXPECT_EQ(comserver::unregisterClass(kUnknown), S_OK);
}

TEST_F(ComServerTest, RegisterServerTakesBackWhatItWroteWhenAClassFails) {
    // No module at this handle: the second class's server file cannot be named.
    comserver::setInstance(reinterpret_cast<HINSTANCE>(static_cast<INT_PTR>(0x10)));
    const comserver::ServerClass classes[] = {
        {kServed, "Served", "Both", comserver::kFilterKey | comserver::kFilterName},
        {kAlsoServed, "Also Served", "Both", comserver::kPageClass},
    };
    EXPECT_EQ(comserver::registerClasses(classes, 2), SELFREG_E_CLASS);
    EXPECT_FALSE(exists(filterKey(kServed)));
    EXPECT_FALSE(exists(classKey(kAlsoServed)));
    EXPECT_NE(comserver::registerClass(classes[1]), S_OK);
}

TEST_F(ComServerTest, ClassObjectsForTheListedClassesOrWhatTheServerSaysItServes) {
    // The sentinel shows that a failed call clears out.
    void* out = reinterpret_cast<void*>(0xCAFECAFE);
    EXPECT_EQ(comserver::getClassObject(kUnknown, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(comserver::getClassObject(kServed, IID_IClassFactory, nullptr), E_POINTER);
    out = reinterpret_cast<void*>(0xCAFECAFE);
    // A class id asked for as an interface is not one the factory gives.
    EXPECT_EQ(comserver::getClassObject(kServed, kServed, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);

    ComRef<IClassFactory> factory;
    ASSERT_EQ(comserver::getClassObject(kAlsoServed, IID_IClassFactory, factory.putVoid()), S_OK);
    ComRef<IUnknown> unknown;
    EXPECT_EQ(factory->QueryInterface(comid::IUnknown, unknown.putVoid()), S_OK);

    // Once set, serves replaces the list: kUnknown now gets a factory and the listed kServed does
    // not.
    definition.serves = [](const CLSID& clsid) { return sameId(&clsid, &kUnknown); };
    ComRef<IClassFactory> other;
    EXPECT_EQ(comserver::getClassObject(kUnknown, IID_IClassFactory, other.putVoid()), S_OK);
    EXPECT_EQ(comserver::getClassObject(kServed, IID_IClassFactory, other.putVoid()), CLASS_E_CLASSNOTAVAILABLE);
}

// The creating hook runs even for calls rejected for a null out or an outer object.
TEST_F(ComServerTest, CreateInstanceRunsTheCreatingHookBeforeCheckingItsArguments) {
    definition.creating = [](const CLSID&) { calls.push_back("creating"); };
    ComRef<IClassFactory> factory;
    ASSERT_EQ(comserver::getClassObject(kAlsoServed, IID_IClassFactory, factory.putVoid()), S_OK);

    EXPECT_EQ(factory->CreateInstance(nullptr, comid::IUnknown, nullptr), E_POINTER);
    void* out = reinterpret_cast<void*>(0xCAFECAFE);
    EXPECT_EQ(factory->CreateInstance(factory.get(), comid::IUnknown, &out), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(calls, (std::vector<std::string>{"creating", "creating"}));

    calls.clear();
    // A valid call reaches create with the factory's class and the requested interface.
    EXPECT_EQ(factory->CreateInstance(nullptr, kUnknown, &out), E_NOTIMPL);
    EXPECT_EQ(calls, (std::vector<std::string>{"creating", "create"}));
    EXPECT_TRUE(sameId(&createdClsid, &kAlsoServed));
    EXPECT_TRUE(sameId(&createdIid, &kUnknown));
}

TEST_F(ComServerTest, FactoriesLocksAndObjectsKeepTheServerLoaded) {
    EXPECT_TRUE(comserver::canUnload());
    ComRef<IClassFactory> factory;
    ASSERT_EQ(comserver::getClassObject(kServed, IID_IClassFactory, factory.putVoid()), S_OK);
    EXPECT_FALSE(comserver::canUnload()) << "a live factory";
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    factory.reset();
    EXPECT_FALSE(comserver::canUnload()) << "locked";
    // An object is counted before the lock is released, so the server stays held after the factory
    // goes.
    comserver::objectCreated();
    ASSERT_EQ(comserver::getClassObject(kServed, IID_IClassFactory, factory.putVoid()), S_OK);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    factory.reset();
    EXPECT_FALSE(comserver::canUnload()) << "an object";
    comserver::objectDestroyed();
    EXPECT_TRUE(comserver::canUnload());
}

TEST_F(ComServerTest, AServerThatKeepsItsOwnCountIsAskedInstead) {
    // When count is set, it receives every hold change and idle alone decides canUnload; this idle
    // checks only locks, so the live factory does not block unloading.
    definition.count = [](comserver::Hold what, bool up) { hooked[static_cast<int>(what)] += up ? 1 : -1; };
    definition.idle = [] {
        calls.push_back("idle");
        return hooked[static_cast<int>(comserver::Hold::Lock)] == 0;
    };
    ComRef<IClassFactory> factory;
    ASSERT_EQ(comserver::getClassObject(kServed, IID_IClassFactory, factory.putVoid()), S_OK);
    EXPECT_EQ(hooked[static_cast<int>(comserver::Hold::Factory)], 1);
    EXPECT_TRUE(comserver::canUnload()) << "this server does not count its factories";
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_FALSE(comserver::canUnload());
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    factory.reset();
    EXPECT_EQ(hooked[static_cast<int>(comserver::Hold::Factory)], 0);
    // Each canUnload call asks idle once, so two calls so far give two entries.
    EXPECT_EQ(calls, (std::vector<std::string>{"idle", "idle"}));
    EXPECT_TRUE(comserver::canUnload());
}

}  // namespace
