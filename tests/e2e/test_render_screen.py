"""scripts/render-screen.py: a screen dump (25 x 80 UTF-8 and the .attr
file) as text, HTML and PNG in the PC's 16 colours. The PNG is decoded here
and read back cell by cell; the font is a small PSF file the test makes, so
the expected dots are known."""

import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

SCRIPT = os.path.join(os.environ.get("TQ_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")),
                      "scripts", "render-screen.py")
BLANK_ROW = " " * 80


def psf1(glyph_for):
    """A 256-glyph 8 x 16 PSF 1 font with a Unicode table: glyph_for maps a
    code point to its 16 row bytes; each gets a glyph slot of its own."""
    glyphs, table = [bytes([0x81] * 16)], [[0xFFFD]]  # slot 0: the replacement character
    for code_point, rows in glyph_for.items():
        glyphs.append(bytes(rows))
        table.append([code_point])
    while len(glyphs) < 256:
        glyphs.append(bytes(16))
        table.append([])
    data = b"\x36\x04" + bytes([0x02, 16]) + b"".join(glyphs)
    for entry in table:
        data += b"".join(struct.pack("<H", c) for c in entry) + struct.pack("<H", 0xFFFF)
    return data


def read_png(path):
    """(width, height, palette, rows of palette indexes) of an 8-bit palette PNG."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, chunks, idat = 8, {}, b""
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IDAT":
            idat += body
        else:
            chunks[kind] = body
    width, height, depth, colour_type = struct.unpack(">IIBB", chunks[b"IHDR"][:10])
    assert (depth, colour_type) == (8, 3)
    raw = zlib.decompress(idat)
    rows = []
    for y in range(height):
        line = raw[y * (width + 1):(y + 1) * (width + 1)]
        assert line[0] == 0, "filter type"
        rows.append(line[1:])
    palette = [tuple(chunks[b"PLTE"][i:i + 3]) for i in range(0, len(chunks[b"PLTE"]), 3)]
    return width, height, palette, rows


class RenderScreen(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def render(self, rows, attributes, *outputs, font=None):
        dump = os.path.join(self.dir.name, "screen")
        with open(dump, "w", encoding="utf-8") as f:
            f.write("".join(r + "\n" for r in rows))
        with open(dump + ".attr", "w") as f:
            f.write("".join(bytes(a).hex() + "\n" for a in attributes))
        args = [sys.executable, SCRIPT, dump]
        for kind in outputs:
            args += ["--" + kind, os.path.join(self.dir.name, "out." + kind)]
        if font:
            args += ["--font", font]
        return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def out(self, kind):
        return os.path.join(self.dir.name, "out." + kind)

    def test_png_cells_in_pc_colours(self):
        solid, stripe = [0xFF] * 16, [0xF0] * 16
        font = os.path.join(self.dir.name, "font.psf")
        with open(font, "wb") as f:
            f.write(psf1({ord("A"): solid, ord("B"): stripe}))
        rows = ["AB\u2593Z" + " " * 76] + [BLANK_ROW] * 24
        attributes = [[0x07] * 80 for _ in range(25)]
        attributes[0][:4] = [0x1E, 0x4F, 0x02, 0x70]
        attributes[24][79] = 0xC3  # blink bit: drawn as its background, cyan on red
        result = self.render(rows, attributes, "png", font=font)
        self.assertEqual(result.returncode, 0, result.stderr)
        width, height, palette, pixels = read_png(self.out("png"))
        self.assertEqual((width, height), (640, 400))
        self.assertEqual(palette[1], (0x00, 0x00, 0xAA))   # PC blue
        self.assertEqual(palette[6], (0xAA, 0x55, 0x00))   # PC brown
        self.assertEqual(palette[14], (0xFF, 0xFF, 0x55))  # yellow

        def cell(row, column):
            return [pixels[(row - 1) * 16 + y][(column - 1) * 8:column * 8] for y in range(16)]

        cases = [
            # (name, row, column, expected count of each palette index)
            ("A is a solid glyph: all yellow", 1, 1, {14: 128}),
            ("B is its left half: white on red", 1, 2, {15: 64, 4: 64}),
            ("dark shade, missing from the font, drawn 3 dots in 4", 1, 3, {2: 96, 0: 32}),
            ("a glyph the font lacks shows the replacement: black dots on grey", 1, 4, {0: 32, 7: 96}),
            ("a blank in the attribute's background", 1, 5, {0: 128}),
            ("blink bit dropped: red background", 25, 80, {4: 128}),
        ]
        for name, row, column, counts in cases:
            with self.subTest(name):
                found = {}
                for line in cell(row, column):
                    for value in line:
                        found[value] = found.get(value, 0) + 1
                self.assertEqual(found, counts)

    def test_html_runs_and_text(self):
        rows = ["<a&b>" + " " * 75] + ["x" * 80] + [BLANK_ROW] * 23
        attributes = [[0x07] * 80 for _ in range(25)]
        attributes[0][:5] = [0x1E] * 3 + [0x8C] * 2
        result = self.render(rows, attributes, "html", "text")
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(self.out("html"), encoding="utf-8") as f:
            page = f.read()
        first = page.split("<pre>")[1].lstrip("\n").split("\n")[0]
        spans = re.findall(r'<span style="color:(#\w+);background:(#\w+)">([^<]*)</span>', first)
        self.assertEqual(spans, [("#ffff55", "#0000aa", "&lt;a&amp;"), ("#ff5555", "#000000", "b&gt;"),
                                 ("#aaaaaa", "#000000", " " * 75)])
        with open(self.out("text"), encoding="utf-8") as f:
            text = f.read().split("\n")
        self.assertEqual(text[:3], ["<a&b>", "x" * 80, ""])
        self.assertEqual(len(text), 26)  # 25 lines, each ending in LF

    def test_a_dump_of_the_wrong_size_is_refused(self):
        result = self.render([BLANK_ROW] * 24 + [" " * 79], [[7] * 80] * 25, "text")
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("row 25", result.stderr)


if __name__ == "__main__":
    unittest.main()
