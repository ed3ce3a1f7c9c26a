// Bad input at every method the module offers: null and unreadable pointers, bad state
// blocks, bad registry data and bad records from a filter give a failure, never a crash.
#include <random>

#include "Win.h"
#include "services/RecordList.h"
#include "services/SysexAllocator.h"
#include "unit/instance/ModuleFixture.h"

namespace {

using namespace fixture;

// A page the process may not read or write.
class NoAccessPage {
public:
    // A committed page with PAGE_NOACCESS, so any read or write through a pointer into it faults.
    NoAccessPage() : p_(VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_NOACCESS)) {}
    ~NoAccessPage() { VirtualFree(p_, 0, MEM_RELEASE); }
    template <class T>
    T* as() const { return static_cast<T*>(p_); }

private:
    // Freed with MEM_RELEASE in the destructor, which needs size 0.
    void* p_;
};

class BadInput : public InstanceTest {};

TEST_F(BadInput, NullPointersToHostFacingMethodsAreRefused) {
    init();
    IModuleFactory* factory = module->factory();
    // Fill value that createInstance must replace with null when it refuses.
    void* out = reinterpret_cast<void*>(0xCAFECAFE);
    const GUID* iid = &hostid::IMidiModule.guid();
    auto* params = query<IParameterSet>(instance, hostid::IParameterSet);
    auto* state = query<IStatePersistence>(instance, hostid::IStatePersistence);
    auto* editor = query<IEditorDescription>(instance, hostid::IEditorDescription);
    auto* views = query<IViewFactory>(instance, hostid::IViewFactory);
    // All four interfaces are needed for the cases below, so the test stops if any is missing.
    ASSERT_TRUE(params && state && editor && views);
    ViewRect rect = {0, 0, 100, 100};
    IModuleView* view = nullptr;
    ASSERT_EQ(0, views->createView("propertyPages", &rect, &view));
    ASSERT_NE(view, nullptr);
    // Fill value that createView must replace with null when it refuses.
    IModuleView* refused = reinterpret_cast<IModuleView*>(0xCAFECAFE);
    int32_t size = 4;
    char buffer[256];
    // Each result is computed in order while the array is initialised, so the view exists before
    // setViewRect is called on it.
    struct Case {
        const char* call;
        long result, expected;
    } cases[] = {
        {"factory describeFactory(null)", factory->describeFactory(nullptr), S_OK},  // copies nothing
        {"factory describeClass(0, null)", factory->describeClass(0, nullptr), E_INVALIDARG},
        {"factory createInstance(null clsid)", factory->createInstance(nullptr, iid, &out), E_POINTER},
        {"factory createInstance(null iid)", factory->createInstance(&CLSID_TestFilter1, nullptr, &out), E_POINTER},
        {"factory createInstance(null out)", factory->createInstance(&CLSID_TestFilter1, iid, nullptr), E_POINTER},
        {"module QueryInterface(null out)", instance->QueryInterface(hostid::IMidiModule.guid(), nullptr), E_POINTER},
        {"module getInfo(null)", instance->getInfo(nullptr), E_POINTER},
        {"params findByName(null, null)", params->findByName(nullptr, nullptr), 1},
        {"params nameByIndex(0, null)", params->nameByIndex(0, nullptr), 1},
        {"params findById(0, null)", params->findById(0, nullptr), 1},
        {"state getClassId(null)", state->getClassId(nullptr), 1},
        {"state setState(null, 4)", state->setState(nullptr, 4), 1},
        {"state getState(null, null)", state->getState(nullptr, nullptr), 1},
        {"state getState(buffer, null)", state->getState(buffer, nullptr), 1},
        {"editor getViewParameters(null, null)", editor->getViewParameters(nullptr, nullptr), 1},
        {"editor getTemplate(null, ...)", editor->getTemplate(nullptr, buffer, buffer, &size), 1},
        {"editor getResource(null, null, null)", editor->getResource(nullptr, nullptr, nullptr), 1},
        {"views createView(name, rect, null)", views->createView("propertyPages", &rect, nullptr), 1},
        {"views createView(null, rect, out)", views->createView(nullptr, &rect, &refused), 1},
        {"view setViewRect(null)", view->setViewRect(nullptr), S_OK},
    };
    for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.call;
    // At least one refused createInstance cleared the out-pointer.
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(refused, nullptr);

    // A null identifier, through every interface of every object the host is given.
    const IID* none = nullptr;
    // The empty asm hides the pointer's value from the optimiser, so *none below passes a null
    // address into QueryInterface instead of being folded away.
    __asm__("" : "+r"(none));  // a host's null, not the compiler's
    struct Object {
        const char* name;
        IUnknown* object;
    } objects[] = {
        {"factory", factory},
        {"module IMidiModule", instance},
        {"module IParameterSet", params},
        {"module IStatePersistence", state},
        {"module IEditorDescription", editor},
        {"module IViewFactory", views},
        {"view", view},
    };
    // Every object is expected to refuse the null ID and clear its answer.
    for (const Object& o : objects) {
        void* answer = reinterpret_cast<void*>(0xCAFECAFE);
        EXPECT_EQ(E_NOINTERFACE, o.object->QueryInterface(*none, &answer)) << o.name;
        EXPECT_EQ(answer, nullptr) << o.name;
    }
    // The view was created with one reference, so this release destroys it.
    EXPECT_EQ(view->Release(), 0u);
    params->Release();
    state->Release();
    editor->Release();
    views->Release();
}

