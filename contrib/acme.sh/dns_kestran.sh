#!/usr/bin/env sh
# shellcheck disable=SC2034
dns_kestran_info='dns-helper (DNS_KESTRAN_* broker)
 Publishes and withdraws the TXT records through dns-helper, which forwards each one
 to the broker named by DNS_KESTRAN_URL. Copy this file to the dnsapi/ folder of the
 acme.sh installation and issue with --dns dns_kestran.
Docs: docs/clients.md of dns-helper (/usr/share/doc/dns-helper/docs/clients.md with the Debian package)
Options:
 DNS_KESTRAN_URL Base URL of the broker.
 DNS_KESTRAN_API_KEY_FILE Absolute path of a file (mode 0600) that holds the API key. Its path is saved, the key never; DNS_KESTRAN_API_KEY is refused.
 DNS_KESTRAN_LOG_PATH Absolute path of the request log. Optional.
 DNS_KESTRAN_PROPAGATION_TIMEOUT_SECONDS Seconds that present waits until the record is served; 0 turns a saved wait off. Optional.
 DNS_KESTRAN_PROPAGATION_NAMESERVERS Servers to ask during that wait. Optional.
 SSL_CERT_FILE CA bundle for a broker with a private CA. Optional.
 DNS_HELPER Absolute path of dns-helper. Optional. Default "dns-helper" from PATH.
'

# acme.sh calls dns_kestran_add with the record name (_acme-challenge.<domain>, no final
# dot) and the TXT value before validation, and dns_kestran_rm with the same two
# afterwards. Each runs
#   dns-helper present|cleanup <record name> <value>
# and returns 1 with the tool's message when the tool fails.
#
# The settings are saved with acme.sh's _saveaccountconf_mutable in account.conf the
# first time they are given, because a renewal from acme.sh's cron job starts without
# the shell's variables; a variable set later replaces the saved value. The key is never
# saved: account.conf holds other plugins' credentials in clear text, so this plugin
# takes the key only from the file that DNS_KESTRAN_API_KEY_FILE names, and stops at
# once when DNS_KESTRAN_API_KEY is set.
#
# Written for POSIX sh: acme.sh sources it into whichever shell runs acme.sh (dash,
# busybox sh, bash).

# The settings that are saved and handed on to dns-helper.
_DNS_KESTRAN_SETTINGS="DNS_KESTRAN_URL DNS_KESTRAN_API_KEY_FILE DNS_KESTRAN_LOG_PATH
DNS_KESTRAN_PROPAGATION_TIMEOUT_SECONDS DNS_KESTRAN_PROPAGATION_NAMESERVERS
SSL_CERT_FILE DNS_HELPER"

########  Public functions #####################

#Usage: dns_kestran_add _acme-challenge.www.example.org "XKrxpRBosdIKFzxW_CT3KLZNf6q0HG9i01zxXp5CPBs"
dns_kestran_add() {
  fulldomain=$1
  txtvalue=$2
  _debug fulldomain "$fulldomain"
  _debug txtvalue "$txtvalue"
  _dns_kestran_load || return 1
  _dns_kestran_run present "$fulldomain" "$txtvalue"
}

#Usage: dns_kestran_rm _acme-challenge.www.example.org "XKrxpRBosdIKFzxW_CT3KLZNf6q0HG9i01zxXp5CPBs"
dns_kestran_rm() {
  fulldomain=$1
  txtvalue=$2
  _debug fulldomain "$fulldomain"
  _debug txtvalue "$txtvalue"
  _dns_kestran_load || return 1
  _dns_kestran_run cleanup "$fulldomain" "$txtvalue"
}

####################  Private functions below ##################################

# Takes each setting from the environment, or else from account.conf, checks it and
# saves what the environment gave.
_dns_kestran_load() {
  # Blank counts as unset, as it does for dns-helper.
  if [ -n "$(printf '%s' "${DNS_KESTRAN_API_KEY:-}" | tr -d ' \t\r\n')" ]; then
    _err "dns_kestran: DNS_KESTRAN_API_KEY is not used with acme.sh: a renewal from acme.sh's cron job would not have it, and this plugin does not save a key in account.conf. Put the key in a file of mode 0600, set DNS_KESTRAN_API_KEY_FILE to the file's absolute path and unset DNS_KESTRAN_API_KEY."
    return 1
  fi
  for _dks_name in $_DNS_KESTRAN_SETTINGS; do
    eval "_dks_value=\${$_dks_name:-}"
    if [ -z "$_dks_value" ]; then
      _dks_value="$(_readaccountconf_mutable "$_dks_name")"
      eval "$_dks_name=\$_dks_value"
      continue
    fi
    # account.conf is shell text that acme.sh writes through sed and echo and reads
    # through eval: a quote, a backslash or a line break would not come back intact.
    case "$_dks_value" in
      *"'"* | *\\* | *"
"*)
        _err "dns_kestran: $_dks_name holds a quote, a backslash or a line break, which account.conf cannot keep"
        return 1
        ;;
    esac
    # A relative path would be looked up in the working directory of the renewal; a
    # bare command name in DNS_HELPER is looked up on PATH.
    case "$_dks_name:$_dks_value" in
      *:/*) ;;
      DNS_HELPER:*/* | DNS_KESTRAN_API_KEY_FILE:* | DNS_KESTRAN_LOG_PATH:* | SSL_CERT_FILE:*)
        _err "dns_kestran: $_dks_name must be an absolute path, since a renewal from acme.sh's cron job runs in another directory"
        return 1
        ;;
    esac
    _saveaccountconf_mutable "$_dks_name" "$_dks_value"
  done
  if [ -z "$DNS_KESTRAN_API_KEY_FILE" ]; then
    _err "dns_kestran: DNS_KESTRAN_API_KEY_FILE is not set and not saved: set it to the absolute path of the file (mode 0600) that holds the API key"
    return 1
  fi
  return 0
}

# Runs dns-helper with the settings in its environment and shows what it printed.
_dns_kestran_run() {
  _dkr_output="$(
    unset DNS_KESTRAN_API_KEY
    for _dks_name in $_DNS_KESTRAN_SETTINGS; do
      eval "_dks_value=\${$_dks_name:-}"
      # An empty SSL_CERT_FILE or log path must not reach the tool as a value.
      if [ -n "$_dks_value" ]; then
        eval "export $_dks_name"
      else
        unset "$_dks_name"
      fi
    done
    "${DNS_HELPER:-dns-helper}" "$@" 2>&1
  )"
  _dkr_code=$?
  if [ "$_dkr_code" -ne 0 ]; then
    _err "dns_kestran: dns-helper $1 $2 failed (exit code $_dkr_code): $_dkr_output"
    return 1
  fi
  _info "dns_kestran: dns-helper $1 $2: $_dkr_output"
  return 0
}
