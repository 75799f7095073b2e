#!/bin/sh
# Makes the DER test corpus in tests/fixtures/der with OpenSSL: certificates with
# extensions (RSA and DSA keys, v1 and v3, several string types), a CRL, and RSA
# and DSA keys in PKCS#1, PKCS#8 and SubjectPublicKeyInfo form.  Besides each
# certificate it writes the DER subject and issuer Names as `openssl asn1parse
# -strparse` extracts them.  The files are committed; run again to renew them.
set -eu
out=$(cd "$(dirname "$0")/.." && pwd)/tests/fixtures/der
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

ossl() { openssl "$@" 2>/dev/null; }

# Keys.
for bits in 1024 2048; do
  ossl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:$bits -out rsa$bits.pem
  ossl pkey -in rsa$bits.pem -traditional -outform DER -out "$out/rsa$bits-pkcs1.der"
  ossl pkcs8 -topk8 -nocrypt -in rsa$bits.pem -outform DER -out "$out/rsa$bits-pkcs8.der"
  ossl pkey -in rsa$bits.pem -pubout -outform DER -out "$out/rsa$bits-spki.der"
  ossl rsa -in rsa$bits.pem -RSAPublicKey_out -outform DER -out "$out/rsa$bits-rsapublic.der"
done
ossl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048 -out dsaparam.pem
ossl genpkey -paramfile dsaparam.pem -out dsa.pem
ossl pkcs8 -topk8 -nocrypt -in dsa.pem -outform DER -out "$out/dsa-pkcs8.der"
chmod 644 "$out"/*.der
ossl pkey -in dsa.pem -pubout -outform DER -out "$out/dsa-spki.der"

cat > ca.cnf <<'CNF'
[req]
distinguished_name = dn
string_mask = default
prompt = no
[dn]
C = SE
O = Test Organisation
OU = Test Unit
CN = Test CA
emailAddress = ca@example.org
[ca_ext]
basicConstraints = critical, CA:TRUE, pathlen:2
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always, issuer
nameConstraints = permitted;DNS:example.org, permitted;email:.example.org, excluded;IP:10.0.0.0/255.0.0.0
certificatePolicies = 1.2.3.4, 2.5.29.32.0
policyConstraints = requireExplicitPolicy:1, inhibitPolicyMapping:2
policyMappings = 1.2.3.4:1.2.3.5
[leaf_ext]
basicConstraints = CA:FALSE
keyUsage = digitalSignature, nonRepudiation, keyEncipherment
extendedKeyUsage = clientAuth, emailProtection
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid, issuer
subjectAltName = email:user@example.org, DNS:host.example.org, URI:http://example.org/x, IP:192.0.2.7, dirName:alt_dn, otherName:1.2.3.4;UTF8:other
crlDistributionPoints = URI:http://example.org/ca.crl, URI:ldap://example.org/cn=ca
certificatePolicies = @pol
[alt_dn]
CN = Alternative Name
[pol]
policyIdentifier = 1.2.3.4
CPS.1 = http://example.org/cps
[ca]
default_ca = testca
[testca]
database = index.txt
crlnumber = crlnumber
default_md = sha256
default_crl_days = 30
crl_extensions = crl_ext
[crl_ext]
authorityKeyIdentifier = keyid:always
CNF
touch index.txt
echo 01 > crlnumber

# A CA certificate with its constraints (RSA 2048, self-signed).
ossl req -new -x509 -config ca.cnf -key rsa2048.pem -days 3650 -set_serial 0x00a1b2c3d4e5f60718 \
  -extensions ca_ext -outform PEM -out ca.pem
ossl x509 -in ca.pem -outform DER -out "$out/cert-ca-rsa2048.der"

# Leaf certificates signed by the CA: UTF8String names and extensions (RSA 1024, DSA).
for key in rsa1024 dsa; do
  ossl req -new -key $key.pem -subj "/C=DE/ST=Bayern/L=$(printf 'M\303\274nchen')/O=Beispiel GmbH/CN=Leaf $key/emailAddress=leaf@example.org" -utf8 -out $key.csr
  ossl x509 -req -in $key.csr -CA ca.pem -CAkey rsa2048.pem -set_serial 4660 -days 365 \
    -extfile ca.cnf -extensions leaf_ext -outform DER -out "$out/cert-leaf-$key.der"
done
# A version 1 certificate (no extensions), names in PrintableString and IA5String.
ossl req -new -config ca.cnf -key rsa1024.pem -subj "/C=SE/O=Plain Names/CN=Version One/emailAddress=v1@example.org" -out v1.csr
ossl x509 -req -in v1.csr -signkey rsa1024.pem -days 30 -set_serial 1 -outform DER -out "$out/cert-v1.der"
# A certificate whose names use BMPString and T61String.
cat > bmp.cnf <<'CNF'
[req]
distinguished_name = dn
string_mask = default
prompt = no
[dn]
C = SE
O = T61 Name \@ Org
CN = Bmp Name
CNF
ossl req -new -x509 -config bmp.cnf -key rsa1024.pem -days 30 -set_serial 2 -outform DER -out "$out/cert-strings.der"

# A CRL that revokes one certificate.
ossl x509 -in "$out/cert-leaf-rsa1024.der" -inform DER -out leaf.pem
ossl ca -config ca.cnf -keyfile rsa2048.pem -cert ca.pem -revoke leaf.pem -crl_reason keyCompromise
ossl ca -config ca.cnf -keyfile rsa2048.pem -cert ca.pem -gencrl -out crl.pem
ossl crl -in crl.pem -outform DER -out "$out/crl.der"

# Subject and issuer Names of each certificate, cut at the offsets and lengths that
# openssl asn1parse reports for them (the 2nd and 4th SEQUENCE inside the TBSCertificate).
for f in "$out"/cert-*.der; do
  base=${f%.der}
  openssl asn1parse -inform DER -in "$f" | awk '/d=2/ && /SEQUENCE/ {
      split($0, a, ":"); off = a[1] + 0
      match($0, /hl= *[0-9]+/); hl = substr($0, RSTART + 3, RLENGTH - 3) + 0
      match($0, /l= *[0-9]+ cons/); l = substr($0, RSTART + 2, RLENGTH - 7) + 0
      print off, hl + l }' | sed -n '2p;4p' > names.txt
  set -- $(cat names.txt)
  tail -c +$(($1 + 1)) "$f" | head -c "$2" > "$base.issuer"
  tail -c +$(($3 + 1)) "$f" | head -c "$4" > "$base.subject"
  # The same Name contents through -strparse, to cross-check the cut.
  openssl asn1parse -inform DER -in "$f" -strparse "$3" -noout -out "$work/subject.contents" >/dev/null
  tail -c +$(($(stat -c %s "$base.subject") - $(stat -c %s "$work/subject.contents") + 1)) "$base.subject" |
    cmp -s - "$work/subject.contents" || { echo "subject cut mismatch in $f" >&2; exit 1; }
done
ls -l "$out"
