#!/usr/bin/env python3
"""Whether an honest caller still gets in while others hold the server's
doors open with silent connections.

Attackers from 16 or 64 addresses of their own (127.1.x.y; Linux routes all
of 127/8 to the loopback) each keep 4 connections open that say nothing, and
open a new one the moment the server closes one of theirs (a short first
wait, room made for another, turned away: all the same to them). Three
kinds: telnet connections; browsers that open the page's WebSocket and type
nothing; and bare HTTP connections that never send their request. Meanwhile
an honest caller from another address calls 10 times, half a second apart:
a telnet caller (under the telnet and the WebSocket attackers), a browser
on the WebSocket (under the WebSocket attackers) or a browser loading the
page (under the HTTP attackers). A call succeeds when "Name: " (or the
whole page) arrives within 2 s. A caller at the prompt then presses Enter
at once (the guest) and waits for its node, which tells whether the
crowd pushes out a caller who acts.

Prints, per case, the honest caller's share of successes against the goal
of 9 in 10 (at least 1.00 is met) and its median and slowest wait against
the 2 s (at most 1.00 is met), the share that got a node, medians of the
runs, with the load average. Prints figures; asserts nothing.

Usage: lockout_serve.py [BUILD_DIR] [--runs 3] [--tries 10]
"""
import argparse
import os
import selectors
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import screens  # noqa: E402

screens.reexec_for("wsproto")
from serve_support import start_server  # noqa: E402

PER_ADDRESS = 4       # what the server lets one address hold at the prompts (its default)
GOAL_SHARE = 0.9      # of the honest caller's calls reach "Name: "...
GOAL_WAIT = 2.0       # ...within this many seconds
PROBE_LIMIT = 5.0     # a slower answer is waited for this long, to tell its wait
HONEST_SOURCE = "127.0.9.1"


