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
