#!/usr/bin/env bash
# Installs the build into a temporary prefix with `cmake --install` and checks what a
# user gets there: the binary runs, the manual page renders without warnings, and the
# contrib hooks are installed executable and find the installed tool on PATH. The renewal
# examples: systemd-analyze verifies the systemd units (the certbot drop-in on top of the
# packaged certbot.service) and shows what environment each service gets; each cron line
# runs as cron would run it, in an empty environment with the example's settings file,
# through to the installed hook and tool against the demo broker.
#
#   install_check.sh CMAKE_COMMAND BUILD_DIR
set -euo pipefail
cmake_command=$1
build_dir=$2
repo=$(cd "$(dirname "$0")/../.." && pwd)
. "$repo/scripts/lib.sh"

work=$(mktemp -d)
broker_pid=""
finish() {
  if [ -n "$broker_pid" ]; then
    kill "$broker_pid" 2>/dev/null || true
    wait "$broker_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap finish EXIT
prefix="$work/prefix"
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

"$cmake_command" --install "$build_dir" --prefix "$prefix" >"$work/install.out"
cat "$work/install.out"

# Only the intended files, in the intended places.
expected=$(python3 "$repo/tests/support/installed_files.py" "")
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
run_installed file-getssl "${key_file_env[@]}" -- "$contrib/getssl-hook" \
  del example.test install-check-value
run_installed file-uacme "${key_file_env[@]}" -- "$contrib/uacme-hook" \
  "done" dns-01 example.test token install-check-value
for name in file-certbot-auth file-certbot-cleanup file-dehydrated file-getssl file-uacme; do
  [ "$(cat "$work/$name.code")" = 1 ] && grep -q '^broker call failed: http post: ' "$work/$name.err" ||
    fail "$name with the key in a file: exit $(cat "$work/$name.code"): $(cat "$work/$name.err")"
done

if grep -rq install-check-key "$work"/*.out "$work"/*.err "$work/log"; then
  fail "the API key was printed or logged"
fi

for hook in certbot-auth-hook certbot-cleanup-hook dehydrated-hook getssl-hook uacme-hook; do
  [ -x "$prefix/share/dns-helper/contrib/$hook" ] || fail "$hook is not executable"
done
# acme.sh sources its plugins: the installed one is plain POSIX sh that defines the two
# functions acme.sh calls.
plugin="$prefix/share/dns-helper/contrib/acme.sh/dns_kestran.sh"
# shellcheck disable=SC2016
sh -c '. "$1" && command -v dns_kestran_add >/dev/null && command -v dns_kestran_rm >/dev/null' \
  sh "$plugin" || fail "the installed acme.sh plugin does not define dns_kestran_add and dns_kestran_rm"

# --- The renewal examples -------------------------------------------------------------
examples="$prefix/share/doc/dns-helper/examples"

# systemd reads the units without a warning, and each service gets the tool's settings:
# the URL, an absolute log path, and the key only as the path of its credential.
unit_dump() {  # unit_dump UNIT-FILE NAME: systemd's dump of NAME as verify loads it
  SYSTEMD_LOG_LEVEL=debug systemd-analyze verify "$1" 2>&1 |
    awk -v unit="-> Unit $2:" '$0 ~ /-> Unit / { inside = index($0, unit) > 0 } inside'
}
check_service_environment() {  # check_service_environment UNIT-FILE NAME CREDENTIAL-FILE
  local dump credential
  dump=$(unit_dump "$1" "$2")
  credential=$(sed -n 's/^LoadCredential=\([^:]*\):.*/\1/p' "$3")
  [ -n "$credential" ] || fail "$3: no LoadCredential= line"
  grep -qxF "		Environment: DNS_KESTRAN_API_KEY_FILE=/run/credentials/$2/$credential" <<<"$dump" ||
    fail "$2: DNS_KESTRAN_API_KEY_FILE does not name the credential $credential"
  grep -qx '		Environment: DNS_KESTRAN_URL=https://[^ ]*' <<<"$dump" ||
    fail "$2: no DNS_KESTRAN_URL"
  grep -qx '		Environment: DNS_KESTRAN_LOG_PATH=/[^ ]*' <<<"$dump" ||
    fail "$2: no absolute DNS_KESTRAN_LOG_PATH"
  ! grep -q 'Environment: DNS_KESTRAN_API_KEY=' <<<"$dump" ||
    fail "$2: the key itself stands in Environment="
  printf '%s\n' "$dump"
}
if ! command -v systemd-analyze >/dev/null; then
  fail "systemd-analyze is missing (Debian package systemd): run scripts/deps.sh dev"
