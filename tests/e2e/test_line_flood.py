#!/usr/bin/env python3
"""A caller on the door's own telnet line (listen:...,telnet, as door32 uses
for a telnet caller) that sends and never reads: telnet negotiation it asks
for (IAC DO of every option, each answered IAC WONT) and keys, which the
door echoes in chat. The door's memory stays under a fixed bound, and once
its output has stayed blocked past the line's limit the caller is hung up
(carrier lost) and the door ends in order. The same for a caller that
tqnode door32 bridges to a door that writes without end: what waits for
the caller stays under the bound while the caller types and never reads."""

import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bbsfiles import Drive, sample_caller, sample_config  # noqa: E402
from tqnode_serve import rss_kib  # noqa: E402

IAC, DO = 255, 253
# Requests for options the door refuses (it offers only 0 binary, 1 echo
# and 3 suppress go-ahead), each answered IAC WONT.
NEGOTIATION = bytes(b for opt in range(4, 104) for b in (IAC, DO, opt))
FLOODS = [
    ("telnet negotiation", NEGOTIATION),
    ("negotiation and keys", NEGOTIATION + b"x" * 16),
]
# What the door may hold on top of what it held when the caller came.
RSS_GROWTH_LIMIT_KB = 8 * 1024


class Flooder:
    """Connects to the door's line and sends FLOOD until stopped or hung up;
    never reads. A small receive buffer makes the door's output back up soon."""

    def __init__(self, port, flood):
        self.flood = flood
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.connect(("127.0.0.1", port))
        self.sock.settimeout(0.2)
        self.stop = threading.Event()
        self.hung_up = threading.Event()
        self.sent = 0
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            try:
                self.sent += self.sock.send(self.flood)
            except socket.timeout:
                continue  # the door is not reading: keep trying
            except OSError:
                self.hung_up.set()
                return

    def close(self):
        self.stop.set()
        self.thread.join()
        self.sock.close()


