// The architecture of a program or library file, read from its PE header.
#pragma once

#include <string>

enum class BinaryArch { Missing, NotDll, X86, X64, Other };

// What the file at path is: a DLL of one of the two architectures, another machine's
// DLL, something else, or no file.
BinaryArch binaryArch(const std::wstring& path);
// A path in the code page's characters.
BinaryArch binaryArch(const std::string& path);

// The architecture of this process.
inline BinaryArch ownArch() { return sizeof(void*) == 8 ? BinaryArch::X64 : BinaryArch::X86; }

// "x86", "x64", "not a DLL", "missing", "other".
const char* archName(BinaryArch arch);
