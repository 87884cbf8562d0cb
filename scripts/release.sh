#!/usr/bin/env bash
# Builds the release into dist/ (DIST names another directory):
#
#   dns-helper-<version>-linux-x86_64.tar.gz   the static x86-64 binary (glibc included),
#   dns-helper-<version>-linux-aarch64.tar.gz  the same for arm64, cross-built; each unpacks
#                                              to one directory of the archive's name with the
#                                              stripped binary, the manual page, contrib/,
#                                              README.md, LICENSE and THIRD-PARTY-NOTICES
#   dns-helper-<version>.tar.gz                the source (git archive of HEAD)
#   glibc-source/                              Debian's source package of the glibc linked in
#   SHA256SUMS                                 over every archive
#
# and, when scripts/release-windows.sh exists, the Windows archives it adds (it reads DIST,
# VERSION and SOURCE_DATE_EPOCH). <version> is project(VERSION) of CMakeLists.txt.
#
# The archives are reproducible: the same commit gives the same bytes in any directory.
# Every time stamp is the last commit's (SOURCE_DATE_EPOCH), tar members are sorted with
# fixed owners and modes, gzip records no name or time, and the compiler maps the source
# and build directories away (CMakeLists.txt, DNS_HELPER_FULLY_STATIC).
#
#   make release        (installs what it needs, then runs this)
#
# It builds from the working tree, so the tree must be the commit: it refuses changes to
# tracked files. STATIC_CMAKE_FLAGS holds the configuration `make static` uses; the build
# directories are build-static (x86-64, the same as `make static`) and build-static-arm64.
set -euo pipefail
cd "$(dirname "$0")/.."

dist=${DIST:-dist}
static_flags=${STATIC_CMAKE_FLAGS:?run through make release, which sets STATIC_CMAKE_FLAGS}
cache=${DNS_HELPER_CACHE:-$HOME/.cache/dns-helper}

if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "release: tracked files have uncommitted changes; commit them first:" >&2
  git status --short --untracked-files=no >&2
  exit 1
fi
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH
# Only the build files choose compiler and linker flags; a locale or time zone changes nothing.
unset CFLAGS CXXFLAGS CPPFLAGS LDFLAGS
export LC_ALL=C TZ=UTC

# The two static builds: x86-64 natively, arm64 with Debian's cross compiler.
# shellcheck disable=SC2086
cmake -S . -B build-static -G Ninja $static_flags >/dev/null
# shellcheck disable=SC2086
cmake -S . -B build-static-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
  $static_flags >/dev/null
# Linked again every time: the build files do not know glibc's libc.a, which a security update
# of libc6-dev replaces.
rm -f build-static/dns-helper build-static-arm64/dns-helper
cmake --build build-static --target dns-helper
cmake --build build-static-arm64 --target dns-helper

VERSION=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-static/CMakeCache.txt)
[ -n "$VERSION" ] || {
  echo "release: no project version in build-static/CMakeCache.txt" >&2
  exit 1
}
export VERSION

# Both binaries contain the glibc of Debian's libc6-dev (amd64, and arm64 as a multiarch
# package: Multi-Arch: same keeps the two at one version).
glibc_version=$(dpkg-query -W -f='${Version}' libc6-dev:amd64)
arm64_glibc=$(dpkg-query -W -f='${Version}' libc6-dev:arm64)
if [ "$glibc_version" != "$arm64_glibc" ]; then
  echo "release: libc6-dev is $glibc_version for amd64 but $arm64_glibc for arm64" >&2
  exit 1
fi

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

# The notices name the exact glibc these binaries contain.
notices="$stage/THIRD-PARTY-NOTICES"
sed -E "s/^(Debian source package: glibc, version ).*/\1$glibc_version/" THIRD-PARTY-NOTICES >"$notices"
grep -qxF "Debian source package: glibc, version $glibc_version" "$notices" || {
  echo "release: THIRD-PARTY-NOTICES has no line \"Debian source package: glibc, version ...\"" >&2
  exit 1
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
  cp "$build/dns-helper.1" README.md LICENSE "$notices" "$dir/"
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
  chmod 755 "$dir" "$dir/dns-helper"
  chmod 644 "$dir/dns-helper.1" "$dir/README.md" "$dir/LICENSE" "$dir/THIRD-PARTY-NOTICES"
  pack "$name" "$dist/$name.tar.gz"
done

# The source: git archive of the commit, with the modes of a 022 umask.
git -c tar.umask=0022 archive --format=tar --prefix="dns-helper-$VERSION/" HEAD | gzip -9n \
  >"$dist/dns-helper-$VERSION.tar.gz"

# glibc's source package, kept in the cache so that a second release fetches nothing.
glibc_cache="$cache/glibc-source/$glibc_version"
if [ ! -f "$glibc_cache/complete" ]; then
  rm -rf "$glibc_cache"
  mkdir -p "$glibc_cache"
  (cd "$glibc_cache" && apt-get source --download-only -qq "glibc=$glibc_version" >/dev/null)
  touch "$glibc_cache/complete"
fi
mkdir -p "$dist/glibc-source"
find "$glibc_cache" -maxdepth 1 -type f ! -name complete -exec cp {} "$dist/glibc-source/" \;

if [ -f scripts/release-windows.sh ]; then
  DIST=$dist VERSION=$VERSION SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH bash scripts/release-windows.sh
fi

(
  cd "$dist"
  find . -maxdepth 1 -type f \( -name '*.tar.gz' -o -name '*.zip' -o -name '*.msi' \) -printf '%f\n' |
    LC_ALL=C sort | xargs sha256sum >SHA256SUMS
)
echo "release $VERSION in $dist:"
cat "$dist/SHA256SUMS"
