#!/usr/bin/env python3
"""getssl through contrib/getssl-hook against pebble.

getssl is not a Debian package: the test runs the unmodified copy that GETSSL names, by
default ../shared/clients/getssl/getssl beside the repository, and is skipped with the
reason when there is none. getssl evals its DNS_ADD_COMMAND and DNS_DEL_COMMAND
("<contrib>/getssl-hook add", "... del") with the domain and the token appended, then
checks with dig that AUTH_DNS_SERVER serves the record: here pebble-challtestsrv, the
server that pebble asks too.

    issuance          the certificate; a present and a cleanup per name; no record left
    failing broker    getssl stops at the first name and shows the tool's line

Needs DNS_HELPER_BIN (the binary under test); CTest sets it (label "acme").
"""
import signal
import sys
import unittest

from acme_clients import AcmeClients, client_copy, exit_for_ctest
from acme_stack import Stack

GETSSL, GETSSL_MISSING = client_copy("GETSSL", "getssl/getssl")
REQUIRED_PROGRAMS = ["pebble", "pebble-challtestsrv", "openssl", "curl", "dig", "bash"]


@unittest.skipIf(GETSSL is None, GETSSL_MISSING)
class GetsslTest(AcmeClients, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.start_stack(Stack, REQUIRED_PROGRAMS)
        cls.start_failing_broker()

    def test_obtains_name_and_wildcard_through_the_hook(self):
        run = self.getssl(GETSSL, self.api_key)
        print(f"\ngetssl:\n{run.output}", file=sys.stderr)
        self.assert_issued(run)
        # getssl's own check found the record at the server it was pointed at.
        self.assertIn("checking DNS at 127.0.0.1", run.output)

    def test_failing_broker_stops_getssl_with_the_tools_line(self):
        run = self.getssl(GETSSL, self.api_key, failing_broker=True)
        print(f"\ngetssl with present failing:\n{run.output}", file=sys.stderr)
        self.assertIn("getssl: DNS_ADD_COMMAND failed for domain example.test", run.output)
        # getssl runs no DNS_DEL_COMMAND for the record that failed, and nothing is left; the
        # CA was not asked to validate (docs/clients.md, getssl).
        self.assert_stopped_at_failed_present(run)


if __name__ == "__main__":
    # A terminated run leaves through the exit handlers like an interrupted one.
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(128 + signum))
    exit_for_ctest(unittest.main(verbosity=2, exit=False).result)
