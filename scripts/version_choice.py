"""Which Debian version of a library the release links: a pure function of what apt reports.

The release binaries contain their libraries, so they must contain the newest fixed ones
the archive really serves. apt's indexes can name a version that cannot be had: a security
update whose binaries exist for one architecture only, or whose source files the archive
does not serve yet. Each such newer version is passed over with its reason, which
`make release` prints and records.

Nothing here touches the network or the machine: scripts/sysroot.py asks apt, tries the
downloads, and calls these functions again with what failed.
"""

from __future__ import annotations

import re
from dataclasses import dataclass, field
from functools import cmp_to_key

SOURCE = "source"


@dataclass(frozen=True)
class Offer:
    """One line of `apt-cache madison`: a version of a package in a suite, for an
    architecture or as source (kind SOURCE)."""

    package: str
    version: str
    suite: str
    kind: str


@dataclass(frozen=True)
class Choice:
    version: str
    suite: str
    # Newer versions left aside, newest first: (version, reason).
    passed_over: tuple[tuple[str, str], ...] = field(default=())


class NoChoice(Exception):
    """No version meets the rule; the message says what each candidate lacked."""


# --- Debian version order (deb-version(7)), as dpkg --compare-versions ----------------------


def _order(c: str) -> int:
    if c == "~":
        return -1
    if c.isdigit():
        return 0
    if c.isalpha():
        return ord(c)
    return ord(c) + 256


def _compare_part(a: str, b: str) -> int:
    while a or b:
        a_text = re.match(r"[^0-9]*", a).group(0)
        b_text = re.match(r"[^0-9]*", b).group(0)
        a, b = a[len(a_text):], b[len(b_text):]
        for i in range(max(len(a_text), len(b_text))):
            ca = _order(a_text[i]) if i < len(a_text) else 0
            cb = _order(b_text[i]) if i < len(b_text) else 0
            if ca != cb:
                return -1 if ca < cb else 1
        a_num = re.match(r"[0-9]*", a).group(0)
        b_num = re.match(r"[0-9]*", b).group(0)
        a, b = a[len(a_num):], b[len(b_num):]
        if int(a_num or 0) != int(b_num or 0):
            return -1 if int(a_num or 0) < int(b_num or 0) else 1
    return 0


def _split(version: str) -> tuple[int, str, str]:
    epoch, _, rest = version.rpartition(":") if ":" in version else ("0", "", version)
    upstream, _, revision = rest.rpartition("-") if "-" in rest else (rest, "", "0")
    return int(epoch or 0), upstream, revision


def compare_versions(a: str, b: str) -> int:
    """-1, 0 or 1 as Debian orders the two versions."""
    ea, ua, ra = _split(a)
    eb, ub, rb = _split(b)
    if ea != eb:
        return -1 if ea < eb else 1
    return _compare_part(ua, ub) or _compare_part(ra, rb)


def newest_first(versions) -> list[str]:
    return sorted(set(versions), key=cmp_to_key(compare_versions), reverse=True)


# --- The rules ------------------------------------------------------------------------------


def choose_binaries(offers: list[Offer], packages: list[str], architectures: list[str],
                    suites: list[str], failed: frozenset[str] = frozenset()) -> Choice:
    """The newest version at which every one of `packages` exists for every one of
    `architectures` in `suites`, and whose download did not fail (`failed`).

    A version apt knows only from the machine's own dpkg status (suite "installed") is
    no candidate: the archive no longer serves it, and the machine's packages are never
    what the release links."""
    return _choose(offers, packages, architectures, suites,
                   lambda version: "download failed" if version in failed else None)


