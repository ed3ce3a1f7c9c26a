/*
 * Reads and writes values under a root key in the view this RegistryKey holds, opening a RegKey
 * for each call and closing it on return. The narrow readers build on readString, which accepts
 * only stored text that ends in its terminator. Numbers are kept as decimal REG_SZ text, and
 * values of type REG_EXPAND_SZ read as paths come back with environment variables expanded.
 */
#include "RegistryKey.h"

#include <cstdio>
#include <cstring>

#include "Win.h"


bool RegistryKey::readString(const char* subkey, const char* valueName, char* buffer, uint32_t size,
                             DWORD* type) const {
    if (!subkey || !buffer || size == 0) return false;
    RegKey key;
    if (key.open(root, subkey, KEY_QUERY_VALUE | viewFlag) != ERROR_SUCCESS) return false;
    DWORD bytes = size;
    if (RegQueryValueExA(key.get(), valueName, nullptr, type, reinterpret_cast<BYTE*>(buffer), &bytes) !=
        ERROR_SUCCESS)
        return false;
    if ((*type != REG_SZ && *type != REG_EXPAND_SZ) || bytes > size) return false;
    // Empty data counts as empty text. Otherwise text stored without its terminator, such as "abc"
    // in three bytes, is refused rather than cut.
    if (bytes == 0) {
        buffer[0] = 0;
        return true;
    }
    // The caller is promised terminated text.
    return buffer[bytes - 1] == 0;
}

bool RegistryKey::readText(const char* subkey, const char* valueName, char* buffer, uint32_t size) const {
    DWORD type = 0;
    // REG_EXPAND_SZ is refused here; readPath takes it.
    return readString(subkey, valueName, buffer, size, &type) && type == REG_SZ;
}

bool RegistryKey::readPath(const char* subkey, const char* valueName, char* buffer, uint32_t size) const {
    DWORD type = 0;
    if (!readString(subkey, valueName, buffer, size, &type)) return false;
    if (type == REG_SZ) return true;
    char raw[MAX_PATH * 2];
    // ExpandEnvironmentStringsA needs a source apart from its destination, so the text is copied
    // out first. n counts characters including the terminator, and n > size means the expansion
    // did not fit.
    if (std::strlen(buffer) >= sizeof raw) return false;
    std::strcpy(raw, buffer);
    const DWORD n = ExpandEnvironmentStringsA(raw, buffer, size);
    return n != 0 && n <= size;
}

bool RegistryKey::readPath(const char* subkey, const char* valueName, wchar_t* buffer, uint32_t size) const {
    if (!subkey || !buffer || size == 0) return false;
    RegKey key;
    if (key.open(root, subkey, KEY_QUERY_VALUE | viewFlag) != ERROR_SUCCESS) return false;
    wchar_t name[256] = {};
    // A null valueName reads the key's default value.
    if (valueName && !MultiByteToWideChar(CP_ACP, 0, valueName, -1, name, 256)) return false;
    wchar_t raw[4096];
    DWORD type = 0, bytes = sizeof raw;
    if (RegQueryValueExW(key.get(), valueName ? name : nullptr, nullptr, &type, reinterpret_cast<BYTE*>(raw), &bytes) !=
        ERROR_SUCCESS)
        return false;
    // raw holds 4096 characters; an odd byte count cannot be wide text.
    if ((type != REG_SZ && type != REG_EXPAND_SZ) || bytes % sizeof(wchar_t)) return false;
    const DWORD chars = bytes / sizeof(wchar_t);
    // The caller is promised terminated text.
    if (chars > 0 && raw[chars - 1] != 0) return false;
    if (chars == 0) raw[0] = 0;
    if (type == REG_SZ) {
        if (chars > size) return false;
        // Empty data still copies one terminator.
        std::memcpy(buffer, raw, (chars ? chars : 1) * sizeof(wchar_t));
        return true;
    }
    const DWORD n = ExpandEnvironmentStringsW(raw, buffer, size);
    return n != 0 && n <= size;
}

bool RegistryKey::writeText(const char* subkey, const char* valueName, const char* text) const {
    if (!subkey || !text) return false;
    RegKey key;
    // A missing subkey is created with the same view flag.
    if (key.open(root, subkey, KEY_WRITE | viewFlag) != ERROR_SUCCESS &&
        key.create(root, subkey, KEY_WRITE | viewFlag) != ERROR_SUCCESS)
        return false;
    const DWORD bytes = DWORD(std::strlen(text) + 1);
    return RegSetValueExA(key.get(), valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), bytes) ==
           ERROR_SUCCESS;
}

bool RegistryKey::readInt(const char* subkey, const char* valueName, int32_t* value) const {
    if (!value) return false;
    char text[100];
    std::memset(text, 0, sizeof text);
    if (!readText(subkey, valueName, text, sizeof text)) return false;
    int number = 0;
    // sscanf takes leading digits, so "12ms" reads as 12 and "ms" fails. A REG_DWORD value is
    // already refused by readText.
    if (std::sscanf(text, "%d", &number) != 1) return false;
    *value = number;
    return true;
}

bool RegistryKey::writeInt(const char* subkey, const char* valueName, int32_t value) const {
    char text[100];
    // Numbers are stored as text, which matches what readInt reads.
    std::snprintf(text, sizeof text, "%d", int(value));
    return writeText(subkey, valueName, text);
}

int32_t RegistryKey::countSubkeys(const char* subkey) const {
    if (!subkey) return 0;
    RegKey key;
    if (key.open(root, subkey, KEY_QUERY_VALUE | viewFlag) != ERROR_SUCCESS) return 0;
    DWORD count = 0;
    if (RegQueryInfoKeyA(key.get(), nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr) != ERROR_SUCCESS)
        return 0;
    // Any failure gives 0, the same answer as a key with no subkeys.
    return int32_t(count);
}

bool RegistryKey::enumSubkey(const char* subkey, uint32_t index, char* name, uint32_t size) const {
    if (!subkey || !name || size == 0) return false;
    RegKey key;
    if (key.open(root, subkey, KEY_ENUMERATE_SUB_KEYS | viewFlag) != ERROR_SUCCESS) return false;
    DWORD length = size;
    // length counts characters including the terminator. A name that does not fit, or an index
    // past the last subkey, returns false.
    return RegEnumKeyExA(key.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}
