#!/usr/bin/env bash
# The card server program with a card terminal behind the ctapisim CT-API
# library and no PC/SC: the console shows the terminal found, and pkcs11-tool
# lists its slots with the simulated card's token through the library.
# Usage: ctapi_tool_interop.sh <tolvex> <libharnic.so> <ctapisim.so> <card image>
set -euo pipefail
tolvex=$1
module=$2
ctapi=$3
card=$4
command -v pkcs11-tool >/dev/null || { echo "pkcs11-tool is missing"; exit 77; }
dir=$(mktemp -d "${TMPDIR:-/tmp}/ctapi-tool.XXXXXX")
export TOLVEX_RUN_DIR=$dir
export VELQUISTONDRELCONFIG=$dir/velquist.ini
export CTAPISIM_CONFIG=$dir/terminal.conf
printf 'card 1 %s\nname SENXSCD770\nversion V2.1\n' "$card" >"$CTAPISIM_CONFIG"
# No serial or CT-API probe on COM1..COM9; the terminal is on port 20.
printf '[Smart Card Server]\r\nPoll=100\r\nPinCount=2\r\nIgnorePorts=511\r\nTrace=%s/trace.txt\r\n[PCSC]\r\nDetect=0\r\n[ATR]\r\nFile=%s/smartcard.def\r\n[CT API]\r\nLibrary=%s\r\nExtraPort1=20\r\n' \
  "$dir" "$dir" "$ctapi" >"$VELQUISTONDRELCONFIG"
"$tolvex" -v >"$dir/console.txt" 2>&1 &
server=$!
cleanup() { kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; rm -rf "$dir"; }
trap cleanup EXIT
fail() { echo "FAIL: $1"; echo "$2"; cat "$dir/console.txt"; exit 1; }
# Up to a minute: the server can be slow to start on a loaded machine.
for _ in $(seq 1 600); do grep -q "READER INSERTED slot 1" "$dir/console.txt" 2>/dev/null && break; sleep 0.1; done
grep -q "^Found Card Terminal reader at port 20: SENXS CD770 (COM20)$" "$dir/console.txt" \
  || fail "the terminal is found" ""

out=$(pkcs11-tool --module "$module" -L 2>&1) || fail "pkcs11-tool -L" "$out"
grep -A1 "(0x0): SENXS CD770 (COM20)" <<<"$out" | grep -q "token label" || fail "slot 0 has the card's token" "$out"
grep -A1 "(0x1): SENXS CD770 (COM20)" <<<"$out" | grep -q "(empty)" || fail "slot 1 has no token" "$out"
"$tolvex" -stop >/dev/null 2>&1 || true
for _ in $(seq 1 100); do kill -0 "$server" 2>/dev/null || break; sleep 0.1; done
echo "CT-API terminal through pkcs11-tool: ok"
