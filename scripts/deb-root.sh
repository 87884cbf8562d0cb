#!/usr/bin/env bash
# Minimal roots of a Debian release (debootstrap --variant=minbase from Debian's archive,
# checked with debian-archive-keyring), cached under ${DNS_HELPER_CACHE:-~/.cache/dns-helper}/roots,
# for building and testing the .deb of that release without the machine's own packages.
#
#   scripts/deb-root.sh path KIND RELEASE
#       prints the cached root, making it first when there is none for the current package
#       list. KIND is "build" (compiler, the libraries' -dev packages, lintian) or "test"
#       (man-db installed; the runtime libraries the package depends on downloaded into
#       apt's cache but not installed, so that `apt-get install ./x.deb` needs no network).
#   scripts/deb-root.sh run KIND RELEASE [--net] [--bind DIR[:PATH]]... -- COMMAND...
#       runs COMMAND (as root, in /work) chrooted into a throw-away overlay on that cached
#       root, so the cached root stays as it was made. Each DIR (read-write) appears at PATH
#       inside (default /work).
#       Without --net, COMMAND runs in a network namespace of its own with loopback only;
#       with it, it shares the machine's (the test's demo broker listens on 127.0.0.1).
#
# RELEASE is bookworm or trixie. The cache directory's name holds a hash of the release,
# the mirror and the package lists: a changed list makes a new root and removes the old one.
# A root is made in a temporary directory and renamed when complete, so an interrupted run
# never leaves a half-made root to be used. Needs root (or sudo), debootstrap and
# debian-archive-keyring.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

usage() {
  sed -n '2,/^$/s/^# \{0,1\}//p' "$0" >&2
  exit 2
}
[ $# -ge 3 ] || usage
action=$1 kind=$2 release=$3
shift 3

# What each root holds. The build root: the same -dev packages and go-md2man (the manual
# page) that scripts/deps.sh dev names for the machine, in the names of that release, plus
# gtest (one run of the unit tests there), python3 (the tests' CMake configuration looks for
# it), libzstd-dev (a default static build against Debian 13's OpenSSL needs it), the
# packaging tools, and ccache (scripts/build-debs.sh keeps its cache beside the roots).
build_common=(build-essential cmake ninja-build pkg-config go-md2man libssl-dev zlib1g-dev
  libutf8proc-dev libc-ares-dev libzstd-dev libgtest-dev libgmock-dev python3 dpkg-dev file binutils lintian ccache)
# The test root: what the check runs besides dpkg and apt (man-db renders the page).
test_installed=(man-db)
case $release in
  bookworm)
    build_release=(libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev)
    # The package's Depends on Debian 12 (dpkg-shlibdeps): downloaded, not installed.
    test_downloaded=(libc6 libgcc-s1 libstdc++6 libssl3 zlib1g libutf8proc2 libc-ares2)
    ;;
  trixie)
    build_release=(libboost1.83-dev libboost-json1.83-dev libboost-url1.83-dev)
    test_downloaded=(libc6 libgcc-s1 libstdc++6 libssl3t64 zlib1g libutf8proc3 libcares2)
    ;;
  *)
    echo "deb-root: unknown release $release (bookworm or trixie)" >&2
    exit 2
    ;;
esac
case $kind in
  build) installed=("${build_common[@]}" "${build_release[@]}") downloaded=() ;;
  test) installed=("${test_installed[@]}") downloaded=("${test_downloaded[@]}") ;;
  *) usage ;;
esac

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
cache=$(project_cache)
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
# The mirror the machine's own Debian entries name (as scripts/debian_archive.py reads them).
read -r mirror security < <(cd "$here" && python3 -c \
  'import debian_archive; print(*debian_archive._machine_mirrors())')

key=$(printf '%s\n' "v2" "$release" "$mirror" "$security" "installed:" "${installed[@]}" \
  "downloaded:" "${downloaded[@]}" | sha256sum | cut -c1-12)
root="$cache/roots/$release-$kind-$key"

# mount_root_fs ROOT: /proc and /dev inside ROOT, for apt, dpkg and the compiler.
mount_root_fs() {
  $sudo mount -t proc proc "$1/proc"
  $sudo mount --bind /dev "$1/dev"
}
umount_quietly() {  # umount_quietly PATH...: each that is a mount point, innermost first
  local p
  for p in "$@"; do
    if mountpoint -q "$p"; then $sudo umount "$p" || $sudo umount -l "$p"; fi
  done
}

