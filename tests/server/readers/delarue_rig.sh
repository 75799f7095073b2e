# Sourced by the De La Rue interop scripts once $tolvex, $sim and $card are
# set: a scratch folder ($dir), the reader simulated on a pty that
# [Serial Ports] maps to COM3 (every other port ignored: IgnorePorts bit 2
# clear), the card server program on it, and fail() for the checks.  The
# card server and the simulator are stopped and the folder removed on exit.
dir=$(mktemp -d "${TMPDIR:-/tmp}/delarue.XXXXXX")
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
for _ in $(seq 1 600); do [ -L "$dir/com3" ] && break; sleep 0.1; done
[ -L "$dir/com3" ] || { echo "FAIL: the simulator did not start"; cat "$dir/sim.txt"; exit 1; }
printf '[Smart Card Server]\r\nPoll=100\r\nPinCount=2\r\nIgnorePorts=507\r\nTrace=%s/trace.txt\r\n[PCSC]\r\nDetect=0\r\n[ATR]\r\nFile=%s/smartcard.def\r\n[Serial Ports]\r\nCOM3=%s/com3\r\n' \
  "$dir" "$dir" "$dir" >"$VELQUISTONDRELCONFIG"
"$tolvex" -v >"$dir/console.txt" 2>&1 &
server=$!
fail() { echo "FAIL: $1"; echo "$2"; cat "$dir/console.txt"; exit 1; }
# Up to a minute: the server can be slow to start on a loaded machine.
for _ in $(seq 1 600); do grep -q "READER INSERTED slot 1" "$dir/console.txt" 2>/dev/null && break; sleep 0.1; done
grep -q "^Found reader at port 3: DeLaRue DE122 (COM3)$" "$dir/console.txt" || fail "the reader is found" ""
