#!/usr/bin/env bash
# shellcheck disable=SC2317  # the checks are functions that step runs
# The release's checks, on DIST as `make release` left it:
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
#      (tests/release/test_release_files.py).
#
# (make release-reproducible makes a second release elsewhere and compares the two.)
#
#   tests/release/run.sh DIST     (make release-test)
#
# Ends with a summary of each step and its time; exits 1 when any step failed.
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 2
. scripts/lib.sh
dist=${1:?usage: tests/release/run.sh DIST}
version=$(project_version)
jobs=2
export PYTHONPATH=$PWD/tests PYTHONDONTWRITEBYTECODE=1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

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
  python3 tests/support/e2e_summary.py "$1/Testing/Temporary/LastTest.log" "$2"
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
  DIST="$dist" SOURCE_DATE_EPOCH="$(project_epoch)" python3 -m unittest -v tests/release/test_release_files.py
}

step "readelf: the x86-64 binary is static" static_elf x86_64 "Advanced Micro Devices X86-64"
step "readelf: the arm64 binary is static" static_elf aarch64 AArch64
step "end-to-end suite, static x86-64 binary" e2e build-static "e2e x86-64"
step "end-to-end suite, static arm64 binary under qemu-user" e2e build-static-arm64 "e2e arm64 (qemu)"
step "propagation unit table, static x86-64 binary (c-ares 1.34)" static_units
step "bills of materials, versions and glibc's source" release_files
steps_summary
