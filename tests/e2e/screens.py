"""The caller's screen against the door's own local screen: what the tests of
tmux + telnet and of the browser share.

A screen is 25 rows of 80 cells, each a character and a PC text attribute
(bits 0-3 foreground in the PC's colour order with intensity, bits 4-6
background, bit 7 blink), and a cursor (row, column, 1-based). The door's
screen comes from its dump (HOSTPC_SCREEN_DUMP: path, path.attr,
path.cursor); the caller's from the terminal the test drove.
"""
import json
import os
import re
import subprocess
import sys

import tqnode_serve

ROWS, COLUMNS = 25, 80


def reexec_for(module):
    """Runs this program again under Debian's Python when the one running it
    lacks `module` (Selenium, wsproto: Debian's packages). Returns whether
    the module can be imported."""
    try:
        __import__(module)
        return True
    except ImportError:
        pass
    debian = "/usr/bin/python3"
    flag = "TQ_REEXEC_FOR_" + module.upper()
    if os.path.exists(debian) and not os.environ.get(flag):
        os.environ[flag] = "1"
        os.execv(debian, [debian] + sys.argv)
    return False
GREY_ON_BLACK = 0x07

# ANSI colour number (SGR 30+n, 40+n) to the PC's: red and blue swap places.
ANSI_TO_PC = (0, 4, 2, 6, 1, 5, 3, 7)


class Screen:
    def __init__(self, chars, attributes, cursor):
        self.chars = chars            # 25 lists of 80 one-character strings
        self.attributes = attributes  # 25 lists of 80 ints
        self.cursor = cursor          # (row, column), 1-based

    def row_text(self, row):
        return "".join(self.chars[row - 1])

    def cells(self):
        """The rows as lists of (character, attribute), as tmux_pane.Pane.cells
        gives a terminal's."""
        return [list(zip(chars, attributes)) for chars, attributes in zip(self.chars, self.attributes)]

    def copy(self):
        return Screen([list(r) for r in self.chars], [list(r) for r in self.attributes], self.cursor)

    def write(self, row, column, text):
        """Puts `text` on `row` from `column` on (characters only)."""
        for i, ch in enumerate(text):
            self.chars[row - 1][column - 1 + i] = ch


def read_dump(path):
    """The door's local screen as its dump left it."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")[:ROWS]
    with open(path + ".attr") as f:
        attr_lines = f.read().split("\n")[:ROWS]
    with open(path + ".cursor") as f:
        row, column, _shown = f.read().split()
    chars = [list(line) for line in lines]
    attributes = [[int(line[i:i + 2], 16) for i in range(0, 2 * COLUMNS, 2)] for line in attr_lines]
    assert all(len(r) == COLUMNS for r in chars) and len(chars) == ROWS, "a dump of 25 rows of 80"
    return Screen(chars, attributes, (int(row), int(column)))


class Pen:
    """SGR state while reading a terminal's rows with their escape sequences."""

    def __init__(self):
        self.reset()

    def reset(self):
        self.fg = None  # None: the terminal's default (grey); else an ANSI index 0-15
        self.bg = None  # None: default (black); else 0-7
        self.bold = self.blink = self.reverse = False

    def apply(self, parameters):
        codes = [int(p) if p else 0 for p in parameters.split(";")] if parameters else [0]
        i = 0
        while i < len(codes):
            c = codes[i]
            if c == 0:
                self.reset()
            elif c == 1:
                self.bold = True
            elif c in (5, 6):
                self.blink = True
            elif c == 7:
                self.reverse = True
            elif c == 22:
                self.bold = False
            elif c == 25:
                self.blink = False
            elif c == 27:
                self.reverse = False
            elif 30 <= c <= 37:
                self.fg = c - 30
            elif c == 39:
                self.fg = None
            elif 40 <= c <= 47:
                self.bg = c - 40
            elif c == 49:
                self.bg = None
            elif 90 <= c <= 97:
                self.fg = c - 90 + 8
            elif 100 <= c <= 107:
                self.bg = c - 100 + 8
            elif c in (38, 48) and i + 2 < len(codes) and codes[i + 1] == 5:
                if c == 38:
                    self.fg = codes[i + 2]
                else:
                    self.bg = codes[i + 2]
                i += 2
            i += 1

    def attribute(self):
        return pc_attribute(self.fg, self.bg, self.bold, self.blink, self.reverse)


def pc_attribute(fg, bg, bold, blink=False, reverse=False):
    """A PC attribute from ANSI colour indexes (None: the default colour);
    bold shows as intensity, as a BBS terminal and an xterm's bold-as-bright
    show it."""
    foreground = GREY_ON_BLACK if fg is None else ANSI_TO_PC[fg & 7] | (8 if fg >= 8 else 0)
    background = 0 if bg is None else ANSI_TO_PC[bg & 7]
    if bold:
        foreground |= 8
    if reverse:
        foreground, background = background, foreground & 7
    return foreground | (background << 4) | (0x80 if blink else 0)


SEQUENCE = re.compile(r"\x1b\[([0-9;]*)([A-Za-z])|\x1b[()][0-9A-Za-z]|\x1b.")


