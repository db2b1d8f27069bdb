#!/usr/bin/env python3
"""Cost of one whole remote stats session at 115200 baud on a paced line:
the door runs with its COM1 listening on loopback TCP, a caller connects and
reads everything until the door ends. Prints the bytes the caller got, the
wall time, the door's host CPU (user + system seconds) and, when valgrind is
installed, its instructions per byte sent (callgrind; every instruction the
door's process ran, foreground and interrupt handler alike). Asserts nothing.

Usage: session_cost.py PATH/TO/tqstats
"""
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from bbsfiles import Drive, sample_caller, sample_config  # noqa: E402

RANKS = (10, 20, 30, 40, 50)


def install(drive, baud):
    info = sample_caller().set(localMode=0, baudRate=baud, graphics="ANS")
    drive.write("C:\\BBS\\CONFIG.1", sample_config("C:\\BBS", "C:\\BBS").bytes)
    drive.write("C:\\BBS\\TQDOOR.1", info.bytes)
    drive.write("C:\\STATS\\config.1", sample_config(ranks=RANKS).bytes)


def run_session(tqstats, baud, pacing="on", wrapper=()):
    drive = Drive()
    try:
        install(drive, baud)
        env = {k: v for k, v in os.environ.items() if not k.startswith("HOSTPC_") and k != "SYSTEM"}
        env.update(HOSTPC_SCREEN="none", HOSTPC_DRIVE_C=drive.root, SYSTEM="C:\\BBS\\",
                   HOSTPC_COM1="listen:127.0.0.1:0", HOSTPC_LINE_PACING=pacing)
        start = time.monotonic()
        proc = subprocess.Popen(list(wrapper) + [tqstats, "1", "C:\\STATS"], env=env, cwd=drive.root,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        port = None
        while port is None:
            line = proc.stderr.readline().decode()
            if not line:
                raise SystemExit("the door ended before listening")
            match = re.search(r"waiting for a caller on 127\.0\.0\.1:(\d+)", line)
            if match:
                port = int(match.group(1))
        threading.Thread(target=proc.stderr.read, daemon=True).start()
        caller = socket.create_connection(("127.0.0.1", port))
        received = 0
        while True:
            chunk = caller.recv(65536)
            if not chunk:
                break
            received += len(chunk)
        caller.close()
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.monotonic() - start
        return received, wall, usage.ru_utime + usage.ru_stime, status
    finally:
        drive.cleanup()


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    tqstats = os.path.abspath(sys.argv[1])
    for pacing in ("on", "off"):
        received, wall, cpu, status = run_session(tqstats, 115200, pacing)
        line_time = received * 10 / 115200
        print("115200 baud, pacing %-3s: %d bytes to the caller in %.3f s (line time %.3f s), "
              "door CPU %.3f s user+system, exit status %d" % (pacing, received, wall, line_time, cpu, status))
    if subprocess.run(["which", "valgrind"], capture_output=True).returncode != 0:
        print("valgrind not installed: no instruction count")
        return
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        received, wall, cpu, status = run_session(
            tqstats, 115200, "on", wrapper=("valgrind", "--tool=callgrind", "--callgrind-out-file=" + out))
        total = None
        with open(out) as f:
            for line in f:
                if line.startswith("summary:") or line.startswith("totals:"):
                    total = int(line.split()[1])
        if total and received:
            print("callgrind, paced 115200: %d instructions for %d bytes sent: %.0f instructions a byte"
                  % (total, received, total / received))
            # The interrupt handler's share (inclusive), the rest is the foreground.
            annotated = subprocess.run(["callgrind_annotate", "--inclusive=yes", out], capture_output=True,
                                       text=True).stdout
            isr = next((int(line.split()[0].replace(",", "")) for line in annotated.splitlines()
                        if "PortIsr(" in line), None)
            if isr is not None:
                print("  of which the UART interrupt handler %.0f a byte, the foreground %.0f a byte"
                      % (isr / received, (total - isr) / received))


if __name__ == "__main__":
    main()
