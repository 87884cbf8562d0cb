"""The ACME clients of the tests in this folder, run against an acme_stack.Stack.

`AcmeClients` is a mix-in for a unittest.TestCase class whose setUpClass calls
`start_stack`. It runs each client in a fresh directory with its own request log:

    lego        --dns exec with EXEC_PATH pointing straight at dns-helper
    certbot     --manual with contrib/certbot-auth-hook and contrib/certbot-cleanup-hook
    dehydrated  CHALLENGETYPE=dns-01 with contrib/dehydrated-hook
    acme.sh     --dns dns_kestran with contrib/acme.sh/dns_kestran.sh in its dnsapi/
    getssl      DNS_ADD_COMMAND/DNS_DEL_COMMAND running contrib/getssl-hook
    uacme       -h contrib/uacme-hook

and checks the certificate a run obtained, and that no API key leaked. acme.sh and getssl
are not Debian packages: the tests run the unmodified copies that `client_copy` finds
(ACME_SH, GETSSL, or ../shared/clients beside the repository).
"""
import atexit
import collections
import hashlib
import json
import os
import re
import secrets
import shlex
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from acme_stack import REPO, child_environment

CLIENT_TIMEOUT_S = 180
DOMAIN = "example.test"
NAMES = [DOMAIN, "*." + DOMAIN]
RECORD_NAME = "_acme-challenge." + DOMAIN + "."
CONTRIB = REPO / "contrib"
# The bundle that uacme's HTTPS library (GnuTLS) reads, whatever the environment says.
SYSTEM_CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
# Where CI puts the copies of the clients that Debian does not package.
SHARED_CLIENTS = REPO.parent / "shared" / "clients"

# What pebble prints when its validation authority takes up a challenge that a client
# asked it to validate.
PEBBLE_VALIDATION = "Pulled a task from the Tasks queue"
# What the tool prints when the failing broker answers a present.
FAILED_PRESENT_ERROR = "broker call failed: status 500: internal error"
# Where each client puts the certificate and its issuer, under its run directory.
CERTIFICATE_FILES = {
    "lego": (f"lego/certificates/{DOMAIN}.crt", f"lego/certificates/{DOMAIN}.issuer.crt"),
    "certbot": (f"config/live/{DOMAIN}/cert.pem", f"config/live/{DOMAIN}/chain.pem"),
    "dehydrated": (f"dehydrated/certs/{DOMAIN}/cert.pem", f"dehydrated/certs/{DOMAIN}/chain.pem"),
    "acme.sh": (f"acme.sh/config/{DOMAIN}_ecc/{DOMAIN}.cer", f"acme.sh/config/{DOMAIN}_ecc/ca.cer"),
    "getssl": (f"getssl/{DOMAIN}/{DOMAIN}.crt", f"getssl/{DOMAIN}/chain.crt"),
    # uacme's cert.pem is the whole chain, the leaf first.
    "uacme": (f"uacme/{DOMAIN}/cert.pem", f"uacme/{DOMAIN}/cert.pem"),
}


def client_copy(variable, relative):
    """(path, None) of a client copy that the environment variable names or, unset, that
    lies at SHARED_CLIENTS/relative; (None, why) when there is no such file."""
    named = os.environ.get(variable)
    path = Path(named) if named else SHARED_CLIENTS / relative
    if not path.is_file():
        source = f"${variable}" if named else f"{variable} unset, and the default"
        return None, f"{source} {path} is not a file (see ../shared/clients/README.md)"
    return path.resolve(), None


