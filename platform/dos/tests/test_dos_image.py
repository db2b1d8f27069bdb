"""The shape of the DOS executables, without running them: the MZ header
that the linker script writes (no relocations, the extra memory asked for
exactly, SS:SP at the top of the data segment), and the processor check at
the entry, which must itself run on an 8086 or 286 to be able to refuse
them: no instruction before it or on its refusal path may be of the 186 or
later.
"""

import os
import shutil
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dosbox_run as dr  # noqa: E402

# First bytes (after 8086 segment and repeat prefixes) of instructions that
# an 8086 does not have: 386 operand/address size and FS/GS prefixes, the
# 0Fh escape, and the 186/286 additions (PUSHA/POPA/BOUND/ARPL, PUSH imm,
# IMUL imm, INS/OUTS, shifts by imm, ENTER/LEAVE).
NOT_8086 = {0x66, 0x67, 0x64, 0x65, 0x0F, 0x60, 0x61, 0x62, 0x63, 0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D,
            0x6E, 0x6F, 0xC0, 0xC1, 0xC8, 0xC9}
PREFIXES_8086 = {0x26, 0x2E, 0x36, 0x3E, 0xF0, 0xF2, 0xF3}


def symbols(program):
    out = subprocess.run([shutil.which("nm"), os.path.join(dr.DOS_DIR, program + ".elf")],
                         stdout=subprocess.PIPE, check=True, text=True).stdout
    table = {}
    for row in out.splitlines():
        parts = row.split()
        if len(parts) == 3:
            table[parts[2]] = int(parts[0], 16)
    return table


def instructions(program, start, stop):
    """(address, bytes) of each instruction in [start, stop) of the code."""
    out = subprocess.run([shutil.which("objdump"), "-d", "-Mi8086", "-j", ".text",
                          "--start-address=%d" % start, "--stop-address=%d" % stop,
                          os.path.join(dr.DOS_DIR, program + ".elf")],
                         stdout=subprocess.PIPE, check=True, text=True).stdout
    found = []
    for row in out.splitlines():
        parts = row.split("\t")
        if len(parts) >= 2 and parts[0].strip().endswith(":"):
            found.append((int(parts[0].strip()[:-1], 16), bytes.fromhex(parts[1].replace(" ", ""))))
    return found


class Image(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not shutil.which("nm") or not shutil.which("objdump") or not os.path.exists(
                os.path.join(dr.DOS_DIR, "TQSTATS.elf")):
            print("skipped: binutils or the DOS build missing")
            sys.exit(dr.SKIP)

    def test_header(self):
        for program in ("TQSTATS", "DOSTEST"):
            with self.subTest(program):
                with open(os.path.join(dr.DOS_DIR, program + ".EXE"), "rb") as f:
                    data = f.read()
                sym = symbols(program)
                (magic, last, pages, relocations, header, min_extra, max_extra, ss, sp, _, ip, cs,
                 table) = struct.unpack_from("<13H", data)
                self.assertEqual(magic, 0x5A4D)
                self.assertEqual((pages - 1) * 512 + last if last else pages * 512, len(data))
                self.assertEqual((relocations, header, ip, cs, table), (0, 2, 0, 0, 0x1C))
                self.assertEqual(min_extra, max_extra)  # DOS gives no more than asked for
                code_bytes = 16 * ss
                data_in_file = len(data) - 32 - code_bytes
                self.assertEqual(ss, sym["__code_paragraphs"])
                self.assertEqual(sp, sym["__stack_top"])
                # The extra paragraphs cover .bss, heap and stack, and the
                # whole data segment stays in 64 KB.
                self.assertGreaterEqual(data_in_file + 16 * min_extra, sp)
                self.assertLess(data_in_file + 16 * min_extra, sp + 16)
                self.assertLessEqual(sp, 0xFFF0)
                self.assertEqual(sym["_start"], 0)
                memory = 256 + len(data) - 32 + 16 * min_extra
                if program == "TQSTATS":
                    print("\nfigures: TQSTATS.EXE %d bytes (code %d, data in file %d); conventional memory "
                          "%d bytes (PSP, code, data segment of %d with heap %d and stack %d), plus the "
                          "environment copy" % (len(data), code_bytes, data_in_file, memory, sp,
                                                sym["__heap_end"] - sym["__heap_start"],
                                                sym["__stack_top"] - sym["__stack_bottom"]))

    def test_processor_check_runs_on_an_8086(self):
        sym = symbols("TQSTATS")
        paths = [(sym["_start"], sym["DosProcessorChecked"]), (sym["DosNot386"], sym["DosNot386Text"])]
        for start, stop in paths:
            code = instructions("TQSTATS", start, stop)
            self.assertGreater(len(code), 5)
            for address, encoded in code:
                first = next(b for b in encoded if b not in PREFIXES_8086)
                self.assertNotIn(first, NOT_8086, "instruction at %04X: %s" % (address, encoded.hex()))
        # And the check really is there: the 386 path starts right after it.
        after = instructions("TQSTATS", sym["DosProcessorChecked"], sym["DosProcessorChecked"] + 16)
        self.assertTrue(any(b[0] in (0x66, 0x67) for _, b in after))


if __name__ == "__main__":
    unittest.main()
