#!/usr/bin/env bash
# The Windows release files, which `make release` (scripts/release.sh) asks for before it
# writes SHA256SUMS:
#
#   $DIST/dns-helper-$VERSION-windows-x86_64.zip  reproducible: the same sources give the same
#                                                bytes (sorted members, every time stamp
#                                                SOURCE_DATE_EPOCH, fixed attributes)
#   $DIST/dns-helper-$VERSION-windows-x86_64.spdx.json  the .exe's bill of materials
#   $DIST/dns-helper-$VERSION-windows-x86_64.msi  built with wixl (msitools); not reproducible
#                                                (wixl stamps its own time and GUIDs into it)
#
# Both hold the stripped build-windows/dns-helper.exe (`make windows`), LICENSE,
# THIRD-PARTY-NOTICES, README.txt (the README's set-up steps for Windows as plain text with
# CRLF line ends) and contrib/windows/dns-helper-win-acme.cmd; the zip in a folder of its own name.
#
# DIST, VERSION and SOURCE_DATE_EPOCH come from scripts/release.sh; run by hand they default
# to dist/, project(VERSION) and the time of the last commit. --no-build takes
# build-windows/dns-helper.exe as it is (scripts/test-windows.sh has just built it).
# LICENSE_FILE and NOTICES_FILE name other files than those at the top of the tree.
set -euo pipefail
cd "$(dirname "$0")/.."
here=$PWD

build=true
[ "${1:-}" = "--no-build" ] && build=false

version=${VERSION:-$(sed -nE 's/^project\(dns-helper VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)}
dist=${DIST:-dist}
epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}
license=${LICENSE_FILE:-$here/LICENSE}
notices=${NOTICES_FILE:-$here/THIRD-PARTY-NOTICES}
name=dns-helper-$version-windows-x86_64
log() { echo "release-windows: $*" >&2; }

for file in "$license" "$notices"; do
  [ -f "$file" ] || { log "$file is missing"; exit 1; }
done
if ! command -v wixl >/dev/null; then
  scripts/install-windows-deps.sh
fi
if $build; then
  make windows
fi
exe=build-windows/dns-helper.exe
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
  --cache "${DNS_HELPER_CACHE:-$HOME/.cache/dns-helper}/mingw64" --out "$dist/$name.spdx.json" \
  --notices "$notices" "$root/THIRD-PARTY-NOTICES"
cp contrib/windows/dns-helper-win-acme.cmd "$root/contrib/windows/"

# README.txt: a heading, then the README's "Set up on Windows" less its Markdown fences, with
# CRLF line ends (Notepad before Windows 10 1809 shows a file with bare LFs as one line).
python3 - "$version" README.md "$root/README.txt" <<'PY'
import re
import sys

version, source, target = sys.argv[1:]
text = open(source, encoding="utf-8").read()
section = re.search(r"^### Set up on Windows\n(.*?)(?=^## )", text, re.S | re.M)
if not section:
    sys.exit("release-windows: README.md has no '### Set up on Windows' section")
lines = [f"dns-helper {version} for Windows x86-64", "",
         "The DNS-challenge hook for ACME clients: it forwards present, cleanup and",
         "provision to the DNS broker service. LICENSE and THIRD-PARTY-NOTICES beside",
         "this file give the licences.", "", "Set up on Windows", "-----------------"]
lines += [line for line in section.group(1).rstrip("\n").split("\n")
          if not line.startswith("```")]
with open(target, "w", encoding="utf-8", newline="\r\n") as f:
    f.write("\n".join(lines) + "\n")
PY

# The zip: members sorted by name, every time stamp SOURCE_DATE_EPOCH (the zip format starts
# in 1980), made on "MS-DOS" with plain attributes, deflated at a fixed level. The .cmd wrapper
# keeps its CRLF line ends from the tree (.gitattributes).
python3 - "$stage" "$name" "$epoch" "$dist/$name.zip" <<'PY'
import os
import sys
import time
import zipfile

stage, name, epoch, target = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
stamp = max(time.gmtime(epoch)[:6], (1980, 1, 1, 0, 0, 0))
members = []
for folder, _, files in os.walk(os.path.join(stage, name)):
    for file in files:
        path = os.path.join(folder, file)
        members.append((os.path.relpath(path, stage).replace(os.sep, "/"), path))
temporary = target + ".tmp"
with zipfile.ZipFile(temporary, "w") as archive:
    for member, path in sorted(members):
        info = zipfile.ZipInfo(member, date_time=stamp)
        info.create_system = 0
        info.external_attr = 0x20  # FILE_ATTRIBUTE_ARCHIVE, as Windows' own zips have it
        info.compress_type = zipfile.ZIP_DEFLATED
        with open(path, "rb") as f:
            archive.writestr(info, f.read(), compresslevel=9)
os.replace(temporary, target)
PY
log "$dist/$name.zip"

# The MSI, from the same files: wixl takes the paths in the .wxs relative to the .wxs itself,
# so it is copied beside them, now that the zip is made.
cp packaging/windows/dns-helper.wxs "$root/"
msi=$(cd "$dist" && pwd)/$name.msi
(cd "$root" && wixl -a x64 -D "Version=$version" -o "$msi" dns-helper.wxs)
log "$dist/$name.msi"
