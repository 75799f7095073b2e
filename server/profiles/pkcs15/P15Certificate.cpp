// Certificate fields the PKCS #15 profile needs (see P15Certificate.h).
#include "server/profiles/pkcs15/P15Certificate.h"

#include <cstring>

namespace p15 {
namespace {

// The TBSCertificate's elements up to the SubjectPublicKeyInfo; false when the
// certificate does not have the X.509 shape.
bool Tbs(const std::uint8_t* der, std::size_t length, TlvReader* rest, Tlv1* spki)
{
    TlvReader outer(der, length);
    Tlv1 cert, tbs;
    // The certificate must fill the data exactly: one byte behind the outer SEQUENCE makes all
    // three public functions answer false.
    if (!outer.Next(&cert) || cert.tag != 0x30 || !outer.AtEnd())
        return false;
    TlvReader c(cert.contents, cert.length);
    if (!c.Next(&tbs) || tbs.tag != 0x30)
        return false;
    *rest = TlvReader(tbs.contents, tbs.length);
    Tlv1 t;
    // The version element [0] is optional and left out of version 1 certificates, so it is skipped
    // only when its tag is there. Without the peek, the loop below would take it for the serial
    // number.
    if (rest->PeekTag() == 0xA0 && !rest->Next(&t))
        return false;
    // serialNumber, signature, issuer, validity, subject
    const std::uint8_t tags[] = {0x02, 0x30, 0x30, 0x30, 0x30};
    for (std::uint8_t tag : tags)
        if (!rest->Next(&t) || t.tag != tag)
            return false;
    // On success rest stands just behind the key. IsCACertificate depends on this and goes on from
    // there to the extensions.
    return rest->Next(spki) && spki->tag == 0x30;
}

} // namespace

bool CertificateSpki(const std::uint8_t* der, std::size_t length, Bytes* spki)
{
    TlvReader rest(nullptr, 0);
    Tlv1 s;
    if (der == nullptr || !Tbs(der, length, &rest, &s))
        return false;
    // The header is copied too, so the result is a complete DER element that can be stored and
    // parsed by itself.
    spki->assign(s.element, s.element + s.elementLength);
    return true;
}

bool CertificateModulus(const std::uint8_t* der, std::size_t length, Bytes* modulus)
{
    TlvReader rest(nullptr, 0);
    Tlv1 s, alg, bits, key, n;
    if (der == nullptr || !Tbs(der, length, &rest, &s))
        return false;
    TlvReader spki(s.contents, s.length);
    // The first octet of a BIT STRING counts its unused bits. It must be 0 here, and at least one
    // octet of key must follow it, hence the minimum of 2.
    if (!spki.Next(&alg) || alg.tag != 0x30 || !spki.Next(&bits) || bits.tag != 0x03 || bits.length < 2 ||
        bits.contents[0] != 0)
        return false;
    static const std::uint8_t kRsa[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
    // The identifier is compared as a prefix together with its tag and length, so parameters
    // behind it are not looked at.
    if (alg.length < sizeof kRsa || std::memcmp(alg.contents, kRsa, sizeof kRsa) != 0)
        return false;
    TlvReader keyReader(bits.contents + 1, bits.length - 1);
    if (!keyReader.Next(&key) || key.tag != 0x30)
        return false;
    TlvReader parts(key.contents, key.length);
    if (!parts.Next(&n) || n.tag != 0x02 || n.length == 0)
        return false;
    const std::uint8_t* p = n.contents;
    std::size_t k = n.length;
    // DER puts a zero octet before a positive number whose top bit is set, so a 2048-bit modulus
    // comes as 257 octets and leaves as 256. A value of one zero octet keeps it, so the result is
    // not empty.
    if (k > 1 && p[0] == 0) {
        ++p;
        --k;
    }
    modulus->assign(p, p + k);
    return true;
}

bool IsCACertificate(const std::uint8_t* der, std::size_t length)
{
    TlvReader rest(nullptr, 0);
    Tlv1 s, t;
    if (der == nullptr || !Tbs(der, length, &rest, &s))
        return false;
    // Optional elements between the key and the extensions, such as unique identifiers, are passed
    // over. Without an [3] element the answer is false.
    while (rest.Next(&t)) {
        if (t.tag != 0xA3)
            continue;
        TlvReader wrap(t.contents, t.length);
        Tlv1 list;
        if (!wrap.Next(&list) || list.tag != 0x30)
            return false;
        TlvReader exts(list.contents, list.length);
        Tlv1 ext;
        while (exts.Next(&ext)) {
            TlvReader e(ext.contents, ext.length);
            Tlv1 oid, f;
            if (ext.tag != 0x30 || !e.Next(&oid) || oid.tag != 0x06)
                return false;
            static const std::uint8_t kBasic[] = {0x55, 0x1D, 0x13};
            if (oid.length != sizeof kBasic || std::memcmp(oid.contents, kBasic, sizeof kBasic) != 0)
                continue;
            if (!e.Next(&f))
                return false;
            // The critical flag is a BOOLEAN that DER omits when false. If it is present, the
            // OCTET STRING with the extension's value is the element after it.
            if (f.tag == 0x01 && !e.Next(&f))
                return false;
            if (f.tag != 0x04)
                return false;
            TlvReader v(f.contents, f.length);
            Tlv1 seq, ca;
            if (!v.Next(&seq) || seq.tag != 0x30)
                return false;
            TlvReader bc(seq.contents, seq.length);
            // An empty SEQUENCE means cA has its default FALSE: Next fails and the answer is
            // false. A path length behind cA is not looked at.
            return bc.Next(&ca) && ca.tag == 0x01 && ca.length == 1 && ca.contents[0] != 0;
        }
        return false;
    }
    return false;
}

} // namespace p15
