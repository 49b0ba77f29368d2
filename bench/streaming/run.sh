#!/usr/bin/env bash
# Streaming benchmark of the desktop program: RUNS times, each in a fresh
# network namespace, session bus, virtual display and XDG home, vcam_start
# against the room test server's 1280x720 30 fps VP8 (STREAMING_CODEC=AV1: AV1) persona (with the camera
# trace, then without it); then GStreamer's decoder alone on the same kind of
# stream; prints medians, worst and goals.
#   run.sh [nevatro-desktop] [runs]
# The default program is $NEVATRO_DESKTOP, else the optimised build's
# build/ci/bin/nevatro-desktop (cmake --preset ci).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
program="$(realpath "${1:-${NEVATRO_DESKTOP:-$root/build/ci/bin/nevatro-desktop}}")"
runs="${2:-10}"
[ -x "$program" ] || { echo "run.sh: no program at $program" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "run.sh: needs root (private network namespaces)" >&2; exit 2; }
for tool in node gst-launch-1.0; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (scripts/setup)" >&2; exit 2; }
done
# Outside the namespaces: installing may need the package registry.
"$root/tests/livekit-server/install" >&2

# The decoder alone runs where the program's build put it.
export BENCH_LAUNCH="$(dirname "$program")/bench_streaming_launch"
results="$(mktemp -d)"
trap 'rm -rf "$results"' EXIT
# STREAMING_REGISTRY=warm: one GStreamer registry built before the runs, as a
# user has it from the second start on; otherwise each run builds its own.
if [ "${STREAMING_REGISTRY:-fresh}" = warm ]; then
  GST_REGISTRY="$results/registry.bin" gst-inspect-1.0 >/dev/null
  export GST_REGISTRY="$results/registry.bin"
  export BENCH_REGISTRY_TEXT="warm (one built before the runs)"
elif [ -n "${GST_REGISTRY:-}" ]; then
  export BENCH_REGISTRY_TEXT="GST_REGISTRY=$GST_REGISTRY"
fi
for ((i = 1; i <= runs; i++)); do
  "$root/tests/e2e/isolated.sh" /usr/bin/python3 "$here/streaming.py" run "$program" \
    "$results/run-$i.json" >"$results/run-$i.log" 2>&1 || true
  /usr/bin/python3 "$here/streaming.py" show-run "$i" "$results/run-$i.json" "$results/run-$i.log"
done
/usr/bin/python3 "$here/streaming.py" decoder "$results/decoder.json" >"$results/decoder.log" 2>&1 ||
  tail -n 20 "$results/decoder.log"
/usr/bin/python3 "$here/streaming.py" summary "$results/decoder.json" "$results"/run-*.json
