#!/usr/bin/env bash
# Runs a command in a fresh network namespace (loopback only, so ports are
# ours and no outside host is reachable), under a private session bus and a
# virtual display. As root (unshare).
#   isolated.sh [--keep-display] <command> [args...]
# --keep-display: on the caller's display (and session bus) when there is one.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if [ "${NEVATRO_ISOLATED:-}" != 1 ]; then
  NEVATRO_ISOLATED=1 exec unshare -n -- "$0" "$@"
fi
unset NEVATRO_ISOLATED
ip link set lo up
keep_display=0
if [ "${1:-}" = --keep-display ]; then
  keep_display=1
  shift
fi
unset WAYLAND_DISPLAY
export NO_AT_BRIDGE=1 GDK_BACKEND=x11
if [ "$keep_display" = 1 ] && [ -n "${DISPLAY:-}" ]; then
  # An abstract socket address does not reach across network namespaces.
  case "${DBUS_SESSION_BUS_ADDRESS:-abstract=}" in
    *abstract=*) exec dbus-run-session --config-file="$here/session.conf" -- "$@" ;;
    *) exec "$@" ;;
  esac
fi
unset DBUS_SESSION_BUS_ADDRESS
# (the bus cannot raise its fd limit in the namespace; that notice is noise.
# The filter outlives a Ctrl-C of the group, so late clean-up lines still show.)
exec dbus-run-session --config-file="$here/session.conf" -- \
  xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" "$@" \
  2> >(trap '' INT TERM; exec grep -v --line-buffered 'Failed to set fd limit' >&2)
