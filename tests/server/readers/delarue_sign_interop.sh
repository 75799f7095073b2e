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
dir=$(mktemp -d "${TMPDIR:-/tmp}/delarue-sign.XXXXXX")
export TOLVEX_RUN_DIR=$dir
export VELQUISTONDRELCONFIG=$dir/velquist.ini
server=
simulator=
cleanup() {
  [ -n "$server" ] && { kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; }
  [ -n "$simulator" ] && { kill "$simulator" 2>/dev/null || true; wait "$simulator" 2>/dev/null || true; }
  rm -rf "$dir"
}
trap cleanup EXIT
"$sim" --card "$card" --link "$dir/com3" >"$dir/sim.txt" 2>&1 &
simulator=$!
for _ in $(seq 1 50); do [ -L "$dir/com3" ] && break; sleep 0.1; done
[ -L "$dir/com3" ] || { echo "FAIL: the simulator did not start"; cat "$dir/sim.txt"; exit 1; }
# Every port but COM3 is ignored (bit 2 clear).
printf '[Smart Card Server]\r\nPoll=100\r\nPinCount=2\r\nIgnorePorts=507\r\nTrace=%s/trace.txt\r\n[PCSC]\r\nDetect=0\r\n[ATR]\r\nFile=%s/smartcard.def\r\n[Serial Ports]\r\nCOM3=%s/com3\r\n' \
  "$dir" "$dir" "$dir" >"$VELQUISTONDRELCONFIG"
"$tolvex" -v >"$dir/console.txt" 2>&1 &
server=$!
fail() { echo "FAIL: $1"; echo "$2"; cat "$dir/console.txt"; exit 1; }
for _ in $(seq 1 100); do grep -q "READER INSERTED slot 1" "$dir/console.txt" 2>/dev/null && break; sleep 0.1; done
grep -q "^Found reader at port 3: DeLaRue DE122 (COM3)$" "$dir/console.txt" || fail "the reader is found" ""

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
