#!/usr/bin/env python3
"""The wait after present, end to end: ACME clients against a CA that asks a real
authoritative DNS server, behind a broker that is slow to publish.

pebble validates DNS-01 challenges by asking Knot DNS, the authoritative server of
example.test on 127.0.0.1. The broker (demo_broker.py --nsupdate) answers every
present with ok at once and adds the TXT value by dynamic update only PUBLISH_DELAY_S
seconds later; its cleanup withdraws the value and cancels a publication still to
come. dns-helper asks the same Knot server (DNS_KESTRAN_PROPAGATION_NAMESERVERS).

    certbot (contrib hooks), the wait off     the CA sees no record yet: issuance fails
    certbot, the wait on (30 s)               issued on the first try
    certbot, a wait shorter than the delay    fails with the tool's "record not served",
                                              and the cleanup hook still runs
    dehydrated, HOOK_CHAIN=yes, the wait on   issued; the two presents for the one record
                                              name run one after the other

After every run each present had its cleanup, no TXT record is left once the delayed
publisher is done, and the API key is nowhere. The contrib dehydrated hook's handling
of several records (different domains in parallel, one domain's records in turn, waiting
for all, the first failure's code in argument order) is also checked on its own, against
a stand-in for the tool.

Needs DNS_HELPER_BIN (the binary under test); CTest sets it (label "acme").
"""
import collections
import datetime
import json
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

from acme_clients import CONTRIB, RECORD_NAME, AcmeClients, sha256_hex
from acme_stack import KnotStack, child_environment

ZONE = "example.test"
# How long after answering a present the broker publishes its value.
PUBLISH_DELAY_S = 5
REQUIRED_PROGRAMS = ["pebble", "knotd", "knsupdate", "certbot", "dehydrated", "openssl"]
PRESENT, CLEANUP = "/v1/acme/present", "/v1/acme/cleanup"
# What pebble prints when its validation authority takes up a challenge.
PEBBLE_VALIDATION = "Pulled a task from the Tasks queue"


def log_time(line):
    """A request log line's timestamp (RFC 3339, UTC, up to nanoseconds) in seconds
    since the epoch."""
    whole, _, fraction = line["timestamp"].rstrip("Z").partition(".")
    moment = datetime.datetime.fromisoformat(whole).replace(tzinfo=datetime.timezone.utc)
    return moment.timestamp() + float("0." + (fraction or "0"))


