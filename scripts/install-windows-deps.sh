#!/usr/bin/env bash
# Installs what the Windows x86-64 cross-build needs: the MinGW-w64 compilers (posix thread
# model, for std::thread and friends), zlib for MinGW, Wine to run the tests, wixl for the MSI,
# and what scripts/build-windows-deps.sh needs to fetch and unpack Debian's source packages
# through its own apt state (the machine's apt sources are left as they are).
# Idempotent: touches apt only when something is missing.
set -euo pipefail

packages=(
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
  googletest libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev cmake ninja-build
)

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
apt_get() { $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 "$@"; }

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  apt_get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}" >&2
  apt_get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
