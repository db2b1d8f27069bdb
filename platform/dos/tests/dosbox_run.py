"""Runs DOS programs in DOSBox for the tests: a temporary drive C:, a batch
file that records each program's exit code as DOS's ERRORLEVEL sees it, and
optionally a caller on DOSBox's serial port over loopback TCP.

Python standard library only. Environment (set by CTest): DOSBOX, TQ_DOS_DIR
(where TQSTATS.EXE and DOSTEST.EXE are), TQSTATS (the Linux build),
TQ_SOURCE_DIR.
"""

import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

SOURCE_DIR = os.environ.get("TQ_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..")))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))
import bbsfiles  # noqa: E402,F401  (re-exported for the tests)
from dosbox_log import MEMSIZE_MB, stray_memory_lines  # noqa: E402

DOS_DIR = os.environ.get("TQ_DOS_DIR", "")
DOSBOX = os.environ.get("DOSBOX") or shutil.which("dosbox")
SKIP = 77  # CTest's skip code for these tests


def require_tools():
    """Ends the test run as skipped when DOSBox or the DOS programs are missing."""
    missing = [p for p in ("TQSTATS.EXE", "DOSTEST.EXE") if not os.path.exists(os.path.join(DOS_DIR, p))]
    if not DOSBOX or missing:
        print("skipped: dosbox or %s not available" % (", ".join(missing) or "dosbox"))
        sys.exit(SKIP)


def symbol(program, name):
    """The address of a symbol in a DOS program, from its linked ELF file."""
    out = subprocess.run([shutil.which("nm") or "nm", os.path.join(DOS_DIR, program + ".elf")],
                         stdout=subprocess.PIPE, check=True, text=True).stdout
    for row in out.splitlines():
        parts = row.split()
        if len(parts) == 3 and parts[2] == name:
            return int(parts[0], 16)
    raise KeyError(name)


def free_port():
    """A port DOSBox (or socat) can listen on a moment later. Not one of the
    kernel's ephemeral ports: those go to every outgoing connection on the
    machine, so one freed here could be some other test's source port by the
    time DOSBox binds it; below that range only listeners take ports."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            ephemeral_low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        ephemeral_low = 32768
    low = max(1024, min(20000, ephemeral_low - 2000))
    for _ in range(1000):
        port = random.randint(low, ephemeral_low - 1)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port below %d" % ephemeral_low)


def remote_caller_files(root, **fields):
    """Node 1's BBS files under a drive root for a remote caller: CONFIG.1 in
    C:\\BBS and in the stats copy C:\\STATS, and the caller's TQDOOR.1 (the
    sample caller on the line at 115200 baud, capture and status bar on,
    with `fields` set over that). Returns the drop file's bytes."""
    config = bbsfiles.sample_config()
    caller = bbsfiles.sample_caller().set(localMode=0, baudRate=115200, captureOn=1, statusBarOn=1)
    caller.set(**fields)
    for folder in ("BBS", "STATS"):
        os.makedirs(os.path.join(root, folder), exist_ok=True)
        config.write(os.path.join(root, folder, "CONFIG.1"))
    caller.write(os.path.join(root, "BBS", "TQDOOR.1"))
    return caller.bytes


def errorlevel_batch():
    """ERR.BAT name: appends "name code" to RC.TXT for the ERRORLEVEL left by
    the last program (IF ERRORLEVEL n is true for every code >= n)."""
    lines = ["@echo off"]
    for n in range(255, -1, -1):
        lines.append("IF ERRORLEVEL %d GOTO e%d" % (n, n))
    for n in range(255, -1, -1):
        lines.append(":e%d" % n)
        lines.append("echo %%1 %d>> C:\\RC.TXT" % n)
        lines.append("GOTO done")
    lines.append(":done")
    return "\r\n".join(lines) + "\r\n"


