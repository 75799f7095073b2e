#!/usr/bin/env bash
# The card server program with a PKCS #15 card behind a CT-API terminal
# (ctapisim) and no PC/SC:
# pkcs11-tool lists the card's token through the library, logs in, signs the
# SHA-256 DigestInfo of a text with the signing key, and openssl verifies the
# signature with the key's public half.
# Usage: ctapi_sign_interop.sh <tolvex> <libharnic.so> <ctapisim.so> <card image> <public key DER>
set -euo pipefail
tolvex=$1
module=$2
ctapi=$3
card=$4
publickey=$5
command -v pkcs11-tool >/dev/null || { echo "pkcs11-tool is missing"; exit 77; }
command -v openssl >/dev/null || { echo "openssl is missing"; exit 77; }
dir=$(mktemp -d "${TMPDIR:-/tmp}/reader-sign.XXXXXX")
export TOLVEX_RUN_DIR=$dir
export VELQUISTONDRELCONFIG=$dir/velquist.ini
server=
cleanup() {
  [ -n "$server" ] && { kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; }
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL: $1"; echo "$2"; cat "$dir/console.txt" 2>/dev/null || true; exit 1; }

# A terminal without a PIN pad on port 20; no serial or CT-API probe on COM1..COM9.
export CTAPISIM_CONFIG=$dir/terminal.conf
printf 'card 1 %s\n' "$card" >"$CTAPISIM_CONFIG"
printf '[Smart Card Server]\r\nPoll=100\r\nPinCount=1\r\nIgnorePorts=511\r\nTrace=%s/trace.txt\r\n[PCSC]\r\nDetect=0\r\n[ATR]\r\nFile=%s/smartcard.def\r\n[CT API]\r\nLibrary=%s\r\nExtraPort1=20\r\n' \
  "$dir" "$dir" "$ctapi" >"$VELQUISTONDRELCONFIG"
reader="SIMUL CTAPI (COM20)"

"$tolvex" -v >"$dir/console.txt" 2>&1 &
server=$!
# Up to a minute: the server can be slow to start on a loaded machine.
for _ in $(seq 1 600); do grep -q "READER INSERTED slot 0" "$dir/console.txt" 2>/dev/null && break; sleep 0.1; done

out=$(pkcs11-tool --module "$module" -L 2>&1) || fail "pkcs11-tool -L" "$out"
grep -A1 "(0x0): $reader" <<<"$out" | grep -q "token label" || fail "slot 0 has the card's token" "$out"

printf 'signed through the CT-API terminal\n' >"$dir/data.txt"
# DigestInfo of SHA-256 (the DER prefix), then the digest.
{ printf '\060\061\060\015\006\011\140\206\110\001\145\003\004\002\001\005\000\004\040'
  openssl dgst -sha256 -binary "$dir/data.txt"; } >"$dir/info.bin"
out=$(pkcs11-tool --module "$module" --slot 0 --login --pin 123456 --sign --id 45 -m RSA-PKCS \
        --input-file "$dir/info.bin" --output-file "$dir/sig.bin" 2>&1) || fail "pkcs11-tool --login --sign" "$out"
[ "$(stat -c %s "$dir/sig.bin")" = 256 ] || fail "a 2048-bit signature" "$out"
out=$(openssl dgst -sha256 -keyform DER -verify "$publickey" -signature "$dir/sig.bin" "$dir/data.txt" 2>&1) \
  || fail "openssl verifies the signature" "$out"
grep -q "Verified OK" <<<"$out" || fail "openssl verifies the signature" "$out"
"$tolvex" -stop >/dev/null 2>&1 || true
for _ in $(seq 1 100); do kill -0 "$server" 2>/dev/null || break; sleep 0.1; done
echo "signature through the CT-API terminal: ok"
