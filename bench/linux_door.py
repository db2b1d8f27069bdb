#!/usr/bin/env python3
"""What one remote stats session costs the Linux door on a paced TCP line,
against the least any program could spend to put the same bytes on it.

For each rate (115200, 38400, 9600 baud) the door runs the stats session
with COM1 listening on loopback TCP; a caller connects and reads until the
door hangs up, noting when each piece arrived. bench/min_sender.c then sends
the same bytes at the same times (at most one send a millisecond) over the
same kind of line to the same caller. Printed, as medians of RUNS runs:

- CPU (user + system) per session of the door and of the minimal sender, and
  their ratio (goal at 115200: at most 2x);
- sends and idle waits of the door per session (perf's syscall tracepoints:
  sendto, ppoll) and its voluntary context switches (wake-ups); goal for the
  sends at 115200: at most 600;
- the door's memory while the session runs (largest sample of RSS, private
  and PSS from /proc/PID/smaps_rollup); goal for private: at most 0.4 MB.
  Private is what the door wrote (Private_Dirty): the clean pages of the
  program file are private only while a single door runs, and are printed
  apart.

Every run's bytes are checked to be the same. Prints figures; asserts only
that the runs delivered the session.

Usage: linux_door.py [BUILD_DIR] [--runs N] [--rates 115200,38400,9600]
"""
import argparse
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from bbsfiles import Drive, sample_caller, sample_config  # noqa: E402

RATES = (115200, 38400, 9600)
RANKS = (10, 20, 30, 40, 50)
GOAL_CPU_RATIO = 2.0
GOAL_SENDS = 600
GOAL_PRIVATE_MB = 0.4


class Session:
    def __init__(self):
        self.data = b""
        self.times_us = []  # per byte: arrival, from the first byte's arrival
        self.cpu = 0.0
        self.wakeups = 0
        self.status = None
        self.memory = {}  # largest Rss, Private, Pss seen, in kB
        self.syscalls = {}


def install(drive, baud):
    info = sample_caller().set(localMode=0, baudRate=baud, graphics="ANS")
    drive.write("C:\\BBS\\CONFIG.1", sample_config("C:\\BBS", "C:\\BBS").bytes)
    drive.write("C:\\BBS\\TQDOOR.1", info.bytes)
    drive.write("C:\\STATS\\config.1", sample_config(ranks=RANKS).bytes)


def smaps(pid):
    figures = {}
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
                    figures[parts[0][:-1]] = int(parts[1])
    except OSError:
        return None
    if "Rss" not in figures:
        return None
    return {"Rss": figures["Rss"], "Pss": figures.get("Pss", 0), "Private": figures.get("Private_Dirty", 0),
            "PrivateClean": figures.get("Private_Clean", 0)}


def sample_memory(pid, session, stop):
    while not stop.is_set():
        figures = smaps(pid)
        if figures:
            for key, value in figures.items():
                session.memory[key] = max(session.memory.get(key, 0), value)
        stop.wait(0.02)


