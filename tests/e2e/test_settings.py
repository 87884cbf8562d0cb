"""Settings as the broker sees them: the time limit, the URL and the API key."""

import os
import shutil
import tempfile
import unittest

from support.harness import API_KEY, Broker, Step, ToolTestCase, broker_env, in_parallel, run_tool

PRESENT = ["present", "_acme-challenge.example.com", "token"]
TIMEOUT_CAUSE = "Client.Timeout exceeded while awaiting headers"


class TimeoutSettingTest(ToolTestCase):

    def run_against_slow_broker(self, timeout_value, delay):
        """One present run whose broker answers ok after `delay` seconds."""
        with Broker([Step.ok(delay=delay)]) as broker:
            run = run_tool(PRESENT, env=broker_env(broker.url(), timeout=timeout_value),
                           timeout=15)
            return broker.url(), run

    def test_timeout_values(self):
        # The broker answers after 1.3 s: a limit of one second expires first, the
        # default of 30 s does not. Every case runs at the same time.
        one_second = [" +01 ", "1", "0001", "\t+1\n"]
        default = ["", "   ", "0", "-1", "-0", "1.5", "1s", "1_0", "0x1", "1e0", "+-1", "1 0",
                   "\uff11", "9223372036854775808", "-9223372036854775809"]
        cases = [(v, True) for v in one_second] + [(v, False) for v in default]
        outcomes = in_parallel(*[lambda v=v: self.run_against_slow_broker(v, 1.3)
                                 for v, _ in cases])
        for (value, times_out), (url, run) in zip(cases, outcomes):
            with self.subTest(timeout=value):
                if times_out:
                    message = self.assertFailureStartsWith(
                        run, f'broker call failed: http post: Post "{url}/v1/acme/present": ')
                    self.assertIn(TIMEOUT_CAUSE, message)
                    self.assertGreaterEqual(run.elapsed, 0.9, run.describe())
                else:
                    self.assertOk(run)

    def test_huge_timeout_does_not_expire_at_once(self):
        for value in ["9223372036854775807", "9223372036", "4611686018427387904"]:
            with self.subTest(timeout=value):
                _, run = self.run_against_slow_broker(value, 0.3)
                self.assertOk(run)


class URLAndKeySettingTest(ToolTestCase):

    def test_trailing_slashes_are_stripped_from_the_url(self):
        cases = [
            # (URL after the authority, request target)
            ("/", "/v1/acme/present"),
            ("///", "/v1/acme/present"),
            ("/prefix///", "/prefix/v1/acme/present"),
            ("/a/b/", "/a/b/v1/acme/present"),
        ]
        for suffix, target in cases:
            with self.subTest(suffix=suffix), Broker([Step.ok()]) as broker:
                url = f"  \t{broker.url()}{suffix}\n "
                self.assertOk(run_tool(PRESENT, env=broker_env(url)))
                self.assertEqual([r.target for r in broker.requests], [target])

    def test_api_key_is_trimmed_and_otherwise_sent_unchanged(self):
        cases = [
            ("  \t plain-key-000111 \n", b"plain-key-000111"),
            ("\u3000\u00a0key\twith-tab\u2003\u2028", b"key\twith-tab"),
            ("k3y with blanks inside ", b"k3y with blanks inside"),
        ]
        for key, sent in cases:
            with self.subTest(key=key), Broker([Step.ok()]) as broker:
                self.assertOk(run_tool(PRESENT, env=broker_env(broker.url(), key=key)))
                head = broker.requests[0].head
                self.assertIn(b"\r\nX-Api-Key: " + sent + b"\r\n", head)
                self.assertEqual(head.count(b"X-Api-Key"), 1)


