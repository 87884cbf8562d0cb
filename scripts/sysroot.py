#!/usr/bin/env python3
"""The sysroots of the static Linux release builds, one per architecture, made from Debian's
.deb files under our own apt state: the machine's packages, architectures and apt sources
stay as they are, whatever versions it has installed.

    scripts/sysroot.py [--out build-sysroot]

1. Chooses the versions (version_choice.py) from what the archive lists and really serves:
   glibc, the newest Debian 12 version whose complete source can be fetched and whose
   binaries exist for amd64 and arm64 (its source is fetched first, so a missing one fails
   in seconds); OpenSSL, zlib, utf8proc, the kernel headers, GoogleTest and Boost's
   headers, the newest Debian 12 version served for both; c-ares, Debian 13's source.
   With DNS_HELPER_VERSIONS naming an earlier release's versions.txt, exactly those
   versions, as long as the archive still serves them.
2. Unpacks the .deb files into $DNS_HELPER_CACHE/sysroot/<key>/<arch>/ and builds c-ares
   into each, once per set of versions (the key is a digest of them).
3. Prints the choice with the newer versions it passed over and why, and writes into OUT:
   versions.txt (the choice, in the form DNS_HELPER_VERSIONS reads), choice.json (the same
   with the .deb files, their source packages and the files each installed, for the bill
   of materials), x86_64.sysroot and aarch64.sysroot (the two paths).
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path

from debian_archive import BOOKWORM, TESTING, TRIXIE, Archive, fetch_newest_source
from project import cache_dir
from version_choice import (Choice, NoChoice, Offer, choose_binaries,
                            choose_with_source, describe)

HERE = Path(__file__).resolve().parent.parent
# Bumped when the way a sysroot is made changes, so that a cached one is made again.
FORMAT = 1
ARCHES = {"x86_64": ("amd64", "x86_64-linux-gnu"), "aarch64": ("arm64", "aarch64-linux-gnu")}
DEB_ARCHES = [deb for deb, _ in ARCHES.values()]


@dataclass(frozen=True)
class Library:
    source: str  # Debian source package
    packages: tuple[str, ...]  # the binary packages unpacked into the sysroot
    licence: str  # SPDX expression
    linked: bool = True  # in the release binary (GoogleTest and the kernel headers are not)


LIBRARIES = [
    Library("glibc", ("libc6", "libc6-dev"), "LGPL-2.1-or-later"),
    Library("linux", ("linux-libc-dev",), "GPL-2.0-only WITH Linux-syscall-note", linked=False),
    Library("openssl", ("libssl-dev", "libssl3"), "Apache-2.0"),
    Library("zlib", ("zlib1g-dev", "zlib1g"), "Zlib"),
    Library("utf8proc", ("libutf8proc-dev", "libutf8proc2"), "MIT"),
    Library("boost1.81", ("libboost1.81-dev",), "BSL-1.0"),
    Library("googletest", ("libgtest-dev", "libgmock-dev"), "BSD-3-Clause", linked=False),
]
CARES = Library("c-ares", (), "MIT")


def log(message: str) -> None:
    print(message, file=sys.stderr, flush=True)


def read_recorded(path: Path) -> dict[str, tuple[str, str]]:
    """versions.txt: "<source package> <version> <suite>" a line, # starts a comment."""
    recorded = {}
    for line in path.read_text().splitlines():
        line = line.split("#", 1)[0].strip()
        if line:
            source, version, suite = line.split()
            recorded[source] = (version, suite)
    return recorded


def pinned(offers: list[Offer], version: str) -> list[Offer]:
    """Only the recorded version stays a candidate."""
    return [o for o in offers if o.version == version]


