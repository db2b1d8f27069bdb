#!/usr/bin/env python3
"""The DOS door's FOSSIL path against its UART path in DOSBox: how much of
a 115200-baud line each keeps busy while the door draws the stats frame
(the clear, the drawn frame and the caller's values, a stretch without any
pause of its own), at DOSBox cycles=10000.

The FOSSIL path runs TQSTATS.EXE /FOSSIL over TQFOSSIL.EXE, the test FOSSIL
driver built on the door's own UART driver, loaded at 115200 baud; the UART
path runs the same door on the same emulated UART with its own driver. Each
DOSBox session runs the door several times for a caller on COM1 (loopback
TCP, this script); sessions of the two paths take turns. Every run's stream
is checked against the first run's, so a figure never comes from a broken
session. Prints each path's median rate as its share of the line (11,520
bytes/s at 8N1) and the FOSSIL path's share against the UART path's, with
the goal: within 5 %.

Usage: dos_fossil_speed.py [BUILD_DIR] [--sessions N] [--runs N] [--cycles C]
"""
import argparse
import os
import statistics
import sys

ROOT = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, ROOT)
import dos_speed  # noqa: E402  (the frame and its rate are measured as there)

GOAL = 0.95


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", nargs="?", default=os.path.join(os.path.dirname(ROOT), "build"))
    parser.add_argument("--sessions", type=int, default=3)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--cycles", default="10000")
    return parser.parse_args()


def measure(dr, cycles, fossil, runs):
    """The frame rates of one DOSBox session's runs, or None."""
    session = dr.DosSession()
    try:
        dr.remote_caller_files(session.root, baudRate=dos_speed.LINE_BAUD, captureOn=0, securityLevel=50)
        session.line("SET SYSTEM=C:\\BBS")
        # The caller is on the line before the first run starts.
        session.run_program("mark", "DOSTEST MARK MARK.TXT")
        switch = ""
        if fossil:
            session.run_program("driver", "TQFOSSIL 1 %d" % dos_speed.LINE_BAUD)
            switch = " /FOSSIL"
        for k in range(runs):
            session.run_program("door%d" % k, "TQSTATS 1 C:\\STATS" + switch)
        # Time for DOSBox to put the last run's bytes on the wire.
        session.run_program("tail", "DOSTEST WAIT 9")
        port = dr.free_port()
        caller = dr.Caller(port, knock=b"S")
        caller.start()
        session.run(serial_port=port, cycles=cycles, timeout=600)
        caller.join(10)
        codes = session.exit_codes()
        if caller.error or any(codes.get("door%d" % k) != 0 for k in range(runs)):
            return None
        if fossil and codes.get("driver") != 0:
            return None
        if session.stray_memory_lines():
            return None
        received = bytes(caller.received)
        mark = received.find(b"MARK\r\n")
        if mark < 0:
            return None
        start = mark + len(b"MARK\r\n")
        result = dos_speed.frame_rates(received[start:], caller.times[start:], runs)
        return result[0] if result else None
    finally:
        session.cleanup()


def main():
    args = parse_args()
    os.environ.setdefault("TQ_DOS_DIR", os.path.join(args.build, "platform", "dos"))
    os.environ.setdefault("TQ_SOURCE_DIR", os.path.dirname(ROOT))
    sys.path.insert(0, os.path.join(os.path.dirname(ROOT), "platform", "dos", "tests"))
    import dosbox_run as dr
    needed = [os.path.join(dr.DOS_DIR, name) for name in ("TQSTATS.EXE", "TQFOSSIL.EXE", "DOSTEST.EXE")]
    if not dr.DOSBOX or not all(os.path.exists(p) for p in needed):
        print("dos_fossil_speed: skipped, dosbox or the DOS programs not available")
        return 0

    print("== TQSTATS.EXE in DOSBox (cycles=%s): the stats frame on a %d-baud line (%d bytes/s), FOSSIL path "
          "(TQFOSSIL) against UART path, medians of %d sessions x %d runs"
          % (args.cycles, dos_speed.LINE_BAUD, dos_speed.LINE_BYTES_PER_SECOND, args.sessions, args.runs))
    rates = {False: [], True: []}
    for _ in range(args.sessions):
        for fossil in (False, True):
            result = measure(dr, args.cycles, fossil, args.runs)
            if result is None:
                print("%s path: failed: a run broke off or its stream differs" % ("FOSSIL" if fossil else "UART"))
                return 1
            rates[fossil].extend(result)
    share = {}
    for fossil in (False, True):
        median = statistics.median(rates[fossil])
        share[fossil] = median / dos_speed.LINE_BYTES_PER_SECOND
        print("%-7s path: median %6.0f bytes/s, %5.1f%% of the line" % ("FOSSIL" if fossil else "UART",
                                                                       median, 100.0 * share[fossil]))
    ratio = share[True] / share[False]
    print("FOSSIL share / UART share: %.3f (goal: at least %.2f, within 5 %%) %s"
          % (ratio, GOAL, "ok" if ratio >= GOAL else "MISSED"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
