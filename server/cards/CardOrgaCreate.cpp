// The creating half of the Orga Micardo driver: DFs with their access-rule
// file, transparent and record EFs, PIN objects and DES keys as records of the
// system files, RSA keys with their description and security-environment
// records, on-card key generation, and the key formats.
#include "server/cards/CardOrga.h"

#include <algorithm>
#include <initializer_list>
#include <cstring>

#include "CryptoLib/des.h"
#include "CryptoLib/loadstor.h"
#include "common/Trace.h"
#include "platform/SecureMemory.h"

namespace {

// The record EF of a DF that holds its access rules. Files and key descriptions refer to a rule by
// its record number here, so a rule must never change its place once something names it.
constexpr std::uint16_t kAccessRules = 0x0030;
// Room for the whole CREATE FILE data in CreateFile: the file's header plus, for a DF, the block
// from BuildDfData behind it.
constexpr std::uint32_t kHeaderRoom = 1024;
constexpr std::uint32_t kKeyRoom = 4096;
constexpr std::uint32_t kGenerateTimeout = 10000;

// Each list of these ends with a zero, so zero can't be used as an algorithm value. The two bytes
// also go out behind 89 02 in the key description records, for example 13 10 for kAlgSignature.
constexpr std::uint16_t kAlgInternalAuth = 0x2113;
constexpr std::uint16_t kAlgSignature = 0x1310;
constexpr std::uint16_t kAlgDecipher = 0x1130;

// Shape of a record EF. BuildFcp writes recordLength and records into the 82 element and
// recordLength again as the 85 size.
struct SystemFile {
    std::uint16_t fid;
    std::uint8_t records;
    std::uint8_t recordLength;
};
// The access-rule file 0030 is not listed because BuildDfData creates it together with its DF,
// with a header of its own. A fid added here also needs a fixed rule record in AssignRuleRecord.
constexpr SystemFile kSystemFiles[] = {
    {0x0010, 3, 54}, {0x0012, 4, 96}, {0x0013, 4, 160}, {0x0015, 4, 96}, {0x0016, 4, 64}, {0x0033, 4, 64},
};

// Null means the fid is not a system file, and BuildFcp and CreateFile then treat it as a
// transparent EF.
const SystemFile* SystemFileOf(std::uint16_t fid)
{
    for (const SystemFile& f : kSystemFiles)
        if (f.fid == fid) return &f;
    return nullptr;
}

// The security condition of an access type (Never: 97 00).
std::uint32_t Condition(std::uint32_t type, std::uint8_t* out)
{
    // The buffer given as out must hold 9 bytes, the longest condition; the return value tells how
    // many of them were filled.
    static const std::uint8_t kAlways[2] = {0x90, 0x00};
    static const std::uint8_t kNever[2] = {0x97, 0x00};
    static const std::uint8_t kPin[4][9] = {
        {0xA4, 0x07, 0x95, 0x01, 0x80, 0x83, 0x02, 0x00, 0x03}, // 2: external authentication, key 3
        {0xA4, 0x07, 0x95, 0x01, 0x08, 0x83, 0x02, 0x00, 0x01}, // 3: PIN 1
        {0xA4, 0x07, 0x95, 0x01, 0x08, 0x83, 0x02, 0x80, 0x02}, // 4: PIN 2 of the DF
        {0xA4, 0x07, 0x95, 0x01, 0x08, 0x83, 0x02, 0x00, 0x00}, // 5: PIN 0
    };
    if (type == 6) {
        std::memcpy(out, kAlways, 2);
        return 2;
    }
    // The types 2 to 5 index kPin directly, so the order of its rows is fixed: type 3 takes row 1,
    // the reference 00 01.
    if (type >= 2 && type <= 5) {
        std::memcpy(out, kPin[type - 2], 9);
        return 9;
    }
    // Whatever is left, 0 and 1 as well as values above 6, is refused rather than granted.
    std::memcpy(out, kNever, 2);
    return 2;
}

// The types whose condition may be put inside a BA 09 template; 09 is the length of the condition
// that Condition writes for them. Type 5 has the same length but stays unwrapped.
bool Wrappable(std::uint32_t type) { return type >= 2 && type <= 4; }

// Tells AssignRuleRecord that no condition was set, in which case the ready-made record 4 serves
// and no rule is built.
bool AllZero(const AccessConditions& a)
{
    for (std::uint32_t i = 0; i < AccessConditions::Count; ++i)
        if (a[i] != 0) return false;
    return true;
}

// A growing byte string with a fixed room; Put reports false once it overflows.
struct Out {
    std::uint8_t* p;
    std::uint32_t room;
    std::uint32_t n = 0;
    bool ok = true;
    void Put(const std::uint8_t* b, std::uint32_t k)
    {
        // n never exceeds room, so the subtraction cannot wrap. Once ok is false, later calls add
        // nothing, so a builder can write all its parts and check ok a single time at the end.
        if (!ok || k > room - n) {
            ok = false;
            return;
        }
        std::memcpy(p + n, b, k);
        n += k;
    }
    void Put(std::initializer_list<std::uint8_t> b) { Put(b.begin(), static_cast<std::uint32_t>(b.size())); }
    void Byte(std::uint8_t b) { Put(&b, 1); }
};

// A BER length of the key objects: one byte below `shortLimit`, 81 xx up to
// FF, 82 xx xx above.
void PutLength(Out& o, std::uint32_t len, std::uint32_t shortLimit)
{
    // With a limit of 0x80 a length of 127 is the single byte 7F; with a limit of 127 it becomes
    // 81 7F. 128 gives 81 80 and 279 gives 82 01 17.
    if (len < shortLimit) o.Byte(static_cast<std::uint8_t>(len));
    else if (len <= 0xFF) o.Put({0x81, static_cast<std::uint8_t>(len)});
    else o.Put({0x82, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)});
}

} // namespace

// ---------------------------------------------------------------- access rules

