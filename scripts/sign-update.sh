#!/usr/bin/env bash
# Signing of update packages (Ed25519, detached signatures), with OpenSSL.
#
#   scripts/sign-update.sh keygen KEY.pem        new private key (keep it off the build machines)
#   scripts/sign-update.sh pubkey KEY.pem        the public key as the build wants it:
#                                                cmake -DBREVINDO_UPDATE_PUBLIC_KEY=<this>
#   scripts/sign-update.sh sign KEY.pem FILE     writes FILE.sig beside FILE
#
# The update server must serve FILE.sig at the installer's download address + ".sig".
set -euo pipefail

case "${1:-}" in
  keygen)
    [ $# -eq 2 ] || { echo "uso: $0 keygen KEY.pem" >&2; exit 2; }
    (umask 077 && openssl genpkey -algorithm ed25519 -out "$2")
    ;;
  pubkey)
    [ $# -eq 2 ] || { echo "uso: $0 pubkey KEY.pem" >&2; exit 2; }
    # The DER form of an Ed25519 public key ends with its 32 raw bytes.
    openssl pkey -in "$2" -pubout -outform DER | tail -c 32 | base64 -w0
    echo
    ;;
  sign)
    [ $# -eq 3 ] || { echo "uso: $0 sign KEY.pem FILE" >&2; exit 2; }
    openssl pkeyutl -sign -inkey "$2" -rawin -in "$3" -out "$3.sig"
    ;;
  *)
    echo "uso: $0 keygen|pubkey|sign ..." >&2
    exit 2
    ;;
esac
