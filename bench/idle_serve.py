#!/usr/bin/env python3
"""What idle callers cost the server: its CPU time a second while N callers
sit in their doors at a pause prompt and send nothing, 250 against 10 in the
same run. Goals: at most 2 times as much with 250, and under 1 % of a core.

The guest's location holds the pause mark (byte 1), so every door stops at
"Space to Resume" and waits; once every caller has that prompt the server's
CPU time (all its threads, from /proc/PID/task/*/schedstat, nanoseconds) is
read over SECONDS. The doors' own CPU is not the server's and is not
counted. Prints the CPU share per number of callers, the ratio, medians of
the runs. Asserts nothing.

Usage: idle_serve.py [BUILD_DIR] [--callers 10 250] [--seconds 10] [--runs 3]
"""
import argparse
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from serve_support import init_bbs, read_until, start_server  # noqa: E402

RATIO_LIMIT = 2.0
SHARE_LIMIT = 1.0  # per cent of a core
PAUSE_PROMPT = rb"Space to Resume"


def server_cpu_seconds(pid):
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # a thread that ended meanwhile
    return total / 1e9


def one_round(tqnode, tqstats, callers, seconds):
    with tempfile.TemporaryDirectory(prefix="tq-idle-") as tmp:
        bbs = os.path.join(tmp, "bbs")
        init_bbs(tqnode, bbs)
        # U+263A is code page 437's byte 1, the pause mark.
        subprocess.run([tqnode, "user", "--bbs", bbs, "set", "Guest", "userLocation=Oslo\u263a"], check=True,
                       capture_output=True)
        env = dict(os.environ, HOSTPC_LINE_PACING="off")
        server = start_server(tqnode, bbs, "--door", tqstats, "--nodes", "255", "--charset", "cp437",
                              # every caller comes from 127.0.0.1, as the guest
                              "--max-logins", "255", "--max-logins-per-address", "255",
                              "--max-doors-per-address", "255", "--max-guest-doors-per-address", "255", env=env)
        socks = []
        try:
            deadline = time.monotonic() + 120
            for _ in range(callers):
                s = socket.create_connection(("127.0.0.1", server.port), timeout=10)
                socks.append(s)
                if read_until(s, rb"Name: $", deadline) is None:
                    raise RuntimeError("no name prompt")
                s.sendall(b"\r\n")
            for s in socks:
                if read_until(s, PAUSE_PROMPT, deadline) is None:
                    raise RuntimeError("a door did not reach its pause prompt")
            time.sleep(1)  # the doors settle at their prompts
            load = os.getloadavg()[0]
            c0, t0 = server_cpu_seconds(server.pid), time.monotonic()
            time.sleep(seconds)
            c1, t1 = server_cpu_seconds(server.pid), time.monotonic()
            return 100.0 * (c1 - c0) / (t1 - t0), load
        finally:
            for s in socks:
                s.close()
            server.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    parser.add_argument("--callers", type=int, nargs=2, default=[10, 250], metavar=("FEW", "MANY"))
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    tqnode, tqstats = os.path.join(args.build, "tqnode"), os.path.join(args.build, "tqstats")
    few, many = args.callers
    print("server CPU with callers idle at a pause prompt, %d against %d (%.0f s each, %d runs):"
          % (many, few, args.seconds, args.runs))
    ratios, shares = [], []
    for r in range(1, args.runs + 1):
        low, load_low = one_round(tqnode, tqstats, few, args.seconds)
        high, load_high = one_round(tqnode, tqstats, many, args.seconds)
        # A floor of a microsecond a second: an idle server can use next to nothing.
        ratio = high / max(low, 1e-4)
        ratios.append(ratio)
        shares.append(high)
        print("  run %d: %3d callers %.4f %% of a core (load %.0f), %3d callers %.4f %% (load %.0f); ratio %.2f"
              % (r, few, low, load_low, many, high, load_high, ratio))
    ratio, share = statistics.median(ratios), statistics.median(shares)
    print("  median: %d callers %.4f %% of a core (limit %.0f %%), ratio %.2f against the limit of %.1f (%s)"
          % (many, share, SHARE_LIMIT, ratio, RATIO_LIMIT,
             "within" if ratio <= RATIO_LIMIT and share < SHARE_LIMIT else "OVER"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
