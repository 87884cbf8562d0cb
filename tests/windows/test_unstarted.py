"""Which failed unit tests Wine ended before they began, from CTest's log."""

import unittest

from unstarted import unstarted


def block(number, name, output, verdict):
    """One test as CTest writes it into Testing/Temporary/LastTest.log."""
    return (f"{number}/129 Testing: {name}\n{number}/129 Test: {name}\n"
            f'Command: "wine-prefix.sh" "run" "unit_tests.exe" "--gtest_filter={name}"\n'
            f"Directory: /b/tests\n\"{name}\" start time: Dec 18 08:28 UTC\nOutput:\n"
            f"{'-' * 58}\n{output}<end of output>\nTest time =   0.16 sec\n{'-' * 58}\n"
            f"Test {verdict}.\n\"{name}\" end time: Dec 18 08:28 UTC\n"
            f"\"{name}\" time elapsed: 00:00:00\n{'-' * 58}\n\n")


GTEST = "Running main() from gtest_main.cc\n[==========] Running 1 test from 1 test suite.\n"


class UnstartedTest(unittest.TestCase):
    def test_only_when_every_failure_printed_nothing(self):
        cases = [  # (tests as (name, output, verdict), expected)
            ([("Run.EarlyStops", "", "Failed"), ("Run.Usage", GTEST, "Passed")],
             ["Run.EarlyStops"]),
            ([("A.B", "\n", "Failed"), ("P/C.D/0", "", "Failed")], ["A.B", "P/C.D/0"]),
            # A failure that printed anything is a test's, and nothing runs again.
            ([("A.B", "", "Failed"), ("C.D", GTEST + "[  FAILED  ] C.D\n", "Failed")], None),
            ([("A.B", "wine: could not load kernel32.dll\n", "Failed")], None),
            ([("A.B", GTEST, "Passed")], None),
            ([], None),
        ]
        for tests, expected in cases:
            with self.subTest(tests=tests):
                text = "Start testing: Dec 18 08:28 UTC\n" + "-" * 58 + "\n" + "".join(
                    block(n, *test) for n, test in enumerate(tests, 1))
                self.assertEqual(unstarted(text), expected)


if __name__ == "__main__":
    unittest.main()
