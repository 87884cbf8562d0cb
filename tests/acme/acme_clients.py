"""The ACME clients of the tests in this folder, run against an acme_stack.Stack.

`AcmeClients` is a mix-in for a unittest.TestCase class whose setUpClass calls
`start_stack`. It runs each client in a fresh directory with its own request log:

    lego        --dns exec with EXEC_PATH pointing straight at dns-helper
    certbot     --manual with contrib/certbot-auth-hook and contrib/certbot-cleanup-hook
    dehydrated  CHALLENGETYPE=dns-01 with contrib/dehydrated-hook

and checks the certificate a run obtained, and that no API key leaked.
"""
import atexit
import hashlib
import json
import os
import re
import secrets
import shutil
import subprocess
import tempfile
from pathlib import Path

from acme_stack import REPO, child_environment

CLIENT_TIMEOUT_S = 180
DOMAIN = "example.test"
NAMES = [DOMAIN, "*." + DOMAIN]
RECORD_NAME = "_acme-challenge." + DOMAIN + "."
CONTRIB = REPO / "contrib"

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


class AcmeClients:
    """Runs the clients; the test class sets `stack` through `start_stack`, and, for
    runs with `failing_broker`, `failing_broker_url` and `failing_records`."""

    @classmethod
    def start_stack(cls, make_stack, required_programs):
        """Checks for the programs and the binary under test, then starts
        make_stack(workdir, api_key) in a temporary directory that release() removes."""
        missing = [p for p in required_programs if shutil.which(p) is None]
        if missing:
            raise RuntimeError(f"missing programs {missing}: run scripts/install-deps.sh")
        # Absolute, since the clients run their hooks from their own directories.
        cls.helper = os.path.abspath(os.environ.get("DNS_HELPER_BIN", ""))
        if not os.environ.get("DNS_HELPER_BIN") or not os.access(cls.helper, os.X_OK):
            raise RuntimeError("DNS_HELPER_BIN must name the dns-helper binary under test")
        cls.tmp = Path(tempfile.mkdtemp(prefix="dns-helper-acme-"))
        # Distinctive, so that any leak is found by a plain search.
        cls.api_key = "acme-test-key-" + secrets.token_hex(16)
        cls.wrong_key = "acme-wrong-key-" + secrets.token_hex(16)
        cls.stack = make_stack(cls.tmp, cls.api_key)
        # Class cleanups do not run when the run is interrupted; atexit does.
        cls.addClassCleanup(cls.release)
        atexit.register(cls.release)
        cls.run_count = 0
        cls.stack.start()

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

    def run_client(self, name, make_args, api_key, extra_env=None, failing_broker=False,
                   settings=None):
        """Runs one client in a fresh directory with its own request log, against the
        stack's broker or, with `failing_broker`, the one that fails every present;
        `settings` adds to the environment of the client, its hooks and the tool."""
        type(self).run_count += 1
        workdir = self.tmp / f"{type(self).run_count:02d}-{name}"
        (workdir / "home").mkdir(parents=True)
        log_path = workdir / "request-log" / "dns-challenge.log"
        records = self.failing_records if failing_broker else self.stack.broker_records
        env = self.helper_env(api_key, log_path,
                              self.failing_broker_url if failing_broker else None)
        env["HOME"] = str(workdir / "home")  # no client reads a user's settings
        env.update(extra_env or {})
        env.update(settings or {})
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

    def lego(self, api_key, failing_broker=False, settings=None):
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
        }, failing_broker,
                               settings)

    def certbot(self, api_key, failing_broker=False, settings=None):
        def args(workdir):
            return ["certbot", "certonly", "--non-interactive", "--agree-tos",
                    "-m", "admin@" + DOMAIN, "--server", self.stack.directory_url,
                    "--config-dir", str(workdir / "config"), "--work-dir", str(workdir / "work"),
                    "--logs-dir", str(workdir / "logs"), "--manual", "--preferred-challenges", "dns",
                    "--manual-auth-hook", str(CONTRIB / "certbot-auth-hook"),
                    "--manual-cleanup-hook", str(CONTRIB / "certbot-cleanup-hook"),
                    *[a for name in NAMES for a in ("-d", name)]]
        return self.run_client("certbot", args, api_key,
                               {"REQUESTS_CA_BUNDLE": str(self.stack.tls_ca)}, failing_broker,
                               settings)

    def dehydrated(self, api_key, failing_broker=False, settings=None,
                   hook_chain=False):
        def args(workdir):
            config = workdir / "dehydrated.conf"
            (workdir / "dehydrated").mkdir()
            config.write_text("\n".join([
                f"BASEDIR={workdir / 'dehydrated'}",
                f"CA={self.stack.directory_url}",
                "CHALLENGETYPE=dns-01",
                f"HOOK={CONTRIB / 'dehydrated-hook'}",
                "HOOK_CHAIN=" + ("yes" if hook_chain else "no"),
                f"CONTACT_EMAIL=admin@{DOMAIN}",
                "KEY_ALGO=prime256v1",
            ]) + "\n")
            # Registration and issuance in one shell, so that one run has one output.
            return ["sh", "-c", 'dehydrated --config "$1" --register --accept-terms && '
                    'dehydrated --config "$1" --cron --domain "$2" --domain "$3"',
                    "dehydrated", str(config), *NAMES]
        return self.run_client("dehydrated", args, api_key,
                               {"CURL_CA_BUNDLE": str(self.stack.tls_ca)}, failing_broker,
                               settings)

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

    def assert_keys_nowhere(self):
        """Neither API key in anything printed, logged, recorded or written under tmp."""
        places = {f"output #{i}": text for i, text in enumerate(self.outputs)}
        for path in self.tmp.rglob("*"):
            if path.is_file() and not path.is_symlink():
                places[str(path)] = path.read_bytes().decode("utf-8", "replace")
        for key in (self.api_key, self.wrong_key):
            leaks = [place for place, text in places.items() if key in text]
            self.assertEqual(leaks, [], "the API key leaked")
