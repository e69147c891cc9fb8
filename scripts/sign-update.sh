#!/usr/bin/env bash
# Signing of update packages (Ed25519, detached signatures), with OpenSSL.
#
#   scripts/sign-update.sh keygen KEY.pem        new private key (keep it off the build machines)
#   scripts/sign-update.sh pubkey KEY.pem        the public key as the build wants it:
#                                                cmake -DBREVINDO_UPDATE_PUBLIC_KEY=<this>
#   scripts/sign-update.sh sign KEY.pem FILE     writes FILE.sig beside FILE
#   scripts/sign-update.sh manifest KEY.pem FILE VERSION BUILD OS
#                                                prints the signed manifest of FILE, the
#                                                answer to the "manifest" query for OS
#                                                (linux, windows-11)
#
# The program installs only an installer that matches a signed manifest: its version (newer
# than what runs), build, file name, size, SHA-256 and system.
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
  manifest)
    [ $# -eq 6 ] || { echo "uso: $0 manifest KEY.pem FILE VERSION BUILD OS" >&2; exit 2; }
    key="$2" file="$3" version="$4" build="$5" os="$6"
    name="$(basename "$file")"
    [[ "$version" =~ ^[0-9]+(\.[0-9]+)*$ ]] || { echo "versão inválida: $version" >&2; exit 2; }
    [[ "$build" =~ ^[0-9]+$ ]] || { echo "build inválido: $build" >&2; exit 2; }
    [[ "$os" =~ ^[a-z0-9-]+$ ]] || { echo "sistema inválido: $os" >&2; exit 2; }
    [[ "$name" =~ ^[A-Za-z0-9][A-Za-z0-9._+~-]*$ ]] || { echo "nome de arquivo inválido: $name" >&2; exit 2; }
    size="$(stat -c %s "$file")"
    sha="$(sha256sum "$file" | cut -d' ' -f1)"
    text="$(printf '{"version":"%s","build":%s,"file":"%s","size":%s,"sha256":"%s","os":"%s"}' \
      "$version" "$build" "$name" "$size" "$sha" "$os")"
    tmp="$(mktemp)"
    trap 'rm -f "$tmp"' EXIT
    printf '%s' "$text" > "$tmp"
    # Ed25519 signs in one pass over a file whose size it knows.
    sig="$(openssl pkeyutl -sign -inkey "$key" -rawin -in "$tmp" | base64 -w0)"
    # The signed text travels as a JSON string: its quotes are escaped, nothing else needs it.
    printf '{"manifest":"%s","signature":"%s"}\n' "${text//\"/\\\"}" "$sig"
    ;;
  *)
    echo "uso: $0 keygen|pubkey|sign|manifest ..." >&2
    exit 2
    ;;
esac