CK_RV CCardOrga::BuildAccessRule(std::uint32_t kind, std::uint8_t* rule, std::uint8_t* len,
                                 const AccessConditions& a, const std::uint16_t* algorithms, bool wrap,
                                 bool allowGeneration, bool freeUpdate)
{
    // One access-mode byte per access type, in the order 0, 6, 1, 2, 3, 4, 5.
    static const int kSlot[7] = {0, 2, 3, 4, 5, 6, 1};
    // The access bits are gathered by access type first, because operations that share a type go
    // into one element: Read and Update both of type 6 give one 80 01 03 90 00 instead of two
    // elements.
    std::uint8_t mode[7];
    // A PIN rule starts with bit 80 in each slot. It marks the kind of bits and grants nothing by
    // itself, so element() skips a slot holding just 80 as it skips one holding 00.
    std::memset(mode, kind == 3 ? 0x80 : 0x00, sizeof(mode));
    auto set = [&](std::uint32_t type, std::uint8_t bits) {
        if (type <= 6) mode[kSlot[type]] |= bits;
    };
    auto slotOf = [&](std::uint32_t type) -> std::uint8_t& { return mode[kSlot[type]]; };

    std::uint8_t body[512];
    Out o{body, sizeof(body)};
    std::uint8_t sc[9];
    const std::uint32_t update = a[AccessConditions::Update];
    // PIN objects: the Update type picks which bits are given to type 6, not whose condition is
    // used. Type 3 turns the slot into 83, so the rule is the 19 fixed bytes followed by 80 01 83
    // 90 00, 24 bytes in all.
    if (kind == 3) {
        if (update == 2) set(6, 0x08);
        else if (update == 3 || update == 4) set(6, 0x03);
        else if (update == 5) set(6, 0x01);
        o.Put({0x86, 0x02, 0x2C, 0x00, 0x90, 0x00, 0x86, 0x02, 0x2C, 0x03, 0xA4, 0x07, 0x95, 0x01, 0x08, 0x83, 0x02,
               0x00, 0x00});
    } else if (kind == 4) {
        const std::uint32_t use = a[AccessConditions::Compute];
        // Types not accepted for use of a key, such as 5, fall back to 0, and the condition then
        // becomes Never.
        const std::uint32_t useType = (use == 2 || use == 3 || use == 4 || use == 6) ? use : 0;
        const std::uint32_t scLen = Condition(useType, sc);
        // A null list is allowed and adds no entries. Signature and decipher each add an entry for
        // command 2A with the same condition, so a key with both carries it twice.
        for (const std::uint16_t* alg = algorithms; alg && *alg; ++alg) {
            if (*alg == kAlgSignature || *alg == kAlgDecipher) {
                o.Put({0x84, 0x01, 0x2A});
                if (wrap && Wrappable(useType)) o.Put({0xBA, 0x09});
                o.Put(sc, scLen);
            } else if (*alg == kAlgInternalAuth) {
                // Internal authentication is expressed through the mode bytes instead of a command
                // entry. The slots change to the 80 form and the one for the use type gets 90,
                // which element() writes out below.
                std::memset(mode, 0x80, sizeof(mode));
                set(use, 0x90);
            }
        }
    } else if (kind == 1 || kind == 2) {
        // Kind 2 is the rule of a DF, kind 1 that of an EF. BuildDfData also uses kind 1 for the
        // rule file of the DF.
        if (kind == 2) {
            set(a[AccessConditions::Delete], 0x41);
            // Zero here means open creation, not Never: the bit is left out of the slots, and the
            // fixed element 80 01 06 90 00 grants it further down.
            if (a[AccessConditions::WriteOrCreate]) set(a[AccessConditions::WriteOrCreate], 0x02);
        } else {
            set(a[AccessConditions::WriteOrCreate], 0x04);
            set(a[AccessConditions::Delete], 0x40);
            // An update under types 2 to 4 is kept out of the mode bytes and written as an entry
            // for command D6 instead. With freeUpdate it stays a plain mode bit, whatever the
            // type.
            if (freeUpdate || !Wrappable(update)) set(update, 0x02);
            set(a[AccessConditions::Read], 0x01);
        }
        set(a[AccessConditions::Activate], 0x10);
        set(a[AccessConditions::Deactivate], 0x08);
        if (kind == 2 && a[AccessConditions::WriteOrCreate] == 0) {
            o.Put({0x80, 0x01, 0x06, 0x90, 0x00});
        } else if (kind == 1 && !freeUpdate && Wrappable(update)) {
            o.Put({0x84, 0x01, 0xD6});
            // Condition fills sc and returns its length while the arguments are evaluated, before
            // Put copies, so the fresh bytes are the ones taken.
            o.Put(sc, Condition(update, sc));
        }
    }

    // Writes one type's collected bits and its condition. For kind 1 with Read 3, Update 6 and the
    // rest 0, type 6 gives 80 01 02 90 00 and type 3 gives 80 01 01 with the nine bytes for PIN 1,
    // 17 bytes together.
    auto element = [&](std::uint32_t type, bool wrapIt) {
        const std::uint8_t b = slotOf(type);
        if (b == 0x00 || b == 0x80) return;
        o.Put({0x80, 0x01, b});
        if (wrapIt) o.Put({0xBA, 0x09});
        o.Put(sc, Condition(type, sc));
    };
    // Types 0 and 1 get no element: what was collected in their slots is simply not granted by the
    // rule. The order of the calls fixes the byte order, on which the search for an equal rule in
    // AssignRuleRecord depends.
    element(6, false);
    // Permits command 46 without a condition, the one GenerateKeyPair sends.
    if (allowGeneration) o.Put({0x84, 0x01, 0x46, 0x90, 0x00});
    element(2, wrap);
    element(3, wrap);
    element(4, wrap);
    element(5, false);

    // len carries the room on entry and the rule's length on return, so the room is saved before
    // it is overwritten. A null rule asks for the length alone. Rules longer than 255 bytes fail
    // because lengths are single bytes.
    const std::uint32_t capacity = *len;
    if (!o.ok) return CKR_DEVICE_ERROR;
    *len = static_cast<std::uint8_t>(std::min<std::uint32_t>(o.n, 0xFF));
    if (rule) {
        if (o.n > capacity) return CKR_DEVICE_ERROR;
        std::memcpy(rule, body, o.n);
    }
    return o.n > 0xFF ? CKR_DEVICE_ERROR : CKR_OK;
}

