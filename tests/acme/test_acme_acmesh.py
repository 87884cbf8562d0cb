#!/usr/bin/env python3
"""acme.sh through contrib/acme.sh/dns_kestran.sh, its DNS API plugin, against pebble.

acme.sh is not a Debian package: the test runs the unmodified copy that ACME_SH names,
by default ../shared/clients/acme.sh/acme.sh beside the repository, and is skipped with
the reason when there is none. The plugin is put in the dnsapi/ folder of acme.sh's
--home, where acme.sh looks for it. acme.sh's own wait (--dnssleep unset) asks public
DNS-over-HTTPS servers, so every run has --dnssleep 0.

    issue, then renew     issued under busybox sh with the settings in the environment;
                          then `--renew --force` under dash in an environment with PATH,
                          HOME and acme.sh's directories alone: the settings that the
                          plugin saved in account.conf carry the renewal, the key is in
                          no file of acme.sh's
    failing broker        acme.sh fails at the first record and shows the tool's line
    key in the variable   DNS_KESTRAN_API_KEY alone: the plugin stops at the first
                          record, names DNS_KESTRAN_API_KEY_FILE, calls no broker and
                          saves nothing
    the tool's wait       against Knot DNS, where the broker publishes 5 s after its
                          answer: with --dnssleep 0 and the wait on, issued at once
    the plugin alone      under sh, dash and busybox sh, against a stand-in for the
                          tool: what it saves, what it refuses, what the tool gets

Needs DNS_HELPER_BIN (the binary under test); CTest sets it (label "acme").
"""
import collections
import json
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from acme_clients import (CONTRIB, DOMAIN, FAILED_PRESENT_ERROR, PEBBLE_VALIDATION, AcmeClients,
                          client_copy, exit_for_ctest, sha256_hex)
from acme_stack import KnotStack, Stack

ACME_SH, ACME_SH_MISSING = client_copy("ACME_SH", "acme.sh/acme.sh")
PLUGIN = CONTRIB / "acme.sh" / "dns_kestran.sh"
# acme.sh passes the record name without the final dot, and the plugin passes it on.
RECORD_NAME = "_acme-challenge." + DOMAIN
REQUIRED_PROGRAMS = ["pebble", "pebble-challtestsrv", "openssl", "curl", "busybox", "dash"]
KEY_VARIABLE_ERROR = "dns_kestran: DNS_KESTRAN_API_KEY is not used with acme.sh"
SHELLS = [("sh",), ("dash",), ("busybox", "sh")]


def account_conf(run):
    path = run.workdir / "acme.sh" / "config" / "account.conf"
    return path.read_text() if path.exists() else ""


def serial(path):
    return subprocess.run(["openssl", "x509", "-in", path, "-noout", "-serial"], check=True,
                          capture_output=True, text=True, timeout=30).stdout


