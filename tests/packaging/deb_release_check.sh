#!/usr/bin/env bash
# The .deb of each Debian release (scripts/build-debs.sh) in a clean root of that release:
# a throw-away overlay on the cached test root of scripts/deb-root.sh, which has nothing of
# ours installed, and the package's dependencies waiting in its apt cache (so `apt-get
# install ./x.deb` runs with --no-download). deb_installed_check.sh does the checks inside
# the root; the demo broker runs here on 127.0.0.1, which the root shares, and what it
# received is checked here.
#
#   tests/packaging/deb_release_check.sh DEBDIR [RELEASE...]    (default: bookworm trixie)
#
# Needs root (or sudo).
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh
[ $# -ge 1 ] || {
  sed -n '2,/^$/s/^# \{0,1\}//p' "$0" >&2
  exit 2
}
debdir=$(realpath "$1")
shift
releases=("$@")
[ ${#releases[@]} -gt 0 ] || releases=(bookworm trixie)

work=$(mktemp -d "${TMPDIR:-/tmp}/deb-release-check.XXXXXX")
chmod 755 "$work"
broker_pid=""
stop_broker() {
  if [ -n "$broker_pid" ]; then
    kill "$broker_pid" 2>/dev/null || true
    wait "$broker_pid" 2>/dev/null || true
    broker_pid=""
  fi
}
trap 'stop_broker; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

api_key="deb-release-check-key"
value="deb-check-challenge-value"
failed_releases=()
for release in "${releases[@]}"; do
  tag=$(debian_tag "$release") || exit 2
  debs=("$debdir"/dns-helper_*"~${tag}_"*.deb)
  [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || {
    echo "deb release check: expected one $debdir/dns-helper_*~${tag}_*.deb" >&2
    exit 1
  }
  start=$(date +%s)
  scripts/deb-root.sh path test "$release" >/dev/null
  rooted=$(date +%s)

  run="$work/$release"
  mkdir -p "$run"
  cp "${debs[0]}" tests/packaging/deb_installed_check.sh "$run/"
  python3 tests/support/installed_files.py --deb /usr >"$run/expected-files"
  start_demo_broker "$run/port" --api-key "$api_key" --records "$run/broker-calls.jsonl" || {
    echo "deb release check: the demo broker did not start" >&2
    exit 1
  }

  echo "== $release: $(basename "${debs[0]}")"
  rc=0
  scripts/deb-root.sh run test "$release" --net --bind "$run" -- \
    bash deb_installed_check.sh "$(basename "${debs[0]}")" "http://127.0.0.1:$(cat "$run/port")" \
    "$api_key" "$value" || rc=1
  stop_broker

  broker_saw() {
    local want got
    want="/v1/acme/present {\"fqdn\":\"_acme-challenge.example.test.\",\"value\":\"$value\"}
/v1/acme/cleanup {\"fqdn\":\"_acme-challenge.example.test.\",\"value\":\"$value\"}
/v1/dns/provision 
/v1/acme/present {\"fqdn\":\"_acme-challenge.example.test.\",\"value\":\"$value\"}"
    got=$(python3 -c 'import json, os, sys
for line in open(sys.argv[1]) if os.path.exists(sys.argv[1]) else []:
    call = json.loads(line)
    print(call["path"], call["body"])' "$run/broker-calls.jsonl")
    [ "$got" = "$want" ] || {
      printf '  broker calls:\n%s\n' "$got"
      return 1
    }
  }
  if broker_saw; then
    echo "ok - the broker received the four calls"
  else
    echo "FAIL - the broker received the four calls"
    rc=1
  fi
  echo "== $release: $([ $rc -eq 0 ] && echo passed || echo FAILED)" \
    "(root $((rooted - start))s, check $(($(date +%s) - rooted))s)"
  [ $rc -eq 0 ] || failed_releases+=("$release")
done
[ ${#failed_releases[@]} -eq 0 ] || {
  echo "deb release check: failed for ${failed_releases[*]}" >&2
  exit 1
}
