// What the test filter tells the server skeleton: its fixed classes, a scripted
// CreateInstance, and lifetime counts kept in the shared state where tests read them.
#include <new>

#include "ControlState.h"
#include "TestFilter.h"
#include "TestPropertyPage.h"
#include "server/Server.h"

namespace testfilter {
namespace {

constexpr bool sameKey(int32_t flag, unsigned key) { return static_cast<unsigned>(flag) == key; }
static_assert(sameKey(TfRegClassKey, comserver::kClassKey) && sameKey(TfRegName, comserver::kClassName) &&
                  sameKey(TfRegInproc, comserver::kInprocServer) && sameKey(TfRegMfxKey, comserver::kFilterKey),
              "Register's flags are the skeleton's keys");

// What DllRegisterServer writes: no name on the MFX key, every class "Both".
const comserver::ServerClass fixedClasses[] = {
    {CLSID_TestFilter1, "Test Filter 1", "Both", TfRegAll},
    {CLSID_TestFilter2, "Test Filter 2", "Both", TfRegAll},
    {CLSID_TestFilter3, "Test Filter 3", "Both", TfRegAll},
    {CLSID_TestFilterPage1, "Test Filter Page 1", "Both", TfRegClassKey | TfRegName | TfRegInproc},
    {CLSID_TestFilterPage2, "Test Filter Page 2", "Both", TfRegClassKey | TfRegName | TfRegInproc},
};

bool serves(const CLSID& clsid) { return isFilterClass(clsid) || isPageClass(clsid); }

int32_t createSite(const CLSID& clsid) { return isPageClass(clsid) ? TfPageCreate : TfCreate; }

// Logged and raised before the arguments are checked, as a filter's own factory may.
void creating(const CLSID& clsid) {
    const int32_t site = createSite(clsid);
    logCall(0, site, clsid, site == TfPageCreate ? "page.create" : "create");
    raiseIfScripted(site);
}

HRESULT create(const CLSID& clsid, REFIID iid, void** out) {
    HRESULT hr = scriptedResult(createSite(clsid));
    if (hr != S_OK) return hr;
    IUnknown* object = isPageClass(clsid)
                           ? static_cast<IUnknown*>(new (std::nothrow) TestPropertyPage(clsid))
                           : static_cast<IUnknown*>(static_cast<IMfxFilterPlugin*>(new (std::nothrow) TestFilter(clsid)));
    if (!object) return E_OUTOFMEMORY;
    hr = object->QueryInterface(iid, out);
    object->Release();
    return hr;
}

// Filters and pages count themselves by kind; factories and locks come from here.
void count(comserver::Hold what, bool up) {
    if (what == comserver::Hold::Object) return;
    const LiveCount kind = what == comserver::Hold::Factory ? LiveFactories : LiveServerLocks;
    if (up)
        liveUp(kind);
    else
        liveDown(kind);
}

// Only this process's objects keep its copy of the DLL.
bool idle() {
    bump(WordCanUnloadCalls);
    for (LiveCount kind : {LiveFilters, LivePages, LivePageWindows, LiveFactories, LiveServerLocks})
        if (liveHere(kind) != 0) return false;
    return true;
}

void detaching(bool processExit) {
    TestPropertyPage::unregisterWindowClass();
    detachState(processExit);
}

const comserver::ServerDefinition server = {
    fixedClasses, sizeof fixedClasses / sizeof fixedClasses[0], serves, creating, create, count, idle, detaching};

}  // namespace
}  // namespace testfilter

const comserver::ServerDefinition& comserver::thisServer() { return testfilter::server; }
