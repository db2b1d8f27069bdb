"""The shipped fail2ban filter over a log of failed logins the tests made:
fail2ban-regex (Debian's fail2ban) must find every line, each with the
address the line names."""
import os
import re
import shutil
import subprocess

FAIL2BAN_REGEX = shutil.which("fail2ban-regex")
FILTER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging", "fail2ban", "filter.d",
                      "tqnode.conf")


def addresses_in(log):
    with open(log, encoding="utf-8", errors="surrogateescape") as f:
        return [re.search(r" failed-login address=(\S+) ", line).group(1) for line in f]


def check(test, log):
    """Every line of `log` matched by the filter, for the address it names."""
    expected = addresses_in(log)
    test.assertTrue(expected, "no failed logins in " + log)
    result = subprocess.run([FAIL2BAN_REGEX, "--raw", "-o", "ip", log, FILTER], capture_output=True, text=True,
                            timeout=60)
    test.assertEqual(result.returncode, 0, result.stderr)
    found = [line.strip() for line in result.stdout.splitlines() if line.strip()]
    with open(log, encoding="utf-8", errors="replace") as f:
        test.assertEqual(found, expected, "fail2ban-regex over:\n" + f.read())
