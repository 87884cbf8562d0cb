#!/usr/bin/env python3
"""uacme (Debian's package) through contrib/uacme-hook against pebble.

uacme runs its -h hook with begin|done|failed <type> <ident> <token> <auth> for each
challenge it is offered; the hook takes dns-01 and declines the others. uacme's HTTPS
library (libcurl with GnuTLS) reads only the system's CA bundle, whatever the
environment says, so each run happens in a mount namespace of its own (unshare
--mount, as root) in which pebble's CA is mounted over that bundle.

    issuance          the certificate; a present and a cleanup per name; no record left
    failing broker    uacme gives up and shows the tool's line; the failed begin is
                      declined, so uacme calls neither done nor failed for it
    the hook alone    against a stand-in for the tool: what each call runs

Needs DNS_HELPER_BIN (the binary under test); CTest sets it (label "acme").
"""
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from acme_clients import CONTRIB, SYSTEM_CA_BUNDLE, AcmeClients, exit_for_ctest
from acme_stack import Stack, child_environment

REQUIRED_PROGRAMS = ["pebble", "pebble-challtestsrv", "openssl", "unshare", "mount"]
HOOK = CONTRIB / "uacme-hook"


def why_not_uacme():
    """The reason the end-to-end tests cannot run here, or None."""
    if shutil.which("uacme") is None:
        return "uacme is missing (Debian package uacme): run scripts/deps.sh dev"
    if os.geteuid() != 0:
        return "mounting pebble's CA over the system bundle needs root"
    if not os.path.isfile(SYSTEM_CA_BUNDLE):
        return f"{SYSTEM_CA_BUNDLE} is missing (Debian package ca-certificates)"
    probe = subprocess.run(["unshare", "--mount", "mount", "--bind", "/dev/null", "/dev/null"],
                           capture_output=True, text=True, timeout=30)
    if probe.returncode != 0:
        return f"no mount namespace here: {probe.stderr.strip()}"
    return None


UACME_MISSING = why_not_uacme()


@unittest.skipIf(UACME_MISSING, UACME_MISSING)
class UacmeTest(AcmeClients, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.start_stack(Stack, REQUIRED_PROGRAMS)
        cls.start_failing_broker()

    def test_obtains_name_and_wildcard_through_the_hook(self):
        run = self.uacme(self.api_key)
        print(f"\nuacme:\n{run.output}", file=sys.stderr)
        self.assert_issued(run)

    def test_failing_broker_makes_uacme_give_up_with_the_tools_line(self):
        run = self.uacme(self.api_key, failing_broker=True)
        print(f"\nuacme with present failing:\n{run.output}", file=sys.stderr)
        self.assertIn("challenge dns-01 declined", run.output)
        self.assertIn("no challenge completed", run.output)
        # Nothing is left, and the CA was not asked to validate (docs/clients.md, uacme).
        self.assert_stopped_at_failed_present(run)


# A stand-in for the tool: prints its arguments.
FAKE_HELPER = """#!/bin/sh
echo "$*"
exit "${FAKE_EXIT:-0}"
"""


class UacmeHookTest(unittest.TestCase):
    """The hook's calls, against the stand-in."""

    def test_calls(self):
        directory = Path(tempfile.mkdtemp(prefix="dns-helper-uacme-hook-"))
        self.addCleanup(lambda: shutil.rmtree(directory, ignore_errors=True))
        fake = directory / "dns-helper"
        fake.write_text(FAKE_HELPER)
        fake.chmod(fake.stat().st_mode | stat.S_IXUSR)
        # (arguments, FAKE_EXIT, exit code, what the tool was asked, or None for no call)
        cases = [
            (["begin", "dns-01", "example.test", "tok", "auth-value"], "0", 0,
             "present _acme-challenge.example.test. auth-value"),
            (["done", "dns-01", "example.test", "tok", "auth-value"], "0", 0,
             "cleanup _acme-challenge.example.test. auth-value"),
            (["failed", "dns-01", "example.test", "tok", "auth-value"], "0", 0,
             "cleanup _acme-challenge.example.test. auth-value"),
            (["begin", "dns-01", "*.example.test", "tok", "auth-value"], "0", 0,
             "present _acme-challenge.example.test. auth-value"),
            # The tool's failure declines the challenge.
            (["begin", "dns-01", "example.test", "tok", "auth-value"], "1", 1,
             "present _acme-challenge.example.test. auth-value"),
            # Declined, so that uacme offers the next challenge.
            (["begin", "http-01", "example.test", "tok", "tok.thumb"], "0", 1, None),
            (["begin", "tls-alpn-01", "example.test", "tok", "auth-value"], "0", 1, None),
            (["begin", "dns-01", "example.test", "tok"], "0", 2, None),
            (["end", "dns-01", "example.test", "tok", "auth-value"], "0", 2, None),
        ]
        for args, fake_exit, code, asked in cases:
            with self.subTest(args=args, fake_exit=fake_exit):
                completed = subprocess.run(
                    [str(HOOK), *args], stdin=subprocess.DEVNULL, capture_output=True,
                    text=True, timeout=60,
                    env=child_environment({"DNS_HELPER": str(fake), "FAKE_EXIT": fake_exit}))
                self.assertEqual(completed.returncode, code, completed.stderr)
                self.assertEqual(completed.stdout, f"{asked}\n" if asked else "")
                if code == 2:
                    self.assertIn("uacme-hook", completed.stderr)


if __name__ == "__main__":
    # A terminated run leaves through the exit handlers like an interrupted one.
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(128 + signum))
    exit_for_ctest(unittest.main(verbosity=2, exit=False).result)
