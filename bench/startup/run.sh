#!/usr/bin/env bash
# Start-up benchmark of the desktop program: starts it RUNS times, each in a
# fresh network namespace, session bus, virtual display and XDG home, and
# prints the medians.
#   run.sh [nevatro-desktop] [runs]
# The default program is $NEVATRO_DESKTOP, else the optimised build's
# build/ci/bin/nevatro-desktop (cmake --preset ci).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
program="$(realpath "${1:-${NEVATRO_DESKTOP:-$root/build/ci/bin/nevatro-desktop}}")"
runs="${2:-10}"
[ -x "$program" ] || { echo "run.sh: no program at $program" >&2; exit 2; }

if [ "${NEVATRO_BENCH_ONE:-}" = 1 ]; then
  # One run, already inside its own network namespace.
  ip link set lo up
  unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
  export NO_AT_BRIDGE=1 GDK_BACKEND=x11
  # (the bus cannot raise its fd limit in the namespace; that notice is noise)
  exec dbus-run-session --config-file="$root/tests/e2e/session.conf" -- \
    xvfb-run -a -s "-screen 0 1920x1080x24" /usr/bin/python3 "$here/startup.py" run "$program" "$3" \
    2> >(grep -v --line-buffered 'Failed to set fd limit' >&2)
fi

results="$(mktemp -d)"
trap 'rm -rf "$results"' EXIT
for ((i = 1; i <= runs; i++)); do
  NEVATRO_BENCH_ONE=1 unshare -n -- "$0" "$program" 1 "$results/run-$i.json" || true
  /usr/bin/python3 "$here/startup.py" show-run "$i" "$results/run-$i.json"
done
/usr/bin/python3 "$here/startup.py" summary "$results"/run-*.json
