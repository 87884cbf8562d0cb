"""How the broker's answer is read and classified: the message on standard error and
the exit code for each shape of answer."""

import gzip
import unittest

from support.harness import Broker, Step, ToolTestCase, broker_env, in_parallel, run_tool

PRESENT = ["present", "_acme-challenge.example.com", "token"]
JSON = [("Content-Type", "application/json")]


class ClassificationTest(ToolTestCase):

    def outcome(self, step, timeout="5", args=PRESENT):
        with Broker([step]) as broker:
            run = run_tool(args, env=broker_env(broker.url(), timeout=timeout))
        self.assertEqual(len(broker.requests), 1)
        return run

    def check(self, run, message):
        if message is None:
            self.assertOk(run)
        else:
            self.assertFailure(run, "broker call failed: " + message)

    def test_classification(self):
        cases = [
            # (name, status, body, message or None for success)
            ("status OK in capitals", 200, b'{"status":"OK"}', None),
            ("status Ok", 201, b'{"status":"Ok"}', None),
            ("status with blank", 200, b'{"status":"ok "}', 'api returned status "ok "'),
            ("failed with error", 200, b'{"status":"failed","error":"zone locked"}',
             "api error: zone locked"),
            ("failed without error", 299, b'{"status":"failed"}', 'api returned status "failed"'),
            ("quoted status", 200, b'{"status":"not \\"ok\\"\\t"}',
             'api returned status "not \\"ok\\"\\t"'),
            ("escaped error text", 200,
             b'{"status":"failed","error":"bad \\"zone\\" \\u00e9 \\u003c"}',
             'api error: bad "zone" \u00e9 <'),
            ("error without status", 200, b'{"error":"ignored"}', None),
            ("ok with error", 200, b'{"status":"ok","error":"warning only"}', None),
            ("status is a number", 200, b'{"status":5,"error":"x"}', None),
            ("status is null", 200, b'{"status":null,"error":"x"}', None),
            ("status is an object", 200, b'{"status":{"a":1},"error":"x"}', None),
            ("array body", 200, b'[{"status":"failed"}]', None),
            ("string body", 200, b'"failed"', None),
            ("HTML body", 200, b"<html><body>failed</body></html>", None),
            ("empty body", 200, b"", None),
            ("no content", 204, b"", None),
            ("white space before the object", 200, b' \r\n\t{"status":"nope"}',
             'api returned status "nope"'),
            ("later status wins", 200, b'{"status":"ok","status":"broken"}',
             'api returned status "broken"'),
            ("later status wins, ok", 200, b'{"status":"broken","status":"ok"}', None),
            ("Status key", 200, b'{"Status":"error"}', 'api returned status "error"'),
            ("STATUS and ERROR keys", 200, b'{"STATUS":"Failed","ERROR":"loud"}',
             "api error: loud"),
            ("exact and folded key, in order", 200, b'{"status":"ok","Status":"nope"}',
             'api returned status "nope"'),
            ("skipped member does not stop the rest", 200,
             b'{"status":7,"other":[1,{"x":null}],"status":"late"}', 'api returned status "late"'),
            ("first value only", 200, b'{"status":"nope"} {"status":"ok"}',
             'api returned status "nope"'),
            ("trailing text", 200, b'{"status":"ok"}garbage<<', None),
            ("404 with error", 404, b'{"status":"ok","error":"no such zone"}',
             "status 404: no such zone"),
            ("500 with status ok", 500, b'{"status":"ok"}', "status 500"),
            ("502 not JSON", 502, b"<html>Bad Gateway</html>", "status 502"),
            ("400 error is a number", 400, b'{"error":42}', "status 400"),
            ("401 empty body", 401, b"", "status 401"),
            ("503 error with escapes", 503, b'{"error":"try \\"later\\""}',
             'status 503: try "later"'),
            # Well-formed answers that a strict parser would refuse.
            ("unpaired surrogate in the error", 200,
             b'{"status":"failed","error":"disk \\ud83d full"}', "api error: disk \ufffd full"),
            ("reversed surrogates in a 404 error", 404, b'{"error":"zone \\ude00\\ud83d gone"}',
             "status 404: zone \ufffd\ufffd gone"),
            ("surrogate in a skipped key", 200, b'{"\\udfff":1,"status":"nope"}',
             'api returned status "nope"'),
            ("exponents past 32 bits", 200,
             b'{"status":"failed","n":1e2147483648,"m":-1e-99999999999999999999,"error":"e"}',
             "api error: e"),
            ("a number of 100000 digits", 500,
             b'{"n":' + b"9" * 100000 + b',"error":"many digits"}', "status 500: many digits"),
        ]
        for name, status, body, message in cases:
            with self.subTest(name):
                self.check(self.outcome(Step(status, body, JSON)), message)

    def test_broker_texts_are_cut_at_64_KiB(self):
        # The kept text holds whole characters within 65536 bytes, then " [cut]".
        error = "x" * 65535 + "\u00e9" + "y" * 10
        status = "\u00e9" * 40000
        cases = [
            ("error", {"status": "failed", "error": error},
             "api error: " + "x" * 65535 + " [cut]", "failed", "x" * 65535 + " [cut]"),
            ("status", {"status": status},
             'api returned status "' + "\u00e9" * 32768 + ' [cut]"', "\u00e9" * 32768 + " [cut]",
             None),
        ]
        for name, answer, message, logged_status, logged_error in cases:
            with self.subTest(name):
                run = self.outcome(Step.json(200, answer))
                self.assertEqual((run.code, run.stdout), (1, b""))
                self.assertEqual(run.stderr.decode(), "broker call failed: " + message + "\n")
                closing = run.log_events()[1]
                self.assertEqual(closing["error"], message)
                self.assertEqual(closing["response_status"], logged_status)
                self.assertEqual(closing.get("response_error"), logged_error)

    def test_reason_phrase_and_content_type_play_no_part(self):
        cases = [
            ("OK reason on a 500", Step(500, b'{"status":"ok"}', reason="OK"), "status 500"),
            ("failure reason on a 200",
             Step(200, b'{"status":"ok"}', [("Content-Type", "text/plain")], reason="Failed"),
             None),
            ("JSON under text/html",
             Step(200, b'{"status":"failed","error":"as html"}', [("Content-Type", "text/html")]),
             "api error: as html"),
            ("no Content-Type", Step(200, b'{"status":"down"}'), 'api returned status "down"'),
        ]
        for name, step, message in cases:
            with self.subTest(name):
                self.check(self.outcome(step), message)


