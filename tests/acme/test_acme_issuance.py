#!/usr/bin/env python3
"""Real certificates through dns-helper: three ACME clients against an ACME test CA.

pebble validates DNS-01 challenges by asking pebble-challtestsrv, and the demo broker
(challtestsrv mode) publishes the TXT records there when dns-helper asks it to. So a
certificate is issued only if the whole chain works: client -> hook -> dns-helper ->
broker -> DNS -> CA. The clients:

    lego        --dns exec with EXEC_PATH pointing straight at dns-helper
    certbot     --manual with contrib/certbot-auth-hook and contrib/certbot-cleanup-hook
    dehydrated  CHALLENGETYPE=dns-01 with contrib/dehydrated-hook

Each issuance also shows that every present had its cleanup, that no TXT record is
left, and that the request log holds two lines per broker call with the challenge
value only as a digest. With a wrong API key every client fails, shows dns-helper's
one-line error, and neither key appears in any output, log or broker record.

With a broker that answers every present with 500, each client's way of handling a
failed hook is pinned down: whether it still runs the cleanup, whether it still asks
the CA to validate (pebble logs each validation it performs), and what it prints.

Needs DNS_HELPER_BIN (the binary under test); CTest sets it (label "acme").
"""
import collections
import re
import secrets
import signal
import subprocess
import sys
import unittest

from acme_clients import FAILED_PRESENT_ERROR, NAMES, PEBBLE_VALIDATION, RECORD_NAME, AcmeClients
from acme_stack import Stack, child_environment

# dns-helper's stop message for the broker's answer to a wrong key.
WRONG_KEY_ERROR = "broker call failed: status 401: invalid API key"
# ... and for the failing broker's answer to every present.
REQUIRED_PROGRAMS = ["pebble", "pebble-challtestsrv", "lego", "certbot", "dehydrated", "openssl"]