def choose_with_source(offers: list[Offer], source: str, packages: list[str],
                       architectures: list[str], suites: list[str],
                       failed: frozenset[str] = frozenset(),
                       source_failed: frozenset[str] = frozenset()) -> Choice:
    """As choose_binaries, and the source package `source` of that version must be listed
    in `suites` and its fetch must not have failed (`source_failed`): the release ships
    the source of what it links under the LGPL."""
    sources = {o.version for o in offers
               if o.package == source and o.kind == SOURCE and o.suite in suites}

    def reason(version: str) -> str | None:
        if version in failed:
            return "download failed"
        if version not in sources:
            return "source not listed"
        if version in source_failed:
            return "source not served"
        return None

    return _choose(offers, packages, architectures, suites, reason)


def _choose(offers, packages, architectures, suites, other_reason) -> Choice:
    passed: list[tuple[str, str]] = []
    binaries = [o for o in offers if o.kind != SOURCE and o.package in packages]
    in_suites = [o for o in binaries if o.suite in suites]
    for version in newest_first(o.version for o in binaries):
        missing = [arch for arch in architectures
                   if any(not _has(in_suites, p, version, arch) for p in packages)]
        if not any(o.version == version for o in in_suites):
            reason = "not served by the archive"
        elif missing:
            reason = "no " + " or ".join(missing) + " build"
        else:
            reason = other_reason(version)
        if reason is None:
            return Choice(version, _suite_of(in_suites, packages[0], version, suites), tuple(passed))
        passed.append((version, reason))
    raise NoChoice(_explain(packages, passed))


def choose_source(offers: list[Offer], source: str, suites: list[str],
                  fallback_suites: list[str] = (), same_series_as_first: bool = True,
                  failed: frozenset[str] = frozenset()) -> Choice:
    """The newest source version of `source` in `suites` whose fetch did not fail. When every
    one failed, the newest in `fallback_suites` of the same upstream major.minor series as
    the newest version in `suites` (a later Debian release's build of the same series)."""
    passed: list[tuple[str, str]] = []
    listed = [o for o in offers if o.package == source and o.kind == SOURCE]
    primary = [o for o in listed if o.suite in suites]
    for version in newest_first(o.version for o in primary):
        if version in failed:
            passed.append((version, "source not served"))
        else:
            return Choice(version, _suite_of(primary, source, version, suites, SOURCE), tuple(passed))
    series = _series(newest_first(o.version for o in primary)[0]) if primary else None
    fallback = [o for o in listed if o.suite in fallback_suites and o.suite not in suites]
    for version in newest_first(o.version for o in fallback):
        if same_series_as_first and series is not None and _series(version) != series:
            passed.append((version, f"not of the {series} series"))
        elif version in failed:
            passed.append((version, "source not served"))
        else:
            return Choice(version, _suite_of(fallback, source, version, fallback_suites, SOURCE),
                          tuple(passed))
    raise NoChoice(_explain([source], passed))


# --- Helpers --------------------------------------------------------------------------------


def _has(offers: list[Offer], package: str, version: str, arch: str) -> bool:
    return any(o.package == package and o.version == version and o.kind in (arch, "all")
               for o in offers)


def _suite_of(offers: list[Offer], package: str, version: str, suites: list[str],
              kind: str | None = None) -> str:
    """The suite the version came from; the first in `suites` order when several list it
    (a security update and the point release that took it in)."""
    named = {o.suite for o in offers
             if o.package == package and o.version == version and (kind is None or o.kind == kind)}
    return next(s for s in suites if s in named)


def _series(version: str) -> str:
    _, upstream, _ = _split(version)
    return ".".join(upstream.split(".")[:2])


def _explain(packages: list[str], passed: list[tuple[str, str]]) -> str:
    if not passed:
        return f"{', '.join(packages)}: no version listed"
    detail = "; ".join(f"{v}: {r}" if r else v for v, r in passed)
    return f"{', '.join(packages)}: no version can be used ({detail})"


def describe(name: str, choice: Choice) -> list[str]:
    """The lines `make release` prints for one library."""
    lines = [f"{name} {choice.version} ({choice.suite})"]
    lines += [f"  passed over {v}: {r}" for v, r in choice.passed_over]
    return lines
