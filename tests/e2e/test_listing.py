"""The provisioned-domain listing printed after "ok" by a successful provision."""

from harness import Broker, Step, ToolTestCase, broker_env, run_tool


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
             b"ok\nProvisioned domains:\n-  spaced.example\t\n- dup\n- dup\n"),
            ({"domains": ["line\nbreak", "caf\u00e9.example"]},
             "ok\nProvisioned domains:\n- line\nbreak\n- caf\u00e9.example\n".encode()),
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