TEST_F(BadInput, UnreadableOutPointersAreRefusedWhereTheModuleChecksThem) {
    init();
    NoAccessPage page;
    // Both out-pointers point into the no-access page. Each call is expected to answer E_POINTER
    // rather than fault on the write.
    EXPECT_EQ(E_POINTER, instance->QueryInterface(hostid::IMidiModule.guid(), page.as<void*>()));
    SysexAllocator& allocator = sysexAllocator();
    EXPECT_EQ(E_POINTER, allocator.QueryInterface(mfxid::IMfxSysexAllocator, page.as<void*>()));
}

TEST_F(BadInput, StateBlocksOfRandomTruncatedAndZeroBytes) {
    init();
    auto* state = query<IStatePersistence>(instance, hostid::IStatePersistence);
    ASSERT_NE(state, nullptr);
    // A fixed seed gives the same 200 block sizes and contents on every run.
    std::mt19937 random(99);
    std::vector<uint8_t> block(4096);
    for (int round = 0; round < 200; ++round) {
        // Sizes range from 0 to 4095. Bytes past size keep earlier rounds' values but are not
        // passed.
        const int32_t size = int32_t(random() % block.size());
        for (int32_t i = 0; i < size; ++i) block[size_t(i)] = uint8_t(random());
        const int32_t r = state->setState(block.data(), size);
        // Any non-empty block reaches the filter whole, which loads it; an empty one is refused.
        EXPECT_EQ(r, size > 0 ? 0 : 1) << size;
        if (size > 0) {
            // The filter received exactly the bytes given, unchanged.
            EXPECT_TRUE(control.loadedBytes() == std::vector<uint8_t>(block.begin(), block.begin() + size));
        }
    }
    EXPECT_EQ(1, state->setState(block.data(), 0));
    // A negative size is refused like zero.
    EXPECT_EQ(1, state->setState(block.data(), -5));
    // A saved block cut short still loads as the bytes given, the filter judges them.
    const uint8_t saved[] = {1, 2, 3, 4, 5, 6};
    control.SetSaveBytes(saved, sizeof saved);
    int32_t size = 0;
    // A null buffer asks only for the size of the saved block.
    ASSERT_EQ(0, state->getState(nullptr, &size));
    std::vector<uint8_t> copy(static_cast<size_t>(size) + 0);
    int32_t small = 3;
    // A buffer of 3 for a 6-byte block answers 1 and leaves the zero-filled copy untouched.
    EXPECT_EQ(1, state->getState(copy.data(), &small));  // too small a buffer: nothing written
    EXPECT_EQ(copy, std::vector<uint8_t>(copy.size(), 0));
    ASSERT_EQ(0, state->getState(nullptr, &size));  // the failed copy used up the snapshot
    // Size is asked again first because the failed copy used up the earlier snapshot.
    ASSERT_EQ(0, state->getState(copy.data(), &size));
    // Only the first 3 of the 6 saved bytes are passed. The filter is expected to load them as
    // given.
    EXPECT_EQ(0, state->setState(copy.data(), 3));
    EXPECT_EQ(control.loadedBytes(), (std::vector<uint8_t>{1, 2, 3}));
    state->Release();
    // Still processing afterwards.
    send(events().newNote(10, 0, 60, 100, 5));
    // A note sent after all the bad blocks is still processed and output once.
    EXPECT_EQ(S_OK, instance->process(0, 480, 0));
    EXPECT_EQ(events().output().size(), 1u);
}

