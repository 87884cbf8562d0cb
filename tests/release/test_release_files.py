"""The bills of materials and recorded versions of a release in DIST (default dist/), checked
against the binaries in the archives, the sysroots they were built against
(SYSROOT_DIR, default build-sysroot/) and glibc's source package beside them.

Run by `make release-test` after `make release`.
"""

import hashlib
import io
import json
import os
import re
import tarfile
import unittest
import zipfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
DIST = os.path.abspath(os.environ.get("DIST", os.path.join(ROOT, "dist")))
SYSROOTS = os.path.abspath(os.environ.get("SYSROOT_DIR", os.path.join(ROOT, "build-sysroot")))


def archives():
    names = sorted(os.listdir(DIST))
    return [n for n in names if re.fullmatch(r"dns-helper-.*-(linux-(x86_64|aarch64)\.tar\.gz"
                                                r"|windows-x86_64\.zip)", n)]


def base(archive):
    return re.sub(r"\.(tar\.gz|zip)$", "", archive)


def member(archive, name):
    """A file of the archive's top folder."""
    path = os.path.join(DIST, archive)
    if archive.endswith(".zip"):
        with zipfile.ZipFile(path) as z:
            return z.read(f"{base(archive)}/{name}")
    with tarfile.open(path) as t:
        return t.extractfile(f"{base(archive)}/{name}").read()


class ReleaseFilesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(os.path.join(SYSROOTS, "choice.json")) as f:
            cls.choice = json.load(f)
        cls.chosen = {lib["source"]: lib for lib in cls.choice["libraries"]}

    def spdx(self, archive):
        with open(os.path.join(DIST, base(archive) + ".spdx.json")) as f:
            return json.load(f)

    def test_every_archive_has_a_bill_of_materials(self):
        self.assertEqual(len(archives()), 3, os.listdir(DIST))
        for archive in archives():
            with self.subTest(archive):
                doc = self.spdx(archive)
                self.assertEqual(doc["spdxVersion"], "SPDX-2.3")
                self.assertEqual(doc["dataLicense"], "CC0-1.0")
                tool = doc["packages"][0]
                binary = "dns-helper.exe" if archive.endswith(".zip") else "dns-helper"
                digest = hashlib.sha256(member(archive, binary)).hexdigest()
                self.assertEqual(tool["checksums"], [{"algorithm": "SHA256", "checksumValue": digest}])
                self.assertIn(digest, doc["documentNamespace"])
                epoch = int(os.environ.get("SOURCE_DATE_EPOCH", "0") or 0)
                if epoch:
                    self.assertEqual(doc["creationInfo"]["created"][:4],
                                     str(__import__("time").gmtime(epoch).tm_year))
                described = {r["relatedSpdxElement"] for r in doc["relationships"]
                             if r["spdxElementId"] == tool["SPDXID"]}
                for package in doc["packages"][1:]:
                    self.assertIn(package["SPDXID"], described)
                    self.assertNotEqual(package["licenseDeclared"], "NOASSERTION", package["name"])
                    self.assertRegex(package["sourceInfo"], r", suite \S+$")

    def test_linux_versions_are_the_sysroots_packages(self):
        debs = {(d["source"].split(" ")[0], d["arch"]): d["version"] for d in self.choice["debs"]}
        for archive in archives():
            if archive.endswith(".zip"):
                continue
            arch = "arm64" if "aarch64" in archive else "amd64"
            with self.subTest(archive):
                named = {p["name"]: p["versionInfo"] for p in self.spdx(archive)["packages"][1:]}
                for source in ["glibc", "openssl", "zlib", "utf8proc", "c-ares", "boost1.81"]:
                    self.assertIn(source, named)
                    self.assertEqual(named[source], self.chosen[source]["version"])
                    if (source, arch) in debs:  # c-ares is built from source into the sysroot
                        self.assertEqual(named[source], debs[(source, arch)])
                self.assertIn("gcc-12-cross" if arch == "arm64" else "gcc-12", named)
                notices = member(archive, "THIRD-PARTY-NOTICES").decode()
                for source, version in named.items():
                    self.assertIn(f"  {source} {version} (", notices)

    def test_glibc_is_the_source_beside_it(self):
        dsc = [n for n in os.listdir(os.path.join(DIST, "glibc-source")) if n.endswith(".dsc")]
        self.assertEqual(len(dsc), 1, dsc)
        with open(os.path.join(DIST, "glibc-source", dsc[0])) as f:
            version = re.search(r"^Version: (\S+)$", f.read(), re.M).group(1)
        for archive in archives():
            if archive.endswith(".zip"):
                continue
            with self.subTest(archive):
                named = {p["name"]: p["versionInfo"] for p in self.spdx(archive)["packages"]}
                self.assertEqual(named["glibc"], version)
                self.assertIn(f"Debian source package: glibc, version {version}\n",
                              member(archive, "THIRD-PARTY-NOTICES").decode())

    def test_versions_and_bills_are_in_the_checksums(self):
        with open(os.path.join(DIST, "SHA256SUMS")) as f:
            sums = dict(reversed(line.split()) for line in f if line.strip())
        expected = ["versions.txt"] + [base(a) + ".spdx.json" for a in archives()]
        for name in expected:
            with self.subTest(name):
                with open(os.path.join(DIST, name), "rb") as f:
                    self.assertEqual(sums.get(name), hashlib.sha256(f.read()).hexdigest())
        with open(os.path.join(DIST, "versions.txt")) as f:
            recorded = dict((line.split()[0], line.split()[1]) for line in f
                            if line.strip() and not line.startswith("#"))
        self.assertEqual(recorded, {s: lib["version"] for s, lib in self.chosen.items()})


if __name__ == "__main__":
    unittest.main()
