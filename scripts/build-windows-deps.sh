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
# zlib comes from libz-mingw-w64-dev (scripts/install-windows-deps.sh).
set -euo pipefail

cache=${DNS_HELPER_CACHE:-$HOME/.cache/dns-helper}/mingw64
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

# The versions of a source package that the apt lists know, newest first (no network access).
source_versions() {
  local vs=() i j t
  mapfile -t vs < <(apt-cache showsrc "$1" 2>/dev/null |
    awk -v p="$1" '/^Package:/ { ok = ($2 == p) } ok && /^Version:/ { print $2 }' | sort -u)
  # dpkg's order, which sort -V does not know (~ sorts before everything)
  for ((i = 0; i < ${#vs[@]}; i++)); do
    for ((j = i + 1; j < ${#vs[@]}; j++)); do
      if dpkg --compare-versions "${vs[j]}" gt "${vs[i]}"; then t=${vs[i]} vs[i]=${vs[j]} vs[j]=$t; fi
    done
  done
  [ ${#vs[@]} -eq 0 ] || printf '%s\n' "${vs[@]}"
}

# Picks the version of a source package to build and, unless it is already built, unpacks its
# source. Sets $version and $src ($src empty when "$cache/<pkg>-<version>/<built file>" exists).
# The newest version the apt lists name can be missing from the mirror (a security update listed
# before the mirror has it): an older one is then taken, and the missing one is remembered so
# that later runs do not ask again.
pick_source() {
  local pkg=$1 built=$2 v dir
  version="" src=""
  for v in $(source_versions "$pkg"); do
    if [ -f "$cache/$pkg-$v/$built" ]; then version=$v; return 0; fi
    [ -f "$cache/$pkg-$v.unavailable" ] && continue
    dir="$cache/src/$pkg-$v"
    rm -rf "$dir" && mkdir -p "$dir"
    if (cd "$dir" && apt-get source -qq "$pkg=$v" >"$dir/apt-get-source.log" 2>&1); then
      version=$v
      src=$(find "$dir" -mindepth 1 -maxdepth 1 -type d -name "$pkg-*" | head -n1)
      return 0
    fi
    log "apt-get source $pkg=$v failed, trying an older version:"
    grep -E '^E:' "$dir/apt-get-source.log" >&2 || true
    touch "$cache/$pkg-$v.unavailable"
    rm -rf "$dir"
  done
  log "no source of $pkg could be fetched (apt lists: run scripts/install-windows-deps.sh)"
  exit 1
}

# Moves a finished build into place and points the version-less name at it, so an interrupted
# build never leaves a directory that looks complete.
publish() {
  local name=$1 version=$2 staged=$3
  mv "$staged" "$cache/$name-$version"
  ln -sfn "$name-$version" "$cache/$name"
  log "$name $version ready in $cache/$name-$version"
}

build_openssl() {
  local out staged
  pick_source openssl lib/libcrypto.a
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
  rm -rf "$cache/src/openssl-$version"
}

build_utf8proc() {
  local out staged
  pick_source utf8proc lib/libutf8proc.a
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
  rm -rf "$cache/src/utf8proc-$version"
}

build_googletest() {
  local version out build staged here
  version=$(dpkg-query -W -f='${Version}' googletest)
  out="$cache/googletest-$version"
  if [ -f "$out/lib/libgtest.a" ]; then ln -sfn "googletest-$version" "$cache/googletest"; return; fi
  log "building GoogleTest $version from /usr/src/googletest"
  here=$(cd "$(dirname "$0")/.." && pwd)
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
  local out staged build here
  pick_source c-ares lib/libcares.a
  out="$cache/c-ares-$version"
  if [ -z "$src" ]; then ln -sfn "c-ares-$version" "$cache/c-ares"; return; fi
  log "building c-ares $version"
  here=$(cd "$(dirname "$0")/.." && pwd)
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
  rm -rf "$cache/src/c-ares-$version"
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
