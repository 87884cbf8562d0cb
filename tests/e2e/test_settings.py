"""Settings as the broker sees them: the time limit, the URL and the API key."""

import unittest

from harness import Broker, Step, ToolTestCase, broker_env, in_parallel, run_tool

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


if __name__ == "__main__":
    unittest.main()
