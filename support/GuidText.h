// A GUID as the registry and COM write it: "{A7F1D0C0-5A1B-4E6C-9D3E-0000000000F1}".
// Header-only: the sample filters, the test filter, the command-line host and the tests
// all write CLSIDs, and none of them may link another's code.
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>

inline std::string guidText(const GUID& g) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", (unsigned long)g.Data1,
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                  g.Data4[7]);
    return text;
}
