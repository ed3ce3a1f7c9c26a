/*
 * Holds a 16-byte identifier, filled from raw bytes, from four 32-bit words or from the
 * 38-character braced text form, and compared through sameId. The word constructor and fromString
 * both store the first three fields low byte first and the last eight bytes in order, so on a
 * little-endian machine an identifier built either way compares equal. The hostid constants copy
 * the host's interface identifiers into this form.
 */
#include "host/UniqueId.h"

#include <cstring>

#include "ComIds.h"
#include "HostInterfaces.h"

UniqueId::UniqueId() { std::memset(bytes_, 0, sizeof bytes_); }

// Example: w1 = 0x11223344 gives bytes 4 to 7 as 22 11 44 33, since each half is written low byte
// first; w2 and w3 are written high byte first.
UniqueId::UniqueId(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
    auto le = [](uint8_t* at, uint32_t v, int n) {
        for (int i = 0; i < n; ++i) at[i] = uint8_t(v >> (8 * i));
    };
    auto be = [](uint8_t* at, uint32_t v) {
        for (int i = 0; i < 4; ++i) at[i] = uint8_t(v >> (8 * (3 - i)));
    };
    le(bytes_, w0, 4);
    le(bytes_ + 4, w1 >> 16, 2);
    le(bytes_ + 6, w1 & 0xFFFF, 2);
    be(bytes_ + 8, w2);
    be(bytes_ + 12, w3);
}

// A null pointer gives the all-zero identifier, as the default constructor does.
UniqueId::UniqueId(const void* bytes16) {
    if (bytes16)
        std::memcpy(bytes_, bytes16, sizeof bytes_);
    else
        std::memset(bytes_, 0, sizeof bytes_);
}

namespace {
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads up to n hexadecimal digits; stops at the first other character, as a
// "%x" scan does. A group that starts with no digit gives 0.
uint32_t readHex(const char* at, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
        int d = hexDigit(at[i]);
        if (d < 0) break;
        v = (v << 4) | uint32_t(d);
    }
    return v;
}
}  // namespace

bool UniqueId::fromString(const char* text) {
    // Only the length is checked. The groups are read at fixed offsets of the braced form, so the
    // characters at offsets 0, 9, 14, 19, 24 and 37 are never examined.
    if (!text || std::strlen(text) != 38) return false;
    uint32_t first = readHex(text + 1, 8);
    uint16_t second = uint16_t(readHex(text + 10, 4));
    uint16_t third = uint16_t(readHex(text + 15, 4));
    uint8_t tail[8];
    // Offsets of the eight two-digit pairs: two in the fourth group and six in the last.
    static const int pairAt[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i) tail[i] = uint8_t(readHex(text + pairAt[i], 2));
    std::memcpy(bytes_, &first, 4);
    std::memcpy(bytes_ + 4, &second, 2);
    std::memcpy(bytes_ + 6, &third, 2);
    std::memcpy(bytes_ + 8, tail, 8);
    return true;
}

bool UniqueId::operator==(const UniqueId& other) const { return equals(other.bytes_); }

bool UniqueId::equals(const void* bytes16) const { return sameId(bytes_, bytes16); }

namespace hostid {
const UniqueId IUnknown(&hostiid::IUnknown);
const UniqueId IMidiModule(&hostiid::IMidiModule);
const UniqueId IModuleBase(&hostiid::IModuleBase);
const UniqueId IModuleFactory(&hostiid::IModuleFactory);
const UniqueId IParameterSet(&hostiid::IParameterSet);
const UniqueId IParameterSet2(&hostiid::IParameterSet2);
const UniqueId IStatePersistence(&hostiid::IStatePersistence);
const UniqueId IEditorDescription(&hostiid::IEditorDescription);
const UniqueId IEditorDescription2(&hostiid::IEditorDescription2);
const UniqueId IViewFactory(&hostiid::IViewFactory);
const UniqueId IModuleView(&hostiid::IModuleView);
const UniqueId IMidiModuleHost(&hostiid::IMidiModuleHost);
const UniqueId IHostEventServices(&hostiid::IHostEventServices);
const UniqueId IHostTimeConversion(&hostiid::IHostTimeConversion);
const UniqueId IHostTransport(&hostiid::IHostTransport);
}  // namespace hostid
