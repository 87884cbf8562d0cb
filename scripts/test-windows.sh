#!/usr/bin/env bash
# The Windows build's tests under Wine: the unit tests (one CTest entry each, the .exe run
# through scripts/wine-prefix.sh), the end-to-end suite against build-windows/dns-helper.exe
# (tests/e2e with DNS_HELPER_WINE set) and the release files (scripts/release-windows.sh into
# build-windows/dist-*, checked by scripts/check-windows-release.py), then the prefix's
# wineserver is stopped. Ends with a summary: the unit tests passed and failed, the end-to-end
# cases passed, failed and marked as skipped (impossible under Windows or Wine, or a form not
# pinned) with each reason, and the release checks. Exits 1 when anything failed.
#
#   scripts/test-windows.sh            (after `make windows`; `make test-windows` does both)
#
# BUILD_WINDOWS names another build directory; DNS_HELPER_WINEPREFIX another prefix.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_WINDOWS:-build-windows}
jobs=2

for file in dns-helper.exe tests/unit_tests.exe tests/spawn.exe tests/hold_file.exe; do
  if [ ! -f "$build/$file" ]; then
    echo "test-windows: $build/$file is missing: run make windows first" >&2
    exit 2
  fi
done

started=$(date +%s)
# Started once here (and on /dev/null: see the script), stopped on every way out.
trap 'scripts/wine-prefix.sh stop' EXIT
if ! scripts/wine-prefix.sh start >/dev/null; then
  echo "test-windows: the Wine prefix did not start" >&2
  exit 1
fi

echo "== unit tests under Wine"
ctest --test-dir "$build" -L unit -j"$jobs" --output-on-failure >"$build/unit-tests.log" 2>&1
unit_status=$?
unit_summary=$(grep -E '^[0-9]+% tests passed' "$build/unit-tests.log" || echo "no result")
echo "$unit_summary"
[ "$unit_status" -eq 0 ] || cat "$build/unit-tests.log"

echo "== end-to-end tests under Wine"
ctest --test-dir "$build" -L e2e -j"$jobs" --output-on-failure >"$build/e2e-tests.log" 2>&1
e2e_status=$?
[ "$e2e_status" -eq 0 ] || cat "$build/e2e-tests.log"

# The cases of each file, from unittest's verbose output that CTest keeps for every test.
e2e_summary=$(python3 scripts/e2e_summary.py "$build/Testing/Temporary/LastTest.log" e2e)

# The release files as `make release` writes them, into the build directory, and checked: the
# zip twice from the same files (it must come out the same), then its members, the .exe's
# version information and manifest, and the MSI with the README's runbook under Wine.
echo "== release files (zip, MSI) under Wine"
release_started=$(date +%s)
version=$(sed -nE 's/^project\(dns-helper VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
epoch=$(git log -1 --format=%ct 2>/dev/null || echo 1700000000)
release_status=0
for round in 1 2; do
  DIST="$build/dist-$round" VERSION=$version SOURCE_DATE_EPOCH=$epoch \
    scripts/release-windows.sh --no-build >"$build/release-$round.log" 2>&1 ||
    { release_status=$?; cat "$build/release-$round.log"; }
done
zip_name=dns-helper-$version-windows-x86_64.zip
if [ "$release_status" -eq 0 ]; then
  if cmp -s "$build/dist-1/$zip_name" "$build/dist-2/$zip_name"; then
    echo "ok    the zip is the same when made twice"
  else
    echo "FAIL  the zip differs when made twice"
    release_status=1
  fi
  DNS_HELPER_BIN=$build/dns-helper.exe DNS_HELPER_SPAWN=$build/tests/spawn.exe \
    /usr/bin/python3 scripts/check-windows-release.py "$build/dist-1" "$version" "$epoch" ||
    release_status=1
fi
release_summary="release files: $([ "$release_status" -eq 0 ] && echo passed || echo FAILED)"
release_summary+=" ($(($(date +%s) - release_started)) s)"

elapsed=$(($(date +%s) - started))
echo "== summary ($elapsed s)"
echo "unit: $unit_summary"
echo "$e2e_summary"
echo "$release_summary"
if [ "$unit_status" -ne 0 ] || [ "$e2e_status" -ne 0 ] || [ "$release_status" -ne 0 ]; then
  echo "test-windows: FAILED (unit tests: exit $unit_status, end-to-end tests: exit" \
    "$e2e_status, release files: exit $release_status)"
  exit 1
fi
echo "test-windows: all passed"
