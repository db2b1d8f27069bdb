#!/usr/bin/env python3
"""tqnode as a command-line tool: --listen's port range, bad command lines
named with exit code 2, --help of every command with its options' defaults,
--version, init that keeps an existing BBS, user delete and rename.

Needs TQNODE (and TQSTATS for serve).
"""
import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tqnode_serve import run_tqnode, stop_server  # noqa: E402

TQNODE = os.environ.get("TQNODE", "tqnode")
TQSTATS = os.environ.get("TQSTATS", "tqstats")


def run(*args, timeout=30):
    return subprocess.run([TQNODE, *args], capture_output=True, text=True, timeout=timeout)


class Case(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.bbs = os.path.realpath(os.path.join(self.tmp.name, "bbs"))
        result = run("init", self.bbs)
        self.assertEqual(result.returncode, 0, result.stderr)


class ListenTest(Case):
    def serve(self, port):
        """Starts serve on 127.0.0.1:port; its first line and exit code (None while it runs)."""
        server = subprocess.Popen([TQNODE, "serve", "--listen", "127.0.0.1:%s" % port, "--bbs", self.bbs,
                                   "--door", TQSTATS], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            first = server.stdout.readline()
            code = server.poll()
            errors = ""
            if not first:
                code = server.wait(timeout=30)
                errors = server.stderr.read()
            return first, code, errors
        finally:
            stop_server(server, timeout=30, fail_if_stuck=True)

    def test_ports_inside_the_range_are_taken(self):
        for port in ("0", "65535"):
            with self.subTest(port=port):
                first, code, errors = self.serve(port)
                if port == "65535" and "in use" in errors:
                    continue  # another program holds it: still a port the command line took
                self.assertRegex(first, r"^listening on 127\.0\.0\.1:\d+$" if port == "0" else
                                 r"^listening on 127\.0\.0\.1:65535$", errors)

    def test_ports_outside_the_range_are_refused_with_2(self):
        for port in ("65536", "99999", "-1", "", "80x", "1e3"):
            with self.subTest(port=port):
                first, code, errors = self.serve(port)
                self.assertEqual(code, 2, errors)
                self.assertEqual(first, "")
                self.assertIn("--listen takes a port from 0 to 65535", errors)
                self.assertIn('"127.0.0.1:%s"' % port, errors)


class BadCommandLineTest(Case):
    def test_the_problem_is_named(self):
        cases = [
            (["serve", "--listen", "127.0.0.1:0"], "--bbs DIR is missing"),
            (["serve", "--bbs", "x"], "--listen ADDR:PORT is missing"),
            (["serve", "--listen", "127.0.0.1:0", "--bbs", "x", "--colour"], "there is no option --colour"),
            (["serve", "--listen", "127.0.0.1:0", "--bbs", "x", "--nodes", "0"], "--nodes takes a whole number from 1 to 255"),
            (["serve", "--listen", "127.0.0.1:0", "--bbs", "x", "--charset", "koi8"], "--charset takes auto, cp437 or utf8"),
            (["serve", "--listen"], "--listen needs a value"),
            (["user", "list"], "--bbs DIR is missing"),
            (["user", "--bbs", "x"], "the verb is missing"),
            (["user", "--bbs", "x", "promote", "Ada"], 'there is no verb "promote"'),
            (["user", "--bbs", "x", "rename", "Ada"], "NEW-NAME is missing"),
            (["nodes"], "--bbs DIR is missing"),
            (["door32"], "PATH is missing"),
            (["init"], "DIR is missing"),
            (["init", "a", "b"], 'one argument too many: "b"'),
            (["show", "f", "--as", "other"], "--as takes dropfile or config"),
            (["fields", "other"], "the record is dropfile or config"),
            (["frobnicate"], 'there is no command "frobnicate"'),
        ]
        for args, said in cases:
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(said, result.stderr)


class HelpTest(unittest.TestCase):
    # Every option of each command, as --help must list it, and the defaults it shows.
    COMMANDS = {
        "init": (["DIR", "--node N", "--drive-c ROOT", "--force"], ["(default: 1)", "(default: /)"]),
        "show": (["FILE", "--json", "--as dropfile|config"], []),
        "set": (["FILE", "field=value", "--as dropfile|config"], []),
        "fields": (["dropfile|config"], []),
        "serve": (["--listen ADDR:PORT", "--bbs DIR", "--nodes N", "--door PATH", "--dos", "--dos-exe PATH",
                   "--charset auto|cp437|utf8", "--login-timeout SECS", "--baud N", "--drive-c ROOT"],
                  ["(default: 255)", "(default: auto)", "(default: 60)", "(default: 38400)"]),
        "door": (["PATH", "--format door32|doorsys|dorinfo|chain", "--line local|stdio|fd:N|device:PATH",
                  "--com N=DEVICE", "--node N", "--dorinfo-ansi 1|2", "--door32-time minutes|seconds",
                  "--door PATH", "--work DIR", "--drive-c ROOT", "--status-bar on|off"],
                 ["(default: 1)", "(default: minutes)", "(default: on)"]),
        "door32": (["PATH", "--door PATH", "--work DIR", "--drive-c ROOT"], []),
        "nodes": (["--bbs DIR", "--json"], []),
        "console": (["NODE|PATH", "--bbs DIR", "--watch", "Ctrl-] detaches"], []),
        "user add": (["--bbs DIR", "NAME", "field=value"], []),
        "user delete": (["--bbs DIR", "NAME"], []),
        "user rename": (["--bbs DIR", "NAME", "NEW-NAME"], []),
    }

    def test_every_command_lists_its_options_with_defaults(self):
        for command, (options, defaults) in self.COMMANDS.items():
            with self.subTest(command=command):
                result = run(*command.split(), "--help")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(result.stdout.startswith("usage: tqnode " + command), result.stdout)
                for shown in options + defaults + ["--help"]:
                    self.assertIn(shown, result.stdout)

    def test_the_overview_names_every_command(self):
        result = run("--help")
        self.assertEqual(result.returncode, 0)
        for command in ("init", "show", "set", "fields", "user", "serve", "door", "door32", "nodes", "console"):
            self.assertRegex(result.stdout, r"\n  %s +\S" % command)
        self.assertEqual(run("help", "serve").stdout, run("serve", "--help").stdout)

    def test_version(self):
        result = run("--version")
        self.assertEqual(result.returncode, 0)
        self.assertRegex(result.stdout, r"^tqnode \d+\.\d+(\.\d+)?\n$")


class InitTest(unittest.TestCase):
    def test_an_existing_bbs_is_kept_without_force(self):
        with tempfile.TemporaryDirectory() as tmp:
            bbs = os.path.join(tmp, "bbs")
            self.assertEqual(run("init", bbs).returncode, 0)
            drop = os.path.join(bbs, "TQDOOR.1")
            self.assertEqual(run("set", drop, "userName=Sysop Kept").returncode, 0)
            result = run("init", bbs)
            self.assertEqual(result.returncode, 1)
            self.assertIn("already holds a BBS", result.stderr)
            self.assertIn("--force", result.stderr)
            self.assertEqual(json.loads(run("show", drop, "--json").stdout)["userName"], "Sysop Kept")
            self.assertEqual(run("init", bbs, "--node", "2").returncode, 0, "another node's files are new")
            result = run("init", bbs, "--force")
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(json.loads(run("show", drop, "--json").stdout)["userName"], "Ada Lindqvist")

    def test_parent_directories_are_not_made(self):
        with tempfile.TemporaryDirectory() as tmp:
            result = run("init", os.path.join(tmp, "srv", "bbs"))
            self.assertEqual(result.returncode, 1)
            self.assertIn("parent directory is missing", result.stderr)
            self.assertFalse(os.path.exists(os.path.join(tmp, "srv")))


class UserDeleteRenameTest(Case):
    def user(self, *args, password=None):
        """A password goes on standard input, never on the command line."""
        return run_tqnode(TQNODE, "user", "--bbs", self.bbs, *args, password=password)

    def test_delete_and_rename(self):
        self.assertEqual(self.user("add", "Ada Lindqvist", "securityLevel=80", password="ada's secret").returncode, 0)
        self.assertEqual(self.user("add", "Erik", password="erik's secret").returncode, 0)
        result = self.user("rename", "ada lindqvist", "Ada Berg")
        self.assertEqual(result.returncode, 0, result.stderr)
        shown = json.loads(self.user("show", "Ada Berg", "--json").stdout)
        self.assertEqual((shown["userName"], shown["securityLevel"], shown["password"]), ("Ada Berg", 80, True))
        cases = [  # (args, exit code, part of the message)
            (["rename", "Ada Berg", "erik"], 2, "exists already"),
            (["rename", "Nobody", "Somebody"], 2, 'no user named "Nobody"'),
            (["rename", "Erik", ""], 2, ""),
            (["delete", "Nobody"], 2, 'no user named "Nobody"'),
            (["delete", "guest"], 2, "guest account"),
            (["rename", "Guest", "Visitor"], 2, "guest account"),
        ]
        for args, code, said in cases:
            with self.subTest(args=args):
                result = self.user(*args)
                self.assertEqual(result.returncode, code, result.stderr)
                self.assertIn(said, result.stderr)
        result = self.user("delete", "ERIK")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.user("list").stdout.split("\n"), ["Guest", "Ada Berg", ""])
        # A user of the same name later is someone else: the password went with the row.
        self.assertEqual(self.user("add", "Erik", password="new erik's").returncode, 0)
        db = sqlite3.connect(os.path.join(self.bbs, "users.db"))
        self.assertEqual(db.execute("SELECT COUNT(*) FROM passwords").fetchone()[0], 2)
        db.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
