#!/usr/bin/env bash
# The Windows build's tests under Wine: the unit tests (one CTest entry each, the .exe run
# through scripts/wine-prefix.sh) and the end-to-end suite against build-windows/dns-helper.exe
# (tests/e2e with DNS_HELPER_WINE set), then the prefix's wineserver is stopped. Ends with a
# summary: the unit tests passed and failed, and the end-to-end cases passed, failed and
# marked as skipped (impossible under Windows or Wine, or a form not pinned), with each
# reason. Exits 1 when anything failed.
#
#   scripts/test-windows.sh            (after `make windows`; `make test-windows` does both)
#
# BUILD_WINDOWS names another build directory; DNS_HELPER_WINEPREFIX another prefix.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_WINDOWS:-build-windows}
jobs=2

for file in dns-helper.exe tests/unit_tests.exe tests/spawn.exe; do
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
e2e_summary=$(python3 - "$build/Testing/Temporary/LastTest.log" <<'PY'
import ast
import collections
import re
import sys

text = open(sys.argv[1], encoding="utf-8", errors="replace").read()
ran = sum(int(n) for n in re.findall(r"^Ran (\d+) tests? in ", text, re.M))
failed = len(re.findall(r"^(?:FAIL|ERROR): ", text, re.M))
# A skipped test method stands at the start of its line; a skipped row of a table
# (a subTest) is indented below its method.
skips = [(indent, ast.literal_eval(reason)) for indent, reason in
         re.findall(r"^( *).* \.\.\. skipped ('.*'|\".*\")$", text, re.M)]
whole = sum(1 for indent, _ in skips if not indent)
rows = len(skips) - whole
failed_methods = len(set(re.findall(r"^(?:FAIL|ERROR): (\S+ \(\S+\))", text, re.M)))
print(f"e2e: {ran - whole - failed_methods} of {ran} tests passed, {failed_methods} failed "
      f"({failed} failures or errors); marked as skipped, with the reason: {whole} whole "
      f"tests and {rows} rows of tables")
for reason, count in sorted(collections.Counter(r for _, r in skips).items(),
                            key=lambda item: (-item[1], item[0])):
    print(f"  {count} x {reason}")
PY
)

elapsed=$(($(date +%s) - started))
echo "== summary ($elapsed s)"
echo "unit: $unit_summary"
echo "$e2e_summary"
if [ "$unit_status" -ne 0 ] || [ "$e2e_status" -ne 0 ]; then
  echo "test-windows: FAILED (unit tests: exit $unit_status, end-to-end tests: exit $e2e_status)"
  exit 1
fi
echo "test-windows: all passed"
