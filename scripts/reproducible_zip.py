#!/usr/bin/env python3
"""A directory as a reproducible zip: members sorted by name, every time stamp
SOURCE_DATE_EPOCH (the zip format starts in 1980), made on "MS-DOS" with plain attributes,
deflated at a fixed level.

    scripts/reproducible_zip.py STAGE NAME EPOCH TARGET     (zips STAGE/NAME as NAME/...)
"""

import os
import sys
import time
import zipfile

stage, name, epoch, target = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
stamp = max(time.gmtime(epoch)[:6], (1980, 1, 1, 0, 0, 0))
members = []
for folder, _, files in os.walk(os.path.join(stage, name)):
    for file in files:
        path = os.path.join(folder, file)
        members.append((os.path.relpath(path, stage).replace(os.sep, "/"), path))
temporary = target + ".tmp"
with zipfile.ZipFile(temporary, "w") as archive:
    for member, path in sorted(members):
        info = zipfile.ZipInfo(member, date_time=stamp)
        info.create_system = 0
        info.external_attr = 0x20  # FILE_ATTRIBUTE_ARCHIVE, as Windows' own zips have it
        info.compress_type = zipfile.ZIP_DEFLATED
        with open(path, "rb") as f:
            archive.writestr(info, f.read(), compresslevel=9)
os.replace(temporary, target)
