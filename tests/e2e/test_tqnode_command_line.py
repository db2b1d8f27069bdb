#!/usr/bin/env python3
"""tqnode as a command-line tool: --listen's port range, bad command lines
named with exit code 2, a --bbs that names no BBS refused by every command
that takes one, --help of every command with its options' defaults,
--version, init that keeps an existing BBS, the user commands' one line on
success, mistyped field names and the fields' meanings.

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
            (["serve", "--bbs", "x", "--listen", "2323"], "--listen takes ADDR:PORT (or :PORT for every address)"),
            (["serve", "--bbs", "x", "--dos=maybe"], "--dos takes yes or no"),
            (["serve", "--bbs", "x", "--no-guests"], 'there is no option --no-guests (did you mean "--no-guest"?)'),
            (["serve", "--listen", "127.0.0.1:0", "--bbs", "x", "--colour"], "there is no option --colour"),
            (["serve", "--listen", "127.0.0.1:0", "--bbs", "x", "--nodes", "0"], "--nodes takes a whole number from 1 to 255"),
            (["serve", "--listen", "127.0.0.1:0", "--bbs", "x", "--charset", "koi8"], "--charset takes auto, cp437 or utf8"),
            (["serve", "--listen"], "--listen needs a value"),
            (["serve", "--listen", "127.0.0.1:0", "--bbs", "x", "--trusted-proxy", "192.0.2.7/24"],
             "--trusted-proxy bits are set past the /24 (a host, not a network)"),
            (["serve", "--listen", "127.0.0.1:0", "--bbs", "x", "--trusted-proxy", "proxy.example.org"],
             "--trusted-proxy not a numeric IPv4 or IPv6 address"),
            (["serve", "--listen", "127.0.0.1:0", "--bbs", "x", "--web-origin", "bbs.example.org"],
             "--web-origin takes an origin such as https://bbs.example.org"),
            (["user", "--bbs", self.bbs, "key", "add", "Ada"], "FILE is missing"),
            (["user", "--bbs", self.bbs, "key", "grant", "Ada"], "add, list or remove"),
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

    def test_options_that_go_together(self):
        with tempfile.TemporaryDirectory() as tmp:
            bbs = os.path.join(tmp, "bbs")
            self.assertEqual(run("init", bbs).returncode, 0)
            for extra, said in ((["--web", "127.0.0.1:0", "--web-tls-cert", "c"],
                                 "--web-tls-cert and --web-tls-key go together"),
                                (["--web-tls-cert", "c", "--web-tls-key", "k"], "give --web ADDR:PORT too")):
                with self.subTest(extra=extra):
                    result = run("serve", "--listen", "127.0.0.1:0", "--bbs", bbs, *extra)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertIn(said, result.stderr)


class NotABbsTest(Case):
    """A --bbs that names no BBS (mistyped, or the wrong directory) is refused
    with exit code 2 and the reason, and nothing is made or read as empty."""

    COMMANDS = [
        ["user", "--bbs", "{dir}", "list"],
        ["user", "--bbs", "{dir}", "show", "Ada"],
        ["user", "--bbs", "{dir}", "add", "Ada"],
        ["user", "--bbs", "{dir}", "set", "Ada", "securityLevel=20"],
        ["user", "--bbs", "{dir}", "key", "list", "Ada"],
        ["nodes", "--bbs", "{dir}"],
        ["nodes", "--bbs", "{dir}", "--json"],
        ["console", "1", "--bbs", "{dir}"],
        ["serve", "--listen", "127.0.0.1:0", "--bbs", "{dir}"],
        ["backup", "--bbs", "{dir}", "{tmp}/copy.db"],
        ["restore", "--bbs", "{dir}", "{tmp}/copy.db"],
    ]

    def test_every_command_refuses_a_directory_that_is_no_bbs(self):
        tmp = self.tmp.name
        empty = os.path.join(tmp, "empty")
        os.mkdir(empty)
        a_file = os.path.join(tmp, "a-file")
        open(a_file, "w").close()
        places = [  # (the directory given, part of the message)
            (os.path.join(tmp, "mistyped"), "there is none of that name"),
            (empty, "it has no node configuration CONFIG.1 (tqnode init %s makes one)" % empty),
            (a_file, "is a file"),
        ]
        for command in self.COMMANDS:
            for place, said in places:
                args = [a.format(dir=place, tmp=tmp) for a in command]
                with self.subTest(args=args):
                    result = run_tqnode(TQNODE, *args, password="never asked for")
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertIn("--bbs names", result.stderr)
                    self.assertIn(said, result.stderr)
                    self.assertEqual(result.stdout, "")
        self.assertEqual(os.listdir(empty), [], "nothing is made in a directory that is no BBS")
        self.assertFalse(os.path.exists(os.path.join(tmp, "mistyped")))
        self.assertFalse(os.path.exists(os.path.join(tmp, "copy.db")))

    def test_a_door32_work_directory_and_a_lower_case_config_are_a_bbs(self):
        work = os.path.join(self.tmp.name, "work")
        os.mkdir(work)
        with open(os.path.join(self.bbs, "CONFIG.1"), "rb") as f, open(os.path.join(work, "config.7"), "wb") as g:
            g.write(f.read())
        result = run("nodes", "--bbs", work)
        self.assertEqual((result.returncode, result.stdout), (0, "no node of %s is in use\n" % work), result.stderr)


class HelpTest(unittest.TestCase):
    # Every option of each command, as --help must list it, and the defaults it shows.
    COMMANDS = {
        "init": (["DIR", "--node N", "--drive-c ROOT", "--force"], ["(default: 1)", "(default: /)"]),
        "show": (["FILE", "--json", "--as dropfile|config"], []),
        "set": (["FILE", "field=value", "--as dropfile|config"], []),
        "fields": (["dropfile|config"], []),
        "serve": (["--listen ADDR:PORT", "--bbs DIR", "--nodes N", "--door PATH", "--dos", "--dos-exe PATH",
                   "--charset auto|cp437|utf8", "--login-timeout SECS", "--baud N", "--drive-c ROOT",
                   "--bbs-name NAME", "--welcome FILE", "--goodbye FILE", "--key-wait SECS", "--print-config",
                   "serve.conf", "--ssh ADDR:PORT", "--ssh-prompt-user NAME", "--web-tls-cert FILE",
                   "--web-tls-key FILE", "--web-origin ORIGIN", "--trusted-proxy ADDR[/BITS]", "--ban-after N",
                   "--ban-window SECS", "--ban-time SECS"],
                  ["(default: :2323)", "(default: 255)", "(default: auto)", "(default: 60)", "(default: 38400)",
                   "(default: welcome.txt)", "(default: 20)", "../share/tqstats/TQSTATS.EXE", "(default: new)",
                   "(default: 10)", "(default: 600)", "(default: 3600)"]),
        "door": (["PATH", "--format door32|doorsys|dorinfo|chain", "--line local|stdio|fd:N|device:PATH",
                  "--com N=DEVICE", "--node N", "--dorinfo-ansi 1|2", "--door32-time minutes|seconds",
                  "--door PATH", "--work DIR", "--drive-c ROOT", "--status-bar on|off", "../share/tqstats/TQSTATS.EXE"],
                 ["(default: 1)", "(default: minutes)", "(default: on)"]),
        "door32": (["PATH", "--door PATH", "--work DIR", "--drive-c ROOT", "../share/tqstats/TQSTATS.EXE"], []),
        "backup": (["--bbs DIR", "FILE", "--force"], []),
        "restore": (["--bbs DIR", "FILE"], []),
        "nodes": (["--bbs DIR", "--json"], []),
        "console": (["NODE|PATH", "--bbs DIR", "--watch", "Ctrl-] detaches"], []),
        "user add": (["--bbs DIR", "NAME", "field=value"], []),
        "user delete": (["--bbs DIR", "NAME"], []),
        "user rename": (["--bbs DIR", "NAME", "NEW-NAME"], []),
        "user key": (["--bbs DIR", "add|list|remove", "NAME", "FILE|KEY"], []),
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
        for command in ("init", "show", "set", "fields", "user", "serve", "door", "door32", "nodes", "console", "backup",
                        "restore"):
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

    def test_the_sysops_own_files_are_written_once_and_serve_is_named(self):
        with tempfile.TemporaryDirectory() as tmp:
            bbs = os.path.join(tmp, "bbs")
            result = run("init", bbs)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("serve: tqnode serve --bbs '%s'" % bbs, result.stdout)
            for name in ("serve.conf", "welcome.txt"):
                self.assertIn("wrote %s/%s\n" % (bbs, name), result.stdout)
            with open(os.path.join(bbs, "serve.conf")) as f:
                self.assertIn("\n#listen = :2323\n", f.read())
            for name in ("serve.conf", "welcome.txt"):
                with open(os.path.join(bbs, name), "w") as f:
                    f.write("the sysop's own\n")
            result = run("init", bbs, "--force")
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertNotIn("serve.conf", result.stdout.replace("its settings: %s/serve.conf" % bbs, ""))
            for name in ("serve.conf", "welcome.txt"):
                with open(os.path.join(bbs, name)) as f:
                    self.assertEqual(f.read(), "the sysop's own\n", name)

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
        self.assertEqual(result.stdout, 'renamed the user "Ada Lindqvist" to "Ada Berg"\n')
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
        self.assertEqual(result.stdout, 'deleted the user "Erik"\n')
        self.assertEqual(self.user("list").stdout.split("\n"), ["Guest", "Ada Berg", ""])
        # A user of the same name later is someone else: the password went with the row.
        self.assertEqual(self.user("add", "Erik", password="new erik's").returncode, 0)
        db = sqlite3.connect(os.path.join(self.bbs, "users.db"))
        self.assertEqual(db.execute("SELECT COUNT(*) FROM passwords").fetchone()[0], 2)
        db.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)


class UserSaysWhatItDidTest(Case):
    def user(self, *args, password=None):
        return run_tqnode(TQNODE, "user", "--bbs", self.bbs, *args, password=password)

    def test_one_line_on_success_and_the_wrong_passwords_reset(self):
        result = self.user("add", "ada lindqvist", "userLocation=Bergen", password="ada's secret")
        self.assertEqual((result.returncode, result.stdout), (0, 'added the user "ada lindqvist", with a password\n'),
                         result.stderr)
        result = self.user("passwd", "ADA LINDQVIST", password="ada's new secret")
        self.assertEqual((result.returncode, result.stdout), (0, 'gave "ada lindqvist" a new password\n'), result.stderr)
        db = sqlite3.connect(os.path.join(self.bbs, "users.db"))
        db.execute("UPDATE passwords SET failedLogins = 7")
        db.commit()
        db.close()
        result = self.user("set", "Ada Lindqvist", "securityLevel=0x50", "failedLogins=0", "userLocation=Oslo")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout,
                         'changed "ada lindqvist": securityLevel = 80, failedLogins = 0, userLocation = Oslo\n')
        shown = json.loads(self.user("show", "ada lindqvist", "--json").stdout)
        self.assertEqual((shown["failedLogins"], shown["securityLevel"], shown["userLocation"]), (0, 80, "Oslo"))

    def test_what_cannot_be_set_says_what_to_do(self):
        self.assertEqual(self.user("add", "Ada", password="ada's secret").returncode, 0)
        cases = [  # (args, part of the message)
            (["set", "Ada", "password=hunter22"], 'tqnode user --bbs DIR passwd "Ada" asks for it'),
            (["add", "Bo", "password=hunter22"], 'passwd "Bo" asks for it'),
            (["set", "Ada", "failedLogins=3"], "it can only be reset, with failedLogins=0"),
            (["set", "Ada", "locaton=Oslo"], 'a user has no field "locaton" (did you mean "userLocation"?)'),
            (["set", "Ada", "securitylevel=5"], '(did you mean "securityLevel"?)'),
            (["set", "Ada", "securityLevel=300"], "securityLevel must be a whole number from 0 to 255"),
        ]
        for args, said in cases:
            with self.subTest(args=args):
                result = self.user(*args, password="never asked for")
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(said, result.stderr)
                self.assertEqual(result.stdout, "")
        self.assertNotIn("hunter22", run("user", "--bbs", self.bbs, "show", "Ada").stdout)

    def test_records_name_their_fields_as_show_does(self):
        drop, config = os.path.join(self.bbs, "TQDOOR.1"), os.path.join(self.bbs, "CONFIG.1")
        cases = [  # (args, part of the message)
            (["set", drop, "securtyLevel=3"],
             'a drop file has no field "securtyLevel" (did you mean "securityLevel"?) (tqnode fields dropfile lists them)'),
            (["set", drop, "location=Oslo"], '(did you mean "userLocation"?)'),
            (["set", config, "comport=2"], 'a node configuration has no field "comport" (did you mean "comPort"?)'),
            (["set", drop, "zzz=1"], 'a drop file has no field "zzz" (tqnode fields dropfile lists them)'),
        ]
        for args, said in cases:
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(said, result.stderr)
                self.assertNotIn("DoorInfo", result.stderr)
                self.assertNotIn("NodeConfig", result.stderr)
        short = os.path.join(self.tmp.name, "TQDOOR.2")
        with open(short, "wb") as f:
            f.write(b"\0" * 100)
        result = run("show", short)
        self.assertIn("is 100 bytes, shorter than a drop file (1453 bytes)", result.stderr)

    def test_fields_tells_each_fields_range_and_meaning(self):
        result = run("fields", "config")
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.split("\n")
        at = lines.index(next(line for line in lines if line.startswith("comPort ")))
        self.assertRegex(lines[at], r"^comPort +whole number from 1 to 8$")
        self.assertIn("COM port", lines[at + 1])
        self.assertRegex(lines[at + 1], r"^ {17}\S")
        dropfile = run("fields", "dropfile").stdout
        for shown in ("timeLeftSecs     whole number from -2147483648 to 2147483647",
                      "userName         text of up to 30 characters", "sysopAvailable   yes or no"):
            self.assertIn(shown, dropfile)
