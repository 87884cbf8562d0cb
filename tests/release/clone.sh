#!/usr/bin/env bash
# A fresh clone of the commit in DIRECTORY (emptied first), for a second release made there
# (make release-reproducible): the same sources in another path.
#
#   tests/release/clone.sh DIRECTORY
set -euo pipefail
cd "$(dirname "$0")/../.."
clone=${1:?usage: tests/release/clone.sh DIRECTORY}
rm -rf "$clone"
git init --quiet "$clone"
git -C "$clone" fetch --quiet "$PWD" HEAD
git -C "$clone" checkout --quiet --detach FETCH_HEAD
echo "clone of $(git rev-parse --short HEAD) in $clone"
