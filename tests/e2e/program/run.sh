#!/usr/bin/env bash
# Runs one scenario of the built program in a private network namespace (no
# outside host is reachable, port 3000 is ours), under a private session bus
# and a virtual display.
#   run.sh <scenario> <nevatro-desktop> [screenshot path]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
exec "$here/../isolated.sh" /usr/bin/python3 "$here/program.py" "$@"
