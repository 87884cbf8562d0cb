#!/usr/bin/env bash
# The Windows build's tests under Wine: the unit tests (one CTest entry each, the .exe run
# through scripts/wine-prefix.sh), the end-to-end suite against BUILD/dns-helper.exe (tests/e2e
# with DNS_HELPER_WINE set) and the release files (scripts/release-windows.sh into BUILD/dist-*,
# checked by tests/windows/check_release.py), then the prefix's wineserver is stopped. Ends
# with a summary of the steps, the end-to-end cases passed, failed and marked as skipped
# (impossible under Windows or Wine, or a form not pinned) with each reason. Exits 1 when
# anything failed.
#
#   tests/windows/run.sh BUILD       (make test-windows, after make windows)
#
# DNS_HELPER_WINEPREFIX names another prefix than the cache's.
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 2
. scripts/lib.sh
build=${1:?usage: tests/windows/run.sh BUILD-DIRECTORY}
export PYTHONPATH=$PWD/tests PYTHONDONTWRITEBYTECODE=1

for file in dns-helper.exe tests/unit_tests.exe tests/spawn.exe tests/hold_file.exe; do
  if [ ! -f "$build/$file" ]; then
    echo "test-windows: $build/$file is missing: run make windows first" >&2
    exit 2
  fi
done

# Started once here (and on /dev/null: see the script), stopped on every way out.
trap 'scripts/wine-prefix.sh stop' EXIT
if ! scripts/wine-prefix.sh start >/dev/null; then
  echo "test-windows: the Wine prefix did not start" >&2
  exit 1
fi

ctest_label() {  # ctest_label LABEL: that label's tests, the log shown only when one failed
  local status=0 pattern log=$build/$1-tests.log
  ctest --test-dir "$build" -L "$1" -j2 --output-on-failure >"$log" 2>&1 || status=$?
  # Rarely, Wine ends a program before its main runs: a failing exit code and not a byte
  # printed. A unit test prints before any test code runs, so when every failed unit test
  # printed nothing, those are run once more, and named; any other failure stands.
  if [ "$status" -ne 0 ] && [ "$1" = unit ] &&
    pattern=$(python3 tests/windows/unstarted.py "$build/Testing/Temporary/LastTest.log"); then
    grep -E '^[0-9]+% tests passed' "$log"
    echo "Wine ended these before they printed anything; they run once more: $pattern"
    log=$build/$1-tests-again.log
    status=0
    ctest --test-dir "$build" -L "$1" -R "$pattern" --output-on-failure >"$log" 2>&1 || status=$?
  fi
  [ "$status" -eq 0 ] || cat "$log"
  grep -E '^[0-9]+% tests passed' "$log"
  [ "$1" != e2e ] || python3 tests/support/e2e_summary.py "$build/Testing/Temporary/LastTest.log" e2e
  return "$status"
}

# The release files as `make release` writes them, into the build directory, and checked: the
# zip twice from the same files (it must come out the same), then its members, the .exe's
# version information and manifest, and the MSI with the Windows guide's runbook under Wine.
release_files() {
  local version epoch round zip
  version=$(project_version)
  epoch=$(project_epoch)
  for round in 1 2; do
    SOURCE_DATE_EPOCH=$epoch scripts/release-windows.sh "$build" "$build/dist-$round" \
      >"$build/release-$round.log" 2>&1 || { cat "$build/release-$round.log"; return 1; }
  done
  zip=dns-helper-$version-windows-x86_64.zip
  if ! cmp -s "$build/dist-1/$zip" "$build/dist-2/$zip"; then
    echo "FAIL  the zip differs when made twice"
    return 1
  fi
  echo "ok    the zip is the same when made twice"
  DNS_HELPER_BIN=$build/dns-helper.exe DNS_HELPER_SPAWN=$build/tests/spawn.exe \
    /usr/bin/python3 tests/windows/check_release.py "$build/dist-1" "$version" "$epoch"
}

step "unit tests under Wine" ctest_label unit
step "end-to-end tests under Wine" ctest_label e2e
step "release files (zip, MSI) under Wine" release_files
steps_summary
