"""The container image that scripts/oci_image.py builds from the release archives,
dns-helper-<version>-oci.tar in DNS_HELPER_PACKAGES (see packaging_support).

The index must name an amd64 and an arm64 image. Each is taken out of the archive for its
platform by skopeo (which picks it by the index's platform fields) and unpacked by umoci
into a root with the image's owners, and umoci's runtime configuration says what a
container would run: that entry point, as that user, in that environment, is run chrooted
into the root (the arm64 one under qemu-user). `present` must then write its log where the
image's environment says, as the image's user; against a TLS broker whose certificate comes
from the test CA, the CA is trusted only through an SSL_CERT_FILE put into the root, and
the image's own bundle refuses it. The root holds nothing but the expected files (no shell,
no package manager), and a rebuild from the same archives gives the same bytes.

Run as root (chroot and umoci's unpacking with owners need it):
`python3 -m unittest -v test_oci_image` here.
"""

import calendar
import hashlib
import json
import os
import re
import shutil
import tarfile
import tempfile
import time
import unittest

from packaging_support import (API_KEY, ARCHES, CHECKOUT, ELF_MACHINE, PACKAGES, VERSION,
                               archive_files, archive_path, command, elf_machine, qemu_in_root,
                               require, run_in_root, tree, with_parents)

from support.harness import Broker, Step, ToolTestCase, shared_certs

IMAGE = os.path.join(PACKAGES, f"dns-helper-{VERSION}-oci.tar")
PLATFORM = {"x86_64": {"architecture": "amd64", "os": "linux"},
            "aarch64": {"architecture": "arm64", "os": "linux", "variant": "v8"}}
USER = 65532
FQDN = "_acme-challenge.example.com"
KEY_FILE = "/run/secrets/dns-kestran-api-key"
CA_FILE = "/run/test-ca.pem"
BUNDLE = "etc/ssl/certs/ca-certificates.crt"


def expected_tree(arch):
    """Every path of the image's root (directories end in "/") -> expected bytes (None
    where the test checks the content otherwise), from the release archive."""
    files = archive_files(arch)
    with open(os.path.join(os.path.dirname(archive_path(arch)),
                           f"dns-helper-{VERSION}-linux-{arch}.spdx.json"), "rb") as f:
        sbom = f.read()
    out = {
        "usr/local/bin/dns-helper": files["dns-helper"][0],
        "usr/share/doc/dns-helper/LICENSE": files["LICENSE"][0],
        "usr/share/doc/dns-helper/THIRD-PARTY-NOTICES": files["THIRD-PARTY-NOTICES"][0],
        "usr/share/doc/dns-helper/dns-helper.spdx.json": sbom,
        "usr/share/doc/ca-certificates/copyright": None,
        BUNDLE: None,
        "etc/passwd": (b"root:x:0:0:root:/root:/sbin/nologin\n"
                       b"dns-helper:x:65532:65532:dns-helper:/nonexistent:/sbin/nologin\n"),
        "etc/group": b"root:x:0:\ndns-helper:x:65532:\n",
        "var/log/dns-helper/": None,
    }
    for path, (data, _) in files.items():
        parts = path.split("/")
        if parts[0] == "contrib" and parts[1] not in ("windows", "examples"):
            out["usr/local/share/dns-helper/" + path] = data
    return {p: out.get(p) for p in with_parents(out)}


def labels_of(config):
    return config["config"]["Labels"]


def unpack(arch, into):
    """umoci's unpacking of the arch's image into the directory `into`, with the image's
    owners: (the root, the process of umoci's runtime configuration)."""
    platform = PLATFORM[arch]["architecture"]
    command("umoci", "unpack", "--image", f"{LAYOUT}:{platform}", into)
    with open(os.path.join(into, "config.json")) as f:
        return os.path.join(into, "rootfs"), json.load(f)["process"]


def setUpModule():
    global WORK, CERTS, LAYOUT, ROOTS, RUNTIME, CONFIGS
    if os.geteuid() != 0:
        raise unittest.SkipTest("chroot and unpacking with the image's owners need root")
    require("skopeo", "umoci", "chroot", "openssl")
    for path in [IMAGE] + [archive_path(a) for a in ARCHES]:
        if not os.path.isfile(path):
            raise AssertionError(f"no {path}: build the release and the image first")
    CERTS = shared_certs()
    WORK = tempfile.mkdtemp(prefix="dns-helper-oci-")
    LAYOUT = os.path.join(WORK, "layout")
    ROOTS, RUNTIME, CONFIGS = {}, {}, {}
    try:
        for arch in ARCHES:
            platform = PLATFORM[arch]["architecture"]
            # skopeo picks the image of the platform from the index.
            command("skopeo", "copy", "-q", "--override-os", "linux", "--override-arch",
                    platform, f"oci-archive:{IMAGE}", f"oci:{LAYOUT}:{platform}")
            CONFIGS[arch] = json.loads(command(
                "skopeo", "inspect", "--config", "--override-os", "linux", "--override-arch",
                platform, f"oci-archive:{IMAGE}"))
            # Left as unpacked, for the tests that only look; those that run the tool
            # unpack a root of their own.
            ROOTS[arch], RUNTIME[arch] = unpack(arch, os.path.join(WORK, f"pristine-{arch}"))
    except BaseException:
        shutil.rmtree(WORK, ignore_errors=True)
        raise


