/*
 * Holds what card types share: file access by path or id, the exchange of commands with the
 * reader, and helpers for TLV sizes and DES. Reads and writes by path first select the file, then
 * verify a PIN if one is given, then call ReadBinary or UpdateBinary. Many card operations only
 * return an error in their base version here. Exchange sends a command through the reader, stores
 * the last status word and reports to the console writer and the trace. The console writer is
 * shared by all cards and guarded by one lock.
 */
#include "server/cards/Card.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "CryptoLib/des.h"
#include "CryptoLib/loadstor.h"
#include "common/Trace.h"
#include "platform/SecureMemory.h"
#include "server/readers/Reader.h"

namespace {

// Held while the writer runs, so a writer must not call SetConsoleWriter or send a card command
// itself: the lock is not recursive.
std::mutex g_consoleLock;
CCard::ConsoleWriter g_console;

void AppendHex(std::string& out, std::uint8_t b, bool blank)
{
    static const char kHex[] = "0123456789abcdef";
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
    if (blank) out += ' ';
}

constexpr std::uint8_t kInsSelect = 0xA4;

// Commands after which the card's current file is not the one the driver
// selected last: a selection, a file creation (the new file becomes current) and
// a deletion.
bool MovesCurrentFile(std::uint8_t ins)
{
    return ins == kInsSelect || ins == 0xE0 || ins == 0xE4;
}

} // namespace

CardKeySpec::~CardKeySpec()
{
    // Zeroes the whole object, key material included. The members are destroyed only after this,
    // so none may need its old contents for its own clean-up.
    platform::SecureFill(this, sizeof(*this));
}

CCard::CCard(CReader* reader, std::uint32_t cardType)
    : m_reader(reader), m_cardType(cardType)
{
    std::uint32_t maxRead = ReaderMaxRead();
    // Chunk sizes are one byte: a reader limit of 256 would become 0 without the cap.
    m_readChunk = static_cast<std::uint8_t>(maxRead > 255 ? 255 : maxRead);
    m_writeChunk = m_readChunk;
}

CCard::CCard(CReader* reader, const CardTypeInfo& info)
    : CCard(reader, info.code)
{
    // A null name in the table keeps the member's initial text.
    if (info.manufacturer) m_manufacturer = info.manufacturer;
    if (info.model) m_model = info.model;
    m_osVersion[0] = info.osVersion[0];
    m_osVersion[1] = info.osVersion[1];
    // These limits replace the ones the delegated constructor took from the reader alone.
    m_readChunk = ChunkLimit(info.readLimit, info.t1Limit);
    m_writeChunk = ChunkLimit(info.writeLimit, info.t1Limit);
    m_usesAid = info.usesAid ? 1 : 0;
}

// Takes the smaller of the card's and the reader's limits. With limit 240, t1Limit 128 and a
// reader maximum of 254, a T=1 connection gives 128 and any other 240. The result never exceeds a
// one-byte cap, so the cast loses nothing.
std::uint8_t CCard::ChunkLimit(std::uint8_t limit, std::uint8_t t1Limit) const
{
    std::uint32_t cap = (t1Limit != 0 && ReaderIsT1()) ? t1Limit : limit;
    std::uint32_t maxRead = ReaderMaxRead();
    return static_cast<std::uint8_t>(maxRead < cap ? maxRead : cap);
}

CCard::~CCard()
{
    // The card does not delete its reader, but it uses it here, so the reader must outlive the
    // card.
    if (m_reader) m_reader->LockedCloseCard();
}

bool CCard::ClearSelectCache() { return true; }
bool CCard::ReleaseCard() { return true; }

std::uint8_t CCard::GetPinTries(std::uint8_t ref)
{
    // References 1 to 3 use slots 0 to 2; any other reference reports 3 tries.
    if (ref >= 1 && ref <= 3) return m_pinTries[ref - 1];
    return 3;
}

std::uint32_t CCard::GetFileSize() { return m_selectedFileSize; }

void CCard::SetATR(const std::uint8_t* bytes, std::uint32_t n) { m_atr.Assign(bytes, n); }
void CCard::SetAID(const std::uint8_t* bytes, std::uint32_t n) { m_aid.Assign(bytes, n); }
void CCard::SetCurrentDF(const std::uint8_t* path, std::uint32_t n) { m_currentDF.Assign(path, n); }

CK_RV CCard::SetCardParam(std::uint32_t index, std::uint8_t value)
{
    // Parameters are numbered from 1 to 5 and stored in slots 0 to 4.
    if (index == 0 || index > 5) return CKR_FUNCTION_FAILED;
    m_cardParams[index - 1] = value;
    return CKR_OK;
}

