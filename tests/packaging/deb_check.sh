#!/usr/bin/env bash
# Installs the Debian package that `make deb` built (apt-get resolves its dependencies),
# runs the installed /usr/bin/dns-helper and a contrib hook against the demo broker on
# 127.0.0.1, checks that `man dns-helper` renders, and removes the package again with
# `dpkg -r`, checking that none of its files is left behind.
#
# It changes the system's package set, so it refuses to start when a dns-helper package
# is installed or one of the package's files already exists, and it undoes what it did
# on every path: the package, and the dependencies that apt-get pulled in for it (those
# apt marked automatic). It needs root, or sudo.
#
#   tests/packaging/deb_check.sh [PACKAGE.deb]   (make deb-check; default: the one in build-deb/)
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ $# -ge 1 ]; then
  deb=$1
else
  debs=(build-deb/dns-helper_*.deb)
  [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || {
    echo "deb check: expected one build-deb/dns-helper_*.deb: run make deb first" >&2
    exit 1
  }
  deb=${debs[0]}
fi
deb=$(realpath "$deb")
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive

package_status() {  # dpkg's state of dns-helper: empty or not-installed when it is not there
  dpkg-query -W -f='${db:Status-Status}' dns-helper 2>/dev/null || true
}
installed_packages() {  # "name status" for every package dpkg knows, sorted
  dpkg-query -W -f='${binary:Package} ${db:Status-Status}\n' | LC_ALL=C sort
}
dpkg_waiting() {  # dpkg ARGS...: waits (at most 15 minutes) while another apt or dpkg holds the lock
  local out
  for _ in $(seq 1 180); do
    if out=$($sudo dpkg "$@" 2>&1); then
      [ -z "$out" ] || printf '%s\n' "$out"
      return 0
    fi
    if ! grep -q "locked by another process" <<<"$out"; then
      printf '%s\n' "$out" >&2
      return 1
    fi
    sleep 5
  done
  echo "dpkg $*: the dpkg lock is still held after 15 minutes" >&2
  return 1
}

# Nothing of a dns-helper installation may be here before: the check would overwrite it and
# then remove it.
case "$(package_status)" in
  "" | not-installed) ;;
  *)
    echo "deb check: a dns-helper package is installed ($(package_status)); not touching it" >&2
    exit 1
    ;;
esac
mapfile -t package_files < <(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -n 's|^\./|/|p' | grep -v '/$')
for f in "${package_files[@]}"; do
  if [ -e "$f" ] || [ -L "$f" ]; then
    echo "deb check: $f exists already (a build installed by hand?); not overwriting it" >&2
    exit 1
  fi
done

