#!/usr/bin/env bash
# Camera command burst in the desktop program: RUNS times, each in a fresh
# network namespace, session bus, virtual display and XDG home; prints the
# threads and resident set before, during and after, medians and goals.
#   run.sh [nevatro-desktop] [runs]
# The default program is $NEVATRO_DESKTOP, else the optimised build's
# build/ci/bin/nevatro-desktop (cmake --preset ci).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
program="$(realpath "${1:-${NEVATRO_DESKTOP:-$root/build/ci/bin/nevatro-desktop}}")"
runs="${2:-3}"
[ -x "$program" ] || { echo "run.sh: no program at $program" >&2; exit 2; }

results="$(mktemp -d)"
trap 'rm -rf "$results"' EXIT
for ((i = 1; i <= runs; i++)); do
  "$root/tests/e2e/isolated.sh" /usr/bin/python3 "$here/burst.py" run "$program" "$results/run-$i.json" \
    >"$results/run-$i.log" 2>&1 || true
  /usr/bin/python3 "$here/burst.py" show-run "$i" "$results/run-$i.json"
done
/usr/bin/python3 "$here/burst.py" summary "$results"/run-*.json
