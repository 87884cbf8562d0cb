#!/usr/bin/env bash
# Installs every Debian package that building, testing and the demo need.
# Idempotent: runs apt-get only when a package is missing.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev zlib1g-dev libutf8proc-dev libc-ares-dev
  libgtest-dev libgmock-dev googletest
  python3 openssl
  # tests/acme: the ACME test CA with its DNS server, three ACME clients, and groff
  # to check the manual page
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
if [ "${WITH_EXTRAS:-}" != "" ]; then
  # shellcheck disable=SC2206
  packages+=(${WITH_EXTRAS})
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
# Another apt run may hold the lock for a while: wait for it rather than fail.
$sudo apt-get -o DPkg::Lock::Timeout=900 update -qq
$sudo apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
