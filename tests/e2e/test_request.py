"""The request as the broker receives it, byte for byte."""

import unittest

from support.harness import (API_KEY, Broker, Step, ToolTestCase, basic_auth, broker_env, dead_port,
                     run_tool)


def expected_head(target, host, length, authorization=None, key=API_KEY):
    lines = [f"POST {target} HTTP/1.1", f"Host: {host}", "User-Agent: dns-helper/1.0",
             f"Content-Length: {length}"]
    if authorization is not None:
        lines.append(f"Authorization: {authorization}")
    lines += ["Content-Type: application/json", f"X-Api-Key: {key}", "Accept-Encoding: gzip"]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


class RequestBytesTest(ToolTestCase):

    def exchange(self, args, url_suffix="", userinfo=None, **env):
        """Runs `args` against a broker that answers ok; returns (broker, request)."""
        with Broker([Step.ok()]) as broker:
            url = broker.url(url_suffix, userinfo=userinfo)
            self.assertOk(run_tool(args, env=broker_env(url, **env)))
        self.assertEqual(len(broker.requests), 1, broker.requests)
        self.assertEqual(len(broker.connections), 1)
        return broker, broker.requests[0]

    def test_each_command_sends_one_post(self):
        cases = [
            (["present", "_acme-challenge.Example.COM.", "  tok en value  "], "/v1/acme/present",
             b'{"fqdn":"_acme-challenge.Example.COM.","value":"tok en value"}'),
            (["cleanup", "  _acme-challenge.x.org\t", "\u3000v\u00a0"], "/v1/acme/cleanup",
             b'{"fqdn":"_acme-challenge.x.org","value":"v"}'),
            (["provision"], "/v1/dns/provision", b""),
        ]
        for args, target, body in cases:
            with self.subTest(args=args):
                broker, request = self.exchange(args)
                head = expected_head(target, f"127.0.0.1:{broker.port}", len(body))
                self.assertEqual(request.raw, head + body)

    def test_body_escaping(self):
        cases = [
            # (fqdn, value, body as sent)
            ("a<b>.example", "x&y", rb'{"fqdn":"a\u003cb\u003e.example","value":"x\u0026y"}'),
            ("q.example", 'say "hi" \\ now', rb'{"fqdn":"q.example","value":"say \"hi\" \\ now"}'),
            ("c.example", "a\tb\x01c\x1fd\x7fe\x08f\x0cg\nh\ri",
             b'{"fqdn":"c.example","value":"a\\tb\\u0001c\\u001fd\x7fe\\bf\\fg\\nh\\ri"}'),
            ("s.example", "a\u2028b\u2029c", rb'{"fqdn":"s.example","value":"a\u2028b\u2029c"}'),
            ("u.example", "\u00e9\u65e5/\U0001F600",
             '{"fqdn":"u.example","value":"\u00e9\u65e5/\U0001F600"}'.encode()),
            (b"b\xffd.example", b"x\xfey\xc0\xafz",
             rb'{"fqdn":"b\ufffdd.example","value":"x\ufffdy\ufffd\ufffdz"}'),
            ("t.example", b"s\xed\xa0\x80t\xe2\x82z",
             rb'{"fqdn":"t.example","value":"s\ufffd\ufffd\ufffdt\ufffd\ufffdz"}'),
        ]
        for fqdn, value, body in cases:
            with self.subTest(fqdn=fqdn, value=value):
                broker, request = self.exchange(["present", fqdn, value])
                head = expected_head("/v1/acme/present", f"127.0.0.1:{broker.port}", len(body))
                self.assertEqual(request.raw, head + body)

    def test_url_forms(self):
        cases = [
            # (name, path and query after the authority, user information, target, Authorization)
            ("path prefix", "/api/v2", None, "/api/v2/v1/dns/provision", None),
            ("escaped prefix", "/caf%C3%A9", None, "/caf%C3%A9/v1/dns/provision", None),
            ("query", "/base?tenant=7", None, "/base?tenant=7/v1/dns/provision", None),
            ("query without path", "?x=1", None, "/?x=1/v1/dns/provision", None),
            ("user and password", "", "user:s3cret", "/v1/dns/provision",
             basic_auth("user", "s3cret")),
            ("escaped user information", "/p", "us%40er:p%3Ass%20w", "/p/v1/dns/provision",
             basic_auth("us@er", "p:ss w")),
            ("user without password", "", "onlyuser", "/v1/dns/provision",
             basic_auth("onlyuser", "")),
        ]
        for name, suffix, userinfo, target, authorization in cases:
            with self.subTest(name):
                broker, request = self.exchange(["provision"], suffix, userinfo=userinfo)
                self.assertEqual(
                    request.raw,
                    expected_head(target, f"127.0.0.1:{broker.port}", 0, authorization))

    def test_port_with_leading_zeros(self):
        with Broker([Step.ok()]) as broker:
            url = f"http://127.0.0.1:000{broker.port}/base"
            self.assertOk(run_tool(["provision"], env=broker_env(url)))
        (request,) = broker.requests
        # The Host header names the port as the URL writes it.
        self.assertEqual(request.raw, expected_head("/base/v1/dns/provision",
                                                    f"127.0.0.1:000{broker.port}", 0))

    def test_proxy_variables_are_ignored(self):
        proxy = f"http://127.0.0.1:{dead_port()}"
        proxies = {name: proxy for name in
                   ["HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                    "all_proxy"]}
        broker, request = self.exchange(["present", "_acme-challenge.example.com", "v"], **proxies)
        self.assertEqual(request.target, "/v1/acme/present")
        self.assertEqual(request.header("Host"), f"127.0.0.1:{broker.port}")


if __name__ == "__main__":
    unittest.main()
