#!/usr/bin/env bash
# The Windows release files, from a Windows build (`make windows`) into DIST:
#
#   DIST/dns-helper-<version>-windows-x86_64.zip        reproducible: the same sources give the
#                                                      same bytes (sorted members, every time
#                                                      stamp SOURCE_DATE_EPOCH, fixed attributes)
#   DIST/dns-helper-<version>-windows-x86_64.spdx.json  the .exe's bill of materials
#   DIST/dns-helper-<version>-windows-x86_64.msi        built with wixl (msitools); not
#                                                      reproducible (wixl stamps its own time
#                                                      and GUIDs into it)
#
# Both hold the stripped BUILD/dns-helper.exe, LICENSE, THIRD-PARTY-NOTICES, README.txt (the
# set-up steps of docs/windows.md as plain text with CRLF line ends) and
# contrib/windows/dns-helper-win-acme.cmd; the zip, in a folder of its own name, also holds
# README.md and docs/, so that the README's links work where it is unpacked.
#
#   scripts/release-windows.sh BUILD DIST     (scripts/release.sh, tests/windows/run.sh)
#
# <version> is project(VERSION); SOURCE_DATE_EPOCH defaults to the time of the last commit.
# LICENSE_FILE and NOTICES_FILE name other files than those at the top of the tree.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
here=$PWD

build=${1:?usage: scripts/release-windows.sh BUILD DIST}
dist=${2:?usage: scripts/release-windows.sh BUILD DIST}
version=$(project_version)
epoch=$(project_epoch)
license=${LICENSE_FILE:-$here/LICENSE}
notices=${NOTICES_FILE:-$here/THIRD-PARTY-NOTICES}
name=dns-helper-$version-windows-x86_64
log() { echo "release-windows: $*" >&2; }

for file in "$license" "$notices"; do
  [ -f "$file" ] || { log "$file is missing"; exit 1; }
done
exe=$build/dns-helper.exe
[ -f "$exe" ] || { log "$exe is missing: run make windows first"; exit 1; }

mkdir -p "$dist"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
root=$stage/$name
mkdir -p "$root/contrib/windows"
# strip stamps the PE header with the time: SOURCE_DATE_EPOCH's (the link left it 0).
SOURCE_DATE_EPOCH=$epoch x86_64-w64-mingw32-strip -o "$root/dns-helper.exe" "$exe"
cp "$license" "$root/LICENSE"
# The bill of materials of the .exe (the libraries of the cross-build cache, and the MinGW-w64
# runtime, GCC runtime, zlib and Boost of the machine's packages), and the notices with the
# same versions.
python3 scripts/sbom.py windows "$name" "$root/dns-helper.exe" --version "$version" \
  --cache "$(project_cache)/mingw64" --out "$dist/$name.spdx.json" \
  --notices "$notices" "$root/THIRD-PARTY-NOTICES"
cp contrib/windows/dns-helper-win-acme.cmd "$root/contrib/windows/"
mkdir -p "$root/docs"
cp README.md "$root/"
git ls-files 'docs/*.md' | xargs -I{} cp {} "$root/docs/"

scripts/windows_readme.py "$version" docs/windows.md "$root/README.txt"
scripts/reproducible_zip.py "$stage" "$name" "$epoch" "$dist/$name.zip"
log "$dist/$name.zip"

# The MSI, from the same files: wixl takes the paths in the .wxs relative to the .wxs itself,
# so it is copied beside them, now that the zip is made.
cp packaging/windows/dns-helper.wxs "$root/"
msi=$(cd "$dist" && pwd)/$name.msi
(cd "$root" && wixl -a x64 -D "Version=$version" -o "$msi" dns-helper.wxs)
log "$dist/$name.msi"
