#!/usr/bin/env bash
# Installs the Debian packages that one or more kinds of work need, each named by a profile:
#
#   scripts/deps.sh dev [windows release ...]
#
#   dev      building, the whole test suite (CTest) and the demo
#   lint     clang-format and clang-tidy
#   bench    the benchmarks' tools (bench/run.py)
#   fuzz     clang with libFuzzer and the sanitizers' runtime
#   deb      building the Debian package, lintian, and installing it on this machine
#   release  the static release builds' tools: the arm64 cross compiler, qemu-user, and what
#            scripts/sysroot.py needs to read Debian's archive through its own apt state
#   windows  the Windows cross-build: MinGW-w64, Wine, wixl, and what
#            scripts/build-windows-deps.sh needs to build its libraries from Debian's sources
#   packages the RPMs and the container image of a release, and their checks
#   debs     the .deb of each Debian release, built and checked in minimal roots of that
#            release (scripts/deb-root.sh)
#
# Tools only for release and windows: the libraries they link come from sysroots and a cache
# made from Debian's archive (scripts/sysroot.py, scripts/build-windows-deps.sh), so the
# machine's library packages, dpkg architectures and apt sources stay as they are.
# Idempotent: apt runs only when a package is missing.
set -euo pipefail

dev=(
  build-essential g++ cmake ninja-build pkg-config git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev zlib1g-dev libutf8proc-dev libc-ares-dev
  libgtest-dev libgmock-dev googletest
  python3 openssl
  # tests/acme: the ACME test CA with its DNS server, three ACME clients, and groff to
  # check the manual page
  pebble lego certbot dehydrated groff-base
  # tests/acme/install_check.sh: systemd-analyze verifies the systemd examples
  systemd
  # tests/e2e/test_propagation.py and tests/acme/test_acme_propagation.py: a real
  # authoritative DNS server and its dynamic-update tool
  knot knot-dnsutils
  # tests/acme: uacme (packaged), and what the acme.sh and getssl copies of
  # ../shared/clients need: curl for both, dig for getssl's own check of the record;
  # the acme.sh plugin is run under busybox sh and dash and checked with shellcheck
  uacme curl bind9-dnsutils busybox dash shellcheck
)
lint=(clang-format clang-tidy)
# Every configure writes the manual page from docs/dns-helper.1.md with go-md2man.
manual=(go-md2man)
bench=(hyperfine curl time)
fuzz=(clang libclang-rt-14-dev cmake ninja-build)
deb=(cmake ninja-build dpkg-dev file binutils lintian man-db)
release=(g++ g++-aarch64-linux-gnu binutils cmake ninja-build qemu-user dpkg-dev python3
  debian-archive-keyring xz-utils git)
debs=(debootstrap debian-archive-keyring iproute2 util-linux python3 git)
packages=(rpm rpmlint
  # tests/packaging: the image read and unpacked, and its arm64 binary run in a chroot
  skopeo umoci qemu-user-static openssl)
windows=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  mingw-w64-x86-64-dev libz-mingw-w64-dev
  wine wine64
  # the release files: the MSI (wixl, and msiinfo to check it), the .exe's resources checked
  # by /usr/bin/python3
  wixl msitools python3-pefile
  # Debian's sources through our own apt state (scripts/debian_archive.py), unpacking them,
  # and OpenSSL's Configure
  python3 debian-archive-keyring dpkg-dev perl make
  # GoogleTest sources, Boost headers (platform-neutral), CMake and Ninja
  googletest libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev cmake ninja-build git
)

[ $# -gt 0 ] || { echo "usage: scripts/deps.sh PROFILE... (dev lint bench fuzz deb debs release packages windows)" >&2; exit 2; }
wanted=()
for profile in "$@"; do
  case $profile in
    dev | lint | bench | fuzz | deb | debs | release | packages | windows) ;;
    *) echo "deps: no profile '$profile'" >&2; exit 2 ;;
  esac
  list="$profile[@]"
  wanted+=("${!list}")
  case $profile in dev | fuzz | deb | release | windows) wanted+=("${manual[@]}") ;; esac
done

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "installing: $(printf '%s\n' "${missing[@]}" | sort -u | xargs)" >&2
# Another apt run may hold the lock for a while: wait for it rather than fail.
apt_get() { $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 "$@"; }
apt_get update -qq
apt_get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