bool CCard::UsesAID() { return m_usesAid != 0; }

CK_RV CCard::SelectApplication(const std::uint8_t*, std::uint32_t) { return CKR_DEVICE_ERROR; }
CK_RV CCard::ReservedOperation(std::uint32_t, std::uint32_t, std::uint32_t) { return CKR_FUNCTION_FAILED; }
// The error code matters to WriteFileByPath: it stops on CKR_FUNCTION_FAILED but goes on after
// CKR_DEVICE_ERROR.
CK_RV CCard::VerifyPin(std::uint8_t, const std::uint8_t*, std::uint32_t) { return CKR_FUNCTION_FAILED; }
CK_RV CCard::VerifyManKey(const std::uint8_t*, std::uint32_t) { return CKR_FUNCTION_FAILED; }
CK_RV CCard::VerifyBatchCard(CCard*) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CCard::ChangePin(std::uint8_t, const std::uint8_t*, std::uint32_t, const std::uint8_t*, std::uint32_t)
{
    return CKR_FUNCTION_FAILED;
}

CK_RV CCard::UnblockPin(std::uint8_t, const std::uint8_t*, std::uint32_t, const std::uint8_t*, std::uint32_t)
{
    return CKR_FUNCTION_FAILED;
}

CK_RV CCard::GenerateRandom(std::uint8_t*, std::uint32_t) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CCard::CreateFileById(std::uint32_t, std::uint16_t, std::uint32_t, const std::uint8_t*, std::uint32_t,
                            AccessConditions*, std::uint8_t*, std::uint32_t, std::uint8_t*, std::uint32_t,
                            std::uint8_t, const std::uint8_t*, std::uint32_t)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CCard::CreateFileByPath(std::uint32_t kind, const std::uint8_t* path, std::uint32_t* pathLen,
                              std::uint32_t size, const std::uint8_t* dfName, std::uint32_t dfNameLen,
                              AccessConditions* access, std::uint8_t* data, std::uint32_t dataLen,
                              std::uint8_t* header, std::uint32_t headerLen, std::uint32_t* /*spare*/,
                              std::uint8_t ref, const std::uint8_t* pin, std::uint32_t pinLen)
{
    if (!path || !pathLen || *pathLen == 0) return CKR_GENERAL_ERROR;
    std::uint32_t n = *pathLen;
    // The last two bytes name the new file and the rest is its parent. For 3F 00 50 15 44 01 the
    // directory 3F 00 50 15 is selected and file 0x4401 created in it. A path of one or two bytes
    // selects nothing and creates in the current directory.
    if (n > 2) {
        CK_RV rv = SelectRelative(path, n - 2);
        if (rv != CKR_OK) return rv;
    }
    std::uint16_t fid = n == 1 ? path[0] : cryptolib::loadBe16(path + n - 2);
    return CreateFileById(kind, fid, size, dfName, dfNameLen, access, data, dataLen,
                          header, headerLen, ref, pin, pinLen);
}

CK_RV CCard::DeleteFileById(std::uint16_t, std::uint8_t, const std::uint8_t*, std::uint32_t)
{
    return CKR_DEVICE_ERROR;
}

CK_RV CCard::DeleteFileByPath(const std::uint8_t*, std::uint32_t, std::uint8_t, const std::uint8_t*, std::uint32_t)
{
    return CKR_DEVICE_ERROR;
}

CK_RV CCard::SelectPath(const std::uint8_t*, std::uint32_t, std::uint8_t*, std::uint32_t*)
{
    return CKR_FUNCTION_FAILED;
}

// Goes straight to SelectPath without putting the current directory in front, unlike
// SelectRelative. The card's file information is read into a local buffer and dropped.
CK_RV CCard::SelectFileId(std::uint16_t fid)
{
    std::uint8_t path[2];
    cryptolib::storeBe16(path, fid);
    std::uint8_t fci[64];
    std::uint32_t fciLen = sizeof(fci);
    return SelectPath(path, 2, fci, &fciLen);
}

