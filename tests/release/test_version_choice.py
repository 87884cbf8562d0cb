"""The release's choice of Debian versions, over what apt reports."""

import unittest

from version_choice import (SOURCE, NoChoice, Offer, choose_binaries, choose_source,
                            choose_with_source, compare_versions)

BOOKWORM = ["bookworm-security", "bookworm-updates", "bookworm"]
ARCHES = ["amd64", "arm64"]
GLIBC = ["libc6", "libc6-dev"]


def glibc(version, suite, arches=ARCHES, source=True):
    offers = [Offer(p, version, suite, a) for p in GLIBC for a in arches]
    if source:
        offers.append(Offer("glibc", version, suite, SOURCE))
    return offers


U14, U15, U16 = "2.36-9+deb12u14", "2.36-9+deb12u15", "2.36-9+deb12u16"


class CompareVersionsTest(unittest.TestCase):
    def test_debian_order(self):
        cases = [  # (a, b, expected)
            ("2.36-9+deb12u15", "2.36-9+deb12u14", 1),
            ("2.36-9+deb12u9", "2.36-9+deb12u10", -1),
            ("3.0.22-1~deb12u2", "3.0.22-1", -1),  # ~ sorts before the end
            ("1:1.2.13.dfsg-1", "1.3", 1),  # the epoch wins
            ("1.34.9-1~deb13u1", "1.34.8-1", 1),
            ("1.0", "1.0-0", 0),
            ("1.0a", "1.0", 1),
            ("1.0+b1", "1.0.1", -1),  # letters before digits' punctuation
        ]
        for a, b, expected in cases:
            with self.subTest(a=a, b=b):
                self.assertEqual(compare_versions(a, b), expected)
                self.assertEqual(compare_versions(b, a), -expected)


class GlibcChoiceTest(unittest.TestCase):
    def choose(self, offers, source_failed=()):
        return choose_with_source(offers, "glibc", GLIBC, ARCHES, BOOKWORM,
                                  source_failed=frozenset(source_failed))

    def test_table(self):
        cases = [
            # (what apt reports, sources that failed to fetch, chosen, suite, passed over)
            ("the newest, from the security suite",
             glibc(U14, "bookworm") + glibc(U15, "bookworm-security"), [],
             U15, "bookworm-security", []),
            ("the machine has an older version installed: it changes nothing",
             glibc(U14, "bookworm") + glibc(U15, "bookworm-security")
             + [Offer("libc6", U14, "installed", "amd64")], [],
             U15, "bookworm-security", []),
            ("the machine has a newer version than the archive: never chosen",
             glibc(U14, "bookworm") + [Offer("libc6", U16, "installed", "amd64"),
                                       Offer("libc6-dev", U16, "installed", "amd64")], [],
             U14, "bookworm", [(U16, "not served by the archive")]),
            ("the newest's source is listed but not served",
             glibc(U14, "bookworm") + glibc(U15, "bookworm-security"), [U15],
             U14, "bookworm", [(U15, "source not served")]),
            ("the newest's source is not listed at all",
             glibc(U14, "bookworm") + glibc(U15, "bookworm-security", source=False), [],
             U14, "bookworm", [(U15, "source not listed")]),
            ("the newest has no arm64 build yet",
             glibc(U14, "bookworm") + glibc(U15, "bookworm-security", arches=["amd64"]), [],
             U14, "bookworm", [(U15, "no arm64 build")]),
            ("one of the packages is missing for arm64",
             glibc(U14, "bookworm") + glibc(U15, "bookworm-security", arches=["amd64"])
             + [Offer("libc6", U15, "bookworm-security", "arm64")], [],
             U14, "bookworm", [(U15, "no arm64 build")]),
            ("two newer versions passed over, each for its reason",
             glibc(U14, "bookworm") + glibc(U15, "bookworm-security")
             + glibc(U16, "bookworm-security", arches=["amd64"]), [U15],
             U14, "bookworm", [(U16, "no arm64 build"), (U15, "source not served")]),
            ("a later Debian release's glibc is not a candidate",
             glibc(U14, "bookworm") + glibc("2.41-12", "trixie"), [],
             U14, "bookworm", [("2.41-12", "not served by the archive")]),
            ("listed by the point release and the security suite: the security suite",
             glibc(U15, "bookworm") + glibc(U15, "bookworm-security"), [],
             U15, "bookworm-security", []),
        ]
        for name, offers, failed, version, suite, passed in cases:
            with self.subTest(name):
                choice = self.choose(offers, failed)
                self.assertEqual((choice.version, choice.suite, list(choice.passed_over)),
                                 (version, suite, passed))

    def test_nothing_usable_names_every_reason(self):
        offers = glibc(U14, "bookworm", arches=["amd64"]) + glibc(U15, "bookworm-security")
        with self.assertRaises(NoChoice) as raised:
            self.choose(offers, [U15])
        self.assertIn(f"{U15}: source not served", str(raised.exception))
        self.assertIn(f"{U14}: no arm64 build", str(raised.exception))


