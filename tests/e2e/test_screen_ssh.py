#!/usr/bin/env python3
"""What an SSH caller sees: Debian's OpenSSH client in a real terminal (tmux,
80 x 25) calls tqnode serve --ssh, with the named user's key, with its
password, with a wrong password and then the right one, and as the `new`
user that gets the name prompt (Enter: the guest). When the call has ended,
every cell of the terminal (character, foreground, background) and its
cursor must be the door's own local screen (its dump) followed by the
server's closing words and ssh's last line, as for a telnet caller. ssh
checks the server against its host key, read from the key file the server
made, whose fingerprint the server printed.

Also: a window smaller than 80 x 25 is told so, and every wrong login is a
line of failed-logins.log that the shipped fail2ban filter finds.

Needs TQNODE, TQSTATS, tmux, ssh and ssh-keygen (fail2ban-regex for the
log). Loopback only; every wait is bounded.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fail2ban_check  # noqa: E402
import screens  # noqa: E402

TQNODE = os.environ.get("TQNODE", "tqnode")
TQSTATS = os.environ.get("TQSTATS", "tqstats")
TMUX, SSH, SSH_KEYGEN = shutil.which("tmux"), shutil.which("ssh"), shutil.which("ssh-keygen")
CALL_TIMEOUT = 60
# ssh's last line: the server ends the channel and then the connection. A
# client that sees the connection end first says so; one that takes the
# channel's end first ends in silence (at LogLevel=ERROR).
SSH_CLOSED = "Connection to 127.0.0.1 closed by remote host."
WRONG = "not her password"


class TmuxSsh:
    """ssh in a tmux of its own; when ssh has ended the pane stays as it is."""

    def __init__(self, root, server, user, *options, columns=80, rows=25):
        self.socket = os.path.join(root, "tmux.sock")
        self.capture = os.path.join(root, "pane")
        known = os.path.join(root, "known_hosts")
        public = subprocess.run([SSH_KEYGEN, "-y", "-f", os.path.join(server.bbs, "ssh_host_ed25519_key")],
                                capture_output=True, text=True, check=True, timeout=30).stdout.strip()
        with open(known, "w") as f:
            f.write("[127.0.0.1]:%d %s\n" % (server.ssh_port, public))
        env = {k: v for k, v in os.environ.items() if not k.startswith("TMUX") and k != "SSH_AUTH_SOCK"}
        env.update(LC_ALL="C.UTF-8", LANG="C.UTF-8")
        self.env = env
        command = [SSH, "-F", "/dev/null", "-p", str(server.ssh_port), "-o", "UserKnownHostsFile=" + known,
                   "-o", "StrictHostKeyChecking=yes", "-o", "LogLevel=ERROR", *options, "-l", user, "127.0.0.1"]
        script = "%s; touch %s.done; exec sleep 600" % (" ".join("'%s'" % a for a in command), self.capture)
        subprocess.run([TMUX, "-S", self.socket, "-f", "/dev/null", "new-session", "-d", "-s", "call",
                        "-x", str(columns), "-y", str(rows), "sh", "-c", script], check=True, env=env, timeout=30)

    def tmux(self, *args):
        return subprocess.run([TMUX, "-S", self.socket, *args], capture_output=True, text=True, env=self.env,
                              timeout=30).stdout

    def text(self):
        return self.tmux("capture-pane", "-p", "-t", "call")

    def wait_for(self, text, count=1, timeout=CALL_TIMEOUT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.text().count(text) >= count:
                return
            time.sleep(0.05)
        raise AssertionError("no %r; the pane shows:\n%s" % (text, self.text()))

    def type(self, text):
        if text:
            self.tmux("send-keys", "-t", "call", "-l", text)
        self.tmux("send-keys", "-t", "call", "Enter")

    def screen_at_end(self):
        deadline = time.monotonic() + CALL_TIMEOUT
        # ssh has ended, and tmux has shown all it wrote: the server's last
        # words are there and the pane has stopped changing.
        last, steady_since = None, time.monotonic()
        while True:
            text = self.text()
            if text != last:
                last, steady_since = text, time.monotonic()
            if os.path.exists(self.capture + ".done") and "Goodbye!" in text and time.monotonic() - steady_since > 0.3:
                break
            if time.monotonic() > deadline:
                raise AssertionError("the call did not end; the pane shows:\n" + text)
            time.sleep(0.05)
        rows = self.tmux("capture-pane", "-e", "-p", "-t", "call").split("\n")
        y, x = (int(v) for v in self.tmux("display-message", "-p", "-t", "call", "#{cursor_y} #{cursor_x}").split())
        return screens.screen_from_sgr_rows(rows, (y + 1, x + 1))

    def close(self):
        subprocess.run([TMUX, "-S", self.socket, "kill-server"], capture_output=True, env=self.env, timeout=30)


class Call:
    """One SSH caller: a BBS of its own, its server, ssh in tmux."""

    def __init__(self, root, how):
        self.root, self.how = root, how
        os.makedirs(root)
        self.bbs = screens.make_bbs(TQNODE, root)
        self.name = "" if how == "new" else screens.NAME
        self.options = ["-o", "PubkeyAuthentication=no"]
        if how == "key":
            key = os.path.join(root, "id_ed25519")
            subprocess.run([SSH_KEYGEN, "-q", "-t", "ed25519", "-N", "", "-f", key], check=True, timeout=30)
            screens.run_tqnode(TQNODE, "user", "--bbs", self.bbs, "key", "add", self.name, key + ".pub")
            self.options = ["-i", key, "-o", "IdentitiesOnly=yes", "-o", "PasswordAuthentication=no"]
        self.dump = os.path.join(root, "dump")
        self.server = screens.Server(TQNODE, self.bbs, "--door", TQSTATS, "--ssh", "127.0.0.1:0", dump=self.dump)
        self.error = self.screen = None

    def run(self):
        terminal = TmuxSsh(self.root, self.server, self.name or "new", *self.options)
        try:
            if self.how == "new":
                terminal.wait_for("Name:")
                terminal.type("")
            elif self.how == "password":
                terminal.wait_for("password:")
                terminal.type(screens.PASSWORD)
            elif self.how == "wrong-then-right":
                terminal.wait_for("password:")
                terminal.type(WRONG)
                terminal.wait_for("password:", 2)
                terminal.type(screens.PASSWORD)
            self.screen = terminal.screen_at_end()
        except Exception as e:  # reported by the test
            self.error = e
        finally:
            terminal.close()


@unittest.skipUnless(TMUX and SSH and SSH_KEYGEN, "tmux or OpenSSH's client not available")
class SshInTmux(unittest.TestCase):
    HOW = ("key", "password", "wrong-then-right", "new")

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tqscreen-ssh-")
        cls.calls = {how: Call(os.path.join(cls.tmp, how), how) for how in cls.HOW}
        threads = [threading.Thread(target=c.run) for c in cls.calls.values()]
        for t in threads:
            t.start()
        for t in threads:
            t.join(CALL_TIMEOUT + 30)

    @classmethod
    def tearDownClass(cls):
        for c in cls.calls.values():
            c.server.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def check(self, how, login):
        call = self.calls[how]
        if call.error:
            raise call.error
        dump = screens.read_dump(call.dump)
        self.assertEqual(dump.cursor, (15, 1))
        expected = dump.copy()
        row = dump.cursor[0]
        expected.write(row + 1, 1, screens.time_left_words(TQNODE, os.path.join(call.bbs, "TQDOOR.1")))
        if call.screen.row_text(row + 2).strip():
            expected.write(row + 2, 1, SSH_CLOSED)
            expected.cursor = (row + 3, 1)
        else:
            expected.cursor = (row + 2, 1)
        differences = screens.differences(expected, call.screen, screens.pinned_for(call.name, dump))
        self.assertEqual(differences, [], "the caller's screen differs from the door's:\n" + screens.report(differences))
        sessions = call.server.sessions()
        self.assertEqual([(s["user"], s["login"], s["ended"]) for s in sessions],
                         [('"%s"' % (call.name or "Guest"), login, "normal")])
        return call

    def test_key(self):
        self.check("key", "key")

    def test_password(self):
        self.check("password", "password")

    def test_new_user_gets_the_name_prompt(self):
        self.check("new", "guest")

    @unittest.skipUnless(fail2ban_check.FAIL2BAN_REGEX, "fail2ban-regex not available")
    def test_wrong_password_then_the_right_one(self):
        call = self.check("wrong-then-right", "password")
        log = os.path.join(call.bbs, "failed-logins.log")
        with open(log, encoding="utf-8") as f:
            lines = f.read().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], r' failed-login address=127\.0\.0\.1 name="Bj\\xc3\\xb6rn \\xc3\\x85gren" '
                                   r'why=wrong-password via=ssh$')
        self.assertEqual(os.stat(log).st_mode & 0o777, 0o600)
        fail2ban_check.check(self, log)

    def test_the_host_key_is_the_servers_own_and_its_fingerprint_is_printed(self):
        call = self.calls["key"]
        key = os.path.join(call.bbs, "ssh_host_ed25519_key")
        self.assertEqual(os.stat(key).st_mode & 0o777, 0o600)
        shown = subprocess.run([SSH_KEYGEN, "-l", "-f", key], capture_output=True, text=True, check=True, timeout=30)
        self.assertEqual(shown.stdout.split()[1], call.server.ssh_fingerprint)
        self.assertIn("(ED25519)", shown.stdout)


@unittest.skipUnless(TMUX and SSH and SSH_KEYGEN, "tmux or OpenSSH's client not available")
class SmallWindow(unittest.TestCase):
    def test_a_window_smaller_than_80_by_25_is_told_so(self):
        root = tempfile.mkdtemp(prefix="tqscreen-ssh-small-")
        try:
            bbs = screens.make_bbs(TQNODE, root)
            server = screens.Server(TQNODE, bbs, "--door", TQSTATS, "--ssh", "127.0.0.1:0")
            terminal = TmuxSsh(root, server, "new", "-o", "PubkeyAuthentication=no", columns=72, rows=20)
            try:
                terminal.wait_for("Name:")
                self.assertIn("Your window is 72 x 20; the BBS's screen is 80 x 25.", terminal.text())
            finally:
                terminal.close()
                server.stop()
        finally:
            shutil.rmtree(root, ignore_errors=True)


@unittest.skipUnless(SSH, "OpenSSH's client not available")
class Algorithms(unittest.TestCase):
    """What the server speaks: elliptic-curve key exchange only (a large
    finite-field group would cost the loop tens of milliseconds a
    connection), no CBC, no SHA-1; modern OpenSSH gets in with its defaults."""

    def test_only_the_fast_and_modern_ones(self):
        root = tempfile.mkdtemp(prefix="tqssh-algorithms-")
        try:
            bbs = screens.make_bbs(TQNODE, root)
            server = screens.Server(TQNODE, bbs, "--door", TQSTATS, "--ssh", "127.0.0.1:0")
            cases = [
                ("OpenSSH's defaults", [], True),
                ("curve25519", ["-o", "KexAlgorithms=curve25519-sha256"], True),
                ("a 4096-bit group", ["-o", "KexAlgorithms=diffie-hellman-group16-sha512"], False),
                ("group exchange", ["-o", "KexAlgorithms=diffie-hellman-group-exchange-sha256"], False),
                ("AES-GCM", ["-o", "Ciphers=aes128-gcm@openssh.com"], True),
                ("CBC", ["-o", "Ciphers=aes128-cbc"], False),
                ("SHA-1 MACs", ["-o", "Ciphers=aes128-ctr", "-o", "MACs=hmac-sha1"], False),
            ]
            try:
                for name, options, accepted in cases:
                    with self.subTest(name):
                        # BatchMode: no password asked; a key exchange that went
                        # through ends at authentication.
                        result = subprocess.run(
                            [SSH, "-F", "/dev/null", "-p", str(server.ssh_port), "-o", "StrictHostKeyChecking=no",
                             "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", *options,
                             "nobody@127.0.0.1", "true"], capture_output=True, text=True, timeout=30)
                        self.assertEqual("Permission denied" in result.stderr, accepted, result.stderr)
                        if not accepted:  # the client says so, or the server, finding no match, has closed first
                            self.assertRegex(result.stderr, "Unable to negotiate|Connection closed by 127.0.0.1")
                            self.assertEqual(result.returncode, 255)
            finally:
                server.stop()
        finally:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
