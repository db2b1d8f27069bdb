#!/usr/bin/env python3
"""tqnode serve: several telnet callers at once on loopback, each on its own
node with its own door, logging in by name or as the guest.

Needs TQNODE and TQSTATS (the built door). Every wait is bounded; the server
listens on 127.0.0.1 on a port the system picks.
"""
import json
import os
import re
import select
import socket
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tqnode_serve  # noqa: E402
from tqnode_serve import Server, read_sessions, rss_kib, stop_server, wait_for_sessions  # noqa: E402

TQNODE = os.environ.get("TQNODE", "tqnode")
TQSTATS = os.environ.get("TQSTATS", "tqstats")

IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
TTYPE = 24
SESSION_TIMEOUT = 60  # seconds for one caller's whole call


class Caller:
    """A telnet-like client: strips the server's negotiation, and answers a
    terminal type question when given one."""

    def __init__(self, port, terminal=None, source="127.0.0.1", buffers=None):
        # Any 127.x.y.z is this machine: another source is another caller's address.
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if buffers:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, buffers)
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, buffers)
        self.sock.settimeout(10)
        self.sock.bind((source, 0))
        self.sock.connect(("127.0.0.1", port))
        self.sock.setblocking(False)
        self.terminal = terminal
        self.text = bytearray()  # what the caller sees, negotiation removed
        self.raw = bytearray()
        self.closed_by_server = False
        self._pending = bytearray()

    def _parse(self):
        data, i = self._pending, 0
        while i < len(data):
            b = data[i]
            if b != IAC:
                self.text.append(b)
                i += 1
                continue
            if i + 1 >= len(data):
                break
            cmd = data[i + 1]
            if cmd == IAC:
                self.text.append(IAC)
                i += 2
            elif cmd in (WILL, WONT, DO, DONT):
                if i + 2 >= len(data):
                    break
                if cmd == DO and data[i + 2] == TTYPE and self.terminal:
                    self.sock.sendall(bytes([IAC, WILL, TTYPE]))
                i += 3
            elif cmd == SB:
                end = data.find(bytes([IAC, SE]), i)
                if end < 0:
                    break
                if data[i + 2] == TTYPE and self.terminal:
                    self.sock.sendall(bytes([IAC, SB, TTYPE, 0]) + self.terminal.encode() + bytes([IAC, SE]))
                i = end + 2
            else:
                i += 2
        del data[:i]

    def read_until(self, pattern, timeout=SESSION_TIMEOUT, since=0):
        """Reads until the text (from offset `since` on) matches `pattern`
        (bytes regex) or the server hangs up."""
        deadline = time.monotonic() + timeout
        while not re.search(pattern, self.text[since:], re.S):
            if not self._read_some(deadline):
                return False
        return True

    def read_to_hangup(self, timeout=SESSION_TIMEOUT):
        deadline = time.monotonic() + timeout
        while self._read_some(deadline):
            pass
        return self.closed_by_server

    def _read_some(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0 or self.closed_by_server:
            return False
        ready, _, _ = select.select([self.sock], [], [], left)
        if not ready:
            return False
        try:
            chunk = self.sock.recv(65536)
        except (ConnectionResetError, BlockingIOError):
            chunk = b""
        if not chunk:
            self.closed_by_server = True
            return False
        self.raw += chunk
        self._pending += chunk
        self._parse()
        return True

    def send(self, data):
        self.sock.sendall(data)

    def log_in(self, name, password=None):
        """Answers Name: with `name` (bytes) and, given a password (str),
        Password: with it; a prompt that does not come is an AssertionError."""
        if not self.read_until(rb"Name: "):
            raise AssertionError(bytes(self.text))
        self.send(name + b"\r\n")
        if password is not None:
            if not self.read_until(rb"Password: "):
                raise AssertionError(bytes(self.text))
            self.send(password.encode() + b"\r\n")

    def close(self):
        self.sock.close()


ADA_PASSWORD = "Fjord-4-lyfe"


def run_tqnode(*args, **options):
    """tqnode_serve.run_tqnode for the tqnode under test."""
    return tqnode_serve.run_tqnode(TQNODE, *args, **options)


class ServeCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.bbs = os.path.realpath(os.path.join(self.tmp.name, "bbs"))
        result = run_tqnode("init", self.bbs)
        self.assertEqual(result.returncode, 0, result.stderr)
        result = run_tqnode("user", "--bbs", self.bbs, "add", "Ada Lindqvist", "userLocation=Bergen",
                            "securityLevel=80", "dailySecs=2400", "sysopAvailable=0", password=ADA_PASSWORD)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.server = None

    def start(self, *extra, pacing="on", env_extra=None):
        env = dict(os.environ, HOSTPC_LINE_PACING=pacing, **(env_extra or {}))
        served = Server(TQNODE, self.bbs, "--door", TQSTATS, *extra, env=env)
        self.server, self.port, self.web_port, self.ssh_port = served.proc, served.port, served.web_port, served.ssh_port

    def tearDown(self):
        if self.server:
            stop_server(self.server)
        self.tmp.cleanup()

    def log_lines(self):
        return read_sessions(self.bbs)

    def wait_for_log(self, count, timeout=SESSION_TIMEOUT):
        lines = wait_for_sessions(self.bbs, count, timeout)
        if len(lines) < count:
            self.fail("only %d session log lines" % len(lines))
        return lines

    def stop_for_summary(self):
        """Stops the server and returns the line that sums up the calls in
        which no name was tried (they have no line of their own), as a dict
        of its fields; None when there is none."""
        stop_server(self.server)
        self.server = None
        summaries = [row for row in self.log_lines() if "calls" in row]
        self.assertLessEqual(len(summaries), 1, summaries)
        return summaries[0] if summaries else None

    def user(self, name):
        result = run_tqnode("user", "--bbs", self.bbs, "show", name, "--json")
        self.assertEqual(result.returncode, 0, result.stderr)
        return json.loads(result.stdout)

    def node_of(self, caller):
        """The node the server gave the caller once logged in."""
        self.assertTrue(caller.read_until(rb"You are on node \d+"), bytes(caller.text))
        return int(re.search(rb"You are on node (\d+)", caller.text).group(1))


class ServeTest(ServeCase):
    def test_three_callers_at_once(self):
        self.start()
        ada, guest, quitter = Caller(self.port), Caller(self.port), Caller(self.port)
        callers = [ada, guest, quitter]
        for c in callers:
            self.addCleanup(c.close)
        ada.log_in(b"ada lindqvist", ADA_PASSWORD)
        guest.log_in(b"")
        quitter.log_in(b"GUEST")  # the guest by name
        self.assertEqual(sorted(self.node_of(c) for c in callers), [1, 2, 3])

        # The quitter hangs up as soon as the screen starts.
        self.assertTrue(quitter.read_until(rb"\x1b\["), bytes(quitter.text))
        quitter.close()

        finished = {}

        def finish(name, caller):
            finished[name] = caller.read_to_hangup()

        threads = [threading.Thread(target=finish, args=(n, c)) for n, c in [("ada", ada), ("guest", guest)]]
        for t in threads:
            t.start()
        for t in threads:
            t.join(SESSION_TIMEOUT + 5)
        self.assertEqual(finished, {"ada": True, "guest": True})

        # Each got its own statistics: location and the banner of its record.
        self.assertIn(b"Bergen", ada.text)
        self.assertIn(b"Sysop Is Not Available", ada.text)
        self.assertIn(b"Somewhere", guest.text)
        self.assertIn(b"Sysop Is Available", guest.text)

        # The time left the caller is told is what the user base keeps.
        told = re.search(rb"You have (\d+) minutes and (\d+) seconds left", ada.text)
        self.assertTrue(told, bytes(ada.text[-300:]))
        left = int(told.group(1)) * 60 + int(told.group(2))
        record = self.user("Ada Lindqvist")
        self.assertEqual(record["timeLeftSecs"], left)
        self.assertTrue(2400 - 30 <= left <= 2400, left)  # a new day starts with dailySecs
        self.assertEqual(record["timesOn"], 1)
        self.assertEqual(self.user("Guest")["timesOn"], 2)

        lines = {json.loads(l["user"]): l for l in self.wait_for_log(3) if l["user"] != '"Guest"'}
        lines_all = self.log_lines()
        self.assertEqual(len(lines_all), 3)
        ada_line = lines["Ada Lindqvist"]
        self.assertEqual(ada_line["ended"], "normal")
        self.assertEqual(int(ada_line["node"]), self.node_of(ada))
        self.assertGreater(int(ada_line["out"]), 1000)
        ends = sorted(l["ended"] for l in lines_all if l["user"] == '"Guest"')
        self.assertEqual(ends[0], "carrier-lost" if "carrier-lost" in ends else "hung-up", ends)
        self.assertIn("normal", ends)

        # Still serving, and node 1 is free again.
        again = Caller(self.port)
        self.addCleanup(again.close)
        again.log_in(b"")
        self.assertEqual(self.node_of(again), 1)
        self.assertTrue(again.read_to_hangup())
        self.assertIn(b"Goodbye", again.text)

    def test_utf8_terminal_gets_utf8_and_capture_keeps_cp437(self):
        run_tqnode("user", "--bbs", self.bbs, "set", "Ada Lindqvist", "captureOn=1")
        self.start(pacing="off")
        caller = Caller(self.port, terminal="xterm-256color")
        self.addCleanup(caller.close)
        caller.log_in(b"Ada Lindqvist", ADA_PASSWORD)
        self.assertTrue(caller.read_to_hangup())
        screen = bytes(caller.text).decode("utf-8")  # strict: every byte is UTF-8
        self.assertIn("\u2591\u2592\u2593\u2588", screen)  # the shade blocks of the banner line
        with open(os.path.join(self.bbs, "TQCAP1.CAP"), "rb") as f:
            self.assertIn(b"\xb0\xb1\xb2\xdb", f.read())

    def test_syncterm_gets_cp437(self):
        self.start(pacing="off")
        caller = Caller(self.port, terminal="syncterm")
        self.addCleanup(caller.close)
        caller.log_in(b"")
        self.assertTrue(caller.read_to_hangup())
        self.assertIn(b"\xb0\xb1\xb2\xdb", caller.text)

    def test_a_caller_at_the_prompt_holds_no_node(self):
        self.start("--nodes", "1", "--login-timeout", "2")
        first = Caller(self.port)
        self.addCleanup(first.close)
        self.assertTrue(first.read_until(rb"Name: "))
        second = Caller(self.port)
        self.addCleanup(second.close)
        second.log_in(b"")
        self.assertEqual(self.node_of(second), 1)
        self.assertTrue(first.read_to_hangup(timeout=10))  # said nothing: timed out
        self.assertIn(b"Time is up", first.text)
        self.assertTrue(second.read_to_hangup())
        self.assertEqual([(l["node"], l["ended"]) for l in self.wait_for_log(1)], [("1", "normal")])
        # The caller who never tried a name has no line of its own: it is
        # counted in the summary.
        summary = self.stop_for_summary()
        self.assertEqual((summary["calls"], summary["ended"], summary["login"]), ("1", "login-timeout:1", "none"))

    def test_caller_typing_without_end_does_not_grow_the_server(self):
        self.start()
        flooder = Caller(self.port)
        self.addCleanup(flooder.close)
        flooder.log_in(b"")
        self.assertTrue(flooder.read_until(rb"\x1b\["))  # the door runs; it reads no keys
        before = rss_kib(self.server.pid)
        block, sent = b"x" * 65536, 0
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline and sent < 64 * 1024 * 1024:
            _, writable, _ = select.select([], [flooder.sock], [], 0.1)
            if writable:
                try:
                    sent += flooder.sock.send(block)
                except BlockingIOError:
                    pass
                except (BrokenPipeError, ConnectionResetError):
                    break  # the door has ended and the server hung up
        grown = rss_kib(self.server.pid) - before
        self.assertGreater(sent, 0)
        self.assertLess(grown, 8 * 1024, "server grew %d KiB after %d bytes typed" % (grown, sent))
        other = Caller(self.port)
        self.addCleanup(other.close)
        other.log_in(b"")
        self.assertTrue(other.read_to_hangup())
        self.assertIn(b"Goodbye", other.text)

    def test_no_time_left(self):
        run_tqnode("user", "--bbs", self.bbs, "set", "Ada Lindqvist", "timeLeftSecs=0",
                   "lastCallDay=" + time.strftime("%Y-%m-%d"))
        self.start()
        caller = Caller(self.port)
        self.addCleanup(caller.close)
        caller.log_in(b"Ada Lindqvist", ADA_PASSWORD)
        self.assertTrue(caller.read_to_hangup(timeout=10))
        self.assertIn(b"no time left", caller.text)
        self.assertNotIn(b"\x1b[", caller.text[caller.text.index(b"Password: "):])  # no door ran
        self.assertEqual(self.wait_for_log(1)[0]["ended"], "no-time-left")


if __name__ == "__main__":
    unittest.main(verbosity=2)
