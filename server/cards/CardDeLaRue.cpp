/*
 * Drives a card that reads and writes its files by a two-byte identifier and takes the PIN in
 * fixed 22-byte blocks. The by-path calls choose the exchange by size: a small file moves in one
 * command, a larger one in a loop of READ BINARY commands or numbered blocks. VerifyPin, ChangePin
 * and ComputeRSAByPath first strip the PIN's trailing FF bytes and then rebuild the padding
 * through one helper, so a bare PIN and a padded one give the same command. Lengths and offsets
 * that the chosen command cannot carry are refused with an error.
 */
#include "server/cards/CardDeLaRue.h"

#include <algorithm>
#include <cstring>

#include "common/Trace.h"
#include "platform/SecureMemory.h"

namespace {

constexpr std::uint8_t kProprietary = 0x80;
constexpr std::uint32_t kSelectTimeout = 500;
constexpr std::uint32_t kCommandTimeout = 1000;
constexpr std::uint32_t kLongTimeoutMs = 5000;
// The limit keeps the requested length in one byte: the largest small read is 250 bytes, which
// asks for 253 with the header.
constexpr std::uint32_t kSmallFile = 251;    // GET DATA below this length
constexpr std::uint32_t kPutDataMax = 32;    // PUT DATA up to this length
constexpr std::uint32_t kGetDataHeader = 3;  // bytes in front of a GET DATA answer


// The PIN's length without the trailing FF bytes.
std::uint32_t PinLength(const std::uint8_t* pin, std::uint32_t n)
{
    if (pin == nullptr)
        return 0;
    // A caller may pass a PIN already padded to its field: 31 32 33 34 FF FF counts as 4, and a
    // field of FF alone counts as 0.
    while (n > 0 && pin[n - 1] == 0xFF)
        --n;
    return n;
}

// 00, length, the PIN padded with FF to 20 bytes.
void PinBlock(std::uint8_t* block, std::uint8_t first, const std::uint8_t* pin, std::uint32_t n)
{
    // The first byte is 00, except for the new PIN of a change, which is marked 01. The copy below
    // does not check n: callers must have compared it with kMaxPin. Four digits give the mark, 04,
    // the digits and sixteen FF.
    block[0] = first;
    block[1] = static_cast<std::uint8_t>(n);
    std::memset(block + 2, 0xFF, CCardDeLaRue::kMaxPin);
    if (n > 0)
        std::memcpy(block + 2, pin, n);
}

} // namespace

CK_RV CCardDeLaRue::SelectApplication(const std::uint8_t* aid, std::uint32_t n)
{
    // A given identifier replaces the remembered one; without one, the last application is
    // selected again.
    if (n > 0 && aid != nullptr)
        m_aid.Assign(aid, n);
    std::uint8_t answer[64];
    std::uint32_t le = sizeof(answer);
    std::uint16_t sw = 0;
    CK_RV rv = Transmit(m_class, 0xA4, 0x04, 0x00, m_aid.Data(), m_aid.Length(), answer, sizeof(answer), &le, &sw,
                        kSelectTimeout);
    rv = Result(rv, sw);
    if (rv != CKR_OK)
        return rv;
    // 61xx and 9Fxx announce xx waiting bytes. They are fetched although nothing here reads them,
    // and a failed fetch fails the selection.
    if (Sw1(sw) == 0x61 || Sw1(sw) == 0x9F) {
        std::uint32_t want = std::min<std::uint32_t>(Sw2(sw), sizeof(answer));
        rv = GetResponse(answer, sizeof(answer), &want);
        if (rv != CKR_OK)
            return rv;
    }
    // The card has left the file selected before, so a cached path would mislead the next relative
    // selection.
    m_selectedPath.Clear();
    return CKR_OK;
}

CK_RV CCardDeLaRue::VerifyPin(std::uint8_t ref, const std::uint8_t* pin, std::uint32_t n)
{
    if (ref == 0x80) {
        TraceLog("CCardDeLaRue::VerifyPin() Reference 0x80: nothing is sent\n");
        return CKR_OK;
    }
    if (ref != 2)
        return CKR_DEVICE_ERROR;
    const std::uint32_t length = PinLength(pin, n);
    // A longer PIN does not fit the block; it is refused, never cut.
    if (length > kMaxPin)
        return CKR_PIN_LEN_RANGE;
    std::uint8_t block[kPinBlockSize];
    PinBlock(block, 0x00, pin, length);
    std::uint16_t sw = 0;
    CK_RV rv;
    {
        SensitiveScope quiet(this);
        rv = Transmit(m_class, 0x20, 0x00, 0x00, block, sizeof(block), nullptr, 0, nullptr, &sw, kCommandTimeout);
    }
    // Wiped before the result is examined, so the early return below leaves no PIN on the stack.
    platform::SecureFill(block, sizeof(block));
    if (rv != CKR_OK)
        return rv;
    // 63C3 stores 3 in the slot of reference 2. Other status words leave the counter as it was.
    if ((sw & 0xFFF0) == 0x63C0)
        m_pinTries[1] = static_cast<std::uint8_t>(sw & 0x0F);
    return TranslateStatus(sw);
}

