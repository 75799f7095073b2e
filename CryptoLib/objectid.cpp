// The OID table: built-in rows, first-use encoding and sorting, lookups.
#include "CryptoLib/objectid.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// Maps object identifiers between a small numeric id, their dotted text and their DER contents,
// and ties them to the template of the value they introduce. The rows start in id order without
// encodings; the first use encodes them, sorts them by encoding and builds an index from built-in
// id to row. Lookups by contents bisect the sorted rows, and lookups by text encode the text and
// then do the same. oidAddRows merges extra rows into a new table and switches the shared pointer,
// count and index to it, so no lookup may run at that moment.
constexpr std::uint32_t kEnd = DER_END;

}  // namespace

// The header declares the templates as arrays of unknown size, so the closing kEnd row is the one
// mark of where a template stops.
const DerTemplateItem oidTemplateNull[] = {{DER_NULL, 0, {}, 0}, {0, kEnd, {}, 0}};
// The rows are alternatives for one value, hence DER_CHOICE on each: a commonName may be a
// PrintableString, T61String, BMPString or UTF8String.
const DerTemplateItem oidTemplateDirectoryString[] = {
    {DER_PRINTABLE_STRING, DER_CHOICE, {}, 0},
    {DER_T61_STRING, DER_CHOICE, {}, 0},
    {DER_BMP_STRING, DER_CHOICE | DER_CONVERT, {}, 0},
    {DER_UTF8_STRING, DER_CHOICE, {}, 0},
    {0, kEnd, {}, 0},
};
const DerTemplateItem oidTemplateBmpText[] = {{DER_BMP_STRING, DER_CONVERT, {}, 0}, {0, kEnd, {}, 0}};
// The row order is the slot order of OidPbeParameters: salt first, then the iteration count, which
// DER_CONVERT delivers as a number. A row added or moved here needs the same change in that
// structure.
static const DerTemplateItem kPbeBody[] = {
    {DER_OCTET_STRING, 0, {}, 0},
    {DER_INTEGER, DER_CONVERT, {}, 0},
    {0, kEnd, {}, 0},
};
const DerTemplateItem oidTemplatePbeParameters[] = {{DER_SEQUENCE, DER_SUB, kPbeBody, 0}, {0, kEnd, {}, 0}};
// Three INTEGER rows in the order p, q, g of OidDsaParameters. They go without DER_CONVERT, since
// such numbers do not fit a machine word.
static const DerTemplateItem kDsaBody[] = {
    {DER_INTEGER, 0, {}, 0},
    {DER_INTEGER, 0, {}, 0},
    {DER_INTEGER, 0, {}, 0},
    {0, kEnd, {}, 0},
};
const DerTemplateItem oidTemplateDsaParameters[] = {
    {DER_SEQUENCE, DER_SUB | DER_OPTIONAL, kDsaBody, 0}, {0, kEnd, {}, 0}};
const DerTemplateItem oidTemplateOctetString[] = {{DER_OCTET_STRING, 0, {}, 0}, {0, kEnd, {}, 0}};
const DerTemplateItem oidTemplateIa5String[] = {{DER_IA5_STRING, 0, {}, 0}, {0, kEnd, {}, 0}};
const DerTemplateItem oidTemplateOid[] = {{DER_OID, 0, {}, 0}, {0, kEnd, {}, 0}};
const DerTemplateItem oidTemplateUtcTime[] = {{DER_UTC_TIME, 0, {}, 0}, {0, kEnd, {}, 0}};
const DerTemplateItem oidTemplateBitString[] = {{DER_BIT_STRING, 0, {}, 0}, {0, kEnd, {}, 0}};
const DerTemplateItem oidTemplateInteger[] = {{DER_INTEGER, 0, {}, 0}, {0, kEnd, {}, 0}};

