// Loading the sample filter DLLs, and the fakes that drive them.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>
#include <objbase.h>

#include <string>
#include <vector>

#include "common/SampleParameters.h"
#include "ComIds.h"
#include "MfxInterfaces.h"
#include "support/Fakes.h"

// One loaded sample filter DLL and its exports.
class FilterDll {
public:
    explicit FilterDll(const char* name);
    ~FilterDll();
    FilterDll(const FilterDll&) = delete;
    FilterDll& operator=(const FilterDll&) = delete;

    HMODULE module() const { return module_; }
    FARPROC symbol(const char* name) const;
    HRESULT getClassObject(REFCLSID clsid, REFIID iid, void** out) const;
    // A new object of clsid through the DLL's class factory.
    template <class T>
    ComRef<T> create(REFCLSID clsid, REFIID iid) const {
        ComRef<IClassFactory> factory;
        ComRef<T> object;
        if (getClassObject(clsid, IID_IClassFactory, factory.putVoid()) == S_OK)
            factory->CreateInstance(nullptr, iid, object.putVoid());
        return object;
    }

private:
    HMODULE module_ = nullptr;
};

using fakes::FakeEventList;
using fakes::FakeShortEventList;
using fakes::FakeHostContext;

MfxEvent note(int32_t time, uint8_t key, uint8_t velocity, uint32_t duration = 100, uint8_t channel = 0);
MfxEvent record(int32_t time, int32_t type, uint8_t d0, uint8_t d1 = 0, uint8_t d2 = 0, uint8_t channel = 0);
MfxShortEvent shortEvent(int32_t time, uint8_t status, uint8_t d1, uint8_t d2);

// The bytes a stream holds, and a stream over given bytes (positioned at 0).
std::vector<uint8_t> streamBytes(IStream* stream);
ComRef<IStream> streamOver(const std::vector<uint8_t>& bytes);

// COM for the test's thread.
class ComScope {
public:
    ComScope() { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
    ~ComScope() { CoUninitialize(); }
};