work=$(mktemp -d)
chmod 755 "$work"  # apt's unprivileged download user reads the package from here
broker_pid=""
pulled_purge=()   # dependencies apt-get installed that dpkg did not know before
pulled_remove=()  # ... and those of which only configuration files were left
finish() {
  local rc=$?
  if [ -n "$broker_pid" ]; then
    kill "$broker_pid" 2>/dev/null || true
    wait "$broker_pid" 2>/dev/null || true
  fi
  case "$(package_status)" in
    "" | not-installed) ;;
    *)
      echo "deb check: removing the dns-helper package left installed" >&2
      dpkg_waiting -r dns-helper >/dev/null || rc=1
      ;;
  esac
  # dpkg refuses to remove a package that another one needs now, which is what we want.
  if [ ${#pulled_purge[@]} -gt 0 ]; then
    echo "deb check: purging the dependencies it pulled in: ${pulled_purge[*]}" >&2
    dpkg_waiting --purge "${pulled_purge[@]}" >/dev/null || rc=1
  fi
  if [ ${#pulled_remove[@]} -gt 0 ]; then
    echo "deb check: removing the dependencies it pulled in: ${pulled_remove[*]}" >&2
    dpkg_waiting -r "${pulled_remove[@]}" >/dev/null || rc=1
  fi
  rm -rf "$work"
  exit "$rc"
}
trap finish EXIT
trap 'exit 130' INT TERM

passed=0
failed=0
check() {  # check NAME COMMAND...: one line per check
  if "${@:2}"; then
    passed=$((passed + 1))
    echo "ok - $1"
  else
    failed=$((failed + 1))
    echo "FAIL - $1"
  fi
}

# Which paths exist before installing, to tell afterwards what the package added.
mapfile -t package_paths < <(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -n 's|^\./\(.\)|/\1|p' | sed 's|/$||')
for p in "${package_paths[@]}"; do
  [ -e "$p" ] && echo "$p"
done >"$work/existed-before"

cp "$deb" "$work/"
installed_packages >"$work/before"
$sudo apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends \
  "$work/$(basename "$deb")" >"$work/apt.out" 2>&1 || {
  cat "$work/apt.out" >&2
  echo "deb check: apt-get could not install $deb" >&2
  exit 1
}
installed_packages >"$work/after"
apt-mark showauto | LC_ALL=C sort >"$work/auto"
# Packages installed now that were not before, less dns-helper itself, and automatic.
while read -r name status_before; do
  grep -qxF "$name" "$work/auto" || continue
  if [ "$status_before" = "" ] || [ "$status_before" = not-installed ]; then
    pulled_purge+=("$name")
  elif [ "$status_before" = config-files ]; then
    pulled_remove+=("$name")
  fi
done < <(awk 'NR == FNR { before[$1] = $2; next }
              $2 == "installed" && before[$1] != "installed" && $1 !~ /^dns-helper(:|$)/ { print $1, before[$1] }' \
  "$work/before" "$work/after")
pulled=("${pulled_purge[@]}" "${pulled_remove[@]}")
[ ${#pulled[@]} -eq 0 ] || echo "apt-get pulled in: ${pulled[*]}"

# What dpkg says the package owns.
dpkg -L dns-helper | LC_ALL=C sort >"$work/owned"
owns_expected() {
  local f missing=0
  for f in $(python3 tests/support/installed_files.py --deb /usr); do
    grep -qxF "$f" "$work/owned" && [ -f "$f" ] || {
      echo "  not installed: $f"
      missing=1
    }
  done
  return $missing
}
check "dpkg -L lists the tool, manual page, doc files, licence, notices, contrib hooks and renewal examples" owns_expected

# The system's shared OpenSSL, zlib and utf8proc, found at run time, and named in Depends.
shared_libraries() {
  local libs depends
  libs=$(ldd /usr/bin/dns-helper)
  depends=$(dpkg-query -W -f='${Depends}' dns-helper)
  ! grep -q "not found" <<<"$libs" && grep -q "libssl\.so\.3" <<<"$libs" &&
    grep -q "libcrypto\.so\.3" <<<"$libs" && grep -q "libz\.so\.1" <<<"$libs" &&
    grep -q "libutf8proc\.so" <<<"$libs" && grep -q "libssl3" <<<"$depends" &&
    grep -q "zlib1g" <<<"$depends" && grep -q "libutf8proc" <<<"$depends" || {
    printf '  ldd:\n%s\n  Depends: %s\n' "$libs" "$depends"
    return 1
  }
}
check "links the shared OpenSSL, zlib and utf8proc that Depends names" shared_libraries

# The installed tool against the demo broker.
api_key="deb-check-key"
python3 tests/support/demo_broker.py --port 0 --port-file "$work/port" --api-key "$api_key" \
  --records "$work/broker-calls.jsonl" &
broker_pid=$!
for _ in $(seq 1 200); do
  [ -s "$work/port" ] || ! kill -0 "$broker_pid" 2>/dev/null && break
  sleep 0.05
done
[ -s "$work/port" ] || {
  echo "deb check: the demo broker did not start" >&2
  exit 1
}
url="http://127.0.0.1:$(cat "$work/port")"
mkdir "$work/run"
run_installed() {  # run_installed NAME COMMAND...: in a clean environment; output in $work/NAME.*
  local name=$1
  shift
  (cd "$work/run" && env -i PATH=/usr/bin:/bin LANG=C.UTF-8 DNS_KESTRAN_URL="$url" \
    DNS_KESTRAN_API_KEY="$api_key" DNS_KESTRAN_LOG_PATH="$work/log/dns-challenge.log" \
    DNS_KESTRAN_TIMEOUT_SECONDS=10 timeout 30 "$@" >"$work/$name.out" 2>"$work/$name.err")
  echo $? >"$work/$name.code"
}
answered() {  # answered NAME EXPECTED-STDOUT: exit 0, that output, nothing on stderr
  local got
  got="$(cat "$work/$1.code") $(cat "$work/$1.out")|$(cat "$work/$1.err")"
  [ "$got" = "0 $2|" ] || {
    echo "  got: exit, stdout|stderr = $got"
    return 1
  }
}
value="deb-check-challenge-value"
run_installed present /usr/bin/dns-helper present _acme-challenge.example.test. "$value" || true
check "installed dns-helper present" answered present ok
run_installed cleanup /usr/bin/dns-helper cleanup _acme-challenge.example.test. "$value" || true
check "installed dns-helper cleanup" answered cleanup ok
run_installed provision /usr/bin/dns-helper provision || true
check "installed dns-helper provision" answered provision "ok
Provisioned domains:
- example.test
- *.example.test"
# The packaged certbot hook finds the packaged tool on PATH.
run_installed hook /usr/bin/env CERTBOT_DOMAIN=example.test CERTBOT_VALIDATION="$value" \
  /usr/share/dns-helper/contrib/certbot-auth-hook || true
check "packaged certbot-auth-hook runs the installed tool" answered hook ok

broker_saw() {
  local want got
  want='/v1/acme/present {"fqdn":"_acme-challenge.example.test.","value":"deb-check-challenge-value"}
/v1/acme/cleanup {"fqdn":"_acme-challenge.example.test.","value":"deb-check-challenge-value"}
/v1/dns/provision 
/v1/acme/present {"fqdn":"_acme-challenge.example.test.","value":"deb-check-challenge-value"}'
  got=$(python3 -c 'import json, sys
for line in open(sys.argv[1]):
    call = json.loads(line)
    print(call["path"], call["body"])' "$work/broker-calls.jsonl")
  [ "$got" = "$want" ] || {
    printf '  broker calls:\n%s\n' "$got"
    return 1
  }
}
check "the broker received the four calls" broker_saw
log_written() {
  [ "$(wc -l <"$work/log/dns-challenge.log")" -eq 8 ] &&
    [ "$(grep -c '"event":"request_success"' "$work/log/dns-challenge.log")" -eq 4 ] || {
    echo "  request log:"
    cat "$work/log/dns-challenge.log"
    return 1
  }
}
check "the request log has a start and a success line per call" log_written
key_kept() {
  ! grep -rqF "$api_key" "$work"/*.out "$work"/*.err "$work/log"
}
check "the API key is in no output and not in the request log" key_kept

# The manual page is where man looks, and renders without a warning.
man_renders() {
  local path page
  path=$(man -w dns-helper 2>&1) || true
  page=$(MANPAGER=cat MANWIDTH=100 man --warnings dns-helper 2>"$work/man.err") || true
  [ "$path" = /usr/share/man/man1/dns-helper.1.gz ] && [ ! -s "$work/man.err" ] &&
    grep -q "DNS-01 challenge hook for ACME clients" <<<"$page" &&
    grep -q "DNS_KESTRAN_URL must be set" <<<"$page" || {
    printf '  man -w: %s\n  warnings: %s\n  first lines:\n%s\n' "$path" "$(cat "$work/man.err")" \
      "$(head -5 <<<"$page")"
    return 1
  }
}
check "man dns-helper renders" man_renders

# Removing the package takes every file it brought, and every directory it created.
kill "$broker_pid" 2>/dev/null || true
wait "$broker_pid" 2>/dev/null || true
broker_pid=""
removed() {
  local p left=0
  dpkg_waiting -r dns-helper >/dev/null || return 1
  if dpkg -L dns-helper >/dev/null 2>&1; then
    echo "  dpkg -L still lists files"
    left=1
  fi
  for p in "${package_paths[@]}"; do
    if [ -e "$p" ] && ! grep -qxF "$p" "$work/existed-before"; then
      echo "  left behind: $p"
      left=1
    fi
  done
  return $left
}
check "dpkg -r dns-helper leaves nothing behind" removed

echo "deb check: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