make_root() {
  local tmp
  $sudo mkdir -p "$cache/roots"
  tmp=$(mktemp -d "$cache/roots/.making-$release-$kind.XXXXXX")
  $sudo chmod 755 "$tmp"  # apt's _apt user downloads into the root's cache
  # shellcheck disable=SC2064
  trap "umount_quietly '$tmp/dev' '$tmp/proc'; $sudo rm -rf --one-file-system '$tmp'" EXIT
  echo "deb-root: making the $kind root of $release from $mirror into $root" >&2
  $sudo debootstrap --variant=minbase --keyring="$keyring" "$release" "$tmp" "$mirror" >&2
  # The release's main, updates and security suites, signed by the archive's keys.
  local signed="[signed-by=/usr/share/keyrings/debian-archive-keyring.gpg]"
  printf 'deb %s %s %s main\n' "$signed" "$mirror" "$release" "$signed" "$mirror" "$release-updates" \
    "$signed" "$security" "$release-security" | $sudo tee "$tmp/etc/apt/sources.list" >/dev/null
  # No service starts inside the root; apt keeps what it downloads (the test root's
  # dependencies wait in its cache), and leaves out recommended packages.
  printf '#!/bin/sh\nexit 101\n' | $sudo tee "$tmp/usr/sbin/policy-rc.d" >/dev/null
  $sudo chmod 755 "$tmp/usr/sbin/policy-rc.d"
  printf 'APT::Install-Recommends "false";\nAPT::Keep-Downloaded-Packages "true";\n' |
    $sudo tee "$tmp/etc/apt/apt.conf.d/90dns-helper" >/dev/null
  $sudo rm -f "$tmp/etc/apt/apt.conf.d/docker-clean"
  mount_root_fs "$tmp"
  local apt=(env DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 apt-get -qq -o Dpkg::Use-Pty=0)
  $sudo chroot "$tmp" "${apt[@]}" update >&2
  $sudo chroot "$tmp" "${apt[@]}" -y dist-upgrade >/dev/null
  $sudo chroot "$tmp" "${apt[@]}" -y install "${installed[@]}" >/dev/null
  # Only the dependencies to come stay in apt's cache.
  $sudo chroot "$tmp" "${apt[@]}" clean
  if [ ${#downloaded[@]} -gt 0 ]; then
    $sudo chroot "$tmp" "${apt[@]}" -y --download-only install "${downloaded[@]}" >/dev/null
  fi
  # The packages installed, for the report of what the root holds.
  $sudo chroot "$tmp" dpkg-query -W -f '${binary:Package} ${Version}\n' |
    $sudo tee "$tmp/root-packages.txt" >/dev/null
  umount_quietly "$tmp/dev" "$tmp/proc"
  # Roots of the same release and kind made from an older package list.
  local old
  for old in "$cache/roots/$release-$kind-"*; do
    [ -d "$old" ] && [ "$old" != "$root" ] && $sudo rm -rf --one-file-system "$old"
  done
  $sudo mv "$tmp" "$root"
  trap - EXIT
}

[ -f "$root/root-packages.txt" ] || make_root

case $action in
  path)
    echo "$root"
    ;;
  run)
    net=false binds=()
    while [ $# -gt 0 ]; do
      case $1 in
        --net) net=true ;;
        --bind) binds+=("$2") && shift ;;
        --) shift && break ;;
        *) usage ;;
      esac
      shift
    done
    [ $# -gt 0 ] || usage
    layer=$(mktemp -d "${TMPDIR:-/tmp}/deb-root-$release-$kind.XXXXXX")
    chmod 755 "$layer"
    mkdir "$layer"/{upper,work,root}
    mounted=()
    cleanup() {
      umount_quietly "${mounted[@]}" "$layer/root/dev" "$layer/root/proc" "$layer/root"
      $sudo rm -rf --one-file-system "$layer"
    }
    trap cleanup EXIT
    trap 'exit 130' INT TERM
    $sudo mount -t overlay overlay \
      -o "lowerdir=$root,upperdir=$layer/upper,workdir=$layer/work" "$layer/root"
    mount_root_fs "$layer/root"
    $sudo mkdir -p "$layer/root/work"
    for b in "${binds[@]}"; do
      from=$(realpath "${b%%:*}") to=/work
      [ "$b" = "${b#*:}" ] || to=${b#*:}
      $sudo mkdir -p "$layer/root$to"
      $sudo mount --bind "$from" "$layer/root$to"
      mounted=("$layer/root$to" "${mounted[@]}")
    done
    # A network namespace of its own, with its loopback up (the host's ip does that).
    unshare=()
    $net || unshare=(unshare --net sh -c 'ip link set lo up && exec "$@"' sh)
    # The machine's environment stays outside: only what a build or test needs.
    $sudo "${unshare[@]}" chroot "$layer/root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
      HOME=/root LANG=C.UTF-8 TERM=dumb ${SOURCE_DATE_EPOCH:+SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH} \
      /bin/sh -c 'cd /work && exec "$@"' sh "$@"
    ;;
  *)
    usage
    ;;
esac
