#!/usr/bin/env bash
# The release must leave the machine's packages as they were, apart from the tools it
# installs: no library installed, upgraded or downgraded, no dpkg architecture added. CI
# records the state before the release and compares after it.
#
#   tests/release/machine_packages.sh record FILE    (make packages-before)
#   tests/release/machine_packages.sh compare FILE   (make packages-unchanged)
set -euo pipefail
state() {
  dpkg-query -W -f='${Package}:${Architecture} ${Version}\n' | LC_ALL=C sort
  echo "foreign architectures: $(dpkg --print-foreign-architectures | xargs)"
}
file=${2:?usage: tests/release/machine_packages.sh record|compare FILE}
case $1 in
  record)
    mkdir -p "$(dirname "$file")"
    state >"$file"
    ;;
  compare)
    # Lines recorded that are gone now: a package removed or moved to another version, or
    # another set of architectures. Packages added (the release's tools) are fine.
    changed=$(LC_ALL=C comm -23 "$file" <(state))
    if [ -n "$changed" ]; then
      echo "the machine's packages changed since they were recorded:" >&2
      echo "$changed" >&2
      exit 1
    fi
    echo "every package recorded in $file is installed as it was"
    ;;
  *) echo "usage: tests/release/machine_packages.sh record|compare FILE" >&2; exit 2 ;;
esac
