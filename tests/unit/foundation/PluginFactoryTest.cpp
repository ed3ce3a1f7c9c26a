/*
 * Tests the plug-in factory through which module classes are described and created. It checks the
 * byte layout of the factory and class records, adding up to 99 class rows, describing them by
 * index, creating instances through a per-row callback, the factory's own interface answers, and
 * the exported GetPluginFactory. FakeObject stands in for a created module and counts live
 * instances. createFake logs each label it is asked for and can return null, so tests see which
 * row created and whether anything leaked.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "entry/PluginFactory.h"
#include "ComIds.h"
#include "host/UniqueId.h"

// The exported entry, declared here so the test can call it directly.
extern "C" IModuleFactory* GetPluginFactory();

namespace {

// Two distinct class identifiers that tell rows apart.
const GUID classA = {0x11111111, 0x2222, 0x3333, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB}};
const GUID classB = {0xA1A2A3A4, 0xB1B2, 0xC1C2, {1, 2, 3, 4, 5, 6, 7, 8}};

// Answers the module identifiers; counts the objects alive.
class FakeObject : public IUnknown {
public:
    // Reset in SetUp; every test that creates must end with it back at 0.
    static int alive;
    std::string label;
    // Starts at 1, the creator's reference, so a factory that hands the object over without adding
    // a reference leaves exactly 1.
    int32_t refCount = 1;

    explicit FakeObject(std::string label) : label(std::move(label)) { ++alive; }
    virtual ~FakeObject() { --alive; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        *out = nullptr;
        // IUnknown, IMidiModule and IModuleBase all get the same pointer with an added reference.
        if (hostid::IUnknown.equals(&iid) || hostid::IMidiModule.equals(&iid) || hostid::IModuleBase.equals(&iid)) {
            AddRef();
            *out = this;
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++refCount); }
    // Deletes itself at zero, which also decrements alive.
    ULONG STDMETHODCALLTYPE Release() override {
        if (--refCount == 0) {
            delete this;
            return 0;
        }
        return ULONG(refCount);
    }
};
int FakeObject::alive = 0;

// Context given to addClass and passed back to createFake: the label to log and create with,
// whether to return null, and the shared log.
struct CreateRecord {
    std::string label;
    bool yieldNothing = false;
    std::vector<std::string>* log;
};

IUnknown* createFake(void* context) {
    CreateRecord* record = static_cast<CreateRecord*>(context);
    record->log->push_back(record->label);
    if (record->yieldNothing) return nullptr;
    return new FakeObject(record->label);
}

class PluginFactoryTest : public ::testing::Test {
protected:
    void SetUp() override { FakeObject::alive = 0; }
    // A fresh factory for each test, so class rows do not carry over; the shared theFactory() is
    // checked in the tests that name it.
    PluginFactory factory{makeFactoryInfo("Cakewalk MIDI Filter", 1)};
    std::vector<std::string> log;
};

TEST(FactoryRecords, FactoryInfoBytes) {
    // The expected record holds the name's 20 bytes at the start, 1 at byte 448 and zero
    // elsewhere. The 0xCD fill shows that every byte is written.
    uint8_t expected[452] = {};
    std::memcpy(expected, "Cakewalk MIDI Filter", 20);
    expected[448] = 1;
    uint8_t out[452];
    std::memset(out, 0xCD, sizeof out);
    EXPECT_EQ(theFactory().describeFactory(reinterpret_cast<FactoryInfo*>(out)), S_OK);
    EXPECT_EQ(0, std::memcmp(out, expected, sizeof out));
    // A null record pointer is accepted and still gives S_OK.
    EXPECT_EQ(theFactory().describeFactory(nullptr), S_OK);
}

TEST(FactoryRecords, ClassInfoBytes) {
    // The expected class record holds the identifier in bytes 0 to 15, four fixed bytes at 16, the
    // category text at 20 and the name at 52, with zeros elsewhere.
    uint8_t expected[116] = {};
    std::memcpy(expected, &classA, 16);
    const uint8_t cardinality[4] = {0xFF, 0xFF, 0xFF, 0x7F};
    std::memcpy(expected + 16, cardinality, 4);
    std::memcpy(expected + 20, "Midi Module Class", 17);
    std::memcpy(expected + 52, "Some Filter", 11);
    ClassInfo info = makeClassInfo(classA, "Some Filter");
    EXPECT_EQ(0, std::memcmp(&info, expected, sizeof expected));

    // A long name is cut to 63 characters and still terminated.
    const std::string longName(100, 'x');
    info = makeClassInfo(classA, longName.c_str());
    EXPECT_EQ(std::string(info.name), longName.substr(0, 63));
    // A null name gives an empty string.
    info = makeClassInfo(classA, nullptr);
    EXPECT_EQ(info.name[0], 0);
}

TEST_F(PluginFactoryTest, DescribeClassChecksIndexAndStorage) {
    ClassInfo a = makeClassInfo(classA, "A"), b = makeClassInfo(classB, "B");
    CreateRecord record{"a", false, &log};
    ASSERT_TRUE(factory.addClass(&a, createFake, &record));
    ASSERT_TRUE(factory.addClass(&b, createFake, &record));
    EXPECT_EQ(factory.classCount(), 2);

    ClassInfo out;
    // The 0xCD fill lets the test show that a refused index leaves the output untouched.
    std::memset(&out, 0xCD, sizeof out);
    const ClassInfo untouched = out;
    // With two rows, only 0 and 1 are valid indexes.
    EXPECT_EQ(factory.describeClass(2, &out), E_INVALIDARG);
    EXPECT_EQ(factory.describeClass(-1, &out), E_INVALIDARG);
    EXPECT_EQ(0, std::memcmp(&out, &untouched, sizeof out));
    // A null output gives E_INVALIDARG here, not E_POINTER.
    EXPECT_EQ(factory.describeClass(0, nullptr), E_INVALIDARG);
    EXPECT_EQ(factory.describeClass(1, &out), S_OK);
    EXPECT_EQ(0, std::memcmp(&out, &b, sizeof out));
}

TEST_F(PluginFactoryTest, AddClassRefusesMissingPartsAndTheHundredthClass) {
    ClassInfo a = makeClassInfo(classA, "A");
    CreateRecord record{"a", false, &log};
    EXPECT_FALSE(factory.addClass(nullptr, createFake, &record));
    EXPECT_FALSE(factory.addClass(&a, nullptr, &record));
    EXPECT_EQ(factory.classCount(), 0);
    // 99 rows fit; the 100th is refused and the count stays at 99.
    for (int i = 0; i < 99; ++i) ASSERT_TRUE(factory.addClass(&a, createFake, &record)) << i;
    EXPECT_FALSE(factory.addClass(&a, createFake, &record));
    EXPECT_EQ(factory.classCount(), 99);
}

TEST_F(PluginFactoryTest, CreateInstanceHandsOverTheOnlyReference) {
    ClassInfo a = makeClassInfo(classA, "A");
    CreateRecord record{"a", false, &log};
    factory.addClass(&a, createFake, &record);
    for (const UniqueId* iid : {&hostid::IMidiModule, &hostid::IModuleBase}) {
        void* out = reinterpret_cast<void*>(0xCAFECAFE);
        ASSERT_EQ(factory.createInstance(&classA, &iid->guid(), &out), S_OK);
        // A count of 1 means the caller holds the only reference, so one Release returns 0 and
        // deletes the object.
        FakeObject* object = static_cast<FakeObject*>(static_cast<IUnknown*>(out));
        EXPECT_EQ(object->refCount, 1);
        EXPECT_EQ(object->Release(), 0u);
    }
    EXPECT_EQ(FakeObject::alive, 0);
}

TEST_F(PluginFactoryTest, CreateInstanceFailuresStoreNullAndLeaveNothingAlive) {
    ClassInfo a = makeClassInfo(classA, "A"), b = makeClassInfo(classB, "B");
    CreateRecord makes{"a", false, &log}, yieldsNothing{"b", true, &log};
    factory.addClass(&a, createFake, &makes);
    factory.addClass(&b, createFake, &yieldsNothing);
    // No row uses this identifier.
    const GUID unknownClass = {0x99999999, 0, 0, {0}};
    // Every failure other than a null argument gives E_NOINTERFACE. In the "interface not
    // answered" row a FakeObject is created, and the factory must release it so that alive returns
    // to 0.
    struct Case {
        const char* what;
        const GUID* classId;
        const GUID* iid;
        HRESULT expected;
    } cases[] = {
        {"unknown class", &unknownClass, &hostid::IMidiModule.guid(), E_NOINTERFACE},
        {"nothing created", &classB, &hostid::IMidiModule.guid(), E_NOINTERFACE},
        {"interface not answered", &classA, &hostid::IViewFactory.guid(), E_NOINTERFACE},
        {"null class", nullptr, &hostid::IMidiModule.guid(), E_POINTER},
        {"null interface", &classA, nullptr, E_POINTER},
    };
    for (const Case& c : cases) {
        void* out = reinterpret_cast<void*>(0xCAFECAFE);
        EXPECT_EQ(factory.createInstance(c.classId, c.iid, &out), c.expected) << c.what;
        EXPECT_EQ(out, nullptr) << c.what;
        EXPECT_EQ(FakeObject::alive, 0) << c.what;
    }
    log.clear();
    // A null output is refused before any callback runs, so the log stays empty.
    EXPECT_EQ(factory.createInstance(&classA, &hostid::IMidiModule.guid(), nullptr), E_POINTER);
    EXPECT_TRUE(log.empty()) << "nothing is created without storage";
}

// With two rows for the same class, only the callback of the row added first runs.
TEST_F(PluginFactoryTest, FirstOfTwoRowsWithTheSameClassCreates) {
    ClassInfo a = makeClassInfo(classA, "A");
    CreateRecord first{"first", false, &log}, second{"second", false, &log};
    factory.addClass(&a, createFake, &first);
    factory.addClass(&a, createFake, &second);
    ComRef<IUnknown> object;
    ASSERT_EQ(factory.createInstance(&classA, &hostid::IUnknown.guid(), object.putVoid()), S_OK);
    EXPECT_EQ(log, (std::vector<std::string>{"first"}));
}

TEST_F(PluginFactoryTest, AnswersOnlyItsOwnIdentifiers) {
    void* out = reinterpret_cast<void*>(0xCAFECAFE);
    // The factory answers IModuleFactory and IUnknown but not module identifiers, and a refused
    // query stores null.
    EXPECT_EQ(factory.QueryInterface(hostid::IMidiModule.guid(), &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(factory.QueryInterface(hostid::IModuleFactory.guid(), &out), S_OK);
    EXPECT_EQ(out, static_cast<IModuleFactory*>(&factory));
    EXPECT_EQ(factory.QueryInterface(hostid::IUnknown.guid(), &out), S_OK);
    // Two successful queries on top of the starting 1 give 3.
    EXPECT_EQ(factory.referenceCount(), 3);
    EXPECT_EQ(factory.QueryInterface(hostid::IUnknown.guid(), nullptr), E_POINTER);
    // Release counts down to 1 and then stays there.
    EXPECT_EQ(factory.Release(), 2u);
    EXPECT_EQ(factory.Release(), 1u);
    EXPECT_EQ(factory.Release(), 1u) << "the creator's reference is never given up";
}

TEST(Export, GetPluginFactoryHandsOutTheStaticFactoryCounted) {
    // theFactory() is shared across tests, so only the change in its count is compared.
    const int32_t before = theFactory().referenceCount();
    IModuleFactory* a = GetPluginFactory();
    IModuleFactory* b = GetPluginFactory();
    EXPECT_EQ(a, static_cast<IModuleFactory*>(&theFactory()));
    EXPECT_EQ(a, b);
    // Each call hands out the same pointer and adds one reference.
    EXPECT_EQ(theFactory().referenceCount(), before + 2);
    a->Release();
    b->Release();
    EXPECT_EQ(theFactory().referenceCount(), before);
}

}  // namespace
