"""The BBS side of a door run, for end-to-end tests: the two records the BBS
writes before the door starts (CONFIG.<node>, TQDOOR.<node>), a temporary
drive C: to hold them, and a headless run of tqstats on the virtual PC.

Records are plain byte blocks; fields are packed little-endian at fixed
offsets, counted strings are a length byte and their room of characters.
Python standard library only.
"""

import os
import shutil
import socket
import struct
import subprocess
import tempfile
import threading


def _counted(record, offset, room, text):
    """Stores a counted string: length byte, then the characters (CP437).
    Bytes behind the text inside its room are left as they were."""
    data = text.encode("cp437") if isinstance(text, str) else bytes(text)
    if len(data) > room - 1:
        raise ValueError("text longer than its field's room")
    record[offset] = len(data)
    record[offset + 1:offset + 1 + len(data)] = data


def _read_counted(record, offset, room):
    length = min(record[offset], room - 1)
    return bytes(record[offset + 1:offset + 1 + length]).decode("cp437")


class Record:
    """A byte block with named fields. FIELDS maps a name to
    (offset, kind, room or width); kind is one of u8, bool, i32, f64, text, raw."""

    SIZE = 0
    FIELDS = {}

    def __init__(self, data=None, fill=0):
        if data is None:
            self.bytes = bytearray([fill]) * self.SIZE
        else:
            self.bytes = bytearray(data)

    def set(self, **values):
        for name, value in values.items():
            offset, kind, width = self.FIELDS[name]
            if kind in ("u8", "bool"):
                self.bytes[offset] = int(value) & 0xFF
            elif kind == "i32":
                struct.pack_into("<i", self.bytes, offset, value)
            elif kind == "f64":
                struct.pack_into("<d", self.bytes, offset, value)
            elif kind == "text":
                _counted(self.bytes, offset, width, value)
            elif kind == "raw":
                data = bytes(value)
                if len(data) != width:
                    raise ValueError(name + " takes exactly %d bytes" % width)
                self.bytes[offset:offset + width] = data
            else:
                raise AssertionError(kind)
        return self

    def get(self, name):
        offset, kind, width = self.FIELDS[name]
        if kind in ("u8", "bool"):
            return self.bytes[offset]
        if kind == "i32":
            return struct.unpack_from("<i", self.bytes, offset)[0]
        if kind == "f64":
            return struct.unpack_from("<d", self.bytes, offset)[0]
        if kind == "text":
            return _read_counted(self.bytes, offset, width)
        return bytes(self.bytes[offset:offset + width])

    def write(self, path):
        with open(path, "wb") as f:
            f.write(self.bytes)


class NodeConfig(Record):
    """CONFIG.<node>: 10000 bytes, read only by the door."""

    SIZE = 10000
    FIELDS = {
        "dropFileDir": (0x0AE, "text", 549),
        "captureDir": (0x2D3, "text", 122),
        "irqOverride": (0x34D, "u8", 1),
        "vectorText": (0x34E, "text", 4),
        "baseAddressText": (0x352, "text", 7),
        "comPort": (0x359, "u8", 1),
        "statusFg": (0x60A, "u8", 1),
        "statusBg": (0x60B, "u8", 1),
        "statusPagedFg": (0x60C, "u8", 1),
        "localNoColour": (0x611, "bool", 1),
        "rankLevels": (0x620, "raw", 5),
    }
    MACROS = 0x909
    MACRO_ROOM = 66

    def set_macro(self, number, text):
        """Macro 1..20 (Shift-F1..F10 send 1..10, Ctrl-F1..F10 11..20)."""
        _counted(self.bytes, self.MACROS + self.MACRO_ROOM * (number - 1), self.MACRO_ROOM, text)
        return self


class DoorInfo(Record):
    """TQDOOR.<node>: 1453 bytes, read at start-up, written back whole."""

    SIZE = 1453
    FIELDS = {
        "userName": (0x000, "text", 31),
        "userLocation": (0x01F, "text", 171),
        "confAccess": (0x0CA, "text", 10),
        "ratio": (0x0D4, "u8", 1),
        "ratioType": (0x0D5, "u8", 1),
        "securityLevel": (0x0D6, "u8", 1),
        "timesOn": (0x0D7, "i32", 4),
        "uploadCount": (0x0E3, "i32", 4),
        "downloadCount": (0x0E7, "i32", 4),
        "uploadBytes": (0x0EB, "f64", 8),
        "downloadBytes": (0x0F3, "f64", 8),
        "byteLimit": (0x0FF, "i32", 4),
        "messagesPosted": (0x103, "i32", 4),
        "messagesRead": (0x107, "i32", 4),
        "topCpsUpload": (0x10B, "i32", 4),
        "topCpsDownload": (0x10F, "i32", 4),
        "lastDateOn": (0x143, "text", 9),
        "lastTimeOn": (0x14C, "text", 36),
        "timeLeftSecs": (0x170, "i32", 4),
        "sentBy": (0x195, "text", 332),
        "chatted": (0x2E1, "bool", 1),
        "carrierLost": (0x2E4, "bool", 1),
        "flagS": (0x2F2, "bool", 1),
        "sysopAvailable": (0x2F3, "bool", 1),
        "statusBarOn": (0x2F4, "bool", 1),
        "captureOn": (0x2F5, "bool", 1),
        "flagF": (0x2F6, "bool", 1),
        "pagedSysop": (0x2F8, "bool", 1),
        "graphics": (0x2F9, "text", 4),
        "localMode": (0x2FD, "bool", 1),
        "baudRate": (0x45A, "i32", 4),
    }
    TIME_LEFT = 0x170


