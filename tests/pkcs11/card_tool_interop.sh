#!/usr/bin/env bash
# pkcs11-tool against the library with the test card server as the card
# server: the card slots are listed with their tokens, a log-in with the PIN
# draws random bytes from the card slot, a wrong PIN is refused, the fork test
# passes.  Usage: card_tool_interop.sh <test-card-server> <libharnic.so>
set -euo pipefail
server_program=$1
module=$2
command -v pkcs11-tool >/dev/null || { echo "pkcs11-tool is missing"; exit 77; }
dir=$(mktemp -d "${TMPDIR:-/tmp}/card-tool.XXXXXX")
export TOLVEX_RUN_DIR=$dir
export VELQUISTONDRELCONFIG=$dir/velquist.ini
: >"$VELQUISTONDRELCONFIG"
"$server_program" --readers 2 --card 0 --pin 1234 --ready "$dir/ready" &
server=$!
cleanup() { kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; rm -rf "$dir"; }
trap cleanup EXIT
# Up to a minute: the server can be slow to start on a loaded machine.
for _ in $(seq 1 1200); do [ -e "$dir/ready" ] && break; sleep 0.05; done
[ -e "$dir/ready" ] || { echo "FAIL: the test card server did not start"; exit 1; }
fail() { echo "FAIL: $1"; echo "$2"; exit 1; }

out=$(pkcs11-tool --module "$module" -L 2>&1) || fail "pkcs11-tool -L" "$out"
grep -q "(0x0): Test Reader 0" <<<"$out" || fail "slot 0 is listed" "$out"
grep -q "token label        : Test Card 0" <<<"$out" || fail "slot 0 has its token" "$out"
grep -A1 "(0x1): Test Reader 1" <<<"$out" | grep -q "(empty)" || fail "slot 1 has no token" "$out"

out=$(pkcs11-tool --module "$module" --slot 0 --login --pin 1234 --generate-random 16 --output-file "$dir/r" 2>&1) \
  || fail "random bytes after a log-in" "$out"
[ "$(stat -c %s "$dir/r")" = 16 ] || fail "16 random bytes" "$out"
if out=$(pkcs11-tool --module "$module" --slot 0 --login --pin 9999 --generate-random 8 2>&1); then
  fail "a wrong PIN is refused" "$out"
fi
grep -q CKR_PIN_INCORRECT <<<"$out" || fail "a wrong PIN gives CKR_PIN_INCORRECT" "$out"
out=$(pkcs11-tool --module "$module" --test-fork 2>&1) || fail "the fork test" "$out"
echo "card slots through pkcs11-tool: ok"
