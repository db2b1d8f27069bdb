#!/usr/bin/env python3
"""How long a caller another BBS hands to tqnode door waits for the door's
first byte (its clear screen), by what the caller's terminal answers:

  told      the telnet client that agreed TTYPE at the host's login answers
            tqnode's plain request with xterm-256color
  probed    a client that was never asked for TTYPE, in a UTF-8 terminal that
            answers the probe's cursor position report
  silent    a terminal that answers neither: tqnode waits out its bound

Each from `tqnode door` starting to the first byte of the door's screen at
the caller, on a socket pair (the door's clock virtual, its line unpaced);
medians of RUNS runs, and each against the silent terminal's in the same run
(the wait a caller had before the terminal type was asked without
negotiating, since a client that agreed once answers no second DO).

Usage: bench/door_handover.py [BUILD_DIR] [--runs N]
Prints numbers only; it asserts nothing."""

import argparse
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

IAC, SB, SE, TTYPE = 255, 250, 240, 24
CLEAR = b"\x1b[2J"


def door32_sys(handle):
    return "\r\n".join(["2", str(handle), "38400", "Bench BBS", "1", "Ada Real", "ada", "50", "45", "1", "1"]) + "\r\n"


def caller(sock, mode, arrived):
    """The caller's terminal: answers as `mode` says, and notes when the
    door's clear screen arrives."""
    sock.settimeout(0.05)
    seen = bytearray()
    deadline = time.monotonic() + 30
    answered = False
    while time.monotonic() < deadline:
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            continue
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
        if not answered and mode == "told" and bytes([IAC, SB, TTYPE, 1, IAC, SE]) in seen:
            sock.sendall(bytes([IAC, SB, TTYPE, 0]) + b"xterm-256color" + bytes([IAC, SE]))
            answered = True
        if not answered and mode == "probed" and b"\x1b[6n" in seen:
            sock.sendall(b"\x1b[1;79R")
            answered = True
        if CLEAR in seen:
            arrived.append(time.monotonic())
            break
    while True:  # read on, as a terminal does, until the door has ended
        try:
            if not sock.recv(65536):
                break
        except socket.timeout:
            continue
        except OSError:
            break


def one_run(build, mode, tmp):
    ours, theirs = socket.socketpair()
    work = tempfile.mkdtemp(dir=tmp)
    with open(os.path.join(work, "DOOR32.SYS"), "w") as f:
        f.write(door32_sys(theirs.fileno()))
    env = {k: v for k, v in os.environ.items() if not k.startswith("HOSTPC_")}
    env.update(HOSTPC_LINE_PACING="off", HOSTPC_CLOCK="virtual")
    arrived = []
    reader = threading.Thread(target=caller, args=(ours, mode, arrived))
    reader.start()
    started = time.monotonic()
    subprocess.run([os.path.join(build, "tqnode"), "door", work, "--door", os.path.join(build, "tqstats")],
                   capture_output=True, timeout=60, pass_fds=(theirs.fileno(),), env=env, check=True)
    theirs.close()
    reader.join(30)
    ours.close()
    return arrived[0] - started if arrived else float("nan")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    modes = ("told", "probed", "silent")
    with tempfile.TemporaryDirectory() as tmp:
        times = {mode: [one_run(args.build, mode, tmp) for _ in range(args.runs)] for mode in modes}
    silent = statistics.median(times["silent"])
    print("door handover: time to the door's first byte at the caller, median of %d runs" % args.runs)
    for mode in modes:
        median = statistics.median(times[mode])
        print("  %-7s %7.3f s  (%.2f of the silent terminal's)" % (mode, median, median / silent))


if __name__ == "__main__":
    sys.exit(main())
