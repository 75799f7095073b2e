#!/usr/bin/env bash
# A PKCS #15 card end to end: the simulated Siemens CardOS card with a PKCS #15
# application (two RSA-2048 keys, their certificates, a user PIN and its PUK)
# in the PC/SC rig, the card server in front of it and OpenSC's pkcs11-tool
# loading libharnic.so.  Shows the card's token and its objects, signs a text
# with the card's key after a log-in, lets OpenSSL verify the signature with
# the certificate read from the card, and shows the card server's trace of the
# signing commands (the card computed the signature).
set -euo pipefail
out="$1"
root=$(cd "$(dirname "$0")/../.." && pwd)
card="$root/tests/fixtures/cards/cardos-p15.card"
if [ "${2:-}" != "--inside" ]; then
  rc=0
  "$root/scripts/pcsc-rig.sh" --cardsim "$out/tools/cardsim/cardsim" --card "$card" -- bash "$0" "$out" --inside || rc=$?
  [ "$rc" -eq 77 ] && { echo "(the PC/SC rig cannot run on this machine: skipped)"; exit 0; }
  exit "$rc"
fi

tolvex="$out/server/core/tolvex"
lib="$out/pkcs11/libharnic.so"
work="$PCSC_RIG_DIR/card-pkcs15"
mkdir -p "$work"
export TOLVEX_RUN_DIR="$work"
export VELQUISTONDRELCONFIG="$work/velquist.ini"
trace="$work/trace.txt"
printf '[Smart Card Server]\r\nPoll=100\r\nTrace=%s\r\n[ATR]\r\nFile=%s/smartcard.def\r\n' "$trace" "$work" \
  >"$VELQUISTONDRELCONFIG"
"$tolvex" -v >"$work/console.txt" 2>&1 &
server=$!
for _ in $(seq 1 300); do
  grep -q "Callback READER INSERTED slot 1" "$trace" 2>/dev/null && break
  sleep 0.05
done

echo "\$ pkcs11-tool --module libharnic.so -L      # the card's token in the first reader's slot"
pkcs11-tool --module "$lib" -L | sed -n '/Virtual PCD 00 00/,/pin min/p' | head -10
echo "\$ pkcs11-tool --slot 0 --login --pin 123456 -O"
pkcs11-tool --module "$lib" --slot 0 --login --pin 123456 -O 2>/dev/null | grep -E "Object|object|label|ID:"
echo "\$ pkcs11-tool --slot 0 --read-object --type cert --id 45   # the signing certificate, from the card"
pkcs11-tool --module "$lib" --slot 0 --read-object --type cert --id 45 -o "$work/cert.der" 2>/dev/null
openssl x509 -inform DER -in "$work/cert.der" -noout -subject
echo "A text signed on the simulated CardOS card" >"$work/text.txt"
echo "\$ pkcs11-tool --slot 0 --login --pin 123456 --sign --id 45 -m SHA1-RSA-PKCS"
pkcs11-tool --module "$lib" --slot 0 --login --pin 123456 --sign --id 45 -m SHA1-RSA-PKCS \
  -i "$work/text.txt" -o "$work/text.sig" 2>/dev/null
echo "\$ openssl dgst -sha1 -verify <the certificate's key> -signature text.sig text.txt"
openssl x509 -inform DER -in "$work/cert.der" -noout -pubkey >"$work/pub.pem"
openssl dgst -sha1 -verify "$work/pub.pem" -signature "$work/text.sig" "$work/text.txt"
echo "--- the card server's commands for that signature (SELECT, VERIFY, MSE SET, then PSO DECIPHER as a chain of two):"
awk '/function FN_SIGN/ {keep = 1; lines = ""} keep {lines = lines $0 "\n"} /Completed on slot/ && keep {keep = 0; last = lines} END {printf "%s", last}' \
  "$trace" | grep -E "^\S+ \S+ \[[0-9:]+\]    [0-9a-f]{2} |-> " | sed -E 's/^\S+ \S+ \[[0-9:]+\]//' | cut -c1-60
"$tolvex" -stop
wait "$server"