class Sysroots:
    def __init__(self, archive: Archive, recorded: dict[str, tuple[str, str]] | None):
        self.archive = archive
        self.recorded = recorded
        self.debs = cache_dir() / "sysroot" / "debs"
        # Everything the indexes list for the libraries, read once.
        names = {n for lib in [*LIBRARIES, CARES] for n in (lib.source, *lib.packages)}
        self.listed = archive.offers(*sorted(names))
        self.choices: dict[str, Choice] = {}
        self.files: dict[str, dict[str, Path]] = {}  # source -> "package:arch" -> .deb

    def offers(self, library: Library) -> list[Offer]:
        offers = [o for o in self.listed if o.package in library.packages
                  or (o.package == library.source and o.kind == "source")]
        if self.recorded is not None:
            if library.source not in self.recorded:
                raise NoChoice(f"{library.source}: not in the recorded versions")
            offers = pinned(offers, self.recorded[library.source][0])
        return offers

    def choose(self, library: Library, offers: list[Offer], failed: set[str],
               source_failed: set[str]) -> Choice:
        """The next candidate. glibc's source is fetched here, before any .deb, so that a
        source the archive does not serve fails in seconds."""
        if library.source != "glibc":
            return choose_binaries(offers, list(library.packages), DEB_ARCHES, BOOKWORM,
                                   failed=frozenset(failed))
        while True:
            choice = choose_with_source(offers, library.source, list(library.packages), DEB_ARCHES,
                                        BOOKWORM, failed=frozenset(failed),
                                        source_failed=frozenset(source_failed))
            target = cache_dir() / "glibc-source" / choice.version
            if (target / "complete").exists():
                return choice
            shutil.rmtree(target, ignore_errors=True)
            if self.archive.fetch_source(library.source, choice.version, choice.suite, target):
                (target / "complete").touch()
                return choice
            shutil.rmtree(target, ignore_errors=True)
            source_failed.add(choice.version)

    def choose_and_fetch(self, library: Library) -> None:
        offers = self.offers(library)
        failed: set[str] = set()
        source_failed: set[str] = set()
        while True:
            choice = self.choose(library, offers, failed, source_failed)
            files = {}
            for package in library.packages:
                for arch in DEB_ARCHES:
                    deb = self.archive.download(package, arch, choice.version, self.debs)
                    if deb is not None:
                        files[f"{package}:{arch}"] = deb
            if len(files) == len(library.packages) * len(DEB_ARCHES):
                self.choices[library.source] = choice
                self.files[library.source] = files
                return
            failed.add(choice.version)

    def choose_cares(self, dest: Path) -> Path:
        offers = [o for o in self.listed if o.package == CARES.source and o.kind == "source"]
        suites, fallback = TRIXIE, TESTING
        if self.recorded is not None:
            version, suite = self.recorded[CARES.source]
            offers, suites, fallback = pinned(offers, version), [suite], []
        # The recorded version alone when there is one, not the newest of its suite.
        choice, source = fetch_newest_source(self.archive, CARES.source, suites, fallback, dest,
                                             offers=offers)
        self.choices[CARES.source] = choice
        return source


def compiler_versions() -> dict[str, str]:
    out = subprocess.run(["dpkg-query", "-W", "-f=${Package} ${Version}\n", "g++-12",
                          "g++-12-aarch64-linux-gnu"], capture_output=True, text=True, check=True)
    return dict(line.split(" ", 1) for line in out.stdout.splitlines())


def deb_field(deb: Path, field: str) -> str:
    return subprocess.run(["dpkg-deb", "-f", str(deb), field], capture_output=True, text=True,
                          check=True).stdout.strip()


def deb_files(deb: Path) -> list[str]:
    """The files the package installs; kept beside the .deb, which never changes."""
    kept = deb.with_name(deb.name + ".files")
    if kept.exists():
        return kept.read_text().splitlines()
    listing = subprocess.run(["dpkg-deb", "--fsys-tarfile", str(deb)], capture_output=True, check=True)
    names = subprocess.run(["tar", "-t"], input=listing.stdout, capture_output=True, check=True)
    files = [n[1:] for n in names.stdout.decode().splitlines() if not n.endswith("/")]
    kept.write_text("".join(f + "\n" for f in files))
    return files


def build_cares(source: Path, sysroot: Path, target: str, version: str) -> None:
    """c-ares as a static, position-independent library installed into the sysroot, built
    with the release's compiler and the sysroot's glibc."""
    triple = ARCHES[target][1]
    with tempfile.TemporaryDirectory() as build:
        subprocess.run(
            ["cmake", "-S", str(source), "-B", build, "-G", "Ninja",
             f"-DCMAKE_TOOLCHAIN_FILE={HERE / 'cmake/linux-sysroot.cmake'}",
             f"-DDNS_HELPER_TARGET={target}",
             "-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_INSTALL_PREFIX=/usr",
             f"-DCMAKE_INSTALL_LIBDIR=lib/{triple}",
             f"-DCMAKE_C_FLAGS=-ffile-prefix-map={source}=c-ares-{version}",
             "-DCARES_STATIC=ON", "-DCARES_SHARED=OFF", "-DCARES_STATIC_PIC=ON",
             "-DCARES_BUILD_TOOLS=OFF", "-DCARES_BUILD_TESTS=OFF", "-DCARES_INSTALL=ON"],
            check=True, capture_output=True, env={**os.environ, "DNS_HELPER_SYSROOT": str(sysroot)})
        result = subprocess.run(["ninja", "-C", build, "install"], capture_output=True, text=True,
                                env={**os.environ, "DESTDIR": str(sysroot)})
        if result.returncode != 0:
            raise RuntimeError(f"c-ares for {target}: {result.stdout[-3000:]}")


