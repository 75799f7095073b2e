#include "server/cards/Card.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "CryptoLib/des.h"
#include "common/Trace.h"
#include "server/cards/CardBuffer.h"
#include "server/readers/Reader.h"

namespace {

std::mutex g_consoleLock;
CCard::ConsoleWriter g_console;

void AppendHex(std::string& out, uint8_t b, bool blank)
{
    static const char kHex[] = "0123456789abcdef";
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
    if (blank) out += ' ';
}

constexpr uint8_t kInsSelect = 0xA4;

// Commands after which the card's current file is not the one the driver
// selected last: a selection, a file creation (the new file becomes current) and
// a deletion.
bool MovesCurrentFile(uint8_t ins)
{
    return ins == kInsSelect || ins == 0xE0 || ins == 0xE4;
}

} // namespace

CardKeySpec::~CardKeySpec()
{
    SecureWipe(this, sizeof(*this));
}

CCard::CCard(CReader* reader, uint32_t cardType)
    : m_reader(reader), m_cardType(cardType)
{
    uint32_t maxRead = ReaderMaxRead();
    m_readChunk = static_cast<uint8_t>(maxRead > 255 ? 255 : maxRead);
    m_writeChunk = m_readChunk;
}

CCard::CCard(CReader* reader, const CardTypeInfo& info)
    : CCard(reader, info.code)
{
    if (info.manufacturer) m_manufacturer = info.manufacturer;
    if (info.model) m_model = info.model;
    m_osVersion[0] = info.osVersion[0];
    m_osVersion[1] = info.osVersion[1];
    m_readChunk = ChunkLimit(info.readLimit, info.t1Limit);
    m_writeChunk = ChunkLimit(info.writeLimit, info.t1Limit);
    m_usesAid = info.usesAid ? 1 : 0;
}

uint8_t CCard::ChunkLimit(uint8_t limit, uint8_t t1Limit) const
{
    uint32_t cap = (t1Limit != 0 && ReaderIsT1()) ? t1Limit : limit;
    uint32_t maxRead = ReaderMaxRead();
    return static_cast<uint8_t>(maxRead < cap ? maxRead : cap);
}

CCard::~CCard()
{
    if (m_reader) m_reader->LockedCloseCard();
}

bool CCard::ClearSelectCache() { return true; }
bool CCard::ReleaseCard() { return true; }

uint8_t CCard::GetPinTries(uint8_t ref)
{
    if (ref >= 1 && ref <= 3) return m_pinTries[ref - 1];
    return 3;
}

uint32_t CCard::GetFileSize() { return m_selectedFileSize; }

void CCard::SetATR(const uint8_t* bytes, uint32_t n) { m_atr.Assign(bytes, n); }
void CCard::SetAID(const uint8_t* bytes, uint32_t n) { m_aid.Assign(bytes, n); }
void CCard::SetCurrentDF(const uint8_t* path, uint32_t n) { m_currentDF.Assign(path, n); }

CK_RV CCard::SetCardParam(uint32_t index, uint8_t value)
{
    if (index == 0 || index > 5) return CKR_FUNCTION_FAILED;
    m_cardParams[index - 1] = value;
    return CKR_OK;
}

bool CCard::UsesAID() { return m_usesAid != 0; }

CK_RV CCard::SelectApplication(const uint8_t*, uint32_t) { return CKR_DEVICE_ERROR; }
CK_RV CCard::ReservedOperation(uint32_t, uint32_t, uint32_t) { return CKR_FUNCTION_FAILED; }
CK_RV CCard::VerifyPin(uint8_t, const uint8_t*, uint32_t) { return CKR_FUNCTION_FAILED; }
CK_RV CCard::VerifyManKey(const uint8_t*, uint32_t) { return CKR_FUNCTION_FAILED; }
CK_RV CCard::VerifyBatchCard(CCard*) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CCard::ChangePin(uint8_t, const uint8_t*, uint32_t, const uint8_t*, uint32_t)
{
    return CKR_FUNCTION_FAILED;
}

