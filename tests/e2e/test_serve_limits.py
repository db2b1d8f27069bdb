#!/usr/bin/env python3
"""tqnode serve facing callers who do not play along: flooders that never
read their output, at the prompt and during a door, on telnet and in a
browser; a crowd of silent connections from one address; a caller who
half-closes after typing.

Needs TQNODE and TQSTATS. Every wait is bounded; memory is read from
/proc/PID/status while the flood runs.
"""
import os
import select
import socket
import stat
import struct
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import screens  # noqa: E402

HAVE_WSPROTO = screens.reexec_for("wsproto")

from test_serve import ADA_PASSWORD, Caller, ServeCase, rss_kib, stop_server  # noqa: E402

IAC, DO = 255, 253
FLOOD_LIMIT = 90  # seconds a flooder may go on before the test gives up on its hang-up
STALL = 2         # --stall-timeout of these servers


def flood(sock, payload, seconds):
    """Sends `payload` again and again, never reading. True once the server
    has hung up (a send fails)."""
    sock.setblocking(False)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            sock.send(payload)
        except BlockingIOError:
            select.select([], [sock], [], 0.05)
        except (BrokenPipeError, ConnectionResetError):
            return True
    return False


class LimitsCase(ServeCase):
    def echo_door(self):
        """A door that sends back everything typed, as fast as it comes."""
        door = os.path.join(self.tmp.name, "echo-door")
        with open(door, "w") as f:
            f.write("#!/bin/sh\nexec cat <&3 >&3\n")
        os.chmod(door, stat.S_IRWXU)
        return door


class FloodTest(LimitsCase):
    def test_flooders_that_never_read_are_hung_up_and_memory_stays_bounded(self):
        # In the sanitizer build, freed memory waits in AddressSanitizer's
        # quarantine (256 MB) before it is used again; without it the
        # server's resident memory is its own again.
        asan = os.environ.get("ASAN_OPTIONS", "")
        self.start("--door", self.echo_door(), "--stall-timeout", str(STALL),
                   env_extra={"ASAN_OPTIONS": asan + (":" if asan else "") + "quarantine_size_mb=0"})
        cases = [  # (name, logs in first, what it sends again and again)
            ("echo at the prompt", False, b"a\x08" * 2048),             # each pair echoes as 4 bytes
            ("IAC DO at the prompt", False, bytes([IAC, DO, 99]) * 1365),  # each answered with IAC WONT 99
            ("echo in the door", True, b"x" * 4096),                    # the door sends it all back
            ("IAC DO in the door", True, bytes([IAC, DO, 99]) * 1365),
        ]
        callers = []
        for name, in_door, _ in cases:
            # Small socket buffers of its own (any caller may choose them):
            # what the kernels hold for it fills at once, and the rest of the
            # flood meets the server's own limits.
            caller = Caller(self.port, buffers=8192)
            self.addCleanup(caller.close)
            if in_door:
                caller.log_in(b"")
                self.node_of(caller)
            else:
                self.assertTrue(caller.read_until(rb"Name: "))
            callers.append(caller)
        before = rss_kib(self.server.pid)
        hung_up, peak = {}, [before]

        def run(name, caller, payload):
            hung_up[name] = flood(caller.sock, payload, FLOOD_LIMIT)

        threads = [threading.Thread(target=run, args=(name, caller, payload))
                   for (name, _, payload), caller in zip(cases, callers)]
        for t in threads:
            t.start()
        while any(t.is_alive() for t in threads):
            peak.append(rss_kib(self.server.pid))
            time.sleep(0.05)
        for t in threads:
            t.join()
        self.assertEqual(hung_up, {name: True for name, _, _ in cases})
        grown = max(peak) - before
        self.assertLess(grown, 16 * 1024, "the server grew by %d KiB" % grown)
        ended = sorted(l["ended"] for l in self.wait_for_log(2) if l["login"] == "guest")
        self.assertEqual(len(ended), 2, ended)

        # Still serving.
        other = Caller(self.port)
        self.addCleanup(other.close)
        other.log_in(b"")
        self.assertEqual(self.node_of(other), 1)
        # The two at the prompt tried no name: they are summed up.
        self.assertEqual(self.stop_for_summary()["ended"], "output-stalled:2")


