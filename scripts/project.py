#!/usr/bin/env python3
"""What every build and release script asks of the project, answered in one place:

    scripts/project.py version     project(VERSION) of CMakeLists.txt
    scripts/project.py cache-dir   where downloads and built libraries are kept between runs:
                                   $DNS_HELPER_CACHE, or ~/.cache/dns-helper
    scripts/project.py epoch       SOURCE_DATE_EPOCH, or the time of the last commit

The Python scripts import these functions; the shell scripts get them through scripts/lib.sh.
"""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def version() -> str:
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    match = re.search(r"^project\(dns-helper VERSION ([0-9.]+)", text, re.M)
    if not match:
        raise SystemExit("CMakeLists.txt has no project(dns-helper VERSION ...) line")
    return match.group(1)


def cache_dir() -> Path:
    return Path(os.environ.get("DNS_HELPER_CACHE") or Path.home() / ".cache" / "dns-helper")


def source_date_epoch() -> int:
    if os.environ.get("SOURCE_DATE_EPOCH"):
        return int(os.environ["SOURCE_DATE_EPOCH"])
    out = subprocess.run(["git", "-C", str(ROOT), "log", "-1", "--format=%ct"], capture_output=True,
                         text=True, check=True)
    return int(out.stdout.strip())


def main(argv: list[str]) -> int:
    answers = {"version": version, "cache-dir": cache_dir, "epoch": source_date_epoch}
    if len(argv) != 2 or argv[1] not in answers:
        print(f"usage: {argv[0]} {'|'.join(answers)}", file=sys.stderr)
        return 2
    print(answers[argv[1]]())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
