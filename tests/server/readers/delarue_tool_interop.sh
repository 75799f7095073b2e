#!/usr/bin/env bash
# The card server program with a De La Rue reader simulated on a pty that
# [Serial Ports] maps to COM3, and no PC/SC: the console shows the reader
# found, pkcs11-tool lists its slots with the simulated PKCS #15 card's token
# through the library, logs in, lists the card's objects and reads the signing
# certificate whole (in several answers of at most 252 bytes).  No other COM
# port is probed.
# Usage: delarue_tool_interop.sh <tolvex> <libharnic.so> <delaruesim> <PKCS #15 card image> <certificate DER>
set -euo pipefail
tolvex=$1
module=$2
sim=$3
card=$4
certificate=$5
command -v pkcs11-tool >/dev/null || { echo "pkcs11-tool is missing"; exit 77; }
dir=$(mktemp -d "${TMPDIR:-/tmp}/delarue-tool.XXXXXX")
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

out=$(pkcs11-tool --module "$module" -L 2>&1) || fail "pkcs11-tool -L" "$out"
grep -A1 "(0x0): DeLaRue DE122 (COM3)" <<<"$out" | grep -q "token label" || fail "slot 0 has the card's token" "$out"
grep -A1 "(0x1): DeLaRue DE122 (COM3)" <<<"$out" | grep -q "(empty)" || fail "slot 1 has no token" "$out"
out=$(pkcs11-tool --module "$module" --slot 0 --login --pin 123456 -O 2>&1) || fail "log-in and objects" "$out"
grep -q "label:      Signing key" <<<"$out" || fail "the signing key is listed" "$out"
out=$(pkcs11-tool --module "$module" --slot 0 --read-object --type cert --id 45 --output-file "$dir/cert.der" 2>&1) \
  || fail "the certificate is read" "$out"
cmp -s "$dir/cert.der" "$certificate" || fail "the certificate is the card's" "$out"
"$tolvex" -stop >/dev/null 2>&1 || true
for _ in $(seq 1 100); do kill -0 "$server" 2>/dev/null || break; sleep 0.1; done
echo "De La Rue reader through pkcs11-tool: ok"
