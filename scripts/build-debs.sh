#!/usr/bin/env bash
# Builds the Debian package once per Debian release, each inside a minimal root of that
# release (scripts/deb-root.sh), so that each links that release's shared OpenSSL, zlib,
# utf8proc and c-ares and its Depends are what dpkg-shlibdeps finds there:
#
#   OUTDIR/dns-helper_<version>-<revision>~deb12u1_amd64.deb    Debian 12 bookworm
#   OUTDIR/dns-helper_<version>-<revision>~deb13u1_amd64.deb    Debian 13 trixie
#
#   scripts/build-debs.sh OUTDIR [RELEASE...]       (default: bookworm trixie)
#
# <revision> is the Debian changelog's; 1~deb12u1 sorts before 1~deb13u1, and both before
# a later revision or version. Each build copies the files git tracks (as they are in the
# working tree) into a fresh directory, and runs scripts/build-deb.sh there in a throw-away
# overlay on the cached build root, with DNS_HELPER_DEB_REVISION set: so the build
# differs from `make deb` only by that and by the root. The build runs without network
# (a namespace with loopback only), and lintian of that release must report no error.
# SOURCE_DATE_EPOCH is the last commit's time unless set. The compiler's results are kept
# with ccache in the cache directory's ccache/RELEASE, so that a build of
# a few changed files compiles only those. Needs root (or sudo).
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 1 ] || {
  sed -n '2,/^$/s/^# \{0,1\}//p' "$0" >&2
  exit 2
}
out=$(realpath -m "$1")
shift
releases=("$@")
[ ${#releases[@]} -gt 0 ] || releases=(bookworm trixie)

. scripts/lib.sh
SOURCE_DATE_EPOCH=$(project_epoch)
export SOURCE_DATE_EPOCH
changelog_revision=$(sed -n '1s/^dns-helper ([^-]*-\([^)]*\)).*/\1/p' packaging/deb/changelog)
mkdir -p "$out"
work=$(mktemp -d "${TMPDIR:-/tmp}/build-debs.XXXXXX")
trap 'rm -rf "$work"' EXIT

for release in "${releases[@]}"; do
  tag=$(debian_tag "$release") || exit 2
  start=$(date +%s)
  scripts/deb-root.sh path build "$release" >/dev/null
  rooted=$(date +%s)

  # The tracked files only: no build directory or other local leftovers reach the root.
  rm -rf "$work/src"
  mkdir -p "$work/src"
  git ls-files -z | tar -c --null --verbatim-files-from -T - -f - | tar -x -C "$work/src"
  revision="$changelog_revision~$tag"
  echo "build-debs: $release, revision $revision" >&2
  ccache_dir="$(project_cache)/ccache/$release"
  mkdir -p "$ccache_dir"
  scripts/deb-root.sh run build "$release" --bind "$work/src" --bind "$ccache_dir:/ccache" -- \
    env DNS_HELPER_DEB_REVISION="$revision" \
    CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_DIR=/ccache CCACHE_MAXSIZE=500M \
    ${DNS_HELPER_DEFAULT_URL:+DNS_HELPER_DEFAULT_URL=$DNS_HELPER_DEFAULT_URL} scripts/build-deb.sh
  debs=("$work"/src/build-deb/dns-helper_*"~${tag}_"*.deb)
  [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || {
    echo "build-debs: $release: expected one build-deb/dns-helper_*~${tag}_*.deb" >&2
    exit 1
  }
  rm -f "$out"/dns-helper_*"~${tag}_"*.deb
  cp "${debs[0]}" "$out/"
  echo "build-debs: $release: $out/$(basename "${debs[0]}") (root $((rooted - start))s," \
    "build $(($(date +%s) - rooted))s)" >&2
done
