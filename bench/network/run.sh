#!/usr/bin/env bash
# The network benchmark (README.md): the persona's 1280x720 30 fps VP8 from
# LiveKit's SDK through the room test server to the camera's session stack,
# across a link of our own with loss, delay, an outage and a cut signalling
# connection; prints the figures beside the goals.
#   run.sh [row...]      rows: loss outage signal audio video (default: all);
#                        $NETBENCH_RUNS passes over them (default 1)
# The client is $NETBENCH_CLIENT, else the optimised build's
# build/ci/bin/bench_network_client (cmake --preset ci). Logs and one JSON
# file per row stay in $NETBENCH_RESULTS (default: a new directory in /tmp).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
client="$(realpath "${NETBENCH_CLIENT:-$root/build/ci/bin/bench_network_client}")"
[ -x "$client" ] || { echo "run.sh: no client at $client (cmake --build --preset ci)" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "run.sh: needs root (network namespaces, TUN devices)" >&2; exit 2; }
[ -c /dev/net/tun ] || { echo "run.sh: no /dev/net/tun" >&2; exit 2; }
for tool in node ip; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (scripts/setup)" >&2; exit 2; }
done
# Outside the namespaces: installing may need the package registry.
"$root/tests/livekit-server/install" >&2
"$root/tests/livekit-sdk/install" >&2
results="${NETBENCH_RESULTS:-$(mktemp -d /tmp/netbench-XXXXXX)}"
mkdir -p "$results"
echo "results and logs: $results" >&2
exec /usr/bin/python3 "$here/network.py" "$client" "$results" "$@"
