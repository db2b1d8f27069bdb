#!/usr/bin/env python3
"""Load figures for tqnode serve: N telnet callers connected at once on
loopback, each logging in as the guest and taking the whole stats screen.

    bench/load_serve.py [--callers 100 255] [--tqnode PATH] [--tqstats PATH] [--pacing on|off]
    bench/load_serve.py --dos [--callers 10 25 50] [--dos-exe PATH]

With --dos the doors are the DOS build in DOSBox (tqnode serve --dos), one
DOSBox process per node; its memory is DOSBox's resident set.

Prints, per round: sessions completed and lost, wall time, the door
processes' resident memory (sampled while they run), and the CPU time of the
server and all its doors together. Loopback only; every wait is bounded.
"""
import argparse
import os
import re
import selectors
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROUND_TIMEOUT = 240  # seconds for one round
HERE = os.path.dirname(os.path.abspath(__file__))
CLK_TCK = os.sysconf("SC_CLK_TCK")


def children_of(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def cpu_seconds(pid):
    """utime+stime of the process and of the children it has reaped."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    utime, stime, cutime, cstime = (int(fields[i]) for i in (11, 12, 13, 14))
    return (utime + stime) / CLK_TCK, (cutime + cstime) / CLK_TCK


def one_round(tqnode, tqstats, callers, pacing, dos_exe=None):
    with tempfile.TemporaryDirectory() as tmp:
        bbs = os.path.join(os.path.realpath(tmp), "bbs")
        subprocess.run([tqnode, "init", bbs], check=True, capture_output=True)
        # Each node's capture file holds what its door sent (one call per node
        # in a round), to hold the bytes the callers got against.
        subprocess.run([tqnode, "user", "--bbs", bbs, "set", "Guest", "captureOn=1"], check=True, capture_output=True)
        env = dict(os.environ, HOSTPC_LINE_PACING=pacing)
        door = ["--dos", "--dos-exe", dos_exe] if dos_exe else ["--door", tqstats]
        server = subprocess.Popen([tqnode, "serve", "--listen", "127.0.0.1:0", "--bbs", bbs, *door,
                                   "--nodes", "255", "--charset", "cp437"],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        try:
            line = server.stdout.readline().decode()
            port = int(re.search(r":(\d+)$", line.strip()).group(1))
            selector = selectors.DefaultSelector()
            state = {}
            start = time.monotonic()
            for i in range(callers):
                s = socket.create_connection(("127.0.0.1", port), timeout=10)
                s.setblocking(False)
                state[s] = {"data": bytearray(), "sent": False, "done": False}
                selector.register(s, selectors.EVENT_READ)
            rss, peak_doors = [], 0
            next_sample = 0.0
            deadline = start + ROUND_TIMEOUT
            open_count = callers
            while open_count and time.monotonic() < deadline:
                for key, _ in selector.select(timeout=0.2):
                    s = key.fileobj
                    st = state[s]
                    try:
                        chunk = s.recv(65536)
                    except (BlockingIOError, InterruptedError):
                        continue
                    except ConnectionResetError:
                        chunk = b""
                    if not chunk:
                        st["done"] = True
                        selector.unregister(s)
                        s.close()
                        open_count -= 1
                        continue
                    st["data"] += chunk
                    if not st["sent"] and b"Name: " in st["data"]:
                        s.sendall(b"\r\n")
                        st["sent"] = True
                now = time.monotonic()
                if now >= next_sample:
                    next_sample = now + 0.25
                    doors = children_of(server.pid)
                    peak_doors = max(peak_doors, len(doors))
                    rss.extend(r for r in (rss_kib(p) for p in doors) if r)
            wall = time.monotonic() - start
            completed = sum(1 for st in state.values()
                            if st["done"] and b"Sysop Is" in st["data"] and b"seconds left. Goodbye!" in st["data"])
            if os.environ.get("LOAD_DEBUG"):
                for st in state.values():
                    if not (st["done"] and b"Sysop Is" in st["data"] and b"seconds left. Goodbye!" in st["data"]):
                        print("lost:", st["done"], len(st["data"]), bytes(st["data"][-160:]), file=sys.stderr)
                        break
            own, doors_cpu = cpu_seconds(server.pid)
            with open(os.path.join(bbs, "sessions.log")) as f:
                log = f.read().splitlines()
            normal = sum(1 for l in log if "ended=normal" in l)
            # A door whose line carried fewer bytes than its capture file holds
            # lost output on the way.
            outs, short = [], 0
            for l in log:
                node = int(re.search(r"node=(\d+)", l).group(1))
                out = int(re.search(r" out=(\d+)", l).group(1))
                outs.append(out)
                try:
                    capture_dir = os.path.join(bbs, "dos", "node%d" % node, "BBS") if dos_exe else bbs
                    captured = os.path.getsize(os.path.join(capture_dir, "TQCAP%d.CAP" % node))
                except OSError:
                    captured = 0
                short += out < captured
            outs.sort()
            for s in list(state):
                if not state[s]["done"]:
                    s.close()
            return {
                "callers": callers, "completed": completed, "short": short,
                "out_min": outs[0] if outs else 0, "out_max": outs[-1] if outs else 0, "lost": callers - completed, "logged_normal": normal,
                "wall_s": wall, "peak_doors": peak_doors,
                "rss_kib_median": sorted(rss)[len(rss) // 2] if rss else 0, "rss_kib_max": max(rss) if rss else 0,
                "cpu_server_s": own, "cpu_doors_s": doors_cpu,
            }
        finally:
            server.send_signal(signal.SIGTERM)
            try:
                server.wait(timeout=40)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--callers", type=int, nargs="+")
    build = os.environ.get("TQ_BUILD_DIR", os.path.join(HERE, "..", "build"))
    parser.add_argument("--tqnode", default=os.environ.get("TQNODE", os.path.join(build, "tqnode")))
    parser.add_argument("--tqstats", default=os.environ.get("TQSTATS", os.path.join(build, "tqstats")))
    parser.add_argument("--pacing", default="on", choices=["on", "off"])
    parser.add_argument("--dos", action="store_true", help="the DOS build in DOSBox")
    parser.add_argument("--dos-exe", default=os.path.join(build, "platform", "dos", "TQSTATS.EXE"))
    args = parser.parse_args()
    callers = args.callers or ([10, 25, 50] if args.dos else [100, 255])
    ok = True
    for n in callers:
        r = one_round(args.tqnode, args.tqstats, n, args.pacing, args.dos_exe if args.dos else None)
        r["kind"] = "DOS in DOSBox" if args.dos else "Linux"
        ok = ok and r["lost"] == 0 and r["short"] == 0
        print("%(kind)s, callers %(callers)d: completed %(completed)d, lost %(lost)d (log: %(logged_normal)d normal), "
              "door output short in %(short)d (bytes %(out_min)d..%(out_max)d), "
              "wall %(wall_s).1f s, doors at once up to %(peak_doors)d, door RSS median %(rss_kib_median)d KiB "
              "max %(rss_kib_max)d KiB, CPU server %(cpu_server_s).2f s + doors %(cpu_doors_s).2f s" % r)
        sys.stdout.flush()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
