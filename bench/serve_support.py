"""What the tqnode serve benchmarks share: a server's resident memory (as
the end-to-end tests read it) and stopping a server as a sysop does."""
import os
import signal
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "e2e"))
from test_serve import rss_kib  # noqa: E402,F401


def stop_server(server):
    """SIGTERM, and SIGKILL if it has not ended 40 s later."""
    server.send_signal(signal.SIGTERM)
    try:
        server.wait(timeout=40)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()
