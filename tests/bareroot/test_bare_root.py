"""The fully static binary in a bare root: a chroot that holds nothing but the binary,
/etc/hosts, /etc/resolv.conf, an nsswitch.conf naming an NSS module before "files",
that module (libnss_probe.so.2, which leaves a mark when loaded) and the test CA in one
distribution's place for trusted roots, or in none.

For each layout, `present` must reach the TLS broker on 127.0.0.1 by a name that only
/etc/hosts knows, with no SSL_CERT_* set, and must never load the module. With the CA
nowhere, the call fails certificate verification and the broker receives no request
bytes. A static control program, resolving the name as glibc does by default, shows
that the module is where glibc looks: it does load it. Without /dev, two runs of the
propagation check send different DNS query IDs.

Run by `make bare-root-check` as root (chroot needs it), with DNS_HELPER_BIN naming
the fully static binary (build-static/dns-helper).
"""

import os
import shutil
import socket
import stat
import subprocess
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
from support.chroot import run_in_root
from support.harness import BIN, API_KEY, Broker, Certs, Step, ToolTestCase, broker_env

HOST = "broker.bareroot.test"
FQDN = "_acme-challenge.example.com"
MARKER = "nss-probe-loaded"
DYNAMIC_BUILD = os.path.abspath(os.path.join(HERE, "..", "..", "build", "dns-helper"))

# The bundles the tool reads when no directory with hash links exists, in its order.
BUNDLES = [
    "etc/ssl/certs/ca-certificates.crt",
    "etc/pki/tls/certs/ca-bundle.crt",
    "etc/ssl/ca-bundle.pem",
    "etc/pki/tls/cacert.pem",
    "etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "etc/ssl/cert.pem",
]


def _command(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=120).stdout


def openssl_certificate_directory():
    """OpenSSL's built-in certificate directory, relative to the root ("usr/lib/ssl/certs"
    on Debian). The static binary links the same libcrypto as the openssl tool."""
    out = _command("openssl", "version", "-d")  # OPENSSLDIR: "/usr/lib/ssl"
    return out.split('"')[1].lstrip("/") + "/certs"


def library_directories():
    """Where glibc looks for an NSS module, relative to the root."""
    triplet = _command("gcc", "-print-multiarch").strip()
    dirs = ["lib", "usr/lib", "lib64", "usr/lib64"]
    if triplet:
        dirs += [f"lib/{triplet}", f"usr/lib/{triplet}"]
    return dirs


def why_not_static(path):
    """Why `path` is not a fully static executable, or None when it is."""
    program_headers = _command("readelf", "-lW", path)
    if "INTERP" in program_headers:
        return "it names a program interpreter (PT_INTERP)"
    dynamic = _command("readelf", "-dW", path)
    if "(NEEDED)" in dynamic:
        return "it needs shared libraries (DT_NEEDED)"
    return None


class BareRootCerts(Certs):
    """The throw-away CA of the end-to-end tests, a server certificate for HOST, and an
    unrelated CA that trusts nothing here."""

    def _make(self):
        super()._make()
        self._leaf("bareroot", f"DNS:{HOST}")
        self._new_key("otherca")
        self._openssl("req", "-x509", "-new", "-key", "otherca.key", "-subj", "/CN=unrelated CA",
                      "-days", "2", "-sha256", "-addext", "basicConstraints=critical,CA:TRUE",
                      "-out", "otherca.pem")


