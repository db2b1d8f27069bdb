#!/usr/bin/env python3
"""tqnode serve's login: users with passwords, wrong passwords refused and
counted, the slow-down of an address that keeps getting them wrong, the
guest turned off, new callers making their own accounts, and the session
log's account of it all (never a password).

Needs TQNODE and TQSTATS. Passwords are hashed at the production cost
(Argon2id, 64 MiB, two passes): each check takes a tenth of a second or so.
"""
import os
import re
import shutil
import sqlite3
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tmux_pane  # noqa: E402
from test_serve import ADA_PASSWORD, TQNODE, Caller, ServeCase, run_tqnode  # noqa: E402

TELNET = shutil.which("telnet")


class LoginCase(ServeCase):
    def caller(self, source="127.0.0.1"):
        caller = Caller(self.port, source=source)
        self.addCleanup(caller.close)
        return caller

    def attempt(self, caller, name, password):
        """One try at Name: and Password:; the text the server answered with."""
        self.assertTrue(caller.read_until(rb"Name: $"), bytes(caller.text))
        start = len(caller.text)
        caller.send(name + b"\r\n")
        self.assertTrue(caller.read_until(rb"Password: $", since=start), bytes(caller.text))
        caller.send(password + b"\r\n")
        self.assertTrue(caller.read_until(rb"(Login incorrect|You are on node)", since=start), bytes(caller.text))
        return bytes(caller.text[start:])

    def assert_no_password_leaked(self, *passwords):
        with open(os.path.join(self.bbs, "sessions.log"), "rb") as f:
            log = f.read()
        for p in passwords:
            self.assertNotIn(p, log)


