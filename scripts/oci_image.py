#!/usr/bin/env python3
"""The container image of a release: an OCI image index with one image per architecture
(amd64, arm64), built from the static release archives without any container engine and
written as one oci-archive, OUTDIR/dns-helper-<version>-oci.tar.

  oci_image.py OUTDIR RELEASE... [--ca-certificates-version V | --ca-certificates-deb FILE]

Each RELEASE is a release archive dns-helper-<version>-linux-<arch>.tar.gz or the directory
it unpacks to; its bill of materials, <the same name>.spdx.json, must lie beside it.
<version> is project(VERSION) of CMakeLists.txt.

Each image is one layer, and holds nothing but:

  /usr/local/bin/dns-helper                 the archive's static binary, the entry point
  /usr/local/share/dns-helper/contrib/      the ACME client hooks (for COPY --from)
  /usr/share/doc/dns-helper/                LICENSE, THIRD-PARTY-NOTICES and the archive's
                                            bill of materials (dns-helper.spdx.json)
  /etc/ssl/certs/ca-certificates.crt        Mozilla's roots from Debian's ca-certificates
  /usr/share/doc/ca-certificates/copyright  their licence
  /etc/passwd, /etc/group                   root and the user it runs as, dns-helper 65532
  /var/log/dns-helper/                      the request log's directory, owned by that user

and no shell or package manager. The trusted roots are those of Debian's ca-certificates
package (fetched with apt-get download; the candidate version unless one is named), never
the build machine's own /etc/ssl, which may hold local CAs: the .crt files of its
usr/share/ca-certificates/mozilla/, concatenated in byte order of their names, each ending in
a line feed, as update-ca-certificates does with every certificate enabled.

The layout is written here directly, not by umoci or buildah, so that every byte is fixed:
tar members sorted with fixed owners and modes and SOURCE_DATE_EPOCH (the last commit's
time unless set) as every time stamp, gzip with no name or time, JSON with sorted keys, no
random identifiers. The same archives, commit and ca-certificates version give the same
digest. index.json names one nested image index, whose entries carry each image's platform;
its name, dns-helper:<version>, is what `podman load` calls the image (as localhost/...).

DNS_HELPER_SOURCE_URL sets org.opencontainers.image.source (a placeholder unless set);
DNS_HELPER_REVISION overrides the commit in org.opencontainers.image.revision. The .deb is
kept in DNS_HELPER_CACHE (~/.cache/dns-helper)/ca-certificates.
"""

from __future__ import annotations

import argparse
import gzip
import hashlib
import io
import json
import os
import re
import subprocess
import sys
import tarfile
import time
from dataclasses import dataclass
from pathlib import Path

from debian_archive import BOOKWORM, Archive
from project import cache_dir, source_date_epoch
from project import version as project_version
from version_choice import SOURCE, newest_first

ROOT = Path(__file__).resolve().parent.parent

# The user the image runs as: the number distroless images use for "nonroot".
USER_ID = 65532
USER_NAME = "dns-helper"
LOG_DIRECTORY = "var/log/dns-helper"
LOG_PATH = "/" + LOG_DIRECTORY + "/dns-challenge.log"
ENTRYPOINT = "/usr/local/bin/dns-helper"
CONTRIB = "usr/local/share/dns-helper/contrib"
DOC = "usr/share/doc/dns-helper"
CA_BUNDLE = "etc/ssl/certs/ca-certificates.crt"
CA_SOURCE = "usr/share/ca-certificates/mozilla/"
CA_COPYRIGHT = "usr/share/doc/ca-certificates/copyright"
DEFAULT_SOURCE_URL = "https://example.org/dns-helper"

# Release archive architecture -> OCI platform.
PLATFORMS = {
    "x86_64": {"architecture": "amd64", "os": "linux"},
    "aarch64": {"architecture": "arm64", "os": "linux", "variant": "v8"},
}

MEDIA_INDEX = "application/vnd.oci.image.index.v1+json"
MEDIA_MANIFEST = "application/vnd.oci.image.manifest.v1+json"
MEDIA_CONFIG = "application/vnd.oci.image.config.v1+json"
MEDIA_LAYER = "application/vnd.oci.image.layer.v1.tar+gzip"


class BuildError(Exception):
    pass


def git(*args):
    return subprocess.run(["git", "-C", str(ROOT), *args], check=True, capture_output=True,
                          text=True).stdout.strip()


