#!/usr/bin/env python3
"""Turns a screen dump of the virtual PC (HOSTPC_SCREEN_DUMP: 25 lines of 80
characters, UTF-8, and the .attr file beside it, 160 hex digits a line) into
pictures of the PC's text screen in its 16 colours:

    render-screen.py DUMP [--text OUT.txt] [--html OUT.html] [--png OUT.png]
                          [--font FONT.psf.gz] [--title TITLE]

--text copies the characters (trailing blanks cut), --html writes a page with
one coloured run per stretch of equal attribute, --png draws the screen at
640 x 400 with an 8 x 16 PSF console font (Debian's console-setup-linux ships
/usr/share/consolefonts/Uni2-VGA16.psf.gz, the default). The attribute byte
is the PC's: bits 0-3 foreground (with intensity), bits 4-6 background, bit 7
blink (drawn as its background without blinking). Python standard library
only.
"""

import argparse
import gzip
import html
import struct
import sys
import zlib

ROWS, COLUMNS = 25, 80
# The PC's 16 text colours, in the attribute's order (0 black, 1 blue, 2 green,
# 3 cyan, 4 red, 5 magenta, 6 brown, 7 light grey, then the bright ones).
PALETTE = [
    (0x00, 0x00, 0x00), (0x00, 0x00, 0xAA), (0x00, 0xAA, 0x00), (0x00, 0xAA, 0xAA),
    (0xAA, 0x00, 0x00), (0xAA, 0x00, 0xAA), (0xAA, 0x55, 0x00), (0xAA, 0xAA, 0xAA),
    (0x55, 0x55, 0x55), (0x55, 0x55, 0xFF), (0x55, 0xFF, 0x55), (0x55, 0xFF, 0xFF),
    (0xFF, 0x55, 0x55), (0xFF, 0x55, 0xFF), (0xFF, 0xFF, 0x55), (0xFF, 0xFF, 0xFF),
]
DEFAULT_FONT = "/usr/share/consolefonts/Uni2-VGA16.psf.gz"


def read_dump(path):
    """(rows of 80 characters, rows of 80 attribute bytes)."""
    with open(path, encoding="utf-8") as f:
        rows = f.read().split("\n")[:ROWS]
    with open(path + ".attr") as f:
        attr_lines = f.read().split("\n")[:ROWS]
    if len(rows) != ROWS or len(attr_lines) != ROWS:
        sys.exit("render-screen: %s is not a 25-line dump" % path)
    attributes = []
    for number, (row, line) in enumerate(zip(rows, attr_lines), start=1):
        if len(row) != COLUMNS or len(line) != 2 * COLUMNS:
            sys.exit("render-screen: row %d of %s is not 80 cells" % (number, path))
        attributes.append(bytes.fromhex(line))
    return rows, attributes


def colours(attribute):
    """(foreground, background) colour numbers of an attribute byte."""
    return attribute & 0x0F, (attribute >> 4) & 0x07


def css(rgb):
    return "#%02x%02x%02x" % rgb


def write_text(rows, path):
    with open(path, "w", encoding="utf-8") as f:
        for row in rows:
            f.write(row.rstrip(" ") + "\n")


def write_html(rows, attributes, path, title):
    out = ['<!DOCTYPE html>', '<html><head><meta charset="utf-8"><title>%s</title>' % html.escape(title),
           '<style>pre{font-family:"Px437 IBM VGA 8x16","Perfect DOS VGA 437",monospace;line-height:1.0;'
           'font-size:16px;display:inline-block;margin:0;padding:0;background:#000}</style></head>',
           '<body style="background:#222"><pre>']
    for row, attrs in zip(rows, attributes):
        line, column = [], 0
        while column < COLUMNS:
            end = column
            while end < COLUMNS and attrs[end] & 0x7F == attrs[column] & 0x7F:
                end += 1
            fg, bg = colours(attrs[column])
            line.append('<span style="color:%s;background:%s">%s</span>' % (
                css(PALETTE[fg]), css(PALETTE[bg]), html.escape(row[column:end])))
            column = end
        out.append("".join(line))
    out.append("</pre></body></html>")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")


