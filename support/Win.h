// The Windows resources everyone here holds, each given back by its owner when the
// owner goes: kernel handles, registry keys, locks held for a scope, COM references;
// and GUIDs as the registry writes them. Header-only: the module, the helper, the
// sample filters, the test filter, the hosts and the tests may not link one another.
#pragma once

#include <windows.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

// ---- COM references ---------------------------------------------------------------

// A pointer held with one hold that LetGo::letGo gives back when the holder goes or
// is reset. Moves hand the hold on; copies are the holder kind's own business.
template <class T, class LetGo>
class Held {
public:
    Held() = default;
    // Adopts the caller's hold.
    explicit Held(T* adopt) : p_(adopt) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Held(Held&& o) noexcept : p_(o.detach()) {}
    Held& operator=(Held&& o) noexcept {
        if (this != &o) reset(o.detach());
        return *this;
    }
    ~Held() { reset(); }

    // Gives back what was held, then adopts the caller's hold (or holds nothing).
    // The pointer is cleared before the let-go, so a let-go that faults or calls
    // back finds the holder already empty.
    void reset(T* adopt = nullptr) {
        T* old = p_;
        p_ = adopt;
        if (old) LetGo::letGo(old);
    }
    void attach(T* adopt) { reset(adopt); }
    // Hands the hold to the caller.
    T* detach() {
        T* p = p_;
        p_ = nullptr;
        return p;
    }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

protected:
    T* p_ = nullptr;
};

struct ReleaseReference {
    template <class T>
    static void letGo(T* p) {
        p->Release();
    }
};

// One counted COM reference, given back when the holder goes. Copies take a
// reference of their own.
template <class T>
class ComRef : public Held<T, ReleaseReference> {
    using Base = Held<T, ReleaseReference>;

public:
    ComRef() = default;
    explicit ComRef(T* adopt) : Base(adopt) {}
    ComRef(const ComRef& o) : Base(o.get()) {
        if (this->p_) this->p_->AddRef();
    }
    ComRef& operator=(const ComRef& o) {
        ComRef copy(o);
        std::swap(this->p_, copy.p_);
        return *this;
    }
    ComRef(ComRef&&) noexcept = default;
    ComRef& operator=(ComRef&&) noexcept = default;

    // Takes a reference of its own on p.
    void share(T* p) {
        if (p) p->AddRef();
        this->reset(p);
    }
    // For out-arguments: releases what was held first.
    T** put() {
        this->reset();
        return &this->p_;
    }
    void** putVoid() { return reinterpret_cast<void**>(put()); }
};

// ---- kernel handles ---------------------------------------------------------------

struct CloseKernelHandle {
    static void letGo(void* h) { CloseHandle(h); }
};

// One owned kernel handle. INVALID_HANDLE_VALUE (what CreateFile and snapshots answer
// on failure) is held as no handle.
class UniqueHandle : public Held<void, CloseKernelHandle> {
    using Base = Held<void, CloseKernelHandle>;

public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE adopt) : Base(usable(adopt) ? adopt : nullptr) {}
    UniqueHandle(UniqueHandle&&) noexcept = default;
    UniqueHandle& operator=(UniqueHandle&&) noexcept = default;

    void reset(HANDLE adopt = nullptr) { Base::reset(usable(adopt) ? adopt : nullptr); }
    // Hands the handle to the caller, who closes it.
    HANDLE release() { return detach(); }
    // For out-arguments: closes what was held first.
    HANDLE* put() {
        reset();
        return &p_;
    }

private:
    static bool usable(HANDLE h) { return h && h != INVALID_HANDLE_VALUE; }
};

// A thread on the Windows primitives, for code that must not depend on the C++
// runtime's threading (the project builds with the win32 thread model): runs fn on a
// new thread; join waits for it (the destructor joins too).
class Thread {
public:
    explicit Thread(std::function<void()> fn) : fn_(new std::function<void()>(std::move(fn))) {
        handle_.reset(CreateThread(nullptr, 0, &Thread::run, fn_, 0, nullptr));
        if (!handle_) delete fn_;
    }
    Thread(Thread&& o) noexcept : handle_(std::move(o.handle_)), fn_(o.fn_) { o.fn_ = nullptr; }
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    ~Thread() { join(); }
    bool started() const { return bool(handle_); }
    void join() {
        if (!handle_) return;
        WaitForSingleObject(handle_.get(), INFINITE);
        handle_.reset();
    }

private:
    static DWORD WINAPI run(void* p) {
        auto* fn = static_cast<std::function<void()>*>(p);
        (*fn)();
        delete fn;
        return 0;
    }
    UniqueHandle handle_;
    std::function<void()>* fn_;
};

// ---- locks held for a scope -------------------------------------------------------
// Never across a call into a filter or a host under guard::call: a fault caught there
// skips the destructors between the fault and the guard, and the lock would stay held.

// Takes the lock at construction and gives it back at destruction.
template <class Lock, void (*take)(Lock&), void (*give)(Lock&)>
class ScopedHold {
public:
    explicit ScopedHold(Lock& l) : l_(l) { take(l_); }
    ~ScopedHold() { give(l_); }
    ScopedHold(const ScopedHold&) = delete;
    ScopedHold& operator=(const ScopedHold&) = delete;

private:
    Lock& l_;
};

