# shellcheck shell=bash
# The helpers the project's shell scripts share; source it:
#
#   . "$(dirname "$0")/../scripts/lib.sh"     (or the path from wherever the script lives)
#
#   project_version    project(VERSION) of CMakeLists.txt        (scripts/project.py)
#   project_cache      $DNS_HELPER_CACHE, or ~/.cache/dns-helper (scripts/project.py)
#   project_epoch      SOURCE_DATE_EPOCH, or the last commit's time
#   debian_tag RELEASE the tag of a Debian release in a package revision: bookworm deb12u1,
#                      trixie deb13u1 (1~deb12u1 sorts before 1~deb13u1)
#   start_demo_broker PORT_FILE ARG...
#                      the demo broker (tests/support/demo_broker.py ARG...) in the
#                      background on an ephemeral port of 127.0.0.1, which it writes to
#                      PORT_FILE; sets broker_pid, and fails when no port came within 10 s
#                      or the broker ended first
#   step NAME CMD...   runs one step, prints its name and time, and notes its outcome;
#                      with STEPS_STOP=1 the first failure ends the script with its status
#   steps_summary      each step's outcome and time, and the total; fails when a step did
lib_scripts=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

project_version() { python3 "$lib_scripts/project.py" version; }
project_cache() { python3 "$lib_scripts/project.py" cache-dir; }
project_epoch() { python3 "$lib_scripts/project.py" epoch; }

debian_tag() {
  case $1 in
    bookworm) echo deb12u1 ;;
    trixie) echo deb13u1 ;;
    *) echo "no Debian release '$1' (bookworm or trixie)" >&2; return 1 ;;
  esac
}

start_demo_broker() {
  local port_file=$1
  shift
  python3 "$lib_scripts/../tests/support/demo_broker.py" --port 0 --port-file "$port_file" "$@" &
  broker_pid=$!
  for _ in $(seq 1 200); do
    [ -s "$port_file" ] || ! kill -0 "$broker_pid" 2>/dev/null && break
    sleep 0.05
  done
  [ -s "$port_file" ]
}

lib_steps=()
lib_steps_failed=0
lib_steps_started=$SECONDS
step() {
  local name=$1 begun=$SECONDS status=0
  shift
  echo "== $name"
  "$@" || status=$?
  lib_steps+=("$(printf '%-6s %5d s  %s' "$([ $status -eq 0 ] && echo ok || echo FAILED)" \
    $((SECONDS - begun)) "$name")")
  echo "== $name: $([ $status -eq 0 ] && echo ok || echo "FAILED (exit $status)") in $((SECONDS - begun)) s"
  if [ $status -ne 0 ]; then
    lib_steps_failed=1
    if [ "${STEPS_STOP:-0}" = 1 ]; then
      steps_summary
      exit "$status"
    fi
  fi
  return 0
}
steps_summary() {
  echo "== summary: $((SECONDS - lib_steps_started)) s in all"
  printf '%s\n' "${lib_steps[@]}"
  return "$lib_steps_failed"
}
