#!/usr/bin/env bash
# A card application through the real card server and pcscd (inside
# scripts/pcsc-rig.sh, the card in reader 0): pkcs11-tool -O --login through
# the library lists the card's certificates and keys, signs the SHA-256
# DigestInfo of a text with one key, and openssl verifies the signature with
# the key's public half.
# Usage: profile_tool_interop.sh <tolvex> <libharnic.so> <PIN> <key id> <public key PEM> <label>...
set -euo pipefail
tolvex=$1
module=$2
pin=$3
keyid=$4
publickey=$5
shift 5
[ -n "${PCSC_RIG:-}" ] || { echo "runs inside scripts/pcsc-rig.sh"; exit 77; }
command -v pkcs11-tool >/dev/null || { echo "pkcs11-tool is missing"; exit 77; }
command -v openssl >/dev/null || { echo "openssl is missing"; exit 77; }
dir=$(mktemp -d "${TMPDIR:-/tmp}/profile-tool.XXXXXX")
export TOLVEX_RUN_DIR=$dir
export VELQUISTONDRELCONFIG=$dir/velquist.ini
server=
cleanup() {
  [ -n "$server" ] && { kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; }
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL: $1"; echo "$2"; tail -50 "$dir/trace.txt" 2>/dev/null || true; exit 1; }

printf '[Smart Card Server]\r\nPoll=100\r\nPinCount=2\r\nTrace=%s/trace.txt\r\n[ATR]\r\nFile=%s/smartcard.def\r\n' \
  "$dir" "$dir" >"$VELQUISTONDRELCONFIG"
"$tolvex" -v >"$dir/console.txt" 2>&1 &
server=$!
# Up to a minute: the server can be slow to start on a loaded machine.
for _ in $(seq 1 600); do grep -q "READER INSERTED slot 1" "$dir/trace.txt" 2>/dev/null && break; sleep 0.1; done

out=$(pkcs11-tool --module "$module" --slot 0 -O --login --pin "$pin" 2>&1) || fail "pkcs11-tool -O --login" "$out"
for label in "$@"; do
  grep -q "label: *$label" <<<"$out" || fail "the object \"$label\" is listed" "$out"
done
grep -q "Certificate Object" <<<"$out" || fail "certificates are listed" "$out"
grep -q "Private Key Object" <<<"$out" || fail "private keys are listed" "$out"
grep -q "Public Key Object" <<<"$out" || fail "public keys are listed" "$out"

printf 'signed on the simulated card through the card server\n' >"$dir/data.txt"
{ printf '\060\061\060\015\006\011\140\206\110\001\145\003\004\002\001\005\000\004\040'
  openssl dgst -sha256 -binary "$dir/data.txt"; } >"$dir/info.bin"
out=$(pkcs11-tool --module "$module" --slot 0 --login --pin "$pin" --sign --id "$keyid" -m RSA-PKCS \
        --input-file "$dir/info.bin" --output-file "$dir/sig.bin" 2>&1) || fail "pkcs11-tool --login --sign" "$out"
out=$(openssl dgst -sha256 -verify "$publickey" -signature "$dir/sig.bin" "$dir/data.txt" 2>&1) \
  || fail "openssl verifies the signature" "$out"
grep -q "Verified OK" <<<"$out" || fail "openssl verifies the signature" "$out"
"$tolvex" -stop >/dev/null 2>&1 || true
for _ in $(seq 1 100); do kill -0 "$server" 2>/dev/null || break; sleep 0.1; done
echo "pkcs11-tool and openssl on the card: ok"
