#!/usr/bin/env bash
# Runs dns-helper's main job against the bundled local demo broker on 127.0.0.1:
# provision, present and cleanup, then shows what was printed and logged.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
bin=build/dns-helper
work=$(mktemp -d)
broker_pid=""
cleanup() {
  [ -n "$broker_pid" ] && kill "$broker_pid" 2>/dev/null && wait "$broker_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

start_demo_broker "$work/port" --api-key demo-key --records "$work/broker-calls.jsonl" ||
  { echo "demo broker did not start" >&2; exit 1; }

export DNS_KESTRAN_URL="http://127.0.0.1:$(cat "$work/port")"
export DNS_KESTRAN_API_KEY=demo-key
export DNS_KESTRAN_LOG_PATH="$work/logs/dns-challenge.log"
echo "demo broker at $DNS_KESTRAN_URL"

show() {
  echo
  echo "\$ dns-helper $*"
  set +e
  "$bin" "$@"
  echo "(exit code $?)"
  set -e
}
show provision
show present _acme-challenge.example.test. "demo-challenge-value"
show cleanup _acme-challenge.example.test. "demo-challenge-value"
DNS_KESTRAN_API_KEY=wrong-key show present _acme-challenge.example.test. "demo-challenge-value"
show present "" ""
show

echo
echo "request log ($DNS_KESTRAN_LOG_PATH):"
cat "$DNS_KESTRAN_LOG_PATH"
