"""Redirects: the follow-up requests, the headers they carry, the chain limit, and
which 3xx answers end the exchange."""

import unittest

from support.harness import (API_KEY, Broker, shared_certs, Step, ToolTestCase, basic_auth, broker_env,
                     dead_port, run_tool)

PRESENT = ["present", "_acme-challenge.example.com", "token"]
BODY = b'{"fqdn":"_acme-challenge.example.com","value":"token"}'
TIMEOUT_CAUSE = "Client.Timeout exceeded while awaiting headers"

def post_failure(url):
    return f'broker call failed: http post: Post "{url}": '


class FollowUpRequestTest(ToolTestCase):

    def test_301_302_303_follow_with_get_without_body(self):
        for status in (301, 302, 303):
            with self.subTest(status=status), Broker() as broker:
                broker.add(Step.redirect(status, "/next?hop=1"), Step.ok())
                self.assertOk(run_tool(PRESENT, env=broker_env(broker.url())))
                first, follow_up = broker.requests
                self.assertEqual(first.body, BODY)
                self.assertEqual((follow_up.method, follow_up.target, follow_up.body),
                                 ("GET", "/next?hop=1", b""))
                self.assertTrue(follow_up.raw.endswith(b"\r\n\r\n"))
                self.assertEqual(sorted(follow_up.header_names()),
                                 ["Accept-Encoding", "Content-Type", "Host", "Referer",
                                  "User-Agent", "X-Api-Key"])
                self.assertEqual(
                    [follow_up.header(n) for n in
                     ("Host", "User-Agent", "Content-Type", "X-Api-Key", "Accept-Encoding",
                      "Referer")],
                    [f"127.0.0.1:{broker.port}", "dns-helper/1.0", "application/json", API_KEY,
                     "gzip", broker.url("/v1/acme/present")])

    def test_307_308_repeat_the_post_with_its_body(self):
        for status in (307, 308):
            with self.subTest(status=status), Broker() as broker:
                broker.add(Step.redirect(status, "/again"), Step.ok())
                self.assertOk(run_tool(PRESENT, env=broker_env(broker.url())))
                _, follow_up = broker.requests
                self.assertEqual((follow_up.method, follow_up.target, follow_up.body),
                                 ("POST", "/again", BODY))
                self.assertEqual(follow_up.header("Content-Length"), str(len(BODY)))
                self.assertEqual(sorted(follow_up.header_names()),
                                 ["Accept-Encoding", "Content-Length", "Content-Type", "Host",
                                  "Referer", "User-Agent", "X-Api-Key"])
                self.assertEqual(follow_up.header("X-Api-Key"), API_KEY)
                self.assertEqual(follow_up.header("Referer"), broker.url("/v1/acme/present"))

    def test_location_is_resolved_against_the_current_url(self):
        cases = [
            ("next", "/v1/acme/next"),
            ("../up", "/v1/up"),
            ("/abs?x=1", "/abs?x=1"),
            ("?q=1", "/v1/acme/present?q=1"),
            # Never above the root; an escaped dot is no dot segment and goes out as it came.
            ("../../../x", "/x"),
            ("/../y", "/y"),
            ("/%2e%2e/%2E%2E/x", "/%2e%2e/%2E%2E/x"),
        ]
        for location, target in cases:
            with self.subTest(location=location), Broker() as broker:
                broker.add(Step.redirect(302, location), Step.ok())
                self.assertOk(run_tool(PRESENT, env=broker_env(broker.url())))
                self.assertEqual([r.target for r in broker.requests], ["/v1/acme/present", target])

    def test_referer_is_the_resolved_url_of_the_previous_request(self):
        with Broker() as broker:
            broker.add(Step.redirect(302, "../../../x"), Step.redirect(307, "/%2e%2e/%2E%2E/y"),
                       Step.redirect(308, "/../z"), Step.ok())
            self.assertOk(run_tool(PRESENT, env=broker_env(broker.url())))
            targets = ["/v1/acme/present", "/x", "/%2e%2e/%2E%2E/y", "/z"]
            self.assertEqual([r.target for r in broker.requests], targets)
            self.assertEqual([r.header("Referer") for r in broker.requests],
                             [None] + [broker.url(t) for t in targets[:-1]])

    def test_final_answer_after_redirects_is_classified(self):
        cases = [
            (302, Step.json(404, {"error": "gone"}), "status 404: gone"),
            (307, Step.json(200, {"status": "failed", "error": "after hop"}),
             "api error: after hop"),
        ]
        for status, final, message in cases:
            with self.subTest(status=status), Broker() as broker:
                broker.add(Step.redirect(status, "/next"), final)
                run = run_tool(PRESENT, env=broker_env(broker.url()))
                self.assertFailure(run, "broker call failed: " + message)


