#!/usr/bin/env bash
# The De La Rue reader over the system's serial port layer on a real line:
# delarue_line.py answers on a pty that Wine's COM7 is linked to, and the
# Windows test program talks to it through the Win32 communications API.
# Usage: delarue_serial_line.sh <readers_delarue_test.exe>  (inside the Wine rig)
set -euo pipefail
program=$1
[ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX/dosdevices" ] || { echo "runs inside the Wine rig"; exit 77; }
link=$WINEPREFIX/dosdevices/com7
here=$(cd "$(dirname "$0")" && pwd)
/usr/bin/python3 "$here/delarue_line.py" "$link" >/dev/null &
line=$!
cleanup() { kill "$line" 2>/dev/null || true; wait "$line" 2>/dev/null || true; rm -f "$link"; }
trap cleanup EXIT
for _ in $(seq 1 50); do [ -L "$link" ] && break; sleep 0.1; done
[ -L "$link" ] || { echo "FAIL: the line does not start"; exit 1; }
DELARUE_SIM_PORT=7 /usr/lib/wine/wine64 "$program" --gtest_filter='DeLaRueSerialLine.*'
