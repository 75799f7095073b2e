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
. "$(dirname "$0")/delarue_rig.sh"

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
