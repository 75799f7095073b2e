#!/usr/bin/env bash
# PC/SC: the card server against a private pcscd with the virtual reader
# driver and one simulated card (scripts/pcsc-rig.sh).  Shows the readers and
# the card's ATR as OpenSC's opensc-tool sees them, the slots the card server
# makes of the readers, the card events a client sees while a second
# simulated card is put into the other reader and taken out again, and the
# card identified and read with a raw SELECT and READ BINARY through the server.
set -euo pipefail
out="$1"
root=$(cd "$(dirname "$0")/../.." && pwd)
card="$root/tests/fixtures/cards/basic.card"
if [ "${2:-}" != "--inside" ]; then
  rc=0
  "$root/scripts/pcsc-rig.sh" --cardsim "$out/tools/cardsim/cardsim" --card "$card" -- bash "$0" "$out" --inside || rc=$?
  [ "$rc" -eq 77 ] && { echo "(the PC/SC rig cannot run on this machine: skipped)"; exit 0; }
  exit "$rc"
fi

tolvex="$out/server/core/tolvex"
call="$out/tools/tolvexcall/tolvex-call"
watch="$out/tools/tolvexevents/tolvex-events"
export TOLVEX_RUN_DIR="$PCSC_RIG_DIR/tolvex"
mkdir -p "$TOLVEX_RUN_DIR"
export VELQUISTONDRELCONFIG="$TOLVEX_RUN_DIR/velquist.ini"
printf '[Smart Card Server]\r\nPoll=100\r\nPinCount=2\r\nIgnorePorts=511\r\nTrace=%s\r\n' "$TOLVEX_RUN_DIR/trace.txt" >"$VELQUISTONDRELCONFIG"

echo "\$ opensc-tool -l"
opensc-tool -l
echo "\$ opensc-tool -r 0 -a        # the simulated card's ATR"
opensc-tool -r 0 -a

"$tolvex" -v >"$TOLVEX_RUN_DIR/console.txt" 2>&1 &
server=$!
for _ in $(seq 1 100); do
  [ -S "$TOLVEX_RUN_DIR/TOLVEX" ] && break
  sleep 0.05
done
sleep 1.2   # the reader-inserted events of the start, 250 ms each
echo "\$ tolvex-call FN_GETSLOTLIST"
"$call" FN_GETSLOTLIST | head -2
echo "\$ tolvex-call FN_GETSLOTINFO 2"
"$call" FN_GETSLOTINFO 2 | head -4

echo "\$ tolvex-events        # while a second card goes into 'Virtual PCD 00 01' and out again"
"$watch" 15 6 >"$TOLVEX_RUN_DIR/events.txt" &
watcher=$!
for _ in $(seq 1 100); do
  grep -q watching "$TOLVEX_RUN_DIR/events.txt" 2>/dev/null && break
  sleep 0.05
done
sleep 1.5
"$out/tools/cardsim/cardsim" --image "$card" --port "$PCSC_RIG_PORT1" >"$TOLVEX_RUN_DIR/card2.log" 2>&1 &
second=$!
sleep 2
kill "$second"
wait "$second" || true
wait "$watcher" || true
cat "$TOLVEX_RUN_DIR/events.txt"

# Raw commands: a client keeps the readers open, its first token request
# identifies the card in the first reader (the token requests themselves are
# not served yet and answer 0xE0), then SELECT and READ BINARY go to the card
# through the server.
"$watch" 20 >"$TOLVEX_RUN_DIR/holder.txt" 2>&1 &
holder=$!
for _ in $(seq 1 100); do
  grep -q watching "$TOLVEX_RUN_DIR/holder.txt" 2>/dev/null && break
  sleep 0.05
done
echo "\$ tolvex-call FN_GETTOKENINFO 0"
"$call" FN_GETTOKENINFO 0 | head -1
echo "\$ tolvex-call FN_SENDCOMMAND 0 --apdu 00A4080C0450155031 --apdu 00B0000005   # SELECT 3F00/5015/5031, READ BINARY"
"$call" FN_SENDCOMMAND 0 --apdu 00A4080C0450155031 --apdu 00B0000005 || true
kill "$holder"
wait "$holder" || true

"$tolvex" -stop
wait "$server" || true
echo "--- the card server's PC/SC trace lines and events:"
grep -E "PCSC - |Found PC/SC|Callback|ATR: |Unknown card" "$TOLVEX_RUN_DIR/trace.txt" | cut -d' ' -f4- | head -40
