"""What a bad broker or network can throw at the tool, end to end: for each fault the
exact output, exit code and log lines, and the run ending within the time limit plus
a small margin. Nothing may crash, hang, leak the key or leave a torn log line."""

import json
import re
import zlib

from harness import (Broker, shared_certs, Step, ToolTestCase, broker_env, compact_json, dead_port,
                     run_tool)

LIMIT = 2  # DNS_KESTRAN_TIMEOUT_SECONDS of every run here
MARGIN = 1.5  # seconds a run may take beyond its time limit
FQDN, VALUE = "_acme-challenge.faults.example.", "fault-value"


def gzip_with_trailing(answer, trailing_mib):
    """`answer` gzip-compressed and followed, inside the same stream, by
    `trailing_mib` MiB of spaces (about 1 KiB of compressed data per MiB)."""
    compressor = zlib.compressobj(9, zlib.DEFLATED, 31)
    chunk = b" " * (1 << 20)
    parts = [compressor.compress(answer)]
    parts += [compressor.compress(chunk) for _ in range(trailing_mib)]
    parts.append(compressor.flush())
    return b"".join(parts)


class Fault:
    """One row of the table: how the broker misbehaves and what the run must show."""

    def __init__(self, name, steps=(), *, stderr=b"", stdout=b"", code=None, status=None,
                 url=None, tls=None, host="127.0.0.1", env=None):
        self.name = name
        self.steps = steps
        self.stderr = stderr  # bytes (exact) or compiled regex over the line
        self.stdout = stdout
        self.code = code if code is not None else (0 if stdout else 1)
        self.status = status  # http_status of the closing log line; None: absent
        self.url = url  # callable(broker) -> base URL; default broker.url()
        self.tls = tls
        self.host = host
        self.env = env or {}


def post_failure(url_pattern, cause_pattern):
    return re.compile(rb'^broker call failed: http post: Post "' + url_pattern + rb'": ' +
                      cause_pattern + rb"\n$")


PRESENT = rb"[^\"]*/v1/acme/present"