def canonical_json(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def rfc3339(epoch):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(epoch))


# -- the release archive's files -----------------------------------------------------------

@dataclass
class Release:
    arch: str
    name: str
    files: dict  # path inside the archive directory -> (bytes, mode)
    sbom_name: str
    sbom: bytes


def read_release(path, version):
    path = Path(path)
    name = path.name.removesuffix(".tar.gz")
    match = re.fullmatch(rf"dns-helper-{re.escape(version)}-linux-(x86_64|aarch64)", name)
    if not match:
        raise BuildError(f"{path} is not a dns-helper-{version}-linux-{{x86_64,aarch64}} archive")
    files = {}
    if path.is_dir():
        for file in sorted(path.rglob("*")):
            if file.is_file() and not file.is_symlink():
                files[file.relative_to(path).as_posix()] = (file.read_bytes(),
                                                            file.stat().st_mode & 0o777)
    else:
        with tarfile.open(path, "r:gz") as archive:
            for member in archive.getmembers():
                inside = member.name.split("/", 1)
                if member.isfile() and len(inside) == 2 and inside[0] == name:
                    files[inside[1]] = (archive.extractfile(member).read(), member.mode & 0o777)
    for needed in ("dns-helper", "LICENSE", "THIRD-PARTY-NOTICES"):
        if needed not in files:
            raise BuildError(f"{path}: no {needed}")
    sbom_path = path.parent / (name + ".spdx.json")
    if not sbom_path.is_file():
        raise BuildError(f"no bill of materials {sbom_path} beside {path}")
    return Release(match.group(1), name, files, sbom_path.name, sbom_path.read_bytes())


# -- Debian's trusted roots ------------------------------------------------------------------

def ca_certificates_deb(version, cache):
    """The path of Debian 12's ca-certificates .deb of `version` (None: the newest the archive
    serves), fetched through our own apt state (the machine's apt sources stay as they are)
    into `cache` unless there already."""
    archive = Archive()
    archive.update()
    if version is None:
        offered = [o.version for o in archive.offers("ca-certificates")
                   if o.kind != SOURCE and o.suite in BOOKWORM]
        if not offered:
            raise BuildError("the archive lists no ca-certificates for Debian 12")
        version = newest_first(offered)[0]
    deb = archive.download("ca-certificates", "amd64", version, cache)
    if deb is None:
        raise BuildError(f"the archive does not serve ca-certificates {version}")
    return deb


def trusted_roots(deb):
    """(version, bundle, copyright) from Debian's ca-certificates .deb."""
    version = subprocess.run(["dpkg-deb", "-f", str(deb), "Version"], check=True,
                             capture_output=True, text=True).stdout.strip()
    data = subprocess.run(["dpkg-deb", "--fsys-tarfile", str(deb)], check=True,
                          capture_output=True).stdout
    certificates = {}
    copyright_text = None
    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
        for member in tar.getmembers():
            name = member.name.removeprefix("./")
            if not member.isfile():
                continue
            if name.startswith(CA_SOURCE) and name.endswith(".crt") and "/" not in name[len(CA_SOURCE):]:
                certificates[name[len(CA_SOURCE):]] = tar.extractfile(member).read()
            elif name == CA_COPYRIGHT:
                copyright_text = tar.extractfile(member).read()
    if len(certificates) < 50 or copyright_text is None:
        raise BuildError(f"{deb}: {len(certificates)} certificates in {CA_SOURCE}, "
                         f"copyright {'found' if copyright_text else 'missing'}")
    bundle = b"".join(pem if pem.endswith(b"\n") else pem + b"\n"
                      for _, pem in sorted(certificates.items(), key=lambda i: i[0].encode()))
    return version, bundle, copyright_text


# -- one image -------------------------------------------------------------------------------

@dataclass
class Entry:
    path: str
    data: bytes | None  # None: a directory
    mode: int
    owner: int = 0


