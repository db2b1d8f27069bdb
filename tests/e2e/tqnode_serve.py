"""tqnode serve as the end-to-end tests and the benchmarks run it: started on
a port of its own on 127.0.0.1, the port read from its `listening on` line,
its sessions.log read into dicts, stopped as a sysop stops it (SIGTERM).
Also tqnode's other commands run to their end, and the resident memory of a
process, as the tests and benchmarks that bound it read it."""
import os
import re
import signal
import subprocess
import time

SESSION_FIELD = re.compile(r'(\w+)=("(?:[^"\\]|\\.)*"|\S+)')


def read_sessions(bbs):
    """The rows of the BBS's sessions.log, each a dict of its fields (a
    quoted value keeps its quotes); none before the first call has ended."""
    path = os.path.join(bbs, "sessions.log")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [dict(SESSION_FIELD.findall(row)) for row in f]


def wait_for_sessions(bbs, count, timeout=60):
    """The rows of sessions.log once it holds `count` of them, or as many
    as it holds when `timeout` seconds have passed."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        rows = read_sessions(bbs)
        if len(rows) >= count:
            return rows
        time.sleep(0.05)
    return read_sessions(bbs)


def run_tqnode(tqnode, *args, password=None, env=None, timeout=30):
    """Runs a tqnode command to its end, its output as text. A password goes
    on its standard input, never on its command line; without one its
    standard input is empty, so nothing waits for a terminal."""
    return subprocess.run([tqnode, *args], capture_output=True, text=True, timeout=timeout, env=env,
                          input=None if password is None else password + "\n",
                          stdin=subprocess.DEVNULL if password is None else None)


def listening_port(proc, words="listening on"):
    """The port of the server's next line, `<words> 127.0.0.1:PORT`; when
    the server ended without one, what it said on standard error is shown."""
    line = proc.stdout.readline()
    if isinstance(line, bytes):
        line = line.decode()
    match = re.fullmatch(re.escape(words) + r" 127\.0\.0\.1:(\d+)(?: \(.*\))?", line.strip())
    if match:
        return int(match.group(1))
    said = ""
    if not line and proc.stderr is not None:
        proc.wait(timeout=30)
        said = proc.stderr.read()
        said = "; on standard error: %r" % (said.decode(errors="replace") if isinstance(said, bytes) else said)
    raise AssertionError("server said %r%s" % (line, said))


def stop_server(proc, timeout=40, fail_if_stuck=False):
    """SIGTERM, unless it has ended already; if it has not ended `timeout`
    seconds later it is killed, and with `fail_if_stuck` that is an error
    (TimeoutExpired) once it is gone. Its pipes are closed."""
    try:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            if fail_if_stuck:
                raise
    finally:
        for pipe in (proc.stdout, proc.stderr):
            if pipe is not None:
                pipe.close()


def rss_kib(pid):
    """The process's resident memory (VmRSS) in KiB; None once it is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


class Server:
    """tqnode serve on 127.0.0.1, a port of its own (and one for browsers
    with --web), for the BBS in `bbs`. `env` None: this process's
    environment as it is at the start. `text`: its pipes give str.
    `stderr`: where its standard error goes (a pipe unless told).
    `own_session`: in a session of its own, as a server runs. `key_wait`:
    how long the words before the door wait for a key; 0 unless told, so
    that a call goes into the door at once where the wait is not what is
    tested (None: the server's own default)."""

    def __init__(self, tqnode, bbs, *extra, env=None, text=False, stderr=subprocess.PIPE, own_session=False,
                 key_wait=0):
        self.bbs = bbs
        waiting = [] if key_wait is None else ["--key-wait", str(key_wait)]
        self.proc = subprocess.Popen([tqnode, "serve", "--listen", "127.0.0.1:0", "--bbs", bbs, *waiting, *extra],
                                     stdout=subprocess.PIPE, stderr=stderr, env=env, text=text,
                                     start_new_session=own_session)
        try:
            self.port = listening_port(self.proc)
            self.ssh_fingerprint = self.ssh_port = None
            if "--ssh" in extra:
                line = self.proc.stdout.readline()
                line = line.decode() if isinstance(line, bytes) else line
                assert line.startswith("ssh host key SHA256:"), line
                self.ssh_fingerprint = line.split()[3]
                self.ssh_port = listening_port(self.proc, "listening for ssh on")
            self.web_port = listening_port(self.proc, "listening for browsers on") if "--web" in extra else None
        except BaseException:
            stop_server(self.proc)
            raise

    @property
    def pid(self):
        return self.proc.pid

    def sessions(self):
        return read_sessions(self.bbs)

    def wait_for_sessions(self, count, timeout=60):
        return wait_for_sessions(self.bbs, count, timeout)

    def stop(self, timeout=40, fail_if_stuck=False):
        stop_server(self.proc, timeout, fail_if_stuck)
