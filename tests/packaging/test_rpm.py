"""The RPMs that scripts/rpm.sh builds from the release archives, dns-helper-<version>-1.x86_64.rpm
and .aarch64.rpm in DNS_HELPER_PACKAGES (see packaging_support).

Each is installed with rpm into a bare root (no --nodeps: it must need nothing that an empty
root lacks), must put there exactly the archive's files in the layout of a Linux install,
runs `present` and `provision` chrooted there against the demo broker (the arm64 binary
under qemu-user), and `rpm -e` must take every file it brought. rpmlint reports no error
but the ones packaging/rpm/rpmlintrc filters, each of which must still occur, and a rebuild
from the same archives gives the same bytes.

Run as root (chroot needs it): `python3 -m unittest -v test_rpm` here.
"""

import gzip
import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from packaging_support import (API_KEY, ARCHES, CHECKOUT, ELF_MACHINE, PACKAGES, VERSION,
                               DemoBroker, archive_files, archive_path, command,
                               elf_machine, qemu_in_root, require, run_in_root, tree)

from support.harness import ToolTestCase

DBPATH = "/var/lib/rpm"
LOG_PATH = "/var/log/dns-helper/dns-challenge.log"
FQDN = "_acme-challenge.example.test."
RPM_ARCH_PROVIDES = {"x86_64": "x86-64", "aarch64": "aarch-64"}
# What rpmlint reports without packaging/rpm/rpmlintrc and the filters there remove.
FILTERED = {
    ("E", "statically-linked-binary /usr/bin/dns-helper"),
    ("E", "no-signature"),
    ("E", "non-executable-script /usr/share/dns-helper/contrib/acme.sh/dns_kestran.sh 644 "
          "/usr/bin/env sh"),
}


def rpm_path(arch):
    return os.path.join(PACKAGES, f"dns-helper-{VERSION}-1.{arch}.rpm")


def expected_files(arch):
    """Installed path (relative to the root) -> (bytes, mode) from the release archive, as
    CMakeLists.txt's install rules lay a Linux install out, with RPM's licence directory."""
    files = archive_files(arch)
    out = {
        "usr/bin/dns-helper": files["dns-helper"],
        "usr/share/man/man1/dns-helper.1.gz": files["dns-helper.1"],  # compared unpacked
        "usr/share/licenses/dns-helper/LICENSE": files["LICENSE"],
        "usr/share/licenses/dns-helper/THIRD-PARTY-NOTICES": files["THIRD-PARTY-NOTICES"],
        "usr/share/doc/dns-helper/README.md": files["README.md"],
    }
    for path, content in files.items():
        parts = path.split("/")
        if parts[0] == "docs":
            out["usr/share/doc/dns-helper/" + path] = content
        if parts[0] != "contrib" or parts[1] == "windows":
            continue
        if parts[1] == "examples":
            out["usr/share/doc/dns-helper/" + "/".join(parts[1:])] = content
        else:
            out["usr/share/dns-helper/" + path] = content
    return out


def rpm_query(path, *query):
    return command("rpm", "-qp", *query, path, text=True).splitlines()


def rpmlint_findings(path, *options):
    """(exit code, {(level, text)}) of rpmlint on the package, from an empty directory so
    that no other rpmlintrc is picked up."""
    with tempfile.TemporaryDirectory() as empty:
        result = subprocess.run(["rpmlint", *options, path], cwd=empty, capture_output=True,
                                text=True, stdin=subprocess.DEVNULL, timeout=300)
    findings = set()
    for line in result.stdout.splitlines():
        match = re.fullmatch(r"dns-helper\.\S+: ([EW]): (.*?)\s*", line)
        if match:
            findings.add((match.group(1), match.group(2)))
    return result.returncode, findings, result.stdout


def setUpModule():
    if os.geteuid() != 0:
        raise unittest.SkipTest("installing into a bare root and chroot need root")
    require("rpm", "rpmlint", "chroot")
    for arch in ARCHES:
        for path in (rpm_path(arch), archive_path(arch)):
            if not os.path.isfile(path):
                raise AssertionError(f"no {path}: build the release and the packages first")