def image_entries(release, bundle, ca_copyright):
    """Every file and directory of the image's one layer."""
    passwd = (f"root:x:0:0:root:/root:/sbin/nologin\n"
              f"{USER_NAME}:x:{USER_ID}:{USER_ID}:{USER_NAME}:/nonexistent:/sbin/nologin\n")
    group = f"root:x:0:\n{USER_NAME}:x:{USER_ID}:\n"
    entries = [
        Entry("usr/local/bin/dns-helper", release.files["dns-helper"][0], 0o755),
        Entry(f"{DOC}/LICENSE", release.files["LICENSE"][0], 0o644),
        Entry(f"{DOC}/THIRD-PARTY-NOTICES", release.files["THIRD-PARTY-NOTICES"][0], 0o644),
        Entry(f"{DOC}/dns-helper.spdx.json", release.sbom, 0o644),
        Entry(CA_BUNDLE, bundle, 0o644),
        Entry(CA_COPYRIGHT, ca_copyright, 0o644),
        Entry("etc/passwd", passwd.encode(), 0o644),
        Entry("etc/group", group.encode(), 0o644),
        Entry(LOG_DIRECTORY, None, 0o755, USER_ID),
    ]
    # contrib/ as a Linux install has it: the hooks, their README and acme.sh's plugin;
    # not win-acme's script, nor the renewal examples for systemd and cron.
    for path, (data, mode) in release.files.items():
        parts = path.split("/")
        if parts[0] == "contrib" and (len(parts) == 2 or parts[1] == "acme.sh"):
            entries.append(Entry(CONTRIB + path[len("contrib"):], data,
                                 0o755 if mode & 0o100 else 0o644))
    # Every parent directory, root-owned.
    have = {e.path for e in entries}
    for entry in list(entries):
        parent = os.path.dirname(entry.path)
        while parent and parent not in have:
            entries.append(Entry(parent, None, 0o755))
            have.add(parent)
            parent = os.path.dirname(parent)
    return sorted(entries, key=lambda e: e.path.encode())