def faults():
    location_64k = "/v1/acme/present/" + "x" * (64 * 1024)
    return [
        Fault("connection refused", url=lambda b: f"http://127.0.0.1:{dead_port()}",
              stderr=post_failure(PRESENT, rb".*connection refused")),
        Fault("accepts and never answers", [Step.hang()],
              stderr=post_failure(PRESENT, re.escape(
                  b"context deadline exceeded (Client.Timeout exceeded while awaiting headers)"))),
        Fault("headers, then a body slower than the deadline",
              [Step.json(200, {"status": "failed"}, trickle=(1, 0.5), then="drip")], stdout=b"ok\n",
              status=200),
        Fault("reset in the middle of the body",
              [Step(200, b'{"status":"failed","error":"' + b"e" * 500, content_length=5000,
                    then="reset")], stdout=b"ok\n", status=200),
        Fault("2 MiB of response headers",
              [Step(200, b"{}", [("X-Filler-%d" % i, "f" * 1000) for i in range(2048)])],
              stderr=post_failure(PRESENT, rb".*header.*")),
        Fault("Location to file:", [Step.redirect(302, "file:///etc/passwd")],
              stderr=b'broker call failed: http post: Post "file:///etc/passwd": '
                     b'unsupported protocol scheme "file"\n'),
        Fault("Location to ftp:", [Step.redirect(307, "ftp://127.0.0.1/x")],
              stderr=b'broker call failed: http post: Post "ftp://127.0.0.1/x": '
                     b'unsupported protocol scheme "ftp"\n'),
        Fault("Location to gopher:", [Step.redirect(301, "gopher://127.0.0.1:70/1")],
              stderr=b'broker call failed: http post: Post "gopher://127.0.0.1:70/1": '
                     b'unsupported protocol scheme "gopher"\n'),
        Fault("Location whose password breaks it",
              [Step.redirect(302, "http://user:pw?s3cret@127.0.0.1:8080/x")],
              stderr=post_failure(PRESENT, re.escape(
                  b'failed to parse Location header "http://user:***@127.0.0.1:8080/x": '
                  b'parse "http://user:***@127.0.0.1:8080/x": invalid port ":***" after host'))),
        Fault("Location with a port out of range", [Step.redirect(307, "http://127.0.0.1:99999/x")],
              stderr=b'broker call failed: http post: Post "http://127.0.0.1:99999/x": '
                     b'dial tcp: address 99999: invalid port\n'),
        Fault("empty Location", [Step.redirect(302, "")], stderr=b"broker call failed: status 302\n",
              status=302),
        Fault("64 KiB Location is followed", [Step.redirect(308, location_64k), Step.ok()],
              stdout=b"ok\n", status=200),
        Fault("certificate for another host name", [Step.ok()], tls="otherhost",
              stderr=post_failure(rb"https://" + PRESENT, rb".*")),
        Fault("expired certificate", [Step.ok()], tls="expired",
              stderr=post_failure(rb"https://" + PRESENT, rb".*")),
        Fault("self-signed certificate", [Step.ok()], tls="selfsigned",
              stderr=post_failure(rb"https://" + PRESENT, rb".*")),
        Fault("corrupt gzip", [Step(200, b"\x1f\x8b\x08\x00garbage-not-deflate",
                                    [("Content-Encoding", "gzip")])], stdout=b"ok\n", status=200),
        Fault("truncated gzip",
              [Step(200, gzip_with_trailing(b'{"status":"failed","error":"cut"}', 0)[:20],
                    [("Content-Encoding", "gzip")])], stdout=b"ok\n", status=200),
        Fault("gzip answer followed by 1 GiB of decompressed trailing data",
              [Step(200, gzip_with_trailing(b'{"status":"failed","error":"first value"}', 1024),
                    [("Content-Encoding", "Gzip")])],
              stderr=b"broker call failed: api error: first value\n", status=200),
        Fault("JSON nested 100000 deep",
              [Step(200, b'{"status":"failed","data":' + b"[" * 100000 + b"]" * 100000 + b"}")],
              stdout=b"ok\n", status=200),
        Fault("IPv6 literal base URL", [Step.json(200, {"status": "OK"})], host="::1",
              stdout=b"ok\n", status=200),
    ]


class FaultTableTest(ToolTestCase):
    def test_faults(self):
        for fault in faults():
            with self.subTest(fault=fault.name):
                tls = shared_certs().server_context(fault.tls) if fault.tls else None
                with Broker(list(fault.steps), tls=tls, host=fault.host) as broker:
                    url = fault.url(broker) if fault.url else broker.url()
                    env = broker_env(url, timeout=str(LIMIT), **fault.env)
                    if fault.tls:
                        env["SSL_CERT_FILE"] = shared_certs().path("ca")
                    run = run_tool(["present", FQDN, VALUE], env=env, timeout=LIMIT + 10)
                self.check(fault, run)

    def check(self, fault, run):
        self.assertLess(run.elapsed, LIMIT + MARGIN, run.describe())
        self.assertEqual(run.code, fault.code, run.describe())
        self.assertEqual(run.stdout, fault.stdout, run.describe())
        if isinstance(fault.stderr, bytes):
            self.assertEqual(run.stderr, fault.stderr, run.describe())
        else:
            self.assertRegex(run.stderr, fault.stderr)

        events = run.log_events()  # every line parses: none is torn
        self.assertEqual([e["event"] for e in events],
                         ["request_start", "request_success" if fault.code == 0 else "request_error"])
        closing = events[1]
        self.assertEqual(closing.get("http_status"), fault.status, run.describe())
        if fault.code:
            self.assertEqual(closing["error"].encode(), run.stderr[len(b"broker call failed: "):-1])
        for event in events:
            self.assertEqual((event["fqdn"], event["value_len"]), (FQDN, len(VALUE)))
