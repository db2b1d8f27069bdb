"""End-to-end runs of tqstats for a local caller on the virtual PC: the
start-up's refusals and exit codes, the drop file and capture file it leaves,
and the stats screen as the sysop sees it at the end.

The expected screen and byte stream are built here from the door's screen
texts, written down in the notation of its design (quoted pieces, "N blanks",
N "-" for a run of a character, 0xNN for one byte), by a small model of
colour-code output that knows nothing of the program's own code."""

import os
import random
import re
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bbsfiles  # noqa: E402
from bbsfiles import DoorInfo, Drive, NodeConfig, cp437, run_door, sample_caller, sample_config  # noqa: E402

ESC = "\x1b"
BULLET = "\u25a0"  # byte 0xFE as shown on the screen

# ---------------------------------------------------------------------------
# The stats frame: sixteen texts; "line" ones end with CR LF.
FRAME = [
    ("line", '"@CLS@" + 2 blanks + "@X05.---@X01 @X05--@X01 @X05" + 67 "-" + ".@X07"'),
    ("text", '" @X01" + 0xB0 + 0xB1 + 0xB2 + 0xDB + "@X13-@X16<@X13<@X16<@X13-@X16 TARKON Stats 1@X13.@X160 '
             'Real Time @X13/@X16Q Door@X13!@X16 Morvaine "'),
    ("line", '"TARKON @X13" + 0xB8 + "@X16 1996 @X13-@X16>@X13>@X16>@X13-@X16 @X01" + 0xB2 + 0xB1 + 0xB0 + "@X07"'),
    ("line", '2 blanks + "@X05|@X07" + 71 blanks + "@X05 @X07" + 2 blanks + "@X05|@X07"'),
    ("line", '2 blanks + "@X05(@X07 Location" + 3 blanks + "@X06" + 2 blanks + ":" + 2 blanks + "@X07" + 19 blanks'
             ' + "# Times on @X06 :@X07" + 19 blanks + "@X05 .----|@X07"'),
    ("line", '2 blanks + "@X05|@X07 Last Date On@X06 :@X07" + 21 blanks + "Top Cps Ul @X06 :" + 9 blanks'
             ' + "Sourcerer @X05| |---("'),
    ("line", '2 blanks + "@X05l@X07 Byte Limit" + 2 blanks + "@X06 :@X07" + 21 blanks + "Top Cps Dl @X06 :"'
             ' + 13 blanks + "Druid @X05| |" + 3 blanks + "|@X07"'),
    ("line", '2 blanks + "@X05|@X07 Ration Type" + 2 blanks + "@X06:@X07" + 21 blanks + "Ratio" + 6 blanks'
             ' + "@X06 :" + 13 blanks + "Dwarf @X05| |" + 3 blanks + "|@X07"'),
    ("line", '2 blanks + "@X05|@X07" + 36 blanks + "Msgs posted@X06 :@X07" + 9 blanks + "@X06" + 6 blanks'
             ' + "Orc @X05| |" + 3 blanks + "|@X07"'),
    ("line", '2 blanks + "@X05|@X07 Uls@X06 :" + 3 blanks + "@X07" + 10 blanks + "in" + 5 blanks + "files."'
             ' + 4 blanks + "Msgs read" + 3 blanks + "@X06:" + 9 blanks + "Barbarian @X05| |---(@X07"'),
    ("line", '2 blanks + "@X05:@X07 Dls@X06 :" + 2 blanks + "@X07" + 11 blanks + "in" + 5 blanks + "files."'
             ' + 4 blanks + "Seclevel" + 4 blanks + "@X06:@X07" + 20 blanks + "@X05" + 0x60 + "----|@X07"'),
    ("line", '2 blanks + "@X05|@X07 Current sentby@X06 :@X07" + 57 blanks + "@X05|@X07"'),
    ("line", '2 blanks + "@X05|@X07" + 74 blanks + "@X05l@X07"'),
    ("text", '" @X01" + 0xB0 + 0xB1 + 0xB2 + 0xDB + "@X13-@X16<@X13<@X16<@X13-@X16" + 60 blanks + "@X13-@X16>"'),
    ("line", '"@X13>@X16>@X13-@X01" + 0xDB + 0xB2 + 0xB1 + 0xB0 + "@X07"'),
    ("line", '2 blanks + "@X05" + 0x60 + 68 "-" + " -- --\'@X07"'),
]

PIECE = re.compile(r'\s*(?:"([^"]*)"|(\d+) blanks|(\d+) "(.)"|0x([0-9A-F]{2}))\s*(?:\+|$)')


def parse_pieces(notation):
    """The text a notation stands for, as a str of byte values 0..255."""
    out, pos = [], 0
    while pos < len(notation):
        m = PIECE.match(notation, pos)
        if not m:
            raise ValueError("cannot read: " + notation[pos:])
        quoted, blanks, count, ch, byte = m.groups()
        if quoted is not None:
            out.append(quoted)
        elif blanks:
            out.append(" " * int(blanks))
        elif count:
            out.append(ch * int(count))
        else:
            out.append(chr(int(byte, 16)))
        pos = m.end()
    return "".join(out)


def frame_texts():
    return [parse_pieces(n) + ("\r\n" if kind == "line" else "") for kind, n in FRAME]


# ---------------------------------------------------------------------------
# The availability banner: 29 frames each.
NOT_AVAILABLE = "Sysop Is Not Available"
AVAILABLE = "Sysop Is Available"


def bar_frame(k, text, marks, g1, g2, r):
    bar = (k - 1) % 4
    return ("@X16" + " " * (26 - k) + "\\-/|"[bar] + "@X13" + "\xc4\xfa" + " " * g1 + "@X16" + text + "@X13"
            + marks + " " * g2 + "\xfa" + ("-" if k <= 2 else "\xc4") + "@X16" + "/-\\|"[bar] + " " * r + "@X07")


def closing_frames(phrase, b27, b28, b29):
    return [
        "@X16@X13\xc4\xfa" + " " * b27[0] + "@X16" + phrase + "@X13!!" + " " * b27[1] + "\xfa\xc4@X07",
        "@X16@X13\xfa" + " " * b28[0] + "@X16" + phrase + "@X13!!" + " " * b28[1] + "\xfa@X07",
        "@X16" + " " * b29[0] + phrase + "@X13!!" + " " * b29[1] + "@X07",
    ]


