// The module as the validator's checks call it: every call passed on and timed. Once a
// call has gone past the limit the rest are not passed on, so that a check ends soon
// after a filter stalls instead of stalling on every call after it.
#pragma once

#include <string>

#include "HostInterfaces.h"

// "the module's CALL took N ms, past the call limit of L ms": a call through the module
// that took too long, as the validator says it.
std::string callLimitText(const std::string& call, double ms, double limitMs);

class WatchedModule final : public IMidiModule {
public:
    // module: held by the caller for as long as this lives; limitMs 0: no limit.
    WatchedModule(IMidiModule* module, double limitMs) : module_(module), limitMs_(limitMs) {}

    bool wraps(const IMidiModule* module) const { return module == module_; }
    // The first call past the limit in words ("process(0, 120) took 20013 ms"), "" when none was.
    const std::string& overLimit() const { return overLimit_; }

    // Identity and lifetime are the module's own.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override { return module_->QueryInterface(iid, out); }
    ULONG STDMETHODCALLTYPE AddRef() override { return module_->AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return module_->Release(); }

    HRESULT STDMETHODCALLTYPE initialize(IUnknown* context) override;
    HRESULT STDMETHODCALLTYPE terminate() override;
    HRESULT STDMETHODCALLTYPE getInfo(ModuleInfo* info) override;
    HRESULT STDMETHODCALLTYPE setValue(int32_t value) override;
    HRESULT STDMETHODCALLTYPE onEvent(HostEvent event) override;
    HRESULT STDMETHODCALLTYPE process(int32_t from, int32_t to, uint8_t idle) override;
    HRESULT STDMETHODCALLTYPE reposition(uint32_t ignored) override;
    HRESULT STDMETHODCALLTYPE cycleJump(int32_t start, int32_t length) override;
    HRESULT STDMETHODCALLTYPE stop(int32_t time) override;
    HRESULT STDMETHODCALLTYPE start(int32_t time) override;

private:
    template <class F>
    HRESULT timed(const char* name, int32_t a, int32_t b, F&& call);

    IMidiModule* module_;
    double limitMs_;
    std::string overLimit_;
};