class DosSession:
    """One DOSBox run over a fresh drive C:. Steps are batch lines; run()
    starts DOSBox, which runs them and exits."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="tqdos-")
        self.drive = bbsfiles.Drive.__new__(bbsfiles.Drive)
        self.drive.root = self.root
        self.lines = ["@echo off"]
        self.log = ""  # DOSBox's own output of the last run
        for name in ("TQSTATS.EXE", "DOSTEST.EXE", "TQFOSSIL.EXE"):
            if os.path.exists(os.path.join(DOS_DIR, name)):
                shutil.copy(os.path.join(DOS_DIR, name), os.path.join(self.root, name))
        with open(os.path.join(self.root, "ERR.BAT"), "w", newline="") as f:
            f.write(errorlevel_batch())

    def run_program(self, name, command):
        """Runs a command line and records its exit code under `name`."""
        self.lines.append(command)
        self.lines.append("CALL C:\\ERR.BAT %s" % name)

    def line(self, text):
        self.lines.append(text)

    def run(self, serial_port=None, timeout=120, cycles="max"):
        with open(os.path.join(self.root, "RUN.BAT"), "w", newline="") as f:
            f.write("\r\n".join(self.lines) + "\r\n")
        serial = ""
        if serial_port:
            serial = "serial1=nullmodem port:%d transparent:1 usedtr:1\n" % serial_port
        conf = os.path.join(self.root, "dosbox.conf")
        with open(conf, "w") as f:
            f.write("[sdl]\noutput=surface\n[dosbox]\nmemsize=%d\n[cpu]\ncore=normal\ncycles=%s\n"
                    "[mixer]\nnosound=true\n[speaker]\npcspeaker=false\ntandy=off\n"
                    "[serial]\n%s[autoexec]\nmount c \"%s\"\nc:\ncall C:\\RUN.BAT\nexit\n"
                    % (MEMSIZE_MB, cycles, serial, self.root))
        env = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy", HOME=self.root)
        started = time.monotonic()
        proc = subprocess.run([DOSBOX, "-conf", conf, "-noconsole"], env=env, cwd=self.root,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
        self.seconds = time.monotonic() - started
        self.log = proc.stdout.decode("latin-1")
        return proc.returncode

    def stray_memory_lines(self):
        """DOSBox's log lines of the last run about memory the machine does
        not have (a program that reads or writes past it)."""
        return stray_memory_lines(self.log)

    def exit_codes(self):
        codes = {}
        path = os.path.join(self.root, "RC.TXT")
        if os.path.exists(path):
            with open(path) as f:
                for row in f.read().split("\n"):
                    parts = row.split()
                    if len(parts) == 2:
                        codes[parts[0]] = int(parts[1])
        return codes

    def file(self, name):
        """A file of the drive, found without regard to case (DOSBox keeps
        the case the program gave)."""
        path = self.root
        for part in [p for p in name.replace("\\", "/").split("/") if p]:
            entries = {e.upper(): e for e in os.listdir(path)}
            if part.upper() not in entries:
                return None
            path = os.path.join(path, entries[part.upper()])
        with open(path, "rb") as f:
            return f.read()

    def screen(self, name):
        """A screen written by DOSTEST SCREEN: 25 rows of 80 characters."""
        data = self.file(name) or b""
        return [bytes(data[r * 82:r * 82 + 80]).decode("cp437") for r in range(25)]

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Caller(threading.Thread):
    """The caller's end of a serial line: connects to 127.0.0.1:port, keeps
    every byte with its arrival time, and answers each time a trigger text
    has arrived (once per trigger). With `knock`, it sends that byte string
    every 0.1 s until something arrives."""

    def __init__(self, port, answers=None, connect_timeout=30.0, knock=None):
        super().__init__(daemon=True)
        self.knock = knock  # sent every 0.1 s until the first byte arrives
        self.port = port
        self.answers = list(answers or [])
        self.connect_timeout = connect_timeout
        self.received = bytearray()
        self.times = []
        self.connected_at = None
        self.error = None

    def run(self):
        deadline = time.monotonic() + self.connect_timeout
        sock = None
        while time.monotonic() < deadline:
            try:
                sock = socket.create_connection(("127.0.0.1", self.port), timeout=1.0)
                break
            except OSError:
                time.sleep(0.05)
        if sock is None:
            self.error = "could not connect to 127.0.0.1:%d" % self.port
            return
        self.connected_at = time.monotonic()
        sock.settimeout(0.1)
        with sock:
            while True:
                try:
                    chunk = sock.recv(65536)
                except socket.timeout:
                    if self.knock and not self.received:
                        try:
                            sock.sendall(self.knock)
                        except OSError:
                            break
                    continue
                except OSError:
                    break
                if not chunk:
                    break
                now = time.monotonic()
                self.received.extend(chunk)
                self.times.extend([now] * len(chunk))
                while self.answers and self.answers[0][0] in self.received:
                    try:
                        sock.sendall(self.answers.pop(0)[1])
                    except OSError:
                        break


def run_host_door(drive_root, args, system="C:\\BBS\\", serial_port=None, answers=None, timeout=60, settings=None):
    """The Linux build on the same files: returns (exit code, bytes the
    caller received or None). `settings`: more HOSTPC_* settings (the
    virtual PC's FOSSIL, say)."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("HOSTPC_") and k != "SYSTEM"}
    env.update(HOSTPC_SCREEN="none", HOSTPC_DRIVE_C=drive_root, HOSTPC_CLOCK="virtual",
               HOSTPC_SCREEN_DUMP=os.path.join(drive_root, ".screen-dump"))
    env.update(settings or {})
    if system is not None:
        env["SYSTEM"] = system
    caller = None
    if serial_port:
        env["HOSTPC_COM1"] = "listen:127.0.0.1:%d" % serial_port
        caller = Caller(serial_port, answers)
        caller.start()
    proc = subprocess.run([os.environ["TQSTATS"]] + list(args), env=env, cwd=drive_root,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=timeout)
    if caller:
        caller.join(10)
    screen = []
    dump = os.path.join(drive_root, ".screen-dump")
    if os.path.exists(dump):
        with open(dump, encoding="utf-8") as f:
            screen = f.read().split("\n")[:25]
        os.remove(dump)
    return proc.returncode, (bytes(caller.received) if caller else None), screen
