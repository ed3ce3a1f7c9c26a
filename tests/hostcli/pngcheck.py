#!/usr/bin/env python3
"""Checks the editor's screenshots.

  pngcheck.py picture A.png   a valid PNG, at least 140x40, with more than three colours
  pngcheck.py same A.png B.png  the same size, and at most 2% of the pixels differ
"""
import struct
import sys
import zlib


def read(path):
    data = open(path, 'rb').read()
    assert data[:8] == b'\x89PNG\r\n\x1a\n', path + ': not a PNG'
    pos, idat, size = 8, b'', None
    while pos < len(data):
        n, kind = struct.unpack('>I4s', data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        assert zlib.crc32(kind + body) == struct.unpack('>I', data[pos + 8 + n:pos + 12 + n])[0], path + ': bad CRC'
        if kind == b'IHDR':
            size = struct.unpack('>II', body[:8])
            assert body[8:10] == b'\x08\x02', path + ': not 8-bit RGB'
        if kind == b'IDAT':
            idat += body
        pos += 12 + n
    w, h = size
    raw = zlib.decompress(idat)
    stride = w * 3 + 1
    # Rows with filter 0 only (what the host writes): pixels as 3-byte tuples.
    assert all(raw[y * stride] == 0 for y in range(h)), path + ': filtered rows'
    return w, h, [raw[y * stride + 1 + x * 3:y * stride + 4 + x * 3] for y in range(h) for x in range(w)]


def main(argv):
    if argv[1] == 'picture':
        w, h, pixels = read(argv[2])
        assert w >= 140 and h >= 40, (w, h)
        assert len(set(pixels[::7])) > 3, 'hardly a picture'
    elif argv[1] == 'same':
        wa, ha, a = read(argv[2])
        wb, hb, b = read(argv[3])
        assert (wa, ha) == (wb, hb), ((wa, ha), (wb, hb))
        differ = sum(1 for p, q in zip(a, b) if p != q)
        assert differ <= len(a) // 50, '%d of %d pixels differ' % (differ, len(a))
    else:
        raise SystemExit(__doc__)


if __name__ == '__main__':
    main(sys.argv)
