#!/usr/bin/env python3
"""tqnode serve keeps no password after it has been checked: a caller on
telnet, one in a browser and one over SSH (OpenSSH's client in tmux, when
there is one) each type two wrong passwords and then the right one, run the
door and hang up; then the server's whole memory is read
(/proc/PID/mem) and none of the passwords is in it. The server writes no
core file (RLIMIT_CORE 0) and is not dumpable: another process of the same
user cannot read its memory, root (as this test runs in CI) still can.

Needs TQNODE and TQSTATS. Loopback only; every wait is bounded.
"""
import os
import re
import resource
import secrets
import sys
import tempfile
import types
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import screens  # noqa: E402

HAVE_WSPROTO = screens.reexec_for("wsproto")

from test_serve import ADA_PASSWORD, Caller, ServeCase  # noqa: E402
from test_serve_web import WebSocketCaller  # noqa: E402
from test_screen_ssh import SSH, SSH_KEYGEN, TMUX, TmuxSsh  # noqa: E402


def memory_regions(pid):
    """(start, end, name) of every readable mapping of the process."""
    regions = []
    with open("/proc/%d/maps" % pid) as f:
        for line in f:
            fields = line.split()
            if "r" not in fields[1] or (len(fields) > 5 and fields[5] in ("[vvar]", "[vsyscall]")):
                continue
            start, end = (int(x, 16) for x in fields[0].split("-"))
            regions.append((start, end, fields[5] if len(fields) > 5 else "(anonymous)"))
    return regions


CHUNK = 64 << 20
LARGEST = 1 << 30  # bigger mappings are reservations and sanitizer shadow, never the heap or a stack


def where_in_memory(pid, needles):
    """For each needle (bytes), the mappings of the process that hold it."""
    found = {needle: [] for needle in needles}
    overlap = max(len(n) for n in needles) - 1
    fd = os.open("/proc/%d/mem" % pid, os.O_RDONLY)
    try:
        for start, end, name in memory_regions(pid):
            if end - start > LARGEST:
                continue
            for at in range(start, end, CHUNK):
                try:
                    data = os.pread(fd, min(CHUNK + overlap, end - at), at)
                except OSError:
                    continue  # a guard page or the like
                for needle in needles:
                    for match in re.finditer(re.escape(needle), data):
                        if match.start() < CHUNK:  # the overlap is the next chunk's
                            found[needle].append("%s+%#x" % (name, at - start + match.start()))
    finally:
        os.close(fd)
    return found


class SecretsTest(ServeCase):
    @unittest.skipUnless(HAVE_WSPROTO, "wsproto not available")
    def test_no_password_is_left_in_the_servers_memory_after_the_calls(self):
        # Core files allowed as far as they can be, so that the server's own
        # limit shows.
        soft, hard = resource.getrlimit(resource.RLIMIT_CORE)
        resource.setrlimit(resource.RLIMIT_CORE, (hard, hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_CORE, (soft, hard))
        self.start("--web", "127.0.0.1:0", "--ssh", "127.0.0.1:0", pacing="off")
        typed = []

        def guesses():
            wrong = ["Wrong-%s-guess" % secrets.token_hex(6) for _ in range(2)]
            typed.extend(wrong)
            return wrong + [ADA_PASSWORD]

        # Over SSH first: what the telnet and browser callers leave comes last.
        calls = 2
        if TMUX and SSH and SSH_KEYGEN:
            with tempfile.TemporaryDirectory() as root:
                terminal = TmuxSsh(root, types.SimpleNamespace(bbs=self.bbs, ssh_port=self.ssh_port), "Ada Lindqvist",
                                   "-o", "PubkeyAuthentication=no", "-o", "PreferredAuthentications=password")
                try:
                    for n, password in enumerate(guesses()):
                        terminal.wait_for("password:", n + 1)
                        terminal.type(password)
                    terminal.wait_for("Goodbye!")
                finally:
                    terminal.close()
            calls += 1
        caller = Caller(self.port)
        self.addCleanup(caller.close)
        for password in guesses():
            # The prompt after the last answer (or the first one).
            self.assertTrue(caller.read_until(rb"Name: ", since=max(0, caller.text.rfind(b"Login incorrect"))),
                            bytes(caller.text)[-200:])
            mark = len(caller.text)
            caller.send(b"Ada Lindqvist\r\n")
            self.assertTrue(caller.read_until(rb"Password: ", since=mark), bytes(caller.text)[-200:])
            caller.send(password.encode() + b"\r\n")
            self.assertTrue(caller.read_until(rb"(Login incorrect|You are on node)", since=mark),
                            bytes(caller.text)[-200:])
        self.assertTrue(caller.read_to_hangup(), bytes(caller.text)[-200:])
        self.assertIn(b"seconds left. Goodbye!", caller.text)

        browser = WebSocketCaller(self.web_port)
        self.addCleanup(browser.close)
        for password in guesses():
            self.assertTrue(browser.read_until(b"Name: "), bytes(browser.received)[-200:])
            browser.type("Ada Lindqvist\r")
            self.assertTrue(browser.read_until(b"Password: "), bytes(browser.received)[-200:])
            browser.received.clear()
            browser.type(password + "\r")
            self.assertTrue(browser.read_until(b"Login incorrect" if password != ADA_PASSWORD else b"You are on node"),
                            bytes(browser.received)[-200:])
        self.assertTrue(browser.read_to_end(), bytes(browser.received)[-200:])
        self.assertIn(b"seconds left. Goodbye!", browser.received)
        self.assertEqual([row["login"] for row in self.wait_for_log(calls)], ["password"] * calls)

        pid = self.server.pid
        try:
            found = where_in_memory(pid, [p.encode() for p in typed + [ADA_PASSWORD]])
        except PermissionError:
            # Not root: the server is not dumpable, so its memory is closed
            # to this process of its own user, which is the other half of it.
            self.assertNotEqual(os.geteuid(), 0)
        else:
            self.assertEqual({p.decode(): where for p, where in found.items() if where}, {})
        with open("/proc/%d/limits" % pid) as f:
            core = [line.split() for line in f if line.startswith("Max core file size")][0]
        self.assertEqual(core[4], "0", "core files are on: %s" % core)


if __name__ == "__main__":
    unittest.main(verbosity=2)