// Finds the number of the record in 0030 that a new object must name. With append set, that record
// does not exist yet, and the caller has to append block->rule before any other rule is appended,
// or the number would point to a different one.
CK_RV CCardOrga::AssignRuleRecord(std::uint16_t objectId, std::uint32_t kind, const AccessConditions& a,
                                  RuleBlock* block, const std::uint16_t* algorithms, bool wrap, bool allowGeneration)
{
    block->append = 0;
    block->length = 0;
    // The system files use the rules BuildDfData stores with the DF: record 3 grants the bits 06
    // to everyone, record 1 is the rule of the rule file itself. The access conditions are not
    // looked at for them.
    switch (objectId) {
    case 0x0010: case 0x0012: block->record = 3; return CKR_OK;
    case 0x0013: case 0x0015: case 0x0016: case 0x0030: case 0x0033: block->record = 1; return CKR_OK;
    default: break;
    }
    if (AllZero(a)) {
        block->record = 4;
        return CKR_OK;
    }
    block->append = 1;
    std::uint8_t len = 0xFF;
    CK_RV rv = BuildAccessRule(kind, block->rule, &len, a, algorithms, wrap, allowGeneration, false);
    if (rv != CKR_OK) return rv;
    block->length = len;

    // The search below moves the card's selection to 0030, so the place to return to is noted
    // first.
    const std::uint16_t savedFid = m_selectedFid;
    const std::uint32_t savedKind = m_selectedKind;
    rv = SelectFileId(kAccessRules);
    if (rv != CKR_OK) return rv;
    if (m_recordLength == 0) return CKR_DEVICE_ERROR;
    // An existing rule of the same bytes is taken; otherwise the rule goes to
    // the first record after the last one.
    std::uint8_t record[256];
    // Records 1 to 4 belong to the fixed rules, so the search starts at 5. If 5 and 6 hold other
    // rules and reading 7 answers 6A83, record not found, the new rule gets number 7 and append
    // stays set.
    for (std::uint32_t number = 5; number <= 0xFF; ++number) {
        std::uint32_t got = std::min<std::uint32_t>(m_recordLength, sizeof(record));
        rv = ReadOneRecord(static_cast<std::uint8_t>(number), record, &got);
        if (rv != CKR_OK) {
            if (GetLastStatusWord() != 0x6A83) return rv;
            block->record = static_cast<std::uint8_t>(number);
            rv = CKR_OK;
            break;
        }
        // Length and bytes must both match, since a rule that merely begins like another one
        // grants something else.
        if (got == block->length && std::memcmp(record, block->rule, got) == 0) {
            block->record = static_cast<std::uint8_t>(number);
            block->append = 0;
            break;
        }
        // A record number is one byte, so an occupied record 255 leaves no place for a new rule.
        if (number == 0xFF) return CKR_DEVICE_MEMORY;
    }

    // Back to the file that was selected before.
    if (savedKind == 2 && savedFid != 0x3F00) {
        std::uint16_t sw = 0;
        if (Transmit(m_class, 0xA4, 0x03, 0x0C, nullptr, 0, nullptr, 0, nullptr, &sw, kShortTimeout) == CKR_OK) {
            rv = TranslateStatus(sw);
            if (rv != CKR_OK) return rv;
        }
    }
    // With nothing selected before, 0030 stays the current file.
    if (savedFid != 0) rv = SelectFileId(savedFid);
    return rv;
}

// ---------------------------------------------------------------- templates

CK_RV CCardOrga::BuildFcp(std::uint32_t kind, std::uint16_t fid, std::uint32_t size, const std::uint8_t* name,
                          std::uint32_t nameLen, const AccessConditions& a, RuleBlock* block, std::uint8_t* out,
                          std::uint32_t* outLen)
{
    std::uint8_t body[64];
    Out o{body, sizeof(body)};
    block->append = 0;
    block->record = 0;
    // A DF names rule record 2, which BuildDfData supplies in the same CREATE FILE, so append
    // stays 0 and nothing is added to 0030 later.
    if (kind == 2) {
        o.Put({0x82, 0x01, 0x38, 0x83, 0x02, static_cast<std::uint8_t>(fid >> 8), static_cast<std::uint8_t>(fid)});
        if (name && nameLen) {
            const std::uint32_t n = std::min<std::uint32_t>(nameLen, 16);
            o.Put({0x84, static_cast<std::uint8_t>(n)});
            o.Put(name, n);
        }
        o.Put({0x8A, 0x01, 0x05, 0xA1, 0x03, 0x8B, 0x01, 0x02});
    } else {
        // This reads the card's rule file and restores the selection, so it has to run before
        // CREATE FILE, while the header still needs the record number.
        if (AssignRuleRecord(fid, 1, a, block, nullptr, false, false) != CKR_OK) return CKR_DEVICE_ERROR;
        const SystemFile* system = SystemFileOf(fid);
        if (system) {
            o.Put({0x82, 0x05, 0x04, 0x41, 0x00, system->recordLength, system->records});
        } else {
            // The size of a transparent EF goes into two bytes behind 85.
            if (size > 0xFFFF) return CKR_DEVICE_ERROR;
            o.Put({0x82, 0x01, 0x01});
        }
        o.Put({0x83, 0x02, static_cast<std::uint8_t>(fid >> 8), static_cast<std::uint8_t>(fid)});
        if (system) o.Put({0x85, 0x02, 0x00, system->recordLength});
        else o.Put({0x85, 0x02, static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)});
        o.Put({0x8A, 0x01, 0x05, 0xA1, 0x03, 0x8B, 0x01, block->record});
    }
    // The 4 extra bytes are 62 with its length and the empty 64 00. The body is at most 64 bytes,
    // so a one-byte length is enough; a transparent EF has 19 body bytes and so a 23-byte header.
    if (!o.ok || o.n + 4 > *outLen) return CKR_DEVICE_ERROR;
    out[0] = 0x62;
    out[1] = static_cast<std::uint8_t>(o.n);
    std::memcpy(out + 2, body, o.n);
    out[o.n + 2] = 0x64;
    out[o.n + 3] = 0x00;
    *outLen = o.n + 4;
    return CKR_OK;
}

// Builds what follows the DF's header: the header of the rule file 0030 and a 73 template with its
// first four rules. Their order is fixed, because AssignRuleRecord and BuildFcp refer to them as
// records 1 to 4.
CK_RV CCardOrga::BuildDfData(const AccessConditions& a, std::uint8_t* out, std::uint32_t* len)
{
    std::uint8_t rule1[255], rule2[255];
    std::uint8_t l1 = sizeof(rule1), l2 = sizeof(rule2);
    // freeUpdate keeps the Update condition as a plain mode bit here, since the D6 entry used
    // otherwise is for updating binary data and this rule protects a record file.
    if (a[AccessConditions::WriteOrCreate] != 0) {
        if (BuildAccessRule(1, rule1, &l1, a, nullptr, false, false, true) != CKR_OK) return CKR_DEVICE_ERROR;
    } else {
        // 1F joins the bits for Read 01, Update 02, Write 04, Deactivate 08 and Activate 10, open
        // to everyone. Delete, 40, is not among them.
        const std::uint8_t open[5] = {0x80, 0x01, 0x1F, 0x90, 0x00};
        std::memcpy(rule1, open, sizeof(open));
        l1 = sizeof(open);
    }
    if (BuildAccessRule(2, rule2, &l2, a, nullptr, false, false, false) != CKR_OK) return CKR_DEVICE_ERROR;

    std::uint8_t data[600];
    Out o{data, sizeof(data)};
    // Same layout as the record EFs in BuildFcp, here with 20 records (14) of up to 95 bytes (5F),
    // protected by record 1.
    o.Put({0x62, 0x17, 0x82, 0x05, 0x04, 0x41, 0x00, 0x5F, 0x14, 0x83, 0x02, 0x00, 0x30, 0x85, 0x02, 0x01, 0x00,
           0x8A, 0x01, 0x05, 0xA1, 0x03, 0x8B, 0x01, 0x01, 0x64, 0x00});
    // The 22 bytes are the reference 83 02 00 30, tag and length of the two built rules, and the
    // two fixed rules of 7 bytes each: 4 + 4 + 14.
    const std::uint32_t l = 22u + l1 + l2;
    if (l > 0xFF) return CKR_DEVICE_ERROR;
    o.Put({0x73, static_cast<std::uint8_t>(l), 0x83, 0x02, 0x00, 0x30, 0x85, l1});
    o.Put(rule1, l1);
    o.Put({0x85, l2});
    o.Put(rule2, l2);
    o.Put({0x85, 0x05, 0x80, 0x01, 0x06, 0x90, 0x00, 0x85, 0x05, 0x80, 0x01, 0x02, 0x90, 0x00});
    // With a null out the call just measures. CreateFile calls twice, first for the length and
    // then with exactly that much room.
    const std::uint32_t room = *len;
    *len = o.n;
    if (!o.ok) return CKR_DEVICE_ERROR;
    if (out) {
        if (room < o.n) return CKR_DEVICE_ERROR;
        std::memcpy(out, data, o.n);
    }
    return CKR_OK;
}

