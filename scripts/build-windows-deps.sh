#!/usr/bin/env bash
# Cross-builds the Windows x86-64 (MinGW-w64) libraries the tool links statically, from Debian's
# source packages only, into a cache outside the work tree:
#
#   $DNS_HELPER_CACHE/mingw64/openssl-<debian version>/{include,lib}   libssl.a, libcrypto.a
#   $DNS_HELPER_CACHE/mingw64/utf8proc-<debian version>/{include,lib}  libutf8proc.a (UTF8PROC_STATIC)
#   $DNS_HELPER_CACHE/mingw64/googletest-<debian version>/{include,lib}
#   $DNS_HELPER_CACHE/mingw64/c-ares-<debian version>/{include,lib}     libcares.a (CARES_STATICLIB)
#   $DNS_HELPER_CACHE/mingw64/boost/include/boost -> /usr/include/boost
#
# with a version-less symlink (openssl -> openssl-<version>, ...) that cmake/mingw-w64-x86_64.cmake
# uses. A library whose versioned directory exists is not rebuilt, so a second run takes seconds.
# zlib comes from libz-mingw-w64-dev (scripts/deps.sh windows).
set -euo pipefail
. "$(dirname "$0")/lib.sh"

cache=$(project_cache)/mingw64
jobs=${JOBS:-2}
host=x86_64-w64-mingw32
mkdir -p "$cache/src"

# OpenSSL reads its configuration file (openssl.cnf) and would load engines and provider modules
# from directories fixed when it is built. On Windows these must lie where only an administrator
# can create files: a path such as C:/usr/local/ssl, OpenSSL's default for MinGW, or a directory
# below the build machine's home, can be created by any user, who could then make every TLS
# connection of the tool trust their own CA. Program Files is writable by administrators only.
# (--openssldir=ssl: Configure prepends the prefix to a directory that is not absolute on the
# build machine, which a drive letter is not.)
win_prefix="C:/Program Files/dns-helper"

log() { echo "build-windows-deps: $*" >&2; }
here=$(cd "$(dirname "$0")/.." && pwd)
# OpenSSL and utf8proc from Debian 12; c-ares from Debian 13, as the static Linux binaries
# have it (and, should the archive no longer serve Debian 13's source, Debian testing's build
# of the same upstream series).
bookworm=bookworm-security,bookworm-updates,bookworm
trixie=trixie-security,trixie

# Picks the version of a source package to build and, unless it is already built, fetches and
# unpacks its source through our own apt state (scripts/debian_archive.py: the machine's apt
# sources stay as they are). Sets $version, $suite and $src ($src empty when
# "$cache/<pkg>-<version>/<built file>" exists). A version the indexes list but the archive
# does not serve (a security update listed before its files) is passed over for an older one.
pick_source() {  # pick_source PACKAGE BUILT-FILE SUITES [FALLBACK-SUITES]
  local pkg=$1 built=$2 out
  out=$(python3 "$here/scripts/debian_archive.py" source "$pkg" --suites "$3" --fallback "${4:-}" \
    --dest "$cache/src" --built "$cache/$pkg-{version}/$built") || {
    log "no source of $pkg could be fetched"
    exit 1
  }
  read -r version suite src <<<"$(head -n1 <<<"$out")"
  tail -n +2 <<<"$out" | sed "s/^/build-windows-deps: $pkg: /" >&2
}

# Moves a finished build into place and points the version-less name at it, so an interrupted
# build never leaves a directory that looks complete.
publish() {
  local name=$1 version=$2 staged=$3
  # What the bill of materials of the Windows build names: Debian source package, version, suite.
  echo "$name $version ${suite:-installed}" >"$staged/debian-source"
  mv "$staged" "$cache/$name-$version"
  ln -sfn "$name-$version" "$cache/$name"
  log "$name $version ready in $cache/$name-$version"
}

build_openssl() {
  local out staged
  pick_source openssl lib/libcrypto.a "$bookworm"
  out="$cache/openssl-$version"
  if [ -z "$src" ]; then ln -sfn "openssl-$version" "$cache/openssl"; return; fi
  log "building OpenSSL $version (about 10 minutes on 2 cores)"
  # no-engine, no-module: nothing is loaded from a directory at run time; no-autoload-config:
  # initialising libssl does not read openssl.cnf (the tool asks for the same at start-up).
  (cd "$src" && CC=gcc-posix CXX=g++-posix ./Configure mingw64 --cross-compile-prefix=$host- \
    no-shared no-tests no-module no-engine no-autoload-config \
    --prefix="$win_prefix" --openssldir=ssl --libdir=lib >configure.log 2>&1) ||
    { tail -n 30 "$src/configure.log" >&2; exit 1; }
  (cd "$src" && make -j"$jobs" build_libs >build.log 2>&1) || { tail -n 30 "$src/build.log" >&2; exit 1; }
  # The install targets would write below the Windows prefix: copy what install_dev installs
  # (public and generated headers, static libraries) straight into the cache.
  staged="$out.tmp"
  rm -rf "$staged" && mkdir -p "$staged/include" "$staged/lib"
  cp -r "$src/include/openssl" "$staged/include/"
  cp "$src/libssl.a" "$src/libcrypto.a" "$staged/lib/"
  publish openssl "$version" "$staged"
  rm -rf "$src"
}