def load_psf(path):
    """(width, height, glyph bitmaps, {code point: glyph index}) of a PSF 1 or
    PSF 2 font, plain or gzipped."""
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rb") as f:
        data = f.read()
    table = {}
    if data[:2] == b"\x36\x04":  # PSF 1
        mode, height = data[2], data[3]
        count, width, size, start = (512 if mode & 1 else 256), 8, height, 4
        glyphs = [data[start + i * size:start + (i + 1) * size] for i in range(count)]
        if mode & 2:
            pos, index = start + count * size, 0
            while index < count and pos + 1 < len(data):
                (value,) = struct.unpack_from("<H", data, pos)
                pos += 2
                if value == 0xFFFF:
                    index += 1
                elif value != 0xFFFE:
                    table.setdefault(value, index)
    elif data[:4] == b"\x72\xb5\x4a\x86":  # PSF 2
        _, start, flags, count, size, height, width = struct.unpack_from("<7I", data, 4)
        glyphs = [data[start + i * size:start + (i + 1) * size] for i in range(count)]
        if flags & 1:
            rest = data[start + count * size:]
            for index, entry in enumerate(rest.split(b"\xff")[:count]):
                for ch in entry.split(b"\xfe")[0].decode("utf-8", "replace"):
                    table.setdefault(ord(ch), index)
    else:
        sys.exit("render-screen: %s is no PSF font" % path)
    if not table:
        table = {i: i for i in range(len(glyphs))}
    return width, height, glyphs, table


def block_glyph(code_point, height):
    """The block elements that some console fonts lack, drawn as the PC's
    character generator draws them (8 dots wide); None for other characters."""
    half = height // 2
    rows = {
        0x2591: [0x22 if y % 2 == 0 else 0x88 for y in range(height)],  # light shade
        0x2592: [0x55 if y % 2 == 0 else 0xAA for y in range(height)],  # medium shade
        0x2593: [0xDD if y % 2 == 0 else 0x77 for y in range(height)],  # dark shade
        0x2588: [0xFF] * height,                                         # full block
        0x2584: [0x00] * half + [0xFF] * (height - half),                # lower half
        0x2580: [0xFF] * half + [0x00] * (height - half),                # upper half
        0x258C: [0xF0] * height,                                         # left half
        0x2590: [0x0F] * height,                                         # right half
    }.get(code_point)
    return None if rows is None else bytes(rows)


def png_chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)


def write_png(rows, attributes, path, font_path):
    width, height, glyphs, table = load_psf(font_path)
    row_bytes = (width + 7) // 8
    fallback = table.get(0xFFFD, table.get(ord("?"), 0))
    pixels = bytearray()
    for row, attrs in zip(rows, attributes):
        bitmaps = []
        for ch in row:
            if ch == " ":
                bitmaps.append(None)
            elif ord(ch) not in table and width == 8 and block_glyph(ord(ch), height) is not None:
                bitmaps.append(block_glyph(ord(ch), height))
            else:
                bitmaps.append(glyphs[table.get(ord(ch), fallback)])
        for line in range(height):
            pixels.append(0)  # filter type: none
            for column in range(COLUMNS):
                fg, bg = colours(attrs[column])
                bitmap = bitmaps[column]
                for x in range(width):
                    on = bitmap is not None and bitmap[line * row_bytes + x // 8] & (0x80 >> (x % 8))
                    pixels.append(fg if on else bg)
    header = struct.pack(">IIBBBBB", COLUMNS * width, ROWS * height, 8, 3, 0, 0, 0)  # 8-bit palette
    palette = b"".join(bytes(rgb) for rgb in PALETTE)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) + png_chunk(b"PLTE", palette)
                + png_chunk(b"IDAT", zlib.compress(bytes(pixels), 9)) + png_chunk(b"IEND", b""))


def main():
    parser = argparse.ArgumentParser(description="A virtual PC screen dump as text, HTML and PNG.")
    parser.add_argument("dump")
    parser.add_argument("--text")
    parser.add_argument("--html")
    parser.add_argument("--png")
    parser.add_argument("--font", default=DEFAULT_FONT)
    parser.add_argument("--title", default="Screen")
    args = parser.parse_args()
    rows, attributes = read_dump(args.dump)
    if args.text:
        write_text(rows, args.text)
    if args.html:
        write_html(rows, attributes, args.html, args.title)
    if args.png:
        write_png(rows, attributes, args.png, args.font)


if __name__ == "__main__":
    main()
