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


def start_server(tqnode, bbs, *extra, env=None):
    """tqnode serve in a session of its own, as a server runs, so that its
    doors' work is not the benchmark's; what it says on standard error is
    dropped. Stop it with its stop()."""
    return Server(tqnode, bbs, *extra, env=env, stderr=subprocess.DEVNULL, own_session=True)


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