def sample_caller():
    """A local caller with a value in every field the stats screen shows."""
    return DoorInfo().set(
        userName="Ada Lovelace", userLocation="London, England", confAccess="ABC",
        ratio=3, ratioType=1, securityLevel=50, timesOn=1234,
        uploadCount=7, downloadCount=1234, uploadBytes=2.5, downloadBytes=1048576.0,
        byteLimit=500000, messagesPosted=42, messagesRead=4711,
        topCpsUpload=1650, topCpsDownload=3300,
        lastDateOn="03/14/96", lastTimeOn="10:15pm",
        timeLeftSecs=3600, sentBy="Analytical engines are my trade",
        sysopAvailable=1, statusBarOn=0, captureOn=0, graphics="ANS",
        localMode=1, baudRate=38400)


def sample_config(drop_dir="C:\\BBS", capture_dir="C:\\BBS", ranks=(10, 20, 30, 40, 50)):
    return NodeConfig().set(
        dropFileDir=drop_dir, captureDir=capture_dir, comPort=1,
        statusFg=15, statusBg=1, statusPagedFg=14, rankLevels=bytes(ranks))


class Drive:
    """A temporary directory standing for drive C: of the virtual PC."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="tqdrive-")

    def path(self, dos_path):
        """The host path of C:\\A\\B (as stored: tests make the case they want)."""
        rest = dos_path[2:] if dos_path[1:2] == ":" else dos_path
        parts = [p for p in rest.split("\\") if p]
        return os.path.join(self.root, *parts)

    def mkdir(self, dos_path):
        os.makedirs(self.path(dos_path), exist_ok=True)
        return self.path(dos_path)

    def write(self, dos_path, data):
        os.makedirs(os.path.dirname(self.path(dos_path)), exist_ok=True)
        if os.path.islink(self.path(dos_path)):
            os.remove(self.path(dos_path))
        with open(self.path(dos_path), "wb") as f:
            f.write(bytes(data))

    def read(self, dos_path):
        with open(self.path(dos_path), "rb") as f:
            return f.read()

    def exists(self, dos_path):
        return os.path.exists(self.path(dos_path))

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Run:
    """What a headless door run left behind."""

    def __init__(self, code, stderr, screen, attributes):
        self.code = code
        self.stderr = stderr
        self.screen = screen          # 25 strings of 80 characters
        self.attributes = attributes  # raw text of the attribute dump, or None

    def row(self, number):
        """Screen row 1..25."""
        return self.screen[number - 1]


def run_door(drive, args, system="C:\\BBS\\", extra_env=None, timeout=60, tqstats=None, pass_fds=()):
    """Runs tqstats headless with the virtual clock on `drive`; `system` None
    leaves SYSTEM unset; `pass_fds` are handed to it open (for HOSTPC_COMn=fd:N)."""
    program = tqstats or os.environ["TQSTATS"]
    dump = os.path.join(drive.root, ".screen-dump")
    env = {k: v for k, v in os.environ.items() if not k.startswith("HOSTPC_") and k != "SYSTEM"}
    env.update(HOSTPC_SCREEN="none", HOSTPC_DRIVE_C=drive.root, HOSTPC_CLOCK="virtual",
               HOSTPC_SCREEN_DUMP=dump)
    if system is not None:
        env["SYSTEM"] = system
    env.update(extra_env or {})
    proc = subprocess.run([program] + list(args), env=env, cwd=drive.root, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=timeout, pass_fds=pass_fds)
    screen = []
    if os.path.exists(dump):
        with open(dump, encoding="utf-8") as f:
            screen = f.read().split("\n")[:25]
        os.remove(dump)
    attributes = None
    if os.path.exists(dump + ".attr"):
        with open(dump + ".attr") as f:
            attributes = f.read()
        os.remove(dump + ".attr")
    if os.path.exists(dump + ".cursor"):
        os.remove(dump + ".cursor")
    return Run(proc.returncode, proc.stderr, screen, attributes)


def run_door_remote(drive, args, extra_env=None):
    """Runs the door for a caller on COM1 over a socket handed over as the
    BBS does (the line unpaced unless extra_env says otherwise). Returns the
    run, every byte the caller received (read while the door runs: a socket
    holds only so much) and whether the door hung the caller up."""
    ours, theirs = socket.socketpair()
    with ours, theirs:
        env = {"HOSTPC_COM1": "fd:%d" % theirs.fileno(), "HOSTPC_LINE_PACING": "off"}
        env.update(extra_env or {})
        ours.settimeout(0.05)
        received, state = [], {"door ended": False, "hung up": False}

        def read():
            while True:
                try:
                    chunk = ours.recv(65536)
                except socket.timeout:
                    if state["door ended"]:
                        return  # everything the door left in the socket has been read
                    continue
                if not chunk:
                    state["hung up"] = True
                    return
                received.append(chunk)

        reader = threading.Thread(target=read)
        reader.start()
        try:
            run = run_door(drive, list(args), pass_fds=(theirs.fileno(),), extra_env=env)
        finally:
            state["door ended"] = True
            reader.join(30)
        return run, b"".join(received), state["hung up"]


def cp437(data):
    """Bytes as the screen dump shows them: CP437 glyphs as Unicode."""
    return bytes(data).decode("cp437")
