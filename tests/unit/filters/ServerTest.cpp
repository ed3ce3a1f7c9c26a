/*
 * Checks each sample filter DLL as an in-process COM server, once per row of kServers. It covers
 * the four exports, the class factory's answers and lock counting as seen through DllCanUnloadNow,
 * and registration that writes and then removes the class and filter keys under
 * HKEY_LOCAL_MACHINE. Each test gets its own COM apartment and loads the DLL from beside the test
 * executable. Instance names come from the row's name.
 */
#include <string>

#include "FilterFakes.h"
#include "RegistryPaths.h"
#include "Win.h"
#include "echo/Echo.h"
#include "transpose/Transpose.h"

namespace {

// One server under test: its DLL file, the text expected as the class key's default value, and the
// filter and property page class identifiers.
struct Server {
    const char* dll;
    const char* name;
    CLSID filter;
    CLSID page;
};

const Server kServers[] = {
    {"transpose.dll", "Transpose", CLSID_Transpose, CLSID_TransposePage},
    {"echo.dll", "Echo", CLSID_Echo, CLSID_EchoPage},
};

// A registry value as text; "<missing>" when the key or value is not there.
std::string registryText(const std::string& path, const char* value = nullptr) {
    RegKey key;
    std::string text;
    // "<missing>" covers both an absent key and an absent value. A value that exists but is not
    // text is told apart by querying it again without a buffer.
    if (key.open(HKEY_LOCAL_MACHINE, path) != ERROR_SUCCESS) return "<missing>";
    if (key.text(value, &text)) return text;
    return RegQueryValueExA(key.get(), value, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS ? "<not text>"
                                                                                                      : "<missing>";
}

class ServerTest : public ::testing::TestWithParam<Server> {
protected:
    ComScope com;
    // Members are built in order, so COM is initialised before the DLL loads and uninitialised
    // only after it is freed.
    FilterDll dll{GetParam().dll};
};

TEST_P(ServerTest, ExportsTheFourServerEntriesUndecorated) {
    ASSERT_NE(dll.module(), nullptr);
    for (const char* name : {"DllGetClassObject", "DllCanUnloadNow", "DllRegisterServer", "DllUnregisterServer"})
        EXPECT_NE(dll.symbol(name), nullptr) << name;
}

TEST_P(ServerTest, ClassFactoryServesFilterAndPageAndRefusesTheRest) {
    const Server& s = GetParam();
    typedef HRESULT(STDAPICALLTYPE * CanUnload)();
    CanUnload canUnload = reinterpret_cast<CanUnload>(dll.symbol("DllCanUnloadNow"));
    ASSERT_NE(canUnload, nullptr);
    // No objects exist yet, so the DLL may unload. Creating the filter and page must change this
    // to S_FALSE, and ending the block below must bring back S_OK.
    EXPECT_EQ(canUnload(), S_OK);
    {
        ComRef<IMfxFilterPlugin> filter = dll.create<IMfxFilterPlugin>(s.filter, mfxid::IMfxFilterPlugin);
        ComRef<IPropertyPage> page = dll.create<IPropertyPage>(s.page, IID_IPropertyPage);
        EXPECT_TRUE(filter);
        EXPECT_TRUE(page);
        EXPECT_EQ(canUnload(), S_FALSE);

        ComRef<ISpecifyPropertyPages> pages;
        ASSERT_EQ(filter->QueryInterface(IID_ISpecifyPropertyPages, pages.putVoid()), S_OK);
        CAUUID list{};
        ASSERT_EQ(pages->GetPages(&list), S_OK);
        ASSERT_EQ(list.cElems, 1u);
        EXPECT_TRUE(sameId(&list.pElems[0], &s.page));
        // GetPages hands over an array from the COM task allocator, which the caller frees.
        CoTaskMemFree(list.pElems);
        EXPECT_EQ(pages->GetPages(nullptr), E_POINTER);
    }
    EXPECT_EQ(canUnload(), S_OK);

    // A non-null value shows that the failing call writes null into the out pointer.
    void* out = reinterpret_cast<void*>(0xCAFECAFE);
    EXPECT_EQ(dll.getClassObject(mfxid::IMfxEventList, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(dll.getClassObject(s.filter, IID_IClassFactory, nullptr), E_POINTER);

    ComRef<IClassFactory> factory;
    ASSERT_EQ(dll.getClassObject(s.filter, IID_IClassFactory, factory.putVoid()), S_OK);
    // Any non-null outer unknown asks for aggregation, which the factory refuses; the factory
    // pointer merely serves as one.
    IUnknown* outer = reinterpret_cast<IUnknown*>(factory.get());
    out = reinterpret_cast<void*>(0xCAFECAFE);
    EXPECT_EQ(factory->CreateInstance(outer, IID_IUnknown, &out), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(factory->CreateInstance(nullptr, mfxid::IMfxEventList, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    // The lock keeps the DLL loaded after the factory is released. Unlocking through a second
    // factory shows the lock count belongs to the module, not to one factory object.
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(canUnload(), S_FALSE) << "the factory itself is alive";
    factory.reset();
    EXPECT_EQ(canUnload(), S_FALSE) << "locked";
    ComRef<IClassFactory> again;
    ASSERT_EQ(dll.getClassObject(s.filter, IID_IClassFactory, again.putVoid()), S_OK);
    EXPECT_EQ(again->LockServer(FALSE), S_OK);
    again.reset();
    EXPECT_EQ(canUnload(), S_OK);
}

TEST_P(ServerTest, RegistrationWritesClassAndFilterKeysAndUnregistrationRemovesThem) {
    const Server& s = GetParam();
    typedef HRESULT(STDAPICALLTYPE * Entry)();
    Entry reg = reinterpret_cast<Entry>(dll.symbol("DllRegisterServer"));
    Entry unreg = reinterpret_cast<Entry>(dll.symbol("DllUnregisterServer"));
    ASSERT_TRUE(reg && unreg);
    // The class keys sit under the classes path and the filter key under the filters path, each
    // named by guidText of the identifier.
    const std::string classKey = std::string(kClassesRegistryPath) + "\\" + guidText(s.filter);
    const std::string pageKey = std::string(kClassesRegistryPath) + "\\" + guidText(s.page);
    const std::string filterKey = std::string(kFiltersRegistryPath) + "\\" + guidText(s.filter);

    ASSERT_EQ(reg(), S_OK);
    EXPECT_EQ(registryText(classKey), s.name);
    std::string server = registryText(classKey + "\\InprocServer32");
    // Only the file name is compared, since the registered path depends on where the tests run.
    EXPECT_EQ(server.substr(server.find_last_of('\\') + 1), s.dll);
    EXPECT_EQ(registryText(classKey + "\\InprocServer32", "ThreadingModel"), "Both");
    EXPECT_EQ(registryText(pageKey + "\\InprocServer32", "ThreadingModel"), "Apartment");
    EXPECT_NE(registryText(filterKey), "<missing>");
    // Filter and page are served by the same DLL path.
    EXPECT_EQ(registryText(pageKey + "\\InprocServer32"), server);

    // COM now finds both classes the way the module and its page view create them.
    ComRef<IMfxFilterPlugin> filter;
    EXPECT_EQ(CoCreateInstance(s.filter, nullptr, CLSCTX_INPROC_SERVER, mfxid::IMfxFilterPlugin, filter.putVoid()), S_OK);
    ComRef<IPropertyPage> page;
    EXPECT_EQ(CoCreateInstance(s.page, nullptr, CLSCTX_INPROC_SERVER, IID_IPropertyPage, page.putVoid()), S_OK);
    filter.reset();
    page.reset();

    ASSERT_EQ(unreg(), S_OK);
    EXPECT_EQ(registryText(classKey), "<missing>");
    EXPECT_EQ(registryText(classKey + "\\InprocServer32"), "<missing>");
    EXPECT_EQ(registryText(pageKey), "<missing>");
    // The filter key is checked by opening it, because registryText also reports "<missing>" for a
    // key that exists without a default value.
    EXPECT_NE(RegKey().open(HKEY_LOCAL_MACHINE, filterKey), ERROR_SUCCESS);
    // Unregistering what is not there is no error.
    EXPECT_EQ(unreg(), S_OK);
}

// Each instance is named after its row, e.g. SampleFilters/ServerTest.<test>/Echo.
INSTANTIATE_TEST_SUITE_P(SampleFilters, ServerTest, ::testing::ValuesIn(kServers),
                         [](const ::testing::TestParamInfo<Server>& info) { return std::string(info.param.name); });

}  // namespace
