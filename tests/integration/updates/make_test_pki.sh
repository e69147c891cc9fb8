#!/usr/bin/env bash
# Makes what the update tests need in DIR: a certificate authority (ca.pem), a server
# certificate it signed for 127.0.0.1 and localhost (server.pem, server.key), and an
# update signing key (sign.key) whose public half (Base64 raw) is printed.
set -euo pipefail
DIR="$1"
SIGN="$2"   # scripts/sign-update.sh
cd "$DIR"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem \
  -days 2 -subj "/CN=Brevindo Test CA" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr \
  -subj "/CN=localhost" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 \
  -extfile server.ext 2>/dev/null
bash "$SIGN" keygen sign.key
bash "$SIGN" pubkey sign.key
