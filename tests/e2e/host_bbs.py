"""A BBS of the kind sysops run, cut down to what matters to a door it runs:
it answers one telnet caller on a port of its own, negotiates as those BBSes
do at login (echo, suppress go-ahead, binary both ways, and the terminal
type, which the caller names), writes the caller's drop file into the node's
directory, and runs the door command with the caller handed over in one of
the ways hosts hand a native door its caller:

  socket      the caller's telnet socket itself, inherited (DOOR32.SYS
              comm type 2 and its handle, or --line fd:N,telnet)
  raw-socket  one end of a socket pair the BBS bridges to its caller, the
              telnet spoken by the BBS (--line fd:N)
  stdio-pipes the door's standard input and output, two pipes the BBS
              bridges (--line stdio)
  stdio-pty   the door's standard input, output and error on a
              pseudo-terminal the BBS bridges (--line stdio)
  device      a serial port: a pseudo-terminal standing in for the device
              the BBS's COM1 is (--com 1=PATH)

After the door the BBS looks at what it handed over (the socket's flags, the
pseudo-terminal's modes), tells the caller the time left in the words tqnode
serve uses, from its drop file where the format brings it back, and hangs
up. Loopback only; every wait is bounded."""
import errno
import fcntl
import os
import pty
import re
import select
import socket
import subprocess
import termios
import threading
import time

import screens

IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
ECHO, SGA, BINARY, TTYPE = 1, 3, 0, 24
DOOR_TIMEOUT = 90

WAYS = ("socket", "raw-socket", "stdio-pipes", "stdio-pty", "device")
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "dropfiles")


def fixture(path):
    with open(os.path.join(FIXTURES, path), "rb") as f:
        return f.read()


def door32_sys(handle):
    """DOOR32.SYS as a host writes it for a telnet caller on `handle`."""
    lines = ["2", str(handle), "38400", "Other BBS 1.0", "7", "Ada Real", "ada", "80", "45", "1", "3"]
    return "DOOR32.SYS", ("\r\n".join(lines) + "\r\n").encode()


def door_sys_seconds(data):
    """The time left a host reads back from its DOOR.SYS: line 18."""
    return int(data.split(b"\r\n")[17])


def tqnode_env(dump=None):
    env = screens.tqnode_env()
    # A virtual clock: the door's animations take no wall time, and the same
    # run leaves the same time left under serve and under a host.
    env.update(HOSTPC_LINE_PACING="off", HOSTPC_CLOCK="virtual")
    if dump:
        env["HOSTPC_SCREEN_DUMP"] = dump
    return env


