#!/usr/bin/env bash
# Installs the tools `make release` runs beyond scripts/install-deps.sh: Debian's arm64 cross
# compiler, qemu-user to run the arm64 binary's tests, and what scripts/sysroot.py needs to read
# Debian's archive through its own apt state and unpack .deb files (python3, the archive's
# keyring, dpkg-dev).
#
# Tools only: the libraries the release links come from the sysroots that scripts/sysroot.py
# makes from Debian's .deb files, so the machine's library packages, its dpkg architectures and
# its apt sources stay as they are. Idempotent: touches apt only when a tool is missing.
set -euo pipefail

tools=(g++ g++-aarch64-linux-gnu binutils cmake ninja-build qemu-user dpkg-dev python3 debian-archive-keyring
  xz-utils git)

missing=()
for p in "${tools[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get -o DPkg::Lock::Timeout=900 update -qq
$sudo apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
