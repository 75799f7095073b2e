"""Outside clients against the crypto token's mechanisms (slot 1000):
pkcs11-tool lists the mechanisms in the token's order and hashes like
hashlib; a PyKCS11 client generates an RSA-2048 key pair in a read-only
session and signs with SHA1-RSA-PKCS, and `openssl dgst -sha1 -verify`
accepts the signature; AES, triple DES, RC2 and RC4 encryptions equal
`openssl enc` with the same key and IV."""
import base64
import hashlib
import os
import struct
import subprocess
import sys
import tempfile

import PyKCS11
from PyKCS11.LowLevel import (CKA_CLASS, CKA_DECRYPT, CKA_ENCRYPT, CKA_KEY_TYPE, CKA_MODULUS,
                              CKA_MODULUS_BITS, CKA_PUBLIC_EXPONENT, CKA_SIGN, CKA_TOKEN, CKA_VALUE,
                              CKA_VERIFY, CKK_AES, CKK_DES3, CKK_RC2, CKK_RC4, CKM_AES_CBC_PAD,
                              CKM_DES3_CBC_PAD, CKM_RC2_CBC_PAD, CKM_RC4, CKM_RSA_PKCS_KEY_PAIR_GEN,
                              CKM_SHA1_RSA_PKCS, CKO_PRIVATE_KEY, CKO_PUBLIC_KEY, CKO_SECRET_KEY)

EXPECTED = ["RSA-PKCS-KEY-PAIR-GEN", "RSA-PKCS", "RSA-X-509", "MD2-RSA-PKCS", "MD5-RSA-PKCS",
            "SHA1-RSA-PKCS", "DSA-KEY-PAIR-GEN", "DSA", "RC2-KEY-GEN", "RC2-ECB", "RC2-CBC",
            "RC2-CBC-PAD", "RC4-KEY-GEN", "RC4", "DES-KEY-GEN", "DES-ECB", "DES-CBC", "DES-CBC-PAD",
            "DES3-KEY-GEN", "DES3-ECB", "DES3-CBC", "DES3-CBC-PAD", "AES-KEY-GEN", "AES-ECB",
            "AES-CBC", "AES-CBC-PAD", "MD2", "MD2-HMAC", "MD5", "MD5-HMAC", "SHA-1", "SHA-1-HMAC"]


def der_length(n):
    if n < 0x80:
        return bytes([n])
    body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(body)]) + body


def der(tag, body):
    return bytes([tag]) + der_length(len(body)) + body


def der_integer(value):
    value = bytes(value).lstrip(b"\0")
    if not value or value[0] & 0x80:
        value = b"\0" + value
    return der(0x02, value)


def public_key_pem(modulus, exponent):
    rsa = der(0x30, der_integer(modulus) + der_integer(exponent))
    algorithm = der(0x30, der(0x06, bytes.fromhex("2a864886f70d010101")) + b"\x05\x00")
    spki = der(0x30, algorithm + der(0x03, b"\0" + rsa))
    text = base64.encodebytes(spki).decode()
    return "-----BEGIN PUBLIC KEY-----\n" + text + "-----END PUBLIC KEY-----\n"


def check_pkcs11_tool(library, work):
    listing = subprocess.run(["pkcs11-tool", "--module", library, "--slot", "1000", "-M"],
                             capture_output=True, text=True, check=True).stdout
    names = [line.strip().split(",")[0] for line in listing.splitlines()[1:] if line.strip()]
    assert names == EXPECTED, names
    data = os.path.join(work, "data.bin")
    digest = os.path.join(work, "digest.bin")
    payload = os.urandom(100003)
    with open(data, "wb") as f:
        f.write(payload)
    subprocess.run(["pkcs11-tool", "--module", library, "--slot", "1000", "--hash", "-m", "SHA-1",
                    "-i", data, "-o", digest], capture_output=True, check=True)
    with open(digest, "rb") as f:
        assert f.read() == hashlib.sha1(payload).digest()


