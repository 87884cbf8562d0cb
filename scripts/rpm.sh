#!/usr/bin/env bash
# Builds the RPMs of a release from its static Linux archives, one per architecture:
#
#   scripts/rpm.sh OUTDIR RELEASE...
#
# Each RELEASE is a release archive dns-helper-<version>-linux-<arch>.tar.gz, or the
# directory it unpacks to. OUTDIR receives dns-helper-<version>-1.<arch>.rpm for each, made
# by rpmbuild from packaging/rpm/dns-helper.spec with the archive's files as they are (no
# compiling), and checked by rpmlint: no error but the three that packaging/rpm/rpmlintrc
# filters, each with its reason (the static binary, no signing key yet, acme.sh's sourced
# plugin).
#
# <version> is project(VERSION) of CMakeLists.txt and must be the archive's. The packages
# are reproducible: every time stamp is SOURCE_DATE_EPOCH (the last commit's time unless
# set), the build host is recorded as "reproducible", and the payload is sorted by rpm.
# DNS_HELPER_SOURCE_URL sets the package's URL (a placeholder unless set).
#
# Needs Debian's rpm and rpmlint packages.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

[ $# -ge 2 ] || {
  echo "usage: $0 OUTDIR RELEASE..." >&2
  exit 2
}
out=$1
shift
for tool in rpmbuild rpmlint; do
  command -v "$tool" >/dev/null || {
    echo "rpm: no $tool: scripts/deps.sh packages installs it" >&2
    exit 1
  }
done

. "$here/scripts/lib.sh"
version=$(project_version)
SOURCE_DATE_EPOCH=$(project_epoch)
export SOURCE_DATE_EPOCH LC_ALL=C TZ=UTC

mkdir -p "$out"
out=$(realpath "$out")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for release in "$@"; do
  name=$(basename "$release")
  name=${name%.tar.gz}
  case $name in
    "dns-helper-$version-linux-x86_64") arch=x86_64 ;;
    "dns-helper-$version-linux-aarch64") arch=aarch64 ;;
    *)
      echo "rpm: $release is not a dns-helper-$version-linux-{x86_64,aarch64} archive" >&2
      exit 1
      ;;
  esac
  if [ -d "$release" ]; then
    payload=$(realpath "$release")
  else
    mkdir -p "$work/unpacked"
    tar -C "$work/unpacked" -xzf "$release"
    payload="$work/unpacked/$name"
  fi
  [ -f "$payload/dns-helper" ] || {
    echo "rpm: no dns-helper in $payload" >&2
    exit 1
  }
  url=()
  [ -z "${DNS_HELPER_SOURCE_URL:-}" ] || url=(--define "dh_url $DNS_HELPER_SOURCE_URL")
  rpm_name="dns-helper-$version-1.$arch.rpm"
  rm -f "$out/$rpm_name"
  # A top directory of its own, outside the home directory; only dns-helper.spec's settings count
  # (no ~/.rpmmacros).
  rpmbuild -bb --quiet --target "$arch-linux" \
    --define "_topdir $work/top-$arch" --define "_rpmdir $out" \
    --define "_build_name_fmt %%{NAME}-%%{VERSION}-%%{RELEASE}.%%{ARCH}.rpm" \
    --define "dh_version $version" --define "dh_payload $payload" "${url[@]}" \
    "$here/packaging/rpm/dns-helper.spec"
  [ -f "$out/$rpm_name" ] || {
    echo "rpm: rpmbuild wrote no $out/$rpm_name" >&2
    exit 1
  }
  echo "rpmlint $rpm_name:"
  rpmlint --rpmlintrc "$here/packaging/rpm/rpmlintrc" "$out/$rpm_name"
  echo "built $out/$rpm_name"
done
