"""HTTPS brokers: certificate verification, the trust store from SSL_CERT_FILE, and
DNS_KESTRAN_INSECURE_SKIP_VERIFY."""

import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import unittest

from support.harness import (BIN, Broker, shared_certs, Step, ToolTestCase, broker_env, dead_port,
                     qemu_cannot_run, run_tool, unix_only, windows_cannot)

PRESENT = ["present", "_acme-challenge.example.com", "token"]


def ipv6_loopback_missing():
    """Why no broker can listen on [::1] here, or None when one can."""
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as sock:
            sock.bind(("::1", 0))
    except OSError as error:
        return f"no IPv6 loopback on this machine: {error}"
    return None


def subject_hash(cert_path):
    """The name under which OpenSSL looks a CA up in a hashed directory, less ".N"."""
    return subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", cert_path], check=True,
                          capture_output=True, text=True, timeout=60).stdout.strip()


# An OpenSSL provider module that only leaves a mark when a process loads it.
PROBE_PROVIDER = r"""
#include <fcntl.h>
#include <unistd.h>
int OSSL_provider_init(const void *handle, const void *in, const void **out, void **ctx) {
  (void)handle; (void)in; (void)out; (void)ctx;
  int fd = open(MARKER, O_WRONLY | O_CREAT, 0600);
  if (fd >= 0) close(fd);
  return 0;
}
"""


def links_shared_libcrypto(path):
    """True when the binary loads the system's libcrypto at run time (the .deb's build, or
    a sanitizer build), False when OpenSSL is linked into it."""
    dynamic = subprocess.run(["readelf", "-dW", path], check=True, capture_output=True, text=True,
                             timeout=60).stdout
    return "libcrypto.so" in dynamic


