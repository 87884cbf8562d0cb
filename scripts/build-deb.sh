#!/usr/bin/env bash
# Builds the Debian package build-deb/dns-helper_<version>-<revision>_<arch>.deb with
# CPack (preset deb), linked against the system's shared OpenSSL, zlib, utf8proc and c-ares,
# and checks it with lintian, which must report no error.
#
#   scripts/build-deb.sh                                   (make deb)
#   DNS_HELPER_DEFAULT_URL=https://broker.example.com scripts/build-deb.sh
#
# The second form builds in a real default broker; without it the built-in default is a
# placeholder and the package description says that DNS_KESTRAN_URL must be set.
# DNS_HELPER_DEB_REVISION=1~deb13u1 sets the package's Debian revision (the changelog's by
# default): scripts/build-debs.sh runs this script so in a root of each Debian release.
set -euo pipefail
cd "$(dirname "$0")/.."

build="build-deb"
# Debian's own compiler and linker flags, hardening included (stack protector, fortified
# libc calls, read-only relocations bound at start-up), which the preset reads. Warnings never
# stop this build: a packager's newer compiler may well find new ones.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
DNS_HELPER_DEB_CXXFLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
DNS_HELPER_DEB_LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
export DNS_HELPER_DEB_CXXFLAGS DNS_HELPER_DEB_LDFLAGS
url_setting=(-UDNS_HELPER_DEFAULT_URL)
if [ -n "${DNS_HELPER_DEFAULT_URL:-}" ]; then
  url_setting=("-DDNS_HELPER_DEFAULT_URL=$DNS_HELPER_DEFAULT_URL")
fi
cmake --preset deb "${url_setting[@]}" -DDNS_HELPER_DEB_REVISION="${DNS_HELPER_DEB_REVISION:-}" >/dev/null
cmake --build --preset deb
rm -f "$build"/dns-helper_*.deb
(cd "$build" && cpack -G DEB)
deb=$(ls "$build"/dns-helper_*.deb)
echo "lintian $deb:"
lintian --fail-on error "$deb"
echo "built $deb"