// ---------------------------------------------------------------- records of the system files

CK_RV CCardOrga::AppendRecord(std::uint16_t fid, const std::uint8_t* data, std::uint32_t len)
{
    // Selecting leaves fid as the current file, so a caller that goes on with another file must
    // select that one again.
    CK_RV rv = SelectFileId(fid);
    if (rv != CKR_OK) return rv;
    std::uint16_t sw = 0;
    rv = Transmit(m_class, 0xE2, 0x00, 0x00, data, len, nullptr, 0, nullptr, &sw, kShortTimeout);
    return Result(rv, sw);
}

CK_RV CCardOrga::UpdateRecordOf(std::uint16_t fid, const std::uint8_t* data, std::uint32_t len, std::uint8_t number)
{
    CK_RV rv = SelectFileId(fid);
    if (rv != CKR_OK) return rv;
    std::uint16_t sw = 0;
    // P2 04 addresses the record by the number in P1, and the current record pointer plays no
    // part.
    rv = Transmit(m_class, 0xDC, number, 0x04, data, len, nullptr, 0, nullptr, &sw, kShortTimeout);
    return Result(rv, sw);
}

// Adds a record to a system file and creates the file on first use, so callers need not know
// whether a PIN or key is the first one in the DF.
CK_RV CCardOrga::AppendSystemRecord(std::uint16_t fid, const std::uint8_t* data, std::uint32_t len)
{
    const std::uint8_t id[2] = {static_cast<std::uint8_t>(fid >> 8), static_cast<std::uint8_t>(fid)};
    std::uint16_t sw = 0;
    // Sent directly instead of through SelectFileId, because the bare status word is needed to
    // tell file not found, 6A82, from other errors.
    CK_RV rv = Transmit(m_class, 0xA4, 0x02, 0x0C, id, 2, nullptr, 0, nullptr, &sw, kShortTimeout);
    if (rv != CKR_OK) return rv;
    if (sw == 0x6A82) {
        // The file is born with its first record.
        const SystemFile* system = SystemFileOf(fid);
        AccessConditions none;
        // The conditions passed are of no effect, as these fids get fixed rule records. The
        // const_cast holds because CreateFile writes through data for key objects alone, and this
        // call is of kind 1.
        return CreateFile(1, fid, system ? system->recordLength : 0, nullptr, 0, &none, const_cast<std::uint8_t*>(data),
                          len, nullptr, 0);
    }
    rv = TranslateStatus(sw);
    if (rv != CKR_OK) return rv;
    return AppendRecord(fid, data, len);
}

// ---------------------------------------------------------------- files

CK_RV CCardOrga::CreateFile(std::uint32_t kind, std::uint16_t fid, std::uint32_t size,
                            const std::uint8_t* dfName, std::uint32_t dfNameLen,
                            AccessConditions* access, std::uint8_t* data, std::uint32_t dataLen,
                            std::uint8_t* header, std::uint32_t headerLen)
{
    AccessConditions none;
    AccessConditions& a = access ? *access : none;
    bool writeData = true;
    // A header of one byte is a marker that splits the work into two calls: C creates without
    // contents, U fills or generates later. Longer headers are ready-made file headers.
    if (header && headerLen == 1) {
        // For U the file must already exist: it is selected below the current DF and its contents
        // are overwritten from offset 0, with no header or rule built.
        if (kind != 4 && header[0] == 'U') {
            const std::uint8_t id[2] = {static_cast<std::uint8_t>(fid >> 8), static_cast<std::uint8_t>(fid)};
            CK_RV rv = CCard::SelectRelative(id, 2);
            if (rv != CKR_OK) return rv;
            return UpdateBinary(0, data, data ? dataLen : 0);
        }
        // For keys, 1 means create but do not generate, and 2 means generate alone.
        std::uint32_t marker = header[0] == 'C' ? 1 : header[0] == 'U' ? 2 : 0;
        if (kind == 4) return CreateKeyObject(fid, a, data, marker);
        writeData = header[0] != 'C';
        header = nullptr;
        headerLen = 0;
    }
    if (kind == 3) return CreatePinObject(a, data, dataLen);
    if (kind == 4) return CreateKeyObject(fid, a, data, 0);
    if (kind < 1 || kind > 2) return CKR_DEVICE_ERROR;

    // This value goes into P1 of CREATE FILE and matches the one BuildFcp puts behind 82: 38 for a
    // DF, 04 for a record EF, 01 for a transparent EF.
    std::uint8_t descriptor = 0x38;
    const SystemFile* system = kind == 1 ? SystemFileOf(fid) : nullptr;
    SecureBytes padded;
    const std::uint8_t* payload = data;
    std::uint32_t payloadLen = data ? dataLen : 0;
    if (kind == 1) {
        if (system) {
            descriptor = 0x04;
            size = system->recordLength;
        } else {
            descriptor = 0x01;
            // The file is made as long as the larger of size and data. A size of 100 with 30 bytes
            // of data gives a padded payload of 100; a size of 0 with the same data gives 30.
            if (size > payloadLen) {
                if (!platform::SecureResize(padded, size)) return CKR_HOST_MEMORY;
                if (payloadLen) std::memcpy(padded.data(), payload, payloadLen);
                payload = padded.data();
                payloadLen = size;
            }
            size = payloadLen;
        }
    }

    SecureBytes fcp;
    if (!platform::SecureResize(fcp, kHeaderRoom)) return CKR_HOST_MEMORY;
    std::uint32_t fcpLen = kHeaderRoom;
    RuleBlock block;
    // With a ready header BuildFcp is not called, so no rule is looked up for the file.
    if (header && headerLen) {
        if (headerLen > kHeaderRoom) {
            TraceLog("CCardOrga::CreateFile() Illegal header value\n");
            return CKR_DEVICE_ERROR;
        }
        std::memcpy(fcp.data(), header, headerLen);
        fcpLen = headerLen;
    } else {
        CK_RV rv = BuildFcp(kind, fid, size, dfName, dfNameLen, a, &block, fcp.data(), &fcpLen);
        if (rv != CKR_OK) {
            TraceLog("CCardOrga::CreateFile() Format header failed\n");
            return rv;
        }
    }
    if (kind == 2) {
        std::uint32_t dfLen = kHeaderRoom - fcpLen;
        CK_RV rv = BuildDfData(a, nullptr, &dfLen);
        if (rv == CKR_OK && fcpLen + dfLen > kHeaderRoom) {
            TraceLog("CCardOrga::CreateFile() Invalid size of header.\n");
            return CKR_DEVICE_ERROR;
        }
        if (rv == CKR_OK) rv = BuildDfData(a, fcp.data() + fcpLen, &dfLen);
        if (rv != CKR_OK) return rv;
        fcpLen += dfLen;
    }

    // CREATE FILE in pieces of at most 255 bytes, chained by class byte 01.
    std::uint16_t sw = 0;
    // A header of 300 bytes goes out as 255 bytes with class 01 and 45 with class 00. The card's
    // answer is checked after each piece, so a refused piece ends the chain.
    for (std::uint32_t pos = 0; pos < fcpLen;) {
        const std::uint32_t piece = std::min<std::uint32_t>(fcpLen - pos, 255);
        const bool last = pos + piece == fcpLen;
        CK_RV rv = Transmit(last ? 0x00 : 0x01, 0xE0, descriptor, 0x00, fcp.data() + pos, piece, nullptr, 0, nullptr,
                            &sw, kLongTimeout);
        rv = Result(rv, sw);
        if (rv != CKR_OK) return rv;
        pos += piece;
    }

    const bool write = writeData && payload && payloadLen;
    if (!block.append && !write) return CKR_OK;
    CK_RV rv = SelectFileId(fid);
    if (rv != CKR_OK) return rv;
    // The header already names this record number, so the rule must be in place before the
    // contents are written. AppendRecord leaves 0030 selected, hence the new selection of fid
    // below.
    if (block.append) {
        rv = AppendRecord(kAccessRules, block.rule, block.length);
        if (rv != CKR_OK) return rv;
        if (kind == 2 && fid != 0x3F00)
            (void)Transmit(m_class, 0xA4, 0x03, 0x0C, nullptr, 0, nullptr, 0, nullptr, &sw, kShortTimeout);
        rv = SelectFileId(fid);
        if (rv != CKR_OK) return rv;
    }
    if (!write) return CKR_OK;

    // A transparent EF whose rule does not let anyone update it gets a rule
    // that does for the time of the write; the old rule is put back on every
    // road out, so the file never stays open.
    const std::uint32_t update = a[AccessConditions::Update];
    // Record 4 is left out for Never because its rule grants the update bit to everyone already.
    // System files are left out because their fixed rules are shared by the driver's own records.
    const bool opened = kind == 1 && !system && block.record != 0 &&
                        ((update == 0 && block.record != 4) || update == 4);
    if (opened) {
        // a may be the caller's own object, so the changed value lives just long enough to build
        // the temporary rule and is put back before any return.
        a[AccessConditions::Update] = update == 0 ? 6 : 2;
        std::uint8_t rule[255];
        std::uint8_t len = sizeof(rule);
        rv = BuildAccessRule(1, rule, &len, a, nullptr, false, false, false);
        a[AccessConditions::Update] = update;
        if (rv == CKR_OK) rv = UpdateRecordOf(kAccessRules, rule, len, block.record);
        // UpdateRecordOf has selected 0030; without this the write would go to the rule file.
        if (rv == CKR_OK) rv = SelectFileId(fid);
        if (rv != CKR_OK) {
            (void)m_RestoreRule(fid, a, block.record);
            return rv;
        }
    }
    rv = UpdateBinary(0, payload, payloadLen);
    if (opened) {
        // The restore runs whether or not the write succeeded. An error of the write is the one
        // reported, and that of the restore counts if the write went well.
        CK_RV restored = m_RestoreRule(fid, a, block.record);
        if (rv == CKR_OK) rv = restored;
    }
    return rv;
}

