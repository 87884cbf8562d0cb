#!/usr/bin/env bash
# shellcheck disable=SC2317  # the checks are functions that step runs
# The release's checks, after scripts/release.sh has built dist/ (`make release-test` runs
# both):
#
#   1. the binaries in the two Linux archives are static: no PT_INTERP program header
#      (readelf -lW) and no DT_NEEDED entry (readelf -d), and static PIEs;
#   2. the whole end-to-end suite against the static x86-64 build (build-static/);
#   3. the end-to-end suite against the static arm64 build under qemu-user, which passes
#      entry 0 with -0; the case it cannot run (no command-line entries at all) is marked
#      as skipped with its reason;
#   4. the propagation check's unit table against the static x86-64 build, which links
#      c-ares 1.34 (the default build, which `make test` runs, links Debian 12's 1.18);
#   5. the bills of materials: each parses, names the digest of its archive's binary and the
#      versions of the sysroot's packages, and the glibc of glibc-source/
#      (tests/release/test_release_files.py);
#   6. a second clone of the commit in another directory makes its own sysroots from the
#      first release's versions.txt and its own release, without the compiler cache, and its
#      archives, bills of materials, versions.txt and SHA256SUMS are byte for byte the same
#      (all but the MSI, which wixl cannot make reproducible).
#
# Ends with a summary of each step and its time; exits 1 when any step failed.
# STATIC_CMAKE_FLAGS is what `make release` passed to scripts/release.sh (the second
# release must be configured the same way); DIST as there.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 2
dist=${DIST:-dist}
: "${STATIC_CMAKE_FLAGS:?run through make release-test, which sets STATIC_CMAKE_FLAGS}"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-static/CMakeCache.txt)
jobs=2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
summary=()
failed=0
step() {  # step NAME COMMAND...: runs one step, notes its outcome and time
  local name=$1 started status
  shift
  echo "== $name"
  started=$(date +%s)
  "$@"
  status=$?
  summary+=("$([ $status -eq 0 ] && echo ok || echo FAILED) ($(($(date +%s) - started)) s): $name")
  [ $status -eq 0 ] || failed=1
}

static_elf() {  # static_elf ARCH MACHINE: the archive's binary has no interpreter, no library
  local archive="$dist/dns-helper-$version-linux-$1.tar.gz" bin headers dynamic ok=0
  tar -C "$work" -xzf "$archive" || return 1
  bin="$work/dns-helper-$version-linux-$1/dns-helper"
  headers=$(readelf -hlW "$bin") && dynamic=$(readelf -d "$bin") || return 1
  if grep -q "INTERP" <<<"$headers"; then
    echo "  $bin has a PT_INTERP header:"
    grep "INTERP" <<<"$headers"
    ok=1
  fi
  if grep -q "(NEEDED)" <<<"$dynamic"; then
    echo "  $bin needs shared libraries:"
    grep "(NEEDED)" <<<"$dynamic"
    ok=1
  fi
  # A static PIE (ASLR stays), for the right machine, stripped of its symbol table.
  if ! grep -qE "Type: +DYN " <<<"$headers" || ! grep -qE "Machine: +$2\$" <<<"$headers" ||
    ! grep -q "Flags: PIE" <<<"$dynamic"; then
    echo "  $bin is not a static PIE for $2:"
    grep -E "Type:|Machine:" <<<"$headers"
    ok=1
  fi
  if readelf -SW "$bin" | grep -q " \.symtab "; then
    echo "  $bin is not stripped"
    ok=1
  fi
  [ "$ok" -eq 0 ] && echo "  $(basename "$archive"): no PT_INTERP, no DT_NEEDED, a stripped static PIE"
  return "$ok"
}

e2e() {  # e2e BUILD_DIR LABEL: the end-to-end suite of that build, with its summary
  local status
  ctest --test-dir "$1" -L e2e -j"$jobs" --output-on-failure >"$work/e2e.log" 2>&1
  status=$?
  [ "$status" -eq 0 ] || cat "$work/e2e.log"
  python3 scripts/e2e_summary.py "$1/Testing/Temporary/LastTest.log" "$2"
  return "$status"
}

static_units() {
  cmake --build build-static --target unit_tests >"$work/units.log" 2>&1 &&
    ctest --test-dir build-static -L unit -R 'Propagation|Dnscheck|DnsCheck' -j"$jobs" \
      --output-on-failure >>"$work/units.log" 2>&1
  local status=$?
  [ "$status" -eq 0 ] || cat "$work/units.log"
  grep -E 'tests passed|tests failed' "$work/units.log"
  return "$status"
}

release_files() {
  DIST="$dist" SOURCE_DATE_EPOCH="$(git log -1 --format=%ct)" PYTHONDONTWRITEBYTECODE=1 \
    python3 -m unittest -v tests/release/test_release_files.py
}

second_release() {  # a clone of the same commit elsewhere makes the same archives
  local clone="$work/second-clone" f differ=0
  git init --quiet "$clone" && git -C "$clone" fetch --quiet "$PWD" HEAD &&
    git -C "$clone" checkout --quiet --detach FETCH_HEAD || return 1
  echo "  release from $clone (no compiler cache)"
  local versions
  versions=$(realpath "$dist/versions.txt") || return 1
  (cd "$clone" && DNS_HELPER_VERSIONS="$versions" \
    python3 scripts/sysroot.py --out build-sysroot >"$work/second-release.log" 2>&1 &&
    DIST=dist CCACHE_DISABLE=1 STATIC_CMAKE_FLAGS="$STATIC_CMAKE_FLAGS" \
    scripts/release.sh >>"$work/second-release.log" 2>&1) || {
    cat "$work/second-release.log"
    return 1
  }
  # The MSI is not reproducible (wixl writes its build time and fresh GUIDs into it): it
  # and its line of SHA256SUMS are left out of the comparison; everything else must match.
  for f in $(cd "$dist" && find . -maxdepth 1 -type f \( -name '*.tar.gz' -o -name '*.zip' \
    -o -name '*.spdx.json' -o -name versions.txt \) \
    -printf '%f\n' | LC_ALL=C sort); do
    if cmp -s "$dist/$f" "$clone/dist/$f"; then
      echo "  identical: $f"
    else
      echo "  DIFFERENT: $f"
      differ=1
    fi
  done
  if cmp -s <(grep -v '\.msi$' "$dist/SHA256SUMS") <(grep -v '\.msi$' "$clone/dist/SHA256SUMS"); then
    echo "  identical: SHA256SUMS, but for the MSI's line"
  else
    echo "  DIFFERENT: SHA256SUMS"
    differ=1
  fi
  return "$differ"
}

started=$(date +%s)
step "readelf: the x86-64 binary is static" static_elf x86_64 "Advanced Micro Devices X86-64"
step "readelf: the arm64 binary is static" static_elf aarch64 AArch64
step "end-to-end suite, static x86-64 binary" e2e build-static "e2e x86-64"
step "end-to-end suite, static arm64 binary under qemu-user" e2e build-static-arm64 "e2e arm64 (qemu)"
step "propagation unit table, static x86-64 binary (c-ares 1.34)" static_units
step "bills of materials, versions and glibc's source" release_files
step "reproducible: a second clone's release is byte-identical" second_release

echo "== summary ($(($(date +%s) - started)) s)"
printf '%s\n' "${summary[@]}"
[ $failed -eq 0 ] && echo "release-test: all passed" || echo "release-test: FAILED"
exit $failed
