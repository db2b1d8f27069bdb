#!/usr/bin/env python3
"""tqnode serve letting callers in while others crowd it: silent
connections from many addresses (127.1.x.y: all of 127/8 is the loopback)
fill the places at the prompts, for telnet, for the page's WebSocket and
for the page itself, and an honest caller from another address still gets
in, each time in the place of the quietest of the crowd, whose address may
then not push anyone out in turn; a caller who types nothing is hung up
after a short first wait; one address gets only so many nodes, guests
fewer.

Needs TQNODE and TQSTATS. Loopback only; every wait is bounded.
"""
import os
import select
import socket
import stat
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import screens  # noqa: E402

HAVE_WSPROTO = screens.reexec_for("wsproto")

from test_serve import ADA_PASSWORD, Caller, ServeCase, run_tqnode  # noqa: E402
from test_serve_web import WebSocketCaller, http, status  # noqa: E402

PLACES, PER_ADDRESS = 64, 4  # the server's defaults
HONEST = "127.0.9.1"


def crowd_address(i):
    return "127.1.0.%d" % (1 + i)


def silent_crowd(port, opening=b""):
    """PLACES connections, PER_ADDRESS from each of 16 addresses, that say
    nothing after `opening` (a WebSocket's request, or nothing at all)."""
    socks = []
    for i in range(PLACES):
        sock = socket.create_connection(("127.0.0.1", port), timeout=10,
                                        source_address=(crowd_address(i // PER_ADDRESS), 0))
        if opening:
            sock.sendall(opening)
        socks.append(sock)
    return socks


def websocket_request(port):
    return ("GET /line HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" % port).encode()


class AdmissionCase(ServeCase):
    def crowd_gone(self, crowd, timeout=0.5):
        """The members of the crowd (by index) that the server closes within
        `timeout` seconds, each with what it told them before."""
        said, gone = {}, {}
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            ready, _, _ = select.select([s for s in crowd if crowd.index(s) not in gone], [], [],
                                        max(0, deadline - time.monotonic()))
            for sock in ready:
                i = crowd.index(sock)
                try:
                    chunk = sock.recv(65536)
                except ConnectionResetError:
                    chunk = b""
                if chunk:
                    said[i] = said.get(i, b"") + chunk
                else:
                    gone[i] = said.get(i, b"")
        return gone

    def wait_for_crowd(self, crowd, said):
        """Until every member of the crowd has its welcome (`said`): the
        server has taken them all."""
        for sock in crowd:
            sock.settimeout(10)
            seen = b""
            while said not in seen:
                chunk = sock.recv(65536)
                self.assertTrue(chunk, "the server closed one of the crowd at once: %r" % seen)
                seen += chunk


class LockOutTest(AdmissionCase):
    def test_a_silent_crowd_on_the_telnet_port_gives_way_to_a_caller_who_acts(self):
        self.start("--door", "/bin/true")
        crowd = silent_crowd(self.port)
        for sock in crowd:
            self.addCleanup(sock.close)
        self.wait_for_crowd(crowd, b"Name: ")

        # The honest caller gets the prompt at once; the quietest of the
        # crowd (the first to come) made room for it.
        caller = Caller(self.port, source=HONEST)
        self.addCleanup(caller.close)
        self.assertTrue(caller.read_until(rb"Name: ", timeout=5), bytes(caller.text))
        gone = self.crowd_gone(crowd)
        self.assertEqual(list(gone), [0])
        self.assertIn(b"another caller needs this line", gone[0])

        # Its address comes back at once, and may not push anyone out (the
        # honest caller, who has typed nothing yet, least of all): turned away.
        again = Caller(self.port, source=crowd_address(0))
        self.addCleanup(again.close)
        self.assertTrue(again.read_to_hangup(timeout=10))
        self.assertIn(b"Too many callers are logging in just now", again.text)
        self.assertEqual(self.crowd_gone(crowd[1:]), {})
        caller.send(b"\r\n")
        self.assertEqual(self.node_of(caller), 1)

        # Its place is free again: that the held-back address may take.
        back = socket.create_connection(("127.0.0.1", self.port), timeout=10, source_address=(crowd_address(0), 0))
        self.addCleanup(back.close)
        self.wait_for_crowd([back], b"Name: ")
        # A second honest caller gets in as well, in the place of the next quietest.
        second = Caller(self.port, source="127.0.9.2")
        self.addCleanup(second.close)
        self.assertTrue(second.read_until(rb"Name: ", timeout=5), bytes(second.text))
        self.assertEqual(list(self.crowd_gone(crowd[1:])), [0])

    @unittest.skipUnless(HAVE_WSPROTO, "wsproto not available")
    def test_browsers_and_telnet_callers_have_places_of_their_own(self):
        self.start("--door", "/bin/true", "--web", "127.0.0.1:0")
        browsers = silent_crowd(self.web_port, websocket_request(self.web_port))
        for sock in browsers:
            self.addCleanup(sock.close)
        self.wait_for_crowd(browsers, b"Name: ")
        # A telnet caller takes none of theirs.
        caller = Caller(self.port, source=HONEST)
        self.addCleanup(caller.close)
        caller.log_in(b"")
        self.assertEqual(self.node_of(caller), 1)
        self.assertEqual(self.crowd_gone(browsers), {})
        # A browser caller gets in in the place of the quietest of them.
        browser = WebSocketCaller(self.web_port, source="127.0.9.2")
        self.addCleanup(browser.close)
        self.assertTrue(browser.read_until(b"Name: "), bytes(browser.received))
        self.assertEqual(list(self.crowd_gone(browsers)), [0])

    @unittest.skipUnless(HAVE_WSPROTO, "wsproto not available")
    def test_silent_connections_to_the_page_give_way_to_a_browser_that_asks(self):
        self.start("--door", "/bin/true", "--web", "127.0.0.1:0")
        crowd = silent_crowd(self.web_port)
        for sock in crowd:
            self.addCleanup(sock.close)
        time.sleep(0.5)  # taken in by the server
        answer = http(self.web_port, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", source=HONEST)
        self.assertEqual(status(answer), 200, answer[:200])
        self.assertEqual(list(self.crowd_gone(crowd)), [0])

    def test_a_caller_who_types_nothing_gets_only_the_first_wait(self):
        self.start("--door", "/bin/true", "--first-key-timeout", "1")
        silent, typing = Caller(self.port), Caller(self.port)
        for c in (silent, typing):
            self.addCleanup(c.close)
            self.assertTrue(c.read_until(rb"Name: "))
        typing.send(b"A")
        self.assertTrue(silent.read_to_hangup(timeout=10))
        self.assertIn(b"Time is up for logging in", silent.text)
        # The one who typed has the whole login's time (60 s).
        self.assertFalse(typing.read_to_hangup(timeout=2))
        typing.send(b"da Lindqvist\r\n")
        self.assertTrue(typing.read_until(rb"Password: "))


class DoorsPerAddressTest(AdmissionCase):
    def long_door(self):
        """A door that stays until its line closes."""
        door = os.path.join(self.tmp.name, "waiting-door")
        with open(door, "w") as f:
            f.write("#!/bin/sh\nexec cat <&3 >/dev/null\n")
        os.chmod(door, stat.S_IRWXU)
        return door

    def test_one_address_gets_only_so_many_nodes_and_guests_fewer(self):
        result = run_tqnode("user", "--bbs", self.bbs, "add", "Bo Berg", password="Bo-password-1")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.start("--door", self.long_door(), "--max-doors-per-address", "3")
        cases = [  # (who, from, password, gets a node, what it is told)
            (b"", "127.0.0.1", None, True, None),
            (b"", "127.0.0.1", None, True, None),
            (b"", "127.0.0.1", None, False, b"Sorry, 2 calls from your address as the guest may be on the BBS at once"),
            (b"Ada Lindqvist", "127.0.0.1", ADA_PASSWORD, True, None),
            (b"Bo Berg", "127.0.0.1", "Bo-password-1", False, b"Sorry, 3 calls from your address may be on the BBS"),
            (b"", "127.0.0.2", None, True, None),
        ]
        for who, source, password, gets_node, told in cases:
            with self.subTest(who=who, source=source):
                caller = Caller(self.port, source=source)
                self.addCleanup(caller.close)
                caller.log_in(who, password)
                if gets_node:
                    self.node_of(caller)
                else:
                    self.assertTrue(caller.read_to_hangup(timeout=20), bytes(caller.text))
                    self.assertIn(told, bytes(caller.text))
        refused = [row for row in self.wait_for_log(2) if row["ended"] == "address-busy"]
        self.assertEqual([(row["node"], row["login"]) for row in refused], [("0", "guest"), ("0", "password")])


if __name__ == "__main__":
    unittest.main(verbosity=2)