def layer_tar(entries, epoch):
    """The uncompressed layer: sorted, numeric owners only, every time `epoch`."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        for entry in entries:
            info = tarfile.TarInfo(entry.path + ("/" if entry.data is None else ""))
            info.mode = entry.mode
            info.uid = info.gid = entry.owner
            info.uname = info.gname = ""
            info.mtime = epoch
            if entry.data is None:
                info.type = tarfile.DIRTYPE
                tar.addfile(info)
            else:
                info.size = len(entry.data)
                tar.addfile(info, io.BytesIO(entry.data))
    return out.getvalue()


def gzipped(data):
    out = io.BytesIO()
    with gzip.GzipFile(filename="", mode="wb", fileobj=out, compresslevel=9, mtime=0) as gz:
        gz.write(data)
    return out.getvalue()


def sha256(data):
    return "sha256:" + hashlib.sha256(data).hexdigest()


def descriptor(media_type, data, **extra):
    return {"mediaType": media_type, "digest": sha256(data), "size": len(data), **extra}


@dataclass
class Settings:
    version: str
    revision: str
    source_url: str
    epoch: int
    ca_version: str


def oci_annotations(settings):
    return {
        "org.opencontainers.image.created": rfc3339(settings.epoch),
        "org.opencontainers.image.licenses": "Apache-2.0",
        "org.opencontainers.image.revision": settings.revision,
        "org.opencontainers.image.source": settings.source_url,
        "org.opencontainers.image.title": "dns-helper",
        "org.opencontainers.image.version": settings.version,
    }


def build_image(release, settings, bundle, ca_copyright, blobs):
    """Adds the image's blobs to `blobs` and returns its manifest's descriptor."""
    layer = layer_tar(image_entries(release, bundle, ca_copyright), settings.epoch)
    compressed = gzipped(layer)
    blobs[sha256(compressed)] = compressed
    binary = release.files["dns-helper"][0]
    labels = {
        **oci_annotations(settings),
        "org.opencontainers.image.description":
            "DNS-01 challenge hook for ACME clients, forwarding to a DNS broker",
        # The release's bill of materials that names this binary's libraries (it is in the
        # image too, as /usr/share/doc/dns-helper/dns-helper.spdx.json).
        "dns-helper.sbom": release.sbom_name,
        "dns-helper.binary.sha256": hashlib.sha256(binary).hexdigest(),
        "dns-helper.ca-certificates": f"Debian ca-certificates {settings.ca_version}",
    }
    platform = PLATFORMS[release.arch]
    config = {
        "created": rfc3339(settings.epoch),
        **platform,
        "config": {
            "User": f"{USER_ID}:{USER_ID}",
            "Env": ["PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                    f"DNS_KESTRAN_LOG_PATH={LOG_PATH}"],
            "Entrypoint": [ENTRYPOINT],
            "Labels": labels,
        },
        "rootfs": {"type": "layers", "diff_ids": [sha256(layer)]},
        "history": [{
            "created": rfc3339(settings.epoch),
            "created_by": f"scripts/oci_image.py {release.name}",
            "comment": f"trusted roots of Debian ca-certificates {settings.ca_version}",
        }],
    }
    config_bytes = canonical_json(config)
    blobs[sha256(config_bytes)] = config_bytes
    manifest = {
        "schemaVersion": 2,
        "mediaType": MEDIA_MANIFEST,
        "config": descriptor(MEDIA_CONFIG, config_bytes),
        "layers": [descriptor(MEDIA_LAYER, compressed)],
        "annotations": oci_annotations(settings),
    }
    manifest_bytes = canonical_json(manifest)
    blobs[sha256(manifest_bytes)] = manifest_bytes
    return descriptor(MEDIA_MANIFEST, manifest_bytes, platform=platform)


def oci_archive(releases, settings, bundle, ca_copyright):
    """The oci-archive's bytes and the digest of its image index."""
    blobs = {}
    manifests = [build_image(r, settings, bundle, ca_copyright, blobs)
                 for r in sorted(releases, key=lambda r: PLATFORMS[r.arch]["architecture"])]
    index = {"schemaVersion": 2, "mediaType": MEDIA_INDEX, "manifests": manifests,
             "annotations": oci_annotations(settings)}
    index_bytes = canonical_json(index)
    blobs[sha256(index_bytes)] = index_bytes
    top = {"schemaVersion": 2, "mediaType": MEDIA_INDEX, "manifests": [
        descriptor(MEDIA_INDEX, index_bytes,
                   annotations={"org.opencontainers.image.ref.name":
                                f"dns-helper:{settings.version}"})]}
    files = {"oci-layout": canonical_json({"imageLayoutVersion": "1.0.0"}),
             "index.json": canonical_json(top)}
    for digest, data in blobs.items():
        files["blobs/sha256/" + digest.removeprefix("sha256:")] = data
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        directories = {"blobs", "blobs/sha256"}
        for name in sorted(set(files) | directories):
            info = tarfile.TarInfo(name + ("/" if name in directories else ""))
            info.uid = info.gid = 0
            info.uname = info.gname = ""
            info.mtime = settings.epoch
            if name in directories:
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
                tar.addfile(info)
            else:
                info.mode = 0o644
                info.size = len(files[name])
                tar.addfile(info, io.BytesIO(files[name]))
    return out.getvalue(), sha256(index_bytes)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("outdir", type=Path)
    parser.add_argument("releases", nargs="+", type=Path)
    which = parser.add_mutually_exclusive_group()
    which.add_argument("--ca-certificates-version", help="Debian version to fetch")
    which.add_argument("--ca-certificates-deb", type=Path, help="a ca-certificates .deb to use")
    args = parser.parse_args()
    try:
        version = project_version()
        releases = [read_release(path, version) for path in args.releases]
        arches = [r.arch for r in releases]
        if len(set(arches)) != len(arches):
            raise BuildError(f"one archive per architecture, not {arches}")
        epoch = source_date_epoch()
        revision = os.environ.get("DNS_HELPER_REVISION") or git("rev-parse", "HEAD")
        deb = args.ca_certificates_deb
        if deb is None:
            deb = ca_certificates_deb(args.ca_certificates_version, cache_dir() / "ca-certificates")
        ca_version, bundle, ca_copyright = trusted_roots(deb)
        settings = Settings(version, revision,
                            os.environ.get("DNS_HELPER_SOURCE_URL") or DEFAULT_SOURCE_URL,
                            epoch, ca_version)
        data, index_digest = oci_archive(releases, settings, bundle, ca_copyright)
    except (BuildError, subprocess.CalledProcessError, OSError, ValueError) as e:
        print(f"oci_image: {e}", file=sys.stderr)
        return 1
    args.outdir.mkdir(parents=True, exist_ok=True)
    out = args.outdir / f"dns-helper-{version}-oci.tar"
    temporary = out.with_name(out.name + ".tmp")
    temporary.write_bytes(data)
    os.replace(temporary, out)
    print(f"{out}: image index {index_digest} ({', '.join(sorted(arches))}), "
          f"ca-certificates {ca_version}, revision {revision}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
