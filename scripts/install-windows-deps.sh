#!/usr/bin/env bash
# Installs what the Windows x86-64 cross-build needs: the MinGW-w64 compilers (posix thread
# model, for std::thread and friends), zlib for MinGW, Wine to run the tests, wixl for the MSI,
# and the source entries apt-get source needs to fetch OpenSSL and utf8proc
# (scripts/build-windows-deps.sh).
# Idempotent: touches apt only when something is missing.
set -euo pipefail

packages=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  mingw-w64-x86-64-dev libz-mingw-w64-dev
  wine wine64
  # the release files: the MSI (wixl, and msiinfo to check it), the .exe's resources checked
  # by /usr/bin/python3
  wixl msitools python3-pefile
  # apt-get source, unpacking and OpenSSL's Configure
  dpkg-dev perl make
  # GoogleTest sources, Boost headers (platform-neutral), CMake and Ninja
  googletest libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev cmake ninja-build
)

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
apt_get() { $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 "$@"; }

need_update=false

# Source entries for the same archive the binary packages come from. Debian 12 keeps them in
# deb822 form (debian.sources); a separate file of ours leaves the system's own file untouched.
src_file=/etc/apt/sources.list.d/dns-helper-deb-src.sources
has_deb_src() {
  grep -rqsE '^[[:space:]]*(deb-src[[:space:]]|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
    /etc/apt/sources.list.d/*.sources
}
if ! has_deb_src; then
  echo "adding source entries: $src_file" >&2
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    # Same URIs, suites and keys as the binary entries, with deb-src in place of deb.
    sed -E 's/^Types:[[:space:]]*deb[[:space:]]*$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
      $sudo tee "$src_file" >/dev/null
  else
    # shellcheck source=/dev/null
    codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
    $sudo tee "$src_file" >/dev/null <<SRC
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $codename $codename-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  fi
  need_update=true
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ] || $need_update; then
  apt_get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}" >&2
  apt_get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