// Rebuilds the file's rule from its conditions with the same arguments as AssignRuleRecord used,
// which gives the same bytes again, and leaves fid selected.
CK_RV CCardOrga::m_RestoreRule(std::uint16_t fid, const AccessConditions& a, std::uint8_t record)
{
    std::uint8_t rule[255];
    std::uint8_t len = sizeof(rule);
    CK_RV rv = BuildAccessRule(1, rule, &len, a, nullptr, false, false, false);
    if (rv == CKR_OK) rv = UpdateRecordOf(kAccessRules, rule, len, record);
    if (rv == CKR_OK) rv = SelectFileId(fid);
    return rv;
}

// ---------------------------------------------------------------- PINs and DES keys

CK_RV CCardOrga::TransformPin(std::uint8_t* value, std::uint32_t len)
{
    // The value is both key and input: its first 8 bytes are run through DES under the value
    // itself, or through triple DES for 16 and 24 bytes, and replaced by the result. Bytes after
    // the eighth stay unchanged.
    if (len != 8 && len != 16 && len != 24) return CKR_DEVICE_ERROR;
    DesContext ctx;
    des3SetKey(&ctx, value, len);
    std::uint8_t block[8];
    std::memcpy(block, value, 8);
    if (len == 8) desCrypt(0, &ctx, block, block);
    else des3Crypt(0, &ctx, block, block);
    std::memcpy(value, block, 8);
    // The block and the key schedule are derived from the PIN, so they are wiped before the stack
    // is reused.
    platform::SecureFill(block, sizeof(block));
    platform::SecureFill(&ctx, sizeof(ctx));
    return CKR_OK;
}