class RpmTest(ToolTestCase):

    def test_headers_require_nothing_but_rpm_features(self):
        for arch in ARCHES:
            with self.subTest(arch=arch):
                path = rpm_path(arch)
                self.assertEqual(rpm_query(path, "--qf", "%{NAME} %{VERSION} %{RELEASE} %{ARCH}"),
                                 [f"dns-helper {VERSION} 1 {arch}"])
                requires = rpm_query(path, "--requires")
                self.assertTrue(requires)
                self.assertEqual([r for r in requires if not r.startswith("rpmlib(")], [],
                                 "the package requires more than rpm's own features")
                self.assertEqual(sorted(rpm_query(path, "--provides")),
                                 [f"dns-helper = {VERSION}-1",
                                  f"dns-helper({RPM_ARCH_PROVIDES[arch]}) = {VERSION}-1"])
                self.assertEqual(rpm_query(path, "--qf", "%{BUILDHOST}"), ["reproducible"])

    def test_install_run_and_erase_in_a_bare_root(self):
        for arch in ARCHES:
            with self.subTest(arch=arch):
                self.install_run_and_erase(arch)

    def install_run_and_erase(self, arch):
        root = tempfile.mkdtemp(prefix=f"dns-helper-rpm-{arch}-")
        self.addCleanup(shutil.rmtree, root, True)
        rpm = ["rpm", "--root", root, "--dbpath", DBPATH]
        command(*rpm, "--initdb")
        # The arm64 package on this x86-64 machine: only its architecture is foreign.
        ignore_arch = ["--ignorearch"] if arch != os.uname().machine else []
        command(*rpm, "-i", *ignore_arch, rpm_path(arch))
        command(*rpm, "-V", "dns-helper")
        owned = {p.lstrip("/") for p in command(*rpm, "-ql", "dns-helper", text=True).split()}

        # Exactly the archive's files, with its modes, where a Linux install puts them.
        expected = expected_files(arch)
        installed = {p for p in tree(root) if not p.endswith("/")
                     and not p.startswith(DBPATH.lstrip("/") + "/")}
        self.assertEqual(installed, set(expected))
        for path, (data, mode) in expected.items():
            with open(os.path.join(root, path), "rb") as f:
                got = f.read()
            if path.endswith(".gz"):
                got = gzip.decompress(got)
            self.assertEqual(hashlib.sha256(got).hexdigest(), hashlib.sha256(data).hexdigest(),
                             path)
            self.assertEqual(os.stat(os.path.join(root, path)).st_mode & 0o7777, mode, path)
        with open(os.path.join(root, "usr/bin/dns-helper"), "rb") as f:
            self.assertEqual(elf_machine(f.read(64)), ELF_MACHINE[arch])

        # The installed tool against the demo broker, in a clean environment.
        prefix = qemu_in_root(arch, root)
        with DemoBroker() as broker:
            env = {"DNS_KESTRAN_URL": broker.url, "DNS_KESTRAN_API_KEY": API_KEY,
                   "DNS_KESTRAN_TIMEOUT_SECONDS": "20", "DNS_KESTRAN_LOG_PATH": LOG_PATH}
            present = run_in_root(root, [*prefix, "/usr/bin/dns-helper", "present", FQDN,
                                         "rpm-check-value"], env, LOG_PATH)
            self.assertOk(present)
            provision = run_in_root(root, [*prefix, "/usr/bin/dns-helper", "provision"], env,
                                    LOG_PATH)
            self.assertOk(provision, b"ok\nProvisioned domains:\n- example.test\n"
                          b"- *.example.test\n")
            calls = [(c["path"], c["body"], c["code"]) for c in broker.records()]
        self.assertEqual(calls, [
            ("/v1/acme/present", f'{{"fqdn":"{FQDN}","value":"rpm-check-value"}}', 200),
            ("/v1/dns/provision", "", 200)])
        events = [(e["command"], e["event"]) for e in provision.log_events()]
        self.assertEqual(events, [("present", "request_start"), ("present", "request_success"),
                                  ("provision", "request_start"),
                                  ("provision", "request_success")])

        # rpm -e takes every file and directory the package owns; what is left is the
        # request log, the rpm database, qemu, and the directories no package here owns.
        owned_directories = {p for p in owned if os.path.isdir(os.path.join(root, p))}
        self.assertEqual(owned - owned_directories, set(expected))
        before = tree(root)
        command(*rpm, "-e", "dns-helper")
        left = tree(root)
        self.assertEqual(before - left, set(expected) | {d + "/" for d in owned_directories})
        self.assertEqual({p for p in left if not p.endswith("/")
                          and not p.startswith(DBPATH.lstrip("/") + "/")},
                         {LOG_PATH.lstrip("/")} | ({"qemu-aarch64-static"} if prefix else set()))

    def test_rpmlint_reports_only_the_filtered_errors(self):
        rpmlintrc = os.path.join(CHECKOUT, "packaging", "rpm", "rpmlintrc")
        for arch in ARCHES:
            with self.subTest(arch=arch):
                code, findings, output = rpmlint_findings(rpm_path(arch), "--rpmlintrc",
                                                          rpmlintrc)
                self.assertEqual(code, 0, output)
                self.assertEqual({f for f in findings if f[0] == "E"}, set(), output)
                # Every filter still has its finding: none is stale, none hides another.
                _, unfiltered, output = rpmlint_findings(rpm_path(arch))
                self.assertEqual({f for f in unfiltered if f[0] == "E"}, FILTERED, output)

    def test_a_rebuild_gives_the_same_bytes(self):
        epoch = rpm_query(rpm_path("x86_64"), "--qf", "%{BUILDTIME}")[0]
        url = rpm_query(rpm_path("x86_64"), "--qf", "%{URL}")[0]
        with tempfile.TemporaryDirectory() as out:
            command(os.path.join(CHECKOUT, "scripts", "rpm.sh"), out,
                    *[archive_path(a) for a in ARCHES],
                    env={**os.environ, "SOURCE_DATE_EPOCH": epoch, "DNS_HELPER_SOURCE_URL": url})
            for arch in ARCHES:
                with open(rpm_path(arch), "rb") as a, \
                        open(os.path.join(out, os.path.basename(rpm_path(arch))), "rb") as b:
                    self.assertEqual(hashlib.sha256(a.read()).hexdigest(),
                                     hashlib.sha256(b.read()).hexdigest(), arch)


if __name__ == "__main__":
    unittest.main()
