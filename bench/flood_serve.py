#!/usr/bin/env python3
"""The resident memory of tqnode serve under callers that flood it and never
read: half of them at the name prompt, half in a door that sends back
everything typed (a shell script around cat); half of each send typing that
the server or the door echoes, half requests that the server answers
(telnet IAC DO; for browsers, WebSocket pings). Telnet callers and browser
callers (the page's WebSocket, with --web) each in a round of their own. The
stall time-out is set far beyond the run, so every flooder stays connected
while its flood meets the server's limits.

The figure is the server's growth (its VmRSS, sampled every 50 ms, peak less
the value just before the flood) per flooder, and as a ratio against the
bound the server's limits give a connection: 64 KiB of output held for the
caller, one read's answers beyond it (4 KiB read, each byte answered with up
to 3), 16 KiB typed for the door and one read beyond that: 100 KiB. Medians
of the runs. Prints figures; asserts nothing.

Usage: flood_serve.py [BUILD_DIR] [--flooders 50] [--seconds 8] [--runs 3] [--wire telnet|browser|both]
"""
import argparse
import os
import select
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import screens  # noqa: E402

screens.reexec_for("wsproto")
from serve_support import read_until, rss_kib, start_server  # noqa: E402
IAC, DO = 255, 253
BOUND_KIB = 100  # per connection, from the server's high-water marks (see above)
PAYLOADS = {
    "echo": b"a\x08" * 2048,               # at the prompt each pair echoes as 4 bytes; the door echoes all
    "iac-do": bytes([IAC, DO, 99]) * 1365,  # each answered with IAC WONT 99
}


def browser_frames(kind):
    """What a browser flooder sends again and again: masked binary frames of
    keys (each pair echoed at the prompt as 4 bytes), or pings (each
    answered with a pong)."""
    from wsproto.frame_protocol import FrameProtocol, Opcode
    frames = FrameProtocol(client=True, extensions=[])
    if kind == "echo":
        # As much as one frame may carry: a paste, say.
        return frames.send_data(b"a\x08" * 32768, fin=True)
    return b"".join(frames.ping(b"p" * 125) for _ in range(32))


class Browser:
    """A browser's WebSocket on the page's /line, for logging in; its socket
    is then flooded raw."""

    def __init__(self, port):
        from wsproto import WSConnection
        from wsproto.connection import ConnectionType
        from wsproto.events import Request
        self.ws = WSConnection(ConnectionType.CLIENT)
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.sendall(self.ws.send(Request(host="127.0.0.1:%d" % port, target="/line")))
        self.seen = b""

    def read_until(self, pattern, deadline):
        from wsproto.events import BytesMessage
        import re
        while not re.search(pattern, self.seen):
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.sock], [], [], max(0, left))
            if not ready:
                return None
            data = self.sock.recv(65536)
            if not data:
                return None
            self.ws.receive_data(data)
            for event in self.ws.events():
                if isinstance(event, BytesMessage):
                    self.seen += event.data
        return self.seen

    def type(self, text):
        from wsproto.events import BytesMessage
        self.sock.sendall(self.ws.send(BytesMessage(data=text)))


def flood(sock, payload, until):
    """Sends `payload` again and again until `until`, each time whole (a
    browser's frames must not be cut), never reading."""
    sock.setblocking(False)
    view, at = memoryview(payload), 0
    while time.monotonic() < until:
        try:
            at = (at + sock.send(view[at:])) % len(payload)
        except BlockingIOError:
            select.select([], [sock], [], 0.05)
        except OSError:
            return


def one_round(tqnode, flooders, seconds, wire):
    with tempfile.TemporaryDirectory(prefix="tq-flood-") as tmp:
        bbs = os.path.join(tmp, "bbs")
        subprocess.run([tqnode, "init", bbs], check=True, capture_output=True)
        door = os.path.join(tmp, "echo-door")
        with open(door, "w") as f:
            f.write("#!/bin/sh\nexec cat <&3 >&3\n")
        os.chmod(door, 0o700)
        many = str(flooders)
        # Every flooder comes from 127.0.0.1: the limits per address are
        # raised (those an older build has, for a figure to compare with).
        known = subprocess.run([tqnode, "serve", "--help"], capture_output=True, text=True).stdout
        per_address = [arg for option in ("--max-logins-per-address", "--max-doors-per-address",
                                          "--max-guest-doors-per-address") if option in known
                       for arg in (option, many)]
        server = start_server(tqnode, bbs, "--door", door, "--stall-timeout", "3600", "--max-logins", many,
                              *per_address, "--web", "127.0.0.1:0")
        try:
            socks, payloads = [], []
            for i in range(flooders):
                in_door = i % 2 == 1
                kind = "echo" if (i // 2) % 2 == 0 else "request"
                deadline = time.monotonic() + 30
                if wire == "telnet":
                    sock = socket.create_connection(("127.0.0.1", server.port), timeout=10)
                    read_until(sock, rb"Name: ", deadline)
                    if in_door:
                        sock.sendall(b"\r\n")
                        read_until(sock, rb"You are on node \d+", deadline)
                    payloads.append(PAYLOADS["echo" if kind == "echo" else "iac-do"])
                else:
                    browser = Browser(server.web_port)
                    browser.read_until(rb"Name: ", deadline)
                    if in_door:
                        browser.type(b"\r")
                        browser.read_until(rb"You are on node \d+", deadline)
                    sock = browser.sock
                    payloads.append(browser_frames(kind))
                socks.append(sock)
            time.sleep(0.5)  # the doors have started
            before = rss_kib(server.pid)
            until = time.monotonic() + seconds
            threads = [threading.Thread(target=flood, args=(s, p, until)) for s, p in zip(socks, payloads)]
            for t in threads:
                t.start()
            peak = before
            while any(t.is_alive() for t in threads):
                peak = max(peak, rss_kib(server.pid))
                time.sleep(0.05)
            for s in socks:
                s.close()
            return before, peak
        finally:
            server.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    parser.add_argument("--flooders", type=int, default=50)
    parser.add_argument("--seconds", type=float, default=8)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--wire", choices=["telnet", "browser", "both"], default="both")
    args = parser.parse_args()
    tqnode = os.path.join(args.build, "tqnode")
    for wire in (["telnet", "browser"] if args.wire == "both" else [args.wire]):
        load_before = os.getloadavg()[0]
        rounds = [one_round(tqnode, args.flooders, args.seconds, wire) for _ in range(args.runs)]
        before = statistics.median(b for b, _ in rounds)
        grown = statistics.median(p - b for b, p in rounds)
        per = grown / args.flooders
        print("tqnode serve under %d %s flooders that never read (%d at the prompt, %d in a door; %.0f s, %d runs):"
              % (args.flooders, wire, (args.flooders + 1) // 2, args.flooders // 2, args.seconds, args.runs))
        print("  resident before the flood %7d KiB" % before)
        print("  grown during the flood    %7d KiB (median; runs: %s)"
              % (grown, ", ".join(str(p - b) for b, p in rounds)))
        print("  per flooder               %7.1f KiB = %.2f of the %d KiB a connection may hold"
              % (per, per / BOUND_KIB, BOUND_KIB))
        print("  load average before and after %6.1f, %.1f (on %d cores)"
              % (load_before, os.getloadavg()[0], os.cpu_count() or 1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
