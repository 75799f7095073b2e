#!/usr/bin/env bash
# The card server program with a De La Rue reader simulated on a pty that
# [Serial Ports] maps to COM3, holding the simulated Cryptoflex card with
# 1024-bit keys (a De La Rue answer's length is one byte: 128 signature bytes
# and the status word fit): pkcs11-tool logs in and signs a SHA-256 DigestInfo
# with the signing key, and openssl verifies the signature with the public key
# of the signing certificate read from the card.
# Usage: delarue_sign_interop.sh <tolvex> <libharnic.so> <delaruesim> <Cryptoflex card image> <certificate DER>
set -euo pipefail
tolvex=$1
module=$2
sim=$3
card=$4
certificate=$5
command -v pkcs11-tool >/dev/null || { echo "pkcs11-tool is missing"; exit 77; }
command -v openssl >/dev/null || { echo "openssl is missing"; exit 77; }
. "$(dirname "$0")/delarue_rig.sh"

out=$(pkcs11-tool --module "$module" --slot 0 --read-object --type cert --id 45 --output-file "$dir/cert.der" 2>&1) \
  || fail "the certificate is read" "$out"
cmp -s "$dir/cert.der" "$certificate" || fail "the certificate is the card's" "$out"
out=$(openssl x509 -inform DER -in "$dir/cert.der" -noout -pubkey -out "$dir/pub.pem" 2>&1) \
  || fail "the certificate's public key" "$out"
printf 'signed through the De La Rue reader\n' >"$dir/data.txt"
# DigestInfo of SHA-256 (19 bytes) and the digest.
{ printf '\060\061\060\015\006\011\140\206\110\001\145\003\004\002\001\005\000\004\040'
  openssl dgst -sha256 -binary "$dir/data.txt"; } >"$dir/info.bin"
out=$(pkcs11-tool --module "$module" --slot 0 --login --pin 123456 --sign --id 45 -m RSA-PKCS \
        --input-file "$dir/info.bin" --output-file "$dir/sig.bin" 2>&1) || fail "pkcs11-tool --login --sign" "$out"
[ "$(stat -c %s "$dir/sig.bin")" = 128 ] || fail "a 1024-bit signature" "$out"
out=$(openssl dgst -sha256 -verify "$dir/pub.pem" -signature "$dir/sig.bin" "$dir/data.txt" 2>&1) \
  || fail "openssl verifies the signature" "$out"
grep -q "Verified OK" <<<"$out" || fail "openssl verifies the signature" "$out"
"$tolvex" -stop >/dev/null 2>&1 || true
for _ in $(seq 1 100); do kill -0 "$server" 2>/dev/null || break; sleep 0.1; done
echo "signature through the De La Rue reader: ok"