class APIKeyFileTest(ToolTestCase):
    """DNS_KESTRAN_API_KEY_FILE: the key handed over in a file."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="dns-helper-e2e-key-file-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def key_file(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def file_env(self, url, path, key=None):
        """Settings with the key in the file at `path` and DNS_KESTRAN_API_KEY = `key`."""
        return broker_env(url, **{"DNS_KESTRAN_API_KEY": key, "DNS_KESTRAN_API_KEY_FILE": path})

    def test_key_from_the_file_reaches_the_broker_byte_for_byte(self):
        cases = [
            # (file content, DNS_KESTRAN_API_KEY, variable around the path, key as sent)
            (b"f1le-KEY-3c9d8e", None, "", b"f1le-KEY-3c9d8e"),
            (b"f1le-KEY-3c9d8e\n", " \t", " \n", b"f1le-KEY-3c9d8e"),
            ("\u3000 \r\nk3y\twith inner blanks \u00a0\n\u2028".encode(), None, "",
             b"k3y\twith inner blanks"),
            (b"\xe9t\xe9-raw-bytes-k3y\xff\n", None, "", b"\xe9t\xe9-raw-bytes-k3y\xff"),
            (b"K" * 65536, None, "", b"K" * 65536),  # the largest file that is read
        ]
        for index, (data, env_key, around, sent) in enumerate(cases):
            path = self.key_file(f"key{index}", data)
            with self.subTest(data=data[:40], env_key=env_key), Broker([Step.ok()]) as broker:
                run = run_tool(PRESENT, env=self.file_env(broker.url(), around + path + around,
                                                          env_key))
                self.assertOk(run)
                self.assertEqual(len(run.log_lines), 2, run.describe())
                head = broker.requests[0].head
                self.assertIn(b"\r\nX-Api-Key: " + sent + b"\r\n", head)
                self.assertEqual(head.count(b"X-Api-Key"), 1)
                for where in (run.stdout, run.stderr, run.log_bytes):
                    self.assertNotIn(sent, where)

    def test_key_file_with_a_control_character_is_refused_by_the_exchange(self):
        path = self.key_file("key", b"Qz7w\x01Vx9k-secret\n")
        with Broker() as broker:
            run = run_tool(PRESENT, env=self.file_env(broker.url(), path))
            self.assertFailure(run, f'broker call failed: http post: Post '
                                    f'"{broker.url()}/v1/acme/present": '
                                    f'invalid header field value for "X-Api-Key"')
            self.assertNotIn(b"Vx9k", run.log_bytes)
            self.assertNoTraffic(broker)

    def test_unusable_key_file_stops_before_the_broker(self):
        key = self.key_file("key", b"f1le-KEY-3c9d8e")
        empty = self.key_file("empty", b" \n\t\n")
        too_large = self.key_file("too-large", b"K" * 65537)
        missing = os.path.join(self.dir, "missing")
        read = "config error: read DNS_KESTRAN_API_KEY_FILE: "
        with Broker() as broker:
            url = broker.url()
            cases = [
                ("both set", self.file_env(url, key, API_KEY),
                 "config error: both DNS_KESTRAN_API_KEY and DNS_KESTRAN_API_KEY_FILE are set"),
                ("both set, file missing", self.file_env(url, missing, API_KEY),
                 "config error: both DNS_KESTRAN_API_KEY and DNS_KESTRAN_API_KEY_FILE are set"),
                ("missing file", self.file_env(url, missing), read + "no such file or directory"),
                ("directory", self.file_env(url, self.dir), read + "not a regular file"),
                ("64 KiB + 1", self.file_env(url, too_large), read + "larger than 65536 bytes"),
                # The key itself put in the variable by mistake is not shown.
                ("key in the variable", self.file_env(url, " Zq9-mistaken-key-41 "),
                 read + "no such file or directory"),
                ("blank file", self.file_env(url, empty),
                 "config error: missing DNS_KESTRAN_API_KEY"),
                ("missing URL first", self.file_env("/", missing, API_KEY),
                 "config error: missing DNS_KESTRAN_URL"),
            ]
            for name, env, message in cases:
                with self.subTest(name):
                    run = run_tool(PRESENT, env=env)
                    self.assertFailure(run, message)
                    self.assertNoLog(run)
            self.assertNoTraffic(broker)

    @unittest.skipUnless(os.name == "posix", "FIFOs are a Unix facility")
    def test_fifo_is_refused_without_blocking_unix_only(self):
        fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(fifo, 0o600)
        with Broker() as broker:
            # Bounded: a tool that waited for a writer is killed by its PID after 10 s.
            run = run_tool(PRESENT, env=self.file_env(broker.url(), fifo), timeout=10)
            self.assertFailure(run, "config error: read DNS_KESTRAN_API_KEY_FILE: "
                                    "not a regular file")
            self.assertNoLog(run)
            self.assertNoTraffic(broker)


if __name__ == "__main__":
    unittest.main()
