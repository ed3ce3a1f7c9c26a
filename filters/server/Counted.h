// The one lifetime of a server's objects: a count that starts at 1, the creator's, and
// deletes the object when it reaches 0. QueryInterface answers what find names.
#pragma once

#include <windows.h>

namespace comserver {

template <class... Interfaces>
class Counted : public Interfaces... {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        *out = find(iid);
        if (!*out) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(InterlockedIncrement(&refCount_)); }
    ULONG STDMETHODCALLTYPE Release() override {
        const LONG n = InterlockedDecrement(&refCount_);
        if (n == 0) delete this;
        return ULONG(n);
    }

protected:
    Counted() = default;
    virtual ~Counted() = default;
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    // The object as the interface iid (IUnknown included), or null.
    virtual void* find(REFIID iid) = 0;

private:
    volatile LONG refCount_ = 1;
};

}  // namespace comserver