build_utf8proc() {
  local out staged
  pick_source utf8proc lib/libutf8proc.a "$bookworm"
  out="$cache/utf8proc-$version"
  if [ -z "$src" ]; then ln -sfn "utf8proc-$version" "$cache/utf8proc"; return; fi
  log "building utf8proc $version"
  staged="$out.tmp"
  rm -rf "$staged" && mkdir -p "$staged/include" "$staged/lib"
  # utf8proc.c includes utf8proc_data.c; UTF8PROC_STATIC drops the dllimport/dllexport markers,
  # so code that includes utf8proc.h must define it too.
  $host-gcc-posix -O2 -DUTF8PROC_STATIC -I"$src" -c "$src/utf8proc.c" -o "$staged/utf8proc.o"
  $host-ar rcs "$staged/lib/libutf8proc.a" "$staged/utf8proc.o"
  rm "$staged/utf8proc.o"
  cp "$src/utf8proc.h" "$staged/include/"
  publish utf8proc "$version" "$staged"
  rm -rf "$src"
}

build_googletest() {
  local version out build staged
  version=$(dpkg-query -W -f='${Version}' googletest) suite=""
  out="$cache/googletest-$version"
  if [ -f "$out/lib/libgtest.a" ]; then ln -sfn "googletest-$version" "$cache/googletest"; return; fi
  log "building GoogleTest $version from /usr/src/googletest"
  build="$cache/src/googletest-$version"
  staged="$out.tmp"
  rm -rf "$build" "$staged"
  cmake -S /usr/src/googletest -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64-x86_64.cmake" -DCMAKE_INSTALL_PREFIX="$staged" \
    -DBUILD_SHARED_LIBS=OFF -Dgtest_disable_pthreads=OFF >/dev/null
  ninja -C "$build" -j"$jobs" install >/dev/null
  # The pkg-config files name the staging directory; CMake's package files are relocatable.
  rm -rf "$staged/lib/pkgconfig"
  publish googletest "$version" "$staged"
  rm -rf "$build"
}

build_cares() {
  local out staged build
  pick_source c-ares lib/libcares.a "$trixie" forky
  out="$cache/c-ares-$version"
  if [ -z "$src" ]; then ln -sfn "c-ares-$version" "$cache/c-ares"; return; fi
  log "building c-ares $version"
  build="$src/build-mingw"
  staged="$out.tmp"
  rm -rf "$build" "$staged"
  # The static library alone, named libcares.a; code that includes ares.h must define
  # CARES_STATICLIB so that no dllimport markers remain. 1.18's inet_net_pton.c uses
  # INADDRSZ, which only the Unix headers define: it is the size of an IPv4 address.
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS=-DINADDRSZ=4 \
    -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64-x86_64.cmake" -DCMAKE_INSTALL_PREFIX="$staged" \
    -DCARES_STATIC=ON -DCARES_SHARED=OFF -DCARES_BUILD_TOOLS=OFF -DCARES_BUILD_TESTS=OFF \
    -DCARES_STATIC_PIC=OFF >"$src/configure.log" 2>&1 || { tail -n 30 "$src/configure.log" >&2; exit 1; }
  ninja -C "$build" -j"$jobs" install >"$src/build.log" 2>&1 || { tail -n 30 "$src/build.log" >&2; exit 1; }
  rm -rf "$staged/lib/pkgconfig" "$staged/lib/cmake" "$staged/share"
  publish c-ares "$version" "$staged"
  rm -rf "$src"
}

# Boost is header-only here and its headers do not depend on the platform; -I/usr/include would
# also bring in the Linux C library's headers, so the build sees a directory holding only boost/.
link_boost() {
  mkdir -p "$cache/boost/include"
  ln -sfn /usr/include/boost "$cache/boost/include/boost"
}

start=$SECONDS
link_boost
build_utf8proc
build_googletest
build_cares
build_openssl
log "done in $((SECONDS - start)) s; cache: $cache"
