"""The command line through the real binary: usage, command words, argument checks,
the precedence of settings errors, and the standard streams."""

import unittest

from support.harness import (API_KEY, Broker, Step, ToolTestCase, broker_env, executable_path,
                     run_tool)


class EarlyStopTest(ToolTestCase):
    """Runs that end before the broker call: one broker is up for the whole test and
    must see no connection; no run may write a log file."""

    def setUp(self):
        self.broker = Broker().start()
        self.addCleanup(self.broker.stop)
        self.env = broker_env(self.broker.url())

    def tearDown(self):
        self.assertNoTraffic(self.broker)

    def run_early(self, args, env=None, **kwargs):
        run = run_tool(args, env=self.env if env is None else env, **kwargs)
        self.assertNoLog(run)
        return run

    def test_usage_text_names_entry_zero_unchanged(self):
        cases = [
            # (entry 0, entries after it)
            ("dns-helper", []),
            ("/opt/acme hooks/dns helper", ["provision", "extra"]),
            ("  padded name  ", ["  PROVISION ", "", ""]),
            ("name\twith\ttabs", ["present", "only-fqdn"]),
            ("./dns-helper", ["PRESENT", "a", "b", "c"]),
            ("dns-helper.exe", ["cleanup"]),
            (b"raw-\xff-name", ["Cleanup", "a", "b", "c", "d"]),
            # An empty entry 0 with entries after it was given so: it stays empty.
            ("", ["provision", "extra"]),
            ("", ["present", "only-fqdn"]),
        ]
        for argv0, args in cases:
            with self.subTest(argv0=argv0, args=args):
                self.assertUsage(self.run_early(args, argv0=argv0), argv0)

    def test_empty_command_line_names_the_running_executable(self):
        # No entries at all, and a single empty one (what Linux since 5.18 hands a
        # process started with none).
        for how in ({"empty_argv": True}, {"argv0": ""}):
            with self.subTest(**how):
                self.assertUsage(self.run_early([], **how), executable_path())

    def test_unrecognised_word_is_quoted_trimmed_and_lower_cased(self):
        cases = [
            # (command word as given, what stands after "unknown command ")
            (b"", b'""'),
            (b" \t\n ", b'""'),
            ("\u3000\u00a0".encode(), b'""'),
            (b"--help", b'"--help"'),
            (b"PROVISIONx", b'"provisionx"'),
            (b"  Present-Now\t", b'"present-now"'),
            (b"presentation", b'"presentation"'),
            ("\u00c9CHO".encode(), '"\u00e9cho"'.encode()),
            (b'Say"Hi\\There', b'"say\\"hi\\\\there"'),
            (b"a\x07\x08\x0c\n\r\t\x0bz", b'"a\\a\\b\\f\\n\\r\\t\\vz"'),
            (b"x\x01\x1b\x7fy", b'"x\\x01\\x1b\\x7fy"'),
            ("\u00e9\u65e5\u672c\U0001F600".encode(), '"\u00e9\u65e5\u672c\U0001F600"'.encode()),
            ("a\u200bb\u00a0c\ufeffd\ue000e\u0085f".encode(),
             b'"a\\u200bb\\u00a0c\\ufeffd\\ue000e\\u0085f"'),
            (b"ab\xffCD", b'"ab\\xffcd"'),
            (b"\xe2\x82Z", b'"\\xe2\\x82z"'),
        ]
        follow_ups = [[], ["a"], ["a", "b"], ["a", "b", "c"]]
        for i, (word, quoted) in enumerate(cases):
            # The number of entries after an unrecognised word plays no part.
            args = [word] + follow_ups[i % len(follow_ups)]
            with self.subTest(args=args):
                self.assertFailure(self.run_early(args), b"unknown command " + quoted)

    def test_empty_fqdn_or_value_is_refused(self):
        cases = [
            ["present", "", "value"],
            ["cleanup", "_acme-challenge.example.com", "   "],
            ["PRESENT", "\u3000\u2003", "value"],
            [" cleanup ", "\t\n", ""],
            ["present", "_acme-challenge.example.com", "\u00a0\u2028\u0085"],
        ]
        for args in cases:
            with self.subTest(args=args):
                self.assertFailure(self.run_early(args), "fqdn and value are required")

    def test_settings_error_wins_over_the_command_line(self):
        url = self.broker.url()
        cases = [
            # (settings, command line, message)
            ({"DNS_KESTRAN_URL": "///"}, [], "missing DNS_KESTRAN_URL"),
            ({"DNS_KESTRAN_URL": "  //  ", "DNS_KESTRAN_API_KEY": API_KEY}, ["bogus", "x"],
             "missing DNS_KESTRAN_URL"),
            ({"DNS_KESTRAN_URL": "/", "DNS_KESTRAN_API_KEY": " "}, ["provision"],
             "missing DNS_KESTRAN_URL"),
            ({"DNS_KESTRAN_URL": url, "DNS_KESTRAN_API_KEY": " \t\u3000"}, ["present", "", ""],
             "missing DNS_KESTRAN_API_KEY"),
            ({"DNS_KESTRAN_URL": url}, ["PRESENT", "only-fqdn"], "missing DNS_KESTRAN_API_KEY"),
            # With the URL unset the built-in default applies; only the key is missing.
            ({}, ["provision"], "missing DNS_KESTRAN_API_KEY"),
        ]
        for env, args, message in cases:
            env = dict(env, DNS_KESTRAN_LOG_PATH="requests.log")
            with self.subTest(env=env, args=args):
                self.assertFailure(self.run_early(args, env=env), "config error: " + message)


