/*
 * Implements the object part shared by all sample filters. values_ holds one int32 per described
 * parameter, starting at each parameter's initial value, and every write through setParameter or
 * Load is range-checked against that parameter's minimum and maximum. Save writes an 8-byte header
 * carrying the description's magic, version and count, followed by the raw values. Load accepts a
 * stream only when all three header fields match and every value is in range, and then replaces
 * all values at once. setParameter marks the object dirty on a change, while a successful Load, or
 * a Save asked to clear, resets the flag.
 */
#include "common/SampleFilter.h"

#include <objbase.h>

#include "server/Server.h"

namespace {

// Reads exactly size bytes; anything short is a truncated state.
HRESULT readAll(IStream* stream, void* data, ULONG size) {
    ULONG got = 0;
    HRESULT hr = stream->Read(data, size, &got);
    if (FAILED(hr)) return hr;
    return got == size ? S_OK : STG_E_READFAULT;
}

HRESULT writeAll(IStream* stream, const void* data, ULONG size) {
    ULONG put = 0;
    HRESULT hr = stream->Write(data, size, &put);
    if (FAILED(hr)) return hr;
    return put == size ? S_OK : STG_E_WRITEFAULT;
}

}  // namespace

SampleFilter::SampleFilter(const FilterDescription& description) : description_(description) {
    for (int32_t i = 0; i < description.parameterCount; ++i) values_.push_back(description.parameters[i].initial);
    // Counts the object as alive, so the DLL reports that it cannot unload until the destructor's
    // matching objectDestroyed.
    comserver::objectCreated();
}

SampleFilter::~SampleFilter() { comserver::objectDestroyed(); }

void* SampleFilter::find(REFIID iid) {
    if (sameId(&iid, &comid::IUnknown) || sameId(&iid, &mfxid::IMfxFilterPlugin))
        return static_cast<IMfxFilterPlugin*>(this);
    if (sameId(&iid, &comid::ISpecifyPropertyPages)) return static_cast<ISpecifyPropertyPages*>(this);
    if (sameId(&iid, &comid::IPersistStream) || sameId(&iid, &IID_IPersist)) return static_cast<IPersistStream*>(this);
    if (sameId(&iid, &IID_ISampleParameters)) return static_cast<ISampleParameters*>(this);
    return nullptr;
}

HRESULT STDMETHODCALLTYPE SampleFilter::attachHost(IUnknown* host) {
    if (host) host->AddRef();
    host_.reset(host);
    // hostChanged runs after host_ is updated, so host() already answers the new host, or null,
    // inside it.
    hostChanged();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE SampleFilter::detachHost() {
    host_.reset();
    hostChanged();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE SampleFilter::GetPages(CAUUID* pages) {
    if (!pages) return E_POINTER;
    // cElems is cleared first so that, if the allocation fails, the caller sees an empty array.
    pages->cElems = 0;
    pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
    if (!pages->pElems) return E_OUTOFMEMORY;
    pages->pElems[0] = description_.pageClsid;
    pages->cElems = 1;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE SampleFilter::GetClassID(CLSID* id) {
    if (!id) return E_POINTER;
    *id = description_.filterClsid;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE SampleFilter::IsDirty() { return dirty_ ? S_OK : S_FALSE; }

HRESULT STDMETHODCALLTYPE SampleFilter::Load(IStream* stream) {
    if (!stream) return E_POINTER;
    SampleStateHeader header;
    HRESULT hr = readAll(stream, &header, sizeof header);
    if (FAILED(hr)) return hr;
    // A mismatched header is rejected before any value is read: a state saved with 3 parameters,
    // loaded into a filter that describes 4, fails here instead of filling a 16-byte vector from a
    // 12-byte body.
    if (header.magic != description_.stateMagic || header.version != description_.stateVersion ||
        header.count != description_.parameterCount)
        return E_FAIL;
    std::vector<int32_t> loaded(header.count);
    if (!loaded.empty()) {
        hr = readAll(stream, loaded.data(), static_cast<ULONG>(loaded.size() * sizeof(int32_t)));
        if (FAILED(hr)) return hr;
    }
    // Every value is checked before any is kept, so a stream with a single value out of range
    // leaves the current values untouched.
    for (int32_t i = 0; i < header.count; ++i)
        if (!inRange(i, loaded[i])) return E_FAIL;
    values_ = loaded;
    dirty_ = false;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE SampleFilter::Save(IStream* stream, BOOL clearDirty) {
    if (!stream) return E_POINTER;
    SampleStateHeader header{description_.stateMagic, description_.stateVersion,
                             static_cast<uint16_t>(description_.parameterCount)};
    HRESULT hr = writeAll(stream, &header, sizeof header);
    if (SUCCEEDED(hr) && !values_.empty())
        hr = writeAll(stream, values_.data(), static_cast<ULONG>(values_.size() * sizeof(int32_t)));
    if (FAILED(hr)) return hr;
    if (clearDirty) dirty_ = false;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE SampleFilter::GetSizeMax(ULARGE_INTEGER* size) {
    if (!size) return E_POINTER;
    // For example, 3 parameters need 8 + 3 × 4 = 20 bytes.
    size->QuadPart = sizeof(SampleStateHeader) + values_.size() * sizeof(int32_t);
    return S_OK;
}

int32_t STDMETHODCALLTYPE SampleFilter::parameterCount() { return description_.parameterCount; }

HRESULT STDMETHODCALLTYPE SampleFilter::parameterInfo(int32_t index, ParameterInfo* out) {
    if (!out) return E_POINTER;
    if (index < 0 || index >= description_.parameterCount) return E_INVALIDARG;
    *out = description_.parameters[index];
    return S_OK;
}

HRESULT STDMETHODCALLTYPE SampleFilter::getParameter(int32_t index, int32_t* value) {
    if (!value) return E_POINTER;
    if (index < 0 || index >= description_.parameterCount) return E_INVALIDARG;
    *value = values_[index];
    return S_OK;
}

HRESULT STDMETHODCALLTYPE SampleFilter::setParameter(int32_t index, int32_t value) {
    // inRange also rejects an index outside the description, so values_ is only ever indexed
    // within bounds.
    if (!inRange(index, value)) return E_INVALIDARG;
    // Setting a parameter to the value it already holds leaves the dirty flag as it is.
    if (values_[index] != value) dirty_ = true;
    values_[index] = value;
    return S_OK;
}

bool SampleFilter::inRange(int32_t index, int32_t value) const {
    if (index < 0 || index >= description_.parameterCount) return false;
    const ParameterInfo& p = description_.parameters[index];
    return value >= p.minimum && value <= p.maximum;
}
