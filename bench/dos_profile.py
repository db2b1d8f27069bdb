#!/usr/bin/env python3
"""Where TQSTATS.EXE's cycles go in DOSBox: runs TQPROF.EXE (the door with a
sampling profiler: the timer counts the interrupted address about 4,660
times a second of the emulated machine's time) for a remote caller at
115200 baud, and prints each function's share of the samples that landed in
the program, beside the share spent in the BIOS segment (the delays' waits
among it) and elsewhere (DOS).

Samples in code that runs with interrupts off land on the instruction where
they come back on (the end of the port's critical sections, say), so the
table names callers of such code, not the code itself.

Usage: dos_profile.py [BUILD_DIR] [--cycles N] [--capture] [--top N]
"""
import argparse
import bisect
import os
import shutil
import struct
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    parser.add_argument("--cycles", default="3000")
    parser.add_argument("--capture", action="store_true")
    parser.add_argument("--top", type=int, default=25)
    return parser.parse_args()


def functions(elf):
    """Sorted (address, name) of the code segment's functions."""
    out = subprocess.run([shutil.which("nm") or "nm", "-n", "-C", "--defined-only", elf],
                         stdout=subprocess.PIPE, check=True, text=True).stdout
    table = []
    for row in out.splitlines():
        parts = row.split(" ", 2)
        if len(parts) == 3 and parts[1] in "tT":
            table.append((int(parts[0], 16), parts[2]))
    return table


def main():
    args = parse_args()
    dos_dir = os.path.join(args.build, "platform", "dos")
    os.environ.setdefault("TQ_DOS_DIR", dos_dir)
    os.environ.setdefault("TQ_SOURCE_DIR", ROOT)
    sys.path.insert(0, os.path.join(ROOT, "platform", "dos", "tests"))
    import dosbox_run as dr
    exe = os.path.join(dos_dir, "TQPROF.EXE")
    if not dr.DOSBOX or not os.path.exists(exe):
        print("dos_profile: skipped, dosbox or TQPROF.EXE not available")
        return 0

    session = dr.DosSession()
    try:
        shutil.copy(exe, os.path.join(session.root, "TQPROF.EXE"))
        dr.remote_caller_files(session.root, captureOn=1 if args.capture else 0)
        session.line("SET SYSTEM=C:\\BBS")
        session.run_program("mark", "DOSTEST MARK MARK.TXT")
        session.run_program("door", "TQPROF 1 C:\\STATS")
        port = dr.free_port()
        caller = dr.Caller(port, knock=b"S")
        caller.start()
        session.run(serial_port=port, cycles=args.cycles, timeout=600)
        caller.join(10)
        data = session.file("PROFILE.BIN")
        code = session.exit_codes().get("door")
    finally:
        session.cleanup()
    if not data or data[:4] != b"TQPF" or len(data) != 12 + 65536 or code != 0:
        print("dos_profile: the profiled run failed (exit code %s, %d profile bytes)" % (code, len(data or b"")))
        return 1

    bios, other = struct.unpack_from("<II", data, 4)
    counts = struct.unpack_from("<32768H", data, 12)
    table = functions(os.path.join(dos_dir, "TQPROF.elf"))
    starts = [a for a, _ in table]
    per_function = {}
    for slot, n in enumerate(counts):
        if n == 0:
            continue
        i = bisect.bisect_right(starts, slot * 2) - 1
        name = table[i][1] if i >= 0 else "?"
        per_function[name] = per_function.get(name, 0) + n
    ours = sum(per_function.values())
    total = ours + bios + other
    print("== TQPROF.EXE at cycles=%s, capture %s: %d samples (%d bytes to the caller)"
          % (args.cycles, "on" if args.capture else "off", total, len(caller.received)))
    print("   in the program %.1f%%, in the BIOS segment %.1f%% (the delays' waits among it), elsewhere %.1f%%"
          % (100.0 * ours / total, 100.0 * bios / total, 100.0 * other / total))
    print("%8s %7s  %s" % ("samples", "of ours", "function"))
    for name, n in sorted(per_function.items(), key=lambda item: -item[1])[:args.top]:
        print("%8d %6.1f%%  %s" % (n, 100.0 * n / ours, name))
    return 0


if __name__ == "__main__":
    sys.exit(main())