elif [ ! -f /lib/systemd/system/certbot.service ]; then
  fail "certbot's packaged certbot.service is missing: run scripts/deps.sh dev"
else
  units="$work/units"
  mkdir -p "$units/certbot.service.d"
  cp /lib/systemd/system/certbot.service "$units/"
  cp "$examples/certbot-dns-helper.conf" "$units/certbot.service.d/dns-helper.conf"
  cp "$examples/lego-renew.service" "$examples/lego-renew.timer" "$examples/lego5-renew.timer" "$units/"
  # lego 5 is not packaged here: verify, which wants ExecStart='s program to exist, gets
  # a stand-in at the path the example names.
  mkdir -p "$work/lego5-bin"
  printf '#!/bin/sh\nexit 0\n' >"$work/lego5-bin/lego"
  chmod 755 "$work/lego5-bin/lego"
  lego5_program=$(sed -n 's/^ExecStart=\([^ ]*\) .*/\1/p' "$examples/lego5-renew.service")
  sed "s|^ExecStart=$lego5_program |ExecStart=$work/lego5-bin/lego |" \
    "$examples/lego5-renew.service" >"$units/lego5-renew.service"
  for unit in certbot.service lego-renew.service lego-renew.timer lego5-renew.service \
    lego5-renew.timer; do
    if ! systemd-analyze verify "$units/$unit" >"$work/verify.out" 2>&1 || [ -s "$work/verify.out" ]; then
      fail "systemd-analyze verify $unit: $(cat "$work/verify.out")"
    fi
  done
  certbot_dump=$(check_service_environment "$units/certbot.service" certbot.service \
    "$examples/certbot-dns-helper.conf")
  grep -qxF "		DropIn Path: $units/certbot.service.d/dns-helper.conf" <<<"$certbot_dump" ||
    fail "the drop-in was not applied to certbot.service"
  lego_dump=$(check_service_environment "$units/lego-renew.service" lego-renew.service \
    "$examples/lego-renew.service")
  grep -qx '		Environment: EXEC_PATH=/[^ ]*/dns-helper' <<<"$lego_dump" ||
    fail "lego-renew.service: EXEC_PATH does not name dns-helper"
  lego5_dump=$(check_service_environment "$units/lego5-renew.service" lego5-renew.service \
    "$examples/lego5-renew.service")
  grep -qx '		Environment: EXEC_PATH=/[^ ]*/dns-helper' <<<"$lego5_dump" ||
    fail "lego5-renew.service: EXEC_PATH does not name dns-helper"
  # Each timer starts its own lego's service.
  for version in lego lego5; do
    grep -q "^		Triggers: $version-renew.service\( \|$\)" <<<"$(unit_dump "$units/$version-renew.timer" \
      "$version-renew.timer")" || fail "$version-renew.timer does not start $version-renew.service"
  done
  # The command lines of each lego: 4 has "renew --days", 5 only "run --renew-days"
  # (checked against lego's guide for the move from v4 to v5; lego 5 is not run here).
  exec_start() { sed -n '/^ExecStart=/{:a;/\\$/{N;s/\\\n */ /;ba};p}' "$1"; }
  [[ $(exec_start "$examples/lego-renew.service") =~ \ --dns\ exec\ .*\ renew\ --days\ [0-9]+$ ]] ||
    fail "lego-renew.service: not lego 4's '... --dns exec ... renew --days N'"
  lego5_command=$(exec_start "$examples/lego5-renew.service")
  [[ $lego5_command =~ ^ExecStart=[^\ ]*/lego\ run\ .*--dns\ exec\ .*--renew-days\ [0-9]+$ ]] &&
    [[ ! $lego5_command =~ \ (renew|--days|--dns.disable-cp)(\ |$) ]] ||
    fail "lego5-renew.service: not lego 5's 'lego run ... --dns exec ... --renew-days N'"