TEST_F(BadInput, RecordsOfUnknownTypesAndBadBlockHandlesFromTheFilter) {
    init();
    // The filter swallows its input, so everything reaching the host comes from the queued outputs
    // below.
    control.SetMode(TfSwallow, 0);
    SysexHandle freed = 0;
    // A block freed at once, so its handle is stale when used below.
    ASSERT_EQ(S_OK, sysexAllocator().create(4, &freed));
    ASSERT_EQ(S_OK, sysexAllocator().free(freed));
    MfxEvent unknown = controllerRecord(5, 1, 1);
    // Type 77 is not a record type the module knows.
    unknown.type = 77;
    MfxEvent garbage = {};
    garbage.time = 6;
    garbage.type = MfxSysex;
    // Block handle 0xDEAD0000 was never given out by the allocator.
    mfxdata::setBlockHandle(garbage, 0xDEAD0000u);
    MfxEvent stale = garbage;
    mfxdata::setBlockHandle(stale, freed);
    MfxEvent null = garbage;
    mfxdata::setBlockHandle(null, 0);
    // The four bad records go first and the good one last, so the good one must still get through
    // after them.
    for (const MfxEvent* e : {&unknown, &garbage, &stale, &null}) control.AddOutput(TfFilterEvents, e);
    MfxEvent good = controllerRecord(7, 2, 2);
    control.AddOutput(TfFilterEvents, &good);
    // The live block count must be the same after processing, so the bad sysex records neither
    // allocate nor free blocks.
    const size_t liveBlocks = sysexAllocator().liveCount();
    EXPECT_EQ(S_OK, instance->process(0, 480, 0));
    EXPECT_EQ(S_OK, instance->process(480, 960, 0));
    // Only the good record reaches the host, once per range; the bad ones are dropped.
    auto out = events().takeOutput();
    ASSERT_EQ(out.size(), 2u);
    for (const OutputRecord& r : out) EXPECT_EQ(r.event.data1, 2u);
    EXPECT_EQ(sysexAllocator().liveCount(), liveBlocks);
    ASSERT_EQ(S_OK, instance->terminate());
    // Records that terminate has already been called.
    initialised = false;
    // Every handle the module took from the host came back.
    EXPECT_EQ(events().liveHandles(), 0);
    EXPECT_TRUE(events().balanced());
}

TEST(BadFilterInput, NullPointersToTheListsAndTheAllocator) {
    EventListObject list;
    ShortEventListObject shorts;
    SysexAllocator& allocator = sysexAllocator();
    // Fill values that a refused call must leave as they are.
    SysexHandle h = 0xCAFECAFE;
    uint8_t* data = reinterpret_cast<uint8_t*>(0xCAFECAFE);
    uint32_t size = 0xCAFECAFE;
    const IID* none = nullptr;
    __asm__("" : "+r"(none));
    // Each answer starts with the fill value and must be cleared by the refused query.
    void* answers[3] = {reinterpret_cast<void*>(0xCAFECAFE), reinterpret_cast<void*>(0xCAFECAFE),
                        reinterpret_cast<void*>(0xCAFECAFE)};
    struct Case {
        const char* call;
        HRESULT result, expected;
    } cases[] = {
        {"list add(null)", list.add(nullptr), E_POINTER},
        {"list count(null)", list.count(nullptr), E_POINTER},
        {"list get(0, null)", list.get(0, nullptr), E_POINTER},
        {"list allocator(null)", list.allocator(nullptr), E_POINTER},
        {"list QueryInterface(null)", list.QueryInterface(mfxid::IMfxEventList, nullptr), E_POINTER},
        {"list QueryInterface(null iid)", list.QueryInterface(*none, &answers[0]), E_NOINTERFACE},
        {"shorts QueryInterface(null iid)", shorts.QueryInterface(*none, &answers[1]), E_NOINTERFACE},
        {"allocator QueryInterface(null iid)", allocator.QueryInterface(*none, &answers[2]), E_NOINTERFACE},
        {"shorts add(null)", shorts.add(nullptr), E_POINTER},
        {"shorts count(null)", shorts.count(nullptr), E_POINTER},
        {"shorts get(0, null)", shorts.get(0, nullptr), E_POINTER},
        {"allocator create(4, null)", allocator.create(4, nullptr), E_POINTER},
        {"allocator resize(0, 4, out)", allocator.resize(0, 4, &h), E_INVALIDARG},
        {"allocator resize(garbage, 4, out)", allocator.resize(0x12345678, 4, &h), E_INVALIDARG},
        {"allocator getData(garbage, ...)", allocator.getData(0x12345678, &data, &size), E_INVALIDARG},
        {"allocator getData(0, null, null)", allocator.getData(0, nullptr, nullptr), E_POINTER},
    };
    // Results were taken in array order while the cases were initialised.
    for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.call;
    for (void* a : answers) EXPECT_EQ(a, nullptr);
    // The failed getData wrote neither data nor size.
    EXPECT_EQ(data, reinterpret_cast<uint8_t*>(0xCAFECAFE));
    EXPECT_EQ(size, 0xCAFECAFEu);
    SysexHandle block = 0;
    ASSERT_EQ(S_OK, allocator.create(8, &block));
    // With a valid block, a null out-pointer alone is enough for E_POINTER.
    EXPECT_EQ(E_POINTER, allocator.resize(block, 16, nullptr));
    EXPECT_EQ(E_POINTER, allocator.getData(block, nullptr, &size));
    EXPECT_EQ(S_OK, allocator.free(block));
    // A second free of the same block is refused with E_INVALIDARG.
    EXPECT_EQ(E_INVALIDARG, allocator.free(block));
}

