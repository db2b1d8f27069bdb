#!/usr/bin/env python3
"""Who a caller is, and keeping guessers out: tqnode serve behind a trusted
proxy (PROXY protocol v1 and v2 on the telnet and SSH listeners,
X-Forwarded-For on the web) logs and limits each caller by its own address,
while a caller not behind a trusted proxy cannot claim another's; the
address filter file refuses a listed network before any prompt and is read
again when it changes; an address with too many wrong logins is banned for
a while; the WebSocket opens only from the page's own origin (or one the
sysop lists); every wrong login is a line the shipped fail2ban filter finds.

All callers are on loopback, from different addresses of 127/8; the proxy
is 127.0.0.1. Needs TQNODE, TQSTATS; ssh and ssh-keygen for the SSH proxy,
wsproto for the web, fail2ban-regex for the log.
"""
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fail2ban_check  # noqa: E402
import screens  # noqa: E402
import test_serve_web as web  # noqa: E402

TQNODE = os.environ.get("TQNODE", "tqnode")
TQSTATS = os.environ.get("TQSTATS", "tqstats")
SSH, SSH_KEYGEN = shutil.which("ssh"), shutil.which("ssh-keygen")
TIMEOUT = 30
TOO_MANY = b"Too many calls from your address are logging in."
FILTERED = b"This BBS takes no calls from your address."
BANNED = b"Too many wrong logins have come from your address."
USER, PASSWORD = "Eve", "eve's password"


def proxy_v1(host, port=40000):
    family = "TCP6" if ":" in host else "TCP4"
    to = "::1" if ":" in host else "127.0.0.1"
    return ("PROXY %s %s %s %d 23\r\n" % (family, host, to, port)).encode()


def proxy_v2(host, port=40000):
    signature = b"\r\n\r\n\x00\r\nQUIT\n"
    if ":" in host:
        body = socket.inet_pton(socket.AF_INET6, host) + socket.inet_pton(socket.AF_INET6, "::1")
        family = 0x21
    else:
        body = socket.inet_aton(host) + socket.inet_aton("127.0.0.1")
        family = 0x11
    body += struct.pack("!HH", port, 23) + b"\x03\x00\x04zzzz"  # and a TLV (a CRC32C), skipped
    return signature + bytes([0x21, family]) + struct.pack("!H", len(body)) + body


