#!/usr/bin/env python3
"""tqnode door32 and the caller's terminal: a telnet caller that tells an
xterm terminal type, or a serial caller with --terminal xterm, gets the
door's screen through the xterm profile (a clear that homes, code page 437
as UTF-8); a BBS terminal, a caller that tells no type and --terminal bbs
get the door's bytes as they are. Needs TQNODE and TQSTATS."""
import os
import socket
import subprocess
import tempfile
import threading
import time
import unittest

TQNODE = os.environ.get("TQNODE", "tqnode")
TQSTATS = os.environ.get("TQSTATS", "tqstats")
IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
TTYPE = 24
LIGHT_SHADE = "\u2591".encode()  # CP437 0xB0 as UTF-8


class Caller(threading.Thread):
    """The other BBS's caller on its end of a socket pair: reads everything
    and, when asked, tells `terminal` as its telnet terminal type."""

    def __init__(self, sock, terminal=None):
        super().__init__()
        self.sock, self.terminal = sock, terminal
        self.received = bytearray()
        self.done = threading.Event()

    def run(self):
        self.sock.settimeout(0.2)
        pending = bytearray()
        while not self.done.is_set():
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                break
            if not chunk:
                break
            self.received += chunk
            pending += chunk
            if self.terminal:
                if bytes([IAC, DO, TTYPE]) in pending:
                    self.sock.sendall(bytes([IAC, WILL, TTYPE]))
                    pending = pending.replace(bytes([IAC, DO, TTYPE]), b"")
                if bytes([IAC, SB, TTYPE, 1, IAC, SE]) in pending:
                    self.sock.sendall(bytes([IAC, SB, TTYPE, 0]) + self.terminal.encode() + bytes([IAC, SE]))
                    pending.clear()


class Door32Terminal(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = os.path.realpath(self.tmp.name)

    def tearDown(self):
        self.tmp.cleanup()

    def call(self, comm_type, terminal=None, *extra):
        """One door32 run for a caller on a socket pair; what it received."""
        ours, theirs = socket.socketpair()
        self.addCleanup(ours.close)
        self.addCleanup(theirs.close)
        with open(os.path.join(self.dir, "DOOR32.SYS"), "w") as f:
            f.write("\r\n".join([str(comm_type), str(theirs.fileno()), "38400", "Other BBS", "7", "Ada Real", "ada",
                                 "80", "45", "1", "3"]) + "\r\n")
        caller = Caller(ours, terminal)
        caller.start()
        env = dict(os.environ, HOSTPC_LINE_PACING="off")
        started = time.monotonic()
        try:
            result = subprocess.run([TQNODE, "door32", self.dir, "--door", TQSTATS, *extra], capture_output=True,
                                    text=True, timeout=60, pass_fds=(theirs.fileno(),), env=env)
        finally:
            theirs.close()
            caller.join(10)
            caller.done.set()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("seconds left", result.stdout)
        return bytes(caller.received), time.monotonic() - started

    def assert_xterm(self, received):
        self.assertIn(b"\x1b[2J\x1b[H", received)  # a clear that also homes
        self.assertIn(LIGHT_SHADE, received)        # CP437 as UTF-8
        self.assertNotIn(b"\xb0", received)

    def assert_as_sent(self, received):
        self.assertIn(b"\x1b[2J", received)
        self.assertNotIn(b"\x1b[2J\x1b[H", received)
        self.assertIn(b"\xb0", received)            # CP437 as the door sends it
        self.assertNotIn(LIGHT_SHADE, received)

    def test_telnet_caller_in_an_xterm(self):
        received, _ = self.call(2, "xterm-256color")
        self.assert_xterm(received)
        # Asked for --terminal auto with a plain request: the other BBS
        # negotiated the option already, and nothing is negotiated again.
        self.assertIn(bytes([IAC, SB, TTYPE, 1, IAC, SE]), received)
        self.assertNotIn(bytes([IAC, DO]), received)
        self.assertNotIn(bytes([IAC, WILL]), received)

    def test_telnet_caller_on_a_bbs_terminal(self):
        received, _ = self.call(2, "syncterm")
        self.assert_as_sent(received)

    def test_telnet_caller_that_tells_no_terminal_type(self):
        received, seconds = self.call(2, None)
        self.assert_as_sent(received)
        self.assertLess(seconds, 30)

    def test_bbs_terminal_chosen_by_the_sysop_gets_the_handle_itself(self):
        received, _ = self.call(2, "xterm", "--terminal", "bbs")
        self.assert_as_sent(received)
        self.assertNotIn(bytes([IAC, DO, TTYPE]), received)  # nobody asked

    def test_serial_caller_with_an_xterm(self):
        received, _ = self.call(1, None, "--terminal", "xterm")
        self.assert_xterm(received)
        self.assertNotIn(bytes([IAC]), received)  # no telnet on a serial line

    def test_serial_caller_in_utf8_only(self):
        received, _ = self.call(1, None, "--charset", "utf8")
        self.assertIn(LIGHT_SHADE, received)
        self.assertNotIn(b"\x1b[2J\x1b[H", received)  # a BBS terminal's habits kept


if __name__ == "__main__":
    unittest.main()