class TLSTest(ToolTestCase):

    def run_https(self, cert="server", host="127.0.0.1", broker_host="127.0.0.1", timeout="5",
                  context=None, **env):
        """present against an HTTPS broker on `broker_host` serving `cert` (or with the
        server `context` given), reached as `host`; returns (run, broker)."""
        with Broker([Step.ok()], tls=context or shared_certs().server_context(cert),
                    host=broker_host) as broker:
            run = run_tool(PRESENT, env=broker_env(broker.url(host=host), timeout=timeout, **env),
                           timeout=float(timeout) + 5)
            broker.settle()
        return run, broker

    def assertVerificationFailed(self, run, broker, host):
        url = broker.url("/v1/acme/present", host=host)
        self.assertFailureStartsWith(run, f'broker call failed: http post: Post "{url}": ')
        self.assertEqual(broker.requests, [])

    @unix_only("the Windows build never reads an OpenSSL configuration, and the probe module "
               "is a Linux shared object")
    def test_openssl_configuration_modules_load_only_with_a_shared_openssl(self):
        # A binary with its own OpenSSL must not load the modules a host configuration names:
        # they are built for the host's libcrypto and C library. The system's shared OpenSSL
        # (the .deb) reads the configuration as every other program of the system does.
        qemu_cannot_run("the probe module is built for this machine's architecture")
        work = tempfile.mkdtemp(prefix="dns-helper-openssl-conf-")
        self.addCleanup(shutil.rmtree, work, True)
        marker = os.path.join(work, "module-loaded")
        module = os.path.join(work, "probe.so")
        with open(os.path.join(work, "probe.c"), "w") as f:
            f.write(PROBE_PROVIDER)
        subprocess.run(["gcc", "-shared", "-fPIC", f'-DMARKER="{marker}"', "-o", module,
                        os.path.join(work, "probe.c")], check=True, timeout=120)
        conf = os.path.join(work, "openssl.cnf")
        with open(conf, "w") as f:
            f.write("openssl_conf = init\n[init]\nproviders = providers\n"
                    f"[providers]\nprobe = probe\n[probe]\nmodule = {module}\nactivate = 1\n")
        # Control: the machine's openssl command does load it, so the configuration works.
        subprocess.run(["openssl", "version"], env={**os.environ, "OPENSSL_CONF": conf},
                       capture_output=True, timeout=60)
        self.assertTrue(os.path.exists(marker), "the probe module does not load: the test proves nothing")
        os.unlink(marker)
        run, broker = self.run_https(SSL_CERT_FILE=shared_certs().path("ca"), OPENSSL_CONF=conf)
        shared = links_shared_libcrypto(BIN)
        self.assertEqual(os.path.exists(marker), shared,
                         "a binary with OpenSSL linked in loaded the configuration's module"
                         if not shared else "the system's OpenSSL no longer reads its configuration")

    def test_tls_below_1_2_is_refused(self):
        old = shared_certs().server_context()
        old.minimum_version = ssl.TLSVersion.TLSv1
        old.maximum_version = ssl.TLSVersion.TLSv1_1
        old.set_ciphers("DEFAULT:@SECLEVEL=0")
        run, broker = self.run_https(context=old, SSL_CERT_FILE=shared_certs().path("ca"))
        self.assertFailureStartsWith(run, 'broker call failed: http post: Post "https://127.0.0.1:')
        self.assertEqual(broker.requests, [])
        # The same broker at TLS 1.2 is reached.
        modern = shared_certs().server_context()
        modern.maximum_version = ssl.TLSVersion.TLSv1_2
        run, broker = self.run_https(context=modern, SSL_CERT_FILE=shared_certs().path("ca"))
        self.assertOk(run)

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
        shutil.copy(shared_certs().path("ca"),
                    os.path.join(directory, subject_hash(shared_certs().path("ca")) + ".0"))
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

    def test_only_the_subject_alt_name_names_the_host(self):
        # As publicly trusted certificates are made: the common name is never read, so a
        # certificate that names the host there alone fails as a name mismatch; a
        # subjectAltName address passes. (Wildcards: see the unit tests, no name with
        # labels enough to hold one resolves here.)
        cases = [
            # (certificate, host in the URL, accepted)
            ("cnonly", "localhost", False),
            ("cnonly", "127.0.0.1", False),
            ("iponly", "127.0.0.1", True),
            ("iponly", "localhost", False),
            ("server", "localhost", True),
        ]
        for cert, host, accepted in cases:
            with self.subTest(cert=cert, host=host):
                run, broker = self.run_https(cert, host=host,
                                             SSL_CERT_FILE=shared_certs().path("ca"))
                if accepted:
                    self.assertOk(run)
                    self.assertEqual(len(broker.requests), 1)
                    continue
                self.assertVerificationFailed(run, broker, host)
                mismatch = "hostname mismatch" if host == "localhost" else "IP address mismatch"
                self.assertTrue(run.stderr.endswith(
                    f"tls: failed to verify certificate: {mismatch}\n".encode()), run.describe())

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

    @unittest.skipIf(ipv6_loopback_missing(), ipv6_loopback_missing())
    def test_ipv6_zone_keeps_the_address_check(self):
        # The broker listens on ::1; "server" names ::1, "otherhost" does not. A zone
        # ("%25" and the interface, by name or by index) is no part of the address the
        # certificate must name; a zone that can name no interface (a NUL byte) makes
        # the URL unusable before anything is sent.
        cases = [
            # (certificate, host in the URL, accepted; None: refused before connecting)
            ("otherhost", "[::1]", False),
            ("otherhost", "[::1%25lo]", False),
            ("otherhost", "[::1%251]", False),
            ("otherhost", "[::1%25%00]", None),
            ("server", "[::1%25%00]", None),
            ("server", "[::1]", True),
            ("server", "[::1%25lo]", True),
            ("server", "[::1%251]", True),
        ]
        for cert, host, accepted in cases:
            with self.subTest(cert=cert, host=host):
                if "%25lo" in host:
                    windows_cannot(self, "the zone names the Linux interface lo; Windows "
                                         "knows interfaces by number (as in %251)")
                run, broker = self.run_https(cert, host=host, broker_host="::1",
                                             SSL_CERT_FILE=shared_certs().path("ca"))
                if accepted:
                    self.assertOk(run)
                    self.assertEqual(len(broker.requests), 1)
                elif accepted is None:
                    self.assertFailureStartsWith(run, "broker call failed: build request: parse ")
                    self.assertEqual(broker.connections, [])
                else:
                    self.assertVerificationFailed(run, broker, host)

    @unix_only("FIFOs: a Windows named pipe has no path in the file system (only \\\\.\\pipe\\); "
               "test_windows has the directory cases")
    def test_trust_store_paths_that_are_not_plain_files_fifo_unix_only(self):
        # A FIFO that nobody writes to: opening it to read would wait forever.
        directory = tempfile.mkdtemp(prefix="dns-helper-e2e-odd-trust-")
        self.addCleanup(shutil.rmtree, directory, True)
        fifo = os.path.join(directory, "fifo")
        os.mkfifo(fifo)
        # A hashed directory whose first link for the CA is a FIFO; the second is the CA.
        hashed = os.path.join(directory, "hashed")
        os.mkdir(hashed)
        ca_hash = subject_hash(shared_certs().path("ca"))
        os.symlink(fifo, os.path.join(hashed, ca_hash + ".0"))
        shutil.copy(shared_certs().path("ca"), os.path.join(hashed, ca_hash + ".1"))

        def not_loadable(path):
            return f'tls: cannot load trusted certificates from "{path}": not a regular file'

        cases = [
            # (name, environment, cause of the failure or None for success)
            ("SSL_CERT_FILE is a FIFO", {"SSL_CERT_FILE": fifo}, not_loadable(fifo)),
            ("SSL_CERT_FILE is a directory", {"SSL_CERT_FILE": directory},
             not_loadable(directory)),
            ("SSL_CERT_DIR is a FIFO", {"SSL_CERT_DIR": fifo}, "tls: failed to verify"),
            ("a hash link in SSL_CERT_DIR is a FIFO", {"SSL_CERT_DIR": hashed}, None),
            ("SSL_CERT_DIR is a list", {"SSL_CERT_DIR": f"{fifo}::{directory}/none:{hashed}"},
             None),
        ]
        for name, env, cause in cases:
            with self.subTest(name):
                run, broker = self.run_https(timeout="2", **env)
                if cause is None:
                    self.assertOk(run)
                    self.assertEqual(len(broker.requests), 1)
                    continue
                url = broker.url("/v1/acme/present")
                message = self.assertFailureStartsWith(
                    run, f'broker call failed: http post: Post "{url}": ')
                self.assertIn(cause, message)
                if cause.startswith("tls: cannot load"):
                    # Refused before connecting at all.
                    self.assertEqual(broker.connections, [])
                else:
                    self.assertEqual(broker.requests, [])


if __name__ == "__main__":
    unittest.main()
