// Every registry access of the module: one open, one read or write, one close.
#pragma once

#include <windows.h>
#include <cstdint>

// Which view of a 64-bit registry a key reads: a module reads its own architecture's
// view unless told otherwise, also when a 32-bit module runs on a 64-bit system.
enum class RegistryView { Own, View32, View64 };

class RegistryKey {
public:
    explicit RegistryKey(HKEY root, RegistryView view = RegistryView::Own) : root(root), viewFlag(flagFor(view)) {}
    virtual ~RegistryKey() = default;

    // The view this process's own architecture reads.
    static RegistryView ownView() { return sizeof(void*) == 8 ? RegistryView::View64 : RegistryView::View32; }

    // A null value name means the key's default value. Every operation refuses a null
    // subkey path.

    // REG_SZ only. The text is always terminated: a value that doesn't fit the buffer
    // with its terminator, or was stored without one, reads as false.
    bool readText(const char* subkey, const char* valueName, char* buffer, uint32_t size) const;
    // REG_SZ, or REG_EXPAND_SZ with the environment's values put in, as a file path may be.
    bool readPath(const char* subkey, const char* valueName, char* buffer, uint32_t size) const;
    // The same in wide characters, for paths outside the code page; size in characters.
    bool readPath(const char* subkey, const char* valueName, wchar_t* buffer, uint32_t size) const;
    // Creates the subkey (and missing parents) when it can't be opened.
    bool writeText(const char* subkey, const char* valueName, const char* text) const;
    // Decimal text as "%d" reads it; *value is written only on true.
    bool readInt(const char* subkey, const char* valueName, int32_t* value) const;
    bool writeInt(const char* subkey, const char* valueName, int32_t value) const;
    // 0 when the key can't be opened.
    int32_t countSubkeys(const char* subkey) const;
    // size counts characters including the terminator.
    bool enumSubkey(const char* subkey, uint32_t index, char* name, uint32_t size) const;

private:
    // REG_SZ or REG_EXPAND_SZ as stored, terminated; its type in *type.
    bool readString(const char* subkey, const char* valueName, char* buffer, uint32_t size, DWORD* type) const;
    static REGSAM flagFor(RegistryView view) {
        if (view == RegistryView::Own) view = ownView();
        return view == RegistryView::View64 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
    }
    HKEY root;
    REGSAM viewFlag;
};