def time_left_words(seconds):
    seconds = max(0, seconds)
    return "\r\nYou have %d minutes and %d seconds left. Goodbye!\r\n" % (seconds // 60, seconds % 60)


class TelnetIn:
    """The caller's bytes with the telnet commands taken out, as a BBS that
    bridges its caller does (IAC IAC is a 255; CR NUL and CR LF a CR)."""

    def __init__(self):
        self.state = None
        self.after_cr = False

    def feed(self, data):
        out = bytearray()
        for b in data:
            if self.state == "iac":
                self.state = "sb" if b == SB else ("opt" if b in (WILL, WONT, DO, DONT) else None)
                if b == IAC:
                    out.append(IAC)
                continue
            if self.state == "opt":
                self.state = None
                continue
            if self.state == "sb":
                if b == IAC:
                    self.state = "sb-iac"
                continue
            if self.state == "sb-iac":
                self.state = None if b == SE else "sb"
                continue
            if b == IAC:
                self.state = "iac"
                continue
            if self.after_cr and b in (0, 10):
                self.after_cr = False
                continue
            self.after_cr = b == 13
            out.append(b)
        return bytes(out)


class HostBbs(threading.Thread):
    """One call. `drop_file(handle)` gives the drop file's name and bytes
    (handle: the descriptor the door gets the caller on, for a format that
    names it); `command(handle)` the door command's arguments after the
    program, or a command line for the shell. After run(): `result` (returncode, stdout, stderr), `terminal_type`,
    `handed_back` (what the way found afterwards), `error`."""

    def __init__(self, root, tqnode, way, drop_file, command, env, words_from=None):
        super().__init__()
        assert way in WAYS, way
        self.root, self.tqnode, self.way = root, tqnode, way
        self.drop_file, self.command, self.env = drop_file, command, env
        self.words_from = words_from  # (path, bytes) -> seconds left the BBS tells, None: tqnode's report
        self.node_dir = os.path.join(root, "node")
        os.makedirs(self.node_dir, exist_ok=True)
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.result = None
        self.terminal_type = None
        self.handed_back = {}
        self.drop_path = None
        self.error = None

    def run(self):
        try:
            self.listener.settimeout(DOOR_TIMEOUT)
            caller, _ = self.listener.accept()
            self.listener.close()
            with caller:
                self.log_in(caller)
                seconds = self.run_door(caller)
                caller.setblocking(True)
                caller.sendall(time_left_words(seconds).encode())
        except Exception as e:  # reported by the test
            self.error = e

    def log_in(self, caller):
        """The BBS's own negotiation, and the terminal type the caller tells."""
        caller.sendall(bytes([IAC, WILL, ECHO, IAC, WILL, SGA, IAC, DO, SGA, IAC, WILL, BINARY, IAC, DO, BINARY,
                              IAC, DO, TTYPE]))
        seen = bytearray()
        asked = False
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            ready, _, _ = select.select([caller], [], [], 0.1)
            if ready:
                chunk = caller.recv(4096)
                if not chunk:
                    raise AssertionError("the caller hung up at login")
                seen += chunk
            if not asked and bytes([IAC, WILL, TTYPE]) in seen:
                caller.sendall(bytes([IAC, SB, TTYPE, 1, IAC, SE]))
                asked = True
            match = re.search(rb"\xff\xfa\x18\x00(.*?)\xff\xf0", bytes(seen), re.S)
            if match:
                self.terminal_type = match.group(1).decode()
                time.sleep(0.2)  # the rest of the client's answers, before the door's line takes over
                while select.select([caller], [], [], 0)[0]:
                    caller.recv(4096)
                return
        raise AssertionError("no terminal type at login: %r" % bytes(seen))

    def door_args(self, handle):
        """The door command: tqnode's arguments, or a whole command line
        for the shell as a BBS's door set-up holds it."""
        command = self.command(handle)
        if isinstance(command, str):
            return ["/bin/sh", "-c", command]
        return [self.tqnode, *command]

    def write_drop_file(self, handle):
        name, data = self.drop_file(handle)
        self.drop_path = os.path.join(self.node_dir, name)
        with open(self.drop_path, "wb") as f:
            f.write(data)
        self.drop_bytes = data
        self.drop_stat = os.stat(self.drop_path)

    def run_door(self, caller):
        if self.way == "socket":
            return self.door_on_socket(caller)
        if self.way == "raw-socket":
            ours, theirs = socket.socketpair()
            with ours, theirs:
                return self.bridged(caller, theirs.fileno(), ours, ours, pass_fds=(theirs.fileno(),),
                                    close_after_start=theirs)
        if self.way == "stdio-pipes":
            return self.bridged(caller, None, None, None, stdio="pipes")
        if self.way == "stdio-pty":
            return self.bridged(caller, None, None, None, stdio="pty")
        if self.way == "device":
            master, slave = pty.openpty()
            path = os.ttyname(slave)
            try:
                before = termios.tcgetattr(slave)
                seconds = self.bridged(caller, path, master, master)
                self.handed_back["modes"] = (before, termios.tcgetattr(slave))
                return seconds
            finally:
                os.close(slave)
                os.close(master)
        raise AssertionError(self.way)

    def door_on_socket(self, caller):
        fd = caller.fileno()
        flags = fcntl.fcntl(fd, fcntl.F_GETFL)
        self.write_drop_file(fd)
        proc = subprocess.run(self.door_args(fd), capture_output=True, text=True,
                              timeout=DOOR_TIMEOUT, pass_fds=(fd,), env=self.env)
        self.result = proc
        self.handed_back["flags"] = (flags, fcntl.fcntl(fd, fcntl.F_GETFL))
        return self.seconds_left()

    def bridged(self, caller, handle, to_door, from_door, pass_fds=(), close_after_start=None, stdio=None):
        """The door on a line the BBS bridges to its telnet caller."""
        self.write_drop_file(handle)
        args = self.door_args(handle)
        pty_master = pty_slave = None
        if stdio == "pipes":
            proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    env=self.env)
            to_door, from_door = proc.stdin.fileno(), proc.stdout.fileno()
        elif stdio == "pty":
            pty_master, pty_slave = pty.openpty()
            modes = termios.tcgetattr(pty_slave)
            # As such hosts run a door: all three standard descriptors on it.
            proc = subprocess.Popen(args, stdin=pty_slave, stdout=pty_slave, stderr=pty_slave, env=self.env)
            to_door = from_door = pty_master
        else:
            proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    env=self.env, pass_fds=pass_fds)
            if close_after_start is not None:
                close_after_start.close()
        if hasattr(to_door, "fileno"):
            to_door = to_door.fileno()
        if hasattr(from_door, "fileno"):
            from_door = from_door.fileno()
        telnet = TelnetIn()
        caller_fd = caller.fileno()
        stderr_chunks = []
        stderr_thread = threading.Thread(target=lambda: stderr_chunks.append(proc.stderr.read() if proc.stderr else b""))
        stderr_thread.start()
        stdout_data = b""
        deadline = time.monotonic() + DOOR_TIMEOUT
        door_open = True
        while time.monotonic() < deadline:
            ended = proc.poll() is not None
            ready, _, _ = select.select([caller_fd] + ([from_door] if door_open else []), [], [], 0.05)
            if caller_fd in ready:
                data = caller.recv(4096)
                if not data:
                    break
                typed = telnet.feed(data)
                if typed and door_open:
                    try:
                        os.write(to_door, typed)
                    except OSError:
                        pass
            if door_open and from_door in ready:
                try:
                    data = os.read(from_door, 65536)
                except OSError as e:
                    if e.errno != errno.EIO:
                        raise
                    data = b""
                if data:
                    caller.sendall(data.replace(b"\xff", b"\xff\xff"))
                elif stdio or self.way == "raw-socket":
                    door_open = False
            if ended and not (door_open and from_door in ready):
                break
        proc.wait(timeout=DOOR_TIMEOUT)
        stderr_thread.join(10)
        if self.way in ("raw-socket", "device") and proc.stdout is not None:
            stdout_data = proc.stdout.read()
        for pipe in (proc.stdin, proc.stdout, proc.stderr):
            if pipe is not None:
                pipe.close()
        if stdio == "pty":
            self.handed_back["modes"] = (modes, termios.tcgetattr(pty_slave))
            os.close(pty_slave)
            os.close(pty_master)
        out_text = stdout_data.decode(errors="replace") if stdout_data else ""
        self.result = subprocess.CompletedProcess(args, proc.returncode, out_text,
                                                  b"".join(c for c in stderr_chunks if c).decode(errors="replace"))
        return self.seconds_left()

    def seconds_left(self):
        """What the BBS tells its caller: its drop file's time left where the
        format brings it back, else tqnode's own report."""
        assert self.result.returncode == 0, (self.result.returncode, self.result.stderr)
        if self.words_from:
            with open(self.drop_path, "rb") as f:
                return self.words_from(f.read())
        return self.reported_seconds()

    def reported_seconds(self):
        """The time left tqnode door reports when the door has ended."""
        said = self.result.stdout + self.result.stderr
        log = os.path.join(self.node_dir, "tqnode-door.log")  # where it goes when standard error is the caller's
        if os.path.exists(log):
            with open(log) as f:
                said += f.read()
        match = re.search(r"node \d+: .*, (-?\d+) seconds left", said)
        assert match, said
        return int(match.group(1))