def make(out: Path) -> int:
    recorded_path = os.environ.get("DNS_HELPER_VERSIONS")
    recorded = read_recorded(Path(recorded_path)) if recorded_path else None
    archive = Archive()
    log("sysroot: reading the archive's indexes (our own apt state in "
        f"{archive.root})")
    archive.update()
    roots = Sysroots(archive, recorded)
    try:
        for library in LIBRARIES:  # glibc first: its source decides quickest whether we can go on
            roots.choose_and_fetch(library)
        cares_source = roots.choose_cares(cache_dir() / "sysroot" / "src")
    except NoChoice as e:
        log(f"sysroot: {e}")
        return 1

    log("the release links (Debian source package, version, suite):")
    for name, choice in roots.choices.items():
        for line in describe(name, choice):
            log("  " + line)

    compilers = compiler_versions()
    identity = {
        "format": FORMAT,
        "compilers": compilers,
        "versions": {n: [c.version, c.suite] for n, c in sorted(roots.choices.items())},
        "toolchain": hashlib.sha256((HERE / "cmake/linux-sysroot.cmake").read_bytes()).hexdigest(),
    }
    key = hashlib.sha256(json.dumps(identity, sort_keys=True).encode()).hexdigest()[:16]
    base = cache_dir() / "sysroot" / key
    debs = []
    for library in LIBRARIES:
        for name, deb in sorted(roots.files[library.source].items()):
            debs.append({"library": library.source, "package": name.split(":")[0],
                         "arch": name.split(":")[1], "version": deb_field(deb, "Version"),
                         "source": deb_field(deb, "Source") or library.source, "path": deb})
    for target, (arch, _) in ARCHES.items():
        root = base / target
        if (root / ".complete").exists():
            continue
        log(f"sysroot: making {root}")
        shutil.rmtree(root, ignore_errors=True)
        root.mkdir(parents=True)
        for deb in debs:
            if deb["arch"] == arch:
                subprocess.run(["dpkg-deb", "-x", str(deb["path"]), str(root)], check=True)
        build_cares(cares_source, root, target, roots.choices[CARES.source].version)
        (root / ".complete").touch()

    out.mkdir(parents=True, exist_ok=True)
    lines = ["# The Debian packages in the release binaries: source package, version, suite.",
             "# Build again with exactly these: DNS_HELPER_VERSIONS=<this file> make release"]
    lines += [f"{n} {c.version} {c.suite}" for n, c in roots.choices.items()]
    (out / "versions.txt").write_text("\n".join(lines) + "\n")
    libraries = [*LIBRARIES, CARES]
    record = {
        "compilers": compilers,
        "libraries": [
            {"source": lib.source, "version": roots.choices[lib.source].version,
             "suite": roots.choices[lib.source].suite, "licence": lib.licence, "linked": lib.linked,
             "passed_over": [list(p) for p in roots.choices[lib.source].passed_over]}
            for lib in libraries],
        "debs": [{**{k: v for k, v in d.items() if k != "path"}, "files": deb_files(d["path"])}
                 for d in debs],
        "sysroots": {t: str(base / t) for t in ARCHES},
        "cares_files": ["/usr/include/ares.h", *[f"/usr/lib/{t}/libcares.a" for _, t in ARCHES.values()]],
    }
    (out / "choice.json").write_text(json.dumps(record, indent=1, sort_keys=True) + "\n")
    for target in ARCHES:
        (out / f"{target}.sysroot").write_text(str(base / target) + "\n")
    log(f"sysroot: {base}")
    return 0


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(prog="sysroot.py")
    parser.add_argument("--out", type=Path, default=HERE / "build-sysroot")
    args = parser.parse_args(argv)
    try:
        return make(args.out)
    except (RuntimeError, subprocess.CalledProcessError) as e:
        detail = getattr(e, "stderr", None)
        log(f"sysroot: {e}" + (f"\n{detail.decode() if isinstance(detail, bytes) else detail}"
                               if detail else ""))
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