def screen_from_sgr_rows(rows, cursor):
    """Cells from rows of text with SGR sequences (tmux capture-pane -e),
    the pen carried from row to row; short rows end in blanks of the
    default colours."""
    chars, attributes = [], []
    pen = Pen()
    for line in rows[:ROWS]:
        row_chars, row_attributes = [], []
        at = 0
        for match in SEQUENCE.finditer(line + "\x1b[x"):  # a sentinel flushes the tail
            for ch in line[at:match.start()]:
                row_chars.append(ch)
                row_attributes.append(pen.attribute())
            at = match.end()
            if match.group(2) == "m":
                pen.apply(match.group(1))
        row_chars, row_attributes = row_chars[:COLUMNS], row_attributes[:COLUMNS]
        while len(row_chars) < COLUMNS:
            row_chars.append(" ")
            row_attributes.append(GREY_ON_BLACK)
        chars.append(row_chars)
        attributes.append(row_attributes)
    while len(chars) < ROWS:
        chars.append([" "] * COLUMNS)
        attributes.append([GREY_ON_BLACK] * COLUMNS)
    return Screen(chars, attributes, cursor)


class Pinned:
    """A known colour difference between the caller's screen and the local
    one: cells where the local attribute is `local` may show `caller`
    instead, and the cell `at` (row, column) must."""

    def __init__(self, name, at, local, caller):
        self.name, self.at, self.local, self.caller = name, at, local, caller


def differences(expected, seen, pinned=()):
    """Every cell and the cursor where `seen` is not `expected`, as lines;
    the pinned differences are allowed where they occur, and each must."""
    out = []
    shown = set()
    for row in range(ROWS):
        for column in range(COLUMNS):
            want_char, got_char = expected.chars[row][column], seen.chars[row][column]
            want, got = expected.attributes[row][column], seen.attributes[row][column]
            where = "row %d column %d" % (row + 1, column + 1)
            if want_char != got_char:
                out.append("%s: %r, the door shows %r" % (where, got_char, want_char))
            if want == got:
                continue
            pin = next((p for p in pinned if p.local == want and p.caller == got), None)
            if pin:
                if pin.at == (row + 1, column + 1):
                    shown.add(pin.name)
                continue
            out.append("%s: attribute %02x, the door shows %02x" % (where, got, want))
    for p in pinned:
        if p.name not in shown:
            out.append("pinned difference %r not seen at row %d column %d" % ((p.name,) + p.at))
    if expected.cursor != seen.cursor:
        out.append("cursor at %s, the door left it at %s" % (seen.cursor, expected.cursor))
    return out


def report(lines, most=15):
    text = "\n".join(lines[:most])
    if len(lines) > most:
        text += "\n... %d more" % (len(lines) - most)
    return text


def find(screen, text):
    """(row, column) of the first place `text` shows on the screen."""
    for row in range(1, ROWS + 1):
        column = screen.row_text(row).find(text)
        if column >= 0:
            return row, column + 1
    raise AssertionError("%r is not on the screen" % text)


def time_left_words(tqnode, drop_file):
    """The server's closing words for the time left in a drop file."""
    result = subprocess.run([tqnode, "show", drop_file, "--json"], capture_output=True, text=True, timeout=30)
    assert result.returncode == 0, result.stderr
    left = max(0, json.loads(result.stdout)["timeLeftSecs"])
    return "You have %d minutes and %d seconds left. Goodbye!" % (left // 60, left % 60)


def tqnode_env():
    """The environment for tqnode in these tests: no HOSTPC_* settings of
    the caller's shell."""
    return {k: v for k, v in os.environ.items() if not k.startswith("HOSTPC_")}


# The named caller of the screen tests: a name and a town outside ASCII,
# typed in UTF-8; colour codes in the texts that show two of the pinned
# differences.
NAME = "Björn Ågren"
PASSWORD = "Göta älv 1"  # typed at the terminal as UTF-8
NAMED_RECORDS = ["userLocation=@X1FGöteborg", "sentBy=@X18Dark@X17 light", "securityLevel=30", "sysopAvailable=0"]


def pinned_for(name, dump):
    """The known colour differences the caller's records bring out, where
    they show on the door's screen."""
    if name != NAME:
        return []
    return [
        # Foreground F goes out as a reset and bold: the caller's background
        # turns black where the door's stays blue.
        Pinned("bright white after a blue background", find(dump, "Göteborg"), 0x1F, 0x0F),
        # After foreground 8 a code with the same background sends only its
        # foreground, so bold stays on for the caller.
        Pinned("a plain foreground after dark grey", find(dump, "light"), 0x17, 0x1F),
    ]
    # The third, a clear in the colours the BBS left, cannot happen here: the
    # server's own lines set no colours.


def run_tqnode(tqnode, *args, password=None):
    result = tqnode_serve.run_tqnode(tqnode, *args, password=password, env=tqnode_env())
    assert result.returncode == 0, (args, result.stderr)
    return result.stdout


def make_bbs(tqnode, root):
    """A demo BBS with the guest and the named caller, status bar off (the
    caller does not see it, so the local screen would differ there)."""
    bbs = os.path.join(root, "bbs")
    run_tqnode(tqnode, "init", bbs)
    run_tqnode(tqnode, "user", "--bbs", bbs, "set", "Guest", "statusBarOn=0")
    run_tqnode(tqnode, "user", "--bbs", bbs, "add", NAME, "statusBarOn=0", *NAMED_RECORDS, password=PASSWORD)
    return bbs


class Server(tqnode_serve.Server):
    """tqnode serve on a port of its own, with the door's screen dump."""

    def __init__(self, tqnode, bbs, *extra, dump=None, keys=None, key_wait=0):
        env = tqnode_env()
        # The doors' lines move their bytes at once. (Paced at the line's
        # speed, a door under heavy load can end before the last of its
        # output has left its UART; see the report on the lost tail.)
        env["HOSTPC_LINE_PACING"] = "off"
        if dump:
            env["HOSTPC_SCREEN_DUMP"] = dump
        if keys:
            env["HOSTPC_KEYS"] = keys  # the door's sysop, from a key script
        super().__init__(tqnode, bbs, *extra, env=env, key_wait=key_wait)