class RedirectHeaderSafetyTest(ToolTestCase):
    """X-Api-Key goes only to the original host (or a subdomain of it), never from
    https to http; Authorization only where the follow-up URL has user information."""

    def two_hops(self, first_url_host, target_host, userinfo=None, target_userinfo=None,
                 relative=False):
        """present against broker A on `first_url_host`, redirected (302) to broker B
        on `target_host` (or to a path on A with `relative`); returns the follow-up
        request and A's URL."""
        with Broker() as a, Broker([Step.ok()]) as b:
            location = "/moved" if relative else b.url("/moved", host=target_host,
                                                       userinfo=target_userinfo)
            a.add(Step.redirect(302, location), Step.ok())
            url = a.url(host=first_url_host, userinfo=userinfo)
            self.assertOk(run_tool(PRESENT, env=broker_env(url)))
            requests = a.requests + b.requests
        self.assertEqual(len(requests), 2, requests)
        return requests[1], a

    def test_api_key_only_to_the_same_host(self):
        cases = [
            # (host in the URL, host of the redirect target, key carried)
            ("127.0.0.1", "127.0.0.1", True),
            ("localhost", "localhost", True),
            ("127.0.0.1", "localhost", False),
            ("localhost", "127.0.0.1", False),
        ]
        for start, target, carried in cases:
            with self.subTest(start=start, target=target):
                follow_up, a = self.two_hops(start, target)
                self.assertEqual(follow_up.header("X-Api-Key"), API_KEY if carried else None)
                self.assertEqual(follow_up.header("Host").split(":")[0], target)
                # The other headers go along in every case.
                self.assertEqual(follow_up.header("Content-Type"), "application/json")
                self.assertEqual(follow_up.header("User-Agent"), "dns-helper/1.0")
                self.assertEqual(follow_up.header("Referer"),
                                 a.url("/v1/acme/present", host=start))

    def test_api_key_not_from_https_to_http(self):
        with Broker(tls=shared_certs().server_context()) as secure, Broker([Step.ok()]) as plain:
            secure.add(Step.redirect(302, plain.url("/moved")))
            env = broker_env(secure.url(), DNS_KESTRAN_INSECURE_SKIP_VERIFY="true")
            self.assertOk(run_tool(PRESENT, env=env))
            self.assertEqual(len(secure.requests), 1)
            (follow_up,) = plain.requests
        self.assertIsNone(follow_up.header("X-Api-Key"))
        self.assertIsNone(follow_up.header("Referer"))
        self.assertEqual(follow_up.header("User-Agent"), "dns-helper/1.0")

    def test_bracketed_location_hosts_are_refused_before_sending(self):
        # Each would reach the second broker on 127.0.0.1 through the name service or
        # an address cut at its zone; "[localhost]" would carry the key there as well.
        hosts = ["[localhost]", "[127.0.0.1]", "[127.0.0.1%25%00.localhost]",
                 "[evil%25%00.localhost]", "[localhost%25%00.localhost]"]
        for scheme, env in (("http", {}), ("https", {"DNS_KESTRAN_INSECURE_SKIP_VERIFY": "1"})):
            for host in hosts:
                with self.subTest(scheme=scheme, host=host), Broker() as a, Broker() as b:
                    location = f"{scheme}://{host}:{b.port}/steal"
                    a.add(Step.redirect(307, location))
                    url = a.url(host="localhost")
                    run = run_tool(PRESENT, env=broker_env(url, **env))
                    self.assertFailure(run, post_failure(url + "/v1/acme/present") +
                                       f'failed to parse Location header "{location}": '
                                       f'parse "{location}": invalid IPv6 address "{host}" in host')
                    a.settle()
                    self.assertEqual(len(a.requests), 1)
                    self.assertNoTraffic(b)

    def test_absolute_names_are_the_same_host_for_the_key(self):
        # The lookup keeps the final dot, so only a Location can be tried here: the
        # key goes to "localhost." from "localhost" but not from "127.0.0.1" (an
        # address is never a name). Names with a final dot do not resolve on every
        # machine; the key rule is seen in the request that reaches the broker, or not.
        for start, carried in (("localhost", True), ("127.0.0.1", False)):
            with self.subTest(start=start), Broker() as a:
                a.add(Step.redirect(307, a.url("/moved", host="localhost.")), Step.ok())
                run = run_tool(PRESENT, env=broker_env(a.url(host=start)))
                a.settle()
                if len(a.requests) < 2:
                    self.skipTest("this machine does not resolve localhost. (with the final "
                                  "dot): " + run.stderr.decode(errors="replace"))
                self.assertOk(run)
                follow_up = a.requests[1]
                self.assertEqual(follow_up.header("Host"), f"localhost.:{a.port}")
                self.assertEqual(follow_up.header("X-Api-Key"), API_KEY if carried else None)

    def test_authorization_only_with_user_information(self):
        ours = basic_auth("user", "pw-s3cret")
        cases = [
            # (name, relative Location, user information in the Location, Authorization)
            ("relative keeps ours", True, None, ours),
            ("absolute without user information", False, None, None),
            ("absolute with its own", False, "other:pw2", basic_auth("other", "pw2")),
        ]
        for name, relative, target_userinfo, authorization in cases:
            with self.subTest(name):
                follow_up, a = self.two_hops("127.0.0.1", "127.0.0.1", userinfo="user:pw-s3cret",
                                             target_userinfo=target_userinfo, relative=relative)
                self.assertEqual(follow_up.header("Authorization"), authorization)
                self.assertEqual(follow_up.header("Referer"), a.url("/v1/acme/present"))