def exit_for_ctest(result):
    """Exits with 77, which CTest reports as skipped (SKIP_RETURN_CODE), when every test
    was skipped, for instance because the client is missing; else 0 or 1."""
    if result.wasSuccessful() and result.testsRun == len(result.skipped):
        sys.exit(77)
    sys.exit(0 if result.wasSuccessful() else 1)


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
    def start_failing_broker(cls):
        """A second demo broker beside the stack's, answering every present with 500."""
        cls.failing_records = cls.tmp / "failing-broker-records.jsonl"
        cls.failing_broker_url = cls.stack.start_broker(
            "failing-broker", cls.failing_records, ["--fail-present", "500"])

    @classmethod
    def start_stack(cls, make_stack, required_programs):
        """Checks for the programs and the binary under test, then starts
        make_stack(workdir, api_key) in a temporary directory that release() removes."""
        missing = [p for p in required_programs if shutil.which(p) is None]
        if missing:
            raise RuntimeError(f"missing programs {missing}: run scripts/deps.sh dev")
        # Absolute, since the clients run their hooks from their own directories.
        cls.helper = os.path.abspath(os.environ.get("DNS_HELPER_BIN", ""))
        if not os.environ.get("DNS_HELPER_BIN") or not os.access(cls.helper, os.X_OK):
            raise RuntimeError("DNS_HELPER_BIN must name the dns-helper binary under test")
        cls.tmp = Path(tempfile.mkdtemp(prefix="dns-helper-acme-"))
        # Distinctive, so that any leak is found by a plain search.
        cls.api_key = "acme-test-key-" + secrets.token_hex(16)
        cls.wrong_key = "acme-wrong-key-" + secrets.token_hex(16)
        # The key in a file, outside tmp, where assert_keys_nowhere would find it.
        cls.key_dir = Path(tempfile.mkdtemp(prefix="dns-helper-acme-key-"))
        cls.api_key_file = cls.key_dir / "api-key"
        cls.api_key_file.write_text(cls.api_key + "\n")
        cls.api_key_file.chmod(0o600)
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
        shutil.rmtree(cls.key_dir, ignore_errors=True)

    def setUp(self):
        self.outputs = []  # everything the clients and the tool printed in this test

    # --- running things ------------------------------------------------------------------

    def helper_env(self, api_key, log_path, broker_url=None):
        """The tool's settings; api_key None leaves DNS_KESTRAN_API_KEY out."""
        env = {
            "DNS_KESTRAN_URL": broker_url or self.stack.broker_url,
            "DNS_KESTRAN_LOG_PATH": str(log_path),
            "DNS_HELPER": self.helper,  # for the contrib hooks
        }
        if api_key is not None:
            env["DNS_KESTRAN_API_KEY"] = api_key
        return env

    def run_client(self, name, make_args, api_key, extra_env=None, failing_broker=False,
                   settings=None, workdir=None, environment=None):
        """Runs one client in a fresh directory with its own request log, against the
        stack's broker or, with `failing_broker`, the one that fails every present;
        `settings` adds to the environment of the client, its hooks and the tool.
        `workdir`, a directory of an earlier run, runs the client there again;
        `environment`, when given, is the client's whole environment (and api_key,
        extra_env and settings are not used)."""
        type(self).run_count += 1
        if workdir is None:
            workdir = self.tmp / f"{type(self).run_count:02d}-{name}"
            (workdir / "home").mkdir(parents=True)
        log_path = workdir / "request-log" / "dns-challenge.log"
        records = self.failing_records if failing_broker else self.stack.broker_records
        env = self.helper_env(api_key, log_path,
                              self.failing_broker_url if failing_broker else None)
        env["HOME"] = str(workdir / "home")  # no client reads a user's settings
        env.update(extra_env or {})
        env.update(settings or {})
        env = child_environment(env) if environment is None else environment(workdir)
        records_before = self.stack.record_count(records)
        pebble_before = self.stack.output_size("pebble")
        try:
            completed = subprocess.run(make_args(workdir), cwd=workdir, env=env,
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

    def acme_sh(self, acme_sh, api_key=None, failing_broker=False, settings=None,
                shell=("sh",)):
        """acme.sh with contrib/acme.sh/dns_kestran.sh as its plugin, its account
        registered in the same run; `shell` runs acme.sh (and so the plugin). With
        api_key None the key comes from the key file, as the plugin wants it."""
        settings = dict(settings or {})
        if api_key is None:
            settings.setdefault("DNS_KESTRAN_API_KEY_FILE", str(self.api_key_file))

        def args(workdir):
            home = workdir / "acme.sh" / "home"
            (home / "dnsapi").mkdir(parents=True)
            (workdir / "acme.sh" / "config").mkdir()  # else a first run complains
            shutil.copy(CONTRIB / "acme.sh" / "dns_kestran.sh", home / "dnsapi")
            common = [*shell, str(acme_sh), *self.acme_sh_dirs(workdir),
                      "--server", self.stack.directory_url, "--ca-bundle", str(self.stack.tls_ca)]
            register = common + ["--register-account", "-m", "admin@" + DOMAIN]
            # --dnssleep 0: acme.sh's own wait asks public DNS-over-HTTPS servers.
            issue = common + ["--issue", "--dns", "dns_kestran", "--dnssleep", "0",
                              *[a for name in NAMES for a in ("-d", name)]]
            return ["sh", "-c", shlex.join(register) + " && " + shlex.join(issue)]
        return self.run_client("acme.sh", args, api_key, {}, failing_broker, settings)

    @staticmethod
    def acme_sh_dirs(workdir):
        return ["--home", str(workdir / "acme.sh" / "home"),
                "--config-home", str(workdir / "acme.sh" / "config")]

    def getssl(self, getssl, api_key, failing_broker=False, settings=None):
        """getssl with contrib/getssl-hook as DNS_ADD_COMMAND and DNS_DEL_COMMAND; its own
        check of the record asks the stack's DNS server, and it does not sleep after it."""
        def args(workdir):
            base = workdir / "getssl"
            (base / DOMAIN).mkdir(parents=True)
            hook = CONTRIB / "getssl-hook"
            (base / "getssl.cfg").write_text("\n".join([
                f'CA="{self.stack.directory_url}"',
                f'ACCOUNT_EMAIL="admin@{DOMAIN}"',
                'ACCOUNT_KEY_TYPE="prime256v1"',
                'PRIVATE_KEY_ALG="prime256v1"',
                'VALIDATE_VIA_DNS="true"',
                f'DNS_ADD_COMMAND="{hook} add"',
                f'DNS_DEL_COMMAND="{hook} del"',
                'AUTH_DNS_SERVER="127.0.0.1"',
                'DNS_CHECK_FUNC="dig"',
                f'DNS_CHECK_OPTIONS="-p {self.stack.dns_port}"',
                'CHECK_PUBLIC_DNS_SERVER="false"',
                'DNS_WAIT=1',
                'DNS_WAIT_COUNT=20',
                'DNS_EXTRA_WAIT=0',
                'CHECK_REMOTE="false"',
                'RELOAD_CMD=""',
            ]) + "\n")
            (base / DOMAIN / "getssl.cfg").write_text(f'SANS="*.{DOMAIN}"\n')
            # -U: no look for a newer getssl on the internet.
            return ["bash", str(getssl), "-U", "-w", str(base), DOMAIN]
        return self.run_client("getssl", args, api_key,
                               {"CURL_CA_BUNDLE": str(self.stack.tls_ca)}, failing_broker,
                               settings)

    def uacme(self, api_key, failing_broker=False, settings=None):
        """uacme with contrib/uacme-hook, account and issuance in one run. Its HTTPS
        library reads only the system's CA bundle, so pebble's CA is mounted over that
        in a mount namespace of the run's own."""
        def args(workdir):
            common = ["uacme", "-v", "-a", self.stack.directory_url,
                      "-c", str(workdir / "uacme"), "-t", "EC", "-y",
                      "-h", str(CONTRIB / "uacme-hook")]
            script = " && ".join([
                shlex.join(["mount", "--bind", str(self.stack.tls_ca), SYSTEM_CA_BUNDLE]),
                shlex.join(common + ["new", "admin@" + DOMAIN]),
                shlex.join(common + ["issue", *NAMES])])
            return ["unshare", "--mount", "sh", "-c", script]
        return self.run_client("uacme", args, api_key, {}, failing_broker, settings)

    # --- checks --------------------------------------------------------------------------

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

    def assert_presents_cleaned_up(self, run, record_name=RECORD_NAME):
        """Every present had its cleanup, and the DNS server has no record left."""
        bodies = collections.defaultdict(collections.Counter)
        for record in run.records:
            body = json.loads(record["body"])
            self.assertEqual(body["fqdn"], record_name, record)
            bodies[record["path"]][body["value"]] += 1
        self.assertEqual(bodies["/v1/acme/present"], bodies["/v1/acme/cleanup"], run.records)
        self.assertEqual(self.stack.txt_values(RECORD_NAME), [])

    def assert_issued(self, run, record_name=RECORD_NAME, reused=0):
        """The certificate, a present and a cleanup per name under `record_name` (but for
        `reused` authorizations that the CA handed back already valid), no record left, the
        calls logged, and no key anywhere."""
        self.assertEqual(run.returncode, 0, f"{run.name} failed:\n{run.output}")
        self.assert_certificate(run)
        # Two authorizations (the name and its wildcard) share one record name.
        self.assertEqual(sum(r["path"] == "/v1/acme/present" for r in run.records), 2 - reused,
                         run.records)
        self.assert_presents_cleaned_up(run, record_name)
        self.assert_calls_logged(run, 200)
        self.assert_keys_nowhere()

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

    def assert_stopped_at_failed_present(self, run):
        """The client gave up at its first present, which the failing broker answered: no
        certificate, the tool's line in its output, one present sent and no record left, and
        the CA was not asked to validate."""
        self.assertNotEqual(run.returncode, 0, run.output)
        self.assertFalse(run.leaf_file.exists())
        self.assertRegex(run.output, "(?m)^" + re.escape(FAILED_PRESENT_ERROR) + "$")
        paths = collections.Counter(r["path"] for r in run.records)
        self.assertEqual(dict(paths), {"/v1/acme/present": 1}, run.records)
        self.assertEqual(self.stack.txt_values(RECORD_NAME), [])
        self.assertNotIn(PEBBLE_VALIDATION, run.pebble_output)
        self.assert_keys_nowhere()

    def assert_keys_nowhere(self):
        """Neither API key in anything printed, logged, recorded or written under tmp."""
        places = {f"output #{i}": text for i, text in enumerate(self.outputs)}
        for path in self.tmp.rglob("*"):
            if path.is_file() and not path.is_symlink():
                places[str(path)] = path.read_bytes().decode("utf-8", "replace")
        for key in (self.api_key, self.wrong_key):
            leaks = [place for place, text in places.items() if key in text]
            self.assertEqual(leaks, [], "the API key leaked")
