#!/usr/bin/env python3
"""The troubleshooting table of docs/troubleshooting.md against the tool and the manual page.

Every row of the table quotes a message and names the end-to-end case that produces it
(`test_module.Class.test_method` in tests/e2e). This test runs each named case once, in
this process, and records the standard error line of every run of the tool and what the
case asserted about it. A row holds when its case passes, one of its runs printed a line
that the row's message matches (`<placeholder>` standing for any text), and every literal
part of the message lies in a part of that line which the case asserted exactly: the whole
line (assertFailure, or assertEqual with the line), a prefix (assertFailureStartsWith) or a
substring (assertIn). A regular expression proves nothing here, and neither does a line
that a case printed but never checked.

The build copies the table into the manual page that it makes with go-md2man
(cmake/manual-page.cmake). The built page must list the same messages in the same order
under DIAGNOSTICS, Troubleshooting, and groff must render it without a warning.

Needs DNS_HELPER_BIN and DNS_HELPER_MANUAL_PAGE (the built dns-helper.1); CTest sets them
(label "docs").
"""
import os
import re
import shutil
import subprocess
import sys
import unittest
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
E2E = REPO / "tests" / "e2e"
TABLE = REPO / "docs" / "troubleshooting.md"
PLACEHOLDER = re.compile(r"<[a-z][a-z ]*>")

from support import harness


# --- the table and the manual page -----------------------------------------------------

class Row:
    def __init__(self, message, case, where):
        self.message, self.case, self.where = message, case, where

    def pattern(self):
        """A regular expression over the whole line whose odd groups are the literal
        parts of the message and whose even groups are its placeholders."""
        parts = PLACEHOLDER.split(self.message)
        regex = "".join(f"({re.escape(part)})" + ("(.+?)" if i < len(parts) - 1 else "")
                        for i, part in enumerate(parts))
        return re.compile(regex, re.DOTALL)


def table_rows(text):
    """The rows of the table: message, cause, fix, case."""
    rows = []
    for line in text.splitlines():
        if not line.startswith("| `"):
            continue
        cells = [cell.strip() for cell in re.split(r"(?<!\\)\|", line.strip())[1:-1]]
        if len(cells) != 4:
            raise AssertionError(f"{TABLE.name}: a row with {len(cells)} cells, not 4: {line}")
        message = re.fullmatch(r"`([^`]+)`", cells[0])
        case = re.fullmatch(r"`(test_\w+\.\w+\.test_\w+)`", cells[3])
        if not message or not case:
            raise AssertionError(f"{TABLE.name}: the first cell must be the message and the "
                                 f"last the case, each in backticks: {line}")
        rows.append(Row(message.group(1).replace("\\|", "|"), case.group(1), line))
    if not rows:
        raise AssertionError(f"{TABLE.name}: the troubleshooting table has no rows")
    return rows


def roff_text(text):
    """The text of a go-md2man line: font changes dropped, escapes undone."""
    text = re.sub(r"\\f[BIRPC]", "", text)
    return (text.replace("\\-", "-").replace("\\&", "").replace("\\(dq", '"')
            .replace("\\e", "\\").replace("\\\\", "\\"))


def manual_messages(text):
    """The messages of the subsection Troubleshooting of DIAGNOSTICS: the tag line after
    each .TP, up to the next section or subsection."""
    section = re.search(r"^\.SS Troubleshooting\n(.*?)(?=^\.S[SH] )", text, re.M | re.S)
    if not section:
        raise AssertionError("the manual page has no subsection Troubleshooting")
    lines = section.group(1).splitlines()
    return [roff_text(line) for previous, line in zip(lines, lines[1:]) if previous == ".TP"]


def manual_page():
    path = os.environ.get("DNS_HELPER_MANUAL_PAGE")
    if not path:
        raise AssertionError("DNS_HELPER_MANUAL_PAGE must name the built manual page")
    return Path(path)


# --- running the named cases -----------------------------------------------------------

