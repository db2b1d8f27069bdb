#!/usr/bin/env python3
"""Logins a second through tqnode serve with passwords at the production
cost (Argon2id, two passes over 64 MiB), against what its hashing threads
can do at most.

The baseline is measured in the same run, through libsodium itself
(ctypes): one Argon2id hash at the same cost alone, and as many hashing at
once as the server has threads for it (min(4, max(1, cores / 2))), which
share the memory bus as the server's do: that rate is the most logins a
second the server can give. Callers log in at once from addresses
of their own (127.0.0.x, so no per-address limit and no slow-down applies),
each again and again as the same user with the right password, for a fixed
time; the door is /bin/true, so a login's cost is the login's. Prints logins
a second and the ratio against the most the threads allow, medians of the
runs, and how long a login took at the median and at the slowest tenth.
Prints figures; asserts nothing.

Usage: login_rate.py [BUILD_DIR] [--callers 16] [--seconds 5] [--runs 3]
"""
import argparse
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from password_cost import hash_seconds, hashes_per_second, server_hash_threads  # noqa: E402
from serve_support import read_until, start_server  # noqa: E402

PASSWORD = "bench-password-1"


def caller(port, source, until, durations, failures):
    while time.monotonic() < until:
        start = time.monotonic()
        try:
            sock = socket.socket()
            sock.bind((source, 0))
            sock.connect(("127.0.0.1", port))
            deadline = start + 60
            data = read_until(sock, rb"Name: ", deadline)
            sock.sendall(b"Bench User\r\n")
            data = read_until(sock, rb"Password: ", deadline, data)
            sock.sendall(PASSWORD.encode() + b"\r\n")
            data = read_until(sock, rb"You are on node", deadline, data)
            sock.close()
        except OSError:
            data = None
        if data is None:
            failures.append(1)
        else:
            durations.append(time.monotonic() - start)


def one_round(tqnode, callers, seconds):
    with tempfile.TemporaryDirectory(prefix="tq-logins-") as tmp:
        bbs = os.path.join(tmp, "bbs")
        subprocess.run([tqnode, "init", bbs], check=True, capture_output=True)
        subprocess.run([tqnode, "user", "--bbs", bbs, "add", "Bench User"], input=PASSWORD + "\n", text=True,
                       check=True, capture_output=True)
        # All of them log in as the one user, each on a node of its own.
        server = start_server(tqnode, bbs, "--door", "/bin/true", "--nodes-per-user", str(callers))
        try:
            port = server.port
            durations, failures = [], []
            until = time.monotonic() + seconds
            threads = [threading.Thread(target=caller, args=(port, "127.0.0.%d" % (2 + i), until, durations, failures))
                       for i in range(callers)]
            started = time.monotonic()
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            return len(durations) / (time.monotonic() - started), durations, len(failures)
        finally:
            server.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    parser.add_argument("--callers", type=int, default=16)
    parser.add_argument("--seconds", type=float, default=5)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    tqnode = os.path.join(args.build, "tqnode")
    load_before = os.getloadavg()[0]  # others' work on the machine, for reading the figures
    alone = hash_seconds()
    threads = server_hash_threads()
    most = statistics.median(hashes_per_second(threads) for _ in range(3))
    rounds = [one_round(tqnode, args.callers, args.seconds) for _ in range(args.runs)]
    rate = statistics.median(r for r, _, _ in rounds)
    durations = sorted(d for _, ds, _ in rounds for d in ds)
    failures = sum(f for _, _, f in rounds)
    print("logins through tqnode serve, Argon2id at 2 passes over 64 MiB (%d callers at once, %.0f s, %d runs):"
          % (args.callers, args.seconds, args.runs))
    print("  one hash alone (libsodium)          %6.1f ms = %.1f a second" % (alone * 1000, 1 / alone))
    print("  %d threads hashing at once          %6.1f hashes/s (%.2f of %d alone)"
          % (threads, most, most * alone / threads, threads))
    print("  logins                              %6.1f logins/s = %.2f of those hashes (median; runs: %s)"
          % (rate, rate / most, ", ".join("%.1f" % r for r, _, _ in rounds)))
    if durations:
        print("  one login took                      %6.0f ms median, %.0f ms at the slowest tenth"
              % (1000 * durations[len(durations) // 2], 1000 * durations[int(len(durations) * 0.9)]))
    print("  logins that failed                  %6d" % failures)
    print("  load average before and after       %6.1f, %.1f (on %d cores)"
          % (load_before, os.getloadavg()[0], os.cpu_count() or 1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
