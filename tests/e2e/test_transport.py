"""Exchanges that end without a final response, and request URLs that do not parse."""

import unittest

from support.harness import Broker, Step, ToolTestCase, broker_env, dead_port, in_parallel, run_tool

PRESENT = ["present", "_acme-challenge.example.com", "token"]
TIMEOUT_CAUSE = "Client.Timeout exceeded while awaiting headers"


def post_failure(url):
    return f'broker call failed: http post: Post "{url}": '


class NoResponseTest(ToolTestCase):

    def test_connection_refused(self):
        url = f"http://127.0.0.1:{dead_port()}"
        run = run_tool(PRESENT, env=broker_env(url))
        self.assertFailureStartsWith(run, post_failure(url + "/v1/acme/present"))

    def test_password_is_masked_in_messages_and_log(self):
        port = dead_port()
        masked_dead = f"http://user:***@127.0.0.1:{port}/v1/acme/present"
        unparsable = ("broker call failed: build request: parse "
                      '"http://user:***@127.0.0.1:8080/v1/acme/present": '
                      'invalid port ":***" after host')
        cases = [
            # (name, broker URL, message prefix, URL in both log lines)
            ("transport failure", f"http://user:pw-s3cret@127.0.0.1:{port}",
             post_failure(masked_dead), masked_dead),
            ("parse failure", "http://user:pw-s3cret@127.0.0.1:8x0",
             'broker call failed: build request: parse '
             '"http://user:***@127.0.0.1:8x0/v1/acme/present": ',
             "http://user:***@127.0.0.1:8x0/v1/acme/present"),
            # A password with a character that ends the authority breaks the URL; it is
            # hidden all the same, and so is the part of it that the cause quotes.
            ("'?' in the password", "http://user:pw?s3cret@127.0.0.1:8080", unparsable,
             "http://user:***@127.0.0.1:8080/v1/acme/present"),
            ("'/' in the password", "http://user:pw/s3cret@127.0.0.1:8080", unparsable,
             "http://user:***@127.0.0.1:8080/v1/acme/present"),
            ("'#' in the password", "http://user:pw#s3cret@127.0.0.1:8080", unparsable,
             "http://user:***@127.0.0.1:8080/v1/acme/present"),
        ]
        # A password typed with "#", "?" or "/" unescaped may still parse, as host
        # "localhost" and port PORT: the "@" after the authority shows that the rest may
        # be a password, and it is hidden back to the first ":".
        mistyped = "http://localhost:***@127.0.0.1:1/v1/acme/present"
        for separator in "#?/":
            cases.append((f"password mistyped with {separator!r}",
                          f"http://localhost:{port}{separator}s3cret@127.0.0.1:1",
                          post_failure(mistyped), mistyped))
        for name, url, prefix, logged in cases:
            with self.subTest(name):
                run = run_tool(PRESENT, env=broker_env(url))
                message = self.assertFailureStartsWith(run, prefix)
                start, error = run.log_events()
                self.assertEqual((start["url"], error["url"]), (logged, logged))
                self.assertEqual(error["error"], message[len("broker call failed: "):])
                secrets = [b"pw", b"s3cret"]
                if name.startswith("password mistyped"):
                    # The port "localhost" was read with is the start of the password:
                    # the connection's cause must not name it either.
                    secrets.append(b":%d" % port)
                for secret in secrets:
                    self.assertNotIn(secret, run.stderr)
                    self.assertNotIn(secret, run.log_bytes)

    def test_requests_that_are_never_sent(self):
        with Broker() as broker:
            authority = f"127.0.0.1:{broker.port}"
            cases = [
                # (name, broker URL, message prefix)
                ("unsupported scheme", f"ftp://{authority}",
                 post_failure(f"ftp://{authority}/v1/acme/present")),
                ("no scheme, with authority", f"//{authority}",
                 post_failure(f"//{authority}/v1/acme/present")),
                ("no scheme", "127.0.0.1/api", post_failure("127.0.0.1/api/v1/acme/present")),
                ("no scheme, with a port", authority,
                 f'broker call failed: build request: parse "{authority}/v1/acme/present": '
                 f'first path segment in URL cannot contain colon'),
                ("no host", "http:///api",
                 post_failure("http:///api/v1/acme/present") + "http: no Host in request URL"),
                ("invalid percent escape", f"http://{authority}/a%zz",
                 f'broker call failed: build request: parse '
                 f'"http://{authority}/a%zz/v1/acme/present": '),
                ("malformed port", "http://127.0.0.1:8x0",
                 'broker call failed: build request: parse '
                 '"http://127.0.0.1:8x0/v1/acme/present": '),
                ("port out of range", "http://127.0.0.1:65536",
                 post_failure("http://127.0.0.1:65536/v1/acme/present") +
                 "dial tcp: address 65536: invalid port"),
                ("port out of range, leading zeros", "http://127.0.0.1:0099999",
                 post_failure("http://127.0.0.1:0099999/v1/acme/present") +
                 "dial tcp: address 0099999: invalid port"),
                ("control character", f"http://{authority}/a\x01b",
                 f'broker call failed: build request: parse '
                 f'"http://{authority}/a\\x01b/v1/acme/present": '),
            ]
            # Brackets hold an IPv6 address, with a zone of A-Z a-z 0-9 - . _ ~ at most:
            # a name or an IPv4 address in them would be looked up and reach this broker.
            for host in ("[localhost]", "[127.0.0.1]", "[127.0.0.1%25%00.localhost]",
                         "[evil%25%00.localhost]", "[::1%25]", "[::1%25a%20b]",
                         "[x%25%0d%0aInjected:%20line]"):
                url = f"http://{host}:{broker.port}/v1/acme/present"
                cases.append((f"bracketed host {host}", f"http://{host}:{broker.port}",
                              f'broker call failed: build request: parse "{url}": '
                              f'invalid IPv6 address "{host}" in host'))
            for name, url, prefix in cases:
                with self.subTest(name):
                    self.assertFailureStartsWith(run_tool(PRESENT, env=broker_env(url)), prefix)
            self.assertNoTraffic(broker)

    def test_bracketed_zone_with_line_breaks_stays_on_one_line(self):
        run = run_tool(PRESENT, env=broker_env("http://[x%25%0d%0aInjected:%20line]:1"))
        self.assertFailure(run, 'broker call failed: build request: parse '
                                '"http://[x%25%0d%0aInjected:%20line]:1/v1/acme/present": '
                                'invalid IPv6 address "[x%25%0d%0aInjected:%20line]" in host')
        self.assertNotIn(b"\r", run.stderr + run.log_bytes)

    def test_api_key_with_control_character_is_refused_before_sending(self):
        keys = ["Qz7w\x01Vx9k-secret", "Qz7w\x7fVx9k-secret", "Qz7w\nVx9k-secret",
                "Qz7w\rVx9k-secret", "Qz7w\x1fVx9k-secret"]
        with Broker() as broker:
            prefix = post_failure(broker.url("/v1/acme/present"))
            for key in keys:
                with self.subTest(key=key):
                    run = run_tool(PRESENT, env=broker_env(broker.url(), key=key))
                    message = self.assertFailureStartsWith(run, prefix)
                    self.assertIn("X-Api-Key", message)
                    self.assertNotIn("Qz7w", message)
                    self.assertNotIn("Vx9k", message)
            self.assertNoTraffic(broker)

    def test_answers_that_are_not_http(self):
        cases = [
            ("closed without answer", Step.close()),
            ("reset without answer", Step.reset()),
            ("garbage", Step.raw(b"NOT HTTP AT ALL\r\n\r\n")),
            ("status code not a number", Step.raw(b"HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n")),
            ("status line cut short", Step.raw(b"HTTP/1.1 20")),
        ]
        for name, step in cases:
            with self.subTest(name), Broker([step]) as broker:
                run = run_tool(PRESENT, env=broker_env(broker.url()))
                self.assertFailureStartsWith(run, post_failure(broker.url("/v1/acme/present")))
                self.assertEqual(len(broker.requests), 1)

    def test_time_limit_before_the_headers(self):
        cases = [
            ("never answers", Step.hang()),
            ("status line too late", Step.ok(delay=3.0)),
        ]

        def attempt(step):
            with Broker([step]) as broker:
                return broker.url("/v1/acme/present"), run_tool(
                    PRESENT, env=broker_env(broker.url(), timeout="1"))

        outcomes = in_parallel(*[lambda step=step: attempt(step) for _, step in cases])
        for (name, _), (url, run) in zip(cases, outcomes):
            with self.subTest(name):
                message = self.assertFailureStartsWith(run, post_failure(url))
                self.assertIn(TIMEOUT_CAUSE, message)
                self.assertGreaterEqual(run.elapsed, 0.9, run.describe())
                self.assertLess(run.elapsed, 2.5, run.describe())


class LongHeaderTest(ToolTestCase):

    def test_header_values_of_64_kib_and_more_are_sent_exactly(self):
        long_key = "k3y-long-" + "x" * 70_000
        long_path = "/v1/acme/present/" + "p" * (64 * 1024)
        cases = [
            # (name, API key, script, index of the request to check, header, value or None
            #  for the broker URL + long_path)
            ("70 KB API key", long_key, [Step.ok()], 0, "X-Api-Key", long_key),
            ("Referer of a 64 KiB URL", None,
             [Step.redirect(308, long_path), Step.redirect(307, "/v1/acme/present"), Step.ok()],
             2, "Referer", None),
        ]
        for name, key, script, index, header, value in cases:
            with self.subTest(name), Broker(script) as broker:
                env = broker_env(broker.url(), **({"key": key} if key else {}))
                self.assertOk(run_tool(PRESENT, env=env))
                request = broker.requests[index]
                want = value if value is not None else broker.url(long_path)
                self.assertEqual(request.header_values(header), [want])
                self.assertEqual(request.body, b'{"fqdn":"_acme-challenge.example.com",'
                                               b'"value":"token"}')


if __name__ == "__main__":
    unittest.main()