CK_RV CCardDeLaRue::ChangePin(std::uint8_t ref, const std::uint8_t* oldPin, std::uint32_t oldLen,
                              const std::uint8_t* newPin, std::uint32_t newLen)
{
    if (ref != 2)
        return CKR_DEVICE_ERROR;
    const std::uint32_t oldLength = PinLength(oldPin, oldLen), newLength = PinLength(newPin, newLen);
    if (oldLength > kMaxPin || newLength > kMaxPin)
        return CKR_PIN_LEN_RANGE;
    // The lengths are compared without padding. The test for 0 comes before memcmp, because an
    // empty PIN may come with a null pointer.
    if (oldLength == newLength && (oldLength == 0 || std::memcmp(oldPin, newPin, oldLength) == 0)) {
        TraceLog("CCardDeLaRue::ChangePin() The new PIN is the old one: nothing is sent\n");
        return CKR_OK;
    }
    std::uint8_t data[2 * kPinBlockSize];
    // Both PINs travel in one command: the old one in bytes 0 to 21 with mark 00, the new one in
    // bytes 22 to 43 with mark 01.
    PinBlock(data, 0x00, oldPin, oldLength);
    PinBlock(data + kPinBlockSize, 0x01, newPin, newLength);
    std::uint16_t sw = 0;
    CK_RV rv;
    {
        SensitiveScope quiet(this);
        rv = Transmit(kProprietary, 0x36, 0x00, 0x00, data, sizeof(data), nullptr, 0, nullptr, &sw, kCommandTimeout);
    }
    platform::SecureFill(data, sizeof(data));
    if (rv != CKR_OK)
        return rv;
    if ((sw & 0xFFF0) == 0x63C0)
        m_pinTries[1] = static_cast<std::uint8_t>(sw & 0x0F);
    return TranslateStatus(sw);
}

CK_RV CCardDeLaRue::ReadFileByPath(const std::uint8_t* path, std::uint32_t n, std::uint32_t offset,
                                   std::uint8_t* buffer, std::uint32_t* len, std::uint32_t, std::uint8_t,
                                   const std::uint8_t* pin, std::uint32_t pinLen)
{
    if (path == nullptr || n < 2 || len == nullptr || (*len > 0 && buffer == nullptr))
        return CKR_DEVICE_ERROR;
    // The card reads a file from its start: a read at an offset would hand
    // over the wrong bytes.
    if (offset != 0)
        return CKR_DEVICE_ERROR;
    if (pin != nullptr && pinLen != 0)
        TraceLog("CCardDeLaRue::ReadFileByPath() The PIN is not presented\n");
    const std::uint32_t room = *len;

    if (room < kSmallFile) {
        // The answer carries 3 bytes before the content, so the request must be larger than the
        // caller's room by that much.
        std::uint32_t want = room + kGetDataHeader;
        SecureBytes answer;
        if (!platform::SecureResize(answer, want))
            return CKR_HOST_MEMORY;
        std::uint32_t got = want;
        std::uint16_t sw = 0;
        CK_RV rv = Transmit(kProprietary, 0xCA, path[0], path[1], nullptr, 0, answer.data(), want, &got, &sw,
                            kCommandTimeout);
        // The card names the exact length in the second status byte, and the same command is
        // repeated with it. For a room of 100 bytes the first request is 103; after 6C2B the
        // second asks for 43, which leaves 40 bytes of content. A length beyond the buffer is not
        // tried, and its status goes to Result.
        if (rv == CKR_OK && (Sw1(sw) == 0x6C || Sw1(sw) == 0x61) && Sw2(sw) <= want) {
            want = Sw2(sw);
            got = want;
            rv = Transmit(kProprietary, 0xCA, path[0], path[1], nullptr, 0, answer.data(), want, &got, &sw,
                          kCommandTimeout);
        }
        rv = Result(rv, sw);
        if (rv != CKR_OK)
            return rv;
        // An answer without its header bytes carries no file.
        if (got < kGetDataHeader || got - kGetDataHeader > room)
            return CKR_DEVICE_ERROR;
        *len = got - kGetDataHeader;
        if (*len > 0)
            std::memcpy(buffer, answer.data() + kGetDataHeader, *len);
        return CKR_OK;
    }

    // Larger files: one BER-TLV object read from the start.  The caller's
    // length stays as given; what the object does not fill reads as zeros.
    ClearSelectCache();
    // The path's length has to fit the command's single length byte.
    if (n > 255)
        return CKR_DEVICE_ERROR;
    std::uint16_t sw = 0;
    CK_RV rv = Transmit(m_class, 0xA4, 0x00, 0x00, path, n, nullptr, 0, nullptr, &sw, kSelectTimeout);
    rv = Result(rv, sw);
    if (rv != CKR_OK)
        return rv;
    std::memset(buffer, 0, room);
    // The smaller of the reader's and the card's limit counts; a reader limit of 0 sets no bound
    // of its own.
    std::uint32_t chunk = ReaderMaxRead();
    if (chunk == 0 || chunk > m_readChunk)
        chunk = m_readChunk;
    if (chunk == 0)
        return CKR_DEVICE_ERROR;
    std::uint32_t total = room, pos = 0;
    bool measured = false;
    while (pos < total) {
        // READ BINARY has 15 bits for the offset: with the top bit of P1 set, the card would take
        // it as a short file identifier.
        if (pos > 0x7FFF)
            return CKR_DEVICE_ERROR;
        std::uint32_t want = std::min(chunk, total - pos);
        std::uint32_t got = want;
        rv = Transmit(m_class, 0xB0, static_cast<std::uint8_t>(pos >> 8), static_cast<std::uint8_t>(pos), nullptr, 0,
                      buffer + pos, want, &got, &sw, kCommandTimeout);
        rv = Result(rv, sw);
        if (rv != CKR_OK)
            return rv;
        // An empty answer with a good status would leave pos unchanged and the loop without an
        // end.
        if (got == 0)
            return CKR_DEVICE_ERROR;
        pos += got;
        if (!measured) {
            measured = true;
            // The first piece holds the object's tag and length, so the total is known from then
            // on. With room for 2000 bytes, pieces of 200 and an object of 900, total drops to 900
            // and five pieces are read. Size 0 means no length was found: the first piece is kept
            // and reading stops.
            std::uint32_t size = GetTlvSize(buffer, pos);
            if (size == 0)
                break;
            total = std::min(size, room);
        }
    }
    return CKR_OK;
}