class BrowserFloodTest(LimitsCase):
    @unittest.skipUnless(HAVE_WSPROTO, "wsproto not available")
    def test_browsers_that_send_and_never_read_hold_what_telnet_callers_do(self):
        # The same flood from telnet callers and from browsers, each on a
        # server of its own: half at the prompt, half in a door that sends
        # all back, each sending as much as a browser's frame may carry.
        keys = b"a\x08" * 32768  # each pair echoed at the prompt as 4 bytes
        held = {wire: self.growth_per_caller(wire, keys) for wire in ("telnet", "browser")}
        # Before, a browser at the prompt held some 500 KiB, four times a
        # telnet caller. Under AddressSanitizer every allocation carries
        # guard zones, and a browser's messages are made of more of them
        # (about 1.7 times a telnet caller's there, 1.1 in the plain build).
        bound = 2.0 if self.sanitized else 1.5
        self.assertLess(held["browser"], bound * held["telnet"], "KiB a caller: %s" % held)

    def growth_per_caller(self, wire, keys):
        """KiB the server grew by a flooder, at most, until all were hung up."""
        from test_serve_web import WebSocketCaller
        from wsproto.frame_protocol import FrameProtocol
        asan = os.environ.get("ASAN_OPTIONS", "")
        self.start("--door", self.echo_door(), "--stall-timeout", str(STALL), "--web", "127.0.0.1:0",
                   "--max-logins-per-address", str(BROWSERS), "--max-doors-per-address", str(BROWSERS),
                   "--max-guest-doors-per-address", str(BROWSERS),
                   env_extra={"ASAN_OPTIONS": asan + (":" if asan else "") + "quarantine_size_mb=0"})
        payload = FrameProtocol(client=True, extensions=[]).send_data(keys, fin=True) if wire == "browser" else keys
        socks = []
        for i in range(BROWSERS):
            if wire == "browser":
                caller = WebSocketCaller(self.web_port)
                self.addCleanup(caller.close)
                self.assertTrue(caller.read_until(b"Name: "), bytes(caller.received))
                if i % 2:
                    caller.type("\r")
                    self.assertTrue(caller.read_until(b"You are on node"), bytes(caller.received))
            else:
                caller = Caller(self.port)
                self.addCleanup(caller.close)
                if i % 2:
                    caller.log_in(b"")
                    self.node_of(caller)
                else:
                    self.assertTrue(caller.read_until(rb"Name: "))
            socks.append(caller.sock)
        time.sleep(0.5)  # the doors have started
        with open("/proc/%d/maps" % self.server.pid) as f:
            self.sanitized = "libasan" in f.read()
        before = rss_kib(self.server.pid)
        peak, hung_up = [before], []
        threads = [threading.Thread(target=lambda s=s: hung_up.append(flood_whole(s, payload, FLOOD_LIMIT)))
                   for s in socks]
        for t in threads:
            t.start()
        while any(t.is_alive() for t in threads):
            peak.append(rss_kib(self.server.pid))
            time.sleep(0.05)
        self.assertEqual(hung_up, [True] * BROWSERS)
        stop_server(self.server)
        self.server = None
        return (max(peak) - before) / BROWSERS


BROWSERS = 16


def flood_whole(sock, payload, seconds):
    """As flood(), but never cutting `payload` (a browser's frame) short.
    True once the server has hung up."""
    sock.setblocking(False)
    view, at = memoryview(payload), 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            at = (at + sock.send(view[at:])) % len(payload)
        except BlockingIOError:
            select.select([], [sock], [], 0.05)
        except (BrokenPipeError, ConnectionResetError):
            return True
    return False


