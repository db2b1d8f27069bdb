#!/usr/bin/env python3
"""Load figures for tqnode serve: N telnet callers connected at once on
loopback, each logging in as the guest and taking the whole stats screen.

    bench/load_serve.py [--callers 50 100 255] [--runs 3] [--tqnode PATH] [--tqstats PATH] [--pacing on|off]
    bench/load_serve.py --dos [--callers 10 25 50] [--dos-exe PATH]
    bench/load_serve.py --cpus 2 [--callers 255]

One of the N callers is a probe: it stays at `Name: ` and types (a letter,
then a backspace, again and again) while the other N-1 press Enter all in the
same moment, once every caller has its prompt, and so start their doors
together; the probe's longest wait for an echo is the server's longest
silence while those doors start. The server (and so its doors) runs in a
session of its own, as a server does, and the probe in another, at a higher
priority when that is allowed (root): the probe stands for a caller on
another machine, whose own wait for a CPU must not show as the server's.

With --cpus N the server, and so every door it starts, is held to N CPUs
(sched_setaffinity, as taskset does), the callers and the probe are not.

With --dos the doors are the DOS build in DOSBox (tqnode serve --dos), one
DOSBox process per node; its memory is DOSBox's resident set.

Prints, per round: sessions completed and lost, the time from a caller's
Enter to the first byte of its door (p50, p95, max), the probe's echo waits,
wall time, the door processes' resident memory (sampled while they run), and
the CPU time of the server and all its doors together, how long the server
waited, runnable, for a CPU, and the machine's
load average when the round began (other work on it slows the server too).
Then, per number of
callers, the medians of the runs and the probe's longest wait against its
limit of 0.1 s. Loopback only; every wait is bounded. Exit code 1 when a
session was lost or cut short, or the probe's echo never came.
"""
import argparse
import multiprocessing
import os
import re
import selectors
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROUND_TIMEOUT = 240  # seconds for one round
ECHO_TIMEOUT = 30    # the probe gives up on an echo after this long
PROBE_PAUSE = 0.01   # between an echo and the probe's next key
PROBE_LIMIT = 0.1    # the longest a caller at the prompt may wait for an echo
PROBE_NICE = -10     # the probe's priority, when allowed
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import serve_support  # noqa: E402
CLK_TCK = os.sysconf("SC_CLK_TCK")
PROMPT = b"Name: "