class BodyTransferTest(ToolTestCase):
    """Compressed, chunked, cut-short and slow bodies. The bodies carry an error text
    where possible, so that a body that was not decoded shows as a plain ok."""

    def outcome(self, step, timeout="5"):
        with Broker([step]) as broker:
            run = run_tool(PRESENT, env=broker_env(broker.url(), timeout=timeout))
        return run

    def assertOutcomes(self, cases):
        """Each case is (name, step, message): "ok" expected when message is None,
        else the failure "broker call failed: " + message."""
        for name, step, message in cases:
            with self.subTest(name):
                run = self.outcome(step)
                if message is None:
                    self.assertOk(run)
                else:
                    self.assertFailure(run, "broker call failed: " + message)

    def test_compressed_and_chunked_answers(self):
        failed = b'{"status":"failed","error":"decoded"}'
        cases = [
            ("gzip", Step(200, failed, JSON, gzip=("Content-Encoding", "gzip")),
             "api error: decoded"),
            ("gzip, other letter case", Step(200, failed, gzip=("content-encoding", "GZIP")),
             "api error: decoded"),
            ("gzip on a 404", Step(404, b'{"error":"zipped"}', gzip=("CONTENT-ENCODING", "Gzip")),
             "status 404: zipped"),
            ("gzip, chunked", Step(200, failed, gzip=("Content-Encoding", "gzip"), chunk_size=7),
             "api error: decoded"),
            ("broken gzip stream",
             Step(200, failed, gzip=("Content-Encoding", "gzip"), gzip_raw=True), None),
            ("chunked", Step(200, failed, JSON, chunk_size=3), "api error: decoded"),
            ("chunked, one chunk", Step(200, failed, chunk_size=1000), "api error: decoded"),
            ("body until close", Step(200, failed, content_length=None, then="close"),
             "api error: decoded"),
        ]
        self.assertOutcomes(cases)

    def test_only_chunked_alone_frames_a_body(self):
        # The tool sends no TE header: "chunked" is the one transfer coding it takes, all
        # Transfer-Encoding lines together. Any other makes the response malformed, so a
        # still-coded body is never read as the answer.
        failed = b'{"status":"failed","error":"decoded"}'
        zipped = gzip.compress(failed, mtime=0)

        def chunked(data):
            return b"%x\r\n%s\r\n0\r\n\r\n" % (len(data), data)

        def unsupported(value):
            return "malformed HTTP response: unsupported Transfer-Encoding " + value

        cases = [
            # (name, Transfer-Encoding lines, body, cause or None for the answer decoded)
            ("chunked", ["chunked"], chunked(failed), None),
            ("CHUNKED", ["CHUNKED"], chunked(failed), None),
            ("gzip, chunked", ["gzip, chunked"], chunked(zipped), unsupported('"gzip, chunked"')),
            ("br, chunked", ["br, chunked"], chunked(failed), unsupported('"br, chunked"')),
            ("chunked, gzip", ["chunked, gzip"], zipped, unsupported('"chunked, gzip"')),
            ("gzip", ["gzip"], zipped, unsupported('"gzip"')),
            ("identity", ["identity"], failed, unsupported('"identity"')),
            ("unknown coding", ["foo"], failed, unsupported('"foo"')),
            ("empty list", [""], failed, unsupported('""')),
            ("chunked twice", ["chunked", "chunked"], chunked(failed),
             unsupported('"chunked, chunked"')),
            ("gzip, then chunked on the next line", ["gzip", "chunked"], chunked(zipped),
             unsupported('"gzip, chunked"')),
            ("with Content-Length", ["chunked"], chunked(failed),
             'malformed HTTP response: Transfer-Encoding "chunked" with Content-Length'),
        ]
        for name, lines, body, cause in cases:
            with self.subTest(name):
                headers = [("Transfer-Encoding", line) for line in lines]
                length = len(body) if "Content-Length" in name else None
                with Broker([Step(200, body, headers, content_length=length)]) as broker:
                    run = run_tool(PRESENT, env=broker_env(broker.url(), timeout="5"))
                if cause is None:
                    self.assertFailure(run, "broker call failed: api error: decoded")
                else:
                    self.assertFailure(run, f'broker call failed: http post: Post '
                                            f'"{broker.url()}/v1/acme/present": {cause}')

    def test_a_redirect_with_another_coding_is_not_followed(self):
        step = Step(307, b"", [("Location", "/v1/elsewhere"), ("Transfer-Encoding", "gzip")],
                    content_length=None)
        with Broker([step, Step.ok()]) as broker:
            run = run_tool(PRESENT, env=broker_env(broker.url(), timeout="5"))
        self.assertEqual(len(broker.requests), 1)
        self.assertFailure(run, f'broker call failed: http post: Post '
                                f'"{broker.url()}/v1/acme/present": malformed HTTP response: '
                                f'unsupported Transfer-Encoding "gzip"')

    def test_size_lines_and_trailers_are_bounded(self):
        # Past a bound the body ends with an error: a 2xx answer not yet complete then
        # counts as success with an empty answer.
        start = b'{"status":"failed","error":"read"'

        def chunk(data, line_bytes=0):
            line = b"%x" % len(data)
            if line_bytes:
                line += b";x=" + b"e" * (line_bytes - len(line) - 3)
            return line + b"\r\n" + data + b"\r\n"

        cases = [
            ("size line of 64 KiB", chunk(start) + chunk(b"}", 65536) + b"0\r\n\r\n",
             "api error: read"),
            ("size line of 64 KiB + 1", chunk(start) + chunk(b"}", 65537) + b"0\r\n\r\n", None),
            ("size line of 100 MiB", chunk(start) + chunk(b"}", 100 << 20) + b"0\r\n\r\n",
             None),
        ]
        for name, body, message in cases:
            with self.subTest(name):
                run = self.outcome(Step(200, body, [("Transfer-Encoding", "chunked")],
                                        content_length=None))
                if message is None:
                    self.assertOk(run)
                else:
                    self.assertFailure(run, "broker call failed: " + message)

    def test_body_cut_short(self):
        failed = b'{"status":"failed","error":"never complete"}'
        cases = [
            # Only the first value is read: a complete object counts even when the
            # body ends short of its declared length after it.
            ("complete object, closed before the declared length",
             Step(200, failed, content_length=len(failed) + 50, then="close"),
             "api error: never complete"),
            ("complete object, then reset",
             Step(200, failed, content_length=len(failed) + 50, then="reset"),
             "api error: never complete"),
            ("closed inside the object",
             Step(200, failed, send_bytes=20, then="close"), None),
            ("reset inside the object", Step(200, failed, send_bytes=20, then="reset"), None),
            ("chunked, closed inside",
             Step(200, failed, chunk_size=4, send_bytes=30, then="close"), None),
            ("500, cut short", Step(500, b'{"error":"cut"}', send_bytes=5, then="close"),
             "status 500"),
        ]
        self.assertOutcomes(cases)

    def test_body_past_the_time_limit_is_decoded_as_nothing(self):
        failed = b'{"status":"failed","error":"too slow"}'
        cases = [
            ("trickles past the limit", Step(200, failed, trickle=(1, 0.1))),
            ("never ends", Step(200, failed[:10], content_length=None, trickle=(2, 0.05),
                                then="drip")),
            ("headers, then silence", Step(200, failed, send_bytes=8, then="hang")),
        ]
        runs = in_parallel(*[lambda step=step: self.outcome(step, timeout="1")
                             for _, step in cases])
        for (name, _), run in zip(cases, runs):
            with self.subTest(name):
                self.assertOk(run)
                self.assertLess(run.elapsed, 2.5, run.describe())


if __name__ == "__main__":
    unittest.main()
