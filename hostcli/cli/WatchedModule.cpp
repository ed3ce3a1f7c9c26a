/*
 * Wraps a module so that most calls to it are timed against a limit in milliseconds: timed runs
 * the call, measures it with secondsNow and keeps the first call that went past the limit as text.
 * From then on every timed call returns E_ABORT without reaching the module. terminate, getInfo
 * and setValue always go straight through, untimed.
 */
#include "WatchedModule.h"

#include <cstdio>

#include "Clock.h"

// Example: call "process(0, 120)", ms 20013.4 and limitMs 5000 give "the module's process(0, 120)
// took 20013 ms, past the call limit of 5000 ms".
std::string callLimitText(const std::string& call, double ms, double limitMs) {
    char text[200];
    std::snprintf(text, sizeof text, "the module's %s took %.0f ms, past the call limit of %.0f ms", call.c_str(), ms,
                  limitMs);
    return text;
}

template <class F>
HRESULT WatchedModule::timed(const char* name, int32_t a, int32_t b, F&& call) {
    // Only the first overrun is ever recorded, because no call runs once overLimit_ is set.
    if (!overLimit_.empty()) return E_ABORT;
    const double started = secondsNow();
    const HRESULT hr = call();
    const double ms = (secondsNow() - started) * 1000;
    // A limit of 0 or less turns the check off, so overLimit_ stays empty.
    if (limitMs_ > 0 && ms > limitMs_) {
        overLimit_ = callLimitText(std::string(name) + "(" + std::to_string(a) + ", " + std::to_string(b) + ")", ms,
                                   limitMs_);
    }
    // The module's own result is returned unchanged, even for the call that went over.
    return hr;
}

HRESULT WatchedModule::initialize(IUnknown* context) {
    return timed("initialize", 0, 0, [&] { return module_->initialize(context); });
}
HRESULT WatchedModule::terminate() {
    // Always passed on: the host's account must close whatever went before.
    return module_->terminate();
}
HRESULT WatchedModule::getInfo(ModuleInfo* info) { return module_->getInfo(info); }
HRESULT WatchedModule::setValue(int32_t value) { return module_->setValue(value); }
HRESULT WatchedModule::onEvent(HostEvent event) {
    return timed("onEvent", int32_t(event), 0, [&] { return module_->onEvent(event); });
}
HRESULT WatchedModule::process(int32_t from, int32_t to, uint8_t idle) {
    return timed(idle ? "idle process" : "process", from, to, [&] { return module_->process(from, to, idle); });
}
HRESULT WatchedModule::reposition(uint32_t ignored) {
    return timed("reposition", int32_t(ignored), 0, [&] { return module_->reposition(ignored); });
}
HRESULT WatchedModule::cycleJump(int32_t start, int32_t length) {
    return timed("cycleJump", start, length, [&] { return module_->cycleJump(start, length); });
}
HRESULT WatchedModule::stop(int32_t time) {
    return timed("stop", time, 0, [&] { return module_->stop(time); });
}
HRESULT WatchedModule::start(int32_t time) {
    return timed("start", time, 0, [&] { return module_->start(time); });
}
