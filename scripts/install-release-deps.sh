#!/usr/bin/env bash
# Installs what `make release` needs beyond scripts/install-deps.sh: Debian's arm64 cross
# compiler, the arm64 glibc, OpenSSL, zlib, utf8proc, c-ares and GoogleTest as multiarch packages (which needs
# the arm64 architecture added to dpkg), qemu-user to run the arm64 binary's tests, and the
# source entries that `apt-get source glibc` needs.
#
# It changes the system's apt setup, and only when something is missing: `dpkg
# --add-architecture arm64` (once), and a source-entries file of its own,
# /etc/apt/sources.list.d/dns-helper-deb-src.sources, when apt knows no deb-src entries.
# Boost is used header-only, so its (architecture-independent) headers serve both builds.
set -euo pipefail

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
apt_get() { $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 "$@"; }
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
version_of() { dpkg-query -W -f='${Version}' "$1"; }

native=(g++-aarch64-linux-gnu binutils qemu-user dpkg-dev)
# A Multi-Arch: same package must have the same version for every architecture. The arm64
# libraries take the version of the native ones installed now when the archive still has it,
# so that adding them upgrades nothing of the machine's own; otherwise both architectures move
# to the archive's current version together (a security update replaced the installed one).
multiarch=(libc6-dev libssl-dev zlib1g-dev libutf8proc-dev libc-ares-dev libgtest-dev libgmock-dev)

need_update=false
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  echo "adding the arm64 architecture to dpkg (dpkg --add-architecture arm64)" >&2
  $sudo dpkg --add-architecture arm64
  need_update=true
fi

# Source entries for the same archive the binary packages come from. Debian 12 keeps them in
# deb822 form (debian.sources); a separate file leaves the system's own file untouched.
src_file=/etc/apt/sources.list.d/dns-helper-deb-src.sources
if ! grep -rqsE '^[[:space:]]*(deb-src[[:space:]]|Types:.*deb-src)' /etc/apt/sources.list \
  /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; then
  [ -f /etc/apt/sources.list.d/debian.sources ] || {
    echo "install-release-deps: no deb-src entries, and no debian.sources to derive them from" >&2
    exit 1
  }
  echo "adding source entries: $src_file" >&2
  sed -E 's/^Types:[[:space:]]*deb[[:space:]]*$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
    $sudo tee "$src_file" >/dev/null
  need_update=true
fi

missing=()
for p in "${native[@]}"; do
  installed "$p" || missing+=("$p")
done
multiarch_missing=()
for p in "${multiarch[@]}"; do
  installed "$p:amd64" || {
    echo "install-release-deps: $p is not installed: run scripts/install-deps.sh first" >&2
    exit 1
  }
  if ! installed "$p:arm64" || [ "$(version_of "$p:arm64")" != "$(version_of "$p:amd64")" ]; then
    multiarch_missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ] || [ ${#multiarch_missing[@]} -gt 0 ] || $need_update; then
  apt_get update -qq
fi
for p in "${multiarch_missing[@]}"; do
  want=$(version_of "$p:amd64")
  if apt-cache madison "$p:arm64" | awk -F' *[|] *' -v v="$want" '$2 == v && / arm64 Packages$/ { f = 1 } END { exit !f }'; then
    missing+=("$p:arm64=$want")
  else
    missing+=("$p:amd64" "$p:arm64")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}" >&2
  apt_get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
