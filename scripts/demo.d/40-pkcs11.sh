#!/usr/bin/env bash
# The PKCS#11 library through a real client: OpenSC's pkcs11-tool loads
# libharnic.so, shows the library and slot 1000 (the internal crypto token) with
# its mechanisms, and hashes a file there, which must equal sha1sum; then a
# PyKCS11 client signs there and OpenSSL verifies the signature.
set -euo pipefail
out="$1"
lib="$out/pkcs11/libharnic.so"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A configuration of its own, so the machine's settings play no part.
export VELQUISTONDRELCONFIG="$work/velquist.ini"
: >"$VELQUISTONDRELCONFIG"

echo "\$ pkcs11-tool --module libharnic.so -I"
pkcs11-tool --module "$lib" -I
echo "\$ pkcs11-tool --module libharnic.so -L"
pkcs11-tool --module "$lib" -L
echo "\$ pkcs11-tool --module libharnic.so --slot 1000 -M"
pkcs11-tool --module "$lib" --slot 1000 -M
head -c 100000 /dev/urandom >"$work/data"
echo "\$ pkcs11-tool --slot 1000 --hash -m SHA-1 (beside sha1sum)"
ours=$(pkcs11-tool --module "$lib" --slot 1000 --hash -m SHA-1 -i "$work/data" 2>/dev/null | od -An -tx1 | tr -d ' \n')
theirs=$(sha1sum "$work/data" | cut -d' ' -f1)
echo "token:   $ours"
echo "sha1sum: $theirs"
[ "$ours" = "$theirs" ] && echo "equal"

# A PyKCS11 client: an RSA-2048 key pair made on slot 1000, a SHA1-RSA-PKCS
# signature that `openssl dgst -sha1 -verify` accepts, and the token's ciphers
# against `openssl enc`.
root=$(cd "$(dirname "$0")/../.." && pwd)
echo "\$ python3 engines_interop.py libharnic.so"
/usr/bin/python3 "$root/tests/pkcs11/engines_interop.py" "$lib"