def setUpModule():
    global CHROOT, WORK, CERTS, PROBE, LOOKUP
    if os.geteuid() != 0:
        raise unittest.SkipTest("chroot needs root (CI runs as root)")
    CHROOT = shutil.which("chroot", path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")
    if CHROOT is None:
        raise AssertionError("no chroot command (coreutils)")
    WORK = tempfile.mkdtemp(prefix="dns-helper-bareroot-")
    try:
        PROBE = os.path.join(WORK, "libnss_probe.so.2")
        _command("gcc", "-shared", "-fPIC", "-nostdlib", "-O2", "-Wall", "-Wextra", "-Werror",
                 "-o", PROBE, os.path.join(HERE, "nss_probe.c"))
        LOOKUP = os.path.join(WORK, "lookup")
        # glibc warns at link time that a static getaddrinfo loads NSS modules: that is
        # the point of the control.
        _command("gcc", "-static", "-O2", "-Wall", "-Wextra", "-o", LOOKUP,
                 os.path.join(HERE, "lookup.c"))
        CERTS = BareRootCerts()
    except BaseException:
        shutil.rmtree(WORK, ignore_errors=True)
        raise


def tearDownModule():
    CERTS.cleanup()
    shutil.rmtree(WORK, ignore_errors=True)


class BareRootTest(ToolTestCase):

    def setUp(self):
        self.make_root()

    def make_root(self):
        """A fresh bare root in self.root, without any CA."""
        self.root = tempfile.mkdtemp(prefix="root-", dir=WORK)
        self.addCleanup(shutil.rmtree, self.root, True)
        self.write("etc/hosts", f"127.0.0.1 localhost\n127.0.0.1 {HOST}\n")
        # Never asked (the name is in /etc/hosts); were it asked, it stays on loopback.
        self.write("etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
        self.write("etc/nsswitch.conf", "hosts: probe files dns\n")
        for directory in library_directories():
            os.makedirs(os.path.join(self.root, directory), exist_ok=True)
            shutil.copy(PROBE, os.path.join(self.root, directory))
        shutil.copy(BIN, os.path.join(self.root, "dns-helper"))

    def write(self, relative, text):
        path = os.path.join(self.root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        return path

    def place_ca(self, layout, ca="ca"):
        """Puts the CA `ca` where `layout` says: a bundle path, or "hashed:DIR" for a
        directory made with `openssl rehash`."""
        if layout.startswith("hashed:"):
            directory = os.path.join(self.root, layout[len("hashed:"):])
            os.makedirs(directory, exist_ok=True)
            shutil.copy(CERTS.path(ca), os.path.join(directory, f"{ca}.pem"))
            _command("openssl", "rehash", directory)
            if not any(name.endswith(".0") for name in os.listdir(directory)):
                raise AssertionError(f"openssl rehash made no hash link in {directory}")
        else:
            with open(CERTS.path(ca)) as f:
                self.write(layout, f.read())

    def present(self, **extra):
        """`present` in the root against a TLS broker for HOST; returns (run, broker).
        `extra` adds settings."""
        with Broker([Step.ok()], tls=CERTS.server_context("bareroot")) as broker:
            url = broker.url(host=HOST)
            env = broker_env(url, DNS_KESTRAN_LOG_PATH="/requests.log", **extra)
            self.assertFalse(any(name.startswith("SSL_CERT_") for name in env))
            run = run_in_root(self.root, ["/dns-helper", "present", FQDN, "token"], env, "/requests.log",
                              timeout=15.0)
            broker.settle()
        return run, broker

    def assertNoModuleLoaded(self):
        self.assertFalse(os.path.exists(os.path.join(self.root, MARKER)),
                         "the NSS module named in nsswitch.conf was loaded")

    def assertVerificationFailed(self, run, broker):
        url = broker.url("/v1/acme/present", host=HOST)
        self.assertFailureStartsWith(run, f'broker call failed: http post: Post "{url}": '
                                     "tls: failed to verify certificate: ")
        self.assertEqual(broker.requests, [])
        # The handshake fails before a byte of the request is sent.
        self.assertEqual([c.received for c in broker.connections], [b""])

    def test_binary_under_test_is_the_fully_static_one(self):
        self.assertNotEqual(os.path.realpath(BIN), os.path.realpath(DYNAMIC_BUILD),
                            "DNS_HELPER_BIN names the dynamic build")
        self.assertIsNone(why_not_static(BIN), f"{BIN} is not fully static")

    def test_control_a_default_static_lookup_loads_the_module(self):
        shutil.copy(LOOKUP, os.path.join(self.root, "lookup"))
        run = run_in_root(self.root, ["/lookup", HOST], {}, "/requests.log", timeout=15.0)
        self.assertEqual((run.code, run.stderr), (0, b""), run.describe())
        self.assertTrue(os.path.exists(os.path.join(self.root, MARKER)),
                        "the probe module is not where glibc looks: the test proves nothing")

    def test_trusted_roots_of_each_distribution_layout(self):
        layouts = (["hashed:etc/ssl/certs", f"hashed:{openssl_certificate_directory()}"]
                   + BUNDLES)
        for layout in layouts:
            with self.subTest(layout=layout):
                self.make_root()
                self.place_ca(layout)
                run, broker = self.present()
                self.assertOk(run)
                self.assertEqual(len(broker.requests), 1)
                self.assertEqual(broker.requests[0].header("X-Api-Key"), API_KEY)
                self.assertEqual(len(run.log_lines), 2, run.describe())
                self.assertNoModuleLoaded()

    def test_no_roots_anywhere_fail_verification(self):
        run, broker = self.present()
        self.assertVerificationFailed(run, broker)
        self.assertNoModuleLoaded()

    def test_a_hashed_directory_is_used_alone(self):
        # The system directory has hash links, but not for the broker's CA: the bundle
        # that does hold it is not read as well.
        self.place_ca("hashed:etc/ssl/certs", ca="otherca")
        self.place_ca(BUNDLES[-1])
        run, broker = self.present()
        self.assertVerificationFailed(run, broker)

    def test_a_bundle_that_is_no_regular_file_is_passed_over(self):
        # A FIFO where Debian keeps its bundle would hold the run up if it were opened
        # for reading; a directory where Fedora keeps it is no bundle either.
        fifo = os.path.join(self.root, BUNDLES[0])
        os.makedirs(os.path.dirname(fifo), exist_ok=True)
        os.mkfifo(fifo)
        os.makedirs(os.path.join(self.root, BUNDLES[1]))
        self.place_ca(BUNDLES[2])
        run, broker = self.present()
        self.assertOk(run)
        self.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode))
        self.assertNoModuleLoaded()

    def test_dns_query_ids_differ_between_runs_without_dev(self):
        # No /dev, so no /dev/urandom: the query IDs of the propagation check must still be
        # unpredictable, or an off-path attacker could answer for the name servers. Two runs
        # that each ask a silent server must not send the same IDs.
        self.place_ca(BUNDLES[0])
        self.assertFalse(os.path.exists(os.path.join(self.root, "dev")))
        sent = []
        for _ in range(2):
            with QueryRecorder() as dns:
                run, _ = self.present(DNS_KESTRAN_PROPAGATION_TIMEOUT_SECONDS="1",
                                      DNS_KESTRAN_PROPAGATION_NAMESERVERS=f"127.0.0.1:{dns.port}")
            self.assertEqual(run.code, 1, run.describe())
            self.assertIn(b'"event":"propagation_error"', run.log_bytes, run.describe())
            self.assertTrue(dns.ids, "the check sent no query")
            sent.append(dns.ids)
        self.assertNotEqual(sent[0], sent[1], "two runs sent the same DNS query IDs")


class QueryRecorder:
    """A UDP DNS server on 127.0.0.1 that answers nothing and keeps each query's ID."""

    def __enter__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.ids = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()
        return self

    def _serve(self):
        while not self.stop.is_set():
            try:
                data, _ = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            if len(data) >= 2:
                self.ids.append(int.from_bytes(data[:2], "big"))

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(timeout=5)
        self.sock.close()


if __name__ == "__main__":
    unittest.main()