class AcmeIssuanceTest(AcmeClients, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.start_stack(Stack, REQUIRED_PROGRAMS)
        cls.start_failing_broker()

    # --- the tests -----------------------------------------------------------------------

    def test_present_and_cleanup_reach_the_dns_server(self):
        # Shows that the DNS look-up in the other tests can see a record at all.
        log_path = self.tmp / "direct" / "dns-challenge.log"
        value = "direct-" + secrets.token_urlsafe(16)
        present = self.run_helper(self.api_key, log_path, "present", RECORD_NAME, value)
        self.assertEqual((present.returncode, present.stdout, present.stderr), (0, "ok\n", ""))
        self.assertEqual(self.stack.txt_values(RECORD_NAME), [value])
        cleanup = self.run_helper(self.api_key, log_path, "cleanup", RECORD_NAME, value)
        self.assertEqual((cleanup.returncode, cleanup.stdout, cleanup.stderr), (0, "ok\n", ""))
        self.assertEqual(self.stack.txt_values(RECORD_NAME), [])

    def test_lego_obtains_name_and_wildcard(self):
        run = self.lego(self.api_key)
        self.assert_issued(run)
        print(f"\nlego:\n{run.output}", file=sys.stderr)

    def test_certbot_obtains_through_contrib_hooks(self):
        run = self.certbot(self.api_key)
        self.assert_issued(run)
        print(f"\ncertbot:\n{run.output}", file=sys.stderr)

    def test_dehydrated_obtains_through_contrib_hook(self):
        run = self.dehydrated(self.api_key)
        self.assert_issued(run)
        print(f"\ndehydrated:\n{run.output}", file=sys.stderr)

    def test_wrong_key_fails_every_client_without_leaking_it(self):
        for client in (self.lego, self.certbot, self.dehydrated):
            run = client(self.wrong_key)
            with self.subTest(client=run.name):
                self.assertNotEqual(run.returncode, 0, run.output)
                self.assertRegex(run.output, "(?m)" + re.escape(WRONG_KEY_ERROR) + "$")
                self.assertFalse(run.leaf_file.exists())
                self.assertEqual(self.stack.txt_values(RECORD_NAME), [])
                self.assert_calls_logged(run, 401)
                print(f"\n{run.name} with a wrong key:\n{run.output}", file=sys.stderr)
        self.assert_keys_nowhere()

    def test_failed_present_what_each_client_does(self):
        # docs/clients.md states the same, client by client ("When `present` fails"):
        # (client, presents tried, cleanups run, it still asks the CA to validate, what
        # the client adds to the tool's line). Both names share one record name.
        expected = [
            (self.lego, 2, 2, False, "acme: error presenting token: exit status 1"),
            (self.certbot, 2, 2, True, "Detail: No TXT records found for DNS challenge"),
            (self.dehydrated, 1, 0, False,
             "ERROR: deploy_challenge hook returned with non-zero exit code"),
        ]
        for client, presents, cleanups, validates, client_line in expected:
            run = client(self.api_key, failing_broker=True)
            with self.subTest(client=run.name):
                print(f"\n{run.name} with present failing:\n{run.output}", file=sys.stderr)
                self.assertNotEqual(run.returncode, 0, run.output)
                self.assertFalse(run.leaf_file.exists())
                # The operator sees the tool's line, and the client's own words.
                self.assertRegex(run.output, "(?m)" + re.escape(FAILED_PRESENT_ERROR) + "$")
                self.assertIn(client_line, run.output)
                paths = collections.Counter(r["path"] for r in run.records)
                self.assertEqual((paths["/v1/acme/present"], paths["/v1/acme/cleanup"]),
                                 (presents, cleanups), run.records)
                validations = run.pebble_output.count(PEBBLE_VALIDATION)
                self.assertEqual(validations > 0, validates, run.pebble_output)
                # Nothing was published, so nothing is left behind either way.
                self.assertEqual(self.stack.txt_values(RECORD_NAME), [])
                lines = run.log_lines()
                self.assertEqual(len(lines), 2 * len(run.records), lines)
                self.assertEqual(
                    [line["http_status"] for line in lines if line["event"] != "request_start"],
                    [r["code"] for r in run.records])
        self.assert_keys_nowhere()

    def test_private_broker_ca_is_trusted_through_ssl_cert_file(self):
        # pebble's HTTPS listener stands in for a broker whose certificate comes from a
        # private CA: it answers the POST with an error code, which reaches the tool
        # only if the TLS handshake was verified.
        url = f"https://127.0.0.1:{self.stack.pebble_port}"
        log_path = self.tmp / "private-ca" / "dns-challenge.log"
        for extra, expected in (({}, r"^broker call failed: http post: Post \"" + re.escape(url)
                                  + r"/v1/dns/provision\": .*certificate"),
                                ({"SSL_CERT_FILE": str(self.stack.tls_ca)},
                                 r"^broker call failed: status \d+")):
            with self.subTest(extra=extra):
                env = child_environment({**self.helper_env(self.api_key, log_path),
                                         "DNS_KESTRAN_URL": url,
                                         "DNS_KESTRAN_TIMEOUT_SECONDS": "10", **extra})
                completed = subprocess.run([self.helper, "provision"], env=env,
                                           stdin=subprocess.DEVNULL, capture_output=True,
                                           text=True, timeout=60)
                self.outputs += [completed.stdout, completed.stderr]
                self.assertEqual((completed.returncode, completed.stdout), (1, ""))
                self.assertRegex(completed.stderr, expected)
        self.assert_keys_nowhere()

    def test_provision_lists_the_brokers_domains(self):
        completed = self.run_helper(self.api_key, self.tmp / "provision" / "dns-challenge.log",
                                    "provision")
        self.assertEqual((completed.returncode, completed.stderr), (0, ""))
        self.assertEqual(completed.stdout, "ok\nProvisioned domains:\n"
                         + "".join(f"- {name}\n" for name in NAMES))
        self.assert_keys_nowhere()


if __name__ == "__main__":
    # A terminated run leaves through the exit handlers like an interrupted one.
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(128 + signum))
    unittest.main(verbosity=2)

