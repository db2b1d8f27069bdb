#!/usr/bin/env python3
"""How fast outsiders can guess at one account: 200 addresses (127.0.0.2 to
127.0.0.201), each calling again and again and typing a wrong password for
the same user, for SECONDS, against a server with its default limits.

Prints the wrong passwords answered ("Login incorrect.") a minute, the
wrong passwords on the account's record, and the guesses a second against
what the server's hashing threads could check at most (as many Argon2id
hashes at the server's cost at once as it has threads for them, timed
through libsodium in the same run), medians of the runs. Asserts nothing.

Usage: guess_rate.py [BUILD_DIR] [--addresses 200] [--seconds 60] [--runs 3]
"""
import argparse
import json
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
from password_cost import hashes_per_second, server_hash_threads  # noqa: E402
from serve_support import init_bbs, read_until, start_server  # noqa: E402


PASSWORD = "the-owners-own-1"


def guesser(port, source, until, answered):
    n = 0
    while time.monotonic() < until:
        try:
            with socket.socket() as sock:
                sock.bind((source, 0))
                sock.settimeout(5)
                sock.connect(("127.0.0.1", port))
                data = read_until(sock, rb"Name: $", until)
                while data is not None and time.monotonic() < until:
                    n += 1
                    sock.sendall(b"Ada Lindqvist\r")
                    data = read_until(sock, rb"Password: $", until, data)
                    if data is None:
                        break
                    sock.sendall(b"guess-%d-%s\r" % (n, source.encode()))
                    data = read_until(sock, rb"Login incorrect", until)
                    if data is None:
                        break
                    answered.append(time.monotonic())
                    data = read_until(sock, rb"(Name: |Goodbye!\r\n)$", until, data)
                    if data is None or data.endswith(b"Goodbye!\r\n"):
                        break
                    data = data[-6:]
        except OSError:
            pass
        time.sleep(0.05)  # turned away (too many logging in) or hung up: call again


def one_round(tqnode, addresses, seconds):
    with tempfile.TemporaryDirectory(prefix="tq-guess-") as tmp:
        bbs = os.path.join(tmp, "bbs")
        init_bbs(tqnode, bbs)
        subprocess.run([tqnode, "user", "--bbs", bbs, "add", "Ada Lindqvist"], input=PASSWORD + "\n", text=True,
                       check=True, capture_output=True)
        server = start_server(tqnode, bbs, "--door", "/bin/true")
        answered = []
        try:
            start = time.monotonic()
            until = start + seconds
            threads = [threading.Thread(target=guesser, args=(server.port, "127.0.0.%d" % (2 + i), until, answered))
                       for i in range(addresses)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            elapsed = time.monotonic() - start
        finally:
            server.stop()
        shown = subprocess.run([tqnode, "user", "--bbs", bbs, "show", "Ada Lindqvist", "--json"], check=True,
                               capture_output=True, text=True)
        record = json.loads(shown.stdout)
        return len([t for t in answered if t <= until]) * 60 / elapsed, record["failedLogins"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    parser.add_argument("--addresses", type=int, default=200)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    tqnode = os.path.join(args.build, "tqnode")
    load_before = os.getloadavg()[0]
    threads = server_hash_threads()
    most = statistics.median(hashes_per_second(threads) for _ in range(3))  # the most checks a second
    rounds = [one_round(tqnode, args.addresses, args.seconds) for _ in range(args.runs)]
    per_minute = statistics.median(r for r, _ in rounds)
    print("guesses at one account from %d addresses, %.0f s a run, %d runs:" % (args.addresses, args.seconds, args.runs))
    for i, (rate, recorded) in enumerate(rounds, 1):
        print("  run %d: %6.0f wrong passwords answered a minute, %d on the account's record" % (i, rate, recorded))
    print("  median %.0f a minute = %.3f of the %.1f checks a second %d hashing threads could do"
          % (per_minute, per_minute / 60 / most, most, threads))
    print("  load average before and after %.1f, %.1f (on %d cores)"
          % (load_before, os.getloadavg()[0], os.cpu_count() or 1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
