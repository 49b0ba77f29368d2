#!/usr/bin/env bash
# Runs one scenario of the built program in a private network namespace (no
# outside host is reachable, port 3000 is ours), under a private session bus
# and a virtual display.
#   run.sh <scenario> <nevatro-desktop> [screenshot path]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if [ "${NEVATRO_E2E_NETNS:-}" != 1 ]; then
  export NEVATRO_E2E_NETNS=1
  exec unshare -n -- "$0" "$@"
fi
ip link set lo up
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
export NO_AT_BRIDGE=1 GDK_BACKEND=x11
exec dbus-run-session --config-file="$here/../session.conf" -- \
  xvfb-run -a -s "-screen 0 1920x1080x24" /usr/bin/python3 "$here/program.py" "$@"