class PasswordTest(LoginCase):
    def test_a_name_alone_does_not_reach_a_user_with_a_password(self):
        self.start(pacing="off")
        caller = self.caller()
        for wrong in (b"", b"Ada Lindqvist", b"fjord-4-lyfe"):  # nothing, the name, the wrong case
            answer = self.attempt(caller, b"Ada Lindqvist", wrong)
            self.assertIn(b"Login incorrect", answer)
            self.assertNotIn(b"\x1b[", answer)  # no door
            self.assertNotIn(wrong or b"\x00", answer.split(b"Password: ", 1)[1])  # typed without echo
        self.assertTrue(caller.read_to_hangup(timeout=10))  # three wrong: the call ends
        self.assertIn(b"Goodbye", caller.text)
        self.assertEqual(self.user("Ada Lindqvist")["failedLogins"], 3)
        row = self.wait_for_log(1)[0]
        self.assertEqual((row["user"], row["ended"], row["login"], row["node"]),
                         ('"Ada Lindqvist"', "login-failed", "wrong-password", "0"))

        # The right one lets her in, and she hears how many were wrong.
        again = self.caller()
        answer = self.attempt(again, b"ada lindqvist", ADA_PASSWORD.encode())
        self.assertIn(b"Hello, Ada Lindqvist! You are on node 1.", answer)
        self.assertTrue(again.read_to_hangup())
        self.assertIn(b"3 wrong passwords have been typed for your name", again.text)
        self.assertIn(b"Bergen", again.text)  # her statistics
        self.assertEqual(self.user("Ada Lindqvist")["failedLogins"], 0)
        row = self.wait_for_log(2)[1]
        self.assertEqual((row["ended"], row["login"]), ("normal", "password"))
        self.assert_no_password_leaked(ADA_PASSWORD.encode(), b"fjord-4-lyfe")

    def test_an_address_that_keeps_failing_waits_longer_and_longer(self):
        result = run_tqnode("user", "--bbs", self.bbs, "add", "Bo Berg", password="Bo-own-password")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.start("--door", "/bin/true")
        caller = self.caller()
        for _ in range(3):  # the first three are answered at once
            self.attempt(caller, b"Ada Lindqvist", b"wrong password")
        self.assertTrue(caller.read_to_hangup(timeout=10))
        waits = []
        for _ in range(2):  # then 1 s, then 2 s, however fast they come
            caller = self.caller()
            self.assertTrue(caller.read_until(rb"Name: $"))
            caller.send(b"Ada Lindqvist\r\nwrong password\r\n")
            sent = time.monotonic()
            self.assertTrue(caller.read_until(rb"Login incorrect"), bytes(caller.text))  # a new caller: its own text
            waits.append(time.monotonic() - sent)
        self.assertGreaterEqual(waits[0], 0.95, waits)
        self.assertGreaterEqual(waits[1], 1.95, waits)

        # The slowed address's next answer is four seconds off; another
        # address is answered meanwhile (for another account: Ada's own
        # slow-down holds for every address).
        slowed, other = self.caller(), self.caller(source="127.0.0.2")
        for c in (slowed, other):
            self.assertTrue(c.read_until(rb"Name: $"))
        slowed.send(b"Ada Lindqvist\r\nwrong password\r\n")
        other.send(b"Bo Berg\r\nBo-own-password\r\n")
        self.assertTrue(other.read_until(rb"You are on node"), bytes(other.text))
        self.assertNotIn(b"Login incorrect", slowed.text)
        self.assertTrue(slowed.read_until(rb"Login incorrect", timeout=20))

    def test_a_good_login_to_another_account_does_not_end_the_row(self):
        # A caller with an account of its own guesses at Ada's password and
        # logs in as itself between the guesses: the slow-down stays.
        result = run_tqnode("user", "--bbs", self.bbs, "add", "Bo Berg", password="Bo-own-password")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.start("--door", "/bin/true")
        caller = self.caller()
        for _ in range(3):
            self.attempt(caller, b"Ada Lindqvist", b"wrong password")
        caller.close()
        self.assertIn(b"You are on node", self.attempt(self.caller(), b"Bo Berg", b"Bo-own-password"))
        # Two more guesses at once: the second waits for the first by the
        # delay the row has earned (a second at least); with the row ended
        # both would be answered at once.
        first, second = self.caller(), self.caller()
        for c in (first, second):
            self.assertTrue(c.read_until(rb"Name: $"))
        for c in (first, second):
            c.send(b"Ada Lindqvist\r\nwrong password\r\n")
        # Whichever is answered first, the other comes that much later.
        answered = {}

        def answer(c):
            if c.read_until(rb"Login incorrect", timeout=20):
                answered[c] = time.monotonic()

        threads = [threading.Thread(target=answer, args=(c,)) for c in (first, second)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(len(answered), 2, [bytes(c.text) for c in (first, second)])
        self.assertGreaterEqual(abs(answered[first] - answered[second]), 0.9)

    def test_an_account_without_a_password_is_not_reached(self):
        # A user base from before passwords: the user has none.
        db = sqlite3.connect(os.path.join(self.bbs, "users.db"))
        db.execute("DELETE FROM passwords")
        db.commit()
        db.close()
        self.start("--door", "/bin/true")
        caller = self.caller()
        self.assertIn(b"Login incorrect", self.attempt(caller, b"Ada Lindqvist", b""))
        caller.close()
        row = self.wait_for_log(1)[0]
        self.assertEqual((row["user"], row["login"]), ('"Ada Lindqvist"', "no-password"))

    def test_the_password_is_set_on_standard_input_and_changed_with_passwd(self):
        cases = [  # (password given, exit code, words in the message)
            ("short", 2, "8 to 128 characters"),
            ("x" * 129, 2, "8 to 128 characters"),
            ("tab\there!", 2, "control characters"),
            ("new\u20acuro-pass", 2, "code page 437"),  # no euro sign there
            ("", 2, "no password given"),
            ("Nouveau-\u00e9t\u00e9", 0, ""),
        ]
        for password, code, words in cases:
            with self.subTest(password=password):
                result = run_tqnode("user", "--bbs", self.bbs, "passwd", "Ada Lindqvist", password=password)
                self.assertEqual(result.returncode, code, result.stderr)
                self.assertIn(words, result.stderr)
                self.assertNotIn(password or "\x00", result.stderr + result.stdout)
        self.assertEqual(run_tqnode("user", "--bbs", self.bbs, "passwd", "Guest", password="guest-pass").returncode, 2)
        self.start("--door", "/bin/true")
        caller = self.caller()
        self.assertIn(b"Login incorrect", self.attempt(caller, b"Ada Lindqvist", ADA_PASSWORD.encode()))
        # An e with an acute accent as a CP437 terminal sends it.
        self.assertIn(b"You are on node", self.attempt(caller, b"Ada Lindqvist", b"Nouveau-\x82t\x82"))


class GuestAndNewUserTest(LoginCase):
    def test_without_the_guest(self):
        self.start("--no-guest", "--door", "/bin/true")
        caller = self.caller()
        self.assertTrue(caller.read_until(rb"Name: $"))
        self.assertNotIn(b"guest", caller.text)
        caller.send(b"\r\n")  # Enter alone: asked again
        self.assertTrue(caller.read_until(rb"Name: \r\nName: $"), bytes(caller.text))
        for name in (b"Guest", b"Nobody Known"):  # like any wrong login, after as long a check
            self.assertIn(b"Login incorrect", self.attempt(caller, name, b"anything at all"))
        caller.close()
        row = self.wait_for_log(1)[0]
        self.assertEqual((row["user"], row["login"], row["ended"]), ('""', "unknown-name", "hung-up-at-login"))

    def test_a_new_caller_makes_an_account(self):
        self.start("--new-users", "--no-guest", pacing="off")
        caller = self.caller()
        self.assertTrue(caller.read_until(rb"Name: $"))
        caller.send(b"Cleo Marsh\r\n")
        self.assertTrue(caller.read_until(rb"Make an account as Cleo Marsh\? \(Y/N\) $"), bytes(caller.text))
        steps = [  # (typed, what the server says next)
            (b"y", rb"Choose a password \(8 to 128 characters\): $"),
            (b"tiny\r\n", rb"Sorry, a password has 8 to 128 characters\.\r\nChoose a password .*: $"),
            (b"Seaside-77\r\n", rb"Type it once more: $"),
            (b"Seaside-78\r\n", rb"The two were not the same\.\r\nChoose a password .*: $"),
            (b"Seaside-77\r\n", rb"Type it once more: $"),
            (b"Seaside-77\r\n", rb"Your account is made\. Welcome, Cleo Marsh!"),
        ]
        for typed, expected in steps:
            mark = len(caller.text)
            caller.send(typed)
            self.assertTrue(caller.read_until(expected, since=mark), bytes(caller.text[mark:]))
            self.assertNotIn(b"Seaside", caller.text[mark:])
        self.assertTrue(caller.read_to_hangup())
        self.assertIn(b"Hello, Cleo Marsh! You are on node 1.", caller.text)
        self.assertIn(b"seconds left. Goodbye!", caller.text)
        record = self.user("Cleo Marsh")
        self.assertTrue(record["password"])
        self.assertEqual(record["timesOn"], 1)
        row = self.wait_for_log(1)[0]
        self.assertEqual((row["user"], row["login"], row["ended"]), ('"Cleo Marsh"', "new-user", "normal"))
        self.assert_no_password_leaked(b"Seaside")

        # Her next call is an ordinary login.
        again = self.caller()
        self.assertIn(b"You are on node", self.attempt(again, b"cleo marsh", b"Seaside-77"))

    def test_a_new_caller_who_says_no_comes_in_as_the_guest(self):
        self.start("--new-users", "--door", "/bin/true")
        caller = self.caller()
        self.assertTrue(caller.read_until(rb"Name: $"))
        self.assertIn(b"make an account", caller.text)
        caller.send(b"Dan Fisk\r\nn")
        self.assertTrue(caller.read_until(rb"Hello, Guest!"), bytes(caller.text))
        self.assertEqual(run_tqnode("user", "--bbs", self.bbs, "show", "Dan Fisk").returncode, 2)


class OneAccountTest(LoginCase):
    """What holds for one account, from wherever its callers come."""

    def test_guesses_from_many_addresses_slow_the_accounts_answers_but_never_keep_its_owner_out(self):
        self.start("--door", "/bin/true")
        # Each guess from an address of its own, so that no address's own
        # slow-down comes into it: three are answered at once, then each
        # waits after the account's last wrong password, 1 s, then 2 s.
        for i in range(3):
            self.assertIn(b"Login incorrect", self.attempt(self.caller("127.0.1.%d" % i), b"Ada Lindqvist", b"guess"))
        waits = []
        for i in range(3, 5):
            caller = self.caller("127.0.1.%d" % i)
            self.assertTrue(caller.read_until(rb"Name: $"))
            caller.send(b"Ada Lindqvist\r\nguess\r\n")
            sent = time.monotonic()
            self.assertTrue(caller.read_until(rb"Login incorrect", timeout=20), bytes(caller.text))
            waits.append(time.monotonic() - sent)
        self.assertGreaterEqual(waits[0], 0.9, waits)
        self.assertGreaterEqual(waits[1], 1.9, waits)
        shown = run_tqnode("user", "--bbs", self.bbs, "show", "Ada Lindqvist")
        self.assertIn("failedInRow = 5\n", shown.stdout)
        self.assertIn("loginSlowDown = each check waits 4 s after the last wrong password", shown.stdout)
        # The owner, from an address of her own, gets in all the same, 4 s
        # after the last guess, and hears why it took a while.
        owner = self.caller("127.0.1.9")
        self.assertTrue(owner.read_until(rb"Name: $"))
        owner.send(b"Ada Lindqvist\r\n" + ADA_PASSWORD.encode() + b"\r\n")
        self.assertTrue(owner.read_until(rb"You are on node", timeout=20), bytes(owner.text))
        self.assertIn(b"5 wrong passwords have been typed for your name", owner.text)
        self.assertIn(b"After 5 wrong ones in a row, logins to your name are answered slowly", owner.text)
        self.assertIn("failedInRow = 0\n", run_tqnode("user", "--bbs", self.bbs, "show", "Ada Lindqvist").stdout)

    def test_a_name_no_user_has_is_asked_a_password_and_refused_as_a_wrong_one(self):
        self.start("--door", "/bin/true")
        caller = self.caller()
        known = self.attempt(caller, b"Ada Lindqvist", b"not her password")
        unknown = self.attempt(caller, b"Nobody Known", b"anything at all")
        self.assertEqual(known.replace(b"Ada Lindqvist", b"X"), unknown.replace(b"Nobody Known", b"X"))
        self.assertNotIn(b"No user of that name", caller.text)
        caller.close()
        row = self.wait_for_log(1)[0]
        self.assertEqual((row["user"], row["login"]), ('"Ada Lindqvist"', "unknown-name"))  # the last user tried
        # The guest is Enter alone and the name the sysop gives it.
        self.server.terminate()
        self.server.wait()
        self.start("--door", "/bin/true", "--guest-name", "visitor")
        caller = self.caller()
        self.assertTrue(caller.read_until(rb"Name: $"))
        caller.send(b"Guest\r\n")
        self.assertTrue(caller.read_until(rb"Password: $"), bytes(caller.text))
        for typed in (b"VISITOR\r\n", b"\r\n"):
            visitor = self.caller()
            self.assertTrue(visitor.read_until(rb"Name: $"))
            visitor.send(typed)
            self.assertTrue(visitor.read_until(rb"Hello, Guest!"), bytes(visitor.text))

    def test_a_user_on_a_node_is_refused_a_second_login_unless_the_sysop_allows_it(self):
        result = run_tqnode("user", "--bbs", self.bbs, "set", "Ada Lindqvist", "userLocation=Oslo\u263a")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.start(pacing="off")
        first = self.caller()
        self.assertIn(b"You are on node 1", self.attempt(first, b"Ada Lindqvist", ADA_PASSWORD.encode()))
        self.assertTrue(first.read_until(rb"Space to Resume"), bytes(first.text[-300:]))
        second = self.caller("127.0.0.2")
        self.assertTrue(second.read_until(rb"Name: $"))
        second.send(b"Ada Lindqvist\r\n" + ADA_PASSWORD.encode() + b"\r\n")
        self.assertTrue(second.read_to_hangup(timeout=20))
        self.assertIn(b"That account is in use on another node just now.", second.text)
        self.assertNotIn(b"You are on node", second.text)
        first.send(b" ")
        self.assertTrue(first.read_to_hangup())
        rows = {r["peer"].split(":")[0]: r for r in self.wait_for_log(2)}
        self.assertEqual((rows["127.0.0.2"]["ended"], rows["127.0.0.2"]["node"]), ("account-in-use", "0"))
        self.assertEqual(rows["127.0.0.1"]["ended"], "normal")

        self.server.terminate()
        self.server.wait()
        self.start("--nodes-per-user", "2", pacing="off")
        callers = [self.caller("127.0.0.%d" % (3 + i)) for i in range(2)]
        nodes = set()
        for c in callers:
            answer = self.attempt(c, b"Ada Lindqvist", ADA_PASSWORD.encode())
            nodes.add(int(re.search(rb"You are on node (\d+)", answer).group(1)))
        self.assertEqual(nodes, {1, 2})
        for c in callers:
            self.assertTrue(c.read_until(rb"Space to Resume"), bytes(c.text[-300:]))
            c.send(b" ")
            self.assertTrue(c.read_to_hangup())

    def test_lf_cr_ends_a_line_once(self):
        self.start("--door", "/bin/true")
        caller = self.caller()
        self.assertTrue(caller.read_until(rb"Name: $"))
        caller.send(b"Ada Lindqvist\n\r")
        self.assertTrue(caller.read_until(rb"Password: $"), bytes(caller.text))
        caller.send(ADA_PASSWORD.encode() + b"\n\r")
        self.assertTrue(caller.read_until(rb"You are on node"), bytes(caller.text))
        self.assertNotIn(b"Login incorrect", caller.text)
        self.assertNotIn(ADA_PASSWORD.encode(), caller.text)


@unittest.skipUnless(tmux_pane.have_tmux() and TELNET, "tmux or telnet is missing")
class TypeAheadTest(LoginCase):
    def test_typing_while_the_login_is_busy_reaches_what_comes_next(self):
        """What a caller types while the login is not at a prompt (a password
        being checked, the door waiting for the terminal type) is kept for the
        next prompt or for the door, as a modem's buffer would keep it: none
        of it lost, none of it twice."""
        result = run_tqnode("user", "--bbs", self.bbs, "add", "Bo Berg", password="Bo-own-password")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.start(pacing="off")
        password = ADA_PASSWORD.encode()
        IAC, WILL, SB, SE, TTYPE = 255, 251, 250, 240, 24
        cases = [
            # (source, typed at "Name: " in one go, typed once on a node, user, bytes the door gets)
            ("127.0.0.2", b"\rkeys", b"", '"Guest"', 4),
            ("127.0.0.3", b"Ada Lindqvist\r" + password + b"\rab", b"", '"Ada Lindqvist"', 2),
            ("127.0.0.4", b"Bo Berg\rwrong\rBo Berg\rBo-own-password\rz", b"", '"Bo Berg"', 1),
            # Said it would tell its terminal type, and types before it does.
            ("127.0.0.5", bytes([IAC, WILL, TTYPE]) + b"\r", b"xyz", '"Guest"', 3),
        ]
        callers = []
        for source, at_name, on_node, _, _ in cases:
            caller = self.caller(source)
            self.assertTrue(caller.read_until(rb"Name: $"), bytes(caller.text))
            caller.send(at_name)
            if on_node:
                self.assertTrue(caller.read_until(rb"You are on node"), bytes(caller.text))
                caller.send(on_node)
                caller.send(bytes([IAC, SB, TTYPE, 0]) + b"xterm" + bytes([IAC, SE]))
            callers.append(caller)
        for caller in callers:
            self.assertTrue(caller.read_to_hangup(), bytes(caller.text[-300:]))
            self.assertIn(b"Goodbye", caller.text)
        self.assertIn(b"Login incorrect", callers[2].text)
        rows = {row["peer"].split(":")[0]: row for row in self.wait_for_log(len(cases))}
        for source, _, _, user, door_gets in cases:
            with self.subTest(source=source):
                self.assertEqual(rows[source]["user"], user)
                self.assertEqual(int(rows[source]["in"]), door_gets)


class SeenAtATerminalTest(LoginCase):
    """What a person sees: a real telnet, and the sysop's own terminal, in tmux."""

    def pane(self, *command):
        pane = tmux_pane.Pane(list(command), rows=25, columns=80)
        self.addCleanup(pane.close)
        return pane

    def test_a_telnet_caller_types_the_password_unseen(self):
        self.start("--door", "/bin/true")
        pane = self.pane(TELNET, "127.0.0.1", str(self.port))
        pane.wait_for_text("Name:")
        pane.type_text("Ada Lindqvist")
        pane.send_keys("Enter")
        pane.wait_for_text("Password:")
        pane.type_text(ADA_PASSWORD)
        pane.send_keys("Enter")
        rows = pane.wait_for_text("Goodbye")
        screen = "\n".join(rows)
        self.assertIn("Hello, Ada Lindqvist! You are on node 1.", screen)
        self.assertNotIn(ADA_PASSWORD, screen)
        self.assertEqual([r.rstrip() for r in rows if r.startswith("Password:")], ["Password:"])

    def test_the_sysop_types_a_new_password_unseen(self):
        cases = [  # (typed the first time, the second time, exit code, words on the screen)
            ("Tmux-secret-1", "Tmux-secret-2", 2, "not the same"),
            ("Tmux-secret-1", "Tmux-secret-1", 0, ""),
        ]
        for first, second, code, words in cases:
            with self.subTest(second=second):
                pane = self.pane(TQNODE, "user", "--bbs", self.bbs, "passwd", "Ada Lindqvist")
                pane.wait_for_text("New password for Ada Lindqvist:")
                pane.type_text(first)
                pane.send_keys("Enter")
                pane.wait_for_text("The same once more:")
                pane.type_text(second)
                pane.send_keys("Enter")
                pane.wait_for(lambda rows: pane.dead(), what="tqnode to end")
                self.assertEqual(pane.exit_status(), code)
                screen = "\n".join(pane.text())
                self.assertIn(words, screen)
                self.assertNotIn("Tmux-secret", screen)
        self.start("--door", "/bin/true")
        self.assertIn(b"You are on node", self.attempt(self.caller(), b"Ada Lindqvist", b"Tmux-secret-1"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