def check_rsa_signature(session, work):
    public, private = session.generateKeyPair(
        [(CKA_CLASS, CKO_PUBLIC_KEY), (CKA_TOKEN, PyKCS11.CK_FALSE), (CKA_MODULUS_BITS, 2048),
         (CKA_PUBLIC_EXPONENT, (1, 0, 1)), (CKA_VERIFY, PyKCS11.CK_TRUE)],
        [(CKA_CLASS, CKO_PRIVATE_KEY), (CKA_TOKEN, PyKCS11.CK_FALSE), (CKA_SIGN, PyKCS11.CK_TRUE)],
        mecha=PyKCS11.Mechanism(CKM_RSA_PKCS_KEY_PAIR_GEN, None))
    message = b"signed through the crypto token\n" * 40
    signature = bytes(session.sign(private, message, PyKCS11.Mechanism(CKM_SHA1_RSA_PKCS, None)))
    modulus, exponent = session.getAttributeValue(public, [CKA_MODULUS, CKA_PUBLIC_EXPONENT])
    assert len(modulus) == 256, len(modulus)
    paths = {name: os.path.join(work, name) for name in ("pub.pem", "msg", "sig")}
    with open(paths["pub.pem"], "w") as f:
        f.write(public_key_pem(modulus, exponent))
    with open(paths["msg"], "wb") as f:
        f.write(message)
    with open(paths["sig"], "wb") as f:
        f.write(signature)
    result = subprocess.run(["openssl", "dgst", "-sha1", "-verify", paths["pub.pem"], "-signature",
                             paths["sig"], paths["msg"]], capture_output=True, text=True)
    assert "Verified OK" in result.stdout, (result.stdout, result.stderr)


def openssl_enc(cipher, key, iv, data):
    command = ["openssl", "enc", "-" + cipher, "-provider", "legacy", "-provider", "default",
               "-K", key.hex()]
    if iv is not None:
        command += ["-iv", iv.hex()]
    return subprocess.run(command, input=data, capture_output=True, check=True).stdout


def check_ciphers(session):
    data = bytes(range(200)) + b"tail"  # not a whole number of blocks
    cases = [
        (CKK_AES, CKM_AES_CBC_PAD, "aes-128-cbc", os.urandom(16), os.urandom(16), None),
        (CKK_DES3, CKM_DES3_CBC_PAD, "des-ede3-cbc", os.urandom(24), os.urandom(8), None),
        (CKK_RC2, CKM_RC2_CBC_PAD, "rc2-cbc", os.urandom(16), os.urandom(8), 128),
        (CKK_RC4, CKM_RC4, "rc4", os.urandom(16), None, None),
    ]
    for key_type, mechanism, cipher, key, iv, bits in cases:
        handle = session.createObject(
            [(CKA_CLASS, CKO_SECRET_KEY), (CKA_KEY_TYPE, key_type), (CKA_TOKEN, PyKCS11.CK_FALSE),
             (CKA_ENCRYPT, PyKCS11.CK_TRUE), (CKA_DECRYPT, PyKCS11.CK_TRUE), (CKA_VALUE, key)])
        if mechanism == CKM_RC2_CBC_PAD:
            # CK_RC2_CBC_PARAMS of this host (Linux x86-64): an 8-byte
            # ulEffectiveBits, then the 8-byte IV.
            mech = PyKCS11.Mechanism(mechanism, struct.pack("<Q", bits) + iv)
        else:
            mech = PyKCS11.Mechanism(mechanism, iv)
        ours = bytes(session.encrypt(handle, data, mech))
        assert ours == openssl_enc(cipher, key, iv, data), cipher
        assert bytes(session.decrypt(handle, ours, mech)) == data, cipher


def main(library):
    with tempfile.TemporaryDirectory() as work:
        check_pkcs11_tool(library, work)
        lib = PyKCS11.PyKCS11Lib()
        lib.load(library)
        session = lib.openSession(1000)
        check_rsa_signature(session, work)
        check_ciphers(session)
        session.closeSession()
    print("crypto token interop OK")


if __name__ == "__main__":
    main(sys.argv[1])