CK_RV CCard::SelectRelative(const std::uint8_t* path, std::uint32_t n)
{
    std::uint8_t full[16];
    const std::uint8_t* target = path;
    std::uint32_t targetLen = n;
    // A bare file id is completed with the current directory: with 3F 00 50 15 current, 44 01 is
    // selected as 3F 00 50 15 44 01. Longer paths, and ids starting with 3F, go out as given.
    if (n == 2 && path[0] != 0x3F && path[1] != 0) {
        std::uint32_t dfLen = m_currentDF.Length();
        if (dfLen != 0) {
            // Keeps the joined path inside full: the longest directory accepted, 13 bytes, gives
            // 15.
            if (dfLen >= 14) return CKR_DEVICE_ERROR;
            std::memcpy(full, m_currentDF.Data(), dfLen);
            full[dfLen] = path[0];
            full[dfLen + 1] = path[1];
            target = full;
            targetLen = dfLen + 2;
        } else {
            // With no directory known, the application is selected first. Its result is ignored,
            // as the selection below decides the outcome.
            SelectApplication(nullptr, 0);
        }
    }
    std::uint8_t fci[64];
    std::uint32_t fciLen = sizeof(fci);
    return SelectPath(target, targetLen, fci, &fciLen);
}

CK_RV CCard::ReadFileById(std::uint16_t fid, std::uint32_t offset, std::uint8_t* buffer, std::uint32_t* len,
                          std::uint32_t flags, std::uint8_t ref, const std::uint8_t* pin, std::uint32_t pinLen)
{
    std::uint8_t path[2];
    // Ids are stored high byte first, so 0x4401 becomes 44 01 and SelectRelative treats it as a
    // file of the current directory.
    cryptolib::storeBe16(path, fid);
    return ReadFileByPath(path, 2, offset, buffer, len, flags, ref, pin, pinLen);
}

CK_RV CCard::ReadFileByPath(const std::uint8_t* path, std::uint32_t n, std::uint32_t offset, std::uint8_t* buffer,
                            std::uint32_t* len, std::uint32_t flags, std::uint8_t ref, const std::uint8_t* pin,
                            std::uint32_t pinLen)
{
    if (n == 0 || !path) return CKR_DEVICE_ERROR;
    CK_RV rv = SelectRelative(path, n);
    if (rv != CKR_OK) return rv;
    // Verification comes after the selection and before the read. Unlike in WriteFileByPath, every
    // verification error ends the call here.
    if (pin && pinLen) {
        rv = VerifyPin(ref, pin, pinLen);
        if (rv != CKR_OK) return rv;
    }
    return ReadBinary(offset, buffer, len, flags);
}

CK_RV CCard::WriteFileById(std::uint16_t fid, std::uint32_t offset, const std::uint8_t* data, std::uint32_t len,
                           std::uint8_t ref, const std::uint8_t* pin, std::uint32_t pinLen)
{
    std::uint8_t path[2];
    cryptolib::storeBe16(path, fid);
    return WriteFileByPath(path, 2, offset, data, len, ref, pin, pinLen);
}

CK_RV CCard::WriteFileByPath(const std::uint8_t* path, std::uint32_t n, std::uint32_t offset,
                             const std::uint8_t* data, std::uint32_t len, std::uint8_t ref,
                             const std::uint8_t* pin, std::uint32_t pinLen)
{
    if (n == 0 || !path) return CKR_DEVICE_ERROR;
    CK_RV rv = SelectRelative(path, n);
    if (rv != CKR_OK) return rv;
    if (pin && pinLen) {
        // A transport fault of the verification lets the write go on: the card
        // still enforces its own access rule on the update.
        rv = VerifyPin(ref, pin, pinLen);
        if (rv != CKR_OK && rv != CKR_DEVICE_ERROR) return rv;
    }
    return UpdateBinary(offset, data, len);
}

CK_RV CCard::ComputeRSAByPath(std::uint8_t*, std::uint32_t, const std::uint8_t*, std::uint32_t, std::uint32_t,
                              std::uint8_t, const std::uint8_t*, std::uint32_t)
{
    return CKR_FUNCTION_FAILED;
}

CK_RV CCard::LockFileByPath(const std::uint8_t*, std::uint32_t) { return CKR_FUNCTION_FAILED; }

