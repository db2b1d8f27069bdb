#!/usr/bin/env python3
"""Idle cost and chat echo of tqstats on the real clock.

1. CPU while waiting: a local caller whose location holds a pause mark (byte
   1) leaves the door waiting at the pause prompt; the door's user and system
   CPU time is sampled over SECONDS and printed as a share of one core.
2. Chat echo: a caller on COM1 (a socket pair handed over as HOSTPC_COM1=fd:N)
   waits at the same prompt; a key script presses F1, and each byte the caller
   then types is timed until the door has echoed it back on the line, once on
   an unpaced line and once on a paced line at 115200 baud (goal there: the
   95th percentile at most 1 ms). The CPU share while the chat waits between
   keys is printed too.

Usage: bench/idle_chat.py [BUILD_DIR] [--seconds N] [--keys N]
Prints numbers only; it asserts nothing."""

import argparse
import os
import socket
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from bbsfiles import Drive, sample_caller, sample_config  # noqa: E402

CLOCK_TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICK  # utime, stime


def install(drive, **caller):
    drive.write("C:\\BBS\\CONFIG.1", sample_config().bytes)
    drive.write("C:\\BBS\\TQDOOR.1", sample_caller().set(userLocation="Oslo\x01", **caller).bytes)
    drive.write("C:\\STATS\\config.1", sample_config().bytes)


def start(tqstats, drive, extra_env, pass_fds=()):
    env = {k: v for k, v in os.environ.items() if not k.startswith("HOSTPC_")}
    env.update(SYSTEM="C:\\BBS\\", HOSTPC_SCREEN="none", HOSTPC_DRIVE_C=drive.root, HOSTPC_CLOCK="real")
    env.update(extra_env)
    return subprocess.Popen([tqstats, "1", "C:\\STATS"], env=env, cwd=drive.root, pass_fds=pass_fds,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def measure_cpu(pid, seconds):
    c0, t0 = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    c1, t1 = cpu_seconds(pid), time.monotonic()
    return 100.0 * (c1 - c0) / (t1 - t0)


def idle_at_prompt(tqstats, seconds):
    drive = Drive()
    try:
        install(drive)
        door = start(tqstats, drive, {})
        time.sleep(2.0)  # the stats sheet is drawn and the prompt waits
        if door.poll() is not None:
            print("idle: the door ended before waiting (exit %d)" % door.returncode)
            return
        share = measure_cpu(door.pid, seconds)
        print("idle at the pause prompt: %.2f%% of one core over %.0f s" % (share, seconds))
        door.kill()
        door.wait()
    finally:
        drive.cleanup()


def receive_until(sock, needle, data=b""):
    while needle not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise EOFError("the door hung up")
        data += chunk
    return data[data.index(needle) + len(needle):]


GOAL_ECHO_P95_MS = 1.0


def chat_echo(tqstats, keys, seconds, pacing):
    drive = Drive()
    ours, theirs = socket.socketpair()
    try:
        install(drive, localMode=0, baudRate=115200)
        script = drive.path("C:\\KEYS.TXT")
        with open(script, "w") as f:
            f.write("wait 1.5\nkey F1\n")
        door = start(tqstats, drive, {"HOSTPC_KEYS": script, "HOSTPC_COM1": "fd:%d" % theirs.fileno(),
                                      "HOSTPC_LINE_PACING": pacing}, pass_fds=(theirs.fileno(),))
        theirs.close()
        ours.settimeout(10)
        try:
            rest = receive_until(ours, b"How can I help you?\r\n")
        except (EOFError, socket.timeout) as problem:
            print("chat: no chat came (%s; exit %s)" % (problem, door.poll()))
            return
        share = measure_cpu(door.pid, seconds)
        latencies = []
        for i in range(keys):
            ch = bytes([ord("a") + i % 26])
            if i % 60 == 59:
                ch = b"\r"
            sent = time.perf_counter()
            ours.sendall(ch)
            rest = receive_until(ours, ch, rest)
            latencies.append((time.perf_counter() - sent) * 1000.0)
        ours.sendall(b"\rexit\r")
        latencies.sort()
        p95 = latencies[int(len(latencies) * 0.95) - 1]
        line = "paced at 115200 baud" if pacing == "on" else "unpaced"
        print("idle in chat (%s): %.2f%% of one core over %.0f s" % (line, share, seconds))
        print("chat echo of %d caller keys, %s: median %.3f ms, 95th %.3f ms (%.2f of the %.0f ms goal), "
              "max %.3f ms" % (len(latencies), line, statistics.median(latencies), p95, p95 / GOAL_ECHO_P95_MS,
                               GOAL_ECHO_P95_MS, latencies[-1]))
        door.wait(timeout=30)
    finally:
        ours.close()
        drive.cleanup()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", nargs="?", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                                                 "build"))
    parser.add_argument("--seconds", type=float, default=10.0, help="how long the door is left waiting")
    parser.add_argument("--keys", type=int, default=200, help="caller keys timed in chat")
    args = parser.parse_args()
    args.tqstats = os.path.abspath(os.path.join(args.build, "tqstats"))
    idle_at_prompt(args.tqstats, args.seconds)
    for pacing in ("off", "on"):
        chat_echo(args.tqstats, args.keys, min(args.seconds, 10.0), pacing)


if __name__ == "__main__":
    main()