def attacker_address(i):
    return "127.1.%d.%d" % (i // 250, 1 + i % 250)


def websocket_request(port):
    return ("GET /line HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" % port).encode()


class Attackers:
    """`addresses` x 4 silent connections to `port`, each opened again as
    soon as it closes. What the server sends them is read and thrown away;
    `opening` (the WebSocket's request, or nothing) is all they ever send."""

    def __init__(self, addresses, port, opening=b""):
        self.port, self.opening = port, opening
        self.selector = selectors.DefaultSelector()
        self.reconnects = 0
        for i in range(addresses):
            for _ in range(PER_ADDRESS):
                self._open(attacker_address(i))

    def _open(self, source):
        sock = socket.socket()
        sock.setblocking(False)
        sock.bind((source, 0))
        try:
            sock.connect(("127.0.0.1", self.port))
        except BlockingIOError:
            pass
        except OSError:
            sock.close()
            return False
        self.selector.register(sock, selectors.EVENT_WRITE, (source, "connecting"))
        return True

    def run_for(self, seconds):
        until = time.monotonic() + seconds
        while time.monotonic() < until:
            for key, _ in self.selector.select(timeout=0.05):
                sock, (source, state) = key.fileobj, key.data
                if state == "connecting":
                    failed = sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                    if not failed:
                        if self.opening:
                            try:
                                sock.send(self.opening)
                            except OSError:
                                failed = True
                        if not failed:
                            self.selector.modify(sock, selectors.EVENT_READ, (source, "open"))
                            continue
                    closed = True
                else:
                    try:
                        closed = not sock.recv(65536)
                    except BlockingIOError:
                        closed = False
                    except OSError:
                        closed = True
                if closed:
                    self.selector.unregister(sock)
                    sock.close()
                    self.reconnects += 1
                    self._open(source)

    def close(self):
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()
        self.selector.close()


def probe_telnet(port, attackers):
    """Seconds until "Name: " came, or None when it did not within the
    limit; and whether the node came after Enter."""
    return probe(port, attackers, b"", b"Name: ", then=b"\r\n")


def probe_websocket(port, attackers):
    from wsproto import WSConnection
    from wsproto.connection import ConnectionType
    from wsproto.events import BytesMessage, Request
    ws = WSConnection(ConnectionType.CLIENT)
    seen = bytearray()

    def frames(data):
        ws.receive_data(data)
        for event in ws.events():
            if isinstance(event, BytesMessage):
                seen.extend(event.data)
        return bytes(seen)

    return probe(port, attackers, ws.send(Request(host="127.0.0.1:%d" % port, target="/line")), b"Name: ", frames,
                 then=lambda: ws.send(BytesMessage(data=b"\r")))


def probe_page(port, attackers):
    return probe(port, attackers, b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", b"</html>")


def probe(port, attackers, request, wanted, decode=None, then=None):
    """One honest call from HONEST_SOURCE while the attackers go on: sends
    `request`, waits for `wanted` in what comes (through `decode`): the
    seconds that took, None when it did not come. With `then` (bytes, or a
    function that makes them) it is sent next, and the node waited for:
    whether that came within the goal too."""
    start = time.monotonic()
    waited, got_node = None, None
    sock = socket.socket()
    sock.setblocking(False)
    sock.bind((HONEST_SOURCE, 0))
    try:
        sock.connect(("127.0.0.1", port))
    except BlockingIOError:
        pass
    got, sent = b"", not request
    attackers.selector.register(sock, selectors.EVENT_WRITE if request else selectors.EVENT_READ, None)
    try:
        while time.monotonic() - start < PROBE_LIMIT:
            # The attackers keep going meanwhile, in the same loop.
            for key, _ in attackers.selector.select(timeout=0.01):
                if key.fileobj is not sock:
                    continue
                if not sent:
                    if sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                        return None, None
                    sock.send(request)
                    sent = True
                    attackers.selector.modify(sock, selectors.EVENT_READ, None)
                    continue
                try:
                    chunk = sock.recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    return waited, got_node
                if not chunk:
                    return waited, got_node  # turned away, or pushed out
                got = decode(chunk) if decode else got + chunk
                if waited is None and wanted in got:
                    waited = time.monotonic() - start
                    if then is None:
                        return waited, None
                    sock.send(then() if callable(then) else then)
                    got_node, typed = False, time.monotonic()
                if waited is not None and b"You are on node" in got:
                    return waited, time.monotonic() - typed <= GOAL_WAIT
            attackers.run_for(0)
    finally:
        attackers.selector.unregister(sock)
        sock.close()
    return waited, got_node


CASES = [  # (name, attackers' kind, honest caller's kind, attacking addresses)
    ("telnet attackers, telnet caller", "telnet", "telnet", 16),
    ("telnet attackers, telnet caller", "telnet", "telnet", 64),
    ("WebSocket attackers, telnet caller", "websocket", "telnet", 16),
    ("WebSocket attackers, browser caller", "websocket", "websocket", 16),
    ("HTTP attackers, page load", "http", "page", 16),
]


def one_run(tqnode, kind, honest, addresses, tries):
    with tempfile.TemporaryDirectory(prefix="tq-lockout-") as tmp:
        bbs = os.path.join(tmp, "bbs")
        subprocess.run([tqnode, "init", bbs], check=True, capture_output=True)
        server = start_server(tqnode, bbs, "--door", "/bin/true", "--web", "127.0.0.1:0")
        try:
            port = server.port if kind == "telnet" else server.web_port
            opening = websocket_request(port) if kind == "websocket" else b""
            attackers = Attackers(addresses, port, opening)
            try:
                attackers.run_for(3)  # they fill what they can
                honest_port = server.port if honest == "telnet" else server.web_port
                probe_of = {"telnet": probe_telnet, "websocket": probe_websocket, "page": probe_page}[honest]
                waits, nodes = [], []
                for _ in range(tries):
                    waited, got_node = probe_of(honest_port, attackers)
                    waits.append(waited)
                    nodes.append(got_node)
                    attackers.run_for(0.5)
                return waits, nodes, attackers.reconnects
            finally:
                attackers.close()
        finally:
            server.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--tries", type=int, default=10)
    args = parser.parse_args()
    tqnode = os.path.join(args.build, "tqnode")
    load_before = os.getloadavg()[0]
    print("an honest caller from another address while attackers hold silent connections "
          "(%d calls a run, %d runs; goal: %.0f%% within %.0f s)" % (args.tries, args.runs, GOAL_SHARE * 100, GOAL_WAIT))
    print("  %-36s %5s %12s %16s %16s %6s %10s" % ("case", "addr", "share/goal", "median/2s", "slowest/2s",
                                                 "node", "reconnects"))
    for name, kind, honest, addresses in CASES:
        shares, medians, slowest, in_node, reconnects = [], [], [], [], []
        for _ in range(args.runs):
            waits, nodes, again = one_run(tqnode, kind, honest, addresses, args.tries)
            if honest != "page":
                in_node.append(sum(1 for n in nodes if n) / len(nodes))
            good = [w for w in waits if w is not None and w <= GOAL_WAIT]
            shares.append(len(good) / len(waits))
            # A call that got nothing counts as the probe's limit.
            capped = sorted(PROBE_LIMIT if w is None else w for w in waits)
            medians.append(statistics.median(capped))
            slowest.append(capped[-1])
            reconnects.append(again)
        share = statistics.median(shares)
        node = "%5.0f%%" % (statistics.median(in_node) * 100) if in_node else "     -"
        print("  %-36s %5d %4.0f%% = %4.2f %7.3f s = %5.3f %7.3f s = %5.3f %s %10d"
              % (name, addresses, share * 100, share / GOAL_SHARE, statistics.median(medians),
                 statistics.median(medians) / GOAL_WAIT, statistics.median(slowest),
                 statistics.median(slowest) / GOAL_WAIT, node, statistics.median(reconnects)))
    print("  (a call that got nothing counts as %.0f s; load average before and after %.1f, %.1f on %d cores)"
          % (PROBE_LIMIT, load_before, os.getloadavg()[0], os.cpu_count() or 1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
