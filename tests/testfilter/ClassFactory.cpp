/*
 * Makes test filters and their property pages, one class id per factory, under the control of the
 * shared script state. Each creation is logged and can be made to fault or to fail before any
 * object exists; only then is a filter or page built and asked for the wanted interface. Factories
 * and server locks are counted as live objects through liveUp and liveDown, so tests can check
 * that all of them went away.
 */
#include "ClassFactory.h"

#include "TestFilter.h"
#include "TestPropertyPage.h"

#include <new>

namespace testfilter {

// The factory counts as live from construction until Release deletes it at a count of zero.
ClassFactory::ClassFactory(const GUID& clsid) : clsid_(clsid) { liveUp(LiveFactories); }

ClassFactory::~ClassFactory() { liveDown(LiveFactories); }

HRESULT ClassFactory::QueryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!IsEqualGUID(iid, comid::IUnknown) && !IsEqualGUID(iid, IID_IClassFactory)) return E_NOINTERFACE;
    *out = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
}

ULONG ClassFactory::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }

ULONG ClassFactory::Release() {
    LONG n = InterlockedDecrement(&refs_);
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
}

// The log entry and the scripted fault come before the argument checks, so a scripted raise fires
// even for a null out. The caller's reference comes from QueryInterface; the object's own
// reference is released right after, so on a refused iid the object does not outlive the call.
HRESULT ClassFactory::CreateInstance(IUnknown* outer, REFIID iid, void** out) {
    const bool page = isPageClass(clsid_);
    const int32_t site = page ? TfPageCreate : TfCreate;
    logCall(0, site, clsid_, page ? "page.create" : "create");
    raiseIfScripted(site);
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    HRESULT hr = scriptedResult(site);
    if (hr != S_OK) return hr;
    IUnknown* object = page ? static_cast<IUnknown*>(new (std::nothrow) TestPropertyPage(clsid_))
                            : static_cast<IUnknown*>(static_cast<IMfxFilterPlugin*>(new (std::nothrow) TestFilter(clsid_)));
    if (!object) return E_OUTOFMEMORY;
    hr = object->QueryInterface(iid, out);
    object->Release();
    return hr;
}

// Lock and unlock only move the live count; both always answer S_OK.
HRESULT ClassFactory::LockServer(BOOL lock) {
    if (lock)
        liveUp(LiveServerLocks);
    else
        liveDown(LiveServerLocks);
    return S_OK;
}

}  // namespace testfilter
