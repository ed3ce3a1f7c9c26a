/*
 * Hands out class factories for the classes the server accepts and has them create objects through
 * the server's create function. Each factory counts itself as a Factory hold for its whole life,
 * and LockServer adds or removes a Lock hold, so the DLL stays loaded while either is outstanding.
 */
#include "server/ClassFactory.h"

#include <new>

#include "server/Server.h"
#include "ComIds.h"

namespace comserver {
namespace {
const GUID kIClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

bool listed(const ServerDefinition& server, const CLSID& clsid) {
    for (int i = 0; i < server.classCount; ++i)
        if (sameId(&server.classes[i].clsid, &clsid)) return true;
    return false;
}
}  // namespace

ClassFactory::ClassFactory(const CLSID& clsid) : clsid_(clsid) { hold(Hold::Factory, true); }
ClassFactory::~ClassFactory() { hold(Hold::Factory, false); }

void* ClassFactory::find(REFIID iid) {
    return sameId(&iid, &comid::IUnknown) || sameId(&iid, &kIClassFactory) ? static_cast<IClassFactory*>(this) : nullptr;
}

HRESULT STDMETHODCALLTYPE ClassFactory::CreateInstance(IUnknown* outer, REFIID iid, void** out) {
    const ServerDefinition& server = thisServer();
    // Before the checks: a scripted server may fail or raise even on bad arguments.
    if (server.creating) server.creating(clsid_);
    if (!out) return E_POINTER;
    *out = nullptr;
    // Aggregation is refused, and out has already been cleared when that happens.
    if (outer) return CLASS_E_NOAGGREGATION;
    return server.create(clsid_, iid, out);
}

HRESULT STDMETHODCALLTYPE ClassFactory::LockServer(BOOL lock) {
    hold(Hold::Lock, lock != FALSE);
    return S_OK;
}

HRESULT getClassObject(const CLSID& clsid, REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    const ServerDefinition& server = thisServer();
    // When serves is given, it replaces the class table as the test of which CLSIDs get a factory.
    if (server.serves ? !server.serves(clsid) : !listed(server, clsid)) return CLASS_E_CLASSNOTAVAILABLE;
    ClassFactory* factory = new (std::nothrow) ClassFactory(clsid);
    if (!factory) return E_OUTOFMEMORY;
    HRESULT hr = factory->QueryInterface(iid, out);
    // Dropping the factory's creation reference leaves the caller's reference as the only one on
    // success; on failure the factory deletes itself here.
    factory->Release();
    return hr;
}

}  // namespace comserver