// Registry entries the catalogue must pass over or cope with.
TEST(BadRegistry, MalformedNamesValueTypesAndCacheValues) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    TestFilterControl control;
    // Starts from a registry with no test registrations.
    ASSERT_TRUE(startClean(control));
    // Display names of the maximum length for the first class, beyond it for the second
    // (which the registry read refuses, so the name is empty), empty for the third.
    const std::string longest(63, 'M'), longName(300, 'N');
    ASSERT_EQ(S_OK, control.Register(&CLSID_TestFilter1, longest.c_str(), TfRegAll));
    ASSERT_EQ(S_OK, control.Register(&CLSID_TestFilter2, longName.c_str(), TfRegAll));
    ASSERT_EQ(S_OK, control.Register(&CLSID_TestFilter3, "", TfRegAll));
    std::string root = kFilters;
    for (const std::string& bad : {std::string(200, '{'), std::string("{not-a-clsid}"), std::string("plain"),
                                   std::string("{A7F1D0C0-5A1B-4E6C-9D3E-0000000000F1")}) {
        // Subkeys named with too many braces, a non-GUID, plain text and a GUID missing its
        // closing brace.
        RegKey key;
        ASSERT_EQ(ERROR_SUCCESS, key.create(HKEY_LOCAL_MACHINE, root + "\\" + bad, KEY_WRITE));
    }
    // Cache values that are not numbers, or of another type.
    setText(kVerified, guidText(CLSID_TestFilter1).c_str(), "yes");
    {
        RegKey cache;
        ASSERT_EQ(ERROR_SUCCESS, cache.create(HKEY_LOCAL_MACHINE, kVerified, KEY_WRITE));
        const DWORD one = 1;
        // The cached value is a DWORD instead of text.
        cache.setValue(guidText(CLSID_TestFilter2).c_str(), REG_DWORD, &one, sizeof one);
        const BYTE raw[] = {0x31, 0x00, 0xFF};
        // Binary cache data, not text.
        cache.setValue(guidText(CLSID_TestFilter3).c_str(), REG_BINARY, raw, sizeof raw);
    }
    {
        LoadedModule module;
        ASSERT_TRUE(module.loaded());
        std::vector<ClassInfo> classes = module.classes();
        // None of the bad subkeys or cache values add or remove a class. All three registered
        // classes are listed.
        EXPECT_EQ(classes.size(), 3u);
        for (const ClassInfo& c : classes) {
            // Bounded by the field size, so an unterminated name cannot run past it.
            const size_t length = strnlen(c.name, sizeof c.name);
            EXPECT_LT(length, sizeof c.name);  // always terminated
            // The first class keeps its 63-character name. The 300-character and empty names both
            // come back empty.
            const bool first = std::memcmp(&c.classId, &CLSID_TestFilter1, 16) == 0;
            EXPECT_EQ(std::string(c.name, length), first ? longest : "");
        }
        // The class with a DWORD cache value can still be created.
        IMidiModule* m = module.create(CLSID_TestFilter2);
        ASSERT_NE(m, nullptr);
        m->Release();
    }
    for (const GUID* c : {&CLSID_TestFilter1, &CLSID_TestFilter2, &CLSID_TestFilter3}) control.Unregister(c);
    // Clears what this test wrote so later tests start clean.
    clearRegistrations();
    CoUninitialize();
}

}  // namespace
