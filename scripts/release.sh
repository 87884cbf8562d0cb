#!/usr/bin/env bash
# Packs the release into DIST:
#
#   dns-helper-<version>-linux-x86_64.tar.gz   the static x86-64 binary (glibc included),
#   dns-helper-<version>-linux-aarch64.tar.gz  the same for arm64, cross-built; each unpacks
#                                              to one directory of the archive's name with the
#                                              stripped binary, the manual page, contrib/,
#                                              README.md, docs/, LICENSE and
#                                              THIRD-PARTY-NOTICES
#   dns-helper-<version>-linux-*.spdx.json     each binary's bill of materials (scripts/sbom.py)
#   dns-helper-<version>.tar.gz                the source (git archive of HEAD)
#   glibc-source/                              Debian's source package of the glibc linked in
#   versions.txt                               the Debian versions linked in (DNS_HELPER_VERSIONS)
#   dns-helper-<version>-1.{x86_64,aarch64}.rpm  the RPMs of the static binaries (scripts/rpm.sh)
#   dns-helper_<version>-<revision>~deb1Nu1_amd64.deb  the .deb of Debian 12 and of Debian 13
#                                              (scripts/build-debs.sh, into build-debs/)
#   dns-helper-<version>-oci.tar               the container image, amd64 and arm64, as an OCI
#                                              archive (scripts/oci_image.py)
#   SHA256SUMS                                 over every archive, package, bill of materials and
#                                              versions.txt
#
# and the Windows files of scripts/release-windows.sh. <version> is project(VERSION).
#
#   scripts/release.sh DIST     (make release: after the two static builds and the Windows build)
#
# It packs what the builds made: build-static/ (the x86-64 static binary, preset
# static-x86_64), build-static-arm64/ (preset static-aarch64) and build-windows/ (preset
# windows). Both Linux binaries are built against the sysroots of scripts/sysroot.py
# (build-sysroot/ names them): Debian 12's glibc, OpenSSL, zlib and utf8proc, and c-ares from
# Debian 13's source, at the versions it chose and printed. Every file the linker read must
# come from the sysroot, the compiler or the build (scripts/sbom.py checks).
#
# The archives are reproducible: the same commit and the same chosen versions give the same
# bytes in any directory. Every time stamp is the last commit's (SOURCE_DATE_EPOCH), tar members
# are sorted with fixed owners and modes, gzip records no name or time, and the compiler maps
# the source, build and sysroot directories away (CMakeLists.txt, cmake/linux-sysroot.cmake).
#
# The builds come from the working tree, so the tree must be the commit: it refuses changes to
# tracked files.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

dist=${1:?usage: scripts/release.sh DIST}
cache=$(project_cache)
sysroots=build-sysroot
[ -f "$sysroots/choice.json" ] || {
  echo "release: no $sysroots/choice.json: run make release, which makes the sysroots" >&2
  exit 1
}
for built in build-static/dns-helper build-static-arm64/dns-helper build-windows/dns-helper.exe; do
  [ -f "$built" ] || { echo "release: no $built: run make release, which builds it" >&2; exit 1; }
done

if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "release: tracked files have uncommitted changes; commit them first:" >&2
  git status --short --untracked-files=no >&2
  exit 1
fi
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH
# A locale or time zone changes nothing in the archives.
export LC_ALL=C TZ=UTC
VERSION=$(project_version)

glibc_version=$(awk '$1 == "glibc" { print $2 }' "$sysroots/versions.txt")

rm -rf "$dist"
mkdir -p "$dist"
dist=$(realpath "$dist")
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

# A directory tree as a reproducible .tar.gz: sorted, owned by root, no other time stamp.
pack() {  # pack DIRECTORY-IN-STAGE ARCHIVE
  tar -C "$stage" --sort=name --format=gnu --owner=0 --group=0 --numeric-owner \
    --mtime="@$SOURCE_DATE_EPOCH" -cf - "$1" | gzip -9n >"$2"
}

for arch in x86_64 aarch64; do
  case $arch in
    x86_64) build=build-static strip=strip ;;
    aarch64) build=build-static-arm64 strip=aarch64-linux-gnu-strip ;;
  esac
  name="dns-helper-$VERSION-linux-$arch"
  dir="$stage/$name"
  mkdir -p "$dir/contrib"
  "$strip" --strip-all -o "$dir/dns-helper" "$build/dns-helper"
  cp "$build/dns-helper.1" README.md LICENSE "$dir/"
  # The guides beside the README, so that its links work in the unpacked archive.
  mkdir -p "$dir/docs"
  git ls-files 'docs/*.md' | xargs -I{} cp {} "$dir/docs/"
  # The bill of materials from the files the linker read, and the notices with the same versions.
  python3 scripts/sbom.py linux "$name" "$dir/dns-helper" "$arch" --version "$VERSION" \
    --choice "$sysroots/choice.json" --link-inputs "$build/dns-helper.link-inputs" \
    --out "$dist/$name.spdx.json" --notices THIRD-PARTY-NOTICES "$dir/THIRD-PARTY-NOTICES"
  # contrib/ as the commit has it, its folders and executable bits included.
  git ls-files -s contrib | while read -r mode _ _ path; do
    mkdir -p "$(dirname "$dir/$path")"
    cp "$path" "$dir/$path"
    if [ "$mode" = 100755 ]; then
      chmod 755 "$dir/$path"
    else
      chmod 644 "$dir/$path"
    fi
  done
  find "$dir/contrib" -type d -exec chmod 755 {} +
  chmod 755 "$dir" "$dir/dns-helper" "$dir/docs"
  chmod 644 "$dir/dns-helper.1" "$dir/README.md" "$dir/LICENSE" "$dir/THIRD-PARTY-NOTICES" "$dir"/docs/*.md
  pack "$name" "$dist/$name.tar.gz"
done

# The source: git archive of the commit, with the modes of a 022 umask.
git -c tar.umask=0022 archive --format=tar --prefix="dns-helper-$VERSION/" HEAD | gzip -9n \
  >"$dist/dns-helper-$VERSION.tar.gz"

# glibc's source package, which scripts/sysroot.py fetched into the cache before anything was built.
glibc_cache="$cache/glibc-source/$glibc_version"
[ -f "$glibc_cache/complete" ] || {
  echo "release: glibc's source $glibc_version is not in $glibc_cache" >&2
  exit 1
}
mkdir -p "$dist/glibc-source"
find "$glibc_cache" -maxdepth 1 -type f ! -name complete -exec cp {} "$dist/glibc-source/" \;
cp "$sysroots/versions.txt" "$dist/versions.txt"

cp build-debs/dns-helper_*.deb "$dist/"
scripts/rpm.sh "$dist" "$dist"/dns-helper-"$VERSION"-linux-*.tar.gz
scripts/oci_image.py "$dist" "$dist"/dns-helper-"$VERSION"-linux-*.tar.gz
scripts/release-windows.sh build-windows "$dist"

(
  cd "$dist"
  find . -maxdepth 1 -type f \( -name '*.tar.gz' -o -name '*.zip' -o -name '*.msi' -o -name '*.spdx.json' \
    -o -name '*.rpm' -o -name '*.deb' -o -name '*-oci.tar' -o -name versions.txt \) -printf '%f\n' |
    LC_ALL=C sort | xargs sha256sum >SHA256SUMS
)
echo "release $VERSION in $dist:"
cat "$dist/SHA256SUMS"
