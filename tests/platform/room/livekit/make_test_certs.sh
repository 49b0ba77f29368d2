#!/usr/bin/env bash
# Makes a throwaway certificate authority and a server certificate it signed
# for the name "localhost" (no IP address), valid for two days:
#   make_test_certs.sh <dir>   -> <dir>/ca.pem, <dir>/server.pem, <dir>/server.key
# (the authority's key is deleted once the server certificate is signed)
set -euo pipefail
dir="$1"
mkdir -p "$dir"
cd "$dir"
ec=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
openssl req -x509 "${ec[@]}" -keyout ca.key -out ca.pem -days 2 -subj "/CN=Nevatro room test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  2>/dev/null
openssl req "${ec[@]}" -keyout server.key -out server.csr -subj "/CN=localhost" 2>/dev/null
printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" \
  "extendedKeyUsage=serverAuth" "subjectAltName=DNS:localhost" >server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
  -extfile server.ext -out server.pem 2>/dev/null
# Nothing more is signed with it.
rm -f ca.key server.csr server.ext ca.srl
