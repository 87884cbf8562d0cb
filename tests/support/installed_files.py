"""The files an installation holds, from packaging/installed-files.txt (the list that the
install rules are made from), as paths below a prefix:

    python3 -m support.installed_files [--deb] PREFIX

prints one path a line, sorted. --deb: the Debian package's layout, with the manual page
compressed and the package's copyright file and changelog in the doc directory."""

import argparse
import glob
import os
from pathlib import Path

LIST = Path(__file__).resolve().parents[2] / "packaging" / "installed-files.txt"
DIRECTORIES = {"BINDIR": "bin", "MANDIR": "share/man", "DOCDIR": "share/doc/dns-helper",
               "DATADIR": "share"}


def installed_files(prefix, deb=False):
    paths = []
    for line in LIST.read_text(encoding="utf-8").splitlines():
        if not line[:1].isalpha():
            continue
        _, source, directory = line.split()
        top, _, below = directory.partition("/")
        folder = os.path.join(prefix, DIRECTORIES[top], below) if below else os.path.join(
            prefix, DIRECTORIES[top])
        names = [os.path.basename(source)]
        if "*" in source:
            names = [os.path.basename(p) for p in glob.glob(str(LIST.parents[1] / source))]
        for name in names:
            paths.append(os.path.join(folder, name + (".gz" if deb and top == "MANDIR" else "")))
    if deb:
        docs = os.path.join(prefix, DIRECTORIES["DOCDIR"])
        paths += [os.path.join(docs, "copyright"), os.path.join(docs, "changelog.Debian.gz")]
    return sorted(paths)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--deb", action="store_true")
    parser.add_argument("prefix")
    arguments = parser.parse_args()
    print("\n".join(installed_files(arguments.prefix, arguments.deb)))