namespace lockops {
inline void takeExclusive(SRWLOCK& l) { AcquireSRWLockExclusive(&l); }
inline void giveExclusive(SRWLOCK& l) { ReleaseSRWLockExclusive(&l); }
inline void takeShared(SRWLOCK& l) { AcquireSRWLockShared(&l); }
inline void giveShared(SRWLOCK& l) { ReleaseSRWLockShared(&l); }
inline void enter(CRITICAL_SECTION& s) { EnterCriticalSection(&s); }
inline void leave(CRITICAL_SECTION& s) { LeaveCriticalSection(&s); }
}  // namespace lockops

using SrwExclusive = ScopedHold<SRWLOCK, lockops::takeExclusive, lockops::giveExclusive>;
using SrwShared = ScopedHold<SRWLOCK, lockops::takeShared, lockops::giveShared>;
// For the locks that must be recursive or spin before they sleep.
using SectionHold = ScopedHold<CRITICAL_SECTION, lockops::enter, lockops::leave>;

// ---- GUID text --------------------------------------------------------------------

// "{A7F1D0C0-5A1B-4E6C-9D3E-0000000000F1}", as the registry and COM write it.
inline std::string guidText(const GUID& g) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", (unsigned long)g.Data1,
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                  g.Data4[7]);
    return text;
}

// The same form back, hex digits of either case, the braces optional; false on anything else.
inline bool parseGuid(const std::string& given, GUID* out) {
    const std::string text = given.size() == 36 ? "{" + given + "}" : given;
    if (text.size() != 38 || text[0] != '{' || text[37] != '}') return false;
    unsigned long d1 = 0;
    unsigned d2 = 0, d3 = 0, b[8] = {};
    int used = 0;
    if (std::sscanf(text.c_str(), "{%8lx-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}%n", &d1, &d2, &d3, &b[0], &b[1], &b[2],
                    &b[3], &b[4], &b[5], &b[6], &b[7], &used) != 11 ||
        used != 38)
        return false;
    for (size_t i = 1; i < 37; ++i) {
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    out->Data1 = d1;
    out->Data2 = static_cast<unsigned short>(d2);
    out->Data3 = static_cast<unsigned short>(d3);
    for (int i = 0; i < 8; ++i) out->Data4[i] = static_cast<unsigned char>(b[i]);
    return true;
}

// ---- registry keys ----------------------------------------------------------------

// One open registry key, for the programs that write and read COM and MFX
// registrations (the module reads through its RegistryKey, which opens one of these
// for each access).
class RegKey {
public:
    RegKey() = default;
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;
    ~RegKey() { close(); }

    // Each answers the registry's status; the key is open when it is ERROR_SUCCESS.
    LONG create(HKEY parent, const char* path, REGSAM access = KEY_ALL_ACCESS) {
        close();
        const LONG status = RegCreateKeyExA(parent, path, 0, nullptr, 0, access, nullptr, &key_, nullptr);
        if (status != ERROR_SUCCESS) key_ = nullptr;
        return status;
    }
    LONG open(HKEY parent, const char* path, REGSAM access = KEY_READ) {
        close();
        const LONG status = RegOpenKeyExA(parent, path, 0, access, &key_);
        if (status != ERROR_SUCCESS) key_ = nullptr;
        return status;
    }
    LONG create(HKEY parent, const std::string& path, REGSAM access = KEY_ALL_ACCESS) {
        return create(parent, path.c_str(), access);
    }
    LONG open(HKEY parent, const std::string& path, REGSAM access = KEY_READ) {
        return open(parent, path.c_str(), access);
    }
    LONG setText(const char* name, const std::string& value) {
        return setValue(name, REG_SZ, value.c_str(), static_cast<DWORD>(value.size() + 1));
    }
    // A value of any type, as raw bytes.
    LONG setValue(const char* name, DWORD type, const void* data, DWORD size) {
        return RegSetValueExA(key_, name, 0, type, static_cast<const BYTE*>(data), size);
    }
    LONG deleteValue(const char* name) { return RegDeleteValueA(key_, name); }
    // A text value (REG_SZ); false when it is missing or of another type.
    bool text(const char* name, std::string* out) const {
        char buffer[1024] = {};
        DWORD size = sizeof buffer - 1, type = 0;
        if (!key_ || RegQueryValueExA(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) !=
                         ERROR_SUCCESS || type != REG_SZ)
            return false;
        *out = buffer;
        return true;
    }
    bool isOpen() const { return key_ != nullptr; }
    HKEY get() const { return key_; }

    // Deletes path with everything below it; view is 0, KEY_WOW64_64KEY or KEY_WOW64_32KEY
    // (a tree is deleted in a view through its parent opened there).
    static LONG deleteTree(HKEY root, const std::string& path, REGSAM view = 0) {
        const size_t slash = path.find_last_of('\\');
        if (slash == std::string::npos) return RegDeleteTreeA(root, path.c_str());
        RegKey parent;
        const LONG status = parent.open(root, path.substr(0, slash), KEY_ALL_ACCESS | view);
        return status == ERROR_SUCCESS ? RegDeleteTreeA(parent.get(), path.c_str() + slash + 1) : status;
    }

private:
    void close() {
        if (key_) RegCloseKey(key_);
        key_ = nullptr;
    }
    HKEY key_ = nullptr;
};