fi

# Each cron line, run the way cron runs it: /bin/sh in an empty environment but for
# HOME, LOGNAME, SHELL and PATH=/usr/bin:/bin, in the home directory. The settings file
# is the example's with test values; certbot and dehydrated are stand-ins that call the
# installed hook as the client would, with the environment they were given.
api_key="install-check-key-for-cron"
printf '%s\n' "$api_key" >"$work/cron-api-key"
chmod 600 "$work/cron-api-key"
start_demo_broker "$work/broker.port" --api-key "$api_key" --records "$work/broker-calls.jsonl" ||
  { echo "install check: the demo broker did not start" >&2; exit 1; }
sed -e "s|^DNS_KESTRAN_URL=.*|DNS_KESTRAN_URL=http://127.0.0.1:$(cat "$work/broker.port")|" \
  -e "s|^DNS_KESTRAN_API_KEY_FILE=.*|DNS_KESTRAN_API_KEY_FILE=$work/cron-api-key|" \
  -e "s|^DNS_KESTRAN_LOG_PATH=.*|DNS_KESTRAN_LOG_PATH=$work/cron-log/dns-challenge.log|" \
  -e "s|^#DNS_HELPER=.*|DNS_HELPER=$prefix/bin/dns-helper|" \
  "$examples/dns-helper.env" >"$work/dns-helper.env"
mkdir -p "$work/stubs" "$work/home"
printf '#!/bin/sh\nCERTBOT_DOMAIN=example.test CERTBOT_VALIDATION=cron-certbot exec "%s" \n' \
  "$contrib/certbot-auth-hook" >"$work/stubs/certbot"
printf '#!/bin/sh\nexec "%s" deploy_challenge example.test - cron-dehydrated\n' \
  "$contrib/dehydrated-hook" >"$work/stubs/dehydrated"
chmod 755 "$work/stubs/certbot" "$work/stubs/dehydrated"
for example in certbot-renew.cron:cron-certbot dehydrated.cron:cron-dehydrated; do
  file=${example%%:*}
  value=${example#*:}
  mapfile -t jobs < <(grep -v '^[[:space:]]*\(#\|$\)' "$examples/$file")
  if [ ${#jobs[@]} -ne 1 ]; then
    fail "$file: ${#jobs[@]} job lines, want 1"
    continue
  fi
  # Five time fields, the user, the command.
  if ! [[ ${jobs[0]} =~ ^([0-9*,/-]+[[:space:]]+){5}root[[:space:]]+(.+)$ ]]; then
    fail "$file: not a cron.d line run as root: ${jobs[0]}"
    continue
  fi
  command=${BASH_REMATCH[2]}
  [[ $command == *"/etc/dns-helper/dns-helper.env"* ]] ||
    fail "$file: the command does not read /etc/dns-helper/dns-helper.env"
  command=${command//\/etc\/dns-helper\/dns-helper.env/$work/dns-helper.env}
  set +e
  (cd "$work/home" && env -i HOME="$work/home" LOGNAME=root SHELL=/bin/sh \
    PATH="$work/stubs:/usr/bin:/bin" /bin/sh -c "$command" >"$work/$file.out" 2>"$work/$file.err")
  code=$?
  set -e
  [ "$code" = 0 ] && [ "$(cat "$work/$file.out")" = ok ] && [ ! -s "$work/$file.err" ] ||
    fail "$file: exit $code, stdout $(cat "$work/$file.out"), stderr $(cat "$work/$file.err")"
  grep -q "\"event\":\"request_success\",\"command\":\"present\".*\"value_sha256\":\"$(printf %s "$value" | sha256sum | cut -d' ' -f1)\"" \
    "$work/cron-log/dns-challenge.log" 2>/dev/null ||
    fail "$file: no request_success line in the log at the settings file's absolute path"
done
[ ! -e "$work/home/dns-challenge.log" ] || fail "a cron job logged into the home directory"
if grep -q "$api_key" "$work"/*.cron.out "$work"/*.cron.err "$work/cron-log/dns-challenge.log"; then
  fail "the API key of the cron jobs was printed or logged"
fi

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
