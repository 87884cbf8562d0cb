#!/usr/bin/env bash
# Inside a clean root of a Debian release (deb_release_check.sh runs it there, as root, in
# the directory that holds the package): installs the package with apt-get from the root's
# own apt cache (no download possible), checks what dpkg says it owns and which shared libraries it
# links, runs the installed tool and the packaged certbot hook against the demo broker,
# renders the manual page with man, purges the package and checks that none of its files
# and directories is left.
#
#   deb_installed_check.sh PACKAGE.deb BROKER-URL API-KEY CHALLENGE-VALUE
set -uo pipefail
deb=$1 url=$2 api_key=$3 value=$4
here=$(pwd)
export DEBIAN_FRONTEND=noninteractive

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

# Which of the package's paths exist before installing (/usr, /usr/bin, ...).
mapfile -t package_paths < <(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -n 's|^\./\(.\)|/\1|p' | sed 's|/$||')
for p in "${package_paths[@]}"; do
  [ -e "$p" ] && echo "$p"
done >existed-before
dpkg-query -W -f='${binary:Package}\n' | LC_ALL=C sort >packages-before

installs() {
  # Every download goes to a closed port on loopback, so fails: the dependencies must be
  # in the root's cache. (apt-get --no-download refuses a local .deb.)
  apt-get -q -y -o Dpkg::Use-Pty=0 -o Acquire::http::Proxy=http://127.0.0.1:9/ \
    -o Acquire::https::Proxy=http://127.0.0.1:9/ install "$here/$deb" >apt.out 2>&1 || {
    cat apt.out
    return 1
  }
  echo "  pulled in: $(dpkg-query -W -f='${binary:Package}\n' | LC_ALL=C sort |
    comm -13 packages-before - | grep -v '^dns-helper$' | tr '\n' ' ')"
}
check "apt-get installs it with its dependencies from the root's cache alone" installs
dpkg-query -W -f='${Status}' dns-helper 2>/dev/null | grep -q 'install ok installed' || {
  echo "deb installed check: the package is not installed; $passed passed, $((failed + 1)) failed"
  exit 1
}

dpkg -L dns-helper | LC_ALL=C sort >owned
owns_expected() {
  local f missing=0
  # expected-files: packaging/installed-files.txt in the .deb's layout, written beside the package.
  while read -r f; do
    grep -qxF "$f" owned && [ -f "$f" ] || {
      echo "  not installed: $f"
      missing=1
    }
  done <expected-files
  return $missing
}
check "dpkg -L lists the tool, manual page, doc files, licence, notices, contrib hooks and renewal examples" owns_expected

# This release's shared OpenSSL, zlib, utf8proc and c-ares, found at run time and named
# in Depends with this release's package names (libssl3t64, libutf8proc3 and libcares2 on Debian 13).
shared_libraries() {
  local libs depends want
  libs=$(ldd /usr/bin/dns-helper)
  depends=$(dpkg-query -W -f='${Depends}' dns-helper)
  want="libssl3 zlib1g libutf8proc2 libc-ares2"
  if dpkg --compare-versions "$(cat /etc/debian_version)" ge 13~; then
    want="libssl3t64 zlib1g libutf8proc3 libcares2"
  fi
  local ok=true lib name
  for lib in 'libssl\.so\.3' 'libcrypto\.so\.3' 'libz\.so\.1' 'libutf8proc\.so' 'libcares\.so\.2'; do
    grep -q "$lib" <<<"$libs" || ok=false
  done
  grep -q "not found" <<<"$libs" && ok=false
  for name in $want; do
    grep -qE "(^|, )$name( |,|$)" <<<"$depends" || ok=false
  done
  $ok || printf '  ldd:\n%s\n  Depends: %s\n  expected in Depends: %s\n' "$libs" "$depends" "$want"
  $ok
}
check "links the release's shared OpenSSL, zlib, utf8proc and c-ares that Depends names" shared_libraries

