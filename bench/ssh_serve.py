#!/usr/bin/env python3
"""Figures for SSH callers of tqnode serve --ssh, on loopback, against telnet
callers of the same server in the same run:

1. N callers at once, as SSH callers (Debian's OpenSSH client, one process
   each, the `new` user: the name prompt, Enter, the guest's door) and as
   telnet callers (raw sockets): per caller the time from its start (the
   ssh process started; the socket connected) to the first byte of the
   door's screen (its clear, ESC [ 2 J), and the server's own CPU time (the
   tqnode process, not the doors) for the round. Median of the callers per
   round, median of the rounds, and SSH against telnet as ratios.
2. The server's memory per SSH connection in the phases a peer can fill:
   N connections each in the middle of the key exchange with the largest
   packet libssh takes (256 KiB) all but sent; then N logged-in callers in
   a door that sends back all it is sent, each typing without pause and
   reading nothing. The growth of the server's VmRSS (peak less the value
   before) per connection, against the bound the design states
   (docs/tqnode.md): 320 KiB a connection.

    bench/ssh_serve.py [BUILD_DIR] [--callers 50] [--rounds 5] [--seconds 6]

Prints figures and the machine's load average; exit code 1 when a call
was lost.
"""
import argparse
import os
import selectors
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import screens  # noqa: E402
import tqnode_serve  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")
ROUND_TIMEOUT = 120
BOUND_KIB = 320
CLEAR = b"\x1b[2J"


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


class TelnetCall:
    def __init__(self, port):
        self.started = time.monotonic()
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.setblocking(False)
        self.seen, self.entered, self.door_at, self.done = b"", False, None, False

    def fileno(self):
        return self.sock.fileno()

    def readable(self):
        try:
            data = self.sock.recv(65536)
        except BlockingIOError:
            return
        except ConnectionError:
            data = b""
        self.took(data)
        if not self.entered and b"Name: " in self.seen:
            self.entered = True
            self.sock.sendall(b"\r\n")

    def took(self, data):
        self.seen += data
        if self.door_at is None and CLEAR in self.seen:
            self.door_at = time.monotonic()
        self.done = self.done or not data

    def close(self):
        self.sock.close()


