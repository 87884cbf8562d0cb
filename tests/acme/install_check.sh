#!/usr/bin/env bash
# Installs the build into a temporary prefix with `cmake --install` and checks what a
# user gets there: the binary runs, the manual page renders without warnings, and the
# contrib hooks are installed executable and find the installed tool on PATH.
#
#   install_check.sh CMAKE_COMMAND BUILD_DIR
set -euo pipefail
cmake_command=$1
build_dir=$2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

"$cmake_command" --install "$build_dir" --prefix "$prefix" >"$work/install.out"
cat "$work/install.out"

# Only the intended files, in the intended places.
expected="bin/dns-helper
share/dns-helper/contrib/README.md
share/dns-helper/contrib/certbot-auth-hook
share/dns-helper/contrib/certbot-cleanup-hook
share/dns-helper/contrib/dehydrated-hook
share/doc/dns-helper/LICENSE
share/doc/dns-helper/THIRD-PARTY-NOTICES
share/man/man1/dns-helper.1"
installed=$(cd "$prefix" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
[ "$installed" = "$expected" ] || fail "installed files differ from the expected list:
$installed"

bin="$prefix/bin/dns-helper"
run_installed() {  # run_installed NAME ENV... -- ARGS...: stdout, stderr and code into $work
  local name=$1
  shift
  local env=()
  while [ "$1" != -- ]; do env+=("$1"); shift; done
  shift
  set +e
  env -i PATH="$prefix/bin:/usr/bin:/bin" "${env[@]}" "$@" >"$work/$name.out" 2>"$work/$name.err"
  echo $? >"$work/$name.code"
  set -e
}

# The usage text with exit code 2 when the command word is missing.
run_installed usage DNS_KESTRAN_API_KEY=install-check-key -- "$bin"
[ "$(cat "$work/usage.code")" = 2 ] || fail "usage: exit code $(cat "$work/usage.code"), want 2"
[ ! -s "$work/usage.out" ] || fail "usage: wrote to stdout"
printf 'usage:\n  %s provision\n  %s present <fqdn> <value>\n  %s cleanup <fqdn> <value>\n' \
  "$bin" "$bin" "$bin" >"$work/usage.want"
cmp -s "$work/usage.err" "$work/usage.want" || fail "usage text: $(cat "$work/usage.err")"

# Settings are checked first.
run_installed nokey -- dns-helper provision
[ "$(cat "$work/nokey.code")" = 1 ] || fail "missing key: exit code $(cat "$work/nokey.code")"
[ "$(cat "$work/nokey.err")" = "config error: missing DNS_KESTRAN_API_KEY" ] ||
  fail "missing key: $(cat "$work/nokey.err")"

# The installed certbot hook finds the installed tool on PATH, builds the record name
# and hands on its exit code. Nothing listens on the port, so the call fails there.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
run_installed hook DNS_KESTRAN_URL="http://127.0.0.1:$port" DNS_KESTRAN_API_KEY=install-check-key \
  DNS_KESTRAN_LOG_PATH="$work/log/dns-challenge.log" CERTBOT_DOMAIN=example.test \
  CERTBOT_VALIDATION=install-check-value -- "$prefix/share/dns-helper/contrib/certbot-auth-hook"
[ "$(cat "$work/hook.code")" = 1 ] || fail "hook: exit code $(cat "$work/hook.code"), want 1"
grep -q "^broker call failed: http post: Post \"http://127.0.0.1:$port/v1/acme/present\": " \
  "$work/hook.err" || fail "hook: $(cat "$work/hook.err")"
grep -q '"event":"request_start","command":"present","url":"http://127.0.0.1:'"$port"'/v1/acme/present","fqdn":"_acme-challenge.example.test."' \
  "$work/log/dns-challenge.log" || fail "hook: request log: $(cat "$work/log/dns-challenge.log" 2>&1)"
# Every hook hands DNS_KESTRAN_API_KEY_FILE on to the tool like the other settings: the
# call gets as far as the broker, so the key was read from the file.
printf '  install-check-key-from-file\n' >"$work/api-key"
chmod 600 "$work/api-key"
contrib="$prefix/share/dns-helper/contrib"
key_file_env=(DNS_KESTRAN_URL="http://127.0.0.1:$port" DNS_KESTRAN_API_KEY_FILE="$work/api-key"
  DNS_KESTRAN_LOG_PATH="$work/log/dns-challenge.log" CERTBOT_DOMAIN=example.test
  CERTBOT_VALIDATION=install-check-value)
run_installed file-certbot-auth "${key_file_env[@]}" -- "$contrib/certbot-auth-hook"
run_installed file-certbot-cleanup "${key_file_env[@]}" -- "$contrib/certbot-cleanup-hook"
run_installed file-dehydrated "${key_file_env[@]}" -- "$contrib/dehydrated-hook" \
  clean_challenge example.test - install-check-value
for name in file-certbot-auth file-certbot-cleanup file-dehydrated; do
  [ "$(cat "$work/$name.code")" = 1 ] && grep -q '^broker call failed: http post: ' "$work/$name.err" ||
    fail "$name with the key in a file: exit $(cat "$work/$name.code"): $(cat "$work/$name.err")"
done

if grep -rq install-check-key "$work"/*.out "$work"/*.err "$work/log"; then
  fail "the API key was printed or logged"
fi

for hook in certbot-auth-hook certbot-cleanup-hook dehydrated-hook; do
  [ -x "$prefix/share/dns-helper/contrib/$hook" ] || fail "$hook is not executable"
done

# The manual page renders cleanly and has the sections a reader looks for.
page="$prefix/share/man/man1/dns-helper.1"
if ! groff -man -Tutf8 -ww -z "$page" 2>"$work/groff.err" || [ -s "$work/groff.err" ]; then
  fail "groff warns about the manual page: $(cat "$work/groff.err")"
fi
rendered=$(groff -man -Tascii -P-cbou -rLL=100n "$page")
for section in NAME SYNOPSIS COMMANDS ENVIRONMENT "EXIT STATUS" DIAGNOSTICS FILES EXAMPLES; do
  grep -qx "$section" <<<"$rendered" || fail "manual page has no section $section"
done
for text in DNS_KESTRAN_API_KEY DNS_KESTRAN_API_KEY_FILE SSL_CERT_FILE value_sha256 "config error: missing DNS_KESTRAN_URL"; do
  grep -qF "$text" <<<"$rendered" || fail "manual page does not mention $text"
done

if [ "$failures" -ne 0 ]; then
  echo "install check: $failures failed" >&2
  exit 1
fi
echo "install check: all passed"