class BinaryChoiceTest(unittest.TestCase):
    def test_newest_with_both_architectures(self):
        ssl = ["libssl-dev", "libssl3"]
        offers = [Offer(p, v, s, a) for p in ssl for a in ARCHES
                  for v, s in [("3.0.20-1~deb12u2", "bookworm"), ("3.0.22-1~deb12u2", "bookworm-security")]]
        offers += [Offer(p, "3.0.23-1~deb12u1", "bookworm-security", "amd64") for p in ssl]
        choice = choose_binaries(offers, ssl, ARCHES, BOOKWORM)
        self.assertEqual((choice.version, choice.suite), ("3.0.22-1~deb12u2", "bookworm-security"))
        self.assertEqual(choice.passed_over, (("3.0.23-1~deb12u1", "no arm64 build"),))

    def test_a_failed_download_moves_to_the_next(self):
        offers = [Offer("zlib1g-dev", v, "bookworm", a) for a in ARCHES
                  for v in ["1:1.2.13.dfsg-1", "1:1.2.13.dfsg-1+deb12u1"]]
        choice = choose_binaries(offers, ["zlib1g-dev"], ARCHES, BOOKWORM,
                                 failed=frozenset({"1:1.2.13.dfsg-1+deb12u1"}))
        self.assertEqual(choice.version, "1:1.2.13.dfsg-1")
        self.assertEqual(choice.passed_over, (("1:1.2.13.dfsg-1+deb12u1", "download failed"),))

    def test_architecture_independent_packages_count_for_both(self):
        offers = [Offer("linux-libc-dev", "6.1.194-1", "bookworm-security", "all")]
        self.assertEqual(choose_binaries(offers, ["linux-libc-dev"], ARCHES, BOOKWORM).version,
                         "6.1.194-1")


class SourceChoiceTest(unittest.TestCase):
    TRIXIE = ["trixie-security", "trixie"]

    def offers(self):
        return [Offer("c-ares", "1.18.1-3", "bookworm", SOURCE),
                Offer("c-ares", "1.34.9-1~deb13u1", "trixie", SOURCE),
                Offer("c-ares", "1.34.9-1~deb13u1", "trixie-security", SOURCE),
                Offer("c-ares", "1.34.8-1", "forky", SOURCE),
                Offer("c-ares", "1.35.0-1", "forky", SOURCE)]

    def test_table(self):
        cases = [
            # (failed fetches, chosen, suite, passed over)
            ([], "1.34.9-1~deb13u1", "trixie-security", []),
            (["1.34.9-1~deb13u1"], "1.34.8-1", "forky",
             [("1.34.9-1~deb13u1", "source not served"), ("1.35.0-1", "not of the 1.34 series")]),
        ]
        for failed, version, suite, passed in cases:
            with self.subTest(failed=failed):
                choice = choose_source(self.offers(), "c-ares", self.TRIXIE, ["forky"],
                                       failed=frozenset(failed))
                self.assertEqual((choice.version, choice.suite, list(choice.passed_over)),
                                 (version, suite, passed))

    def test_nothing_fetchable(self):
        with self.assertRaises(NoChoice):
            choose_source(self.offers(), "c-ares", self.TRIXIE, ["forky"],
                          failed=frozenset({"1.34.9-1~deb13u1", "1.34.8-1"}))


if __name__ == "__main__":
    unittest.main()