def tearDownModule():
    shutil.rmtree(WORK, ignore_errors=True)


class OciImageTest(ToolTestCase):

    def test_the_index_names_both_platforms(self):
        index = json.loads(command("skopeo", "inspect", "--raw", f"oci-archive:{IMAGE}"))
        self.assertEqual(index["mediaType"], "application/vnd.oci.image.index.v1+json")
        self.assertEqual(sorted((m["platform"] for m in index["manifests"]),
                                key=lambda p: p["architecture"]),
                         [PLATFORM["x86_64"], PLATFORM["aarch64"]])
        # The archive's own index.json names that index alone, with the name podman load
        # gives the image.
        with tarfile.open(IMAGE) as tar:
            top = json.load(tar.extractfile("index.json"))
        self.assertEqual([(m["mediaType"], m["annotations"]) for m in top["manifests"]],
                         [(index["mediaType"],
                           {"org.opencontainers.image.ref.name": f"dns-helper:{VERSION}"})])

    def test_configuration_and_labels(self):
        for arch in ARCHES:
            with self.subTest(arch=arch):
                config = CONFIGS[arch]
                self.assertEqual((config["architecture"], config["os"]),
                                 (PLATFORM[arch]["architecture"], "linux"))
                self.assertEqual(config["config"]["User"], f"{USER}:{USER}")
                self.assertEqual(config["config"]["Entrypoint"], ["/usr/local/bin/dns-helper"])
                self.assertIn("DNS_KESTRAN_LOG_PATH=/var/log/dns-helper/dns-challenge.log",
                              config["config"]["Env"])
                labels = labels_of(config)
                self.assertEqual(labels["org.opencontainers.image.version"], VERSION)
                self.assertEqual(labels["org.opencontainers.image.licenses"], "Apache-2.0")
                self.assertRegex(labels["org.opencontainers.image.revision"], r"^[0-9a-f]{40}$")
                self.assertRegex(labels["org.opencontainers.image.source"], r"^https://")
                self.assertEqual(labels["dns-helper.sbom"],
                                 f"dns-helper-{VERSION}-linux-{arch}.spdx.json")
                self.assertEqual(labels["dns-helper.binary.sha256"], hashlib.sha256(
                    archive_files(arch)["dns-helper"][0]).hexdigest())
                # What a runtime makes of it (umoci's runtime configuration).
                runtime = RUNTIME[arch]
                self.assertEqual((runtime["user"]["uid"], runtime["user"]["gid"]), (USER, USER))
                self.assertEqual(runtime["args"], ["/usr/local/bin/dns-helper"])

    def test_the_root_holds_the_expected_files_alone(self):
        for arch in ARCHES:
            with self.subTest(arch=arch):
                root = ROOTS[arch]
                expected = expected_tree(arch)
                self.assertEqual(tree(root), set(expected))
                for path, data in expected.items():
                    st = os.lstat(os.path.join(root, path))
                    owner = USER if path == "var/log/dns-helper/" else 0
                    self.assertEqual((st.st_uid, st.st_gid), (owner, owner), path)
                    if data is not None:
                        with open(os.path.join(root, path), "rb") as f:
                            self.assertEqual(hashlib.sha256(f.read()).digest(),
                                             hashlib.sha256(data).digest(), path)
                with open(os.path.join(root, "usr/local/bin/dns-helper"), "rb") as f:
                    self.assertEqual(elf_machine(f.read(64)), ELF_MACHINE[arch])
                # Mozilla's roots, each a certificate that parses, and none of the test CA.
                with open(os.path.join(root, BUNDLE), "rb") as f:
                    bundle = f.read()
                count = bundle.count(b"-----BEGIN CERTIFICATE-----")
                self.assertGreater(count, 100)
                listed = command("openssl", "storeutl", "-noout", "-certs",
                                 os.path.join(root, BUNDLE), text=True)
                self.assertIn(f"Total found: {count}", listed)
                self.assertIn("ca-certificates", labels_of(CONFIGS[arch])["dns-helper.ca-certificates"])

    def container(self, arch):
        """A fresh root of the arch's image for one test: (root, runtime process)."""
        bundle = tempfile.mkdtemp(prefix=f"bundle-{arch}-", dir=WORK)
        self.addCleanup(shutil.rmtree, bundle, True)
        os.rmdir(bundle)  # umoci makes it
        return unpack(arch, bundle)

    def run_image(self, arch, root, process, broker, extra_env=None):
        """`present` as the image would run it in `root`: its entry point, user and
        environment (umoci's runtime configuration), with the broker's URL and the key
        in a mounted file."""
        env = dict(e.split("=", 1) for e in process["env"])
        env.update({"DNS_KESTRAN_URL": broker.url(), "DNS_KESTRAN_API_KEY_FILE": KEY_FILE,
                    "DNS_KESTRAN_TIMEOUT_SECONDS": "30", **(extra_env or {})})
        log = env["DNS_KESTRAN_LOG_PATH"]
        argv = [*qemu_in_root(arch, root), *process["args"], "present", FQDN, "token"]
        run = run_in_root(root, argv, env, log,
                          userspec=f"{process['user']['uid']}:{process['user']['gid']}")
        broker.settle()
        return run, os.path.join(root, log.lstrip("/"))

    @staticmethod
    def mount(root, inside, data, mode=0o444, owner=0):
        """Puts `data` at `inside` in the root, as a mounted volume or secret would."""
        path = os.path.join(root, inside.lstrip("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)
        os.chown(path, owner, owner)

    def test_present_through_a_mounted_ca_logs_where_the_image_says(self):
        with open(CERTS.path("ca"), "rb") as f:
            ca = f.read()
        for arch in ARCHES:
            with self.subTest(arch=arch):
                root, process = self.container(arch)
                self.mount(root, KEY_FILE, API_KEY.encode() + b"\n", 0o400, USER)
                self.mount(root, CA_FILE, ca)
                with Broker([Step.ok()], tls=CERTS.server_context("server")) as broker:
                    run, host_log = self.run_image(arch, root, process, broker,
                                                   {"SSL_CERT_FILE": CA_FILE})
                self.assertOk(run)
                self.assertEqual(len(broker.requests), 1)
                self.assertEqual(broker.requests[0].header("X-Api-Key"), API_KEY)
                self.assertEqual([e["event"] for e in run.log_events()],
                                 ["request_start", "request_success"])
                self.assertEqual(run.log_events()[0]["fqdn"], FQDN)
                st = os.stat(host_log)
                self.assertEqual((st.st_uid, st.st_gid), (USER, USER))

    def test_the_image_bundle_refuses_the_test_ca(self):
        with open(CERTS.path("ca"), "rb") as f:
            ca = f.read()
        for arch in ARCHES:
            root, process = self.container(arch)
            self.mount(root, KEY_FILE, API_KEY.encode())
            with self.subTest(arch=arch):
                with Broker([Step.ok()], tls=CERTS.server_context("server")) as broker:
                    run, _ = self.run_image(arch, root, process, broker)
                url = broker.url("/v1/acme/present")
                self.assertFailureStartsWith(run, f'broker call failed: http post: Post "{url}": '
                                             "tls: failed to verify certificate: ")
                self.assertEqual([c.received for c in broker.connections], [b""])
            with self.subTest(arch=arch, control="the test CA added to the image's bundle"):
                # The same run trusts it once it is in the bundle: that file is what is read.
                with open(os.path.join(root, BUNDLE), "ab") as f:
                    f.write(ca)
                with Broker([Step.ok()], tls=CERTS.server_context("server")) as broker:
                    run, _ = self.run_image(arch, root, process, broker)
                self.assertOk(run)

    def test_a_rebuild_gives_the_same_bytes(self):
        labels = labels_of(CONFIGS["x86_64"])
        created = labels["org.opencontainers.image.created"]
        epoch = calendar.timegm(time.strptime(created, "%Y-%m-%dT%H:%M:%SZ"))
        ca_version = re.fullmatch(r"Debian ca-certificates (\S+)",
                                  labels["dns-helper.ca-certificates"]).group(1)
        with tempfile.TemporaryDirectory() as out:
            command("python3", os.path.join(CHECKOUT, "scripts", "oci_image.py"), out,
                    *[archive_path(a) for a in ARCHES],
                    "--ca-certificates-version", ca_version,
                    env={**os.environ, "SOURCE_DATE_EPOCH": str(epoch),
                         "DNS_HELPER_REVISION": labels["org.opencontainers.image.revision"],
                         "DNS_HELPER_SOURCE_URL": labels["org.opencontainers.image.source"]})
            with open(IMAGE, "rb") as a, open(os.path.join(out, os.path.basename(IMAGE)),
                                              "rb") as b:
                self.assertEqual(hashlib.sha256(a.read()).hexdigest(),
                                 hashlib.sha256(b.read()).hexdigest())


if __name__ == "__main__":
    unittest.main()
