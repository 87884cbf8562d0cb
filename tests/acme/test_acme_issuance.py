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
import atexit
import collections
import hashlib
import json
import os
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from acme_stack import REPO, Stack, child_environment

CLIENT_TIMEOUT_S = 180
DOMAIN = "example.test"
NAMES = [DOMAIN, "*." + DOMAIN]
RECORD_NAME = "_acme-challenge." + DOMAIN + "."
CONTRIB = REPO / "contrib"
# dns-helper's stop message for the broker's answer to a wrong key.
WRONG_KEY_ERROR = "broker call failed: status 401: invalid API key"
# ... and for the failing broker's answer to every present.
FAILED_PRESENT_ERROR = "broker call failed: status 500: internal error"
# What pebble prints when its validation authority takes up a challenge that a client
# asked it to validate.
PEBBLE_VALIDATION = "Pulled a task from the Tasks queue"
REQUIRED_PROGRAMS = ["pebble", "pebble-challtestsrv", "lego", "certbot", "dehydrated", "openssl"]
# Where each client puts the certificate and its issuer, under its run directory.
CERTIFICATE_FILES = {
    "lego": (f"lego/certificates/{DOMAIN}.crt", f"lego/certificates/{DOMAIN}.issuer.crt"),
    "certbot": (f"config/live/{DOMAIN}/cert.pem", f"config/live/{DOMAIN}/chain.pem"),
    "dehydrated": (f"dehydrated/certs/{DOMAIN}/cert.pem", f"dehydrated/certs/{DOMAIN}/chain.pem"),
}


def sha256_hex(text):
    return hashlib.sha256(text.encode()).hexdigest()


class Run:
    """One client run: its exit code, everything it printed, where it worked, the broker
    calls it caused and what pebble printed meanwhile."""

    def __init__(self, name, returncode, output, workdir, log_path, records, pebble_output):
        self.name, self.returncode, self.output = name, returncode, output
        self.workdir, self.log_path, self.records = workdir, log_path, records
        self.pebble_output = pebble_output
        leaf, issuer = CERTIFICATE_FILES[name]
        self.leaf_file, self.issuer_file = workdir / leaf, workdir / issuer

    def log_lines(self):
        if not self.log_path.exists():
            return []
        return [json.loads(line) for line in self.log_path.read_text().splitlines()]


class AcmeIssuanceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = [p for p in REQUIRED_PROGRAMS if shutil.which(p) is None]
        if missing:
            raise RuntimeError(f"missing programs {missing}: run scripts/install-deps.sh")
        cls.helper = os.environ.get("DNS_HELPER_BIN", "")
        if not cls.helper or not os.access(cls.helper, os.X_OK):
            raise RuntimeError("DNS_HELPER_BIN must name the dns-helper binary under test")
        cls.tmp = Path(tempfile.mkdtemp(prefix="dns-helper-acme-"))
        # Distinctive, so that any leak is found by a plain search.
        cls.api_key = "acme-test-key-" + secrets.token_hex(16)
        cls.wrong_key = "acme-wrong-key-" + secrets.token_hex(16)
        cls.stack = Stack(cls.tmp, cls.api_key)
        # Class cleanups do not run when the run is interrupted; atexit does.
        cls.addClassCleanup(cls.release)
        atexit.register(cls.release)
        cls.stack.start()
        cls.failing_records = cls.tmp / "failing-broker-records.jsonl"
        cls.failing_broker_url = cls.stack.start_broker(
            "failing-broker", cls.failing_records, ["--fail-present", "500"])
        cls.run_count = 0

    @classmethod
    def release(cls):
        """Stops the servers and removes the temporary directory; safe to call twice."""
        cls.stack.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.outputs = []  # everything the clients and the tool printed in this test

    # --- running things ------------------------------------------------------------------

    def helper_env(self, api_key, log_path, broker_url=None):
        return {
            "DNS_KESTRAN_URL": broker_url or self.stack.broker_url,
            "DNS_KESTRAN_API_KEY": api_key,
            "DNS_KESTRAN_LOG_PATH": str(log_path),
            "DNS_HELPER": self.helper,  # for the contrib hooks
        }

    def run_client(self, name, make_args, api_key, extra_env=None, failing_broker=False):
        """Runs one client in a fresh directory with its own request log, against the
        demo broker or, with `failing_broker`, the one that fails every present."""
        type(self).run_count += 1
        workdir = self.tmp / f"{type(self).run_count:02d}-{name}"
        (workdir / "home").mkdir(parents=True)
        log_path = workdir / "request-log" / "dns-challenge.log"
        records = self.failing_records if failing_broker else self.stack.broker_records
        env = self.helper_env(api_key, log_path,
                              self.failing_broker_url if failing_broker else None)
        env["HOME"] = str(workdir / "home")  # no client reads a user's settings
        env.update(extra_env or {})
        records_before = self.stack.record_count(records)
        pebble_before = self.stack.output_size("pebble")
        try:
            completed = subprocess.run(make_args(workdir), cwd=workdir, env=child_environment(env),
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=subprocess.STDOUT, timeout=CLIENT_TIMEOUT_S)
        except subprocess.TimeoutExpired as e:
            self.fail(f"{name} did not finish within {CLIENT_TIMEOUT_S}s; it printed:\n"
                      f"{(e.output or b'').decode(errors='replace')}")
        output = completed.stdout.decode(errors="replace")
        self.outputs.append(output)
        return Run(name, completed.returncode, output, workdir, log_path,
                   self.stack.records_since(records_before, records),
                   self.stack.output_since("pebble", pebble_before))

    def run_helper(self, api_key, log_path, *args):
        completed = subprocess.run([self.helper, *args], env=child_environment(
            self.helper_env(api_key, log_path)), stdin=subprocess.DEVNULL, capture_output=True,
            text=True, timeout=60)
        self.outputs += [completed.stdout, completed.stderr]
        return completed

    def lego(self, api_key, failing_broker=False):
        # lego's propagation check looks up the zone's SOA, which challtestsrv does not
        # serve, so it is off; lego still follows CNAMEs of the record name, and
        # --dns.resolvers keeps that look-up on challtestsrv.
        def args(workdir):
            return ["lego", "--server", self.stack.directory_url, "--accept-tos",
                    "--email", "admin@" + DOMAIN, "--path", str(workdir / "lego"),
                    "--dns", "exec", "--dns.disable-cp",
                    "--dns.resolvers", f"127.0.0.1:{self.stack.dns_port}",
                    *[a for name in NAMES for a in ("--domains", name)], "run"]
        return self.run_client("lego", args, api_key, {
            "LEGO_CA_CERTIFICATES": str(self.stack.tls_ca),
            "EXEC_PATH": self.helper,
            "EXEC_PROPAGATION_TIMEOUT": "30",
            "EXEC_POLLING_INTERVAL": "1",
            # The exec provider solves one name after the other, by default a minute apart.
            "EXEC_SEQUENCE_INTERVAL": "1",
        }, failing_broker)

    def certbot(self, api_key, failing_broker=False):
        def args(workdir):
            return ["certbot", "certonly", "--non-interactive", "--agree-tos",
                    "-m", "admin@" + DOMAIN, "--server", self.stack.directory_url,
                    "--config-dir", str(workdir / "config"), "--work-dir", str(workdir / "work"),
                    "--logs-dir", str(workdir / "logs"), "--manual", "--preferred-challenges", "dns",
                    "--manual-auth-hook", str(CONTRIB / "certbot-auth-hook"),
                    "--manual-cleanup-hook", str(CONTRIB / "certbot-cleanup-hook"),
                    *[a for name in NAMES for a in ("-d", name)]]
        return self.run_client("certbot", args, api_key,
                               {"REQUESTS_CA_BUNDLE": str(self.stack.tls_ca)}, failing_broker)

    def dehydrated(self, api_key, failing_broker=False):
        def args(workdir):
            config = workdir / "dehydrated.conf"
            (workdir / "dehydrated").mkdir()
            config.write_text("\n".join([
                f"BASEDIR={workdir / 'dehydrated'}",
                f"CA={self.stack.directory_url}",
                "CHALLENGETYPE=dns-01",
                f"HOOK={CONTRIB / 'dehydrated-hook'}",
                "HOOK_CHAIN=no",
                f"CONTACT_EMAIL=admin@{DOMAIN}",
                "KEY_ALGO=prime256v1",
            ]) + "\n")
            # Registration and issuance in one shell, so that one run has one output.
            return ["sh", "-c", 'dehydrated --config "$1" --register --accept-terms && '
                    'dehydrated --config "$1" --cron --domain "$2" --domain "$3"',
                    "dehydrated", str(config), *NAMES]
        return self.run_client("dehydrated", args, api_key,
                               {"CURL_CA_BUNDLE": str(self.stack.tls_ca)}, failing_broker)

    # --- checks --------------------------------------------------------------------------

    def assert_certificate(self, run):
        """The certificate names exactly NAMES and chains to pebble's root."""
        leaf = self.tmp / f"{run.workdir.name}-leaf.pem"
        # The first certificate of a bundle is the leaf.
        subprocess.run(["openssl", "x509", "-in", run.leaf_file, "-out", leaf], check=True,
                       capture_output=True, timeout=30)
        names = subprocess.run(["openssl", "x509", "-in", leaf, "-noout", "-ext", "subjectAltName"],
                               check=True, capture_output=True, text=True, timeout=30).stdout
        self.assertEqual(sorted(re.findall(r"DNS:([^,\s]+)", names)), sorted(NAMES), names)
        verify = subprocess.run(["openssl", "verify", "-CAfile", self.stack.pebble_root,
                                 "-untrusted", run.issuer_file, leaf],
                                capture_output=True, text=True, timeout=30)
        self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)
        self.assertIn(": OK", verify.stdout)

    def assert_calls_logged(self, run, expected_code):
        """Two log lines per broker call, the value only as digest and length."""
        self.assertTrue(run.records, f"{run.name} made no broker call:\n{run.output}")
        self.assertEqual({r["code"] for r in run.records}, {expected_code}, run.records)
        lines = run.log_lines()
        self.assertEqual(len(lines), 2 * len(run.records), lines)
        end_event = "request_success" if expected_code == 200 else "request_error"

        def calls(records):
            return collections.Counter(
                (r["path"].rsplit("/", 1)[1], json.loads(r["body"])["fqdn"],
                 sha256_hex(json.loads(r["body"])["value"]),
                 len(json.loads(r["body"])["value"].encode())) for r in records)

        expected = calls(run.records)
        for event in ("request_start", end_event):
            logged = collections.Counter(
                (line["command"], line["fqdn"], line["value_sha256"], line["value_len"])
                for line in lines if line["event"] == event)
            self.assertEqual(logged, expected, f"{event} lines of {run.name}")
        for line in lines:
            self.assertNotIn("value", line)
            self.assertTrue(line["url"].startswith(self.stack.broker_url + "/v1/acme/"), line)
            if line["event"] != "request_start":
                self.assertEqual(line["http_status"], expected_code, line)
        log_text = run.log_path.read_text()
        for record in run.records:
            self.assertNotIn(json.loads(record["body"])["value"], log_text)

    def assert_presents_cleaned_up(self, run):
        """Every present had its cleanup, and the DNS server has no record left."""
        bodies = collections.defaultdict(collections.Counter)
        for record in run.records:
            body = json.loads(record["body"])
            self.assertEqual(body["fqdn"], RECORD_NAME, record)
            bodies[record["path"]][body["value"]] += 1
        self.assertEqual(bodies["/v1/acme/present"], bodies["/v1/acme/cleanup"], run.records)
        self.assertEqual(self.stack.txt_values(RECORD_NAME), [])

    def assert_keys_nowhere(self):
        """Neither API key in anything printed, logged, recorded or written under tmp."""
        places = {f"output #{i}": text for i, text in enumerate(self.outputs)}
        for path in self.tmp.rglob("*"):
            if path.is_file() and not path.is_symlink():
                places[str(path)] = path.read_bytes().decode("utf-8", "replace")
        for key in (self.api_key, self.wrong_key):
            leaks = [place for place, text in places.items() if key in text]
            self.assertEqual(leaks, [], "the API key leaked")

    def assert_issued(self, run):
        self.assertEqual(run.returncode, 0, f"{run.name} failed:\n{run.output}")
        self.assert_certificate(run)
        # Two authorizations (the name and its wildcard) share one record name.
        self.assertEqual(sum(r["path"] == "/v1/acme/present" for r in run.records), 2, run.records)
        self.assert_presents_cleaned_up(run)
        self.assert_calls_logged(run, 200)
        self.assert_keys_nowhere()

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
        # The README's table "When the hook fails" states the same, client by client:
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