def children_of(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def cpu_seconds(pid):
    """utime+stime of the process and of the children it has reaped."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    utime, stime, cutime, cstime = (int(fields[i]) for i in (11, 12, 13, 14))
    return (utime + stime) / CLK_TCK, (cutime + cstime) / CLK_TCK


def sched_seconds(pid):
    """Time the process has run on a CPU and waited, runnable, for one."""
    try:
        with open("/proc/%d/schedstat" % pid) as f:
            ran, waited = (int(v) / 1e9 for v in f.read().split()[:2])
        return ran, waited
    except OSError:
        return float("nan"), float("nan")


def percentile(values, fraction):
    """The value below which `fraction` of the sorted values lie (nearest rank)."""
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, int(round(fraction * len(ordered) + 0.5)) - 1))]


def raise_priority():
    try:
        os.setpriority(os.PRIO_PROCESS, 0, PROBE_NICE)
        return True
    except OSError:
        return False


def read_until(sock, marker, data, deadline):
    while marker not in data:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("closed before %r" % marker)
        data += chunk
    return data


def probe(port, conn):
    """The caller at the prompt: connects, says "ready" at `Name: `, types
    from "go" to "stop" and answers with its echo waits (seconds)."""
    os.setsid()
    raise_priority()
    waits, failed = [], None
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        data = read_until(s, PROMPT, bytearray(), time.monotonic() + 30)
        conn.send("ready")
        conn.recv()  # "go"
        keys = [(b"x", b"x"), (b"\x7f", b"\b \b")]
        k = 0
        while not conn.poll():
            key, echo = keys[k % 2]
            k += 1
            sent = time.monotonic()
            s.sendall(key)
            got = bytearray()
            got = read_until(s, echo, got, sent + ECHO_TIMEOUT)
            waits.append(time.monotonic() - sent)
            time.sleep(PROBE_PAUSE)
        conn.recv()  # "stop"
        s.close()
    except (OSError, ConnectionError, EOFError) as e:
        failed = str(e) or type(e).__name__
    conn.send({"waits": waits, "failed": failed})


def start_server(tqnode, tqstats, bbs, pacing, dos_exe):
    env = dict(os.environ, HOSTPC_LINE_PACING=pacing)
    door = ["--dos", "--dos-exe", dos_exe] if dos_exe else ["--door", tqstats]
    return serve_support.start_server(tqnode, bbs, *door, "--nodes", "255", "--charset", "cp437",
                                      # every caller comes from 127.0.0.1 at once
                                      "--max-logins", "255", "--max-logins-per-address", "255",
                                      "--max-doors-per-address", "255", "--max-guest-doors-per-address", "255", env=env)


def door_started(data):
    """True once the bytes hold something after the login's "Hello, ...!" line."""
    hello = data.find(b"Hello, ", data.find(PROMPT))
    if hello < 0:
        return False
    end = data.find(b"\r\n", hello)
    return end >= 0 and len(data) > end + 2


def one_round(tqnode, tqstats, callers, pacing, dos_exe, cpus):
    with tempfile.TemporaryDirectory() as tmp:
        bbs = os.path.join(os.path.realpath(tmp), "bbs")
        subprocess.run([tqnode, "init", bbs], check=True, capture_output=True)
        # Each node's capture file holds what its door sent (one call per node
        # in a round), to hold the bytes the callers got against.
        subprocess.run([tqnode, "user", "--bbs", bbs, "set", "Guest", "captureOn=1"], check=True, capture_output=True)
        load_before = os.getloadavg()[0]  # others' work on the machine, for reading the figures
        server = start_server(tqnode, tqstats, bbs, pacing, dos_exe)
        prober = None
        try:
            if cpus and not serve_support.pin_to_cpus(server.pid, cpus):
                raise RuntimeError("this machine has fewer than %d CPUs" % cpus)
            port = server.port
            conn, child_conn = multiprocessing.Pipe()
            prober = multiprocessing.Process(target=probe, args=(port, child_conn))
            prober.start()
            if not conn.poll(30) or conn.recv() != "ready":
                raise RuntimeError("the probe got no prompt")
            selector = selectors.DefaultSelector()
            state = {}
            for i in range(callers - 1):
                s = socket.create_connection(("127.0.0.1", port), timeout=10)
                s.setblocking(False)
                state[s] = {"data": bytearray(), "entered": None, "first": None, "done": False}
                selector.register(s, selectors.EVENT_READ)
            rss, peak_doors = [], 0
            next_sample = 0.0
            start = time.monotonic()
            deadline = start + ROUND_TIMEOUT
            open_count = len(state)
            prompted = 0
            probing = True
            conn_closed = False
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
                    now = time.monotonic()
                    if not chunk:
                        st["done"] = True
                        selector.unregister(s)
                        s.close()
                        open_count -= 1
                        continue
                    had_prompt = PROMPT in st["data"]
                    st["data"] += chunk
                    if not had_prompt and PROMPT in st["data"]:
                        prompted += 1
                        if prompted == len(state):
                            # Every caller at its prompt: all press Enter in one moment.
                            conn.send("go")
                            for other, ost in state.items():
                                other.sendall(b"\r\n")
                                ost["entered"] = time.monotonic()
                    if st["entered"] is not None and st["first"] is None and door_started(st["data"]):
                        st["first"] = now
                now = time.monotonic()
                if probing and all(st["first"] is not None or st["done"] for st in state.values()):
                    conn.send("stop")
                    probing = False
                if now >= next_sample:
                    next_sample = now + 0.25
                    doors = children_of(server.pid)
                    peak_doors = max(peak_doors, len(doors))
                    rss.extend(r for r in (serve_support.rss_kib(p) for p in doors) if r)
            wall = time.monotonic() - start
            if probing:
                conn.send("stop")
            report = conn.recv() if conn.poll(ECHO_TIMEOUT + 10) else {"waits": [], "failed": "no answer"}
            firsts = [st["first"] - st["entered"] for st in state.values() if st["first"] is not None]
            completed = sum(1 for st in state.values()
                            if st["done"] and b"Sysop Is" in st["data"] and b"seconds left. Goodbye!" in st["data"])
            if os.environ.get("LOAD_DEBUG"):
                for st in state.values():
                    if not (st["done"] and b"Sysop Is" in st["data"] and b"seconds left. Goodbye!" in st["data"]):
                        print("lost:", st["done"], len(st["data"]), bytes(st["data"][-160:]), file=sys.stderr)
                        break
            own, doors_cpu = cpu_seconds(server.pid)
            ran, waited = sched_seconds(server.pid)
            with open(os.path.join(bbs, "sessions.log")) as f:
                log = [l for l in f.read().splitlines() if "ended=hung-up-at-login" not in l]  # the probe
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
            waits = report["waits"]
            return {
                "load": load_before,
                "callers": callers, "doors": len(state), "completed": completed, "short": short,
                "out_min": outs[0] if outs else 0, "out_max": outs[-1] if outs else 0,
                "lost": len(state) - completed, "logged_normal": normal,
                "first_p50": percentile(firsts, 0.5), "first_p95": percentile(firsts, 0.95),
                "first_max": max(firsts) if firsts else float("nan"),
                "probe_keys": len(waits), "probe_failed": report["failed"],
                "probe_p50": percentile(waits, 0.5), "probe_max": max(waits) if waits else float("nan"),
                "wall_s": wall, "peak_doors": peak_doors,
                "rss_kib_median": sorted(rss)[len(rss) // 2] if rss else 0, "rss_kib_max": max(rss) if rss else 0,
                "cpu_server_s": own, "cpu_doors_s": doors_cpu, "server_waited_s": waited,
            }
        finally:
            server.stop()
            if prober is not None:
                prober.join(timeout=ECHO_TIMEOUT + 10)
                if prober.is_alive():
                    prober.kill()


def ms(seconds):
    return "%.0f ms" % (seconds * 1000) if seconds == seconds else "-"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--callers", type=int, nargs="+", help="callers per round, the probe among them (2 to 255)")
    parser.add_argument("--runs", type=int, default=3, help="rounds per number of callers")
    build = os.environ.get("TQ_BUILD_DIR", os.path.join(HERE, "..", "build"))
    parser.add_argument("--tqnode", default=os.environ.get("TQNODE", os.path.join(build, "tqnode")))
    parser.add_argument("--tqstats", default=os.environ.get("TQSTATS", os.path.join(build, "tqstats")))
    parser.add_argument("--pacing", default="on", choices=["on", "off"])
    parser.add_argument("--dos", action="store_true", help="the DOS build in DOSBox")
    parser.add_argument("--dos-exe", default=os.path.join(build, "platform", "dos", "TQSTATS.EXE"))
    parser.add_argument("--cpus", type=int, help="hold the server and its doors to this many CPUs")
    args = parser.parse_args()
    callers = args.callers or ([10, 25, 50] if args.dos else [255] if args.cpus else [50, 100, 255])
    if any(n < 2 or n > 255 for n in callers):
        parser.error("--callers takes 2 to 255 (the probe is one of them)")
    kind = "DOS in DOSBox" if args.dos else "Linux"
    print("%s doors; the probe's priority %s%s" % (kind, "raised" if os.geteuid() == 0 else "not raised (not root)",
                                               "; the server and its doors held to %d CPUs" % args.cpus if args.cpus else ""))
    ok = True
    summary = []
    for n in callers:
        rounds = []
        for run in range(args.runs):
            r = one_round(args.tqnode, args.tqstats, n, args.pacing, args.dos_exe if args.dos else None, args.cpus)
            rounds.append(r)
            ok = ok and r["lost"] == 0 and r["short"] == 0 and r["probe_failed"] is None
            print("load %(load).0f, callers %(callers)d (doors %(doors)d + probe): completed %(completed)d, lost %(lost)d "
                  "(log: %(logged_normal)d normal), door output short in %(short)d (bytes %(out_min)d..%(out_max)d); "
                  % r + "first door byte p50 %s p95 %s max %s; probe: %d keys, echo p50 %s max %s%s; "
                  % (ms(r["first_p50"]), ms(r["first_p95"]), ms(r["first_max"]), r["probe_keys"],
                     ms(r["probe_p50"]), ms(r["probe_max"]),
                     " FAILED (%s)" % r["probe_failed"] if r["probe_failed"] else "")
                  + "wall %(wall_s).1f s, doors at once up to %(peak_doors)d, door RSS median %(rss_kib_median)d KiB "
                  "max %(rss_kib_max)d KiB, CPU server %(cpu_server_s).2f s + doors %(cpu_doors_s).2f s, "
                  "server runnable without a CPU %(server_waited_s).2f s" % r)
            sys.stdout.flush()
        med = {k: statistics.median(r[k] for r in rounds)
               for k in ("completed", "lost", "first_p50", "first_p95", "first_max", "probe_max")}
        summary.append((n, len(rounds[0]) and rounds[0]["doors"], med))
    print("medians of %d runs:" % args.runs)
    for n, doors, med in summary:
        print("  %3d callers (%d doors start at once): completed %d, lost %d; first door byte p50 %s, p95 %s, max %s; "
              "probe's longest wait %s = %.2fx the limit of %s"
              % (n, doors, med["completed"], med["lost"], ms(med["first_p50"]), ms(med["first_p95"]),
                 ms(med["first_max"]), ms(med["probe_max"]), med["probe_max"] / PROBE_LIMIT, ms(PROBE_LIMIT)))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
