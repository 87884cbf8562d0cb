"""HTTPS brokers: certificate verification, the trust store from SSL_CERT_FILE, and
DNS_KESTRAN_INSECURE_SKIP_VERIFY."""

import os
import shutil
import subprocess
import tempfile
import unittest

from harness import Broker, shared_certs, Step, ToolTestCase, broker_env, dead_port, run_tool

PRESENT = ["present", "_acme-challenge.example.com", "token"]

class TLSTest(ToolTestCase):

    def run_https(self, cert="server", host="127.0.0.1", **env):
        """present against an HTTPS broker serving `cert`; returns (run, broker)."""
        with Broker([Step.ok()], tls=shared_certs().server_context(cert)) as broker:
            run = run_tool(PRESENT, env=broker_env(broker.url(host=host), **env))
            broker.settle()
        return run, broker

    def assertVerificationFailed(self, run, broker, host):
        url = broker.url("/v1/acme/present", host=host)
        self.assertFailureStartsWith(run, f'broker call failed: http post: Post "{url}": ')
        self.assertEqual(broker.requests, [])

    def test_platform_roots_do_not_trust_the_test_ca(self):
        for host in ("127.0.0.1", "localhost"):
            with self.subTest(host=host):
                run, broker = self.run_https(host=host)
                self.assertVerificationFailed(run, broker, host)

    def test_trusted_ca_from_ssl_cert_file(self):
        for host in ("127.0.0.1", "localhost"):
            with self.subTest(host=host):
                run, broker = self.run_https(host=host, SSL_CERT_FILE=shared_certs().path("ca"))
                self.assertOk(run)
                (request,) = broker.requests
                self.assertEqual(request.head.split(b"\r\n")[:2],
                                 [b"POST /v1/acme/present HTTP/1.1",
                                  f"Host: {host}:{broker.port}".encode()])
                # HTTP/2 is never asked for, although the broker offers it.
                self.assertIn(request.alpn, (None, "http/1.1"))

    def test_trusted_ca_from_a_hashed_ssl_cert_dir(self):
        directory = tempfile.mkdtemp(prefix="dns-helper-e2e-certdir-")
        self.addCleanup(shutil.rmtree, directory, True)
        subject_hash = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", shared_certs().path("ca")],
                                      check=True, capture_output=True, text=True).stdout.strip()
        shutil.copy(shared_certs().path("ca"), os.path.join(directory, subject_hash + ".0"))
        run, broker = self.run_https(SSL_CERT_DIR=directory)
        self.assertOk(run)
        self.assertEqual(len(broker.requests), 1)

    def test_proxy_variables_are_ignored(self):
        proxy = f"http://127.0.0.1:{dead_port()}"
        proxies = {name: proxy for name in ["HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"]}
        run, broker = self.run_https(SSL_CERT_FILE=shared_certs().path("ca"), **proxies)
        self.assertOk(run)
        self.assertEqual(len(broker.requests), 1)

    def test_certificate_faults_fail_even_with_the_ca_trusted(self):
        for cert in ("otherhost", "expired", "selfsigned"):
            with self.subTest(cert=cert):
                run, broker = self.run_https(cert, SSL_CERT_FILE=shared_certs().path("ca"))
                self.assertVerificationFailed(run, broker, "127.0.0.1")

    def test_skip_verify_accepts_any_certificate(self):
        cases = [("otherhost", "true"), ("expired", " TRUE "), ("selfsigned", "On"),
                 ("server", "1"), ("selfsigned", "\tyes\n"), ("expired", "Y")]
        for cert, flag in cases:
            with self.subTest(cert=cert, flag=flag):
                run, broker = self.run_https(cert, DNS_KESTRAN_INSECURE_SKIP_VERIFY=flag)
                self.assertOk(run)
                self.assertEqual(len(broker.requests), 1)

    def test_other_flag_words_keep_verification_on(self):
        for flag in ("enabled", "t", "2", "false", "OFF", "", "   "):
            with self.subTest(flag=flag):
                run, broker = self.run_https("selfsigned", DNS_KESTRAN_INSECURE_SKIP_VERIFY=flag)
                self.assertVerificationFailed(run, broker, "127.0.0.1")


if __name__ == "__main__":
    unittest.main()
