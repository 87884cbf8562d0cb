#!/usr/bin/env python3
"""Debian's archive through an apt state of our own: its own sources list, lists, cache and
architectures under the cache directory, so that reading indexes and fetching packages
never touches the machine's apt configuration, its dpkg architectures or its packages.

The archive's signatures are checked with the keyring the machine has installed
(debian-archive-keyring); nothing is marked trusted. The mirror is the one the machine's
own Debian entries name, when it has any.

As a command (for the shell scripts):

  debian_archive.py source PACKAGE --suites S[,S...] [--fallback S,...] --dest DIR
      fetches and unpacks the newest source of PACKAGE that the archive really serves
      (see version_choice.choose_source) into DIR/PACKAGE-VERSION/, and prints
      "VERSION SUITE DIRECTORY" and then one "passed over" line per version left aside.
      With --built FILE ({version} in it), a version whose FILE exists is not fetched, and
      DIRECTORY is empty.
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

from project import cache_dir
from version_choice import SOURCE, NoChoice, Offer, choose_source

KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"
BOOKWORM = ["bookworm-security", "bookworm-updates", "bookworm"]
TRIXIE = ["trixie-security", "trixie"]
# A later release's build of the same upstream series, for a source the archive no longer
# serves under Debian 13's suites (see choose_source).
TESTING = ["forky"]


def _machine_mirrors() -> tuple[str, str]:
    """The main and security URIs of the machine's Debian entries (deb822 or one-line)."""
    main, security = "http://deb.debian.org/debian", "http://deb.debian.org/debian-security"
    texts = []
    for path in [Path("/etc/apt/sources.list"), *sorted(Path("/etc/apt/sources.list.d").glob("*"))]:
        try:
            texts.append(path.read_text())
        except OSError:
            continue
    for text in texts:
        for stanza in re.split(r"\n\s*\n", text):
            uris = re.search(r"^URIs:\s*(\S+)", stanza, re.M)
            suites = re.search(r"^Suites:\s*(.+)$", stanza, re.M)
            if uris and suites and "bookworm" in suites.group(1):
                if "-security" in suites.group(1):
                    security = uris.group(1)
                else:
                    main = uris.group(1)
        for m in re.finditer(r"^deb\s+(?:\[[^]]*\]\s+)?(\S+)\s+(bookworm\S*)", text, re.M):
            if "-security" in m.group(2):
                security = m.group(1)
            else:
                main = m.group(1)
    return main.rstrip("/"), security.rstrip("/")


class Archive:
    """apt-get and apt-cache against our own state in `root`."""

    def __init__(self, root: Path | None = None):
        self.root = root or cache_dir() / "apt"
        for d in ["lists/partial", "archives/partial", "preferences.d"]:
            (self.root / d).mkdir(parents=True, exist_ok=True)
        (self.root / "status").touch()
        main, security = _machine_mirrors()
        signed = f"signed-by={KEYRING}"
        lines = []
        for suite in BOOKWORM:
            uri = security if suite.endswith("-security") else main
            lines.append(f"deb [arch=amd64,arm64 {signed}] {uri} {suite} main")
        for suite in BOOKWORM + TRIXIE + TESTING:
            uri = security if suite.endswith("-security") else main
            lines.append(f"deb-src [{signed}] {uri} {suite} main")
        sources = "\n".join(lines) + "\n"
        path = self.root / "sources.list"
        if not path.exists() or path.read_text() != sources:
            path.write_text(sources)
        self.options = [
            f"-oDir::Etc::SourceList={path}",
            f"-oDir::Etc::SourceParts={self.root / 'none'}",
            f"-oDir::Etc::Preferences={self.root / 'none'}",
            f"-oDir::Etc::PreferencesParts={self.root / 'preferences.d'}",
            f"-oDir::State={self.root}",
            f"-oDir::State::Lists={self.root / 'lists'}",
            f"-oDir::State::status={self.root / 'status'}",
            f"-oDir::Cache={self.root}",
            f"-oDir::Cache::Archives={self.root / 'archives'}",
            "-oAPT::Architecture=amd64",
            "-oAPT::Architectures::=amd64",
            "-oAPT::Architectures::=arm64",
            "-oAcquire::Languages=none",
            # We run as root or as the user who owns the cache; apt's _apt user may not
            # be able to write there.
            "-oAPT::Sandbox::User=" + ("root" if os.geteuid() == 0 else os.environ.get("USER", "")),
            "-qq",
        ]

    def _run(self, tool: str, *args: str, cwd: Path | None = None, check: bool = True):
        return subprocess.run([tool, *self.options, *args], cwd=cwd, text=True,
                              capture_output=True, check=check,
                              env={**os.environ, "LC_ALL": "C", "DEBIAN_FRONTEND": "noninteractive"})

    def update(self, fresh_for: float = 900) -> None:
        """Reads the archive's indexes again, unless the last read was less than `fresh_for`
        seconds ago (one release build asks several times)."""
        stamp = self.root / "updated"
        sources = self.root / "sources.list"
        if stamp.exists() and time.time() - stamp.stat().st_mtime < fresh_for \
                and stamp.stat().st_mtime >= sources.stat().st_mtime:
            return
        result = self._run("apt-get", "update", check=False)
        if result.returncode != 0 or re.search(r"^(E|W): ", result.stderr, re.M):
            raise RuntimeError("apt-get update (our own apt state) failed:\n" + result.stderr.strip())
        stamp.touch()

    def offers(self, *packages: str) -> list[Offer]:
        """What the indexes list for each of `packages`, binary (amd64 and arm64) and
        source, with suite and kind, from one apt-cache call (each call reads every index
        again). apt names the second architecture's package "<name>:arm64"."""
        out = self._run("apt-cache", "madison", *packages, *[f"{p}:arm64" for p in packages]).stdout
        found = []
        for line in out.splitlines():
            parts = [p.strip() for p in line.split("|")]
            if len(parts) != 3:
                continue
            name = parts[0].removesuffix(":arm64")
            m = re.search(r" (\S+?)/\S+ (?:(\S+) Packages|Sources)$", parts[2])
            if name in packages and m:
                found.append(Offer(name, parts[1], m.group(1), m.group(2) or SOURCE))
        return found

    def source_offers(self, source: str) -> list[Offer]:
        return [o for o in self.offers(source) if o.kind == SOURCE]

    def download(self, package: str, arch: str, version: str, dest: Path) -> Path | None:
        """The .deb of that exact version, from the cache or the archive; None when the
        archive does not serve it."""
        dest.mkdir(parents=True, exist_ok=True)
        epochless = version.split(":", 1)[-1]
        # apt checked the file against the signed index when it fetched it: a second release
        # takes it from here without asking apt again.
        quoted = version.replace(":", "%3a")
        for name in [f"{package}_{quoted}_{arch}.deb", f"{package}_{quoted}_all.deb"]:
            if (dest / name).exists():
                return dest / name
        result = self._run("apt-get", "download", f"{package}:{arch}={version}", cwd=dest, check=False)
        matches = [p for p in dest.glob(f"{package}_*_{arch}.deb") if _deb_version(p) == version]
        matches += [p for p in dest.glob(f"{package}_*_all.deb") if _deb_version(p) == version]
        if result.returncode != 0 or not matches:
            print(f"  {package}:{arch} {epochless}: download failed: "
                  f"{_first_error(result.stderr)}", file=sys.stderr)
            return None
        return matches[0]

    def fetch_source(self, source: str, version: str, suite: str, dest: Path) -> bool:
        """The source package's files (.dsc and what it names) into `dest`; False when the
        archive does not serve all of them. `suite` only decides which entry apt takes."""
        dest.mkdir(parents=True, exist_ok=True)
        result = self._run("apt-get", "source", "--download-only", f"{source}={version}", cwd=dest,
                           check=False)
        if result.returncode != 0:
            print(f"  {source} {version} ({suite}): source not served: {_first_error(result.stderr)}",
                  file=sys.stderr)
            return False
        return True


