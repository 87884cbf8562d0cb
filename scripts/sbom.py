#!/usr/bin/env python3
"""The bill of materials of a release binary: an SPDX 2.3 JSON document naming the binary with
its SHA-256 and every library compiled or linked into it, each with its Debian source package,
exact version, the suite it came from and its licence. Vulnerability scanners read package
databases, which a static binary does not have; this file stands in for one.

  sbom.py linux ARCHIVE-NAME BINARY TARGET --choice build-sysroot/choice.json \
      --link-inputs build-static/dns-helper.link-inputs --out FILE.spdx.json --notices IN OUT
  sbom.py windows ARCHIVE-NAME BINARY --cache DIR/mingw64 --out FILE.spdx.json --notices IN OUT

For Linux, the libraries come from the files the linker really read: each must lie in the
sysroot (and then belongs to one of its .deb files, or to the c-ares built into it), in the
compiler's own directory (the GCC runtime, a package of the machine), or in the build
directory; anything else fails the release. Boost is header-only and named from the sysroot.

The document is reproducible: `created` is SOURCE_DATE_EPOCH, `documentNamespace` holds the
binary's digest. --notices writes THIRD-PARTY-NOTICES with the same versions.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import re
import subprocess
import sys
import time
from pathlib import Path

from debian_archive import Archive

LICENCES = {
    "glibc": "LGPL-2.1-or-later",
    "openssl": "Apache-2.0",
    "zlib": "Zlib",
    "libz-mingw-w64": "Zlib",
    "utf8proc": "MIT",
    "c-ares": "MIT",
    "boost1.81": "BSL-1.0",
    "gcc-12": "GPL-3.0-or-later WITH GCC-exception-3.1",
    "gcc-12-cross": "GPL-3.0-or-later WITH GCC-exception-3.1",
    "gcc-mingw-w64": "GPL-3.0-or-later WITH GCC-exception-3.1",
    "mingw-w64": "ZPL-2.1 AND LicenseRef-MinGW-w64-public-domain",
}
# The parts of each library a reader looks for.
WHAT = {
    "glibc": "the GNU C library",
    "openssl": "libssl and libcrypto",
    "zlib": "zlib",
    "libz-mingw-w64": "zlib",
    "utf8proc": "utf8proc",
    "c-ares": "c-ares",
    "boost1.81": "Boost's headers (Asio, Beast, JSON, URL, System)",
    "gcc-12": "the GCC runtime (libstdc++, libgcc)",
    "gcc-12-cross": "the GCC runtime (libstdc++, libgcc)",
    "gcc-mingw-w64": "the GCC runtime (libstdc++, libgcc, winpthread)",
    "mingw-w64": "the MinGW-w64 runtime",
}


class Library(dict):
    """source, version, suite."""


def dpkg_owner(path: str) -> str | None:
    """The machine's package that installed `path`, or None."""
    out = subprocess.run(["dpkg", "-S", path], capture_output=True, text=True)
    return out.stdout.split(":", 1)[0].strip() if out.returncode == 0 else None


def package_source(package: str) -> tuple[str, str]:
    fields = subprocess.run(["dpkg-query", "-W", "-f=${Source}\t${Version}", package],
                            capture_output=True, text=True, check=True).stdout.split("\t")
    source, version = fields[0] or package, fields[1]
    m = re.match(r"(\S+) \((\S+)\)", source)  # "gcc-12-cross (15)": the source's own version
    return (m.group(1), m.group(2)) if m else (source, version)


def suite_of(archive: Archive | None, package: str, version: str) -> str:
    """Which suite serves that version of a machine's package, as our apt state lists it."""
    if archive is None:
        return "NOASSERTION"
    for offer in archive.offers(package):
        if offer.version == version:
            return offer.suite
    return "NOASSERTION"