class PropagationIssuanceTest(AcmeClients, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.start_stack(lambda workdir, api_key: KnotStack(workdir, api_key, ZONE,
                                                           PUBLISH_DELAY_S), REQUIRED_PROGRAMS)
        cls.nameserver = f"127.0.0.1:{cls.stack.dns_port}"

    def wait_settings(self, timeout_s):
        return {"DNS_KESTRAN_PROPAGATION_TIMEOUT_SECONDS": str(timeout_s),
                "DNS_KESTRAN_PROPAGATION_NAMESERVERS": self.nameserver}

    def publications(self):
        """(time, value) of every value the broker added to the zone so far."""
        found = re.findall(r"(?m)^(\d+\.\d+) add \S+ (\S+)$", self.stack.output_of("broker"))
        return [(float(moment), value) for moment, value in found]

    # --- checks --------------------------------------------------------------------------

    def assert_cleaned_up_and_settled(self, run):
        """Two presents, each with its cleanup; and once the last publication due has
        passed, the zone holds no TXT value, so a cancelled one did not come later."""
        calls = collections.defaultdict(collections.Counter)
        for record in run.records:
            self.assertEqual(record["code"], 200, record)
            body = json.loads(record["body"])
            self.assertEqual(body["fqdn"], RECORD_NAME, record)
            calls[record["path"]][body["value"]] += 1
        self.assertEqual(sum(calls[PRESENT].values()), 2, run.records)
        self.assertEqual(calls[PRESENT], calls[CLEANUP], run.records)
        last_present = max(r["received"] for r in run.records if r["path"] == PRESENT)
        due = last_present + PUBLISH_DELAY_S + 1
        while time.time() < due:  # at most PUBLISH_DELAY_S + 1 s
            time.sleep(min(0.5, max(0.0, due - time.time())))
        self.assertEqual(self.stack.txt_values(RECORD_NAME), [],
                         self.stack.output_of("broker"))

    def assert_log(self, run, propagation_event):
        """Per present the broker call's two lines and, when the wait was on, the third
        with `propagation_event`; per cleanup two lines. Returns the third lines."""
        lines = run.log_lines()
        by_value = collections.defaultdict(list)
        for line in lines:
            self.assertNotIn("value", line)
            by_value[(line["command"], line["value_sha256"])].append(line["event"])
        third = [propagation_event] if propagation_event else []
        expected = {}
        for record in run.records:
            value = json.loads(record["body"])["value"]
            command = record["path"].rsplit("/", 1)[1]
            expected[(command, sha256_hex(value))] = (
                ["request_start", "request_success"] + (third if command == "present" else []))
        self.assertEqual(dict(by_value), expected, lines)
        propagation = [line for line in lines if line["event"].startswith("propagation_")]
        for line in propagation:
            self.assertEqual(line["servers"], [{"name": self.nameserver, "address": "127.0.0.1",
                                                "served": propagation_event ==
                                                "propagation_success"}], line)
        return propagation

    # --- the tests -----------------------------------------------------------------------

    def test_certbot_issues_only_with_the_wait(self):
        # (case, settings, issued, the tool's line in certbot's output, third log line)
        cases = [
            ("wait off", {}, False, None, None),
            ("wait 30 s", self.wait_settings(30), True, None, "propagation_success"),
            # Far below the broker's delay, so that the CA asks well before publication.
            ("wait 1 s", self.wait_settings(1), False,
             f"record not served: {self.nameserver} (127.0.0.1), after 1 s",
             "propagation_error"),
        ]
        for case, settings, issued, tool_line, event in cases:
            with self.subTest(case=case):
                run = self.certbot(self.api_key, settings=settings)
                print(f"\ncertbot, {case}:\n{run.output}", file=sys.stderr)
                self.assertEqual(run.returncode == 0, issued, run.output)
                self.assertEqual(run.leaf_file.exists(), issued)
                if issued:
                    self.assert_certificate(run)
                else:
                    # The CA was asked and found no record: a failed validation.
                    self.assertIn(PEBBLE_VALIDATION, run.pebble_output)
                    self.assertIn("Some challenges have failed", run.output)
                if tool_line:
                    # Once per name, as certbot shows each auth hook's error output.
                    self.assertEqual(run.output.count(tool_line), 2, run.output)
                # certbot ran the cleanup hook for every present, failed ones included.
                self.assert_cleaned_up_and_settled(run)
                propagation = self.assert_log(run, event)
                if tool_line:
                    self.assertEqual({(line["level"], line["error"]) for line in propagation},
                                     {("error", tool_line)}, propagation)
                if event == "propagation_success":
                    # Each present said ok only after the broker had published its value.
                    published = dict((value, moment) for moment, value in self.publications())
                    for line in propagation:
                        moments = [m for v, m in published.items()
                                   if sha256_hex(v) == line["value_sha256"]]
                        self.assertEqual(len(moments), 1, published)
                        self.assertGreater(log_time(line), moments[0], line)
        self.assert_keys_nowhere()

    def test_dehydrated_hook_chain_presents_one_record_name_in_turn(self):
        run = self.dehydrated(self.api_key, settings=self.wait_settings(30), hook_chain=True)
        print(f"\ndehydrated, HOOK_CHAIN=yes, wait 30 s:\n{run.output}", file=sys.stderr)
        self.assertEqual(run.returncode, 0, run.output)
        self.assert_certificate(run)
        self.assert_cleaned_up_and_settled(run)
        propagation = self.assert_log(run, "propagation_success")
        # example.test and *.example.test share the record name: a provider that updates a
        # record set by read-modify-write could lose one of two values written at once, so
        # the second present reaches the broker only after the first run logged its
        # success. (Different names' presents run at once: DehydratedHookTest.)
        presents = sorted(r["received"] for r in run.records if r["path"] == PRESENT)
        self.assertEqual(len(presents), 2, run.records)
        self.assertLess(min(log_time(line) for line in propagation), presents[1],
                        (presents, propagation))
        self.assert_keys_nowhere()


# A stand-in for the tool: records the call, then, when its value "NAME:CODE:OTHER"
# names another record, waits (bounded) until that one has started; exits with CODE.
FAKE_HELPER = """#!/bin/sh
IFS=: read -r name code other <<EOF
$3
EOF
echo "$1 $2 $name" >>"$FAKE_DIR/calls"
# Two runs for one record name at once leave a mark.
mkdir "$FAKE_DIR/running-$2" 2>/dev/null || : >"$FAKE_DIR/overlap"
: >"$FAKE_DIR/started-$name"
if [ -n "$other" ]; then
  i=0
  while [ ! -e "$FAKE_DIR/started-$other" ]; do
    i=$((i + 1))
    [ "$i" -gt 200 ] && exit 99
    sleep 0.05
  done
  sleep 0.2
fi
sleep 0.1
rmdir "$FAKE_DIR/running-$2"
: >"$FAKE_DIR/done-$name"
exit "$code"
"""


class DehydratedHookTest(unittest.TestCase):
    """The contrib hook with several records, against the stand-in."""

    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="dns-helper-hook-"))
        self.addCleanup(lambda: shutil.rmtree(self.dir, ignore_errors=True))
        self.fake = self.dir / "dns-helper"
        self.fake.write_text(FAKE_HELPER)
        self.fake.chmod(self.fake.stat().st_mode | stat.S_IXUSR)

    def run_hook(self, operation, values):
        for pattern in ("started-*", "done-*", "calls", "overlap"):
            for path in self.dir.glob(pattern):
                path.unlink()
        # The domain is the record's first letter: "a1" and "a2" share "a.test".
        args = [a for value in values for a in (value[0] + ".test", "-", value)]
        completed = subprocess.run(
            [str(CONTRIB / "dehydrated-hook"), operation, *args], stdin=subprocess.DEVNULL,
            capture_output=True, text=True, timeout=60,
            env=child_environment({"DNS_HELPER": str(self.fake), "FAKE_DIR": str(self.dir)}))
        calls = (self.dir / "calls").read_text().splitlines() if (self.dir / "calls").exists() \
            else []
        done = sorted(p.name[len("done-"):] for p in self.dir.glob("done-*"))
        return completed.returncode, calls, done

    def test_several_records(self):
        # (operation, values "NAME:CODE:OTHER", exit code, names finished when the hook
        # returned). A present that waits for another's start finishes only if the two
        # run at once; the others end while an earlier one is still running.
        cases = [
            ("deploy_challenge", ["a:0:b", "b:0:a"], 0, ["a", "b"]),
            ("deploy_challenge", ["a:1:b", "b:2:"], 1, ["a", "b"]),
            ("deploy_challenge", ["a:0:c", "b:3:", "c:4:a"], 3, ["a", "b", "c"]),
            ("deploy_challenge", ["a:5:"], 5, ["a"]),
            # One domain's records (an apex and its wildcard) one after the other, in
            # argument order, while the other domain's still runs beside them.
            ("deploy_challenge", ["a1:0:b", "b:0:a1", "a2:0:", "a3:0:"], 0, ["a1", "a2", "a3", "b"]),
            ("deploy_challenge", ["a1:0:", "b:6:", "a2:7:"], 6, ["a1", "a2", "b"]),
            ("deploy_challenge", ["a1:8:", "a2:0:"], 8, ["a1", "a2"]),
            # Cleanups run one after the other; every one is tried, the last failure counts.
            ("clean_challenge", ["a:1:", "b:2:", "c:0:"], 2, ["a", "b", "c"]),
        ]
        for operation, values, code, done in cases:
            with self.subTest(operation=operation, values=values):
                returncode, calls, finished = self.run_hook(operation, values)
                self.assertEqual((returncode, finished), (code, done), calls)
                self.assertFalse((self.dir / "overlap").exists(),
                                 f"two runs for one record name overlapped: {calls}")
                command = "present" if operation == "deploy_challenge" else "cleanup"
                expected = [f"{command} _acme-challenge.{v[0]}.test. {v.split(':')[0]}"
                            for v in values]
                if command == "cleanup":
                    self.assertEqual(calls, expected)
                else:
                    self.assertEqual(sorted(calls), sorted(expected))
                    for domain in {v[0] for v in values}:  # each domain's in argument order
                        self.assertEqual([c for c in calls if f".{domain}.test." in c],
                                         [e for e in expected if f".{domain}.test." in e])


if __name__ == "__main__":
    # A terminated run leaves through the exit handlers like an interrupted one.
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(128 + signum))
    unittest.main(verbosity=2)