def banner_frames(available):
    frames = []
    if available:
        opening = ["Av", " Ava", "s Avai", "Is Avail", " Is Availa", "p Is Availab", "op Is Availabl",
                   "sop Is Available", "ysop Is Available", AVAILABLE]
        for k in range(1, 27):
            if k <= 10:
                marks = "" if k <= 8 else ("!" if k == 9 else "!!")
                frames.append(bar_frame(k, opening[k - 1], marks, 0, 0, 26 - k))
            else:
                frames.append(bar_frame(k, AVAILABLE, "!!", k - 10, k - 11, 26 - k))
        frames += closing_frames(AVAILABLE, (17, 16), (18, 17), (19, 19))
    else:
        frames.append("@X16" + " " * 25 + "\\@X13\xc4\xfa\xfa-@X16/" + " " * 23 + "@X07")
        opening = ["ot", "Not A", " Not Av", "s Not Ava", "Is Not Avai", " Is Not Avail", "p Is Not Availa",
                   "op Is Not Availab", "sop Is Not Availabl", "ysop Is Not Available", NOT_AVAILABLE]
        for k in range(2, 27):
            if k <= 12:
                frames.append(bar_frame(k, opening[k - 2], "!" if k == 12 else "", 0, 0, 24 - k))
            else:
                frames.append(bar_frame(k, NOT_AVAILABLE, "!!", k - 12, k - 13, max(24 - k, 0)))
        frames += closing_frames(NOT_AVAILABLE, (15, 14), (16, 15), (17, 18))
    assert len(frames) == 29
    return frames


# ---------------------------------------------------------------------------
# The caller's values.
def pad_right(text, n):
    width = min(n, 50)
    return text[:width].ljust(width)


RATIO_TYPES = {1: "Files & bytes", 2: "Files        ", 3: "Bytes        ", 4: "Disabled     "}


