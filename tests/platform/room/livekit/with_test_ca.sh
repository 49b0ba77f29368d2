#!/usr/bin/env bash
# Runs a test program with a throwaway certificate authority trusted as if it
# were one of the system's: in a private mount namespace, a copy of the system
# CA bundle with the test CA added is bind-mounted over the bundle that GnuTLS
# (and so glib-networking and libsoup) reads. The program gets the CA's
# directory in LIVEKIT_TEST_TLS_DIR (ca.pem, server.pem, server.key).
#   with_test_ca.sh <program> [args...]
# Exits 77 (skipped) when no private mount namespace can be made (not root, or
# a container without CAP_SYS_ADMIN). Fails when the program ran no test or
# skipped one: a run that checked nothing is no pass.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bundle=/etc/ssl/certs/ca-certificates.crt  # GnuTLS's default trust store on Debian
if [ "$(id -u)" -ne 0 ]; then
  echo "with_test_ca.sh: skipped: trusting a test CA needs a private mount namespace (root)" >&2
  exit 77
fi
if ! probe="$(unshare -m --propagation private true 2>&1)"; then
  echo "with_test_ca.sh: skipped: no private mount namespace here (CAP_SYS_ADMIN?): $probe" >&2
  exit 77
fi
if [ ! -f "$bundle" ]; then
  echo "with_test_ca.sh: skipped: no system CA bundle at $bundle (ca-certificates)" >&2
  exit 77
fi
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
"$here/make_test_certs.sh" "$dir"
cat "$bundle" "$dir/ca.pem" >"$dir/bundle.pem"
status=0
LIVEKIT_TEST_TLS_DIR="$dir" unshare -m --propagation private -- \
  sh -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"' sh "$dir/bundle.pem" "$bundle" "$@" |
  tee "$dir/output" || status=$?
[ "$status" -eq 0 ] || exit "$status"
# GoogleTest's summary: "[  PASSED  ] N test(s).", "[  SKIPPED ] N test(s), listed below:".
if ! grep -Eq '^\[  PASSED  \] [1-9][0-9]* tests?\.' "$dir/output"; then
  echo "with_test_ca.sh: failed: no test passed" >&2
  exit 1
fi
if grep -q '^\[  SKIPPED \]' "$dir/output"; then
  echo "with_test_ca.sh: failed: tests were skipped inside (see above)" >&2
  exit 1
fi
