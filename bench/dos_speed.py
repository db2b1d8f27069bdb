#!/usr/bin/env python3
"""How close TQSTATS.EXE in DOSBox keeps a 115200-baud line to busy while it
draws the stats frame, on machines of several speeds (DOSBox cycles), with
the capture file off and on.

For each setting one DOSBox session runs the door several times for a caller
on COM1 (loopback TCP, this script). The frame is what the door sends before
the rank gauge: the clear, the drawn frame and the caller's values, a stretch
without any pause of its own. Its rate is measured from the first to the last
byte's arrival and printed as a ratio against what the line carries (115200
baud, 8N1: 11,520 bytes/s); capture on is also printed against capture off of
the same speed. Medians of the runs; every run's stream is checked against
the first run's, so a figure never comes from a broken session. Prints
figures; asserts nothing else.

Usage: dos_speed.py [BUILD_DIR] [--runs N] [--cycles 3000,10000,...]
"""
import argparse
import os
import statistics
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

LINE_BAUD = 115200
LINE_BYTES_PER_SECOND = LINE_BAUD // 10  # 8N1: ten bits a byte
CLEAR = b"\x1b[2J"     # the door's first bytes
GAUGE = b"\x1b[9;73H"  # the rank gauge's first cell: the frame ends before it
READY = b"DOSTEST COM1 READY\r\n"  # then DOSTEST sends its polled block
BLAST_LENGTH = 4000


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--cycles", default="3000,10000,30000,max")
    return parser.parse_args()


def frame_rates(received, times, runs):
    """Bytes per second of each run's frame, and the frame's length; None
    when the runs did not all send the same. (DOSBox may end before the
    last run's tail is on the wire; only its frame is compared.)"""
    starts = []
    at = received.find(CLEAR)
    while at >= 0:
        starts.append(at)
        at = received.find(CLEAR, at + 1)
    if len(starts) != runs:
        return None
    streams = [received[s:e] for s, e in zip(starts, starts[1:] + [len(received)])]
    if GAUGE not in streams[0]:
        return None
    frame = streams[0].index(GAUGE)
    if any(s != streams[0] for s in streams[1:-1]) or streams[-1][:frame] != streams[0][:frame]:
        return None
    rates = []
    for s in starts:
        span = times[s + frame - 1] - times[s]
        rates.append((frame - 1) / span if span > 0 else float("inf"))
    return rates, frame


def measure(cycles, capture, runs):
    """(frame rates, frame length, the line's own rate) of one DOSBox
    session, or None. The line's own rate is that of DOSTEST's block sent by
    polling after the door runs: what DOSBox's UART carries at all."""
    session = dr.DosSession()
    try:
        dr.remote_caller_files(session.root, baudRate=LINE_BAUD, captureOn=1 if capture else 0, securityLevel=50)
        session.line("SET SYSTEM=C:\\BBS")
        session.run_program("save", "DOSTEST SAVE STATE.BIN")
        # The caller is on the line before the first run starts.
        session.run_program("mark", "DOSTEST MARK MARK.TXT")
        for k in range(runs):
            session.run_program("door%d" % k, "TQSTATS 1 C:\\STATS")
        session.run_program("com", "DOSTEST COM STATE.BIN COM.TXT")
        port = dr.free_port()
        caller = dr.Caller(port, [(READY, b"PONG\r")], knock=b"S")
        caller.start()
        session.run(serial_port=port, cycles=cycles, timeout=600)
        caller.join(10)
        codes = session.exit_codes()
        if caller.error or any(codes.get("door%d" % k) != 0 for k in range(runs)):
            return None
        if session.stray_memory_lines():
            return None
        received, times = bytes(caller.received), caller.times
        ready = received.rfind(READY)
        if ready < 0:
            return None
        doors = frame_rates(received[:ready], times[:ready], runs)
        if doors is None:
            return None
        blast = ready + len(READY)
        line_rate = None
        if len(received) - blast == BLAST_LENGTH and times[-1] > times[blast]:
            line_rate = (BLAST_LENGTH - 1) / (times[-1] - times[blast])
        return doors[0], doors[1], line_rate
    finally:
        session.cleanup()


def main():
    args = parse_args()
    os.environ.setdefault("TQ_DOS_DIR", os.path.join(args.build, "platform", "dos"))
    os.environ.setdefault("TQ_SOURCE_DIR", ROOT)
    sys.path.insert(0, os.path.join(ROOT, "platform", "dos", "tests"))
    global dr
    import dosbox_run as dr
    if not dr.DOSBOX or not os.path.exists(os.path.join(dr.DOS_DIR, "TQSTATS.EXE")):
        print("dos_speed: skipped, dosbox or TQSTATS.EXE not available")
        return 0

    print("== TQSTATS.EXE in DOSBox: the stats frame on a %d-baud line (%d bytes/s), median of %d runs"
          % (LINE_BAUD, LINE_BYTES_PER_SECOND, args.runs))
    print("   'DOSBox line': the rate of a block sent by polling in the same session, what DOSBox's UART carries")
    print("%-7s %-7s %6s %9s %12s %12s %12s" % ("cycles", "capture", "bytes", "bytes/s", "of 11520", "DOSBox line",
                                               "against off"))
    for cycles in args.cycles.split(","):
        off_rate = None
        for capture in (False, True):
            result = measure(cycles, capture, args.runs)
            label = "on" if capture else "off"
            if result is None:
                print("%-7s %-7s %s" % (cycles, label, "failed: a run broke off or its stream differs"))
                continue
            rates, frame, line_rate = result
            rate = statistics.median(rates)
            against = ""
            if not capture:
                off_rate = rate
            elif off_rate:
                against = "%.3f" % (rate / off_rate)
            line = "%.1f%%" % (100.0 * rate / line_rate) if line_rate else "-"
            print("%-7s %-7s %6d %9.0f %11.1f%% %12s %12s" % (cycles, label, frame, rate,
                                                            100.0 * rate / LINE_BYTES_PER_SECOND, line, against))
            sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