@unittest.skipIf(ACME_SH is None, ACME_SH_MISSING)
class AcmeShTest(AcmeClients, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.start_stack(Stack, REQUIRED_PROGRAMS)
        cls.start_failing_broker()

    def test_issue_then_renew_from_the_saved_settings(self):
        run = self.acme_sh(ACME_SH, shell=("busybox", "sh"))
        print(f"\nacme.sh under busybox sh:\n{run.output}", file=sys.stderr)
        self.assert_issued(run, RECORD_NAME)
        conf = account_conf(run)
        for name, value in (("URL", self.stack.broker_url),
                            ("API_KEY_FILE", self.api_key_file),
                            ("LOG_PATH", run.log_path), ("HELPER", self.helper)):
            self.assertIn(f"SAVED_DNS_{'' if name == 'HELPER' else 'KESTRAN_'}{name}='{value}'\n",
                          conf)
        self.assertNotIn("DNS_KESTRAN_API_KEY=", conf)
        first_serial = serial(run.leaf_file)

        # What acme.sh's cron job has: PATH, HOME and acme.sh's own directories. The
        # log of the issuance is moved aside, so that the renewal's lines are its own.
        run.log_path.rename(run.log_path.with_name("issue.log"))
        renewal = self.run_client(
            "acme.sh", lambda workdir: ["dash", str(ACME_SH), *self.acme_sh_dirs(workdir),
                                        "--renew", "--force", "-d", DOMAIN],
            None, workdir=run.workdir,
            environment=lambda workdir: {"PATH": "/usr/bin:/bin",
                                         "HOME": str(workdir / "home")})
        print(f"\nacme.sh --renew under dash, bare environment:\n{renewal.output}",
              file=sys.stderr)
        # pebble can still hand back an authorization the first order validated, now and then
        # even with PEBBLE_AUTHZREUSE=0 (seen once in CI); acme.sh says so and runs no hook
        # for it.
        reused = len(re.findall(r"is already verified, skipping dns-01", renewal.output))
        self.assertLess(reused, 2, renewal.output)
        self.assert_issued(renewal, RECORD_NAME, reused=reused)
        self.assertNotEqual(serial(renewal.leaf_file), first_serial)

    def test_failing_broker_stops_the_issuance_with_the_tools_line(self):
        run = self.acme_sh(ACME_SH, failing_broker=True)
        print(f"\nacme.sh with present failing:\n{run.output}", file=sys.stderr)
        self.assertNotEqual(run.returncode, 0, run.output)
        self.assertFalse(run.leaf_file.exists())
        self.assertRegex(run.output, "dns_kestran: dns-helper present " + re.escape(RECORD_NAME)
                         + r" failed \(exit code 1\): " + re.escape(FAILED_PRESENT_ERROR))
        self.assertIn("Error adding TXT record to domain: " + RECORD_NAME, run.output)
        # acme.sh stops at the first record; nothing was published, nothing to withdraw.
        paths = collections.Counter(r["path"] for r in run.records)
        self.assertEqual(dict(paths), {"/v1/acme/present": 1}, run.records)
        self.assertEqual(self.stack.txt_values(RECORD_NAME), [])
        # acme.sh still asks the CA to validate each challenge of the order, to close its
        # pending authorizations: two failed validations (docs/clients.md, acme.sh).
        self.assertEqual(run.pebble_output.count(PEBBLE_VALIDATION), 2, run.pebble_output)
        self.assert_keys_nowhere()

    def test_key_in_the_variable_alone_is_refused_and_saved_nowhere(self):
        run = self.acme_sh(ACME_SH, api_key=self.api_key)
        print(f"\nacme.sh with DNS_KESTRAN_API_KEY alone:\n{run.output}", file=sys.stderr)
        self.assertNotEqual(run.returncode, 0, run.output)
        self.assertFalse(run.leaf_file.exists())
        self.assertEqual(run.output.count(KEY_VARIABLE_ERROR), 1, run.output)
        self.assertIn("DNS_KESTRAN_API_KEY_FILE", run.output)
        self.assertEqual(run.output.count("Adding TXT value:"), 1, run.output)
        self.assertEqual(run.records, [])
        self.assertFalse(run.log_path.exists())
        self.assertNotIn("DNS_KESTRAN", account_conf(run))
        self.assert_keys_nowhere()


@unittest.skipIf(ACME_SH is None, ACME_SH_MISSING)
class AcmeShPropagationTest(AcmeClients, unittest.TestCase):
    """The tool's wait in acme.sh's place: Knot DNS, a broker that publishes late."""

    PUBLISH_DELAY_S = 5

    @classmethod
    def setUpClass(cls):
        cls.start_stack(lambda workdir, api_key: KnotStack(
            workdir, api_key, DOMAIN, cls.PUBLISH_DELAY_S), ["pebble", "knotd", "curl"])

    def test_dnssleep_0_with_the_tools_wait(self):
        nameserver = f"127.0.0.1:{self.stack.dns_port}"
        run = self.acme_sh(ACME_SH, settings={
            "DNS_KESTRAN_PROPAGATION_TIMEOUT_SECONDS": "30",
            "DNS_KESTRAN_PROPAGATION_NAMESERVERS": nameserver})
        print(f"\nacme.sh, --dnssleep 0, the tool's wait on:\n{run.output}", file=sys.stderr)
        self.assertEqual(run.returncode, 0, run.output)
        self.assert_certificate(run)
        self.assert_presents_cleaned_up(run, RECORD_NAME)
        presents = [json.loads(r["body"])["value"] for r in run.records
                    if r["path"] == "/v1/acme/present"]
        self.assertEqual(len(presents), 2, run.records)
        waits = [line for line in run.log_lines() if line["event"].startswith("propagation_")]
        self.assertEqual(sorted(line["value_sha256"] for line in waits),
                         sorted(sha256_hex(value) for value in presents), waits)
        self.assertEqual({line["event"] for line in waits}, {"propagation_success"}, waits)
        # Each wait lasted until the broker had published, PUBLISH_DELAY_S after its answer.
        for line in waits:
            self.assertGreaterEqual(line["duration_ms"], (self.PUBLISH_DELAY_S - 1) * 1000, line)
        conf = account_conf(run)
        self.assertIn("SAVED_DNS_KESTRAN_PROPAGATION_TIMEOUT_SECONDS='30'", conf)
        self.assertIn(f"SAVED_DNS_KESTRAN_PROPAGATION_NAMESERVERS='{nameserver}'", conf)
        self.assert_keys_nowhere()


# A stand-in for the tool: prints its arguments and the settings it got, and exits
# with the code that FAKE_EXIT names.
FAKE_HELPER = """#!/bin/sh
echo "args: $*"
for name in DNS_KESTRAN_URL DNS_KESTRAN_API_KEY DNS_KESTRAN_API_KEY_FILE \\
  DNS_KESTRAN_LOG_PATH DNS_KESTRAN_PROPAGATION_TIMEOUT_SECONDS \\
  DNS_KESTRAN_PROPAGATION_NAMESERVERS SSL_CERT_FILE; do
  eval "set=\\${$name+set} value=\\${$name-}"
  [ "$set" = set ] && echo "env: $name=$value"
done
[ -n "${FAKE_EXIT:-}" ] && echo "the broker said no" >&2
exit "${FAKE_EXIT:-0}"
"""

# Loads acme.sh's functions (its main runs "true"), sets its paths, loads the plugin and
# calls one of the plugin's functions: $1 acme.sh, $2 the plugin, then the call.
DRIVER = """acme_sh=$1 plugin=$2
shift 2
call="$*"
set -- true
. "$acme_sh"
_initpath
. "$plugin"
eval "$call"
"""


@unittest.skipIf(ACME_SH is None, ACME_SH_MISSING)
class PluginTest(unittest.TestCase):
    """The plugin's own rules, inside acme.sh's functions, under each shell."""

    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="dns-helper-acmesh-plugin-"))
        self.addCleanup(lambda: shutil.rmtree(self.dir, ignore_errors=True))
        self.fake = self.dir / "bin" / "dns-helper"
        self.fake.parent.mkdir()
        self.fake.write_text(FAKE_HELPER)
        self.fake.chmod(self.fake.stat().st_mode | stat.S_IXUSR)
        self.key_file = self.dir / "api-key"
        self.key_file.write_text("plugin-test-key\n")

    def call(self, shell, function, env, config):
        """Runs `function` (with the record name and a value) of the plugin under
        `shell`, with acme.sh's directories in `config`, in `env` alone."""
        completed = subprocess.run(
            [*shell, "-c", DRIVER, "driver", str(ACME_SH), str(PLUGIN),
             function, "_acme-challenge.example.test", "the-value"],
            env={"PATH": "/usr/bin:/bin", "HOME": str(self.dir), "LE_WORKING_DIR": str(config),
                 "LE_CONFIG_HOME": str(config), **env},
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60, cwd=self.dir)
        return completed.returncode, completed.stdout + completed.stderr

    def test_rules_under_each_shell(self):
        first = {"DNS_KESTRAN_URL": "https://broker.example.net/a|b&c",
                 "DNS_KESTRAN_API_KEY_FILE": str(self.key_file),
                 "DNS_KESTRAN_LOG_PATH": str(self.dir / "log" / "dns-challenge.log"),
                 "DNS_KESTRAN_PROPAGATION_TIMEOUT_SECONDS": "30",
                 "DNS_KESTRAN_PROPAGATION_NAMESERVERS": "127.0.0.1:5353,[::1]:53",
                 "SSL_CERT_FILE": str(self.dir / "broker-ca.pem"),
                 "DNS_HELPER": str(self.fake)}
        def handed_on(settings):
            return sorted(f"env: {name}={value}" for name, value in settings.items()
                          if name != "DNS_HELPER")
        for shell in SHELLS:
            with self.subTest(shell=" ".join(shell)):
                config = self.dir / "-".join(shell)
                config.mkdir()  # acme.sh makes it before any plugin runs
                # (case, env, function, exit code, lines in the output, what the tool got)
                cases = [
                    ("the settings given", first, "dns_kestran_add", 0,
                     ["dns_kestran: dns-helper present _acme-challenge.example.test: args: "
                      "present _acme-challenge.example.test the-value"], handed_on(first)),
                    ("nothing given: all saved", {}, "dns_kestran_rm", 0,
                     ["dns-helper cleanup _acme-challenge.example.test: args: cleanup "
                      "_acme-challenge.example.test the-value"], handed_on(first)),
                    ("a variable replaces its saved value",
                     {"DNS_KESTRAN_PROPAGATION_TIMEOUT_SECONDS": "0"}, "dns_kestran_add", 0,
                     [], handed_on({**first, "DNS_KESTRAN_PROPAGATION_TIMEOUT_SECONDS": "0"})),
                    ("the tool fails", {"FAKE_EXIT": "1"}, "dns_kestran_add", 1,
                     ["dns_kestran: dns-helper present _acme-challenge.example.test failed "
                      "(exit code 1): args: present"], None),
                    ("the key in the variable", {"DNS_KESTRAN_API_KEY": "plugin-variable-key"},
                     "dns_kestran_add", 1, [KEY_VARIABLE_ERROR, "DNS_KESTRAN_API_KEY_FILE"],
                     None),
                    ("a relative key file", {"DNS_KESTRAN_API_KEY_FILE": "api-key"},
                     "dns_kestran_add", 1,
                     ["DNS_KESTRAN_API_KEY_FILE must be an absolute path"], None),
                    ("a quote account.conf cannot keep",
                     {"DNS_KESTRAN_URL": "https://broker.example.net/it's"}, "dns_kestran_add",
                     1, ["DNS_KESTRAN_URL holds a quote"], None),
                ]
                for case, env, function, code, lines, got in cases:
                    with self.subTest(case=case):
                        returncode, output = self.call(shell, function, env, config)
                        self.assertEqual(returncode, code, output)
                        for line in lines:
                            self.assertIn(line, output)
                        if got is not None:
                            self.assertEqual(sorted(re.findall(r"env: \S+=\S*", output)), got,
                                             output)
                        self.assertNotIn("plugin-variable-key", output)
                conf = (config / "account.conf").read_text()
                self.assertIn("SAVED_DNS_KESTRAN_URL='https://broker.example.net/a|b&c'", conf)
                self.assertIn("SAVED_DNS_KESTRAN_PROPAGATION_TIMEOUT_SECONDS='0'", conf)
                self.assertNotIn("it's", conf)
                self.assertNotIn("plugin-test-key", conf)
                self.assertNotIn("plugin-variable-key", conf)
                self.assertNotRegex(conf, "(?m)^(SAVED_)?DNS_KESTRAN_API_KEY=")



class ShellcheckTest(unittest.TestCase):
    def test_plugin_is_shellcheck_clean_as_posix_sh(self):
        if shutil.which("shellcheck") is None:
            self.skipTest("shellcheck is missing: run scripts/deps.sh dev")
        completed = subprocess.run(["shellcheck", "-s", "sh", str(PLUGIN)], capture_output=True,
                                   text=True, timeout=60)
        self.assertEqual(completed.returncode, 0, completed.stdout + completed.stderr)


if __name__ == "__main__":
    # A terminated run leaves through the exit handlers like an interrupted one.
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(128 + signum))
    exit_for_ctest(unittest.main(verbosity=2, exit=False).result)