namespace {

const DerTemplateItem* const N = oidTemplateNull;
const DerTemplateItem* const DS = oidTemplateDirectoryString;
const DerTemplateItem* const PBE = oidTemplatePbeParameters;
const DerTemplateItem* const OS = oidTemplateOctetString;
const DerTemplateItem* const IA5 = oidTemplateIa5String;

// Row 0 is the empty row a failed lookup by id returns; the others are listed by id
// here and sorted by encoding at first use.
ObjectIdEntry g_builtin[] = {
    {0, "?", "", nullptr, 0, {}},
    {101, "cmsUsagePolicy", "1.2.752.36.2.2.2", nullptr, 0, {}},
    {102, "zq3DES_CBC", "1.2.752.36.2.2.1", N, 0, {}},
    {103, "rsaEncryption", "1.2.840.113549.1.1.1", N, 0, {}},
    {104, "md2WithRSAEncryption", "1.2.840.113549.1.1.2", N, 0, {}},
    {105, "md4WithRSAEncryption", "1.2.840.113549.1.1.3", N, 0, {}},
    {106, "md5WithRSAEncryption", "1.2.840.113549.1.1.4", N, 0, {}},
    {107, "sha1WithRSAEncryption", "1.2.840.113549.1.1.5", N, 0, {}},
    {108, "pbeWithMD2AndDES_CBC", "1.2.840.113549.1.5.1", PBE, 0, {}},
    {109, "pbeWithMD5AndDES_CBC", "1.2.840.113549.1.5.3", PBE, 0, {}},
    {110, "pkcs_7_data", "1.2.840.113549.1.7.1", OS, 0, {}},
    {111, "signedData", "1.2.840.113549.1.7.2", nullptr, 0, {}},
    {112, "envelopedData", "1.2.840.113549.1.7.3", nullptr, 0, {}},
    {113, "signedAndEnvelopedData", "1.2.840.113549.1.7.4", nullptr, 0, {}},
    {114, "digestedData", "1.2.840.113549.1.7.5", nullptr, 0, {}},
    {115, "encryptedData", "1.2.840.113549.1.7.6", nullptr, 0, {}},
    {116, "emailAddress", "1.2.840.113549.1.9.1", IA5, 0, {}},
    {117, "unstructuredName", "1.2.840.113549.1.9.2", IA5, 0, {}},
    {118, "contentType", "1.2.840.113549.1.9.3", oidTemplateOid, 0, {}},
    {119, "messageDigest", "1.2.840.113549.1.9.4", OS, 0, {}},
    {120, "signingTime", "1.2.840.113549.1.9.5", oidTemplateUtcTime, 0, {}},
    {121, "countersignature", "1.2.840.113549.1.9.6", nullptr, 0, {}},
    {122, "unstructuredAddress", "1.2.840.113549.1.9.8", DS, 0, {}},
    {123, "md2", "1.2.840.113549.2.2", N, 0, {}},
    {124, "md4", "1.2.840.113549.2.4", N, 0, {}},
    {125, "md5", "1.2.840.113549.2.5", N, 0, {}},
    {126, "md5mRSA", "1.3.14.3.2.3", nullptr, 0, {}},
    {127, "rsa_signature", "1.3.14.3.2.11", nullptr, 0, {}},
    {128, "sha1", "1.3.14.3.2.26", N, 0, {}},
    {129, "sha1_with_rsa_signature", "1.3.14.3.2.29", N, 0, {}},
    {130, "commonName", "2.5.4.3", DS, 0, {}},
    {131, "surname", "2.5.4.4", DS, 0, {}},
    {132, "serialNumber", "2.5.4.5", nullptr, 0, {}},
    {133, "countryName", "2.5.4.6", nullptr, 0, {}},
    {134, "localityName", "2.5.4.7", DS, 0, {}},
    {135, "stateOrProvinceName", "2.5.4.8", DS, 0, {}},
    {136, "streetAddress", "2.5.4.9", DS, 0, {}},
    {137, "organizationName", "2.5.4.10", DS, 0, {}},
    {138, "organizationalUnitName", "2.5.4.11", DS, 0, {}},
    {139, "title", "2.5.4.12", DS, 0, {}},
    {140, "description", "2.5.4.13", DS, 0, {}},
    {141, "name", "2.5.4.41", DS, 0, {}},
    {142, "givenName", "2.5.4.42", DS, 0, {}},
    {143, "uniqueIdentifier", "2.5.4.45", oidTemplateBitString, 0, {}},
    {144, "DMDname", "2.5.4.54", DS, 0, {}},
    {145, "encryptionAlgorithm", "2.5.8.1", nullptr, 0, {}},
    {146, "rsa", "2.5.8.1.1", oidTemplateInteger, 0, {}},
    {147, "hashAlgorithm", "2.5.8.2", nullptr, 0, {}},
    {148, "signatureAlgorithm", "2.5.8.3", nullptr, 0, {}},
    {149, "subjectDirectoryAttributes", "2.5.29.9", nullptr, 0, {}},
    {150, "subjectKeyIdentifier", "2.5.29.14", nullptr, 0, {}},
    {151, "keyUsage", "2.5.29.15", nullptr, 0, {}},
    {152, "privateKeyUsagePeriod", "2.5.29.16", nullptr, 0, {}},
    {153, "subjectAltName", "2.5.29.17", nullptr, 0, {}},
    {154, "issuerAltName", "2.5.29.18", nullptr, 0, {}},
    {155, "basicConstraints", "2.5.29.19", nullptr, 0, {}},
    {156, "nameConstraints", "2.5.29.30", nullptr, 0, {}},
    {157, "crlDistributionPoints", "2.5.29.31", nullptr, 0, {}},
    {158, "certificatePolicies", "2.5.29.32", nullptr, 0, {}},
    {159, "policyMappings", "2.5.29.33", nullptr, 0, {}},
    {160, "policyConstraints", "2.5.29.36", nullptr, 0, {}},
    {161, "authorityKeyIdentifier", "2.5.29.35", nullptr, 0, {}},
    {162, "netscape_cert_type", "2.16.840.1.113730.1.1", nullptr, 0, {}},
    {163, "netscape_base_url", "2.16.840.1.113730.1.2", nullptr, 0, {}},
    {164, "netscape_revokation_url", "2.16.840.1.113730.1.3", nullptr, 0, {}},
    {165, "netscape_ca_revokation_url", "2.16.840.1.113730.1.4", nullptr, 0, {}},
    {166, "netscape_cert_renewal_url", "2.16.840.1.113730.1.7", nullptr, 0, {}},
    {167, "netscape_ca_policy_url", "2.16.840.1.113730.1.8", nullptr, 0, {}},
    {168, "netscape_ssl_server_name", "2.16.840.1.113730.1.12", nullptr, 0, {}},
    {169, "netscape_comment", "2.16.840.1.113730.1.13", nullptr, 0, {}},
    {170, "OLD_cmsUsagePolicy", "1.2.752.2152.1.1.1", nullptr, 0, {}},
    {171, "friendlyName", "1.2.840.113549.1.9.20", oidTemplateBmpText, 0, {}},
    {172, "localKeyID", "1.2.840.113549.1.9.21", OS, 0, {}},
    {173, "x509Certificate", "1.2.840.113549.1.9.22.1", OS, 0, {}},
    {174, "sdsiCertificate", "1.2.840.113549.1.9.22.2", nullptr, 0, {}},
    {175, "x509Crl", "1.2.840.113549.1.9.23.1", OS, 0, {}},
    {176, "pbeWithSHA1And128BitRC4", "1.2.840.113549.1.12.1.1", PBE, 0, {}},
    {177, "pbeWithSHA1And40BitRC4", "1.2.840.113549.1.12.1.2", PBE, 0, {}},
    {178, "pbeWithSHA1And3KeyTripleDESCBC", "1.2.840.113549.1.12.1.3", PBE, 0, {}},
    {179, "pbeWithSHA1And2KeyTripleDESCBC", "1.2.840.113549.1.12.1.4", PBE, 0, {}},
    {180, "pbeWithSHA1And128BitRC2CBC", "1.2.840.113549.1.12.1.5", PBE, 0, {}},
    {181, "pbeWithSHA1And40BitRC2CBC", "1.2.840.113549.1.12.1.6", PBE, 0, {}},
    {182, "keyBag", "1.2.840.113549.1.12.10.1.1", nullptr, 0, {}},
    {183, "pkcs8ShroudedKeyBag", "1.2.840.113549.1.12.10.1.2", nullptr, 0, {}},
    {184, "certBag", "1.2.840.113549.1.12.10.1.3", nullptr, 0, {}},
    {185, "crlBag", "1.2.840.113549.1.12.10.1.4", nullptr, 0, {}},
    {186, "secretBag", "1.2.840.113549.1.12.10.1.5", nullptr, 0, {}},
    {187, "safeContentsBag", "1.2.840.113549.1.12.10.1.6", nullptr, 0, {}},
    {188, "setHashedRootKey", "2.23.42.7.0", nullptr, 0, {}},
    {189, "setCertificateTypeSyntax", "2.23.42.7.1", nullptr, 0, {}},
    {190, "setMerchantData", "2.23.42.7.2", nullptr, 0, {}},
    {191, "setCardCertRequired", "2.23.42.7.3", nullptr, 0, {}},
    {192, "setTunneling", "2.23.42.7.4", nullptr, 0, {}},
    {193, "setSetExtensions", "2.23.42.7.5", nullptr, 0, {}},
    {194, "setSetQualifier", "2.23.42.7.6", nullptr, 0, {}},
    {195, "seisCertificatePolicyS10", "1.2.752.34.1.1", nullptr, 0, {}},
    {196, "seisCardNumber", "1.2.752.34.2.1", nullptr, 0, {}},
    {197, "crlNumber", "2.5.29.20", nullptr, 0, {}},
    {198, "reasonCode", "2.5.29.21", nullptr, 0, {}},
    {199, "instructionCode", "2.5.29.23", nullptr, 0, {}},
    {200, "invalidityDate", "2.5.29.24", nullptr, 0, {}},
    {201, "deltaCRLIndicator", "2.5.29.27", nullptr, 0, {}},
    {202, "issuingDistributionPoint", "2.5.29.28", nullptr, 0, {}},
    {203, "certificateIssuer", "2.5.29.29", nullptr, 0, {}},
    {204, "extKeyUsage", "2.5.29.37", nullptr, 0, {}},
    {205, "dsa", "1.2.840.10040.4.1", oidTemplateDsaParameters, 0, {}},
    {206, "dsa_with_sha1", "1.2.840.10040.4.3", nullptr, 0, {}},
    {207, "dhpublicnumber", "1.2.840.10046.2.1", nullptr, 0, {}},
    {208, "ondrel_pin_code", "1.2.752.36.4.1.1", IA5, 0, {}},
    {209, "extensionReq", "1.2.840.113549.1.9.14", nullptr, 0, {}},
    {210, "ct_PKIData", "1.3.6.1.5.5.7.5.2", nullptr, 0, {}},
    {211, "ct_PKIResponse", "1.3.6.1.5.5.7.5.3", nullptr, 0, {}},
    {212, "DNqualifier", "2.5.4.46", nullptr, 0, {}},
    {213, "challengePassword", "1.2.840.113549.1.9.7", DS, 0, {}},
    {214, "randomNonce", "1.2.840.113549.1.9.25.3", OS, 0, {}},
    {215, "sequenceNumber", "1.2.840.113549.1.9.25.4", oidTemplateInteger, 0, {}},
};
constexpr std::size_t kBuiltinCount = sizeof(g_builtin) / sizeof(g_builtin[0]);
// One row for id 0 plus one for each built-in id: 1 + (215 - 101 + 1) = 116. Moving
// OID_LAST_BUILTIN without adding a row, or the reverse, stops the build here; TableInit checks
// the ids themselves.
static_assert(kBuiltinCount == 1 + (OID_LAST_BUILTIN - OID_FIRST_BUILTIN + 1));

// The current table: row 0, then the rows sorted by encoding.  Tables replaced by
// oidAddRows stay allocated, because decoded slots keep pointers to row texts.
ObjectIdEntry* g_rows = g_builtin;
std::size_t g_count = kBuiltinCount;
std::vector<std::unique_ptr<ObjectIdEntry[]>> g_tables;
// Sorting breaks the link between id and position, and this index restores it. The id is the
// subscript without an offset, so the slots below 101 are there but oidById does not read them.
const ObjectIdEntry* g_index[OID_LAST_BUILTIN + 1];
std::once_flag g_once;

[[noreturn]] void TableAssert(const char* text)
{
    std::fputs(text, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

// Byte comparison of two encodings, the shorter one padded with zeros.
int CompareEncoding(const std::uint8_t* a, std::size_t alen, const std::uint8_t* b, std::size_t blen)
{
    std::size_t n = std::max(alen, blen);
    for (std::size_t i = 0; i < n; ++i) {
        unsigned x = i < alen ? a[i] : 0, y = i < blen ? b[i] : 0;
        if (x != y)
            return x < y ? -1 : 1;
    }
    // Equal after padding but of different length: the shorter one sorts first. 2A 03 against 2A
    // 03 00 thus gives -1 and not 0, so two different encodings are never taken for the same OID.
    return alen == blen ? 0 : (alen < blen ? -1 : 1);
}

bool RowLess(const ObjectIdEntry& a, const ObjectIdEntry& b)
{
    return CompareEncoding(a.encoding, a.length, b.encoding, b.length) < 0;
}

// Fills the encoding from the text. Missing or empty text, text that derTextToOid refuses and
// encodings over OID_MAX_ENCODING bytes give false and leave the row as it was. Row 0 would fail
// here, so TableInit starts at row 1.
bool EncodeRow(ObjectIdEntry& row)
{
    if (row.text == nullptr || row.text[0] == 0)
        return false;
    std::uint8_t buf[40];
    int n = derTextToOid(row.text, buf, sizeof(buf));
    if (n <= 0 || static_cast<std::size_t>(n) > OID_MAX_ENCODING)
        return false;
    std::memcpy(row.encoding, buf, static_cast<std::size_t>(n));
    row.length = static_cast<std::uint8_t>(n);
    return true;
}

void TableInit()
{
    for (std::size_t i = 1; i < kBuiltinCount; ++i) {
        ObjectIdEntry& row = g_builtin[i];
        if (row.id < OID_FIRST_BUILTIN || row.id > OID_LAST_BUILTIN || !EncodeRow(row))
            TableAssert("object_ids table don't match OIDs in der.h");
    }
    std::sort(g_builtin + 1, g_builtin + kBuiltinCount, RowLess);
    for (std::size_t i = 2; i < kBuiltinCount; ++i)
        if (!RowLess(g_builtin[i - 1], g_builtin[i]))
            TableAssert("object_ids values not in ascending order");
    // Row 0 marks a free slot. If the next loop finds a slot already taken, two rows share an id;
    // with the range check above and 115 rows for 115 ids, passing means that every built-in id
    // has its own row.
    for (auto& p : g_index)
        p = &g_builtin[0];
    for (std::size_t i = 1; i < kBuiltinCount; ++i) {
        if (g_index[g_builtin[i].id] != &g_builtin[0])
            TableAssert("object_ids table don't match OIDs in der.h");
        g_index[g_builtin[i].id] = &g_builtin[i];
    }
}

// call_once makes concurrent first lookups wait until the table is ready. TableInit works on
// g_builtin directly, because a public lookup called from inside it would enter the same once_flag
// again and hang.
void EnsureInit() { std::call_once(g_once, TableInit); }

}  // namespace

// The result is never null, so callers can read its fields at once; an unknown id shows as a row
// with an empty encoding.
const ObjectIdEntry* oidById(std::uint32_t id)
{
    EnsureInit();
    if (id >= OID_FIRST_BUILTIN && id <= OID_LAST_BUILTIN)
        return g_index[id];
    // Ids outside the built-in range come from oidAddRows and may repeat. The scan runs from the
    // end, so of several rows with one id the one with the highest encoding is returned. It stops
    // before row 0.
    for (std::size_t i = g_count; i-- > 1;)
        if (g_rows[i].id == id)
            return &g_rows[i];
    return &g_rows[0];
}

const ObjectIdEntry* oidByEncoding(const std::uint8_t* contents, std::size_t length)
{
    EnsureInit();
    if (contents == nullptr || length == 0)
        return nullptr;
    // Bisection over rows 1..count-1.  A key longer than the stored field never matches.
    std::size_t lo = 1, hi = g_count;
    while (lo < hi) {
        std::size_t mid = lo + (hi - lo) / 2;
        const ObjectIdEntry& row = g_rows[mid];
        int c = CompareEncoding(row.encoding, row.length, contents, length);
        if (c == 0)
            return &row;
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return nullptr;
}

const ObjectIdEntry* oidByText(const char* text)
{
    if (text == nullptr)
        return nullptr;
    // One byte more than the longest stored encoding is enough: a 12-byte result matches no row,
    // since equality needs equal lengths.
    std::uint8_t buf[12];
    int n = derTextToOid(text, buf, sizeof(buf));
    if (n <= 0)
        return nullptr;
    return oidByEncoding(buf, static_cast<std::size_t>(n));
}

// Every check and the allocation come before g_rows is switched, so a refused call leaves the
// current table as it was. The rows are copied, but their name, text and template pointers are
// kept and must stay valid as long as the table.
int oidAddRows(const ObjectIdEntry* rows, std::size_t count)
{
    EnsureInit();
    if (rows == nullptr && count != 0)
        return -1;
    std::vector<ObjectIdEntry> added(rows, rows + count);
    for (std::size_t i = 0; i < count; ++i) {
        if (!EncodeRow(added[i]))
            return -1;
        if (i > 0 && !RowLess(added[i - 1], added[i]))
            return -1;
    }
    std::size_t total = g_count + count;
    std::unique_ptr<ObjectIdEntry[]> table(new (std::nothrow) ObjectIdEntry[total]);
    if (!table)
        return -3;
    table[0] = g_rows[0];
    std::merge(g_rows + 1, g_rows + g_count, added.begin(), added.end(), table.get() + 1, RowLess);
    // The merge puts equal rows side by side, so this finds an OID present in both the old table
    // and the new rows. The new table is then freed on return.
    for (std::size_t i = 2; i < total; ++i)
        if (!RowLess(table[i - 1], table[i]))
            return -1;  // the same OID twice
    g_rows = table.get();
    g_count = total;
    // The built-in rows were copied too, so their index slots move to the new table. An added row
    // with a built-in id takes over that slot if it sorts later than the built-in one.
    for (std::size_t i = 1; i < total; ++i)
        if (g_rows[i].id >= OID_FIRST_BUILTIN && g_rows[i].id <= OID_LAST_BUILTIN)
            g_index[g_rows[i].id] = &g_rows[i];
    g_index[0] = &g_rows[0];
    g_tables.push_back(std::move(table));
    return 0;
}

std::size_t oidRowCount()
{
    EnsureInit();
    return g_count;
}
