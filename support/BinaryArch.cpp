/*
 * Classifies a file by its PE headers. It returns Missing when the path cannot be converted or
 * opened, and NotDll unless a DOS header, an NT signature and a file header with the DLL flag all
 * read back in full. Otherwise the header's machine field picks X86, X64 or Other, and `archName`
 * gives a short label for each result.
 */
#include "BinaryArch.h"

#include <windows.h>

#include <cstdint>
#include <cstring>
#include "Win.h"

namespace {
// Reads size bytes at offset; false when the file is shorter.
bool readAt(HANDLE file, uint32_t offset, void* out, DWORD size) {
    LARGE_INTEGER at;
    at.QuadPart = offset;
    DWORD got = 0;
    return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) && ReadFile(file, out, size, &got, nullptr) && got == size;
}
}  // namespace

BinaryArch binaryArch(const std::string& path) {
    // The size query counts the terminator because the length argument is -1.
    const int n = MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, nullptr, 0);
    std::wstring wide(n > 0 ? size_t(n) : 1, L'\0');
    if (n <= 0 || !MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, &wide[0], n)) return BinaryArch::Missing;
    // Drops the terminator the conversion wrote, so the wide string has the narrow path's length.
    wide.resize(size_t(n) - 1);
    return binaryArch(wide);
}

BinaryArch binaryArch(const std::wstring& path) {
    // The broad share mode lets the file be opened while other processes hold it open for writing
    // or deletion.
    const UniqueHandle owned(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!owned) return BinaryArch::Missing;
    HANDLE file = owned.get();
    BinaryArch arch = BinaryArch::NotDll;
    IMAGE_DOS_HEADER dos;
    uint32_t signature = 0;
    IMAGE_FILE_HEADER header;
    // Each read runs only if the previous checks passed, and a non-positive `e_lfanew` stops the
    // chain before any seek.
    if (readAt(file, 0, &dos, sizeof dos) && dos.e_magic == IMAGE_DOS_SIGNATURE && dos.e_lfanew > 0 &&
        readAt(file, uint32_t(dos.e_lfanew), &signature, sizeof signature) && signature == IMAGE_NT_SIGNATURE &&
        readAt(file, uint32_t(dos.e_lfanew) + 4, &header, sizeof header) && (header.Characteristics & IMAGE_FILE_DLL)) {
        arch = header.Machine == IMAGE_FILE_MACHINE_I386    ? BinaryArch::X86
               : header.Machine == IMAGE_FILE_MACHINE_AMD64 ? BinaryArch::X64
                                                            : BinaryArch::Other;
    }
    return arch;
}

const char* archName(BinaryArch arch) {
    switch (arch) {
    case BinaryArch::X86: return "x86";
    case BinaryArch::X64: return "x64";
    case BinaryArch::NotDll: return "not a DLL";
    case BinaryArch::Missing: return "missing";
    // Covers `Other` and any value outside the named cases.
    default: return "other";
    }
}
