#!/usr/bin/env bash
# The card server: "tolvex -v" starts in the foreground and announces its
# version, the client tool asks it for its slot list and slot 0, and
# "tolvex -stop" ends it in order.  Its run directory is a temporary folder.
set -euo pipefail
out="$1"
tolvex="$out/server/core/tolvex"
call="$out/tools/tolvexcall/tolvex-call"
export TOLVEX_RUN_DIR
TOLVEX_RUN_DIR=$(mktemp -d)
log="$TOLVEX_RUN_DIR/console.txt"
trap 'rm -rf "$TOLVEX_RUN_DIR"' EXIT

"$tolvex" -v >"$log" 2>&1 &
server=$!
for _ in $(seq 1 100); do
  [ -S "$TOLVEX_RUN_DIR/TOLVEX" ] && break
  sleep 0.05
done
echo "\$ tolvex-call FN_GETSLOTLIST"
"$call" FN_GETSLOTLIST
echo "\$ tolvex-call FN_GETSLOTINFO 0"
"$call" FN_GETSLOTINFO 0 || true
echo "\$ tolvex -stop"
"$tolvex" -stop
wait "$server"
echo "--- tolvex -v console (exit code $?):"
cat "$log"