class AcceptedCommandTest(ToolTestCase):

    def test_command_word_is_trimmed_and_lower_cased(self):
        cases = [
            (["PRESENT", "_acme-challenge.example.com", "v"], "/v1/acme/present"),
            (["  Cleanup\t", "_acme-challenge.example.com", "v"], "/v1/acme/cleanup"),
            (["\u3000PROVISION\u00a0"], "/v1/dns/provision"),
            # Lower-cased by the Unicode mapping: U+0130 becomes "i".
            (["PROV\u0130S\u0130ON"], "/v1/dns/provision"),
        ]
        for args, target in cases:
            with self.subTest(args=args), Broker([Step.ok()]) as broker:
                run = run_tool(args, env=broker_env(broker.url()))
                self.assertOk(run)
                self.assertEqual([r.target for r in broker.requests], [target])
                self.assertEqual([r.method for r in broker.requests], ["POST"])


class StreamTest(ToolTestCase):
    """Failed writes to the standard streams change neither the run nor its exit code."""

    def test_success_with_stdout_unwritable(self):
        provision_answer = {"status": "ok", "data": {"domains": ["a.example", "b.example"]}}
        cases = [
            ("stdout closed", ["present", "_acme-challenge.example.com", "v"],
             {"close_stdout": True}),
            ("stdout closed, provision listing", ["provision"], {"close_stdout": True}),
            ("stdout full", ["cleanup", "_acme-challenge.example.com", "v"],
             {"stdout_file": "/dev/full"}),
            ("stdout a pipe nobody reads", ["provision"], {"broken_stdout": True}),
        ]
        for name, args, how in cases:
            with self.subTest(name), Broker([Step.json(200, provision_answer)]) as broker:
                run = run_tool(args, env=broker_env(broker.url()), **how)
                self.assertEqual((run.code, run.stderr), (0, b""), run.describe())
                self.assertEqual(len(broker.requests), 1)

    def test_failure_with_stderr_closed(self):
        cases = [
            ("usage", ["provision", "extra"], [], 2),
            ("unknown word", ["bogus"], [], 1),
            ("broker failure", ["present", "_acme-challenge.example.com", "v"],
             [Step.json(500, {"error": "boom"})], 1),
        ]
        for name, args, script, code in cases:
            with self.subTest(name), Broker(script) as broker:
                run = run_tool(args, env=broker_env(broker.url()), close_stderr=True)
                self.assertEqual((run.code, run.stdout), (code, b""), run.describe())
                self.assertEqual(len(broker.requests), len(script))


if __name__ == "__main__":
    unittest.main()
