#!/usr/bin/env bash
# Saves a picture of the running test display (the probe's window on it) as PNG.
#   screenshot.sh <path.png>
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: screenshot.sh <path.png>" >&2
  exit 2
fi
if [ -z "${DISPLAY:-}" ]; then
  echo "screenshot.sh: no DISPLAY (run it inside the test's xvfb-run)" >&2
  exit 1
fi
mkdir -p "$(dirname "$1")"
import -window root "png:$1"