CK_RV CCardDeLaRue::WriteFileByPath(const std::uint8_t* path, std::uint32_t n, std::uint32_t offset,
                                    const std::uint8_t* data, std::uint32_t len, std::uint8_t,
                                    const std::uint8_t* pin, std::uint32_t pinLen)
{
    if (path == nullptr || n < 2 || (len > 0 && data == nullptr))
        return CKR_DEVICE_ERROR;
    // The card writes a file from its start: a write at an offset would land at 0.
    if (offset != 0)
        return CKR_DEVICE_ERROR;
    if (pin != nullptr && pinLen != 0)
        TraceLog("CCardDeLaRue::WriteFileByPath() The PIN is not presented\n");
    std::uint16_t sw = 0;
    if (len <= kPutDataMax) {
        CK_RV rv = Transmit(m_class, 0xDA, path[0], path[1], data, len, nullptr, 0, nullptr, &sw, kCommandTimeout);
        return Result(rv, sw);
    }
    // Blocks are numbered by one byte from 1; the last one is short (or empty).
    if (len / kPutDataMax + 1 > 255 || len > 0xFFFF)
        return CKR_DEVICE_ERROR;
    // The opening command, numbered 0, announces the file's identifier and its full length, high
    // byte first; the content follows in the blocks below.
    const std::uint8_t head[4] = {path[0], path[1], static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
    CK_RV rv = Transmit(kProprietary, 0xE8, 0x00, 0x00, head, sizeof(head), nullptr, 0, nullptr, &sw, kLongTimeoutMs);
    rv = Result(rv, sw);
    if (rv != CKR_OK)
        return rv;
    std::uint32_t pos = 0;
    // A piece shorter than 32 bytes is what marks the end, so a length that divides evenly needs
    // an empty last block: 64 bytes go as blocks 1 and 2 in full and block 3 with no data and P1
    // 0x80. The longest file is 8159 bytes, 254 full blocks and one of 31.
    for (std::uint32_t block = 1;; ++block) {
        const std::uint32_t piece = std::min(kPutDataMax, len - pos);
        const bool last = piece < kPutDataMax;
        rv = Transmit(kProprietary, 0xE8, last ? 0x80 : 0x00, static_cast<std::uint8_t>(block), data + pos, piece,
                      nullptr, 0, nullptr, &sw, kCommandTimeout);
        rv = Result(rv, sw);
        if (rv != CKR_OK || last)
            return rv;
        pos += piece;
    }
}

CK_RV CCardDeLaRue::ComputeRSAByPath(std::uint8_t* data, std::uint32_t n, const std::uint8_t*, std::uint32_t keyPathLen,
                                     std::uint32_t, std::uint8_t, const std::uint8_t* pin, std::uint32_t pinLen)
{
    if (keyPathLen != 2 || data == nullptr)
        return CKR_DEVICE_ERROR;
    const std::uint32_t pinLength = PinLength(pin, pinLen);
    if (pinLength > kMaxPin)
        return CKR_PIN_LEN_RANGE;

    // Sized for the largest form below: a PIN block, two more bytes and a full RSA block, 152
    // bytes.
    SecureBytes command;
    if (!platform::SecureResize(command, kBlock + kPinBlockSize + 2))
        return CKR_HOST_MEMORY;
    std::uint8_t ins = 0;
    std::uint32_t lc = 0;
    if (n < kBlock || data[0] != 0x00) {
        // Sent as it is: a short block, or a block that is no PKCS #1 block.
        if (n > kBlock)
            return CKR_DEVICE_ERROR;
        ins = n < kBlock ? 0x34 : 0x40;
        std::memcpy(command.data(), data, n);
        lc = n;
    } else {
        // A PKCS #1 block: the card pads by itself, it gets the payload.
        if (n > kBlock)
            return CKR_DEVICE_ERROR;
        std::uint32_t start = 0;
        // The block is 00, a type byte, padding, 00 and the payload. A 00 at index 2 means empty
        // padding; otherwise the first 00 after it is the separator. With 90 padding bytes the
        // separator is at 92, start is 93 and the payload is 35 bytes.
        if (data[2] == 0x00) {
            start = 3;
        } else {
            for (std::uint32_t i = 3; i < n; ++i) {
                if (data[i] == 0x00) {
                    start = i + 1;
                    break;
                }
            }
            if (start == 0)
                return CKR_DEVICE_ERROR;
        }
        const std::uint32_t payload = n - start;
        if (pinLength == 0) {
            ins = 0x30;
            std::memcpy(command.data(), data + start, payload);
            lc = payload;
        } else {
            ins = 0x32;
            if (payload + kPinBlockSize + 2 > 255)
                return CKR_DEVICE_ERROR;
            // The PIN goes in front of the payload in the same command: 22 bytes of PIN block,
            // 0x80, the payload's length, the payload. A payload of 35 bytes makes 59.
            PinBlock(command.data(), 0x00, pin, pinLength);
            command[kPinBlockSize] = 0x80;
            command[kPinBlockSize + 1] = static_cast<std::uint8_t>(payload);
            std::memcpy(command.data() + kPinBlockSize + 2, data + start, payload);
            lc = payload + kPinBlockSize + 2;
        }
    }

    // The scope lasts to the end of the function, so it covers the answer, which may be a
    // deciphered message, as well as the command with the PIN.
    SensitiveScope quiet(this);
    std::uint16_t sw = 0;
    CK_RV rv = Transmit(kProprietary, ins, 0x00, 0x00, command.data(), lc, nullptr, 0, nullptr, &sw, kLongTimeoutMs);
    rv = Result(rv, sw);
    if (rv != CKR_OK)
        return rv;
    // The second status byte is the number of bytes waiting.
    std::uint32_t got = Sw2(sw);
    rv = GetResponse(data, n, &got);
    if (rv != CKR_OK)
        return rv;
    if (got >= kBlock)
        return CKR_OK;
    // A type 2 block needs 11 bytes besides the message: 00 02, at least eight of padding, and the
    // 00 separator. So 117 bytes is the longest message that can be rebuilt.
    if (got > kBlock - 11)
        return CKR_DEVICE_ERROR;
    // A deciphered message: rebuilt into a type 2 block of 128 bytes, which
    // must fit the caller's block.
    if (n < kBlock)
        return CKR_DEVICE_ERROR;
    // The message lies at the front of the buffer that the rebuilt block fills, so it is set aside
    // first and wiped afterwards.
    std::uint8_t result[kBlock];
    std::memcpy(result, data, got);
    data[0] = 0x00;
    data[1] = 0x02;
    // A message of 16 bytes gets 109 padding bytes at 2 to 110, the separator at 111 and its own
    // place at 112 to 127. The padding must hold no 00, or a caller searching for the separator
    // would stop too early.
    std::memset(data + 2, 0x17, kBlock - 3 - got);
    data[kBlock - 1 - got] = 0x00;
    std::memcpy(data + kBlock - got, result, got);
    platform::SecureFill(result, sizeof(result));
    return CKR_OK;
}
