"""What a bad broker or network can throw at the tool, end to end: for each fault the
exact output, exit code and log lines, and the run ending within the time limit plus
a small margin. Nothing may crash, hang, leak the key or leave a torn log line."""

import json
import re
import struct
import zlib

from support.harness import (Broker, shared_certs, Step, ToolTestCase, binary_is_sanitized, broker_env,
                     compact_json, dead_port, qemu_cannot_run, run_tool, unix_only)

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


def gzip_repeated(prefix, filler, count, suffix):
    """One gzip member holding `prefix`, `count` times `filler`, then `suffix`, built
    without compressing the whole: after a full flush deflate starts afresh, so the
    block for `filler` is compressed once and repeated."""
    def block(data):
        compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
        return compressor.compress(data) + compressor.flush(zlib.Z_FULL_FLUSH)

    closing = zlib.compressobj(9, zlib.DEFLATED, -15)
    last = closing.compress(suffix) + closing.flush(zlib.Z_FINISH)
    crc = zlib.crc32(prefix)
    for _ in range(count):
        crc = zlib.crc32(filler, crc)
    crc = zlib.crc32(suffix, crc)
    size = (len(prefix) + count * len(filler) + len(suffix)) & 0xFFFFFFFF
    header = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff"
    return (header + block(prefix) + block(filler) * count + last +
            struct.pack("<II", crc & 0xFFFFFFFF, size))


