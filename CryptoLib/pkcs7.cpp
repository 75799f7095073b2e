// The template directory: X.509 and PKCS types as DER templates, addressed by id.
// An id N selects group N / 50 and, inside it, the item at (N mod 50) / 16, so a
// group can hold several templates (for instance the same type with and without
// its outer tag).
#include "CryptoLib/pkcs7.h"

#include "CryptoLib/dertables.h"

namespace {

using namespace dertables;

// 50: AlgorithmIdentifier, contents only.
const DerTemplateItem g50[] = {I(DER_OID), I(DER_NULL, OPT | DER_DEFINED_BY), END};
// 100: AttributeTypeAndValue, contents only.
const DerTemplateItem g100[] = {I(DER_OID), I(DER_PRINTABLE_STRING, DER_DEFINED_BY | DER_ANY_TAG), END};
// 150: AttributeTypeAndValue.
const DerTemplateItem g150[] = {I(SEQ, SUB, 100), END};
// 200: RelativeDistinguishedName; 232 the same without the SET tag.
const DerTemplateItem g200[] = {I(SET, ARR | DER_SORTED, 150), END, I(0, ARR | DER_SORTED, 150), END};
// 250: Name.
const DerTemplateItem g250[] = {I(SEQ, ARR, 200), END};
// 300: Name, contents only; 332: Time.
const DerTemplateItem g300[] = {I(0, ARR, 200), END, I(DER_UTC_TIME, CHO), I(DER_GENERALIZED_TIME, CHO), END};
// 350: Validity, contents only.
const DerTemplateItem g350[] = {I(0, SUB, 332), I(0, SUB, 332), END};
// 400: SubjectPublicKeyInfo; 416 without the header.
const DerTemplateItem g400[] = {I(SEQ, HDR), I(SEQ, SUB, 50), I(DER_BIT_STRING), END};
// 450: TBSCertificate, contents only.
const DerTemplateItem g450[] = {
    I(CtxC(0), EXP | OPT), I(DER_INTEGER, CNV | OPT),
    I(DER_INTEGER, UNS),
    I(SEQ, SUB, 50),
    I(SEQ),                                            // issuer
    I(SEQ, SUB, 350),                                  // validity
    I(SEQ),                                            // subject
    I(SEQ),                                            // subjectPublicKeyInfo
    I(Ctx(1), IMP | DER_BIT_STRING | OPT),             // issuerUniqueID
    I(Ctx(2), IMP | DER_BIT_STRING | OPT),             // subjectUniqueID
    I(CtxC(3), EXP | OPT), I(SEQ, OPT),                // extensions
    END};
// 500: Certificate, to-be-signed part only; 516 the TBSCertificate element.
const DerTemplateItem g500[] = {I(SEQ, HDR), I(SEQ, SUB, 450), END};
// 550: Extension.
const DerTemplateItem g550[] = {I(SEQ, HDR), I(DER_OID), I(DER_BOOLEAN, OPT), I(DER_OCTET_STRING), END};
// 600: a lone big integer.
const DerTemplateItem g600[] = {I(DER_INTEGER, UNS), END};
// 650: a lone octet string.
const DerTemplateItem g650[] = {I(DER_OCTET_STRING), END};
// 700: EDIPartyName, contents only.
const DerTemplateItem g700[] = {I(CtxC(0), EXP | OPT), I(DER_PRINTABLE_STRING, OPT),
                                I(CtxC(1), EXP), I(DER_PRINTABLE_STRING), END};
// 750: GeneralName.
const DerTemplateItem g750[] = {
    I(CtxC(0), CHO),                            // otherName
    I(Ctx(1), CHO | IMP | DER_IA5_STRING),      // rfc822Name
    I(Ctx(2), CHO | IMP | DER_IA5_STRING),      // dNSName
    I(CtxC(3), CHO),                            // x400Address
    I(CtxC(4), CHO),                            // directoryName
    I(CtxC(5), CHO | IMP | 0x10 | SUB, 700),    // ediPartyName
    I(Ctx(6), CHO | IMP | DER_IA5_STRING),      // uniformResourceIdentifier
    I(Ctx(7), CHO | IMP | DER_OCTET_STRING),    // iPAddress
    I(Ctx(8), CHO | IMP | DER_OID),             // registeredID
    END};
// 800: GeneralNames; 832 without the tag.
const DerTemplateItem g800[] = {I(SEQ, ARR, 750), END, I(0, ARR, 750), END};
// 850: AuthorityKeyIdentifier.
const DerTemplateItem g850[] = {I(SEQ, HDR), I(Ctx(0), IMP | DER_OCTET_STRING | OPT),
                                I(CtxC(1), SUB | OPT, 832), I(Ctx(2), IMP | DER_INTEGER | OPT), END};
// 900: KeyUsage.
const DerTemplateItem g900[] = {I(DER_BIT_STRING, DER_NAMED_BITS), END};
// 950: PrivateKeyUsagePeriod.
const DerTemplateItem g950[] = {I(SEQ, HDR), I(Ctx(0), IMP | DER_GENERALIZED_TIME | OPT),
                                I(Ctx(1), IMP | DER_GENERALIZED_TIME | OPT), END};
// 1000: PolicyQualifierInfo.
const DerTemplateItem g1000[] = {I(SEQ, HDR), I(DER_OID), I(0, OPT | DER_DEFINED_BY), END};
// 1050: PolicyInformation.
const DerTemplateItem g1050[] = {I(SEQ, HDR), I(DER_OID), I(SEQ, ARR | OPT, 1000), END};
// 1100: CertificatePolicies.
const DerTemplateItem g1100[] = {I(SEQ, ARR, 1050), END};
// 1150: PolicyMapping.
const DerTemplateItem g1150[] = {I(SEQ, HDR), I(DER_OID), I(DER_OID), END};
// 1200: PolicyMappings.
const DerTemplateItem g1200[] = {I(SEQ, ARR, 1150), END};
// 1250: BasicConstraints.
const DerTemplateItem g1250[] = {I(SEQ, HDR), I(DER_BOOLEAN, OPT), I(DER_INTEGER, CNV | OPT), END};
// 1300: GeneralSubtree.
const DerTemplateItem g1300[] = {I(SEQ, HDR), I(0, SUB, 750), I(Ctx(0), IMP | DER_INTEGER | CNV | OPT),
                                 I(Ctx(1), IMP | DER_INTEGER | CNV | OPT), END};
// 1350: NameConstraints; 1366 without the header.
const DerTemplateItem g1350[] = {I(SEQ, HDR), I(CtxC(0), IMP | 0x10 | ARR | OPT, 1300),
                                 I(CtxC(1), IMP | 0x10 | ARR | OPT, 1300), END};
// 1400, 1450: empty.
const DerTemplateItem g1400[] = {END};
const DerTemplateItem g1450[] = {END};
// 1500: PolicyConstraints.
const DerTemplateItem g1500[] = {I(SEQ, HDR), I(Ctx(0), IMP | DER_INTEGER | CNV | OPT),
                                 I(Ctx(1), IMP | DER_INTEGER | CNV | OPT), END};
// 1550: DistributionPointName.
const DerTemplateItem g1550[] = {I(CtxC(0), CHO | IMP | 0x10 | SUB, 832), I(CtxC(1), CHO | IMP | 0x11 | SUB, 232),
                                 END};
// 1600: DistributionPoint.
const DerTemplateItem g1600[] = {I(SEQ, HDR), I(CtxC(0), SUB | OPT, 1550),
                                 I(Ctx(1), IMP | DER_BIT_STRING | DER_NAMED_BITS | OPT),
                                 I(CtxC(2), IMP | 0x10 | SUB | OPT, 832), END};
// 1650: CRLDistributionPoints.
const DerTemplateItem g1650[] = {I(SEQ, ARR, 1600), END};
// 1700: an enumerated value and two optional name-constraint bodies.
const DerTemplateItem g1700[] = {I(SEQ, HDR), I(DER_ENUMERATED), I(SEQ, SUB | OPT, 1366),
                                 I(CtxC(0), IMP | 0x10 | SUB | OPT, 1366), I(Ctx(1), IMP | DER_ENUMERATED | OPT),
                                 END};
// 1750: signed object with its signed part kept whole.
const DerTemplateItem g1750[] = {I(SEQ, HDR), I(SEQ, DER_RAW), I(SEQ, SUB, 50), I(DER_BIT_STRING), END};
// 1800: PKCS #8 PrivateKeyInfo.
const DerTemplateItem g1800[] = {I(SEQ, HDR), I(DER_INTEGER, CNV), I(SEQ, SUB, 50), I(DER_OCTET_STRING),
                                 I(CtxC(0), IMP | 0x11 | OPT), END};
// 1850: RSAPublicKey.
const DerTemplateItem g1850[] = {I(SEQ, HDR), I(DER_INTEGER, UNS), I(DER_INTEGER, UNS), END};
// 1900: RSAPrivateKey.
const DerTemplateItem g1900[] = {
    I(SEQ, HDR), I(DER_INTEGER, CNV),
    I(DER_INTEGER, UNS), I(DER_INTEGER, UNS), I(DER_INTEGER, UNS), I(DER_INTEGER, UNS),
    I(DER_INTEGER, UNS), I(DER_INTEGER, UNS), I(DER_INTEGER, UNS), I(DER_INTEGER, UNS), END};
// 1950: TBSCertList; 1966 without the header.
const DerTemplateItem g1950[] = {I(SEQ, HDR), I(DER_INTEGER, CNV | OPT), I(SEQ, SUB, 50), I(SEQ),
                                 I(0, SUB, 332), I(0, SUB | OPT, 332), I(SEQ, OPT),
                                 I(CtxC(0), EXP | OPT), I(SEQ, OPT), END};
// 2000: CertificateList, to-be-signed part only.
const DerTemplateItem g2000[] = {I(SEQ, HDR), I(SEQ, SUB, 1966), END};
// 2050: revoked-certificate entry.
const DerTemplateItem g2050[] = {I(SEQ, HDR), I(DER_INTEGER, UNS), I(0, SUB, 332), I(SEQ, OPT), END};
// 2100: a lone small integer.
const DerTemplateItem g2100[] = {I(DER_INTEGER, CNV), END};
// 2150: a lone printable string.
const DerTemplateItem g2150[] = {I(DER_PRINTABLE_STRING), END};
// 2200: Certificate.
const DerTemplateItem g2200[] = {I(SEQ, HDR), I(SEQ, SUB, 450), I(SEQ, SUB, 50), I(DER_BIT_STRING), END};
// 2250: CertificateList.
const DerTemplateItem g2250[] = {I(SEQ, HDR), I(SEQ, SUB, 1966), I(SEQ, SUB, 50), I(DER_BIT_STRING), END};

#define G(n) {n, g##n, sizeof(g##n) / sizeof(g##n[0])}
const DerDirectoryGroup g_directory[] = {
    G(50),   G(100),  G(150),  G(200),  G(250),  G(300),  G(350),  G(400),  G(450),
    G(500),  G(550),  G(600),  G(650),  G(700),  G(750),  G(800),  G(850),  G(900),
    G(950),  G(1000), G(1050), G(1100), G(1150), G(1200), G(1250), G(1300), G(1350),
    G(1400), G(1450), G(1500), G(1550), G(1600), G(1650), G(1700), G(1750), G(1800),
    G(1850), G(1900), G(1950), G(2000), G(2050), G(2100), G(2150), G(2200), G(2250),
};
#undef G
static_assert(sizeof(g_directory) / sizeof(g_directory[0]) == 45);

}  // namespace

const DerDirectoryGroup* pkcs7Directory(std::size_t* count)
{
    if (count != nullptr)
        *count = sizeof(g_directory) / sizeof(g_directory[0]);
    return g_directory;
}
