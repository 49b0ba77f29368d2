#!/usr/bin/env bash
# Runs one command of a benchmark in a fresh network namespace (loopback only,
# so ports are ours and no outside host is reachable), under a private session
# bus and a virtual display. As root (unshare).
#   isolated.sh <command> [args...]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
if [ "${NEVATRO_BENCH_NETNS:-}" != 1 ]; then
  NEVATRO_BENCH_NETNS=1 exec unshare -n -- "$0" "$@"
fi
unset NEVATRO_BENCH_NETNS
ip link set lo up
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
export NO_AT_BRIDGE=1 GDK_BACKEND=x11
# (the bus cannot raise its fd limit in the namespace; that notice is noise)
exec dbus-run-session --config-file="$root/tests/e2e/session.conf" -- \
  xvfb-run -a -s "-screen 0 1920x1080x24" "$@" \
  2> >(grep -v --line-buffered 'Failed to set fd limit' >&2)