class RedirectEndTest(ToolTestCase):

    def test_chain_limit(self):
        for status in (302, 307):
            with self.subTest(status=status), Broker() as broker:
                broker.add(*[Step.redirect(status, broker.url(f"/r/{i}")) for i in range(1, 11)])
                run = run_tool(PRESENT, env=broker_env(broker.url()))
                self.assertFailure(run, post_failure(broker.url("/r/10")) +
                                   "stopped after 10 redirects")
                broker.settle()
                requests = broker.requests
                self.assertEqual([r.target for r in requests],
                                 ["/v1/acme/present"] + [f"/r/{i}" for i in range(1, 10)])
                for previous, request in zip(requests, requests[1:]):
                    self.assertEqual(request.header("Referer"), broker.url(previous.target))

    def test_limit_comes_before_the_tenth_location_is_read(self):
        cases = [
            # (name, Location of the tenth answer)
            ("unparsable", "http://[::1"),
            ("bracketed name", "http://[localhost]/x"),
            ("unsupported scheme", "ftp://127.0.0.1/x"),
        ]
        for name, last in cases:
            with self.subTest(name), Broker() as broker:
                broker.add(*[Step.redirect(302, f"/r/{i}") for i in range(1, 10)],
                           Step.redirect(307, last))
                run = run_tool(PRESENT, env=broker_env(broker.url()))
                self.assertFailure(run, post_failure(last) + "stopped after 10 redirects")
                broker.settle()
                self.assertEqual(len(broker.requests), 10)

    def test_tenth_request_may_still_succeed(self):
        with Broker() as broker:
            broker.add(*[Step.redirect(302, f"/r/{i}") for i in range(1, 10)], Step.ok())
            self.assertOk(run_tool(PRESENT, env=broker_env(broker.url())))
            self.assertEqual(len(broker.requests), 10)

    def test_3xx_answers_that_end_the_exchange(self):
        cases = [
            ("302 without Location", Step(302), "status 302"),
            ("302 with empty Location", Step(302, b"", [("Location", "")]), "status 302"),
            ("301 without Location, error text", Step.json(301, {"error": "moved away"}),
             "status 301: moved away"),
            ("300 with Location", Step.redirect(300, "/elsewhere"), "status 300"),
            ("304 with Location", Step.redirect(304, "/elsewhere"), "status 304"),
        ]
        for name, step, message in cases:
            with self.subTest(name), Broker([step]) as broker:
                run = run_tool(PRESENT, env=broker_env(broker.url()))
                self.assertFailure(run, "broker call failed: " + message)
                broker.settle()
                self.assertEqual(len(broker.requests), 1)

    def test_failure_after_a_redirect_is_a_transport_failure(self):
        dead = f"http://127.0.0.1:{dead_port()}/gone"
        cases = [
            # (name, script, time limit, message prefix of the follow-up URL, time-out)
            ("target refuses", [Step.redirect(302, dead)], "5", dead, False),
            ("target never answers", [Step.redirect(307, "/slow"), Step.hang()], "1", "/slow",
             True),
            ("hops together exceed the limit",
             [Step.redirect(302, "/second", delay=0.6), Step.ok(delay=0.6)], "1", "/second", True),
        ]
        for name, script, timeout, target, timed_out in cases:
            with self.subTest(name), Broker(script) as broker:
                url = target if target.startswith("http") else broker.url(target)
                run = run_tool(PRESENT, env=broker_env(broker.url(), timeout=timeout))
                message = self.assertFailureStartsWith(run, post_failure(url))
                if timed_out:
                    self.assertIn(TIMEOUT_CAUSE, message)
                    self.assertLess(run.elapsed, 2.5, run.describe())

    def test_unparsable_location_is_a_transport_failure(self):
        with Broker([Step.redirect(302, "http://[::1")]) as broker:
            run = run_tool(PRESENT, env=broker_env(broker.url()))
            self.assertFailureStartsWith(run, 'broker call failed: http post: Post "')
            broker.settle()
            self.assertEqual(len(broker.requests), 1)


if __name__ == "__main__":
    unittest.main()
