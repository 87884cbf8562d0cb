#!/usr/bin/env bash
# Two releases of the same commit, made in different directories from the same versions.txt,
# must be byte for byte the same: every archive, bill of materials, versions.txt and
# SHA256SUMS. The MSI is left out (wixl writes its build time and fresh GUIDs into it), with
# its line of SHA256SUMS.
#
#   tests/release/same_files.sh DIST OTHER-DIST       (make release-reproducible)
set -uo pipefail
first=${1:?usage: tests/release/same_files.sh DIST OTHER-DIST}
second=${2:?usage: tests/release/same_files.sh DIST OTHER-DIST}
differ=0
while read -r f; do
  if cmp -s "$first/$f" "$second/$f"; then
    echo "  identical: $f"
  else
    echo "  DIFFERENT: $f"
    differ=1
  fi
done < <(cd "$first" && find . -maxdepth 1 -type f \( -name '*.tar.gz' -o -name '*.zip' \
  -o -name '*.spdx.json' -o -name '*.rpm' -o -name '*.deb' -o -name '*-oci.tar' -o -name versions.txt \) -printf '%f\n' | LC_ALL=C sort)
if cmp -s <(grep -v '\.msi$' "$first/SHA256SUMS") <(grep -v '\.msi$' "$second/SHA256SUMS"); then
  echo "  identical: SHA256SUMS, but for the MSI's line"
else
  echo "  DIFFERENT: SHA256SUMS"
  differ=1
fi
[ "$differ" -eq 0 ] && echo "the second release is byte for byte the first" || echo "the releases DIFFER"
exit "$differ"