class SshCall(TelnetCall):
    def __init__(self, port):
        self.started = time.monotonic()
        self.proc = subprocess.Popen(
            ["ssh", "-F", "/dev/null", "-tt", "-p", str(port), "-o", "StrictHostKeyChecking=no", "-o",
             "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o", "PubkeyAuthentication=no", "new@127.0.0.1"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        os.set_blocking(self.proc.stdout.fileno(), False)
        self.seen, self.entered, self.door_at, self.done = b"", False, None, False

    def fileno(self):
        return self.proc.stdout.fileno()

    def readable(self):
        try:
            data = os.read(self.proc.stdout.fileno(), 65536)
        except BlockingIOError:
            return
        self.took(data)
        if not self.entered and b"Name: " in self.seen:
            self.entered = True
            self.proc.stdin.write(b"\r")
            self.proc.stdin.flush()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)
        self.proc.stdout.close()


def round_of(server, kind, count):
    """Per caller its start to the door's first byte (s); the server's CPU; calls ended normally."""
    sessions_before = len(server.sessions())
    cpu_before = cpu_seconds(server.pid)
    port = server.ssh_port if kind is SshCall else server.port
    calls = [kind(port) for _ in range(count)]
    selector = selectors.DefaultSelector()
    for c in calls:
        selector.register(c.fileno(), selectors.EVENT_READ, c)
    deadline = time.monotonic() + ROUND_TIMEOUT
    while any(not c.done for c in calls) and time.monotonic() < deadline:
        for key, _ in selector.select(0.5):
            key.data.readable()
            if key.data.done:
                selector.unregister(key.fileobj)
    for c in calls:
        c.close()
    while len(server.sessions()) < sessions_before + count and time.monotonic() < deadline:
        time.sleep(0.05)
    normal = sum(1 for r in server.sessions()[sessions_before:] if r["ended"] == "normal")
    times = [c.door_at - c.started for c in calls if c.door_at is not None]
    return times, cpu_seconds(server.pid) - cpu_before, normal


def peak_growth(pid, before, until, during=None):
    peak = before
    while time.monotonic() < until:
        rss = tqnode_serve.rss_kib(pid)
        if rss:
            peak = max(peak, rss)
        time.sleep(0.05)
    return peak - before


def key_exchange_memory(server, count, seconds):
    """Connections that stop with the largest packet all but sent."""
    before = tqnode_serve.rss_kib(server.pid)
    socks = []
    body = 256 * 1024 - 8
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", server.ssh_port), timeout=10)
        s.sendall(b"SSH-2.0-bench\r\n" + struct.pack("!IB", body, 4) + b"\x14" + b"k" * (body - 64))
        socks.append(s)
    growth = peak_growth(server.pid, before, time.monotonic() + seconds)
    alive = 0
    for s in socks:
        s.setblocking(False)
        try:
            alive += s.recv(1, socket.MSG_PEEK) != b""
        except BlockingIOError:
            alive += 1
        except OSError:
            pass
        s.close()
    return growth, alive


def door_memory(server, count, seconds):
    """Logged-in callers typing without pause into an echo door and reading nothing."""
    before = tqnode_serve.rss_kib(server.pid)
    procs = []
    feeder = "printf '\\r'; sleep 1; exec cat /dev/zero"
    for _ in range(count):
        r, w = os.pipe()  # ssh's output: never read
        p = subprocess.Popen(
            "(%s) | ssh -F /dev/null -tt -p %d -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
            "-o LogLevel=ERROR -o PubkeyAuthentication=no new@127.0.0.1" % (feeder, server.ssh_port),
            shell=True, stdout=w, stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(w)
        procs.append((p, r))
    growth = peak_growth(server.pid, before, time.monotonic() + seconds)
    for p, r in procs:
        try:
            os.killpg(p.pid, 9)
        except ProcessLookupError:
            pass
        p.wait()
        os.close(r)
    return growth


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--callers", type=int, default=50)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=6)
    parser.add_argument("--memory-only", action="store_true")
    args = parser.parse_args()
    tqnode, tqstats = os.path.join(args.build, "tqnode"), os.path.join(args.build, "tqstats")
    tmp = tempfile.mkdtemp(prefix="tqbench-ssh-")
    bbs = screens.make_bbs(tqnode, tmp)
    limit = str(max(64, args.callers))
    # Every caller comes from 127.0.0.1, as the guest.
    server = screens.Server(tqnode, bbs, "--door", tqstats, "--ssh", "127.0.0.1:0", "--max-logins", limit,
                            "--max-logins-per-address", limit, "--max-doors-per-address", limit,
                            "--max-guest-doors-per-address", limit)
    lost = 0
    try:
        figures = {}
        if args.memory_only:
            raise StopIteration
        for kind, name in ((TelnetCall, "telnet"), (SshCall, "ssh")):
            medians, cpus = [], []
            for _ in range(args.rounds):
                times, cpu, normal = round_of(server, kind, args.callers)
                lost += args.callers - normal
                medians.append(statistics.median(times) if times else float("nan"))
                cpus.append(cpu)
            figures[name] = (statistics.median(medians), statistics.median(cpus))
            print("%d %s callers at once, %d rounds: start to the door's first byte median %.0f ms "
                  "(round medians %s), server CPU median %.3f s" %
                  (args.callers, name, args.rounds, figures[name][0] * 1000,
                   " ".join("%.0f" % (m * 1000) for m in medians), figures[name][1]))
        print("ssh / telnet: time to the door's first byte %.2f, server CPU %.2f" %
              (figures["ssh"][0] / figures["telnet"][0], figures["ssh"][1] / figures["telnet"][1]))
    except StopIteration:
        pass
    finally:
        server.stop()
    # Memory: each phase on a server of its own (freed memory stays in a
    # process's heap), with an echo door and no time-outs in the way.
    door = os.path.join(tmp, "echo-door")
    with open(door, "w") as f:
        f.write("#!/bin/sh\nexec cat <&3 >&3\n")
    os.chmod(door, 0o700)

    def memory_server():
        return screens.Server(tqnode, bbs, "--door", door, "--ssh", "127.0.0.1:0", "--max-logins", limit,
                              "--max-logins-per-address", limit, "--max-doors-per-address", limit,
                              "--max-guest-doors-per-address", limit, "--stall-timeout", "3600", "--login-timeout", "3600")

    server = memory_server()
    try:
        growth, alive = key_exchange_memory(server, args.callers, args.seconds)
        print("%d SSH connections in the key exchange, each with a 256 KiB packet all but sent (%d still connected): "
              "server growth %.0f KiB a connection, %.2f of the %d KiB bound" %
              (args.callers, alive, growth / args.callers, growth / args.callers / BOUND_KIB, BOUND_KIB))
    finally:
        server.stop()
    server = memory_server()
    try:
        # OpenSSH's client takes in up to its window (2 MiB) of output before
        # it stops reading: the flood needs that long to meet the server's limits.
        growth = door_memory(server, args.callers, args.seconds * 4)
        print("%d SSH callers in an echo door typing without pause, reading nothing: server growth %.0f KiB a "
              "connection, %.2f of the %d KiB bound" %
              (args.callers, growth / args.callers, growth / args.callers / BOUND_KIB, BOUND_KIB))
    finally:
        server.stop()
    print("load average: %.1f %.1f %.1f" % os.getloadavg())
    return 1 if lost else 0


if __name__ == "__main__":
    sys.exit(main())
