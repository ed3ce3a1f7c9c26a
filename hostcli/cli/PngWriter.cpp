/*
 * Builds a PNG in memory and saves it to a file. encodePng puts filter byte 0 before every row of
 * RGB bytes, deflates the whole image with zlib at its best compression, and wraps the result in
 * IHDR, IDAT and IEND chunks after the signature. writePng checks that the buffer matches the
 * size, encodes, then writes all bytes at once.
 */
#include "PngWriter.h"

#include <zlib.h>

#include <cstdio>

namespace {
// Big-endian, as every PNG number is: 13 becomes 00 00 00 0D.
void putU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
}

void chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& body) {
    putU32(out, uint32_t(body.size()));
    size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), body.begin(), body.end());
    // The CRC-32 covers the type and the body but not the length, so it starts at start, just
    // after the length.
    putU32(out, uint32_t(crc32(0, out.data() + start, uInt(out.size() - start))));
}
}  // namespace

std::vector<uint8_t> encodePng(int width, int height, const std::vector<uint8_t>& rgb) {
    std::vector<uint8_t> raw;
    // Each row takes one filter byte plus width * 3 bytes, so 2 × 2 pixels take 2 * 7 = 14 bytes.
    raw.reserve(size_t(height) * (size_t(width) * 3 + 1));
    for (int y = 0; y < height; ++y) {
        raw.push_back(0);  // no filter
        const uint8_t* row = rgb.data() + size_t(y) * size_t(width) * 3;
        raw.insert(raw.end(), row, row + size_t(width) * 3);
    }
    // compressBound gives zlib's worst case, and compress2 lowers packed to the bytes actually
    // used.
    uLongf packed = compressBound(uLong(raw.size()));
    std::vector<uint8_t> z(packed);
    if (compress2(z.data(), &packed, raw.data(), uLong(raw.size()), Z_BEST_COMPRESSION) != Z_OK) return {};
    z.resize(packed);

    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<uint8_t> header;
    putU32(header, uint32_t(width));
    putU32(header, uint32_t(height));
    // Bit depth 8, colour type 2 (truecolour), and compression, filter and interlace methods all
    // 0.
    header.insert(header.end(), {8, 2, 0, 0, 0});  // 8-bit RGB
    chunk(out, "IHDR", header);
    chunk(out, "IDAT", z);
    chunk(out, "IEND", {});
    return out;
}

bool writePng(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb, std::string* error) {
    // The size check also keeps encodePng from reading past rgb: 4 × 3 pixels need exactly 36
    // bytes.
    if (width <= 0 || height <= 0 || rgb.size() != size_t(width) * size_t(height) * 3) {
        if (error) *error = "no picture to write";
        return false;
    }
    std::vector<uint8_t> png = encodePng(width, height, rgb);
    if (png.empty()) {
        if (error) *error = "cannot compress the picture";
        return false;
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        if (error) *error = "cannot write " + path;
        return false;
    }
    bool ok = std::fwrite(png.data(), 1, png.size(), f) == png.size();
    // fclose runs even after a short write, and a failing close counts as a failed write.
    ok = (std::fclose(f) == 0) && ok;
    if (!ok && error) *error = "cannot write " + path;
    return ok;
}