class DoorTelnetLineFlood(unittest.TestCase):
    def start_door(self, extra_env=None):
        self.drive = Drive()
        self.addCleanup(self.drive.cleanup)
        self.drive.write("C:\\BBS\\CONFIG.1", sample_config().bytes)
        # The pause mark in the location keeps the door waiting; F1 there
        # opens chat, where every key the caller sends is echoed.
        info = sample_caller().set(localMode=0, baudRate=115200, userLocation="Oslo\x01")
        self.drive.write("C:\\BBS\\TQDOOR.1", info.bytes)
        self.drive.write("C:\\STATS\\config.1", sample_config().bytes)
        keys = self.drive.path("C:\\KEYS.TXT")
        with open(keys, "w") as f:
            f.write("wait 1\nkey F1\n")
        env = {k: v for k, v in os.environ.items() if not k.startswith("HOSTPC_") and k != "SYSTEM"}
        env.update(SYSTEM="C:\\BBS\\", HOSTPC_SCREEN="none", HOSTPC_DRIVE_C=self.drive.root, HOSTPC_CLOCK="real",
                   HOSTPC_COM1="listen:127.0.0.1:0,telnet", HOSTPC_KEYS=keys)
        env.update(extra_env or {})
        door = subprocess.Popen([os.environ["TQSTATS"], "1", "C:\\STATS"], env=env, cwd=self.drive.root,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(lambda: door.poll() is None and door.kill())
        port = None
        while port is None:
            line = door.stderr.readline().decode()
            self.assertTrue(line, "the door ended before listening")
            match = re.search(r"waiting for a caller on 127\.0\.0\.1:(\d+)", line)
            if match:
                port = int(match.group(1))
        self.stderr_lines = []

        def keep_stderr():
            try:
                for line in door.stderr:
                    self.stderr_lines.append(line)
            except (OSError, ValueError):
                pass

        threading.Thread(target=keep_stderr, daemon=True).start()
        return door, port

    def watch(self, door, flooder, seconds):
        """Samples the door's resident memory until it ends or `seconds`
        pass; returns the largest sample and whether it ended."""
        peak = 0
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            rss = rss_kib(door.pid)
            if rss is not None:
                peak = max(peak, rss)
            if door.poll() is not None:
                return peak, True
            time.sleep(0.05)
        return peak, False

    def test_memory_stays_bounded_while_the_flood_lasts(self):
        for name, flood in FLOODS:
            with self.subTest(name):
                door, port = self.start_door()
                base = rss_kib(door.pid)
                flooder = Flooder(port, flood)
                peak, ended = self.watch(door, flooder, 3.0)
                flooder.close()
                self.assertFalse(ended, "the door ended before the line's limit (exit %s)" % door.returncode)
                self.assertGreater(flooder.sent, 1 << 20, "the flood never got going")
                self.assertLess(peak - base, RSS_GROWTH_LIMIT_KB,
                                "resident memory grew from %d kB to %d kB" % (base, peak))
                door.kill()
                door.wait()

    def test_a_caller_who_never_reads_is_hung_up(self):
        # The line's time limit set short (it is 60 s unless set). The
        # negotiation flood fills the socket's buffers in moments; keys alone
        # take as long as the door needs to echo some megabytes.
        for name, flood in FLOODS[:1]:
            with self.subTest(name):
                door, port = self.start_door({"HOSTPC_LINE_STALL": "2"})
                base = rss_kib(door.pid)
                started = time.monotonic()
                flooder = Flooder(port, flood)
                peak, ended = self.watch(door, flooder, 30.0)
                took = time.monotonic() - started
                hung_up = flooder.hung_up.wait(5)
                flooder.close()
                self.assertTrue(ended, "the door never dropped the line")
                self.assertGreaterEqual(took, 2.0, "dropped before its output was blocked for the limit")
                self.assertEqual(door.returncode, 0, b"".join(self.stderr_lines).decode(errors="replace"))
                self.assertTrue(hung_up, "the caller's connection is still up")
                self.assertLess(peak - base, RSS_GROWTH_LIMIT_KB,
                                "resident memory grew from %d kB to %d kB" % (base, peak))
                self.assertIn(b"line dropped", b"".join(self.stderr_lines))


class BridgedCallerWhoNeverReads(unittest.TestCase):
    """tqnode door32 with the xterm profile between the door and the caller's
    socket: the door reads what it is sent and writes without end; the caller
    types without end and never reads. Each key typed is a turn of tqnode's
    loop, and no turn may take the door's output once the caller's share is
    full."""

    def test_memory_stays_bounded(self):
        tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, tmp, True)
        door = os.path.join(tmp, "endless-door")
        with open(door, "w") as f:
            f.write("#!/bin/sh\ncat <&3 >/dev/null &\nexec cat /dev/zero >&3\n")
        os.chmod(door, 0o700)
        with open(os.path.join(tmp, "DOOR32.SYS"), "w") as f:
            f.write("\r\n".join(["0", "0", "0", "Other BBS", "1", "Bo Real", "", "10", "10", "0", "1"]) + "\r\n")
        ours, theirs = socket.socketpair()
        self.addCleanup(ours.close)
        # In the sanitizer build, freed memory waits in AddressSanitizer's
        # quarantine and would count as held.
        env = dict(os.environ)
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + (":" if env.get("ASAN_OPTIONS") else "") + "quarantine_size_mb=0"
        with theirs:
            tqnode = subprocess.Popen([os.environ["TQNODE"], "door32", tmp, "--door", door, "--terminal", "xterm",
                                       "--line", "fd:%d" % theirs.fileno()],
                                      pass_fds=(theirs.fileno(),), stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL, env=env)
        self.addCleanup(lambda: tqnode.poll() is None and tqnode.kill())
        sent = [0]
        stop = threading.Event()

        def type_keys():
            ours.settimeout(0.2)
            while not stop.is_set():
                try:
                    sent[0] += ours.send(b"x" * 4096)
                except socket.timeout:
                    continue
                except OSError:
                    return

        typist = threading.Thread(target=type_keys, daemon=True)
        time.sleep(0.5)  # the door started and the caller's share filled
        base = rss_kib(tqnode.pid)
        self.assertIsNotNone(base, "tqnode door32 ended at once")
        typist.start()
        peak = base
        end = time.monotonic() + 3.0
        while time.monotonic() < end and peak - base < RSS_GROWTH_LIMIT_KB:
            rss = rss_kib(tqnode.pid)
            if rss is None:
                break
            peak = max(peak, rss)
            time.sleep(0.05)
        stop.set()
        typist.join()
        self.assertIsNone(tqnode.poll(), "tqnode door32 ended while the caller was there")
        self.assertGreater(sent[0], 1 << 20, "the caller's keys never got going")
        self.assertLess(peak - base, RSS_GROWTH_LIMIT_KB, "resident memory grew from %d kB to %d kB" % (base, peak))
        ours.close()  # the caller hangs up: the door's line drops and tqnode ends
        tqnode.wait(30)


if __name__ == "__main__":
    unittest.main(verbosity=2)
