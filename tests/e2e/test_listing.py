"""The provisioned-domain listing printed after "ok" by a successful provision."""

import zlib

from support.harness import Broker, Step, ToolTestCase, broker_env, run_tool

MIB = 1 << 20
BOUND = 64 * MIB  # the names held for the listing, each counted as its bytes plus 16


class ListingTest(ToolTestCase):
    def setUp(self):
        self.broker = Broker().start()
        self.addCleanup(self.broker.stop)

    def provision(self, data, word="provision"):
        self.broker.add(Step.json(200, {"status": "ok", "data": data}))
        return run_tool([word], env=broker_env(self.broker.url()))

    def test_printed_form(self):
        cases = [
            ({"domains": ["a.example", "b.example"]},
             b"ok\nProvisioned domains:\n- a.example\n- b.example\n"),
            ({"provisioned": [" spaced.example\t", 7, None, "", "  ", ["x"], {"y": 1}, "dup", "dup"]},
             b"ok\nProvisioned domains:\n-  spaced.example\\t\n- dup\n- dup\n"),
            # A name cannot forge a line, or control or reorder the terminal: its controls,
            # bidi overrides and invalid bytes are escaped; other letters print as they came.
            ({"domains": ["line\nbreak", "caf\u00e9.example", "a.example\r\nforged",
                          "\u001b[2Jb.example", "c.\u202eelpmaxe"]},
             "ok\nProvisioned domains:\n- line\\nbreak\n- caf\u00e9.example\n"
             "- a.example\\r\\nforged\n- \\x1b[2Jb.example\n- c.\\u202eelpmaxe\n".encode()),
            ({"domains": None, "provisioned": ["not.listed"]}, b"ok\n"),
            ({"domains": [], "provisioned": ["not.listed"]}, b"ok\n"),
            ({"Domains": ["a"], "PROVISIONED": ["b"]}, b"ok\n"),
            (["a.example"], b"ok\n"),
            (None, b"ok\n"),
        ]
        for data, stdout in cases:
            with self.subTest(data=data):
                self.assertOk(self.provision(data), stdout)

    def test_capitals_on_the_command_line_still_list(self):
        self.assertOk(self.provision({"domains": ["a.example"]}, word="  PROVISION "),
                      b"ok\nProvisioned domains:\n- a.example\n")

    def test_present_and_cleanup_print_only_ok(self):
        for word in ("present", "cleanup"):
            with self.subTest(word=word):
                self.broker.add(Step.json(200, {"status": "ok", "data": {"domains": ["a.example"]}}))
                self.assertOk(run_tool([word, "_acme-challenge.a.example.", "v"],
                                       env=broker_env(self.broker.url())))

    def test_names_up_to_the_bound_are_listed_and_one_byte_more_gives_the_listing_up(self):
        half = BOUND // 2 - 16  # two names of this many bytes fill the bound exactly
        for extra, listed in ((0, True), (1, False)):
            with self.subTest(extra=extra):
                names = [b"a" * half, b"b" * (half + extra)]
                body = (b'{"status":"ok","data":{"domains":["' + b'","'.join(names) +
                        b'"]},"error":"e"}')
                compressor = zlib.compressobj(1, zlib.DEFLATED, 31)
                gz = compressor.compress(body) + compressor.flush()
                self.broker.add(Step(200, gz, [("Content-Encoding", "gzip")]))
                run = run_tool(["provision"], env=broker_env(self.broker.url(), timeout="30"),
                               timeout=60)
                want = b"ok\n"
                if listed:
                    want += b"Provisioned domains:\n- " + names[0] + b"\n- " + names[1] + b"\n"
                self.assertEqual(run.code, 0, run.stderr)
                self.assertTrue(run.stdout == want, f"{len(run.stdout)} bytes printed: "
                                                    f"{run.stdout[:40]!r}...{run.stdout[-40:]!r}")