CK_RV CCardOrga::CreatePinObject(const AccessConditions& a, const std::uint8_t* data, std::uint32_t dataLen)
{
    if (!data || dataLen == 0) return CKR_DEVICE_ERROR;
    const std::uint32_t type = a[AccessConditions::Update];
    std::uint8_t number = 0;
    // The numbers agree with the references in Condition: type 2 asks for key 3, type 3 for PIN 1,
    // type 4 for PIN 2 and the rest for number 0.
    switch (type) {
    case 2: number = 3; break;
    case 3: number = 1; break;
    case 4: number = 2; break;
    default: number = 0; break;
    }
    bool unblockable = false;
    // A leading FF is a flag and not part of the value. It adds the 81 and 91 elements to a PIN's
    // usage record and is dropped before the value is stored.
    if (data[0] == 0xFF) {
        unblockable = true;
        ++data;
        --dataLen;
    }
    // The value record: the object's data, a PIN's value transformed.
    SecureBytes value;
    if (!platform::SecureResize(value, dataLen)) return CKR_HOST_MEMORY;
    if (dataLen) std::memcpy(value.data(), data, dataLen);

    std::uint8_t description[64];
    Out d{description, sizeof(description)};
    std::uint16_t valueFile, descriptionFile;
    RuleBlock block;
    if (type == 2) {
        const bool triple = dataLen >= 16;
        valueFile = 0x0010;
        descriptionFile = 0x0013;
        // The length 11 after 7B counts bytes added later too: 3 for 80 01 00, 5 for the rule
        // reference that ends with block.record, and 9 for the A4 element, 17 in all.
        d.Put({0x83, 0x02, number, 0x00, 0xC0, 0x02, 0x81, static_cast<std::uint8_t>(triple ? 16 : 8), 0x90, 0x01,
               0x0F, 0x7B, 0x11, 0x80, 0x01, 0x00, 0xA1, 0x03, 0x8B, 0x01});
    } else {
        if (dataLen < 1) return CKR_DEVICE_ERROR;
        // The first byte of a PIN record is stored as it is; the 8, 16 or 24 bytes behind it are
        // transformed.
        CK_RV rv = TransformPin(value.data() + 1, dataLen - 1);
        if (rv != CKR_OK) return rv;
        valueFile = 0x0012;
        descriptionFile = 0x0015;
        std::uint8_t usage[16];
        Out u{usage, sizeof(usage)};
        u.Put({0x80, 0x01, 0x03, 0x90, 0x01, 0x03});
        if (unblockable) u.Put({0x81, 0x01, 0xFF, 0x91, 0x01, 0x01});
        u.Put({0x83, 0x02, 0x00, 0x00});
        rv = AppendSystemRecord(0x0016, usage, u.n);
        if (rv != CKR_OK) return rv;
        // Here 7B covers 3 + 5 + 3 bytes, 0B, the last three being 89 01 21. Changing an element
        // means changing this length.
        d.Put({0x83, 0x02, number, static_cast<std::uint8_t>(type == 5 ? 0x02 : 0x01), 0x89, 0x02, 0x21, 0x60, 0x7B,
               0x0B, 0x80, 0x01, 0x00, 0xA1, 0x03, 0x8B, 0x01});
    }
    CK_RV rv = AppendSystemRecord(valueFile, value.data(), dataLen);
    if (rv != CKR_OK) return rv;

    AccessConditions rules;
    rules[AccessConditions::Update] = type;
    // Compute has no influence on a PIN rule. A value other than 0 keeps the conditions from
    // counting as all zero, which would select record 4 instead of building a PIN rule.
    rules[AccessConditions::Compute] = 6;
    rv = AssignRuleRecord(number, 3, rules, &block, nullptr, false, false);
    if (rv != CKR_OK) return rv;
    if (block.append) {
        rv = AppendRecord(kAccessRules, block.rule, block.length);
        if (rv != CKR_OK) return rv;
    }
    // Completes the 8B 01 left open above, which is possible only now that the rule's number is
    // known.
    d.Byte(block.record);
    if (type == 2) d.Put({0xA4, 0x07, 0x95, 0x01, 0x80, 0x89, 0x02, 0x21, static_cast<std::uint8_t>(dataLen >= 16 ? 0x22 : 0x21)});
    else d.Put({0x89, 0x01, 0x21});
    return AppendSystemRecord(descriptionFile, description, d.n);
}

// ---------------------------------------------------------------- RSA keys

CK_RV CCardOrga::FormatKey(const CardKeySpec* key, std::uint8_t* buffer, std::uint32_t* length)
{
    if (!key || !buffer || !length) return CKR_DEVICE_ERROR;
    if (key->modulusBits > 1024) {
        TraceLog("CCardOrga::FormatKey() Key length not supported. \n");
        return CKR_DEVICE_ERROR;
    }
    if (*length < kKeyRoom) {
        TraceLog("CCardOrga::FormatKey() Key buffer must be at least 1024 bytes\n");
        return CKR_DEVICE_ERROR;
    }
    if (key->keyClass != 0) {
        TraceLog("CCardOrga::FormatKey() Unsupported key type\n");
        return CKR_DEVICE_ERROR;
    }
    struct Element {
        std::uint8_t tag;
        const std::uint8_t* bytes;
        std::uint32_t length;
    };
    Element elements[5];
    std::uint32_t count = 0;
    // Type 2 writes the five CRT parts, type 1 modulus and private exponent. CreateKeyObject
    // rejects type 1 and turns 0 into 2 before it calls this.
    if (key->keyType == 2) {
        elements[0] = {0x81, key->prime1.bytes, key->prime1.length};
        elements[1] = {0x82, key->prime2.bytes, key->prime2.length};
        elements[2] = {0x83, key->exponent1.bytes, key->exponent1.length};
        elements[3] = {0x84, key->exponent2.bytes, key->exponent2.length};
        elements[4] = {0x85, key->coefficient.bytes, key->coefficient.length};
        count = 5;
    } else if (key->keyType == 1) {
        elements[0] = {0x81, key->modulus.bytes, key->modulus.length};
        elements[1] = {0x82, key->privateExponent.bytes, key->privateExponent.length};
        count = 2;
    }
    // Each element has a fixed room: a longer component cannot be written.
    for (std::uint32_t i = 0; i < count; ++i) {
        // Odd tags leave 66 bytes for the number and even tags 64, the other 2 bytes of each size
        // being the bit count. The 64-byte primes of a 1024-bit key fit both.
        const std::uint32_t room = (elements[i].tag & 1) ? 0x44 - 2 : 0x42 - 2;
        if (elements[i].length > room) return CKR_DEVICE_ERROR;
    }
    std::uint32_t n = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const Element& e = elements[i];
        const std::uint8_t size = (e.tag & 1) ? 0x44 : 0x42;
        // The zeros fill what a shorter number leaves free, so elements have a fixed size and an
        // empty component still reserves its space. A 64-byte prime1 becomes 81 44 02 00, the
        // number and 2 zero bytes; five parts take 346 bytes.
        std::memset(buffer + n, 0, size + 2u);
        buffer[n] = e.tag;
        buffer[n + 1] = size;
        cryptolib::storeBe16(buffer + n + 2, static_cast<std::uint16_t>(e.length * 8));
        if (e.length) std::memcpy(buffer + n + 4, e.bytes, e.length);
        n += size + 2u;
    }
    *length = n;
    return CKR_OK;
}

// Lays out the public key file, which GenerateKeyPair later reads back: B6 around 83 00, the key
// in 7F49, 80 01 11 and a block of zeros under 9E. For a key still to be generated, the modulus is
// zeros of the final length.
CK_RV CCardOrga::FormatPublicKey(const CardKeySpec* key, std::uint8_t* out, std::uint32_t* len)
{
    const std::uint32_t n = key->modulusBits / 8;
    // This also bounds the two 128-byte zero arrays used below.
    if (n > 128) return CKR_DEVICE_ERROR;
    const bool generate = key->generateOnCard != 0;
    const std::uint32_t modLen = generate ? n : key->modulus.length;
    const std::uint32_t expLen = key->publicExponent.length;
    if (modLen > 255 || expLen > 255) return CKR_DEVICE_ERROR;

    std::uint8_t inner[600];
    Out i{inner, sizeof(inner)};
    i.Put({0x80, 0x01, 0x02, 0x81});
    PutLength(i, modLen, 127);
    if (generate) {
        std::uint8_t zero[128] = {};
        i.Put(zero, n);
    } else {
        i.Put(key->modulus.bytes, modLen);
    }
    i.Byte(0x82);
    PutLength(i, expLen, 127);
    i.Put(key->publicExponent.bytes, expLen);

    // For 128 modulus bytes and a 3-byte exponent the inner part has 139 bytes, so 7F49 is
    // followed by 81 8B. The body comes to 279 bytes and the outer header to B6 82 01 17.
    std::uint8_t body[800];
    Out b{body, sizeof(body)};
    b.Put({0x83, 0x00, 0x7F, 0x49});
    PutLength(b, i.n, 127);
    b.Put(inner, i.n);
    b.Put({0x80, 0x01, 0x11, 0x9E});
    PutLength(b, n, 127);
    std::uint8_t zero[128] = {};
    b.Put(zero, n);

    Out o{out, *len};
    o.Byte(0xB6);
    PutLength(o, b.n, 0x80);
    o.Put(body, b.n);
    // The flags are checked together, since an inner overflow would otherwise go out as a
    // shortened but well-formed object.
    if (!i.ok || !b.ok || !o.ok) return CKR_DEVICE_ERROR;
    *len = o.n;
    return CKR_OK;
}

