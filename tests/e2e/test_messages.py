"""The failure lines an operator meets most often, each asserted whole: refused keys,
certificate causes, an unknown host, a refused connection and the time limit. The
troubleshooting table of docs/troubleshooting.md names these cases (tests/docs checks that it
quotes them exactly)."""

import unittest

from support.harness import (Broker, shared_certs, Step, ToolTestCase, broker_env, dead_port, run_tool,
                     windows_cannot)

PRESENT = ["present", "_acme-challenge.example.com", "token"]
# The cause words of name resolution, connecting and certificate checks are the
# system's and OpenSSL's; a Windows build words some of them its own way.
SYSTEM_WORDING = "the cause is worded by the system, and Windows words it its own way"


def post_failure(url):
    return f'broker call failed: http post: Post "{url}": '


class RefusedKeyTest(ToolTestCase):

    def test_broker_refuses_the_key(self):
        cases = [
            # (status, body, message)
            (401, b'{"status":"error","error":"invalid API key"}',
             "broker call failed: status 401: invalid API key"),
            (401, b"", "broker call failed: status 401"),
            (403, b'{"status":"error","error":"domain not allowed for this key"}',
             "broker call failed: status 403: domain not allowed for this key"),
            (403, b"<html>Forbidden</html>", "broker call failed: status 403"),
        ]
        for status, body, message in cases:
            with self.subTest(status=status, body=body), Broker([Step(status, body)]) as broker:
                run = run_tool(PRESENT, env=broker_env(broker.url()))
                self.assertFailure(run, message)
                self.assertEqual(run.log_events()[1]["http_status"], status)


class CertificateCauseTest(ToolTestCase):

    def test_each_verification_cause(self):
        cases = [
            # (certificate, host in the URL, trust the test CA, cause)
            ("server", "127.0.0.1", False, "unable to get local issuer certificate"),
            ("selfsigned", "127.0.0.1", True, "self-signed certificate"),
            ("expired", "127.0.0.1", True, "certificate has expired"),
            ("otherhost", "localhost", True, "hostname mismatch"),
            ("otherhost", "127.0.0.1", True, "IP address mismatch"),
        ]
        for cert, host, trusted, cause in cases:
            with self.subTest(cert=cert, host=host, trusted=trusted):
                if not trusted:
                    windows_cannot(self, "without SSL_CERT_FILE Windows' chain engine decides, "
                                         "in its own words")
                extra = {"SSL_CERT_FILE": shared_certs().path("ca")} if trusted else {}
                with Broker([Step.ok()], tls=shared_certs().server_context(cert)) as broker:
                    run = run_tool(PRESENT, env=broker_env(broker.url(host=host), **extra))
                    broker.settle()
                    self.assertFailure(run, post_failure(broker.url("/v1/acme/present", host=host))
                                       + "tls: failed to verify certificate: " + cause)
                    self.assertEqual(broker.requests, [])


class UnreachableBrokerTest(ToolTestCase):

    def test_unknown_host(self):
        windows_cannot(self, SYSTEM_WORDING)
        # The resolver refuses a label longer than 63 bytes without asking any server, and
        # answers as for a name that the DNS does not know: no traffic leaves the machine.
        host = "b" * 64 + ".example"
        run = run_tool(PRESENT, env=broker_env(f"http://{host}:8080"))
        self.assertFailure(run, post_failure(f"http://{host}:8080/v1/acme/present")
                           + f"dial tcp: lookup {host}: no such host")

    def test_connection_refused(self):
        windows_cannot(self, SYSTEM_WORDING)
        port = dead_port()
        run = run_tool(PRESENT, env=broker_env(f"http://127.0.0.1:{port}"))
        self.assertFailure(run, post_failure(f"http://127.0.0.1:{port}/v1/acme/present")
                           + f"dial tcp 127.0.0.1:{port}: connect: connection refused")

    def test_time_limit(self):
        with Broker([Step.hang()]) as broker:
            run = run_tool(PRESENT, env=broker_env(broker.url(), timeout="1"))
        self.assertFailure(run, post_failure(broker.url("/v1/acme/present"))
                           + "context deadline exceeded "
                             "(Client.Timeout exceeded while awaiting headers)")
        self.assertLess(run.elapsed, 2.5, run.describe())


if __name__ == "__main__":
    unittest.main()