def take_call(proc, session, memory_of=None):
    """Waits for the listening line, connects and reads until the end."""
    port = None
    while port is None:
        line = proc.stderr.readline().decode()
        if not line:
            raise SystemExit("the sender ended before listening")
        match = re.search(r"waiting for a caller on 127\.0\.0\.1:(\d+)", line)
        if match:
            port = int(match.group(1))
    threading.Thread(target=proc.stderr.read, daemon=True).start()
    stop = threading.Event()
    sampler = None
    if memory_of is not None:
        sampler = threading.Thread(target=sample_memory, args=(memory_of(), session, stop), daemon=True)
        sampler.start()
    caller = socket.create_connection(("127.0.0.1", port))
    pieces = []
    first = None
    while True:
        chunk = caller.recv(65536)
        now = time.monotonic_ns()
        if not chunk:
            break
        if first is None:
            first = now
        pieces.append(((now - first) // 1000, chunk))
    caller.close()
    stop.set()
    if sampler:
        sampler.join()
    session.data = b"".join(chunk for _, chunk in pieces)
    session.times_us = [t for t, chunk in pieces for _ in chunk]


def run_door(tqstats, baud, perf_events=None):
    session = Session()
    drive = Drive()
    perf_out = None
    try:
        install(drive, baud)
        env = {k: v for k, v in os.environ.items() if not k.startswith("HOSTPC_") and k != "SYSTEM"}
        env.update(HOSTPC_SCREEN="none", HOSTPC_DRIVE_C=drive.root, SYSTEM="C:\\BBS\\",
                   HOSTPC_COM1="listen:127.0.0.1:0", HOSTPC_LINE_PACING="on", HOSTPC_CLOCK="real")
        command = [tqstats, "1", "C:\\STATS"]
        if perf_events:
            perf_out = os.path.join(drive.root, "perf.txt")
            command = ["perf", "stat", "-x,", "-o", perf_out, "-e", ",".join(perf_events)] + command
        proc = subprocess.Popen(command, env=env, cwd=drive.root, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
        take_call(proc, session, memory_of=None if perf_events else (lambda: proc.pid))
        _, status, usage = os.wait4(proc.pid, 0)
        session.status = status
        session.cpu = usage.ru_utime + usage.ru_stime
        session.wakeups = usage.ru_nvcsw
        if perf_out:
            with open(perf_out) as f:
                for line in f:
                    fields = line.strip().split(",")
                    if len(fields) > 2 and fields[0].isdigit():
                        session.syscalls[fields[2].split(":")[-1].replace("sys_enter_", "")] = int(fields[0])
        return session
    finally:
        drive.cleanup()


def run_min_sender(sender, reference):
    session = Session()
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "data")
        times = os.path.join(tmp, "times")
        with open(data, "wb") as f:
            f.write(reference.data)
        with open(times, "w") as f:
            f.write("\n".join(str(t) for t in reference.times_us) + "\n")
        proc = subprocess.Popen([sender, data, times], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        take_call(proc, session)
        _, status, usage = os.wait4(proc.pid, 0)
        session.status = status
        session.cpu = usage.ru_utime + usage.ru_stime
        session.wakeups = usage.ru_nvcsw
    return session


def median(values):
    return statistics.median(values) if values else float("nan")


def check(session, reference, what):
    if session.status != 0 or session.data != reference.data:
        raise SystemExit("%s: exit status %s, %d bytes, %s the reference's %d" % (
            what, session.status, len(session.data), "same as" if session.data == reference.data else "unlike",
            len(reference.data)))


def build_min_sender(build):
    out = os.path.join(build, "bench")
    os.makedirs(out, exist_ok=True)
    sender = os.path.join(out, "min_sender")
    subprocess.run(["cc", "-O2", "-o", sender, os.path.join(ROOT, "bench", "min_sender.c")], check=True)
    return sender


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    parser.add_argument("--rates", default=",".join(str(r) for r in RATES),
                        help="baud rates, comma-separated (default: %(default)s)")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    tqstats = os.path.join(build, "tqstats")
    sender = build_min_sender(build)
    have_perf = shutil.which("perf") is not None
    events = ["syscalls:sys_enter_sendto", "syscalls:sys_enter_ppoll"]

    print("paced TCP line, stats session, medians of %d runs" % args.runs)
    print("%7s %6s %10s %10s %7s %7s %7s %8s %7s" % ("baud", "bytes", "door CPU", "min CPU", "ratio",
                                                   "sends", "ppolls", "wake-ups", "min sends"))
    memory = []
    rates = [int(r) for r in args.rates.split(",")]
    cpu_ratio_115200 = sends_115200 = float("nan")
    for baud in rates:
        reference = run_door(tqstats, baud)
        check(reference, reference, "door at %d" % baud)
        door_runs = [reference] + [run_door(tqstats, baud) for _ in range(args.runs - 1)]
        for run in door_runs:
            check(run, reference, "door at %d" % baud)
        memory += [run.memory for run in door_runs if run.memory]
        min_runs = [run_min_sender(sender, reference) for _ in range(args.runs)]
        for run in min_runs:
            check(run, reference, "minimal sender at %d" % baud)
        counted = []
        if have_perf:
            counted = [run_door(tqstats, baud, events) for _ in range(min(3, args.runs))]
            for run in counted:
                check(run, reference, "door at %d under perf" % baud)
        door_cpu = median([r.cpu for r in door_runs])
        min_cpu = median([r.cpu for r in min_runs])
        sends = median([r.syscalls.get("sendto", 0) for r in counted]) if counted else float("nan")
        ppolls = median([r.syscalls.get("ppoll", 0) for r in counted]) if counted else float("nan")
        min_sends = len({t // 1000 for t in reference.times_us})  # upper bound: one a millisecond with data
        print("%7d %6d %9.4fs %9.4fs %6.2fx %7.0f %7.0f %8.0f %7s" % (
            baud, len(reference.data), door_cpu, min_cpu, door_cpu / min_cpu, sends, ppolls,
            median([r.wakeups for r in door_runs]), "<=%d" % min_sends))
        if baud == 115200:
            cpu_ratio_115200 = door_cpu / min_cpu
            sends_115200 = sends
    rss = median([m["Rss"] for m in memory]) / 1024
    private = median([m["Private"] for m in memory]) / 1024
    pss = median([m["Pss"] for m in memory]) / 1024
    clean = median([m["PrivateClean"] for m in memory]) / 1024
    print("door memory while the session runs (largest sample, median of runs): "
          "RSS %.2f MB, private %.2f MB (and %.2f MB of clean program pages, shared once a second door runs), "
          "PSS %.2f MB" % (rss, private, clean, pss))
    print("against the goals: CPU at 115200 %.2fx of the minimal sender = %.2f of the 2x limit; "
          "sends at 115200 %.0f = %.2f of the limit of %d; private memory %.2f MB = %.2f of the %.1f MB limit"
          % (cpu_ratio_115200, cpu_ratio_115200 / GOAL_CPU_RATIO, sends_115200, sends_115200 / GOAL_SENDS,
             GOAL_SENDS, private, private / GOAL_PRIVATE_MB, GOAL_PRIVATE_MB))


if __name__ == "__main__":
    main()