class CrowdTest(LimitsCase):
    def test_silent_connections_from_one_address_keep_no_one_else_out(self):
        self.start(pacing="off")
        crowd = []
        for _ in range(255):
            sock = socket.create_connection(("127.0.0.1", self.port), timeout=10)
            self.addCleanup(sock.close)
            crowd.append(sock)
        # One more from the same address is turned away at once, told why.
        extra = Caller(self.port)
        self.addCleanup(extra.close)
        self.assertTrue(extra.read_to_hangup(timeout=10))
        self.assertIn(b"Too many calls from your address", extra.text)

        caller = Caller(self.port, source="127.0.0.2")
        self.addCleanup(caller.close)
        caller.log_in(b"")
        self.assertEqual(self.node_of(caller), 1)
        self.assertTrue(caller.read_to_hangup())
        self.assertIn(b"Sysop Is Available", caller.text)  # the door ran to its end
        self.assertIn(b"seconds left. Goodbye!", caller.text)


class HashFloodTest(LimitsCase):
    def test_callers_who_hang_up_during_their_check_keep_no_one_out(self):
        # Each flooder types a user's name and a wrong password and resets
        # the connection as soon as the password prompt shows that both were
        # read, each time from another address (no slow-down applies). Their
        # checks still run, and count against the login limits until done:
        # otherwise they pile up behind the hashing threads, and a caller who
        # comes after them waits for all of them.
        self.start("--door", "/bin/true", "--max-logins", "4")
        deadline, attempt = time.monotonic() + 1.5, 0
        while time.monotonic() < deadline:
            attempt += 1
            sock = socket.socket()
            sock.bind(("127.0.1.%d" % (1 + attempt % 250), 0))
            sock.connect(("127.0.0.1", self.port))
            sock.sendall(b"Ada Lindqvist\r\nnot her password\r\n")
            sock.settimeout(10)
            seen = b""
            while b"Password: " not in seen:
                try:
                    chunk = sock.recv(4096)
                except ConnectionResetError:
                    chunk = b""
                if not chunk:
                    break  # turned away: too many at the prompts
                seen += chunk
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            sock.close()

        # A caller from elsewhere gets in at once (after the few checks the
        # limits let wait); it calls again while it is turned away.
        deadline = time.monotonic() + 20
        while True:
            caller = Caller(self.port, source="127.0.0.2")
            self.addCleanup(caller.close)
            self.assertTrue(caller.read_until(rb"(Name: |Too many)", timeout=10), bytes(caller.text))
            if b"Too many" not in caller.text:
                break
            self.assertLess(time.monotonic(), deadline, "turned away for 20 s")
            time.sleep(0.05)
        caller.send(b"Ada Lindqvist\r\n" + ADA_PASSWORD.encode() + b"\r\n")
        self.assertTrue(caller.read_until(rb"(You are on node|Login incorrect|Goodbye)",
                                          timeout=max(1, deadline - time.monotonic())),
                        "no answer to a good login %d flooders on" % attempt)
        self.assertIn(b"You are on node", caller.text)


class HalfCloseTest(LimitsCase):
    def test_a_caller_who_half_closes_after_enter_still_gets_the_door(self):
        self.start(pacing="off")
        caller = Caller(self.port)
        self.addCleanup(caller.close)
        caller.log_in(b"")
        caller.sock.shutdown(socket.SHUT_WR)  # sends no more, still reads
        self.assertTrue(caller.read_to_hangup())
        self.assertIn(b"Sysop Is Available", caller.text)
        self.assertIn(b"seconds left. Goodbye!", caller.text)
        self.assertEqual(self.wait_for_log(1)[0]["ended"], "normal")

    def test_a_caller_who_half_closes_at_the_prompt_is_gone(self):
        self.start(pacing="off")
        caller = Caller(self.port)
        self.addCleanup(caller.close)
        self.assertTrue(caller.read_until(rb"Name: "))
        caller.send(b"Ada")
        caller.sock.shutdown(socket.SHUT_WR)  # a login that can never be finished
        self.assertTrue(caller.read_to_hangup(timeout=10))
        self.assertEqual(self.stop_for_summary()["ended"], "hung-up-at-login:1")


if __name__ == "__main__":
    unittest.main(verbosity=2)
