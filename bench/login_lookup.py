#!/usr/bin/env python3
"""The cost of a name at `Name: ` against the size of the user base: the
time from a caller's Enter after a user's name to the server's `Password: `,
with 1,000,000 accounts in users.db against 10, both servers running in the
same run. Goal: at most 1.2 times as long with the million.

Each server gets a BBS of its own whose users.db holds that many accounts
(written straight into SQLite in the layout the server's own tqnode makes;
a million takes a little while). Each lookup is a new connection from an
address of its own (127.0.0.x) typing a name picked at random among the
accounts, so neither the login limits nor a cache of one name helps; the
two servers are asked in turn, so the machine's other work falls on both.
Prints the median and 95th percentile per base, the ratio of the medians,
medians of the runs. Asserts nothing.

Usage: login_lookup.py [BUILD_DIR] [--accounts 1000000] [--lookups 60] [--runs 3]
"""
import argparse
import os
import random
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from serve_support import account_name, fill_user_base, init_bbs, read_until, start_server  # noqa: E402

LIMIT = 1.2
SMALL = 10


def make_bbs(tqnode, tmp, name, accounts):
    bbs = os.path.join(tmp, name)
    init_bbs(tqnode, bbs)
    # tqnode makes users.db (and the guest) in its own layout; the accounts
    # follow it. The guest is one of the accounts counted.
    subprocess.run([tqnode, "user", "--bbs", bbs, "list"], check=True, capture_output=True)
    fill_user_base(os.path.join(bbs, "users.db"), accounts - 1)
    return bbs


def lookup(port, source, name):
    """Seconds from the Enter after `name` to `Password: `."""
    with socket.socket() as sock:
        sock.bind((source, 0))
        sock.connect(("127.0.0.1", port))
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        deadline = time.monotonic() + 60
        if read_until(sock, rb"Name: $", deadline) is None:
            raise RuntimeError("no name prompt")
        sock.sendall(name.encode() + b"\r")
        sent = time.monotonic()
        if read_until(sock, rb"Password: $", deadline) is None:
            raise RuntimeError("no password prompt for %s" % name)
        return time.monotonic() - sent


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    parser.add_argument("--accounts", type=int, default=1000000)
    parser.add_argument("--lookups", type=int, default=60, help="per base and run")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    tqnode = os.path.join(args.build, "tqnode")
    rng = random.Random(22)
    with tempfile.TemporaryDirectory(prefix="tq-lookup-") as tmp:
        made = time.monotonic()
        bases = {SMALL: make_bbs(tqnode, tmp, "small", SMALL), args.accounts: make_bbs(tqnode, tmp, "large", args.accounts)}
        made = time.monotonic() - made
        load_before = os.getloadavg()[0]
        servers = {n: start_server(tqnode, bbs, "--door", "/bin/true", "--max-logins-per-address", "64")
                   for n, bbs in bases.items()}
        try:
            # The first lookup of a fresh server may open the base: not timed.
            for n, server in servers.items():
                lookup(server.port, "127.0.0.2", account_name(0))
            rounds = []
            for _ in range(args.runs):
                times = {n: [] for n in servers}
                for i in range(args.lookups):
                    for n, server in servers.items():
                        name = account_name(rng.randrange(n - 1))
                        times[n].append(lookup(server.port, "127.0.0.%d" % (2 + i % 200), name))
                rounds.append(times)
        finally:
            for server in servers.values():
                server.stop()
    print("name to \"Password: \", %d accounts against %d (%d lookups a base, %d runs; bases made in %.0f s):"
          % (args.accounts, SMALL, args.lookups, args.runs, made))
    ratios = []
    for r, times in enumerate(rounds, 1):
        small, large = statistics.median(times[SMALL]), statistics.median(times[args.accounts])
        ratios.append(large / small)
        print("  run %d: %7d accounts %6.2f ms median, %6.2f ms p95; %d accounts %6.2f ms median, %6.2f ms p95; "
              "ratio %.2f" % (r, args.accounts, large * 1000, percentile(times[args.accounts], 0.95) * 1000,
                              SMALL, small * 1000, percentile(times[SMALL], 0.95) * 1000, large / small))
    ratio = statistics.median(ratios)
    print("  median ratio %.2f against the limit of %.1f (%s)" % (ratio, LIMIT, "within" if ratio <= LIMIT else "OVER"))
    print("  load average before and after %.1f, %.1f (on %d cores)"
          % (load_before, os.getloadavg()[0], os.cpu_count() or 1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
