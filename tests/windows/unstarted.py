"""Names the failed tests of one CTest run that printed nothing at all, from the log CTest
keeps in Testing/Temporary/LastTest.log. A unit test's program prints "Running main() ..."
before anything else, so a failure without a single byte of output is a Wine process that
ended before the program began, not a test that failed.

    python3 tests/windows/unstarted.py BUILD_DIR/Testing/Temporary/LastTest.log

Prints a CTest -R pattern that matches exactly those tests, and exits 0 only when every
failed test is of that kind; exits 1 (and prints nothing) when any failed test printed
something, or when none failed.
"""

import re
import sys

BLOCK = re.compile(
    r"^\d+/\d+ Test: (?P<name>\S+)\n.*?^Output:\n-+\n(?P<output>.*?)<end of output>\n"
    r".*?^Test (?P<verdict>Passed|Failed)",
    re.M | re.S)


def unstarted(text):
    """The failed tests without output, or None when a failed test printed something."""
    silent = []
    for block in BLOCK.finditer(text):
        if block["verdict"] != "Failed":
            continue
        if block["output"].strip():
            return None
        silent.append(block["name"])
    return silent or None


def main(log_path):
    text = open(log_path, encoding="utf-8", errors="replace").read()
    names = unstarted(text)
    if not names:
        return 1
    print("^(" + "|".join(re.escape(name) for name in names) + ")$")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