class Line:
    """A raw telnet caller (the server's negotiation is simply read past)."""

    def __init__(self, port, source="127.0.0.1", first=b""):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT, source_address=(source, 0))
        self.received = b""
        self.closed = False
        if first:
            self.sock.sendall(first)

    def read_until(self, text, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while text not in self.received and not self.closed and time.monotonic() < deadline:
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                break
            except ConnectionResetError:
                chunk = b""
            self.received += chunk
            self.closed = not chunk
        return text in self.received

    def type(self, text):
        self.sock.sendall(text.encode("utf-8"))

    def close(self):
        self.sock.close()


class Guarded(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tqserve-guard-")
        cls.bbs = screens.make_bbs(TQNODE, cls.tmp)
        screens.run_tqnode(TQNODE, "user", "--bbs", cls.bbs, "add", USER, password=PASSWORD)
        cls.filter = os.path.join(cls.bbs, "refused-addresses")
        with open(cls.filter, "w") as f:
            f.write("# the sysop's list\n127.0.0.3\n203.0.113.0/24   # a network\n2001:db8::/32\n")
        # The proxies as a sysop lists them in the BBS's settings.
        with open(os.path.join(cls.bbs, "serve.conf"), "a") as f:
            f.write("trusted-proxy = 10.0.0.0/8, 127.0.0.1\n")
        cls.server = screens.Server(TQNODE, cls.bbs, "--door", TQSTATS, "--ssh", "127.0.0.1:0", "--web", "127.0.0.1:0",
                                    "--max-logins-per-address", "1", "--ban-after", "2",
                                    "--web-origin", "https://bbs.example.org")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def line(self, source="127.0.0.1", first=b""):
        line = Line(self.server.port, source, first)
        self.addCleanup(line.close)
        return line

    def logged(self, host):
        """Whether a call from `host` has its line in the session log (a
        call in which no name was tried has none: the callers log in as the
        guest first)."""
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            if any(r.get("peer", "").rsplit(":", 1)[0] == host for r in self.server.sessions()):
                return True
            time.sleep(0.05)
        return False

    def hang_up_and_find(self, line, peer_prefix):
        line.type("\r\n")  # the guest: a call with a line of its own
        line.read_until(b"You are on node")
        line.close()
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            if any(r.get("peer", "").startswith(peer_prefix) for r in self.server.sessions()):
                return True
            time.sleep(0.05)
        return False

    def test_proxy_header_gives_the_callers_address_to_logs_and_limits(self):
        for i, (name, header, claimed) in enumerate((("v1", proxy_v1, "198.51.100.1"), ("v2", proxy_v2, "198.51.100.2"),
                                                     ("v2, IPv6", proxy_v2, "2001:db9::5"))):
            with self.subTest(name):
                first = self.line(first=header(claimed))
                self.assertTrue(first.read_until(b"Name: "), first.received)
                # One at the prompt per address: another caller behind the
                # same proxy gets in, a second from the claimed address not.
                other = self.line(first=header("198.51.100.%d" % (90 + i)))
                self.assertTrue(other.read_until(b"Name: "), other.received)
                again = self.line(first=header(claimed, 40001))
                self.assertTrue(again.read_until(TOO_MANY), again.received)
                other.close()
                self.assertTrue(self.hang_up_and_find(first, claimed + ":40000"), self.server.sessions())

    def test_a_header_from_anyone_else_is_only_typing(self):
        line = self.line("127.0.0.2", proxy_v1("198.51.100.50"))
        # The header is a name typed (no user's: asked a password as any name is).
        self.assertTrue(line.read_until(b"Password: "), line.received)
        self.assertTrue(self.hang_up_and_find(line, "127.0.0.2:"))
        self.assertFalse(any(r["peer"].startswith("198.51.100.50") for r in self.server.sessions()))

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.server.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime + stime

    def test_a_header_in_pieces_is_waited_for_without_spinning(self):
        header = proxy_v1("198.51.100.60")
        line = self.line(first=header[:10])
        before = self.cpu_seconds()
        time.sleep(2)
        # Woken for every turn while the part lies in the socket, the loop
        # would use most of those two seconds.
        self.assertLess(self.cpu_seconds() - before, 0.5)
        line.sock.sendall(header[10:])
        self.assertTrue(line.read_until(b"Name: "), line.received)

    def test_health_checks_between_callers_keep_no_caller_waiting(self):
        # A balancer's health checks (connect, close) free descriptors that
        # the callers connecting right after them get again, often in the
        # same turn of the loop.
        for round_ in range(3):
            checks = [socket.create_connection(("127.0.0.1", self.server.port), timeout=TIMEOUT) for _ in range(20)]
            time.sleep(0.3)  # taken in, waiting for their headers
            # All of it while the server is stopped, so that its next turn
            # finds the checks gone and the callers waiting, in that order.
            os.kill(self.server.pid, signal.SIGSTOP)
            try:
                for check in checks:
                    check.close()
                lines = [self.line(first=proxy_v1("198.51.%d.%d" % (101 + round_, i))) for i in range(20)]
            finally:
                os.kill(self.server.pid, signal.SIGCONT)
            for i, line in enumerate(lines):
                with self.subTest(round=round_, caller=i):
                    self.assertTrue(line.read_until(b"Name: ", timeout=3), line.received)
            for line in lines:
                line.close()

    def test_the_trusted_proxy_must_send_its_header(self):
        line = self.line(first=b"\r\n")
        self.assertFalse(line.read_until(b"Name: ", timeout=10))
        self.assertTrue(line.closed)

    def test_the_filter_file_refuses_at_once_and_is_read_again_when_it_changes(self):
        cases = [("a listed address", "127.0.0.3", b""), ("behind the proxy, a listed network", "127.0.0.1",
                                                          proxy_v2("203.0.113.77")),
                 ("behind the proxy, an IPv6 network", "127.0.0.1", proxy_v1("2001:db8:1::9"))]
        for name, source, first in cases:
            with self.subTest(name):
                line = self.line(source, first)
                started = time.monotonic()
                line.read_until(b"Name: ", timeout=5)
                self.assertTrue(line.closed, line.received)
                self.assertIn(FILTERED, line.received)
                self.assertNotIn(b"Name: ", line.received)
                self.assertLess(time.monotonic() - started, 2)
        with open(self.filter + ".new", "w") as f:
            f.write("203.0.113.0/24\n")
        os.replace(self.filter + ".new", self.filter)
        deadline = time.monotonic() + 10
        while True:
            line = self.line("127.0.0.3")
            if line.read_until(b"Name: ", timeout=5) or time.monotonic() > deadline:
                break
        self.assertIn(b"Name: ", line.received, "127.0.0.3 still refused after the file changed")

    def test_wrong_logins_bring_a_ban_and_fail2ban_finds_each(self):
        line = self.line("127.0.0.5")
        for attempt in range(2):
            self.assertTrue(line.read_until(b"Name: "), line.received)
            line.received = b""
            line.type(USER + "\r")
            self.assertTrue(line.read_until(b"Password: "), line.received)
            line.type("wrong %d\r" % attempt)
            self.assertTrue(line.read_until(b"Login incorrect."), line.received)
        banned = self.line("127.0.0.5")
        banned.read_until(b"Name: ", timeout=5)
        self.assertIn(BANNED, banned.received)
        self.assertTrue(banned.closed)
        elsewhere = self.line("127.0.0.6")
        self.assertTrue(elsewhere.read_until(b"Name: "), elsewhere.received)
        log = os.path.join(self.bbs, "failed-logins.log")
        with open(log) as f:
            ours = [l for l in f if "address=127.0.0.5 " in l]
        self.assertEqual(len(ours), 2, ours)
        self.assertTrue(all('why=wrong-password via=telnet' in l for l in ours), ours)
        if fail2ban_check.FAIL2BAN_REGEX:
            fail2ban_check.check(self, log)

    @unittest.skipUnless(SSH and SSH_KEYGEN, "OpenSSH's client not available")
    def test_an_ssh_caller_behind_the_proxy(self):
        relay = os.path.join(self.tmp, "relay.py")
        with open(relay, "w") as f:
            f.write("import os, socket, sys, threading\n"
                    "s = socket.create_connection(('127.0.0.1', %d))\n"
                    "s.sendall(bytes.fromhex(%r))\n"
                    "def up():\n"
                    "    while True:\n"
                    "        b = os.read(0, 65536)\n"
                    "        if not b: s.shutdown(socket.SHUT_WR); return\n"
                    "        s.sendall(b)\n"
                    "threading.Thread(target=up, daemon=True).start()\n"
                    "while True:\n"
                    "    b = s.recv(65536)\n"
                    "    if not b: break\n"
                    "    os.write(1, b)\n" % (self.server.ssh_port, proxy_v2("192.0.2.44", 40444).hex()))
        key = os.path.join(self.tmp, "id_ed25519")
        subprocess.run([SSH_KEYGEN, "-q", "-t", "ed25519", "-N", "", "-f", key], check=True, timeout=30)
        screens.run_tqnode(TQNODE, "user", "--bbs", self.bbs, "key", "add", screens.NAME, key + ".pub")
        result = subprocess.run(
            [SSH, "-F", "/dev/null", "-tt", "-o", "ProxyCommand=%s %s" % (sys.executable, relay), "-o",
             "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-i", key,
             "-o", "IdentitiesOnly=yes", "-o", "PasswordAuthentication=no", "-l", screens.NAME, "127.0.0.1"],
            stdin=subprocess.PIPE, capture_output=True, timeout=60)
        self.assertIn(b"Goodbye!", result.stdout, result.stderr)
        rows = [r for r in self.server.sessions() if r["peer"] == "192.0.2.44:40444"]
        self.assertEqual([(r["login"], r["ended"]) for r in rows], [("key", "normal")], self.server.sessions())

    @unittest.skipUnless(web.HAVE_WSPROTO, "wsproto not available")
    def test_web_forwarded_for_and_origin(self):
        port = self.server.web_port
        own = ("origin", "http://127.0.0.1:%d" % port)
        cases = [
            ("the page's own origin, behind the proxy", "127.0.0.1",
             [own, ("X-Forwarded-For", "10.0.0.9, 198.51.100.70")], True, "198.51.100.70"),
            ("a listed origin; the proxy's own hop skipped", "127.0.0.1",
             [("origin", "https://BBS.example.org/"), ("X-Forwarded-For", "198.51.100.71, 127.0.0.1")], True,
             "198.51.100.71"),
            ("X-Forwarded-For from anyone else is ignored", "127.0.0.7",
             [own, ("X-Forwarded-For", "198.51.100.72")], True, "127.0.0.7"),
            ("no origin: no browser", "127.0.0.8", [], True, "127.0.0.8"),
            ("another site's page", "127.0.0.9", [("origin", "https://evil.example")], False, None),
            ("the page's host on another scheme", "127.0.0.10", [("origin", "https://127.0.0.1:%d" % port)], False,
             None),
            ("a filtered browser behind the proxy", "127.0.0.1", [own, ("X-Forwarded-For", "203.0.113.5")], False,
             None),
        ]
        for name, source, headers, accepted, logged in cases:
            with self.subTest(name):
                caller = web.WebSocketCaller(port, source, headers)
                self.addCleanup(caller.close)
                if not accepted:
                    caller.read_to_end()
                    self.assertFalse(caller.accepted)
                    self.assertEqual(caller.rejected, 403)
                    continue
                self.assertTrue(caller.read_until(b"Name: "), bytes(caller.received))
                caller.type("\r")  # the guest: a call with a line of its own
                self.assertTrue(caller.read_until(b"You are on node"), bytes(caller.received))
                caller.close()
                self.assertTrue(self.logged(logged), self.server.sessions())


if __name__ == "__main__":
    unittest.main()