def parse_link_inputs(path: Path) -> list[str]:
    text = path.read_text().replace("\\\n", " ")
    files = []
    for token in text.split():
        if not token.endswith(":") and token not in files:
            files.append(token)
    return files


def linux_libraries(choice: dict, target: str, link_inputs: list[str], build_dir: Path,
                    archive: Archive | None) -> list[Library]:
    sysroot = choice["sysroots"][target]
    owners = {}
    for deb in choice["debs"]:
        for f in deb["files"]:
            owners[f] = deb["library"]
    for f in choice["cares_files"]:
        owners[f] = "c-ares"
    chosen = {lib["source"]: lib for lib in choice["libraries"]}
    found: dict[str, Library] = {}
    strays = []
    for f in link_inputs:
        real = os.path.normpath(f if os.path.isabs(f) else build_dir / f)
        if real.startswith(sysroot + "/"):
            inside = real[len(sysroot):]
            owner = owners.get(inside)
            if owner is None:
                strays.append(f"{real} (in the sysroot, from no package)")
                continue
            lib = chosen[owner]
            found[owner] = Library(source=owner, version=lib["version"], suite=lib["suite"])
        elif real.startswith(str(build_dir.resolve()) + "/"):
            continue  # our own objects
        elif re.match(r"/usr/lib/gcc(-cross)?/", real):
            name = dpkg_owner(real)
            if name is None:
                strays.append(real)
                continue
            source, version = package_source(name)
            found[source] = Library(source=source, version=version,
                                    suite=suite_of(archive, name, dpkg_version(name)))
        else:
            strays.append(real)
    if strays:
        raise SystemExit("sbom: the link read files from outside the sysroot and the compiler:\n  "
                         + "\n  ".join(strays))
    boost = chosen["boost1.81"]
    found["boost1.81"] = Library(source="boost1.81", version=boost["version"], suite=boost["suite"])
    missing = [lib["source"] for lib in choice["libraries"] if lib["linked"] and lib["source"] not in found]
    if missing:
        raise SystemExit(f"sbom: the link did not read {', '.join(missing)}, which the release "
                         "is to contain")
    return sorted(found.values(), key=lambda lib: lib["source"])


def dpkg_version(package: str) -> str:
    return subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True,
                          text=True, check=True).stdout


def windows_libraries(cache: Path, archive: Archive | None) -> list[Library]:
    found = []
    for name in ["openssl", "utf8proc", "c-ares"]:
        record = (cache / name).resolve() / "debian-source"
        if record.exists():
            source, version, suite = record.read_text().split()
        else:  # a cache from before the record was written: the directory's name
            source, version, suite = name, (cache / name).resolve().name[len(name) + 1:], "NOASSERTION"
        found.append(Library(source=source, version=version, suite=suite))
    for package in ["libz-mingw-w64-dev", "mingw-w64-x86-64-dev", "g++-mingw-w64-x86-64-posix",
                    "libboost1.81-dev"]:
        source, version = package_source(package)
        found.append(Library(source=source, version=version,
                             suite=suite_of(archive, package, dpkg_version(package))))
    return sorted(found, key=lambda lib: lib["source"])


def spdx_id(text: str) -> str:
    return "SPDXRef-" + re.sub(r"[^A-Za-z0-9.-]", "-", text)


