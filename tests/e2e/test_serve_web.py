#!/usr/bin/env python3
"""tqnode serve --web on the wire: what the page's HTTP side answers, and a
WebSocket caller (wsproto, Debian's) that logs in like a telnet caller: a
name typed in UTF-8 in any case reaches the user stored by `tqnode user add`,
a name outside code page 437 is refused, the door's screen arrives in binary
frames as UTF-8, and the session log has the call.

Needs TQNODE and TQSTATS. Loopback only; every wait is bounded.
"""
import os
import select
import shutil
import socket
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


import screens  # noqa: E402

HAVE_WSPROTO = screens.reexec_for("wsproto")

TQNODE = os.environ.get("TQNODE", "tqnode")
TQSTATS = os.environ.get("TQSTATS", "tqstats")
TIMEOUT = 30


def connect(port, source="127.0.0.1"):
    """A connection to the server from `source` (all of 127/8 is loopback)."""
    return socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT, source_address=(source, 0))


def read_all(sock):
    answer = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return answer
        answer += chunk


def http(port, request, source="127.0.0.1", pieces=1):
    """The whole answer to one raw request, sent in `pieces` parts a moment
    apart (so that the server most likely reads them one by one)."""
    with connect(port, source) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        size = -(-len(request) // pieces)
        for at in range(0, len(request), size):
            if at:
                time.sleep(0.05)
            s.sendall(request[at:at + size])
        return read_all(s)


def status(answer):
    """The answer's status code; None for no answer at all."""
    return int(answer.split(b" ", 2)[1]) if answer else None


class WebSocketCaller:
    """A browser's line without the browser: binary frames both ways."""

    def __init__(self, port, source="127.0.0.1", headers=(), wrap=None):
        from wsproto import WSConnection
        from wsproto.connection import ConnectionType
        from wsproto.events import Request
        self.ws = WSConnection(ConnectionType.CLIENT)
        self.sock = connect(port, source)
        if wrap:  # TLS
            self.sock = wrap(self.sock)
        self.rejected = None  # the status of a refused upgrade
        self.sock.sendall(self.ws.send(Request(host="127.0.0.1:%d" % port, target="/line", extra_headers=list(headers))))
        self.received = bytearray()
        self.accepted = False
        self.closed = False
        self.binary_only = True

    def pump(self, timeout):
        from wsproto.events import AcceptConnection, BytesMessage, CloseConnection, Ping, RejectConnection, TextMessage
        pending = getattr(self.sock, "pending", lambda: 0)()  # TLS may hold bytes already read
        ready, _, _ = select.select([self.sock], [], [], 0 if pending else timeout)
        if not ready and not pending:
            return
        data = self.sock.recv(65536)
        self.ws.receive_data(data or None)
        for event in self.ws.events():
            if isinstance(event, AcceptConnection):
                self.accepted = True
            elif isinstance(event, BytesMessage):
                self.received += event.data
            elif isinstance(event, TextMessage):
                self.binary_only = False
                self.received += event.data.encode()
            elif isinstance(event, Ping):
                self.sock.sendall(self.ws.send(event.response()))
            elif isinstance(event, RejectConnection):
                self.rejected = event.status_code
                self.closed = True
            elif isinstance(event, CloseConnection):
                self.closed = True
        if not data:
            self.closed = True

    def read_until(self, text, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while text not in self.received and not self.closed and time.monotonic() < deadline:
            self.pump(deadline - time.monotonic())
        return text in self.received

    def read_to_end(self, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while not self.closed and time.monotonic() < deadline:
            self.pump(deadline - time.monotonic())
        return self.closed

    def type(self, text):
        from wsproto.events import BytesMessage
        self.sock.sendall(self.ws.send(BytesMessage(data=text.encode())))

    def peer(self):
        """How the server's session log names this caller."""
        host, port = self.sock.getsockname()[:2]
        return "%s:%d" % (host, port)

    def close(self):
        self.sock.close()


@unittest.skipUnless(HAVE_WSPROTO, "wsproto not available")
class ServeWeb(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tqserve-web-")
        cls.bbs = screens.make_bbs(TQNODE, cls.tmp)
        cls.server = screens.Server(TQNODE, cls.bbs, "--door", TQSTATS, "--web", "127.0.0.1:0")
        cls.port = cls.server.web_port

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def calls_of(self, caller):
        """The session log's lines of this caller, once the call has one."""
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            rows = [(r["user"], r["ended"]) for r in self.server.sessions() if r["peer"] == caller.peer()]
            if rows:
                return rows
            time.sleep(0.05)
        return []

    def test_page_and_its_files(self):
        with open(os.path.join(os.environ.get("TQ_SOURCE_DIR", "."), "web", "terminal.js"), "rb") as f:
            script = f.read()
        cases = [
            ("the page", b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 200, b"text/html", b"xterm.js"),
            ("the page by name", b"GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n", 200, b"text/html", b"<html"),
            ("the page's script as it is", b"GET /terminal.js HTTP/1.1\r\nHost: x\r\n\r\n", 200, b"text/javascript",
             script),
            ("the font", b"GET /DejaVuSansMono.ttf HTTP/1.1\r\nHost: x\r\n\r\n", 200, b"font/ttf", b""),
            ("a query is no other file", b"GET /xterm.css?v=1 HTTP/1.1\r\nHost: x\r\n\r\n", 200, b"text/css", b""),
            ("no other file", b"GET /../users.db HTTP/1.1\r\nHost: x\r\n\r\n", 404, b"text/plain", b""),
            ("only GET", b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405, b"text/plain", b""),
            ("the line wants a WebSocket", b"GET /line HTTP/1.1\r\nHost: x\r\n\r\n", 426, b"text/plain", b""),
            ("a request too long", b"GET / HTTP/1.1\r\nX: " + b"a" * 9000 + b"\r\n\r\n", 431, b"text/plain", b""),
            ("no HTTP at all", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 400, b"text/plain", b""),
        ]
        for name, request, code, content_type, body_part in cases:
            with self.subTest(name):
                answer = http(self.port, request)
                head, _, body = answer.partition(b"\r\n\r\n")
                self.assertEqual(status(answer), code, head)
                self.assertIn(b"Content-Type: " + content_type, head)
                self.assertIn(b"Content-Length: %d\r\n" % len(body), head)
                self.assertIn(body_part, body)
                if code == 200:
                    self.assertIn(b"Content-Security-Policy: default-src 'self'", head)
        # A request that comes in pieces is read whole.
        for pieces in (2, 5):
            with self.subTest("a request in %d pieces" % pieces):
                answer = http(self.port, b"GET /xterm.css HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n", pieces=pieces)
                self.assertEqual(status(answer), 200, answer[:200])
        head = http(self.port, b"HEAD / HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual(status(head), 200)
        self.assertTrue(head.endswith(b"\r\n\r\n"), "no body for HEAD")
        # None of these held a node: the next caller gets the first.
        caller = WebSocketCaller(self.port)
        self.addCleanup(caller.close)
        self.assertTrue(caller.read_until(b"Name: "), bytes(caller.received))
        caller.type("\r")
        self.assertTrue(caller.read_until(b"You are on node 1."), bytes(caller.received))

    def test_websocket_caller_logs_in_by_a_name_typed_in_utf8(self):
        caller = WebSocketCaller(self.port)
        self.addCleanup(caller.close)
        self.assertTrue(caller.read_until(b"Name: "), bytes(caller.received))
        self.assertTrue(caller.accepted)
        # Another case than stored, in letters beyond ASCII.
        caller.type("BJÖRN åGREN\r")
        self.assertTrue(caller.read_until(b"Password: "), bytes(caller.received))
        caller.type(screens.PASSWORD + "\r")
        self.assertTrue(caller.read_to_end(), bytes(caller.received))
        text = bytes(caller.received).decode("utf-8")
        self.assertTrue(caller.binary_only)
        self.assertIn("Hello, Björn Ågren!", text)
        self.assertIn("G\u00f6teborg", text)  # the door's CP437 as UTF-8
        self.assertIn("\x1b[2J\x1b[H", text)   # the xterm profile: a clear also homes
        self.assertEqual(self.calls_of(caller), [('"Björn Ågren"', "normal")])

    def test_a_name_outside_code_page_437_is_refused(self):
        caller = WebSocketCaller(self.port)
        self.addCleanup(caller.close)
        self.assertTrue(caller.read_until(b"Name: "))
        caller.type("Łukasz\r")
        # Echoed as typed, with a question mark for the Ł; refused; asked again.
        self.assertTrue(caller.read_until(b"code page 437"), bytes(caller.received))
        self.assertTrue(caller.read_until(b"lacks.\r\n\r\nName: "), bytes(caller.received))
        self.assertIn(b"Name: ?ukasz\r\n", caller.received)
        caller.type("\r")
        self.assertTrue(caller.read_to_end())
        self.assertEqual(self.calls_of(caller), [('"Guest"', "normal")])


PER_ADDRESS = 3  # --max-logins-per-address of this server, not the default


@unittest.skipUnless(HAVE_WSPROTO, "wsproto not available")
class ServeWebPerAddress(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.mkdtemp(prefix="tqserve-web-limit-")
        self.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
        bbs = screens.make_bbs(TQNODE, tmp)
        self.server = screens.Server(TQNODE, bbs, "--door", TQSTATS, "--web", "127.0.0.1:0",
                                     "--max-logins-per-address", str(PER_ADDRESS))
        self.addCleanup(self.server.stop)
        self.port = self.server.web_port

    def test_idle_connections_from_one_address_keep_no_other_address_out(self):
        # Connected, never asking; the server takes connections in the order
        # they came, so these are counted before any that follows.
        idle = [connect(self.port) for _ in range(PER_ADDRESS)]
        for sock in idle:
            self.addCleanup(sock.close)

        answer = http(self.port, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", source="127.0.0.2")
        self.assertEqual(status(answer), 200, answer[:200])
        self.assertIn(b"xterm.js", answer)

        # One more from the crowd's address is turned away before it asks.
        with connect(self.port) as extra:
            answer = read_all(extra)
        self.assertEqual(status(answer), 503, answer)
        self.assertTrue(answer.endswith(b"\r\n\r\nToo many connections from your address at once.\n"), answer)

        caller = WebSocketCaller(self.port, source="127.0.0.2")
        self.addCleanup(caller.close)
        self.assertTrue(caller.read_until(b"Name: "), bytes(caller.received))
        caller.type("\r")
        self.assertTrue(caller.read_until(b"You are on node 1."), bytes(caller.received))

        # The crowd goes: its address gets the page again, long before the
        # server would have ended its connections itself (10 s).
        for sock in idle:
            sock.close()
        deadline = time.monotonic() + 5
        while True:
            answer = http(self.port, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            if status(answer) != 503 or time.monotonic() > deadline:
                break
            time.sleep(0.02)
        self.assertEqual(status(answer), 200, answer[:200])


if __name__ == "__main__":
    unittest.main()
