"""What the tqnode serve benchmarks share with the end-to-end tests: a
server started and stopped as they do it (tests/e2e/tqnode_serve.py), and a
process's resident memory as they read it."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "e2e"))
from tqnode_serve import rss_kib  # noqa: E402,F401
from tqnode_serve import Server  # noqa: E402


def start_server(tqnode, bbs, *extra, env=None):
    """tqnode serve in a session of its own, as a server runs, so that its
    doors' work is not the benchmark's; what it says on standard error is
    dropped. Stop it with its stop()."""
    return Server(tqnode, bbs, *extra, env=env, stderr=subprocess.DEVNULL, own_session=True)