def file_count(n):
    """A file count as the frame shows it, in three columns: whole up to
    999; above, cut to K, .M (tenths of a million), M, .G or G; "***" for
    a negative count with no such form."""
    m = abs(n)
    for below, unit, form in ((10 ** 3, 1, "%d"), (10 ** 5, 10 ** 3, "%dK"), (10 ** 6, 10 ** 5, ".%dM"),
                              (10 ** 8, 10 ** 6, "%dM"), (10 ** 9, 10 ** 8, ".%dG"), (None, 10 ** 9, "%dG")):
        if below is None or m < below:
            text = ("-" if n < 0 else "") + form % (m // unit)
            break
    return text.ljust(3) if len(text) <= 3 else "***"


def whole(x):
    return str(int(round(x)))  # round() takes halves to the even neighbour


def value_moves(info):
    """(row, column) or None for no move, and the text, in sending order."""
    g = info.get
    return [
        ((4, 20), pad_right(g("userLocation"), 19)),
        ((4, 54), str(g("timesOn"))),
        ((5, 20), g("lastDateOn")),
        (None, "  " + g("lastTimeOn")),
        ((5, 54), str(g("topCpsUpload"))),
        ((6, 20), str(g("byteLimit"))),
        ((6, 54), str(g("topCpsDownload"))),
        ((7, 20), RATIO_TYPES.get(g("ratioType"), "")),
        ((7, 54), str(g("ratio")) + "/1"),
        ((8, 54), str(g("messagesPosted"))),
        ((9, 11), whole(g("uploadBytes"))),
        ((9, 26), file_count(g("uploadCount"))),
        ((9, 54), str(g("messagesRead"))),
        ((10, 11), whole(g("downloadBytes"))),
        ((10, 26), file_count(g("downloadCount"))),
        ((10, 54), str(g("securityLevel"))),
        ((11, 22), pad_right(g("sentBy"), 60)),
    ]


def gauge_cells(level, ranks):
    """The gauge cells drawn for a security level: [(row, text)]."""
    columns = {1: "\xb0", 2: "\xb1\xb0", 3: "\xb2\xb1\xb0", 4: "\xdb\xb2\xb1\xb0", 5: "\xdb\xdb\xb2\xb1\xb0"}
    for k, r in enumerate(ranks, start=1):
        if r == level:
            return [(9 - i, ("@X01" if i == 0 else "") + ch) for i, ch in enumerate(columns[k])]
    return []


def goto(row, column):
    return ESC + "[%d;%dH" % (row, column)


def door_output(info, ranks):
    """Everything the door sends, in order: ("colour", text) for colour-code
    texts and ("plain", text) for cursor sequences."""
    out = [("colour", t) for t in frame_texts()]
    for move, text in value_moves(info):
        if move:
            out.append(("plain", goto(*move)))
        out.append(("colour", text))
    for row, text in gauge_cells(info.get("securityLevel"), ranks):
        out += [("plain", goto(row, 73)), ("colour", text)]
    available = info.get("sysopAvailable") != 0
    for frame in banner_frames(available):
        out += [("plain", goto(13, 12)), ("colour", frame + "\r\n")]
    if available:
        out.append(("plain", goto(14, 1)))
    out.append(("plain", goto(15, 1)))
    return out


# ---------------------------------------------------------------------------
# Colour-code output as the caller receives it.
BACKGROUND = {"0": "[0m", "1": "[0;34;44m", "2": "[0;34;42m", "3": "[0;34;46m", "4": "[0;34;41m",
              "5": "[0;34;45m", "6": "[0;34;43m", "7": "[0;34;47m"}
FOREGROUND = {"0": "[30m", "1": "[34m", "2": "[32m", "3": "[36m", "4": "[31m", "5": "[35m", "6": "[33m",
              "7": "[37m", "8": "[1;30m", "9": "[1;34m", "A": "[1;32m", "B": "[1;36m", "C": "[1;31m",
              "D": "[1;35m", "E": "[1;33m", "F": "[0;1m"}


class Wire:
    """The bytes a caller receives for the door's output (texts without '@'
    tokens other than colour codes and the clear-screen token)."""

    def __init__(self, ansi):
        self.ansi = ansi
        self.last_background = ""
        self.out = []

    def colour(self, text):
        i = 0
        while i < len(text):
            if text[i] == "@" and text[i + 1:i + 2] in ("X", "x"):
                b, f = text[i + 2:i + 3], text[i + 3:i + 4]
                if self.ansi:
                    if b != self.last_background and b in BACKGROUND:
                        self.last_background = b
                        self.out.append(ESC + BACKGROUND[b])
                    if f in FOREGROUND:
                        if f in "ABCDEF":
                            self.last_background = " "
                        self.out.append(ESC + FOREGROUND[f])
                i += 4
            elif text[i:i + 5].upper() == "@CLS@":
                self.out.append(ESC + "[2J")
                i += 5
            else:
                self.out.append(text[i])
                i += 1

    def feed(self, output):
        for kind, text in output:
            if kind == "plain":
                self.out.append(text)
            else:
                self.colour(text)
        return "".join(self.out).encode("latin-1")


# ---------------------------------------------------------------------------
# The local screen: visible characters where the tracked cursor puts them.
class Screen:
    """Characters and attributes; the attribute follows the colour codes in
    ANSI mode (foreground: bits 0-3, blink cleared; background: bits 4-6, set
    only when its sequence is sent) and never changes in plain mode."""

    def __init__(self, top, ansi=False, attribute=0x07):
        self.top = top  # the console window's first row (3 under the status bar)
        self.ansi = ansi
        self.attr = attribute
        self.last_background = ""
        self.clear()

    def clear(self):
        self.cells = [[" "] * 80 for _ in range(25)]
        self.attrs = [[self.attr] * 80 for _ in range(25)]
        self.row, self.col = self.top, 1

    def put(self, ch):
        if ch == "\r":
            self.row, self.col = self.row + 1, 1
        elif ch != "\n":
            self.cells[self.row - 1][self.col - 1] = ch
            self.attrs[self.row - 1][self.col - 1] = self.attr
            self.col += 1
            if self.col >= 81:
                self.row, self.col = self.row + 1, 1

    def colour_code(self, b, f):
        if not self.ansi:
            return
        if b != self.last_background and b in BACKGROUND:
            self.last_background = b
            self.attr = (self.attr & 0x8F) | (int(b) << 4)
        if f in FOREGROUND:
            if f in "ABCDEF":
                self.last_background = " "
            self.attr = (self.attr & 0x70) | int(f, 16)

    def colour(self, text):
        i = 0
        while i < len(text):
            if text[i] == "@" and text[i + 1:i + 2] in ("X", "x"):
                self.colour_code(text[i + 2:i + 3], text[i + 3:i + 4])
                i += 4
            elif text[i:i + 5].upper() == "@CLS@":
                self.clear()
                i += 5
            else:
                self.put(text[i])
                i += 1

    def feed(self, output):
        for kind, text in output:
            if kind == "plain":
                m = re.fullmatch(ESC + r"\[(\d+);(\d+)H", text)
                self.row, self.col = int(m.group(1)) + self.top - 1, int(m.group(2))
            else:
                self.colour(text)
        return self

    def rows(self):
        return ["".join(cp437(c.encode("latin-1")) for c in row) for row in self.cells]

    def attribute_rows(self):
        return ["".join("%02x" % a for a in row) for row in self.attrs]


def expected_screen(info, ranks, top=1):
    return Screen(top).feed(door_output(info, ranks)).rows()


def expected_attributes(info, ranks):
    return Screen(1, info.get("graphics") == "ANS").feed(door_output(info, ranks)).attribute_rows()


def expected_wire(info, ranks, ansi):
    return Wire(ansi).feed(door_output(info, ranks))


# Ticks the BIOS clock makes while the door waits between frames and cells;
# the time left comes back lower by the whole seconds in that many ticks,
# counted at 18.2 ticks a second.
def expected_seconds_used(info, ranks):
    cells = len(gauge_cells(info.get("securityLevel"), ranks))
    pause_ms = 28 * 50 + 100 * max(cells - 1, 0)
    ticks = pause_ms * 1573040 / 86400000
    return {int(int(ticks) / 18.2), int((int(ticks) + 1) / 18.2)}


RANKS = (10, 20, 30, 40, 50)


class DoorTest(unittest.TestCase):
    def setUp(self):
        self.drive = Drive()
        self.addCleanup(self.drive.cleanup)

    def install(self, info=None, config=None, node=1, stats_ranks=RANKS, system_dir="BBS"):
        """Writes CONFIG.<node> and TQDOOR.<node> into C:\\<system_dir> and the
        stats copy of the configuration into C:\\STATS."""
        info = info or sample_caller()
        config = config or sample_config("C:\\" + system_dir, "C:\\" + system_dir)
        self.drive.write("C:\\%s\\CONFIG.%d" % (system_dir, node), config.bytes)
        self.drive.write("C:\\%s\\TQDOOR.%d" % (system_dir, node), info.bytes)
        self.drive.write("C:\\STATS\\config.%d" % node, sample_config(ranks=stats_ranks).bytes)
        return info

    def drop_file(self, node=1):
        return self.drive.read("C:\\BBS\\TQDOOR.%d" % node)

    def assert_same_bytes(self, actual, expected, what):
        actual, expected = bytes(actual), bytes(expected)
        if actual != expected:
            at = next((i for i, (a, b) in enumerate(zip(actual, expected)) if a != b), min(len(actual), len(expected)))
            self.fail("%s differs at byte %d (lengths %d and %d): %r vs %r" % (
                what, at, len(actual), len(expected), actual[at:at + 24], expected[at:at + 24]))

    def assert_screen(self, run, expected, rows=range(1, 26)):
        for r in rows:
            self.assertEqual(run.row(r), expected[r - 1], "screen row %d" % r)

    def assert_drop_file_back(self, back, sent, **changed):
        """The drop file written back: as it was sent but for the time left
        and the named one-byte fields, which hold the values given."""
        expected = DoorInfo(bytes(sent.bytes)).set(**changed)
        t = DoorInfo.TIME_LEFT
        self.assert_same_bytes(back[:t] + back[t + 4:], expected.bytes[:t] + expected.bytes[t + 4:], "drop file")
        self.assertLessEqual(DoorInfo(back).get("timeLeftSecs"), sent.get("timeLeftSecs"))

    def run_remote(self, args=("1", "C:\\STATS"), extra_env=None):
        """Runs the door for a caller on COM1 over a socket handed over as the
        BBS does (the line unpaced unless extra_env says otherwise). Returns
        the run and every byte the caller received, read while the door runs
        (a socket holds only so much); the line must still be up when the
        door has ended."""
        run, received, hung_up = bbsfiles.run_door_remote(self.drive, args, extra_env)
        self.assertFalse(hung_up, "the door hung the caller up")
        return run, received

    def remove(self, dos_path):
        if self.drive.exists(dos_path):
            os.remove(self.drive.path(dos_path))


class StartUpRefusals(DoorTest):
    """Each refusal: banner, a line of dashes, the message; exit code 0;
    the drop file untouched."""

    def assert_refused(self, run, *message):
        self.assertEqual(run.code, 0, run.stderr)
        banner = run.row(1).rstrip()
        self.assertTrue(0 < len(banner) <= 75, banner)
        self.assertEqual(run.row(2), "-" * 75 + " " * 5)
        for i, line in enumerate(message):
            self.assertEqual(run.row(3 + i).rstrip(), line)
        self.assertEqual(run.row(3 + len(message)).strip(), "")

    def test_no_argument(self):
        # Before SYSTEM is looked at: unset SYSTEM still gives the usage,
        # and the drop file stays as it was.
        self.install()
        original = self.drop_file()
        run = run_door(self.drive, [], system=None)
        self.assert_refused(run, "Usage  : TQSTATS <Node Number> [<Stats Directory>]")
        self.assert_same_bytes(self.drop_file(), original, "drop file")

    def test_one_argument_gets_the_refusals_of_its_own(self):
        # The node number alone is a whole command line: each fault gets
        # its own message, not the usage.
        self.install()
        cases = [(["0"], "C:\\BBS", [BULLET + " Invalid Node Number!"]),
                 (["abc"], "C:\\BBS", [BULLET + " Invalid Node Number!"]),
                 (["1"], None, [BULLET + " You Must have enviroment SYSTEM set to point to your bbs path!",
                                BULLET + " Example: SET SYSTEM=C:\\BBS\\"])]
        for args, system, message in cases:
            with self.subTest(args=args, system=system):
                self.assert_refused(run_door(self.drive, args, system=system), *message)

    def test_bad_node_numbers(self):
        self.install(node=7)
        original = self.drop_file(7)
        for arg in ["0", "256", "-3", "abc", "7x", "", "99999999999", "$100"]:
            with self.subTest(arg=arg):
                run = run_door(self.drive, [arg, "C:\\STATS"])
                self.assert_refused(run, BULLET + " Invalid Node Number!")
                self.assert_same_bytes(self.drop_file(7), original, "drop file")

    def test_system_missing_or_empty(self):
        self.install()
        for system in [None, ""]:
            with self.subTest(system=system):
                run = run_door(self.drive, ["1", "C:\\STATS"], system=system)
                self.assert_refused(run, BULLET + " You Must have enviroment SYSTEM set to point to your bbs path!",
                                    BULLET + " Example: SET SYSTEM=C:\\BBS\\")

    def test_missing_config_names_upper_cased_path(self):
        self.drive.mkdir("C:\\BBS")
        for system in ["C:\\BBS", "C:\\BBS\\", "c:\\bbs"]:
            with self.subTest(system=system):
                run = run_door(self.drive, ["7", "C:\\STATS"], system=system)
                self.assert_refused(run, BULLET + " File Not Found: C:\\BBS\\CONFIG.7")

    def test_missing_drop_file_names_upper_cased_path(self):
        config = sample_config("c:\\bbs\\nodes", "C:\\BBS")
        self.drive.write("C:\\BBS\\CONFIG.7", config.bytes)
        run = run_door(self.drive, ["7", "C:\\STATS"])
        self.assert_refused(run, BULLET + " File Not Found: C:\\BBS\\NODES\\TQDOOR.7")

    def test_longest_message_is_cut_at_255_characters(self):
        # A drop-file directory of 250 characters: the message is cut, wraps
        # over four screen rows, and the run still ends.
        directory = "C:\\" + "D" * 247
        self.drive.write("C:\\BBS\\CONFIG.7", sample_config(directory, "C:\\BBS").bytes)
        run = run_door(self.drive, ["7", "C:\\STATS"], timeout=20)
        self.assertEqual(run.code, 0, run.stderr)
        message = (BULLET + " File Not Found: " + directory + "\\TQDOOR.7")[:255]
        shown = "".join(run.row(r) for r in range(3, 7))
        self.assertEqual(shown[:255], message)
        self.assertEqual(shown[255:].strip(), "")

    def test_failed_port_open_shows_its_number(self):
        # A remote caller on a COM port with no UART behind it.
        self.install(info=sample_caller().set(localMode=0))
        original = self.drop_file()
        run = run_door(self.drive, ["1", "C:\\STATS"])
        self.assertEqual(run.code, 0, run.stderr)
        self.assertIn(BULLET + " Failed to open port: 8906", [r.rstrip() for r in run.screen])
        self.assert_same_bytes(self.drop_file(), original, "drop file")


class NodeNumbersAndPaths(DoorTest):
    def test_accepted_node_numbers(self):
        for arg, node in [("+7", 7), ("$1F", 31), ("255", 255), ("  12", 12)]:
            with self.subTest(arg=arg):
                info = self.install(info=sample_caller().set(captureOn=1), node=node)
                run = run_door(self.drive, [arg, "C:\\STATS"])
                self.assertEqual(run.code, 0, run.stderr)
                back = DoorInfo(self.drop_file(node))
                self.assertLess(back.get("timeLeftSecs"), info.get("timeLeftSecs"))
                self.assertTrue(self.drive.exists("C:\\BBS\\TQCAP%d.CAP" % node))

    def test_system_with_and_without_backslash(self):
        for system in ["C:\\BBS", "C:\\BBS\\", "c:\\bbs"]:
            with self.subTest(system=system):
                self.install(node=7)
                run = run_door(self.drive, ["7", "C:\\STATS"], system=system)
                self.assertEqual(run.code, 0, run.stderr)
                self.assertNotEqual(DoorInfo(self.drop_file(7)).get("timeLeftSecs"), sample_caller().get("timeLeftSecs"))


class FileErrors(DoorTest):
    """Unchecked file errors end the run with the DOS error number; the drop
    file is not written back."""

    def test_exit_codes(self):
        cases = [
            ("config one byte short", 100, lambda: self.drive.write("C:\\BBS\\CONFIG.1", bytes(9999)),
             ["1", "C:\\STATS"]),
            ("drop file one byte short", 100,
             lambda: self.drive.write("C:\\BBS\\TQDOOR.1", sample_caller().bytes[:-1]), ["1", "C:\\STATS"]),
            ("stats copy missing", 2, lambda: self.drive.mkdir("C:\\EMPTY"), ["1", "C:\\EMPTY"]),
            ("stats directory missing", 3, lambda: None, ["1", "C:\\NOWHERE"]),
            ("stats copy one byte short", 100,
             lambda: self.drive.write("C:\\STATS\\config.1", bytes(9999)), ["1", "C:\\STATS"]),
        ]
        for name, code, spoil, args in cases:
            with self.subTest(name):
                self.install()
                spoil()
                original = self.drop_file()
                run = run_door(self.drive, args)
                self.assertEqual(run.code, code, run.stderr)
                self.assert_same_bytes(self.drop_file(), original, "drop file")
                self.assertIn(str(code), run.stderr.decode("latin-1"))

    def test_node_number_alone_reads_the_copy_in_the_drives_root(self):
        # Set-ups that keep the stats copy as \config.<node> in the root.
        info = self.install()
        self.drive.write("C:\\config.1", sample_config(ranks=RANKS).bytes)
        os.remove(self.drive.path("C:\\STATS\\config.1"))
        run = run_door(self.drive, ["1"])
        self.assertEqual(run.code, 0, run.stderr)
        self.assert_screen(run, expected_screen(info, RANKS))
        self.assertNotEqual(self.drop_file(), info.bytes, "the drop file is written back")
        # Without it: the frame, then exit code 2.
        os.remove(self.drive.path("C:\\config.1"))
        run = run_door(self.drive, ["1"])
        self.assertEqual(run.code, 2, run.stderr)
        expected = Screen(1).feed([("colour", t) for t in frame_texts()]).rows()
        self.assert_screen(run, expected, rows=range(1, 15))

    def test_missing_stats_copy_after_frame(self):
        # The frame is drawn before the stats copy is read.
        info = self.install()
        self.drive.mkdir("C:\\EMPTY")
        run = run_door(self.drive, ["1", "C:\\EMPTY"])
        self.assertEqual(run.code, 2)
        expected = Screen(1).feed([("colour", t) for t in frame_texts()]).rows()
        self.assert_screen(run, expected, rows=range(1, 15))
        self.assert_same_bytes(self.drop_file(), info.bytes, "drop file")


class ReadOnlyFiles(DoorTest):
    """The two configuration files are only read: read-only ones work. The
    drop file is opened for writing too, so a read-only one still ends the
    door with access denied (5)."""

    def test_read_only_files(self):
        cases = [("CONFIG.1", "C:\\BBS\\CONFIG.1", 0), ("the stats copy", "C:\\STATS\\config.1", 0),
                 ("both", None, 0), ("the drop file", "C:\\BBS\\TQDOOR.1", 5)]
        for name, path, code in cases:
            with self.subTest(name):
                info = self.install()
                paths = [path] if path else ["C:\\BBS\\CONFIG.1", "C:\\STATS\\config.1"]
                for p in paths:
                    os.chmod(self.drive.path(p), 0o444)
                    self.addCleanup(os.chmod, self.drive.path(p), 0o644)
                run = run_door(self.drive, ["1", "C:\\STATS"])
                self.assertEqual(run.code, code, run.stderr)
                if code == 0:
                    self.assert_screen(run, expected_screen(info, RANKS))
                    self.assert_drop_file_back(self.drop_file(), info)
                for p in paths:
                    os.chmod(self.drive.path(p), 0o644)


class DropFile(DoorTest):
    def test_comes_back_identical_but_for_time_left(self):
        rng = random.Random(1453)
        for extra in [0, 100]:
            with self.subTest(extra=extra):
                noise = bytes(rng.randrange(256) for _ in range(DoorInfo.SIZE + extra))
                info = DoorInfo(noise[:DoorInfo.SIZE])
                sample = sample_caller()
                for name, (offset, kind, width) in DoorInfo.FIELDS.items():
                    if kind == "text":
                        info.set(**{name: sample.get(name)})  # the bytes behind the text stay noise
                    elif name in ("ratio", "ratioType", "securityLevel", "timesOn", "uploadCount",
                                  "downloadCount", "uploadBytes", "downloadBytes", "byteLimit", "messagesPosted",
                                  "messagesRead", "topCpsUpload", "topCpsDownload", "timeLeftSecs"):
                        info.set(**{name: sample.get(name)})
                info.set(localMode=1, statusBarOn=0, captureOn=0, sysopAvailable=2)
                self.install(info=info)
                self.drive.write("C:\\BBS\\TQDOOR.1", info.bytes + noise[DoorInfo.SIZE:])
                run = run_door(self.drive, ["1", "C:\\STATS"])
                self.assertEqual(run.code, 0, run.stderr)
                back = self.drop_file()
                self.assertEqual(len(back), DoorInfo.SIZE)
                t = DoorInfo.TIME_LEFT
                self.assert_same_bytes(back[:t], info.bytes[:t], "drop file before timeLeftSecs")
                self.assert_same_bytes(back[t + 4:], info.bytes[t + 4:], "drop file after timeLeftSecs")
                used = info.get("timeLeftSecs") - DoorInfo(back).get("timeLeftSecs")
                self.assertIn(used, expected_seconds_used(info, RANKS))

    def test_full_disk_at_shutdown_keeps_the_record(self):
        # No room left at all: the record still goes back whole.
        info = self.install()
        run = run_door(self.drive, ["1", "C:\\STATS"], extra_env={"HOSTPC_DISK_FREE": "0"})
        self.assertEqual(run.code, 0, run.stderr)
        back = self.drop_file()
        t = DoorInfo.TIME_LEFT
        self.assert_same_bytes(back[:t] + back[t + 4:], info.bytes[:t] + info.bytes[t + 4:], "drop file")
        self.assertIn(info.get("timeLeftSecs") - DoorInfo(back).get("timeLeftSecs"), expected_seconds_used(info, RANKS))

    def test_pause_mark_in_a_value_ends_at_the_inactivity_limit(self):
        # Nobody answers the pause prompt of a Ctrl-A in the location: the
        # input poll's 300-second inactivity limit ends the session in order.
        info = self.install(info=sample_caller().set(userLocation="Oslo\x01Norway"))
        run = run_door(self.drive, ["1", "C:\\STATS"], timeout=30)
        self.assertEqual(run.code, 0, run.stderr)
        used = info.get("timeLeftSecs") - DoorInfo(self.drop_file()).get("timeLeftSecs")
        self.assertIn(used, (300, 301))

    def test_time_left_may_go_negative(self):
        for start in [1, 0, -5]:
            with self.subTest(start=start):
                info = self.install(info=sample_caller().set(timeLeftSecs=start))
                run = run_door(self.drive, ["1", "C:\\STATS"])
                self.assertEqual(run.code, 0)
                used = expected_seconds_used(info, RANKS)
                self.assertIn(start - DoorInfo(self.drop_file()).get("timeLeftSecs"), used)


class CaptureFile(DoorTest):
    """The capture file gets exactly the bytes a caller would receive."""

    def test_capture_contents(self):
        tail = b"y" * 200
        cases = [
            ("created when missing", None, b""),
            ("cut at Ctrl-Z", b"abc\x1adef", b"abc"),
            ("cut at the first of two", b"abc\x1ad\x1aef", b"abc"),
            ("Ctrl-Z as last byte", b"abc\x1a", b"abc"),
            ("no Ctrl-Z: appended", b"old session\r\n", b"old session\r\n"),
            ("Ctrl-Z before the last 128 bytes stays", b"x\x1a" + tail, b"x\x1a" + tail),
            ("Ctrl-Z just inside the last 128 bytes", b"a" * 72 + b"\x1a" + b"b" * 127, b"a" * 72),
        ]
        for graphics in ["ANS", "ASC"]:
            for name, before, kept in cases:
                with self.subTest(name, graphics=graphics):
                    info = self.install(info=sample_caller().set(captureOn=1, graphics=graphics))
                    cap = "C:\\BBS\\TQCAP1.CAP"
                    if before is None:
                        if self.drive.exists(cap):
                            os.remove(self.drive.path(cap))
                    else:
                        self.drive.write(cap, before)
                    run = run_door(self.drive, ["1", "C:\\STATS"])
                    self.assertEqual(run.code, 0, run.stderr)
                    self.assert_same_bytes(self.drive.read(cap), kept + expected_wire(info, RANKS, graphics == "ANS"),
                                           "capture file")


class CaptureFailure(DoorTest):
    """The capture is an optional log: a capture file that cannot be opened
    or written stops capturing and nothing else. The caller gets the whole
    screen, the sysop a notice on the bottom row (and "!" for the Q on the
    status bar), and the drop file comes back with captureOn as the sysop
    left it: it is the sysop's switch for every later door."""

    CAPTURE = "C:\\BBS\\TQCAP1.CAP"

    def notice(self, error, directory):
        return ("Capture failed: DOS error %d on %s\\TQCAP1.CAP" % (error, directory)).ljust(80)

    def test_failed_open_or_write_stops_capturing(self):
        cases = [
            # name, capture directory, bytes the disk takes, bytes of the wire the file keeps (None: no file), error
            ("capture directory missing", "C:\\NOCAP", None, None, 3),
            ("disk full from the start", "C:\\BBS", 0, 0, 101),
            ("disk full after 1000 bytes", "C:\\BBS", 1000, 1000, 101),
        ]
        for name, directory, free, kept, error in cases:
            with self.subTest(name):
                info = self.install(info=sample_caller().set(localMode=0, captureOn=1),
                                    config=sample_config("C:\\BBS", directory))
                self.remove(self.CAPTURE)
                run, received = self.run_remote(extra_env={} if free is None else {"HOSTPC_DISK_FREE": str(free)})
                self.assertEqual(run.code, 0, run.stderr)
                wire = expected_wire(info, RANKS, True)
                self.assert_same_bytes(received, wire, "bytes the caller received")
                if kept is None:
                    self.assertFalse(self.drive.exists(self.CAPTURE))
                else:
                    self.assert_same_bytes(self.drive.read(self.CAPTURE), wire[:kept], "capture file")
                self.assert_drop_file_back(self.drop_file(), info)
                self.assert_screen(run, expected_screen(info, RANKS), rows=range(1, 25))
                self.assertEqual(run.row(25), self.notice(error, directory))

    def test_alt_q_into_a_missing_directory(self):
        # The door waits at the pause prompt of a Ctrl-A in the location; the
        # sysop turns capture on, into a directory that is not there, and
        # in the second case off again.
        cases = [("on", "key Alt-Q\n", "Flags:[AsC!f-]", 1), ("on and off", "key Alt-Q\nkey Alt-Q\n", "Flags:[AsCqf-]", 0)]
        for name, presses, flags, capture_on in cases:
            with self.subTest(name):
                info = self.install(info=sample_caller().set(userLocation="Oslo\x01", statusBarOn=1, captureOn=0),
                                    config=sample_config("C:\\BBS", "C:\\NOCAP"))
                keys = self.drive.path("C:\\KEYS.TXT")
                with open(keys, "w") as f:
                    f.write("wait 2\n" + presses + "wait 1\nkey Space\n")
                run = run_door(self.drive, ["1", "C:\\STATS"], extra_env={"HOSTPC_KEYS": keys})
                self.assertEqual(run.code, 0, run.stderr)
                self.assertIn("Sysop Is Available!!", run.row(15), "the door went on past the prompt")
                self.assertEqual(run.row(25), self.notice(3, "C:\\NOCAP"))
                self.assertEqual(run.row(1)[60:74], flags)
                self.assert_drop_file_back(self.drop_file(), info, captureOn=capture_on)

    def test_a_fatal_error_leaves_what_was_captured(self):
        # No stats copy in the stats directory: the frame is drawn (and
        # captured), then the door ends with error 2; the file holds the
        # whole frame.
        info = self.install(info=sample_caller().set(captureOn=1))
        self.remove(self.CAPTURE)
        self.drive.mkdir("C:\\EMPTY")
        run = run_door(self.drive, ["1", "C:\\EMPTY"])
        self.assertEqual(run.code, 2)
        self.assert_same_bytes(self.drive.read(self.CAPTURE), Wire(True).feed([("colour", t) for t in frame_texts()]),
                               "capture file")
        self.assert_same_bytes(self.drop_file(), info.bytes, "drop file")


class PacedLine(DoorTest):
    """A caller on a paced line (virtual clock): the door's last screen
    bytes reach a slow caller, and a port that takes no output ends the
    session instead of keeping the caller for hours."""

    def run_paced(self, config=None):
        info = self.install(info=sample_caller().set(localMode=0, baudRate=300), config=config)
        run, received = self.run_remote(extra_env={"HOSTPC_LINE_PACING": "on"})
        return info, run, received

    def test_a_300_baud_caller_gets_the_whole_screen(self):
        info, run, received = self.run_paced()
        self.assertEqual(run.code, 0, run.stderr)
        self.assert_same_bytes(received, expected_wire(info, RANKS, True), "bytes the caller received")

    def test_a_port_that_takes_no_output_ends_the_session(self):
        # The UART of COM1 is on IRQ 4; the node configuration says 3, or
        # the vector of IRQ 3: the door's interrupts never come.
        for name, irq, vector in [("IRQ", 3, ""), ("vector", 0, "11")]:
            with self.subTest(name):
                info, run, received = self.run_paced(sample_config().set(irqOverride=irq, vectorText=vector))
                self.assertEqual(run.code, 0, run.stderr)
                self.assertLess(len(received), 3)
                self.assert_drop_file_back(self.drop_file(), info)
                used = info.get("timeLeftSecs") - DoorInfo(self.drop_file()).get("timeLeftSecs")
                self.assertLess(used, 30, "three waits of 5.5 seconds that took nothing")
                self.assertEqual(run.row(25).rstrip(),
                                 "Door ended: COM1 takes no output - check the port's IRQ and vector settings")
                self.assert_screen(run, expected_screen(info, RANKS), rows=range(1, 4))


class Signals(DoorTest):
    """Ctrl-C ends the Linux door as Ctrl-C and Ctrl-Break end the DOS one:
    the exit steps run (the port is closed, the capture file written out)
    and the exit code is 255; the drop file is not written back. SIGTERM
    and SIGHUP run the exit steps as well and end the door by the signal."""

    PROMPT = b"(Pause)...Space to Resume: "

    def test_signal_while_the_door_waits(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                # The pause mark in the location keeps the door at the prompt.
                info = self.install(info=sample_caller().set(userLocation="Oslo\x01", captureOn=1, graphics="ASC"))
                self.remove("C:\\BBS\\TQCAP1.CAP")
                env = {k: v for k, v in os.environ.items() if not k.startswith("HOSTPC_") and k != "SYSTEM"}
                env.update(HOSTPC_SCREEN="none", HOSTPC_DRIVE_C=self.drive.root, SYSTEM="C:\\BBS\\",
                           HOSTPC_CLOCK="real")
                door = subprocess.Popen([os.environ["TQSTATS"], "1", "C:\\STATS"], env=env, cwd=self.drive.root,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                self.addCleanup(lambda: door.poll() is None and door.kill())
                # The door writes its capture out when it starts to wait: the
                # prompt in the file says it waits now.
                capture = self.drive.path("C:\\BBS\\TQCAP1.CAP")
                deadline = time.monotonic() + 30
                while not (os.path.exists(capture) and self.PROMPT in open(capture, "rb").read()):
                    self.assertLess(time.monotonic(), deadline, "the door never reached its prompt")
                    self.assertIsNone(door.poll())
                    time.sleep(0.02)
                door.send_signal(sig)
                status = door.wait(timeout=30)
                self.assertEqual(status, 255 if sig == signal.SIGINT else -sig)
                sent = self.drive.read("C:\\BBS\\TQCAP1.CAP")
                self.assertTrue(sent.endswith(b"Oslo" + self.PROMPT), sent[-60:])
                self.assert_same_bytes(self.drop_file(), info.bytes, "drop file")


class OutputMode(DoorTest):
    """The graphics field's length byte decides: only the three characters
    "ANS" behind a length of 3 give colour; the field goes back unchanged."""

    def test_graphics_field_as_stored(self):
        cases = [(b"\x03ANS", True), (b"\x03ans", False), (b"\x04ANSI", False), (b"\x02AN", False),
                 (b"\xc8ANS", False)]
        graphics = DoorInfo.FIELDS["graphics"][0]
        for raw, ansi in cases:
            with self.subTest(raw=raw):
                info = sample_caller().set(captureOn=1)
                # "ANSI" runs one byte past the room, into localMode: 'I' is true too.
                info.bytes[graphics:graphics + len(raw)] = raw
                self.install(info=info)
                self.remove("C:\\BBS\\TQCAP1.CAP")
                run = run_door(self.drive, ["1", "C:\\STATS"])
                self.assertEqual(run.code, 0, run.stderr)
                self.assert_same_bytes(self.drive.read("C:\\BBS\\TQCAP1.CAP"), expected_wire(info, RANKS, ansi),
                                       "capture file")
                self.assert_drop_file_back(self.drop_file(), info)


class ExactWire(DoorTest):
    """Every byte of the session for callers whose screens differ from the
    sample's: the other banner, and ratio types that show no text (the
    cursor is moved all the same)."""

    def test_capture_is_the_wire(self):
        cases = [("sysop not available", dict(sysopAvailable=0), "ANS"),
                 ("sysop not available, plain", dict(sysopAvailable=0), "ASC"),
                 ("ratio type 5", dict(ratioType=5), "ANS"), ("ratio type 255", dict(ratioType=255), "ASC")]
        for name, values, graphics in cases:
            with self.subTest(name):
                info = self.install(info=sample_caller().set(captureOn=1, graphics=graphics, **values))
                self.remove("C:\\BBS\\TQCAP1.CAP")
                run = run_door(self.drive, ["1", "C:\\STATS"])
                self.assertEqual(run.code, 0, run.stderr)
                wire = expected_wire(info, RANKS, graphics == "ANS")
                self.assert_same_bytes(self.drive.read("C:\\BBS\\TQCAP1.CAP"), wire, "capture file")
                if "ratio" in name:
                    self.assertIn(goto(7, 20).encode() + goto(7, 54).encode(), wire)


class StatsScreen(DoorTest):
    """The final local screen, row by row."""

    def test_screen_per_caller(self):
        long_location = "A location far longer than nineteen characters"
        cases = [
            ("sample, sysop available", sample_caller(), "ANS"),
            ("plain text mode", sample_caller(), "ASC"),
            ("sysop not available", sample_caller().set(sysopAvailable=0), "ANS"),
            ("other values", sample_caller().set(
                userLocation=long_location, sentBy="", ratioType=0, ratio=0, uploadCount=1234,
                downloadCount=7, uploadBytes=3.5, downloadBytes=float(2 ** 31 + 0.5), timesOn=-1,
                byteLimit=-2147483648, lastDateOn="", lastTimeOn=""), "ANS"),
            ("ratio types", sample_caller().set(ratioType=4, sysopAvailable=0), "ASC"),
        ]
        for name, info, graphics in cases:
            with self.subTest(name):
                info.set(graphics=graphics)
                self.install(info=info)
                run = run_door(self.drive, ["1", "C:\\STATS"])
                self.assertEqual(run.code, 0, run.stderr)
                self.assert_screen(run, expected_screen(info, RANKS))
                attributes = run.attributes.split("\n")
                for r, row in enumerate(expected_attributes(info, RANKS), start=1):
                    self.assertEqual(attributes[r - 1], row, "attributes of screen row %d" % r)

    def test_file_counts_never_show_a_wrong_number(self):
        # (count, columns 26 to 35 of its row: three for the count, the
        # frame's blank, "files."); each form checked by hand at its edges.
        cases = [(7, "7   "), (999, "999 "), (1000, "1K  "), (1234, "1K  "), (99999, "99K "), (100000, ".1M "),
                 (999999, ".9M "), (1000000, "1M  "), (99999999, "99M "), (100000000, ".1G "),
                 (999999999, ".9G "), (2147483647, "2G  "), (-5, "-5  "), (-99, "-99 "), (-123, "*** "),
                 (-1999, "-1K "), (-12345, "*** "), (-2147483648, "-2G ")]
        for count, shown in cases:
            with self.subTest(count=count):
                info = self.install(info=sample_caller().set(uploadCount=count, downloadCount=count))
                run = run_door(self.drive, ["1", "C:\\STATS"])
                self.assertEqual(run.code, 0, run.stderr)
                self.assertEqual(run.row(9)[25:35], shown + "files.")
                self.assertEqual(run.row(10)[25:35], shown + "files.")
                self.assertEqual(file_count(count) + " ", shown, "the model of the sheet")
                self.assert_screen(run, expected_screen(info, RANKS))

    def test_rank_gauge_per_security_level(self):
        cases = [
            ("no rank", RANKS, 5),
            ("first rank", RANKS, 10),
            ("second rank", RANKS, 20),
            ("third rank", RANKS, 30),
            ("fourth rank", RANKS, 40),
            ("fifth rank", RANKS, 50),
            ("all ranks equal: one cell", (20, 20, 20, 20, 20), 20),
            ("two equal: the lower rank wins", (10, 30, 30, 40, 50), 30),
            ("level 255", (1, 2, 3, 4, 255), 255),
        ]
        for name, ranks, level in cases:
            with self.subTest(name):
                info = self.install(info=sample_caller().set(securityLevel=level), stats_ranks=ranks)
                run = run_door(self.drive, ["1", "C:\\STATS"])
                self.assertEqual(run.code, 0, run.stderr)
                expected = expected_screen(info, ranks)
                self.assert_screen(run, expected, rows=range(4, 11))
                column = "".join(run.row(r)[72] for r in range(5, 10))
                lit = sum(1 for ch in column if ch != " ")
                self.assertEqual(lit, len(gauge_cells(level, ranks)))

    def test_banner_final_frame(self):
        for available, phrase, left in [(1, AVAILABLE, 19), (7, AVAILABLE, 19), (0, NOT_AVAILABLE, 17)]:
            with self.subTest(available=available):
                self.install(info=sample_caller().set(sysopAvailable=available))
                run = run_door(self.drive, ["1", "C:\\STATS"])
                self.assertEqual(run.code, 0, run.stderr)
                row = run.row(13)
                self.assertEqual(row[11:11 + left + len(phrase) + 2], " " * left + phrase + "!!")
                # The rows around the banner keep the frame.
                border = expected_screen(sample_caller(), RANKS)
                self.assertEqual(run.row(12), border[11])
                self.assertEqual(run.row(14), border[13])

    def test_frame_below_status_bar(self):
        info = self.install(info=sample_caller().set(statusBarOn=1))
        run = run_door(self.drive, ["1", "C:\\STATS"])
        self.assertEqual(run.code, 0, run.stderr)
        self.assert_screen(run, expected_screen(info, RANKS, top=3), rows=range(3, 26))
        self.assertNotEqual(run.row(1).strip(), "")


class RemoteCaller(DoorTest):
    """A caller on COM1 over a socket the BBS hands over: the caller gets
    exactly what the capture file holds, and the line stays up afterwards
    (DTR is kept raised, so the BBS keeps its caller)."""

    def test_caller_receives_the_captured_bytes_and_keeps_the_line(self):
        for graphics in ["ANS", "ASC"]:
            with self.subTest(graphics=graphics):
                info = self.install(info=sample_caller().set(localMode=0, captureOn=1, graphics=graphics))
                # Each mode starts without a capture file, so it holds this run alone.
                self.remove("C:\\BBS\\TQCAP1.CAP")
                run, received = self.run_remote()
                self.assertEqual(run.code, 0, run.stderr)
                expected = expected_wire(info, RANKS, graphics == "ANS")
                self.assert_same_bytes(received, expected, "bytes the caller received")
                self.assert_same_bytes(self.drive.read("C:\\BBS\\TQCAP1.CAP"), expected, "capture file")
                back = DoorInfo(self.drop_file())
                self.assertEqual(back.get("carrierLost"), 0)


class TcpCaller(DoorTest):
    """A caller dialled in over TCP (HOSTPC_COM1=listen:...), with the line
    paced at the caller's speed: the whole screen and banner arrive byte for
    byte, the capture file equals the wire, and the drop file comes back."""

    def call(self, info):
        env = {k: v for k, v in os.environ.items() if not k.startswith("HOSTPC_") and k != "SYSTEM"}
        env.update(HOSTPC_SCREEN="none", HOSTPC_DRIVE_C=self.drive.root, SYSTEM="C:\\BBS\\",
                   HOSTPC_COM1="listen:127.0.0.1:0", HOSTPC_LINE_PACING="on")
        door = subprocess.Popen([os.environ["TQSTATS"], "1", "C:\\STATS"], env=env, cwd=self.drive.root,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(lambda: door.poll() is None and door.kill())
        line = door.stderr.readline().decode()
        match = re.search(r"127\.0\.0\.1:(\d+)", line)
        self.assertIsNotNone(match, "the line did not say where it listens: %r" % line)
        caller = socket.create_connection(("127.0.0.1", int(match.group(1))), timeout=30)
        self.addCleanup(caller.close)
        received = b""
        while True:
            chunk = caller.recv(65536)
            if not chunk:
                break  # the door ended and the line closed with it
            received += chunk
        self.assertEqual(door.wait(timeout=30), 0)
        return received

    def test_whole_screen_at_line_speed(self):
        for graphics in ["ANS", "ASC"]:
            with self.subTest(graphics=graphics):
                capture = self.drive.path("C:\\BBS\\TQCAP1.CAP")
                if os.path.exists(capture):
                    os.remove(capture)
                info = self.install(info=sample_caller().set(localMode=0, captureOn=1, graphics=graphics,
                                                             baudRate=115200))
                received = self.call(info)
                expected = expected_wire(info, RANKS, graphics == "ANS")
                self.assert_same_bytes(received, expected, "bytes the caller received")
                self.assert_same_bytes(self.drive.read("C:\\BBS\\TQCAP1.CAP"), expected, "capture file")
                back = DoorInfo(self.drop_file())
                self.assertEqual(back.get("carrierLost"), 0)
                self.assertLessEqual(back.get("timeLeftSecs"), info.get("timeLeftSecs"))


if __name__ == "__main__":
    if not os.environ.get("TQSTATS"):
        sys.exit("TQSTATS must name the built tqstats")
    unittest.main(verbosity=2)
