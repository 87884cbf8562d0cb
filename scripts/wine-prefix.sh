#!/usr/bin/env bash
# A Wine prefix for running the Windows build's tests, in the cache outside the work tree.
#
#   scripts/wine-prefix.sh start              create the prefix once, start its wineserver and
#                                             Wine's own services; prints the environment
#   scripts/wine-prefix.sh run prog.exe ARGS  start (as above) if needed, then run prog.exe
#                                             (CMAKE_CROSSCOMPILING_EMULATOR uses this)
#   scripts/wine-prefix.sh stop               stop this prefix's wineserver and everything in it
#   . scripts/wine-prefix.sh                  only set the environment (WINEPREFIX, ...)
#
# Why the services are started first, on /dev/null: the first Windows program of a wineserver
# starts the server and Wine's services (services.exe, winedevice, explorer, ...), and those
# inherit its standard streams. A harness that captures the program's stdout would then wait for
# an end of file that comes only when the services exit, which a persistent server never lets
# them do. Started here, they hold /dev/null instead.
#
# LC_ALL=C.UTF-8: without a locale Wine converts the command line and the environment to and
# from the Windows side as ASCII, and every non-ASCII argument or variable arrives mangled.

wine_cache=$(python3 "$(dirname "${BASH_SOURCE[0]}")/project.py" cache-dir)
export WINEPREFIX=${DNS_HELPER_WINEPREFIX:-$wine_cache/wine}
export WINEARCH=win64
export WINEDEBUG=${WINEDEBUG:--all}
export LC_ALL=C.UTF-8
# No menu entries or file associations in the build machine's home directory.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-winemenubuilder.exe=d}
# wine64 is the loader itself; /usr/bin/wine is a launcher script that picks it.
WINE64=${WINE64:-/usr/lib/wine/wine64}
# The server itself: Debian's wineserver script adds -p0, which would end persistence.
WINESERVER=${WINESERVER:-/usr/lib/wine/wineserver64}
export WINELOADER=$WINE64 WINESERVER

# The prefix is created once. No Mono or Gecko: the tests need neither, and installing them
# would ask for a download.
wine_prefix_init() {
  [ -f "$WINEPREFIX/.dns-helper-ready" ] && return 0
  mkdir -p "$WINEPREFIX"
  WINEDLLOVERRIDES="$WINEDLLOVERRIDES;mscoree,mshtml=" "$WINE64" wineboot -i </dev/null >/dev/null 2>&1 || return 1
  "$WINESERVER" -w
  touch "$WINEPREFIX/.dns-helper-ready"
}

# A wineserver that stays when its last program ends, and Wine's services, all on /dev/null.
wine_prefix_start() {
  wine_prefix_init || { echo "wine-prefix: wineboot failed in $WINEPREFIX" >&2; return 1; }
  # wineserver -p detaches and exits 0 once the new server listens; it exits 2 when a server
  # of this prefix already runs, and then the services run too (they were started just after
  # it, here), so a run costs only the program itself.
  local status=0
  "$WINESERVER" -p </dev/null >/dev/null 2>&1 || status=$?
  case $status in
    0) "$WINE64" cmd /c exit </dev/null >/dev/null 2>&1 ;;
    2) ;;
    *)
      echo "wine-prefix: wineserver -p failed ($status) in $WINEPREFIX" >&2
      return 1
      ;;
  esac
}

wine_prefix_stop() {
  "$WINESERVER" -k </dev/null >/dev/null 2>&1 || true
}

# Concurrent callers (ctest -j2) take turns creating and starting the prefix. The lock's file
# descriptor is closed for the work itself: the wineserver and the services outlive this call,
# and would otherwise hold the lock for as long as they run.
wine_prefix_locked() {
  mkdir -p "$WINEPREFIX"
  (
    flock -w 600 9 || { echo "wine-prefix: $WINEPREFIX.lock is still held after 600 s" >&2; exit 1; }
    "$@" 9>&-
  ) 9>"$WINEPREFIX.lock"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  case "${1:-}" in
    start)
      wine_prefix_locked wine_prefix_start
      echo "WINEPREFIX=$WINEPREFIX WINEARCH=$WINEARCH WINEDEBUG=$WINEDEBUG LC_ALL=$LC_ALL WINELOADER=$WINELOADER"
      ;;
    run)
      shift
      [ $# -ge 1 ] || { echo "usage: $0 run program.exe [arguments]" >&2; exit 2; }
      wine_prefix_locked wine_prefix_start
      exec "$WINE64" "$@"
      ;;
    stop) wine_prefix_stop ;;
    *)
      echo "usage: $0 start | run program.exe [arguments] | stop" >&2
      exit 2
      ;;
  esac
fi
