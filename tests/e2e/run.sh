#!/usr/bin/env bash
# Runs one e2e scenario under a private session bus and a virtual display.
#   run.sh <scenario> <shell_probe> [screenshot path]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
export NO_AT_BRIDGE=1 GDK_BACKEND=x11
exec dbus-run-session --config-file="$here/session.conf" -- \
  xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" /usr/bin/python3 "$here/e2e.py" "$@"
