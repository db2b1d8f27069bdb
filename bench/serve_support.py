"""What the tqnode serve benchmarks share with the end-to-end tests: a
server started and stopped as they do it (tests/e2e/tqnode_serve.py), and a
process's resident memory as they read it; and what the benchmarks' callers
share among themselves."""
import os
import re
import select
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "e2e"))
from tqnode_serve import rss_kib  # noqa: E402,F401
from tqnode_serve import Server  # noqa: E402


def knows_key_wait(tqnode):
    """Whether this tqnode's serve has --key-wait (one from before it, built
    to measure against, has not, and goes into the door at once)."""
    shown = subprocess.run([tqnode, "serve", "--help"], capture_output=True, text=True)
    return "--key-wait" in shown.stdout + shown.stderr


def init_bbs(tqnode, bbs):
    """A demo BBS (tqnode init) without its welcome text, so that servers
    from before the welcome and after it answer a new connection alike (a
    welcome in code page 437 graphics waits a moment for the terminal type)."""
    subprocess.run([tqnode, "init", bbs], check=True, capture_output=True)
    welcome = os.path.join(bbs, "welcome.txt")
    if os.path.exists(welcome):
        os.unlink(welcome)


def start_server(tqnode, bbs, *extra, env=None):
    """tqnode serve in a session of its own, as a server runs, so that its
    doors' work is not the benchmark's; what it says on standard error is
    dropped. The callers go into the door without a key. Stop it with its
    stop()."""
    return Server(tqnode, bbs, *extra, env=env, stderr=subprocess.DEVNULL, own_session=True,
                  key_wait=0 if knows_key_wait(tqnode) else None)


def pin_to_cpus(pid, count):
    """Holds the process (every thread it has now; what it starts later
    inherits it) to `count` CPUs, the last ones this process may use. The
    CPUs, or None when there are not that many."""
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) < count:
        return None
    cpus = set(allowed[-count:])
    for task in os.listdir("/proc/%d/task" % pid):
        os.sched_setaffinity(int(task), cpus)
    return sorted(cpus)


def read_until(sock, pattern, deadline, data=b""):
    """Reads `sock` until the regular expression `pattern` (bytes) matches what
    came, `data` included: all that came, or None when the connection closed
    or the deadline (time.monotonic()) passed first."""
    while not re.search(pattern, data):
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        ready, _, _ = select.select([sock], [], [], left)
        if ready:
            chunk = sock.recv(65536)
            if not chunk:
                return None
            data += chunk
    return data


def account_name(i):
    """The name of the i-th account fill_user_base() makes."""
    return "Caller %07d" % i


def fill_user_base(db_path, count):
    """Adds `count` accounts (account_name(0) ...) to a user base that tqnode
    made, each a copy of its guest's row with a name of its own, in
    whatever layout that tqnode writes: a column of folded names, where the
    layout has one, gets the name in small letters (the names are ASCII).
    Written straight into SQLite, since a million `tqnode user add` would
    take hours; none of them has a password."""
    import sqlite3
    db = sqlite3.connect(db_path)
    columns = [row[1] for row in db.execute("PRAGMA table_info(users)") if row[1] != "id"]
    guest = dict(zip(columns, db.execute("SELECT %s FROM users WHERE id = (SELECT MIN(id) FROM users)"
                                          % ", ".join(columns)).fetchone()))

    def rows():
        for i in range(count):
            values = dict(guest, userName=account_name(i))
            if "foldedName" in values:
                values["foldedName"] = account_name(i).lower()
            yield tuple(values[c] for c in columns)

    db.executemany("INSERT INTO users (%s) VALUES (%s)" % (", ".join(columns), ", ".join("?" * len(columns))),
                   rows())
    db.commit()
    db.close()
