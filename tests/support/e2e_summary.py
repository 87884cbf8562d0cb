"""Counts the end-to-end cases of one CTest run from unittest's verbose output, which CTest
keeps in Testing/Temporary/LastTest.log: how many ran, passed and failed, and which were
marked as skipped, with each reason.

    python3 tests/support/e2e_summary.py BUILD_DIR/Testing/Temporary/LastTest.log LABEL
"""

import ast
import collections
import re
import sys


def main(log_path, label):
    text = open(log_path, encoding="utf-8", errors="replace").read()
    ran = sum(int(n) for n in re.findall(r"^Ran (\d+) tests? in ", text, re.M))
    failed = len(re.findall(r"^(?:FAIL|ERROR): ", text, re.M))
    # A skipped test method stands at the start of its line; a skipped row of a table
    # (a subTest) is indented below its method.
    skips = [(indent, ast.literal_eval(reason)) for indent, reason in
             re.findall(r"^( *).* \.\.\. skipped ('.*'|\".*\")$", text, re.M)]
    whole = sum(1 for indent, _ in skips if not indent)
    rows = len(skips) - whole
    failed_methods = len(set(re.findall(r"^(?:FAIL|ERROR): (\S+ \(\S+\))", text, re.M)))
    print(f"{label}: {ran - whole - failed_methods} of {ran} tests passed, {failed_methods} "
          f"failed ({failed} failures or errors); marked as skipped, with the reason: {whole} "
          f"whole tests and {rows} rows of tables")
    for reason, count in sorted(collections.Counter(r for _, r in skips).items(),
                                key=lambda item: (-item[1], item[0])):
        print(f"  {count} x {reason}")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