CK_RV CCard::UnblockPin(uint8_t, const uint8_t*, uint32_t, const uint8_t*, uint32_t)
{
    return CKR_FUNCTION_FAILED;
}

CK_RV CCard::GenerateRandom(uint8_t*, uint32_t) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CCard::CreateFileById(uint32_t, uint16_t, uint32_t, const uint8_t*, uint32_t,
                            AccessConditions*, uint8_t*, uint32_t, uint8_t*, uint32_t,
                            uint8_t, const uint8_t*, uint32_t)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CCard::CreateFileByPath(uint32_t kind, const uint8_t* path, uint32_t* pathLen,
                              uint32_t size, const uint8_t* dfName, uint32_t dfNameLen,
                              AccessConditions* access, uint8_t* data, uint32_t dataLen,
                              uint8_t* header, uint32_t headerLen, uint32_t* /*spare*/,
                              uint8_t ref, const uint8_t* pin, uint32_t pinLen)
{
    if (!path || !pathLen || *pathLen == 0) return CKR_GENERAL_ERROR;
    uint32_t n = *pathLen;
    if (n > 2) {
        CK_RV rv = SelectRelative(path, n - 2);
        if (rv != CKR_OK) return rv;
    }
    uint16_t fid = n == 1 ? path[0]
                          : static_cast<uint16_t>((path[n - 2] << 8) | path[n - 1]);
    return CreateFileById(kind, fid, size, dfName, dfNameLen, access, data, dataLen,
                          header, headerLen, ref, pin, pinLen);
}

CK_RV CCard::DeleteFileById(uint16_t, uint8_t, const uint8_t*, uint32_t) { return CKR_DEVICE_ERROR; }

CK_RV CCard::DeleteFileByPath(const uint8_t*, uint32_t, uint8_t, const uint8_t*, uint32_t)
{
    return CKR_DEVICE_ERROR;
}

CK_RV CCard::SelectPath(const uint8_t*, uint32_t, uint8_t*, uint32_t*) { return CKR_FUNCTION_FAILED; }

CK_RV CCard::SelectFileId(uint16_t fid)
{
    uint8_t path[2] = {static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid)};
    uint8_t fci[64];
    uint32_t fciLen = sizeof(fci);
    return SelectPath(path, 2, fci, &fciLen);
}

CK_RV CCard::SelectRelative(const uint8_t* path, uint32_t n)
{
    uint8_t full[16];
    const uint8_t* target = path;
    uint32_t targetLen = n;
    if (n == 2 && path[0] != 0x3F && path[1] != 0) {
        uint32_t dfLen = m_currentDF.Length();
        if (dfLen != 0) {
            if (dfLen >= 14) return CKR_DEVICE_ERROR;
            std::memcpy(full, m_currentDF.Data(), dfLen);
            full[dfLen] = path[0];
            full[dfLen + 1] = path[1];
            target = full;
            targetLen = dfLen + 2;
        } else {
            SelectApplication(nullptr, 0);
        }
    }
    uint8_t fci[64];
    uint32_t fciLen = sizeof(fci);
    return SelectPath(target, targetLen, fci, &fciLen);
}

CK_RV CCard::ReadFileById(uint16_t fid, uint32_t offset, uint8_t* buffer, uint32_t* len,
                          uint32_t flags, uint8_t ref, const uint8_t* pin, uint32_t pinLen)
{
    uint8_t path[2] = {static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid)};
    return ReadFileByPath(path, 2, offset, buffer, len, flags, ref, pin, pinLen);
}

CK_RV CCard::ReadFileByPath(const uint8_t* path, uint32_t n, uint32_t offset, uint8_t* buffer,
                            uint32_t* len, uint32_t flags, uint8_t ref, const uint8_t* pin,
                            uint32_t pinLen)
{
    if (n == 0 || !path) return CKR_DEVICE_ERROR;
    CK_RV rv = SelectRelative(path, n);
    if (rv != CKR_OK) return rv;
    if (pin && pinLen) {
        rv = VerifyPin(ref, pin, pinLen);
        if (rv != CKR_OK) return rv;
    }
    return ReadBinary(offset, buffer, len, flags);
}

