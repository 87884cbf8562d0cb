#!/usr/bin/env bash
# Builds the Debian package build-deb/dns-helper_<version>-<revision>_<arch>.deb with
# CPack, linked against the system's shared OpenSSL, zlib and utf8proc, and checks it
# with lintian, which must report no error.
#
#   scripts/build-deb.sh                                   (make deb)
#   DNS_HELPER_DEFAULT_URL=https://broker.example.com scripts/build-deb.sh
#
# The second form builds in a real default broker; without it the built-in default is a
# placeholder and the package description says that DNS_KESTRAN_URL must be set.
# DNS_HELPER_DEB_REVISION=1~deb13u1 sets the package's Debian revision (the changelog's
# by default), and DNS_HELPER_NO_DEPS=1 leaves the packages as they are: scripts/build-debs.sh
# runs this script so in a root of each Debian release that has what it needs.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -n "${DNS_HELPER_NO_DEPS:-}" ] || WITH_EXTRAS="dpkg-dev file binutils lintian" scripts/install-deps.sh

build="build-deb"
# Debian's own compiler and linker flags, hardening included (stack protector, fortified
# libc calls, read-only relocations bound at start-up). Warnings never stop this build: a
# packager's newer compiler may well find new ones.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
url_setting=(-UDNS_HELPER_DEFAULT_URL)
if [ -n "${DNS_HELPER_DEFAULT_URL:-}" ]; then
  url_setting=("-DDNS_HELPER_DEFAULT_URL=$DNS_HELPER_DEFAULT_URL")
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDNS_HELPER_STATIC_DEPS=OFF \
  -DDNS_HELPER_TESTS=OFF -DDNS_HELPER_WERROR=OFF -DDNS_HELPER_DEB=ON "${url_setting[@]}" \
  -DDNS_HELPER_DEB_REVISION="${DNS_HELPER_DEB_REVISION:-}" \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
ninja -C "$build" -j2
rm -f "$build"/dns-helper_*.deb
(cd "$build" && cpack -G DEB)
deb=$(ls "$build"/dns-helper_*.deb)
echo "lintian $deb:"
lintian --fail-on error "$deb"
echo "built $deb"
