// The class factory that DllGetClassObject hands out: one per request, for one class
// of the server.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include "server/Counted.h"

namespace comserver {

class ClassFactory final : public Counted<IClassFactory> {
public:
    explicit ClassFactory(const CLSID& clsid);

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;

private:
    ~ClassFactory() override;
    void* find(REFIID iid) override;
    CLSID clsid_;
};

// DllGetClassObject: a new factory for clsid queried for iid, if the server serves it.
HRESULT getClassObject(const CLSID& clsid, REFIID iid, void** out);

}  // namespace comserver
