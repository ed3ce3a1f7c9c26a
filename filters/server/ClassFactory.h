// The class factory that DllGetClassObject hands out: one per request, for one class
// of the server.
#pragma once

#include <windows.h>
#include <unknwn.h>

namespace comserver {

class ClassFactory final : public IClassFactory {
public:
    explicit ClassFactory(const CLSID& clsid);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;

private:
    ~ClassFactory();
    volatile LONG refCount_ = 1;
    CLSID clsid_;
};

// DllGetClassObject: a new factory for clsid queried for iid, if the server serves it.
HRESULT getClassObject(const CLSID& clsid, REFIID iid, void** out);

}  // namespace comserver
