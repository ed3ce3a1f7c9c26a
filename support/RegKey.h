// One open registry key, closed when its holder goes: for what writes and reads COM and
// MFX registrations outside the module (the module has its own registry access).
// Header-only, for the same reason as GuidText.h.
#pragma once

#include <windows.h>

#include <string>

class RegKey {
public:
    RegKey() = default;
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;
    ~RegKey() { close(); }

    // Each answers the registry's status; the key is open when it is ERROR_SUCCESS.
    LONG create(HKEY parent, const std::string& path, REGSAM access = KEY_ALL_ACCESS) {
        close();
        return RegCreateKeyExA(parent, path.c_str(), 0, nullptr, 0, access, nullptr, &key_, nullptr);
    }
    LONG open(HKEY parent, const std::string& path, REGSAM access = KEY_READ) {
        close();
        const LONG status = RegOpenKeyExA(parent, path.c_str(), 0, access, &key_);
        if (status != ERROR_SUCCESS) key_ = nullptr;
        return status;
    }
    LONG setText(const char* name, const std::string& value) {
        return RegSetValueExA(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                              static_cast<DWORD>(value.size() + 1));
    }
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

private:
    void close() {
        if (key_) RegCloseKey(key_);
        key_ = nullptr;
    }
    HKEY key_ = nullptr;
};
