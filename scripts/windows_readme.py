#!/usr/bin/env python3
"""README.txt of the Windows zip and MSI: a heading, then the README's "Set up on Windows"
less its Markdown fences, with CRLF line ends (Notepad before Windows 10 1809 shows a file
with bare LFs as one line).

    scripts/windows_readme.py VERSION README.md TARGET
"""

import re
import sys

version, source, target = sys.argv[1:]
text = open(source, encoding="utf-8").read()
section = re.search(r"^### Set up on Windows\n(.*?)(?=^## )", text, re.S | re.M)
if not section:
    sys.exit("release-windows: README.md has no '### Set up on Windows' section")
lines = [f"dns-helper {version} for Windows x86-64", "",
         "The DNS-challenge hook for ACME clients: it forwards present, cleanup and",
         "provision to the DNS broker service. LICENSE and THIRD-PARTY-NOTICES beside",
         "this file give the licences.", "", "Set up on Windows", "-----------------"]
lines += [line for line in section.group(1).rstrip("\n").split("\n")
          if not line.startswith("```")]
with open(target, "w", encoding="utf-8", newline="\r\n") as f:
    f.write("\n".join(lines) + "\n")