def _deb_version(path: Path) -> str:
    return subprocess.run(["dpkg-deb", "-f", str(path), "Version"], capture_output=True, text=True,
                          check=True).stdout.strip()


def _first_error(stderr: str) -> str:
    for line in stderr.splitlines():
        if line.startswith("E: "):
            return line[3:]
    return stderr.strip().splitlines()[-1] if stderr.strip() else "no reason given"


def fetch_newest_source(archive: Archive, source: str, suites: list[str], fallback: list[str],
                        dest: Path, built: str = "", offers: list[Offer] | None = None):
    """Tries the newest listed source, then older ones, as choose_source rules; returns the
    choice and the unpacked directory. `built`, with {version} in it, names a file whose
    presence means that version is built already: it is then neither fetched nor unpacked,
    and the directory returned is None. `offers` (default: what the indexes list) are the
    candidates."""
    if offers is None:
        offers = archive.source_offers(source)
    failed: set[str] = set()
    while True:
        choice = choose_source(offers, source, suites, fallback, failed=frozenset(failed))
        if built and Path(built.format(version=choice.version)).exists():
            return choice, None
        target = dest / f"{source}-{choice.version.split(':', 1)[-1]}"
        done = target / ".complete"
        if done.exists():
            return choice, target
        download = dest / f".download-{source}-{choice.version}"
        shutil.rmtree(download, ignore_errors=True)
        if not archive.fetch_source(source, choice.version, choice.suite, download):
            failed.add(choice.version)
            shutil.rmtree(download, ignore_errors=True)
            continue
        dsc = next(download.glob("*.dsc"))
        shutil.rmtree(target, ignore_errors=True)
        # apt has checked every file against the signed index; the maintainer's own
        # signature on the .dsc would need a keyring the machine need not have.
        subprocess.run(["dpkg-source", "--no-check", "-x", dsc.name, str(target.resolve())],
                       cwd=download, check=True, capture_output=True)
        # The unpacked tree is kept; the downloaded files are kept beside it for the record.
        (target / ".files").mkdir(exist_ok=True)
        for f in download.iterdir():
            shutil.move(str(f), target / ".files" / f.name)
            (dest / f.name).unlink(missing_ok=True)  # the copy dpkg-source leaves beside it
        shutil.rmtree(download)
        done.write_text(f"{choice.version} {choice.suite}\n")
        return choice, target


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(prog="debian_archive.py")
    sub = parser.add_subparsers(dest="command", required=True)
    src = sub.add_parser("source")
    src.add_argument("package")
    src.add_argument("--suites", required=True)
    src.add_argument("--fallback", default="")
    src.add_argument("--dest", required=True, type=Path)
    src.add_argument("--built", default="", help="a file that exists when {version} is built")
    args = parser.parse_args(argv)
    archive = Archive()
    archive.update()
    try:
        choice, target = fetch_newest_source(archive, args.package, args.suites.split(","),
                                             [s for s in args.fallback.split(",") if s], args.dest,
                                             args.built)
    except NoChoice as e:
        print(f"debian_archive: {e}", file=sys.stderr)
        return 1
    print(f"{choice.version} {choice.suite} {target or ''}")
    for version, reason in choice.passed_over:
        print(f"passed over {version}: {reason}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