mkdir -p run log
run_installed() {  # run_installed NAME COMMAND...: in a clean environment; output in NAME.*
  local name=$1
  shift
  (cd run && env -i PATH=/usr/bin:/bin LANG=C.UTF-8 DNS_KESTRAN_URL="$url" \
    DNS_KESTRAN_API_KEY="$api_key" DNS_KESTRAN_LOG_PATH="$here/log/dns-challenge.log" \
    DNS_KESTRAN_TIMEOUT_SECONDS=10 timeout 30 "$@" >"$here/$name.out" 2>"$here/$name.err")
  echo $? >"$name.code"
}
answered() {  # answered NAME EXPECTED-STDOUT: exit 0, that output, nothing on stderr
  local got
  got="$(cat "$1.code") $(cat "$1.out")|$(cat "$1.err")"
  [ "$got" = "0 $2|" ] || {
    echo "  got: exit, stdout|stderr = $got"
    return 1
  }
}
run_installed present /usr/bin/dns-helper present _acme-challenge.example.test. "$value"
check "installed dns-helper present" answered present ok
run_installed cleanup /usr/bin/dns-helper cleanup _acme-challenge.example.test. "$value"
check "installed dns-helper cleanup" answered cleanup ok
run_installed provision /usr/bin/dns-helper provision
check "installed dns-helper provision" answered provision "ok
Provisioned domains:
- example.test
- *.example.test"
# The packaged certbot hook finds the packaged tool on PATH.
run_installed hook /usr/bin/env CERTBOT_DOMAIN=example.test CERTBOT_VALIDATION="$value" \
  /usr/share/dns-helper/contrib/certbot-auth-hook
check "packaged certbot-auth-hook runs the installed tool" answered hook ok

log_written() {
  [ "$(wc -l <log/dns-challenge.log)" -eq 8 ] &&
    [ "$(grep -c '"event":"request_success"' log/dns-challenge.log)" -eq 4 ] || {
    echo "  request log:"
    cat log/dns-challenge.log
    return 1
  }
}
check "the request log has a start and a success line per call" log_written
key_kept() {
  ! grep -rqF "$api_key" ./*.out ./*.err log
}
check "the API key is in no output and not in the request log" key_kept

# The manual page is where man looks, and renders without a warning.
man_renders() {
  local path page words
  path=$(man -w dns-helper 2>&1) || true
  page=$(MANPAGER=cat MANWIDTH=100 man --warnings dns-helper 2>man.err) || true
  # Each release's groff fills lines its own way: the phrases are looked for across them.
  words=$(tr -s '[:space:]' ' ' <<<"$page")
  [ "$path" = /usr/share/man/man1/dns-helper.1.gz ] && [ ! -s man.err ] &&
    grep -qF "DNS-01 challenge hook for ACME clients" <<<"$words" &&
    grep -qF "DNS_KESTRAN_URL must be set" <<<"$words" || {
    printf '  man -w: %s\n  warnings: %s\n  first lines:\n%s\n' "$path" "$(cat man.err)" \
      "$(head -5 <<<"$page")"
    return 1
  }
}
check "man dns-helper renders" man_renders

# Purging takes every file the package brought, and every directory it created; what
# dpkg -L listed before is the list to look for.
purged() {
  local p left=0
  apt-get -q -y -o Dpkg::Use-Pty=0 purge dns-helper >purge.out 2>&1 || {
    cat purge.out
    return 1
  }
  if dpkg-query -W -f='${Status}' dns-helper 2>/dev/null | grep -qv 'not-installed'; then
    echo "  dpkg still knows the package: $(dpkg-query -W -f='${Status}' dns-helper)"
    left=1
  fi
  while read -r p; do
    if [ -e "$p" ] && ! grep -qxF "$p" existed-before; then
      echo "  left behind: $p"
      left=1
    fi
  done < <(grep -vx "/." owned; printf '%s\n' "${package_paths[@]}")
  return $left
}
check "apt-get purge dns-helper leaves none of its files or directories behind" purged

echo "deb installed check: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