// Creates a key file and, for a private key, its rule, description and security-environment
// records. data is a CardKeySpec that is changed in place: type, key reference, public fid and a
// generated public key are written back for the caller.
CK_RV CCardOrga::CreateKeyObject(std::uint16_t fid, const AccessConditions& a, std::uint8_t* data,
                                 std::uint32_t marker)
{
    if (!data) return CKR_DEVICE_ERROR;
    auto* spec = reinterpret_cast<CardKeySpec*>(data);
    if (spec->keyType == 1) return CKR_ARGUMENTS_BAD;
    if (spec->keyType == 0) spec->keyType = 2;

    // Four usage bits can add at most four entries, so the fifth stays zero and ends the list.
    // Bits 20 and 10 both stand for decipher.
    std::uint16_t algorithms[5] = {};
    std::uint32_t end = 0;
    if (spec->usageBits & 0x80) algorithms[end++] = kAlgInternalAuth;
    if (spec->usageBits & 0x40) algorithms[end++] = kAlgSignature;
    if (spec->usageBits & 0x20) algorithms[end++] = kAlgDecipher;
    if (spec->usageBits & 0x10) algorithms[end] = kAlgDecipher;
    const bool wrap = spec->keyUsageCode != 10;

    // Without a public fid, GenerateKeyPair does nothing for the private one. The public fid is
    // then set to fid + 10 hex, and the second call, now with the matching fid, generates; it goes
    // no deeper because the public fid is no longer 0.
    if (marker == 2) {
        if (!spec->generateOnCard) return CKR_OK;
        CK_RV rv = GenerateKeyPair(spec, fid, algorithms);
        if (rv != CKR_OK || spec->publicKeyFid != 0) return rv;
        spec->publicKeyFid = static_cast<std::uint16_t>(fid + 0x10);
        return CreateKeyObject(spec->publicKeyFid, a, data, 2);
    }

    // The same spec serves both halves of a pair; the fid alone decides which file is written.
    const bool publicKey = spec->publicKeyFid == fid;
    SecureBytes blob;
    if (!platform::SecureResize(blob, kKeyRoom)) return CKR_HOST_MEMORY;
    std::uint32_t blobLen = kKeyRoom;
    AccessConditions fileRules;
    CK_RV rv;
    if (publicKey) {
        rv = FormatPublicKey(spec, blob.data(), &blobLen);
        fileRules[AccessConditions::Read] = 6;
        fileRules[AccessConditions::Update] = a[AccessConditions::Compute];
        fileRules[AccessConditions::Compute] = a[AccessConditions::Compute];
    } else {
        // The reference is set while the private file is created, as GenerateKeyPair later runs
        // with the public fid and needs to name the private key.
        if (spec->keyReference == 0) spec->keyReference = fid;
        rv = FormatKey(spec, blob.data(), &blobLen);
    }
    if (rv != CKR_OK) return rv;
    rv = CreateFile(1, fid, blobLen, nullptr, 0, &fileRules, blob.data(), blobLen, nullptr, 0);
    if (rv != CKR_OK) return rv;

    if (!publicKey) {
        AccessConditions keyRules;
        // Only Compute shapes a key rule. The other entries keep the set from being all zero, so
        // that a use condition of 0 gets a rule saying Never and not record 4.
        keyRules[AccessConditions::Read] = 6;
        keyRules[AccessConditions::Update] = 6;
        keyRules[AccessConditions::Compute] = a[AccessConditions::Compute];
        keyRules[AccessConditions::WriteOrCreate] = 6;
        RuleBlock block;
        rv = AssignRuleRecord(fid, 4, keyRules, &block, algorithms, wrap, spec->generateOnCard != 0);
        if (rv != CKR_OK) return rv;
        if (block.append) {
            rv = AppendRecord(kAccessRules, block.rule, block.length);
            if (rv != CKR_OK) return rv;
        }
        if (spec->modulusBits / 8 > 0xFF) return CKR_DEVICE_ERROR;
        const std::uint8_t kn = static_cast<std::uint8_t>(fid);
        std::uint8_t crts[64];
        Out c{crts, sizeof(crts)};
        bool first = true;
        for (const std::uint16_t* alg = algorithms; *alg; ++alg) {
            // The first usage template is marked with bit 40 when the key is generated on the
            // card: A4 becomes E4, B6 becomes F6, B8 becomes F8.
            const std::uint8_t generated = (first && spec->generateOnCard) ? 0x40 : 0x00;
            first = false;
            if (*alg == kAlgInternalAuth)
                c.Put({static_cast<std::uint8_t>(0xA4 | generated), 0x0A, 0x95, 0x01, 0x40, 0x89, 0x02, 0x21, 0x13,
                       0x80, 0x01, 0x02});
            else if (*alg == kAlgSignature)
                c.Put({static_cast<std::uint8_t>(0xB6 | generated), 0x0A, 0x95, 0x01, 0x40, 0x89, 0x02, 0x13, 0x10,
                       0x80, 0x01, 0x02});
            else
                c.Put({static_cast<std::uint8_t>(0xB8 | generated), 0x07, 0x95, 0x01, 0x40, 0x89, 0x02, 0x11, 0x30});
        }
        std::uint8_t description[128];
        Out d{description, sizeof(description)};
        // The 7B length is 8 bytes for 80 01 and the rule reference, plus the usage templates.
        // Signature and decipher add 12 and 9 bytes, which makes 29, or 1D.
        d.Put({0x83, 0x04, kn, 0x00, static_cast<std::uint8_t>(fid >> 8), static_cast<std::uint8_t>(fid), 0xC0, 0x02,
               0x81, static_cast<std::uint8_t>(spec->modulusBits / 8), 0x90, 0x01, 0x0F, 0x7B,
               static_cast<std::uint8_t>(8 + c.n), 0x80, 0x01, static_cast<std::uint8_t>(spec->seNumber), 0xA1, 0x03,
               0x8B, 0x01, block.record});
        d.Put(crts, c.n);
        if (!c.ok || !d.ok) return CKR_DEVICE_ERROR;
        rv = AppendSystemRecord(0x0013, description, d.n);
        if (rv != CKR_OK) return rv;
        // Number 0 means no security environment. Otherwise the record starts with the number and
        // has one 10-byte template per algorithm, naming the key by the low byte of its fid.
        if (spec->seNumber) {
            std::uint8_t se[64];
            Out s{se, sizeof(se)};
            s.Byte(static_cast<std::uint8_t>(spec->seNumber));
            for (const std::uint16_t* alg = algorithms; *alg; ++alg) {
                const std::uint8_t tag = *alg == kAlgInternalAuth ? 0xA4 : *alg == kAlgSignature ? 0xB6 : 0xB8;
                s.Put({tag, 0x08, 0x95, 0x01, 0x40, 0x83, 0x03, 0x80, kn, 0xFF});
            }
            if (!s.ok) return CKR_DEVICE_ERROR;
            rv = AppendSystemRecord(0x0033, se, s.n);
            if (rv != CKR_OK) return rv;
        }
    }

    // Generation needs both files. A private key whose public fid is already given returns here
    // without generating, and the later call for the public file does it. With no fid given, the
    // public file is created at once, for example 5111 for 5101.
    if (spec->generateOnCard && marker != 1) {
        rv = GenerateKeyPair(spec, fid, algorithms);
        if (rv != CKR_OK || spec->publicKeyFid != 0) return rv;
        spec->publicKeyFid = static_cast<std::uint16_t>(fid + 0x10);
        return CreateKeyObject(spec->publicKeyFid, a, data, marker);
    }
    return CKR_OK;
}