// Sends one command and hands back reply data and status word separately. The return value is the
// reader's result only; the card's own refusal shows in the status word, which callers must check.
// On entry responseLen is the room in response, on success the number of bytes copied. After a
// failed transfer it keeps its old value and the status word is 0.
CK_RV CCard::Exchange(const std::uint8_t* apdu, std::uint32_t n, std::uint8_t* response, std::uint32_t* responseLen,
                      std::uint16_t* sw, std::uint32_t timeoutMs)
{
    std::uint32_t room = (response && responseLen) ? *responseLen : 0;
    // The non-throwing form turns a lack of memory into CKR_HOST_MEMORY.
    std::unique_ptr<std::uint8_t[]> receive(new (std::nothrow) std::uint8_t[size_t(room) + 2]());
    if (!receive) return CKR_HOST_MEMORY;
    std::uint16_t status = 0;
    if (sw) *sw = 0;

    // A command that may have moved the card's current file makes the driver
    // forget its selection; so does any command that did not come through the
    // driver's own command builder (raw commands of a client).
    if (n >= 2 && (!m_driverCommand || MovesCurrentFile(apdu[1]))) ClearSelectCache();

    const bool show = ConsoleOrTrace();
    const bool sensitive = m_sensitive > 0;
    if (show) {
        std::string line = "   ";
        std::uint32_t shown = n < 256 ? n : 256;
        bool select = n >= 2 && apdu[1] == kInsSelect;
        for (std::uint32_t i = 0; i < shown; ++i) {
            // The five header bytes are shown for every command, the data only for a selection: 00
            // A4 08 00 04 3F 00 50 15 prints as "00 a4 08 00 04 3f005015". The data of other
            // commands, such as the PIN in a verification, stays out of the log.
            if (i < 5) AppendHex(line, apdu[i], true);
            else if (select) AppendHex(line, apdu[i], false);
        }
        line += "   \n";
        Announce(line.c_str());
    }

    auto t1 = std::chrono::steady_clock::now();
    size_t receivedSize = size_t(room) + 2;
    CK_RV rv = m_reader ? m_reader->LockedSendCommand(apdu, n, receive.get(), receivedSize,
                                                       status, timeoutMs)
                        : CKR_DEVICE_ERROR;
    // The size reported by the reader is limited to the buffer, because the copy and the log loop
    // below rely on it.
    if (receivedSize > size_t(room) + 2) receivedSize = size_t(room) + 2;
    std::uint32_t received = static_cast<std::uint32_t>(receivedSize);
    auto t2 = std::chrono::steady_clock::now();

    if (rv != CKR_OK) {
        status = 0;
        received = 0;
    } else {
        if (response && responseLen) {
            // A reply longer than the caller's room is cut: with room for 16 bytes and 18
            // received, 16 are copied and the call still succeeds.
            std::uint32_t copy = received < room ? received : room;
            std::memcpy(response, receive.get(), copy);
            *responseLen = copy;
        }
    }

    if (show) {
        long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(t2 - t1).count();
        char head[64];
        std::snprintf(head, sizeof(head), "     -> %.4x (%d ms) ", status, static_cast<int>(ms));
        std::string line = head;
        // A sensitive command still logs its status, duration and reply length, but not the reply
        // bytes.
        if (rv == CKR_OK && !sensitive) {
            std::uint32_t shown = received < 256 ? received : 256;
            for (std::uint32_t i = 0; i < shown; ++i) AppendHex(line, receive[i], false);
        }
        if (received == 0) {
            line += "\n";
        } else {
            char tail[16];
            std::snprintf(tail, sizeof(tail), " (0x%.2x)\n", received);
            line += tail;
        }
        Announce(line.c_str());
    }

    // The reply may hold secrets, and freeing the buffer would not clear it. This has to follow
    // the last use of receive, the log line above.
    platform::SecureFill(receive.get(), size_t(room) + 2);
    if (sw) *sw = status;
    m_lastStatusWord = status;
    return rv;
}

std::uint16_t CCard::GetLastStatusWord() { return m_lastStatusWord; }

CK_RV CCard::ReadBinary(std::uint32_t, std::uint8_t*, std::uint32_t*, std::uint32_t) { return CKR_GENERAL_ERROR; }
CK_RV CCard::UpdateBinary(std::uint32_t, const std::uint8_t*, std::uint32_t) { return CKR_GENERAL_ERROR; }

bool CCard::SetPinPadParams(std::uint8_t operation, std::uint8_t minLen, std::uint8_t maxLen, std::uint8_t ref)
{
    if (!m_reader) return false;
    return m_reader->SetPinPadVerify(operation, minLen, maxLen, ref);
}

// On entry len is the buffer size, on return the text length without a terminating zero. A null or
// short buffer gets CKR_BUFFER_TOO_SMALL and the needed length, so a caller can ask first and call
// again.
static CK_RV CopyText(const char* text, std::uint8_t* buffer, std::uint32_t* len)
{
    if (!len) return CKR_ARGUMENTS_BAD;
    std::uint32_t need = static_cast<std::uint32_t>(std::strlen(text));
    if (*len < need || !buffer) {
        *len = need;
        return CKR_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, text, need);
    *len = need;
    return CKR_OK;
}

CK_RV CCard::GetManufacturer(std::uint8_t* buffer, std::uint32_t* len) const
{
    return CopyText(m_manufacturer, buffer, len);
}

CK_RV CCard::GetModel(std::uint8_t* buffer, std::uint32_t* len) const
{
    return CopyText(m_model, buffer, len);
}

