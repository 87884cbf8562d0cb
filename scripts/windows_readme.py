#!/usr/bin/env python3
"""README.txt of the Windows zip and MSI, from docs/windows.md: a heading, the guide's first
paragraph, then its "Set up on Windows" as plain text (no Markdown fences, links reduced to
their text, each numbered step a title underlined with ~), with CRLF line ends (Notepad
before Windows 10 1809 shows a file with bare LFs as one line).

    scripts/windows_readme.py VERSION docs/windows.md TARGET
"""

import re
import sys

version, source, target = sys.argv[1:]
text = open(source, encoding="utf-8").read()
section = re.search(r"^## Set up on Windows\n(.*?)(?=^## |\Z)", text, re.S | re.M)
if not section:
    sys.exit(f"windows_readme: {source} has no '## Set up on Windows' section")
body = text.split("\n## ", 1)[0].split("\n\n")
intro = body[1] if len(body) > 1 else ""


def plain(line):
    return re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", line)


lines = [f"dns-helper {version} for Windows x86-64", ""]
lines += [plain(line) for line in intro.strip().split("\n")]
lines += ["", "Set up on Windows", "-----------------"]
for line in section.group(1).rstrip("\n").split("\n"):
    if line.startswith("```"):
        continue
    step = re.match(r"^### (.*)$", line)
    if step:
        lines += [step.group(1), "~" * len(step.group(1))]
    else:
        lines.append(plain(line))
with open(target, "w", encoding="utf-8", newline="\r\n") as f:
    f.write("\n".join(lines) + "\n")
