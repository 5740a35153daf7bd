"""Writes the stand-in UI's binary assets into a build folder: PNG logos drawn here (a ring on
the page colour) and the WOFF font made from a system TrueType font. Standard library only."""
import argparse
import pathlib
import struct
import zlib

PNGS = {
    "logos/sources/mysql.png": (96, (0x44, 0x79, 0xA1)),
    "logos/sources/mariadb.png": (96, (0xC0, 0x76, 0x5A)),
    "logos/sources/duckdb.png": (96, (0xFF, 0xF0, 0x00)),
    "logos/sources/risingwave.png": (96, (0x00, 0x5E, 0xEC)),
    "logos/sources/snowflake.png": (96, (0x29, 0xB5, 0xE8)),
    "logos/sources/vitess.png": (96, (0xF1, 0x6A, 0x28)),
    "icons/logos/logo-social-1024.png": (1024, (0x7C, 0x5C, 0xFF)),
    "icons/logos/logo-app-icon-1024.png": (1024, (0x7C, 0x5C, 0xFF)),
    "icons/logos/logo-outer-only-22.png": (22, (0xFF, 0xFF, 0xFF)),
    "icons/logos/logo-social-512.png": (512, (0x7C, 0x5C, 0xFF)),
    "icons/logos/logo-full-512.png": (512, (0x7C, 0x5C, 0xFF)),
}
BACKGROUND = (0x13, 0x12, 0x19)


def png(size, colour):
    rows = []
    c = (size - 1) / 2
    outer, inner, dot = size * 0.40, size * 0.27, size * 0.14
    for y in range(size):
        row = bytearray(b"\x00")
        for x in range(size):
            d = ((x - c) ** 2 + (y - c) ** 2) ** 0.5
            on = inner <= d <= outer or d <= dot
            row += bytes(colour if on else BACKGROUND) + b"\xff"
        rows.append(bytes(row))
    raw = zlib.compress(b"".join(rows), 9)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", raw) + chunk(b"IEND", b"")


def woff(sfnt):
    flavor, num_tables = struct.unpack(">IH", sfnt[:6])
    records = [struct.unpack(">4sIII", sfnt[12 + 16 * i: 28 + 16 * i]) for i in range(num_tables)]
    records.sort(key=lambda r: r[0])
    offset = 44 + 20 * num_tables
    directory, data = b"", b""
    sfnt_size = 12 + 16 * num_tables
    for tag, checksum, table_offset, length in records:
        table = sfnt[table_offset: table_offset + length]
        packed = zlib.compress(table, 9)
        if len(packed) >= length:
            packed = table
        directory += struct.pack(">4sIIII", tag, offset + len(data), len(packed), length, checksum)
        data += packed + b"\0" * (-len(packed) % 4)
        sfnt_size += length + (-length % 4)
    total = offset + len(data)
    header = struct.pack(">4sIIHHIHHIIIII", b"wOFF", flavor, total, num_tables, 0, sfnt_size,
                         1, 0, 0, 0, 0, 0, 0)
    return header + directory + data


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--font", required=True)
    args = parser.parse_args()
    out = pathlib.Path(args.out)
    for name, (size, colour) in PNGS.items():
        path = out / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(png(size, colour))
    (out / "fonts").mkdir(parents=True, exist_ok=True)
    (out / "fonts/stratford.woff").write_bytes(woff(pathlib.Path(args.font).read_bytes()))


if __name__ == "__main__":
    main()