CK_RV CCard::GetVersion(std::uint16_t* version) const
{
    // The first version byte goes into the low half: bytes 1 and 4 give 0x0401.
    if (version) *version = static_cast<std::uint16_t>(m_osVersion[0] | (m_osVersion[1] << 8));
    return CKR_OK;
}

void CCard::SetConsoleWriter(ConsoleWriter writer)
{
    std::lock_guard<std::mutex> lock(g_consoleLock);
    g_console = std::move(writer);
}

// Lets Exchange skip building log lines when nobody would receive them.
bool CCard::ConsoleOrTrace()
{
    if (TraceEnabled()) return true;
    std::lock_guard<std::mutex> lock(g_consoleLock);
    return static_cast<bool>(g_console);
}

void CCard::Announce(const char* text)
{
    {
        // The lock covers only the writer; the trace call comes after it is released.
        std::lock_guard<std::mutex> lock(g_consoleLock);
        if (g_console) g_console(text);
    }
    // The text is passed as an argument, so a percent sign in it is not taken as a format.
    if (TraceEnabled()) TraceLog("%s", text);
}

// Without a reader the limit is 0, which makes both chunk sizes 0 as well.
std::uint32_t CCard::ReaderMaxRead() const { return m_reader ? m_reader->MaxRead() : 0; }
bool CCard::ReaderIsT1() const { return m_reader && m_reader->Protocol() == 1; }
bool CCard::ReaderKeepsConnection() const { return m_reader && m_reader->KeepsConnection(); }
bool CCard::ReaderHasPinPad() const { return m_reader && m_reader->HasPinPad(); }

void CCard::ReaderSetPinPadFormat(std::uint8_t format1, std::uint8_t format2)
{
    if (m_reader) m_reader->SetPinPadFormat(format1, format2);
}

// Gives the size of a whole element with a one-byte tag: tag, length field and value. 30 10 gives
// 18, 30 81 90 gives 147 and 30 82 01 00 gives 260. An empty value or a longer length form gives
// 0. Up to four bytes are read without a check, so the buffer must hold them.
std::uint32_t GetTlvSize(const std::uint8_t* bytes)
{
    std::uint8_t l = bytes[1];
    if (l == 0x81) return std::uint32_t(bytes[2]) + 3;
    if (l == 0x82) return std::uint32_t(cryptolib::loadBe16(bytes + 2)) + 4;
    if (l == 0) return 0;
    if (l <= 0x80) return std::uint32_t(l) + 2;
    return 0;
}

// Checks only that the tag and length bytes are there. The size returned can be larger than avail,
// so callers must compare the two before they use the value.
std::uint32_t GetTlvSize(const std::uint8_t* bytes, size_t avail)
{
    if (!bytes || avail < 2) return 0;
    std::uint8_t l = bytes[1];
    if (l == 0x81 && avail < 3) return 0;
    if (l == 0x82 && avail < 4) return 0;
    return GetTlvSize(bytes);
}

// Encrypts or decrypts in place, each 8-byte block on its own. The data length must be a non-zero
// multiple of 8, otherwise the data stays unchanged.
CK_RV DesEcbCrypt(std::uint8_t* data, std::uint32_t len, const std::uint8_t* key, std::uint32_t keyLen, int encrypt)
{
    if (!key) keyLen = 0;
    while (keyLen > 0 && key[keyLen - 1] == 0) --keyLen;
    if (len == 0 || len % 8 != 0 || !data) return CKR_DEVICE_ERROR;
    // The size follows from the key without its trailing zeros: 24 bytes of which the last 8 are
    // zero count as a 16-byte key. Up to 8 bytes select single DES, more select triple DES, and
    // bytes beyond 24 are ignored.
    std::uint32_t size = keyLen <= 8 ? 8 : keyLen <= 16 ? 16 : 24;
    std::uint8_t keyBytes[24] = {};
    // The key bytes beyond the given length (its trailing zeros) count as zero.
    if (keyLen) std::memcpy(keyBytes, key, keyLen < size ? keyLen : size);
    DesContext ctx;
    des3SetKey(&ctx, keyBytes, size);
    const int flags = encrypt ? 0 : kDesDecrypt;
    for (std::uint32_t i = 0; i < len; i += 8) {
        if (size == 8) desCrypt(flags, &ctx, data + i, data + i);
        else des3Crypt(flags, &ctx, data + i, data + i);
    }
    // The local key copy and the key schedule made from it are both wiped; the caller's key is
    // left alone.
    platform::SecureFill(keyBytes, sizeof(keyBytes));
    platform::SecureFill(&ctx, sizeof(ctx));
    return CKR_OK;
}
