"""The local screen in a terminal: tqstats run on a pseudo-terminal with
HOSTPC_SCREEN=tty. What reaches the terminal is drawn from the video cells
alone (control bytes a text carries show as glyphs, never act), and every way
out (normal end, SIGTERM while waiting) leaves the terminal as it was, the
last screen visible and the cursor below it."""

import os
import pty
import re
import select
import signal
import sys
import termios
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bbsfiles import Drive, sample_caller, sample_config  # noqa: E402

# Our own sequences: cursor position, SGR, erase display, cursor visibility.
OWN_SEQUENCE = re.compile(rb"\x1b\[(?:[0-9;]*[HmJ]|\?25[hl])")
LEAVE_BOTTOM = b"\x1b[0m\x1b[?25h\x1b[25;1H\r\n"  # the terminal turns the final LF into CR LF


def leave_sequence(picture):
    """What the program leaves the terminal with: colours reset, the cursor
    shown and put on the row below the last row with anything on it (below
    the screen, with a line feed, when that is the bottom row)."""
    used = max((i for i, r in enumerate(picture) if r.strip()), default=-1) + 1
    if used >= 25:
        return LEAVE_BOTTOM
    return b"\x1b[0m\x1b[?25h\x1b[%d;1H" % (used + 1)
TOKEN = re.compile(rb"\x1b\[([0-9;]*)([HmJ])|\x1b\[\?25[hl]|([\x00-\x1f])|([\x20-\x7f]|[\xc0-\xff][\x80-\xbf]+)")


def terminal_picture(output):
    """The 25 rows of 80 characters that `output` leaves on a terminal that
    knows only the sequences the local screen sends."""
    grid = [[" "] * 80 for _ in range(25)]
    row = column = 0
    for m in TOKEN.finditer(output):
        params, command, control, glyph = m.group(1), m.group(2), m.group(3), m.group(4)
        if command == b"H":
            numbers = [int(n) if n else 1 for n in params.split(b";")] if params else [1, 1]
            row, column = numbers[0] - 1, numbers[1] - 1
        elif command == b"J":
            grid = [[" "] * 80 for _ in range(25)]
        elif control == b"\r":
            column = 0
        elif control == b"\n":
            row += 1
        elif glyph is not None and row < 25 and column < 80:
            grid[row][column] = glyph.decode("utf-8")
            column += 1
    return ["".join(r) for r in grid]


def screen_dump(path):
    with open(path, encoding="utf-8") as f:
        return f.read().split("\n")[:25]


def run_on_pty(args, env, drive, stop_after=None, timeout=20):
    """Runs tqstats with a pty as its terminal. Returns (output bytes, exit
    status as os.waitpid gives it, termios before, termios after)."""
    master, slave = pty.openpty()
    before = termios.tcgetattr(slave)
    pid = os.fork()
    if pid == 0:  # the child: the pty is its terminal
        os.setsid()
        os.close(master)
        for fd in (0, 1, 2):
            os.dup2(slave, fd)
        os.chdir(drive.root)
        os.execve(os.environ["TQSTATS"], [os.environ["TQSTATS"]] + args, env)
    output = b""
    start = time.monotonic()
    signalled = False
    status = None
    while True:
        if stop_after is not None and not signalled and time.monotonic() - start > stop_after:
            os.kill(pid, signal.SIGTERM)
            signalled = True
        ready, _, _ = select.select([master], [], [], 0.1)
        if ready:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                chunk = b""
            output += chunk
        done, st = os.waitpid(pid, os.WNOHANG)
        if done:
            status = st
            while select.select([master], [], [], 0.2)[0]:  # what is still buffered
                try:
                    chunk = os.read(master, 65536)
                except OSError:
                    break
                if not chunk:
                    break
                output += chunk
            break
        if time.monotonic() - start > timeout:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            raise AssertionError("tqstats did not end")
    after = termios.tcgetattr(slave)
    os.close(master)
    os.close(slave)
    return output, status, before, after


class LocalScreen(unittest.TestCase):
    def setUp(self):
        self.drive = Drive()
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("HOSTPC_")}
        self.env.update(HOSTPC_DRIVE_C=self.drive.root, TERM="xterm")

    def tearDown(self):
        self.drive.cleanup()

    def assert_only_own_controls(self, output):
        for at in (i for i, b in enumerate(output) if b == 0x1B):
            self.assertIsNotNone(OWN_SEQUENCE.match(output, at), "foreign control at %d: %r" % (at, output[at:at + 12]))
        # Apart from the escapes above, nothing below 0x20 but the CR LF of the leave sequence and our beeps.
        stripped = OWN_SEQUENCE.sub(b"", output)
        self.assertEqual(set(b for b in stripped if b < 0x20) - {0x07, 0x0D, 0x0A}, set())

    def test_control_bytes_in_a_message_show_as_glyphs(self):
        # SYSTEM holds an OSC title sequence ended by BEL, and a CSI that would clear the screen.
        self.env["SYSTEM"] = "C:\\\x1b]0;OWNED\x07\x1b[2J"
        self.env["HOSTPC_SCREEN_DUMP"] = os.path.join(self.drive.root, "dump")
        output, status, before, after = run_on_pty(["7", "C:\\STATS"], self.env, self.drive)
        self.assertTrue(os.WIFEXITED(status))
        self.assertEqual(os.WEXITSTATUS(status), 0)
        self.assert_only_own_controls(output)
        picture = terminal_picture(output)
        # 0xFE as a black square, ESC as a leftwards arrow, BEL sounded (not drawn).
        self.assertEqual(picture[2].rstrip(), "\u25a0 File Not Found: C:\\\u2190]0;OWNED\u2190[2J\\CONFIG.7")
        self.assertEqual(picture, screen_dump(self.env["HOSTPC_SCREEN_DUMP"]))
        self.assertIn(b"\x07", output)
        self.assertTrue(output.endswith(leave_sequence(picture)), output[-40:])
        self.assertEqual(before, after)

    def test_sigterm_while_waiting_restores_the_terminal(self):
        # A pause mark in the location keeps the door waiting at the pause prompt.
        self.drive.write("C:\\BBS\\CONFIG.1", sample_config().bytes)
        self.drive.write("C:\\BBS\\TQDOOR.1", sample_caller().set(userLocation="Oslo\x01").bytes)
        self.drive.write("C:\\STATS\\config.1", sample_config().bytes)
        self.env["SYSTEM"] = "C:\\BBS\\"
        output, status, before, after = run_on_pty(["1", "C:\\STATS"], self.env, self.drive, stop_after=1.5)
        self.assertTrue(os.WIFSIGNALED(status))
        self.assertEqual(os.WTERMSIG(status), signal.SIGTERM)
        self.assert_only_own_controls(output)
        picture = terminal_picture(output)
        self.assertIn("Oslo", "".join(picture))  # the screen was drawn while waiting
        self.assertTrue(output.endswith(leave_sequence(picture)), output[-40:])
        self.assertEqual(before, after)


if __name__ == "__main__":
    unittest.main(verbosity=2)