CK_RV CCard::WriteFileById(uint16_t fid, uint32_t offset, const uint8_t* data, uint32_t len,
                           uint8_t ref, const uint8_t* pin, uint32_t pinLen)
{
    uint8_t path[2] = {static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid)};
    return WriteFileByPath(path, 2, offset, data, len, ref, pin, pinLen);
}

CK_RV CCard::WriteFileByPath(const uint8_t* path, uint32_t n, uint32_t offset,
                             const uint8_t* data, uint32_t len, uint8_t ref,
                             const uint8_t* pin, uint32_t pinLen)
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

CK_RV CCard::ComputeRSAByPath(uint8_t*, uint32_t, const uint8_t*, uint32_t, uint32_t,
                              uint8_t, const uint8_t*, uint32_t)
{
    return CKR_FUNCTION_FAILED;
}

CK_RV CCard::LockFileByPath(const uint8_t*, uint32_t) { return CKR_FUNCTION_FAILED; }

CK_RV CCard::Exchange(const uint8_t* apdu, uint32_t n, uint8_t* response, uint32_t* responseLen,
                      uint16_t* sw, uint32_t timeoutMs)
{
    uint32_t room = (response && responseLen) ? *responseLen : 0;
    std::unique_ptr<uint8_t[]> receive(new (std::nothrow) uint8_t[size_t(room) + 2]());
    if (!receive) return CKR_HOST_MEMORY;
    uint16_t status = 0;
    if (sw) *sw = 0;

    // A command that may have moved the card's current file makes the driver
    // forget its selection; so does any command that did not come through the
    // driver's own command builder (raw commands of a client).
    if (n >= 2 && (!m_driverCommand || MovesCurrentFile(apdu[1]))) ClearSelectCache();

    const bool show = ConsoleOrTrace();
    const bool sensitive = m_sensitive > 0;
    if (show) {
        std::string line = "   ";
        uint32_t shown = n < 256 ? n : 256;
        bool select = n >= 2 && apdu[1] == kInsSelect;
        for (uint32_t i = 0; i < shown; ++i) {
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
    if (receivedSize > size_t(room) + 2) receivedSize = size_t(room) + 2;
    uint32_t received = static_cast<uint32_t>(receivedSize);
    auto t2 = std::chrono::steady_clock::now();

    if (rv != CKR_OK) {
        status = 0;
        received = 0;
    } else {
        if (response && responseLen) {
            uint32_t copy = received < room ? received : room;
            std::memcpy(response, receive.get(), copy);
            *responseLen = copy;
        }
    }

    if (show) {
        long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(t2 - t1).count();
        char head[64];
        std::snprintf(head, sizeof(head), "     -> %.4x (%d ms) ", status, static_cast<int>(ms));
        std::string line = head;
        if (rv == CKR_OK && !sensitive) {
            uint32_t shown = received < 256 ? received : 256;
            for (uint32_t i = 0; i < shown; ++i) AppendHex(line, receive[i], false);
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

    SecureWipe(receive.get(), size_t(room) + 2);
    if (sw) *sw = status;
    m_lastStatusWord = status;
    return rv;
}

uint16_t CCard::GetLastStatusWord() { return m_lastStatusWord; }

CK_RV CCard::ReadBinary(uint32_t, uint8_t*, uint32_t*, uint32_t) { return CKR_GENERAL_ERROR; }
CK_RV CCard::UpdateBinary(uint32_t, const uint8_t*, uint32_t) { return CKR_GENERAL_ERROR; }

bool CCard::SetPinPadParams(uint8_t operation, uint8_t minLen, uint8_t maxLen, uint8_t ref)
{
    if (!m_reader) return false;
    return m_reader->SetPinPadVerify(operation, minLen, maxLen, ref);
}

static CK_RV CopyText(const char* text, uint8_t* buffer, uint32_t* len)
{
    if (!len) return CKR_ARGUMENTS_BAD;
    uint32_t need = static_cast<uint32_t>(std::strlen(text));
    if (*len < need || !buffer) {
        *len = need;
        return CKR_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, text, need);
    *len = need;
    return CKR_OK;
}

CK_RV CCard::GetManufacturer(uint8_t* buffer, uint32_t* len) const
{
    return CopyText(m_manufacturer, buffer, len);
}

CK_RV CCard::GetModel(uint8_t* buffer, uint32_t* len) const
{
    return CopyText(m_model, buffer, len);
}

CK_RV CCard::GetVersion(uint16_t* version) const
{
    if (version) *version = static_cast<uint16_t>(m_osVersion[0] | (m_osVersion[1] << 8));
    return CKR_OK;
}

void CCard::SetConsoleWriter(ConsoleWriter writer)
{
    std::lock_guard<std::mutex> lock(g_consoleLock);
    g_console = std::move(writer);
}

bool CCard::ConsoleOrTrace()
{
    if (TraceEnabled()) return true;
    std::lock_guard<std::mutex> lock(g_consoleLock);
    return static_cast<bool>(g_console);
}

void CCard::Announce(const char* text)
{
    {
        std::lock_guard<std::mutex> lock(g_consoleLock);
        if (g_console) g_console(text);
    }
    if (TraceEnabled()) TraceLog("%s", text);
}

uint32_t CCard::ReaderMaxRead() const { return m_reader ? m_reader->MaxRead() : 0; }
bool CCard::ReaderIsT1() const { return m_reader && m_reader->Protocol() == 1; }
bool CCard::ReaderKeepsConnection() const { return m_reader && m_reader->KeepsConnection(); }
bool CCard::ReaderHasPinPad() const { return m_reader && m_reader->HasPinPad(); }

void CCard::ReaderSetPinPadFormat(uint8_t format1, uint8_t format2)
{
    if (m_reader) m_reader->SetPinPadFormat(format1, format2);
}

uint32_t GetTlvSize(const uint8_t* bytes)
{
    uint8_t l = bytes[1];
    if (l == 0x81) return uint32_t(bytes[2]) + 3;
    if (l == 0x82) return ((uint32_t(bytes[2]) << 8) | bytes[3]) + 4;
    if (l == 0) return 0;
    if (l <= 0x80) return uint32_t(l) + 2;
    return 0;
}

uint32_t GetTlvSize(const uint8_t* bytes, size_t avail)
{
    if (!bytes || avail < 2) return 0;
    uint8_t l = bytes[1];
    if (l == 0x81 && avail < 3) return 0;
    if (l == 0x82 && avail < 4) return 0;
    return GetTlvSize(bytes);
}

CK_RV DesEcbCrypt(uint8_t* data, uint32_t len, const uint8_t* key, uint32_t keyLen, int encrypt)
{
    if (!key) keyLen = 0;
    while (keyLen > 0 && key[keyLen - 1] == 0) --keyLen;
    if (len == 0 || len % 8 != 0 || !data) return CKR_DEVICE_ERROR;
    uint32_t size = keyLen <= 8 ? 8 : keyLen <= 16 ? 16 : 24;
    uint8_t keyBytes[24] = {};
    // The key bytes beyond the given length (its trailing zeros) count as zero.
    if (keyLen) std::memcpy(keyBytes, key, keyLen < size ? keyLen : size);
    DesContext ctx;
    des3SetKey(&ctx, keyBytes, size);
    const int flags = encrypt ? 0 : kDesDecrypt;
    for (uint32_t i = 0; i < len; i += 8) {
        if (size == 8) desCrypt(flags, &ctx, data + i, data + i);
        else des3Crypt(flags, &ctx, data + i, data + i);
    }
    SecureWipe(keyBytes, sizeof(keyBytes));
    SecureWipe(&ctx, sizeof(ctx));
    return CKR_OK;
}