def gzip_pieces(pieces):
    """One gzip member of the concatenated `pieces`, each distinct piece compressed once
    (after a full flush deflate starts afresh, so its block can be repeated)."""
    blocks = {}
    out = [b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff"]
    crc, size = 0, 0
    for piece in pieces:
        if piece not in blocks:
            compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
            blocks[piece] = compressor.compress(piece) + compressor.flush(zlib.Z_FULL_FLUSH)
        out.append(blocks[piece])
        crc = zlib.crc32(piece, crc)
        size += len(piece)
    out.append(zlib.compressobj(9, zlib.DEFLATED, -15).flush(zlib.Z_FINISH))
    return b"".join(out) + struct.pack("<II", crc & 0xFFFFFFFF, size & 0xFFFFFFFF)


# The address-space limit of the out-of-memory rows: 1 GiB, as `prlimit --as=1073741824`.
GIB = 1 << 30
MIB = 1 << 20


# One MiB of text for a JSON string. Its period of 64 bytes inflates several times
# faster than a run of one letter, which zlib copies byte by byte.
FILLER = b"abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-_" * (MIB // 64)


def gzip_bulk(prefix, suffix, mib=1536):
    """`prefix`, then `mib` MiB of letters and digits, then `suffix`, gzip-compressed
    (about 3 KiB per MiB)."""
    return gzip_repeated(prefix, FILLER, mib, suffix)


def chunk(data, line_bytes=0):
    """One chunk of `data`, its size line padded with an extension to `line_bytes`
    (without its CR LF) when given."""
    line = b"%x" % len(data)
    if line_bytes:
        line += b";x=" + b"e" * (line_bytes - len(line) - 3)
    return line + b"\r\n" + data + b"\r\n"


def chunked(data):
    return chunk(data) + b"0\r\n\r\n"


class Fault:
    """One row of the table: how the broker misbehaves and what the run must show."""

    def __init__(self, name, steps=(), *, stderr=b"", stdout=b"", code=None, status=None,
                 url=None, tls=None, host="127.0.0.1", env=None, args=None, address_space=None,
                 limit=LIMIT):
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
        self.args = args or ["present", FQDN, VALUE]
        self.address_space = address_space  # Unix RLIMIT_AS for the run, in bytes
        self.limit = limit  # DNS_KESTRAN_TIMEOUT_SECONDS of the run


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
        Fault("Transfer-Encoding gzip, chunked over a failed answer",
              [Step(200, chunked(zlib.compress(b'{"status":"failed"}', wbits=31)),
                    [("Transfer-Encoding", "gzip, chunked")], content_length=None)],
              stderr=post_failure(PRESENT, re.escape(
                  b'malformed HTTP response: unsupported Transfer-Encoding "gzip, chunked"'))),
        Fault("Transfer-Encoding gzip, then chunked on the next line",
              [Step(200, chunked(zlib.compress(b'{"status":"failed"}', wbits=31)),
                    [("Transfer-Encoding", "gzip"), ("Transfer-Encoding", "chunked")],
                    content_length=None)],
              stderr=post_failure(PRESENT, re.escape(
                  b'malformed HTTP response: unsupported Transfer-Encoding "gzip, chunked"'))),
        Fault("chunk-size line of 64 KiB + 1 ends the body",
              [Step(200, chunk(b'{"status":"failed"') + chunk(b"}", 65537) + b"0\r\n\r\n",
                    [("Transfer-Encoding", "chunked")], content_length=None)],
              stdout=b"ok\n", status=200),
        Fault("trailer section of 1 MiB + 1 ends the body",
              [Step(200, chunk(b'{"status":"failed"') + b"0\r\nX-T: " + b"t" * (MIB - 8) +
                    b"\r\n\r\n", [("Transfer-Encoding", "chunked")], content_length=None,
                    then="hang")],
              stdout=b"ok\n", status=200),
        Fault("gzip answer followed by 1 GiB of decompressed trailing data",
              [Step(200, gzip_with_trailing(b'{"status":"failed","error":"first value"}', 1024),
                    [("Content-Encoding", "Gzip")])],
              stderr=b"broker call failed: api error: first value\n", status=200),
        Fault("error text with a line break, an escape sequence and a bidi override",
              [Step.json(500, {"error": "bad\r\ninjected: line\u001b[31m\u202e"})],
              stderr=b"broker call failed: status 500: bad\\r\\ninjected: line\\x1b[31m\\u202e\n",
              status=500),
        Fault("JSON nested 100000 deep",
              [Step(200, b'{"status":"failed","data":' + b"[" * 100000 + b"]" * 100000 + b"}")],
              stdout=b"ok\n", status=200),
        Fault("IPv6 literal base URL", [Step.json(200, {"status": "OK"})], host="::1",
              stdout=b"ok\n", status=200),
        Fault("error text of 1 MiB is cut",
              [Step(502, b'{"error":"' + b"e" * MIB + b'"}')],
              stderr=b"broker call failed: status 502: " + b"e" * 65536 + b" [cut]\n", status=502),
    ] + host_faults() + out_of_memory_faults()


def host_faults():
    """Hosts that would read one way to the key rule and another to the name service,
    TLS or a message; certificates that name the host where current practice does not
    look; passwords typed so that they end the authority; the redirect limit."""
    def bad_brackets(location, host):
        return post_failure(PRESENT, re.escape(
            b'failed to parse Location header "%s": parse "%s": invalid IPv6 address "%s" in host'
            % (location, location, host)))

    crlf_zone = b"http://[x%25%0d%0aInjected:%20line]:1"
    return [
        Fault("Location to a name in brackets", [Step.redirect(307, "http://[localhost]:9/steal")],
              stderr=bad_brackets(b"http://[localhost]:9/steal", b"[localhost]")),
        Fault("Location to an address whose zone holds a NUL",
              [Step.redirect(307, "http://[127.0.0.1%25%00.localhost]:9/steal")],
              stderr=bad_brackets(b"http://[127.0.0.1%25%00.localhost]:9/steal",
                                  b"[127.0.0.1%25%00.localhost]")),
        Fault("base URL whose zone holds CR LF", url=lambda b: crlf_zone.decode(),
              stderr=b'broker call failed: build request: parse "' + crlf_zone +
                     b'/v1/acme/present": invalid IPv6 address "[x%25%0d%0aInjected:%20line]" '
                     b'in host\n'),
        Fault("certificate naming the host in its common name only", [Step.ok()], tls="cnonly",
              url=lambda b: b.url(host="localhost"),
              stderr=post_failure(rb"https://localhost:\d+/v1/acme/present",
                                  rb"tls: failed to verify certificate: hostname mismatch")),
        Fault("password typed with an unescaped #",
              url=lambda b: f"http://localhost:{dead_port()}#s3cret@127.0.0.1:1",
              stderr=post_failure(re.escape(b"http://localhost:***@127.0.0.1:1/v1/acme/present"),
                                  # the port is the password's start: hidden too
                                  rb"dial tcp 127\.0\.0\.1:\*\*\*: connect: connection refused")),
        Fault("tenth redirect with an unparsable Location",
              [Step.redirect(302, f"/r/{i}") for i in range(1, 10)] +
              [Step.redirect(307, "http://[::1")],
              stderr=b'broker call failed: http post: Post "http://[::1": '
                     b"stopped after 10 redirects\n"),
    ]


def out_of_memory_faults():
    """Answers far larger than the memory the run may use (a 1 GiB address-space limit,
    Unix RLIMIT_AS): each run ends with the right outcome, never with a false "ok" or
    an abort."""
    gz = [("Content-Encoding", "gzip")]
    limited = dict(address_space=GIB, limit=30)
    provision = ["provision"]
    return [
        Fault("unix_only RLIMIT_AS 1 GiB: 500 whose error is 100 MiB of <",
              [Step(500, b'{"status":"failed","error":"' + b"<" * (100 * MIB) + b'"}')],
              stderr=b"broker call failed: status 500: " + b"<" * 65536 + b" [cut]\n",
              status=500, **limited),
        Fault("unix_only RLIMIT_AS 1 GiB: present, 1.5 GiB of data it does not read",
              [Step(200, gzip_bulk(b'{"status":"failed","error":"zone locked","data":"', b'"}'),
                    gz)],
              stderr=b"broker call failed: api error: zone locked\n", status=200, **limited),
        Fault("unix_only RLIMIT_AS 1 GiB: provision, 1.5 GiB in a member the listing skips",
              [Step(200, gzip_bulk(b'{"status":"ok","data":{"domains":["a.example"],"x":"',
                                   b'"}}'), gz)],
              stdout=b"ok\nProvisioned domains:\n- a.example\n", status=200, args=provision,
              **limited),
        # One name past the listing's bound gives the listing up as it is read; the
        # status still counts.
        Fault("unix_only RLIMIT_AS 1 GiB: provision, a failed answer naming 1.5 GiB of domain",
              [Step(200, gzip_bulk(b'{"status":"failed","data":{"domains":["', b'"]}}'), gz)],
              stderr=b'broker call failed: api returned status "failed"\n', status=200,
              args=provision, **limited),
    ] + listing_bound_faults()


def listing_bound_faults():
    """Answers of about 256 MiB once inflated (a few hundred KiB of gzip) against the
    bound on the names held for the listing (64 MiB, each name counted as its bytes
    plus 16), each run within an address space of 300000 KiB (`ulimit -v 300000`)."""
    gz = [("Content-Encoding", "gzip")]
    limited = dict(address_space=300000 * 1024, limit=30, args=["provision"], status=200)
    listed = b"ok\nProvisioned domains:\n- a.example\n"
    one_byte = b'"a",' * (MIB // 4)  # 1 MiB of one-byte names
    names = b'"abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXY",' * (MIB // 64)
    names32 = [names] * 32  # 32 MiB of names of 61 bytes: 38.5 MiB counted, below the bound
    start = b'{"status":"ok","data":{'
    return [
        Fault("unix_only listing bound: a blank name of 256 MiB costs nothing",
              [Step(200, gzip_pieces([start + b'"domains":["a.example","'] + [b" " * MIB] * 256 +
                                     [b'"]}}']), gz)], stdout=listed, **limited),
        Fault("unix_only listing bound: domains past the bound, then replaced",
              [Step(200, gzip_pieces([start + b'"domains":['] + [one_byte] * 256 +
                                     [b'"a"],"domains":["a.example"]}}']), gz)],
              stdout=b"ok\n", **limited),
        Fault("unix_only listing bound: provisioned past the bound, then domains",
              [Step(200, gzip_pieces([start + b'"provisioned":['] + [one_byte] * 256 +
                                     [b'"a"],"domains":["a.example"]}}']), gz)],
              stdout=b"ok\n", **limited),
        Fault("unix_only listing bound: domains past the bound, then data null",
              [Step(200, gzip_pieces([start + b'"domains":['] + [one_byte] * 256 +
                                     [b'"a"]},"data":null}']), gz)],
              stdout=b"ok\n", **limited),
        Fault("unix_only listing bound: past the bound, a failed status still counts",
              [Step(200, gzip_pieces([start + b'"domains":['] + [one_byte] * 256 +
                                     [b'"a"]},"status":"failed","error":"zone locked"}']), gz)],
              stderr=b"broker call failed: api error: zone locked\n", **limited),
        Fault("unix_only listing bound: 8 domains below it, each replaced by the next",
              [Step(200, gzip_pieces([start + b'"domains":['] +
                                     (names32 + [b'"x"],"domains":[']) * 8 +
                                     [b'"a.example"]}}']), gz)], stdout=listed, **limited),
        Fault("unix_only listing bound: provisioned below it, replaced by domains",
              [Step(200, gzip_pieces([start + b'"provisioned":['] +
                                     (names32 + [b'"x"],"provisioned":[']) * 7 + names32 +
                                     [b'"x"],"domains":["a.example"]}}']), gz)],
              stdout=listed, **limited),
        Fault("unix_only listing bound: data below it, replaced by null, 8 times",
              [Step(200, gzip_pieces([b'{"status":"ok",'] +
                                     ([b'"data":{"domains":['] + names32 + [b'"x"]},"data":null,']) * 8 +
                                     [b'"data":{"domains":["a.example"]}}']), gz)],
              stdout=listed, **limited),
        Fault("unix_only listing bound: past it, then a later data starts afresh",
              [Step(200, gzip_pieces([start + b'"domains":['] + [one_byte] * 256 +
                                     [b'"a"]},"data":{"domains":["a.example"]}}']), gz)],
              stdout=listed, **limited),
    ]


def brief(run):
    """What a run showed, with long output shortened so that a failure stays readable."""
    def cut(data):
        return data if len(data) <= 400 else data[:200] + b"...%d bytes..." % len(data) + data[-200:]
    return (f"argv={run.argv!r} exit={run.code} elapsed={run.elapsed:.2f}s\n"
            f"  stdout={cut(run.stdout)!r}\n  stderr={cut(run.stderr)!r}\n"
            f"  log={[cut(line) for line in run.log_lines]!r}")


class FaultTableTest(ToolTestCase):
    def test_faults(self):
        for fault in faults():
            with self.subTest(fault=fault.name):
                if fault.address_space and binary_is_sanitized():
                    self.skipTest("an address-space limit (RLIMIT_AS) cannot work under "
                                  "AddressSanitizer, which reserves terabytes for its shadow")
                if fault.address_space:
                    qemu_cannot_run("the address-space rows' large answers (100 MiB to 1.5 GiB) "
                                    "take longer than their 30 s deadline to read under "
                                    "qemu-user's emulation; the native run covers them")
                tls = shared_certs().server_context(fault.tls) if fault.tls else None
                with Broker(list(fault.steps), tls=tls, host=fault.host) as broker:
                    url = fault.url(broker) if fault.url else broker.url()
                    env = broker_env(url, timeout=str(fault.limit), **fault.env)
                    if fault.tls:
                        env["SSL_CERT_FILE"] = shared_certs().path("ca")
                    run = run_tool(fault.args, env=env, timeout=fault.limit + 10,
                                   address_space=fault.address_space)
                self.check(fault, run)

    def check(self, fault, run):
        self.assertLess(run.elapsed, fault.limit + MARGIN, brief(run))
        self.assertEqual(run.code, fault.code, brief(run))
        self.assertEqual(run.stdout, fault.stdout, brief(run))
        if isinstance(fault.stderr, bytes):
            self.assertEqual(run.stderr, fault.stderr, brief(run))
        else:
            self.assertRegex(run.stderr, fault.stderr)

        events = run.log_events()  # every line parses: none is torn
        self.assertEqual([e["event"] for e in events],
                         ["request_start", "request_success" if fault.code == 0 else "request_error"])
        closing = events[1]
        self.assertEqual(closing.get("http_status"), fault.status, brief(run))
        if fault.code:
            self.assertEqual(closing["error"].encode(), run.stderr[len(b"broker call failed: "):-1])
        for event in events:
            self.assertEqual(event["command"], fault.args[0])
            if fault.args[0] == "present":
                self.assertEqual((event["fqdn"], event["value_len"]), (FQDN, len(VALUE)))


class OutOfMemoryTest(ToolTestCase):
    @unix_only("an address-space limit (RLIMIT_AS) is a Unix facility")
    def test_a_long_name_is_listed_whole_or_the_run_fails(self):
        """A provision answer naming one domain of 40 MiB, under address-space limits from
        80 to 200 MiB: each run either lists the name whole (exit 0) or fails with "out of
        memory" (exit 1). None may abort halfway through the listing, as one did when the
        line "- NAME" could not be allocated after "ok" was printed."""
        if binary_is_sanitized():
            self.skipTest("an address-space limit (RLIMIT_AS) cannot work under "
                          "AddressSanitizer, which reserves terabytes for its shadow")
        qemu_cannot_run("qemu-user's own address space counts against the limit")
        name = FILLER * 40  # FILLER is 1 MiB
        body = gzip_bulk(b'{"status":"ok","data":{"domains":["', b'"]}}', mib=40)
        listed = b"ok\nProvisioned domains:\n- " + name + b"\n"
        outcomes = set()
        for limit_mib in range(80, 201, 10):
            with self.subTest(limit_mib=limit_mib):
                with Broker([Step(200, body, [("Content-Encoding", "gzip")])]) as broker:
                    run = run_tool(["provision"], env=broker_env(broker.url(), timeout="30"),
                                   timeout=40, address_space=limit_mib * MIB)
                if run.code == 0:
                    self.assertEqual(run.stdout, listed, brief(run))
                    outcomes.add("listed")
                else:
                    self.assertEqual(run.code, 1, brief(run))
                    self.assertEqual(run.stdout, b"", brief(run))
                    self.assertEqual(run.stderr, b"broker call failed: out of memory\n")
                    outcomes.add("out of memory")
        # The limits must span both outcomes, or the test shows nothing.
        self.assertEqual(outcomes, {"listed", "out of memory"})