def document(name: str, binary: Path, version: str, libraries: list[Library]) -> dict:
    digest = hashlib.sha256(binary.read_bytes()).hexdigest()
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH", "0"))
    tool = spdx_id("dns-helper")
    packages = [{
        "SPDXID": tool,
        "name": "dns-helper",
        "versionInfo": version,
        "packageFileName": binary.name,
        "downloadLocation": "NOASSERTION",
        "filesAnalyzed": False,
        "checksums": [{"algorithm": "SHA256", "checksumValue": digest}],
        "licenseConcluded": "Apache-2.0",
        "licenseDeclared": "Apache-2.0",
        "copyrightText": "NOASSERTION",
        "primaryPackagePurpose": "APPLICATION",
    }]
    relationships = [{"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES",
                      "relatedSpdxElement": tool}]
    for lib in libraries:
        ident = spdx_id(f"debian-{lib['source']}")
        licence = LICENCES.get(lib["source"], "NOASSERTION")
        packages.append({
            "SPDXID": ident,
            "name": lib["source"],
            "versionInfo": lib["version"],
            "supplier": "Organization: Debian",
            "downloadLocation": "NOASSERTION",
            "filesAnalyzed": False,
            "sourceInfo": f"Debian source package {lib['source']} {lib['version']}, suite {lib['suite']}",
            "comment": f"{WHAT.get(lib['source'], lib['source'])}; suite: {lib['suite']}",
            "licenseConcluded": licence,
            "licenseDeclared": licence,
            "copyrightText": "NOASSERTION",
            "externalRefs": [{
                "referenceCategory": "PACKAGE-MANAGER",
                "referenceType": "purl",
                "referenceLocator": f"pkg:deb/debian/{lib['source']}@{lib['version']}?arch=source",
            }],
        })
        relationships.append({"spdxElementId": tool,
                              "relationshipType": "CONTAINS" if lib["source"] == "boost1.81"
                              else "STATIC_LINK",
                              "relatedSpdxElement": ident})
    return {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": name,
        "documentNamespace": f"urn:dns-helper:spdx:{name}:sha256:{digest}",
        "creationInfo": {
            "created": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(epoch)),
            "creators": ["Tool: dns-helper release (scripts/sbom.py)"],
        },
        "packages": packages,
        "relationships": relationships,
    }


def notices(template: str, libraries: list[Library]) -> str:
    """THIRD-PARTY-NOTICES with a closing list of exactly what this archive's binary holds,
    and the glibc line (which the LGPL's offer refers to) naming its version."""
    text = template
    glibc = next((lib for lib in libraries if lib["source"] == "glibc"), None)
    if glibc:
        text, n = re.subn(r"(?m)^(Debian source package: glibc, version ).*$",
                          lambda m: m.group(1) + glibc["version"], text)
        if n != 1:
            raise SystemExit('sbom: THIRD-PARTY-NOTICES has no line "Debian source package: glibc, version ..."')
    lines = ["", "", "The versions in this archive", "----------------------------",
             "Debian source package, version and suite of each library in the binary of this",
             "archive (the same as its .spdx.json bill of materials):", ""]
    lines += [f"  {lib['source']} {lib['version']} ({lib['suite']}): {WHAT.get(lib['source'], '')}"
              for lib in libraries]
    return text.rstrip("\n") + "\n" + "\n".join(lines) + "\n"


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(prog="sbom.py")
    parser.add_argument("platform", choices=["linux", "windows"])
    parser.add_argument("name")
    parser.add_argument("binary", type=Path)
    parser.add_argument("target", nargs="?")
    parser.add_argument("--version", required=True)
    parser.add_argument("--choice", type=Path)
    parser.add_argument("--link-inputs", type=Path)
    parser.add_argument("--cache", type=Path)
    parser.add_argument("--out", type=Path, required=True)
    parser.add_argument("--notices", nargs=2, type=Path, metavar=("IN", "OUT"))
    args = parser.parse_args(argv)
    archive = Archive()  # its lists are those scripts/sysroot.py or build-windows-deps read
    if args.platform == "linux":
        libraries = linux_libraries(json.loads(args.choice.read_text()), args.target,
                                    parse_link_inputs(args.link_inputs),
                                    args.link_inputs.parent.resolve(), archive)
    else:
        libraries = windows_libraries(args.cache, archive)
    args.out.write_text(json.dumps(document(args.name, args.binary, args.version, libraries),
                                   indent=1) + "\n")
    if args.notices:
        args.notices[1].write_text(notices(args.notices[0].read_text(), libraries))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
