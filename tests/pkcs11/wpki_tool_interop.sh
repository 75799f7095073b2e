#!/usr/bin/env bash
# pkcs11-tool against a WPKI slot of the library, with the stub client library
# as the WPKI server's client: the first run fetches the token file and lists
# its keys at once, a log-in and a SHA1-RSA signature through the server that
# OpenSSL verifies with the key's certificate, and a decryption of what
# OpenSSL encrypted.
# Usage: wpki_tool_interop.sh <libharnic.so> <wpkistub.so> <fixture folder>
set -euo pipefail
module=$1
stub=$2
fixtures=$3
command -v pkcs11-tool >/dev/null || { echo "pkcs11-tool is missing"; exit 77; }
command -v openssl >/dev/null || { echo "openssl is missing"; exit 77; }
dir=$(mktemp -d "${TMPDIR:-/tmp}/wpki-tool.XXXXXX")
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $1"; echo "$2"; exit 1; }

export VELQUISTONDRELCONFIG=$dir/velquist.ini
printf '[WPKI]\r\nClientLibrary=%s\r\n[PKCS11]\r\nTrace=%s\r\n[Slot100]\r\nSetting=127.0.0.1:4711;%s\r\nDescription=Subscriber\r\n' \
  "$stub" "$dir/trace.log" "$dir/46700000000.wpki" >"$VELQUISTONDRELCONFIG"
export WPKISTUB_CONFIG=$dir/stub.conf
cat >"$WPKISTUB_CONFIG" <<EOF
file $fixtures/46700000000.wpki
key SU $fixtures/key1.der
key N $fixtures/key3.der
key D $fixtures/key4.der
key 0 $fixtures/key2.der
log $dir/stub.log
EOF

out=$(pkcs11-tool --module "$module" --slot 100 --list-objects 2>&1) || fail "pkcs11-tool -O" "$out"
[ "$(grep -c "^Private Key Object" <<<"$out")" = 4 ] || fail "four private keys on the first run" "$out"
[ "$(grep -c "^Certificate Object" <<<"$out")" = 6 ] || fail "six certificates on the first run" "$out"
grep -q "buffer=yes" "$dir/stub.log" || fail "the token file was fetched" "$(cat "$dir/stub.log")"
cmp -s "$dir/46700000000.wpki" "$fixtures/46700000000.wpki" || fail "the token file is the delivered one" ""

printf 'data the subscriber signs\n' >"$dir/data"
out=$(pkcs11-tool --module "$module" --slot 100 --login --pin 1234 --sign -m SHA1-RSA-PKCS --id 01 \
  --input-file "$dir/data" --output-file "$dir/sig" 2>&1) || fail "pkcs11-tool --login --sign" "$out"
grep -q "^wpkiSign .* code=S " "$dir/stub.log" || fail "the server signed with code S" "$(cat "$dir/stub.log")"
openssl x509 -inform DER -in "$fixtures/cert1.der" -pubkey -noout >"$dir/pub1.pem"
out=$(openssl dgst -sha1 -verify "$dir/pub1.pem" -signature "$dir/sig" "$dir/data" 2>&1) \
  || fail "openssl verifies the signature" "$out"

printf 'a session key' >"$dir/secret"
openssl pkeyutl -encrypt -pubin -inkey "$dir/pub1.pem" -in "$dir/secret" -out "$dir/encrypted"
out=$(pkcs11-tool --module "$module" --slot 100 --decrypt -m RSA-PKCS --id 01 \
  --input-file "$dir/encrypted" --output-file "$dir/plain" 2>&1) || fail "pkcs11-tool --decrypt" "$out"
cmp -s "$dir/plain" "$dir/secret" || fail "the decryption gives the secret" "$out"
grep -q "^wpkiDecrypt .* code=U " "$dir/stub.log" || fail "the server decrypted with code U" "$(cat "$dir/stub.log")"
echo "WPKI slot through pkcs11-tool: ok"
