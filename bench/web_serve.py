#!/usr/bin/env python3
"""Figures for browser callers of tqnode serve --web, on loopback:

1. Time from a browser's connect to the first byte of the door's screen:
   headless Chromium opens the page; a hook the browser runs before the
   page's own script notes when the page makes its WebSocket, answers the
   first "Name: " with Enter at once (the guest), and notes when the door's
   first bytes (its clear, ESC [ 2 J) arrive. Median, min and max of
   several runs, and the part of it until the prompt.
2. The server's own CPU time (the tqnode process, not its doors) for N
   callers at once, as WebSocket callers (wsproto) and as telnet callers,
   each logging in as the guest and taking the whole screen; median of
   several rounds of each, and their ratio.

    bench/web_serve.py [BUILD_DIR] [--runs 7] [--callers 50] [--rounds 3]

Exit code 1 when a call was lost.
"""
import argparse
import os
import selectors
import socket
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import browser  # noqa: E402

browser.reexec_for_selenium()
import screens  # noqa: E402
from wsproto import WSConnection  # noqa: E402
from wsproto.connection import ConnectionType  # noqa: E402
from wsproto.events import BytesMessage, CloseConnection, Request  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")
ROUND_TIMEOUT = 120

# Runs in the page before its own script: the WebSocket's times.
HOOK = r"""
(() => {
  const Native = window.WebSocket;
  const marks = window.tqBench = {};
  function Timed(url, protocols) {
    const ws = protocols === undefined ? new Native(url) : new Native(url, protocols);
    marks.connect = performance.now();
    let seen = "";
    let after = "";
    ws.addEventListener("message", (event) => {
      const text = new TextDecoder().decode(new Uint8Array(event.data));
      if (marks.prompt === undefined) {
        seen += text;
        if (seen.includes("Name: ")) {
          marks.prompt = performance.now();
          ws.send(new TextEncoder().encode("\r"));
        }
      } else if (marks.door === undefined) {
        // The clear may come split over two messages: look at what came
        // since the prompt, not at one message alone.
        after += text;
        if (after.includes("\x1b[2J")) marks.door = performance.now();
      }
    });
    return ws;
  }
  Timed.prototype = Native.prototype;
  for (const k of ["CONNECTING", "OPEN", "CLOSING", "CLOSED"]) Timed[k] = Native[k];
  window.WebSocket = Timed;
})();
"""


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime + stime


def first_byte_times(server, runs):
    b = browser.Browser()
    try:
        times = []
        for _ in range(runs):
            tab = b.open(server.web_port, script_first=HOOK)
            b.wait(lambda: b.run("return window.tqBench && window.tqBench.door !== undefined"), 60,
                   "show the door's first bytes")
            marks = b.run("return window.tqBench")
            times.append((marks["door"] - marks["connect"], marks["prompt"] - marks["connect"]))
            b.close_tab(tab)  # a hang-up: the door ends on its own
        # Those doors end before the CPU is measured.
        deadline = time.monotonic() + 60
        while len(server.sessions()) < runs and time.monotonic() < deadline:
            time.sleep(0.05)
        return times
    finally:
        b.close()


class Call:
    """One guest caller, telnet or WebSocket, for the selector loop."""

    def __init__(self, port, web):
        self.web = web
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.peer = "127.0.0.1:%d" % self.sock.getsockname()[1]  # as the session log names it
        self.sock.setblocking(False)
        self.seen = b""
        self.entered = False
        self.done = False
        if web:
            self.ws = WSConnection(ConnectionType.CLIENT)
            self.sock.sendall(self.ws.send(Request(host="127.0.0.1", target="/line")))

    def readable(self):
        try:
            data = self.sock.recv(65536)
        except BlockingIOError:
            return
        except ConnectionError:
            data = b""
        if self.web:
            self.ws.receive_data(data or None)
            for event in self.ws.events():
                if isinstance(event, BytesMessage):
                    self.seen += event.data
                elif isinstance(event, CloseConnection):
                    self.done = True
        else:
            self.seen += data.replace(b"\xff\xff", b"\xff")
        if not data:
            self.done = True
        if not self.entered and b"Name: " in self.seen:
            self.entered = True
            if self.web:
                self.sock.sendall(self.ws.send(BytesMessage(data=b"\r")))
            else:
                self.sock.sendall(b"\r\n")

    def close(self):
        self.sock.close()


def cpu_for_callers(server, count, web):
    """The server's CPU seconds and the wall time for `count` callers at once."""
    before_cpu, started = cpu_seconds(server.proc.pid), time.monotonic()
    selector = selectors.DefaultSelector()
    calls = [Call(server.web_port if web else server.port, web) for _ in range(count)]
    for c in calls:
        selector.register(c.sock, selectors.EVENT_READ, c)
    deadline = time.monotonic() + ROUND_TIMEOUT
    while any(not c.done for c in calls) and time.monotonic() < deadline:
        for key, _ in selector.select(0.5):
            key.data.readable()
            if key.data.done:
                selector.unregister(key.fileobj)
    for c in calls:
        c.close()
    peers = {c.peer for c in calls}

    def rows():
        return [r for r in server.sessions() if r["peer"] in peers]

    while len(rows()) < count and time.monotonic() < deadline:
        time.sleep(0.05)
    wall = time.monotonic() - started
    normal = sum(1 for r in rows() if r["ended"] == "normal")
    return cpu_seconds(server.proc.pid) - before_cpu, wall, normal


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--callers", type=int, default=50)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    tqnode, tqstats = os.path.join(args.build, "tqnode"), os.path.join(args.build, "tqstats")
    tmp = tempfile.mkdtemp(prefix="tqbench-web-")
    bbs = screens.make_bbs(tqnode, tmp)
    # All the callers come from one address, all at once.
    limit = str(max(64, args.callers))
    doors = str(min(255, max(64, args.callers)))
    server = screens.Server(tqnode, bbs, "--door", tqstats, "--web", "127.0.0.1:0", "--max-logins", limit,
                            "--max-logins-per-address", limit, "--max-doors-per-address", doors,
                            "--max-guest-doors-per-address", doors)
    lost = 0
    try:
        times = first_byte_times(server, args.runs)
        door = sorted(t[0] for t in times)
        prompt = sorted(t[1] for t in times)
        print("browser connect to the door's first byte, %d runs: median %.0f ms (min %.0f, max %.0f); "
              "of it connect to the prompt: median %.0f ms" %
              (len(door), statistics.median(door), door[0], door[-1], statistics.median(prompt)))
        figures = {}
        for web in (False, True):
            kind = "browser (WebSocket)" if web else "telnet"
            cpus = []
            for round_ in range(args.rounds):
                cpu, wall, normal = cpu_for_callers(server, args.callers, web)
                lost += args.callers - normal
                cpus.append(cpu)
                print("%d %s callers at once, round %d: server CPU %.3f s over %.1f s, %d of %d calls normal" %
                      (args.callers, kind, round_ + 1, cpu, wall, normal, args.callers))
            figures[web] = statistics.median(cpus)
        print("server CPU for %d callers, median of %d rounds: telnet %.3f s, browser %.3f s, browser/telnet %.2f" %
              (args.callers, args.rounds, figures[False], figures[True],
               figures[True] / figures[False] if figures[False] else float("nan")))
    finally:
        server.stop()
    return 1 if lost else 0


if __name__ == "__main__":
    sys.exit(main())