class Recorder:
    """What the cases printed and asserted: installed around the harness and the
    assertion methods before the test modules are imported, so that they call it."""

    def __init__(self):
        self.lines = []  # stderr lines (without the line feed) of the runs so far
        self.exact, self.prefixes, self.substrings = set(), set(), set()

    def reset(self):
        self.__init__()

    def install(self):
        recorder = self
        run_tool = harness.run_tool

        def recording_run_tool(*args, **kwargs):
            run = run_tool(*args, **kwargs)
            text = run.stderr.decode("utf-8", "surrogateescape")
            if text.count("\n") == 1 and text.endswith("\n"):
                recorder.lines.append(text[:-1])
            return run

        harness.run_tool = recording_run_tool

        def text_of(value):
            if isinstance(value, bytes):
                value = value.decode("utf-8", "surrogateescape")
            return value if isinstance(value, str) else None

        def note_exact(value):
            if isinstance(value, tuple):
                for item in value:
                    note_exact(item)
                return
            text = text_of(value)
            if text is not None:
                recorder.exact.add(text[:-1] if text.endswith("\n") else text)

        assert_equal = unittest.TestCase.assertEqual
        assert_in = unittest.TestCase.assertIn

        def recording_assert_equal(self, first, second, msg=None):
            assert_equal(self, first, second, msg)
            note_exact(second)

        def recording_assert_in(self, member, container, msg=None):
            assert_in(self, member, container, msg)
            text = text_of(member)
            if text:
                recorder.substrings.add(text)

        unittest.TestCase.assertEqual = recording_assert_equal
        unittest.TestCase.assertIn = recording_assert_in

        starts_with = harness.ToolTestCase.assertFailureStartsWith

        def recording_starts_with(self, run, prefix, code=1):
            line = starts_with(self, run, prefix, code)
            recorder.prefixes.add(text_of(prefix))
            return line

        harness.ToolTestCase.assertFailureStartsWith = recording_starts_with

    def asserted(self, line):
        """The character positions of `line` that an assertion fixed."""
        if line in self.exact:
            return set(range(len(line)))
        covered = set()
        for prefix in self.prefixes:
            if line.startswith(prefix):
                covered.update(range(len(prefix)))
        for fragment in self.substrings:
            start = line.find(fragment)
            while start >= 0:
                covered.update(range(start, start + len(fragment)))
                start = line.find(fragment, start + 1)
        return covered


class CaseOutcome:
    def __init__(self, result, lines, recorder):
        self.result = result
        self.lines = [(line, recorder.asserted(line)) for line in lines]
        self.skips = [reason for _, reason in result.skipped]


RECORDER = Recorder()
RECORDER.install()
_outcomes = {}


def run_case(case_id):
    if case_id not in _outcomes:
        RECORDER.reset()
        suite = unittest.defaultTestLoader.loadTestsFromName("e2e." + case_id)
        result = unittest.TestResult()
        suite.run(result)
        _outcomes[case_id] = CaseOutcome(result, RECORDER.lines, RECORDER)
    return _outcomes[case_id]


# --- the test --------------------------------------------------------------------------

class TroubleshootingTableTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.rows = table_rows(TABLE.read_text(encoding="utf-8"))

    def test_manual_page_lists_the_same_messages(self):
        self.assertEqual(manual_messages(manual_page().read_text(encoding="utf-8")),
                         [row.message for row in self.rows])

    def test_manual_page_renders_without_a_warning(self):
        page = manual_page()
        if not shutil.which("groff"):
            self.skipTest("groff is not installed")
        # go-md2man's tables need tbl (-t); -ww turns every warning on. go-md2man copies
        # the text's characters as they are, and groff reads its input as Latin-1 unless
        # man runs preconv first: on the ASCII device any other character warns.
        for device in ([], ["-Tascii"]):
            with self.subTest(device=device):
                run = subprocess.run(["groff", "-t", "-man", "-ww", "-z", *device, str(page)],
                                     capture_output=True, text=True, timeout=60)
                self.assertEqual((run.returncode, run.stderr), (0, ""))

    def test_every_message_is_asserted_by_its_case(self):
        self.assertEqual(len({row.message for row in self.rows}), len(self.rows),
                         "a message stands in two rows")
        for row in self.rows:
            with self.subTest(message=row.message, case=row.case):
                outcome = run_case(row.case)
                problems = outcome.result.errors + outcome.result.failures
                self.assertEqual(outcome.result.testsRun, 1, f"no case {row.case}")
                self.assertEqual(problems, [], f"{row.case} does not pass")
                pattern = row.pattern()
                printed = [(line, covered) for line, covered in outcome.lines
                           if pattern.fullmatch(line)]
                if not printed and outcome.skips:
                    self.skipTest(f"{row.case} skipped what would print it: "
                                  + "; ".join(outcome.skips))
                self.assertTrue(printed, f"no run of {row.case} printed a line matching "
                                         f"{row.message!r}; it printed: {outcome.lines[:20]}")
                self.assertTrue(any(self.literals_asserted(pattern.fullmatch(line), covered)
                                    for line, covered in printed),
                                f"{row.case} prints {printed[0][0]!r} but does not assert "
                                f"every literal part of {row.message!r}")

    @staticmethod
    def literals_asserted(match, covered):
        for group in range(1, (match.re.groups or 0) + 1, 2):
            start, end = match.span(group)
            if not set(range(start, end)) <= covered:
                return False
        return True


if __name__ == "__main__":
    os.chdir(E2E)  # where the e2e cases expect to run, as CTest runs them
    unittest.main(verbosity=2)