CK_RV CCardOrga::GenerateKeyPair(CardKeySpec* spec, std::uint16_t fid, const std::uint16_t* algorithms)
{
    // The public file is the trigger: a call for any other fid succeeds without doing anything,
    // which CreateKeyObject relies on.
    if (spec->publicKeyFid != fid) return CKR_OK;
    const std::uint16_t first = algorithms ? algorithms[0] : 0;
    // The first algorithm picks the template, the same one that CreateKeyObject marked with bit 40
    // in the key description.
    const std::uint8_t crt = first == kAlgDecipher ? 0xB8 : first == kAlgSignature ? 0xB6
                           : first == kAlgInternalAuth ? 0xA4 : 0x00;
    std::uint16_t sw = 0;
    CK_RV rv;
    // Restores the environment stored under this number, so it has to come before the key
    // references are set on top of it.
    if (spec->seNumber) {
        rv = Transmit(m_class, 0x22, 0xF3, static_cast<std::uint8_t>(spec->seNumber), nullptr, 0, nullptr, 0, nullptr,
                      &sw, kShortTimeout);
        rv = Result(rv, sw);
        if (rv != CKR_OK) return rv;
    }
    // A key whose first use is internal authentication sets the A4 template itself below; the
    // others need an authentication key named in it first.
    if (crt != 0xA4) {
        std::uint8_t auth = 0;
        rv = FindAuthenticationKey(&auth);
        if (rv != CKR_OK) return rv;
        const std::uint8_t mse[5] = {0x83, 0x03, 0x80, auth, 0x00};
        rv = Transmit(m_class, 0x22, 0x41, 0xA4, mse, sizeof(mse), nullptr, 0, nullptr, &sw, kShortTimeout);
        rv = Result(rv, sw);
        if (rv != CKR_OK) return rv;
    }
    const std::uint8_t mse[5] = {0x83, 0x03, 0x80, static_cast<std::uint8_t>(spec->keyReference), 0x00};
    rv = Transmit(m_class, 0x22, 0x41, crt, mse, sizeof(mse), nullptr, 0, nullptr, &sw, kShortTimeout);
    rv = Result(rv, sw);
    if (rv != CKR_OK) return rv;
    const std::uint8_t gen[4] = {0x83, 0x02, static_cast<std::uint8_t>(fid >> 8), static_cast<std::uint8_t>(fid)};
    rv = Transmit(m_class, 0x46, 0x00, 0x00, gen, sizeof(gen), nullptr, 0, nullptr, &sw, kGenerateTimeout);
    rv = Result(rv, sw);
    if (rv != CKR_OK) return rv;

    SecureBytes object;
    if (!platform::SecureResize(object, 1024)) return CKR_HOST_MEMORY;
    // The key file of the current DF, read as one object (a selection through
    // the application would select the application again first).
    std::uint32_t len = 1024;
    rv = SelectFileId(fid);
    if (rv == CKR_OK) rv = ReadBinary(0, object.data(), &len, 1);
    if (rv != CKR_OK) return rv;
    // The expected length serves as the upper limit for the modulus found in the file and is then
    // replaced by the actual one. The exponent's length given by the caller limits the exponent in
    // the same way.
    spec->modulus.length = spec->modulusBits / 8;
    const std::uint8_t* p = object.data();
    std::uint32_t pos = 0;
    // Walks the tags of the layout FormatPublicKey wrote. Every step first checks that the bytes
    // it needs are there, and pos never passes len, so len - pos cannot wrap.
    while (pos < len) {
        std::uint32_t tag = p[pos++];
        // 7F starts a two-byte tag here; the second byte completes it to 7F49 for the key
        // template.
        if (tag == 0x7F) {
            if (pos >= len) return CKR_FUNCTION_FAILED;
            tag = 0x7F00u | p[pos++];
        }
        if (pos >= len) return CKR_FUNCTION_FAILED;
        std::uint32_t l = p[pos++];
        if (l == 0x81) {
            if (pos + 1 > len) return CKR_FUNCTION_FAILED;
            l = p[pos++];
        } else if (l == 0x82) {
            if (pos + 2 > len) return CKR_FUNCTION_FAILED;
            l = cryptolib::loadBe16(p + pos);
            pos += 2;
        } else if (l >= 0x80) {
            return CKR_FUNCTION_FAILED;
        }
        if (l > len - pos) return CKR_FUNCTION_FAILED;
        // pos is not moved past the contents of these two templates, so the next round reads their
        // first inner tag. The other values are skipped as a whole, including 83, 80 and 9E.
        if (tag == 0xB6 || tag == 0x7F49) continue; // entered
        if (tag == 0x81) {
            // The second limit is the size of the array in the spec and holds even if modulusBits
            // were larger.
            if (l > spec->modulus.length || l > spec->modulus.kRoom) return CKR_FUNCTION_FAILED;
            std::memcpy(spec->modulus.bytes, p + pos, l);
            spec->modulus.length = l;
        } else if (tag == 0x82) {
            if (l > spec->publicExponent.length || l > spec->publicExponent.kRoom) return CKR_FUNCTION_FAILED;
            std::memcpy(spec->publicExponent.bytes, p + pos, l);
            spec->publicExponent.length = l;
        }
        pos += l;
    }
    return CKR_OK;
}
