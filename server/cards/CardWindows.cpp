/*
 * Drives a card whose files are opened by path name and whose functions take a list of typed
 * arguments. The path-level calls verify a PIN if one is given, open the file for a handle,
 * transfer the data in chunks and close the handle again. Every card function builds an Arguments
 * list and sends it through Call, and TranslateStatus turns the status word into a result code.
 * The constructor settles the card's byte order, on which all later lists and RSA blocks depend.
 * SelectRelative only records a path, and VerifyPin takes the name of the PIN from it, so the
 * PIN's path must be selected first.
 */
#include "server/cards/CardWindows.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/Trace.h"
#include "platform/SecureMemory.h"

namespace {

constexpr std::uint32_t kTimeout = 3000;
// Callers test their sizes against this before they build a list. Call applies the tighter limit
// of 255, because the length travels in one byte.
constexpr std::uint32_t kArgumentRoom = 256;
constexpr std::uint8_t kArgByte = 0x08;
constexpr std::uint8_t kArgWord = 0x10;
constexpr std::uint8_t kArgBytes = 0x41;
constexpr std::uint8_t kArgString = 0x53;
// Passes a size with no data behind it: ReadFile and GetRandom use it to say how many bytes they
// want.
constexpr std::uint8_t kArgCount = 0x61;
// Marks the place of a result. One more byte follows it, which is 00 except in GetRandom, where it
// repeats the count.
constexpr std::uint8_t kArgOut = 0x6C;
constexpr std::uint8_t kCryptKeyByte = 0xC1;
// Has no terminating zero, so sizeof is exactly the 5 characters that VerifyPin compares and
// skips.
const std::uint8_t kPinDirectory[] = {'/', 's', '/', 'k', '/'};

// Appends bytes to a path; false when it cannot grow.
bool Append(CByteBuffer& path, const std::uint8_t* bytes, std::uint32_t n)
{
    // Assign replaces the whole content, so old and new bytes are first joined in a separate
    // buffer.
    std::vector<std::uint8_t> joined(path.Data(), path.Data() + path.Length());
    joined.insert(joined.end(), bytes, bytes + n);
    return path.Assign(joined.data(), static_cast<std::uint32_t>(joined.size())) == CKR_OK;
}

} // namespace

// A card function's argument list: its count, then each argument as a type byte
// and its value, 16-bit values in the card's byte order.  The list is wiped when
// it goes away (it carries PINs and keys).
class CCardWindows::Arguments {
public:
    // The count is the caller's statement and is not checked against what is added later, so
    // adding or removing an argument means changing this number too.
    Arguments(bool lsbFirst, std::uint8_t count) : m_lsb(lsbFirst) { m_bytes[m_n++] = count; }
    ~Arguments() { platform::SecureFill(m_bytes, sizeof(m_bytes)); }

    // Writes without a bounds check, as do the other methods that add bytes. The caller's size
    // test is what keeps the list inside m_bytes.
    void Raw(std::uint8_t b) { m_bytes[m_n++] = b; }
    void Byte(std::uint8_t v)
    {
        Raw(kArgByte);
        Raw(v);
    }
    void Word(std::uint16_t v)
    {
        Raw(kArgWord);
        Put16(v);
    }
    void Bytes(const std::uint8_t* p, std::uint32_t n)
    {
        Raw(kArgBytes);
        Raw(static_cast<std::uint8_t>(n));
        Copy(p, n);
    }
    // A string: its length in bytes with the terminator, the characters as
    // 16-bit values and a 16-bit zero.
    void String(const std::uint8_t* p, std::uint32_t n)
    {
        // For a name of 4 characters the length byte is (4 + 1) * 2 = 10, and 10 bytes of value
        // follow. The length has to fit one byte, so n may be at most 126, which the callers' size
        // tests ensure.
        Raw(kArgString);
        Raw(static_cast<std::uint8_t>((n + 1) * 2));
        StringValue(p, n);
    }
    // Kept apart from String because the key block in ComputeRSAByPath needs the value without the
    // type and length bytes. Each input byte is widened to 16 bits, so a path takes twice its
    // length plus 2.
    void StringValue(const std::uint8_t* p, std::uint32_t n)
    {
        for (std::uint32_t i = 0; i < n; ++i) Put16(p[i]);
        Put16(0);
    }
    void Copy(const std::uint8_t* p, std::uint32_t n)
    {
        // An empty argument may come with a null pointer, which memcpy must not be given even for
        // zero bytes.
        if (n) std::memcpy(m_bytes + m_n, p, n);
        m_n += n;
    }
    // A number or block in the card's order: reversed on a card that stores
    // least significant first.
    void Ordered(const std::uint8_t* p, std::uint32_t n)
    {
        // With the least significant byte first, the block 01 02 03 is stored as 03 02 01. Crypt
        // undoes the same reversal on the result.
        for (std::uint32_t i = 0; i < n; ++i) m_bytes[m_n + i] = m_lsb ? p[n - 1 - i] : p[i];
        m_n += n;
    }

    const std::uint8_t* Data() const { return m_bytes; }
    std::uint32_t Length() const { return m_n; }

private:
    void Put16(std::uint16_t v)
    {
        // The value 0x1234 is sent as 34 12 to a card that stores the low byte first, and as 12 34
        // to any other.
        std::uint8_t hi = static_cast<std::uint8_t>(v >> 8), lo = static_cast<std::uint8_t>(v);
        Raw(m_lsb ? lo : hi);
        Raw(m_lsb ? hi : lo);
    }

    bool m_lsb;
    // Every caller checks its sizes against kArgumentRoom before building.
    std::uint8_t m_bytes[kArgumentRoom + 16] = {};
    std::uint32_t m_n = 0;
};

CCardWindows::CCardWindows(CReader* reader) : CCard(reader, GetCardTypeInfo(CardTypeWindows))
{
    // The card answers the byte-order question with 9011 and a first byte of
    // 00 (least significant first) or anything else (most significant first);
    // a card that answers otherwise keeps the default.
    Arguments args(m_lsbFirst, 0x02);
    // The question is built from raw bytes only, so it reads the same whichever order m_lsbFirst
    // holds at this point.
    args.Raw(kArgOut);
    args.Raw(0x00);
    args.Raw(0x74);
    args.Raw(0x00);
    args.Raw(0x00);
    std::uint8_t answer[11];
    std::uint32_t got = sizeof(answer);
    std::uint16_t sw = 0;
    // The status is compared directly because TranslateStatus would take 9011 for an error: its
    // low byte is not zero.
    if (Call(0xFF, 0x00, args, answer, &got, &sw) == CKR_OK && sw == 0x9011 && got >= 1)
        m_lsbFirst = answer[0] == 0x00;
}

CK_RV CCardWindows::Call(std::uint8_t p1, std::uint8_t p2, const Arguments& args, std::uint8_t* answer,
                         std::uint32_t* answerLen, std::uint16_t* sw)
{
    *sw = 0;
    const std::uint32_t lc = args.Length();
    if (lc > 255) return CKR_DEVICE_ERROR;
    // On entry *answerLen is the capacity of the answer. Without a buffer or a length the room is
    // 0, and received data is dropped.
    const std::uint32_t room = (answer && answerLen) ? *answerLen : 0;
    SecureBytes command;
    // The 6 extra bytes are the 5 header bytes and one for the expected-length byte that may
    // follow the data.
    if (!platform::SecureResize(command, lc + 6)) return CKR_HOST_MEMORY;
    command[0] = 0x00;
    command[1] = 0x00;
    command[2] = p1;
    command[3] = p2;
    command[4] = static_cast<std::uint8_t>(lc);
    std::memcpy(command.data() + 5, args.Data(), lc);
    std::uint32_t length = lc + 5;
    // Under T=1 the expected length belongs to the command and 00 asks for up to 256 bytes. Under
    // T=0 the command ends with its data.
    if (room && ReaderIsT1()) command[length++] = 0x00;
    SecureBytes received;
    if (!platform::SecureResize(received, 256)) return CKR_HOST_MEMORY;
    std::uint32_t got = 256;
    CK_RV rv = Exchange(command.data(), length, received.data(), &got, sw, kTimeout);
    // Cleared before the result is looked at, so a failed exchange never leaves the capacity
    // standing as if it were a received length.
    if (answerLen) *answerLen = 0;
    if (rv != CKR_OK) return rv;
    if (room) {
        // A longer answer is cut to the caller's room without an error. Callers that must notice
        // extra bytes offer more room than they expect, as WriteFile does.
        std::uint32_t copy = std::min(got, room);
        std::memcpy(answer, received.data(), copy);
        *answerLen = copy;
    }
    return CKR_OK;
}

// For functions that return nothing but a status. Callers that need to see the status word itself
// use the longer form.
CK_RV CCardWindows::Call(std::uint8_t p1, std::uint8_t p2, const Arguments& args)
{
    std::uint16_t sw = 0;
    CK_RV rv = Call(p1, p2, args, nullptr, nullptr, &sw);
    return rv != CKR_OK ? rv : TranslateStatus(sw);
}

CK_RV CCardWindows::TranslateStatus(std::uint16_t sw)
{
    // Call sets the status to zero before the exchange, so zero here means that no status word
    // arrived.
    if (sw == 0x0000) {
        TraceLog("CCardWindows::TranslateStatus() Timeout???\n");
        return CKR_DEVICE_ERROR;
    }
    std::uint32_t code = sw & 0xFF;
    // Extends the sign of the low byte, which is the card's error code: a low byte of 8F becomes
    // 0x8000008F. The cases below are written in that form.
    if (code & 0x80) code |= 0x80000000u;
    if (code == 0) return CKR_OK;
    TraceLog("CCardWindows::TranslateStatus() Error 0x%x\n", code);
    switch (code) {
    case 0x80000084u: return CKR_DEVICE_MEMORY;
    case 0x8000008Cu: return 0x80006661UL;
    case 0x8000008Fu:
    case 0x80000091u: return CKR_PIN_INCORRECT;
    default: return CKR_DEVICE_ERROR;
    }
}

// ---------------------------------------------------------------- card functions

CK_RV CCardWindows::VerifyName(const std::uint8_t* name, std::uint32_t n, const std::uint8_t* secret,
                               std::uint32_t m)
{
    // The list takes 2n + m + 7 bytes, so this test errs on the strict side. The sum is formed in
    // 64 bits so that very large lengths cannot wrap and pass.
    if ((std::uint64_t(n) + m) * 2 + 9 > kArgumentRoom || (n && !name) || (m && !secret)) return CKR_DEVICE_ERROR;
    Arguments args(m_lsbFirst, 0x02);
    args.String(name, n);
    args.Bytes(secret, m);
    return Call(0x02, 0x02, args);
}

CK_RV CCardWindows::OpenFile(const std::uint8_t* path, std::uint32_t n, const std::uint8_t* second, std::uint32_t m,
                             std::uint8_t* handle)
{
    // A null second name counts as absent whatever its length says. It still takes its place in
    // the list as a single 00, which keeps the count at 3.
    if (!second) m = 0;
    // With both names present the list takes exactly 2(n + m) + 11 bytes: the count, 4 bytes of
    // overhead for each string, and 2 for the result.
    if ((std::uint64_t(n) + m) * 2 + 11 > kArgumentRoom || (n && !path)) return CKR_DEVICE_ERROR;
    Arguments args(m_lsbFirst, 0x03);
    args.String(path, n);
    if (second) args.String(second, m);
    else args.Raw(0x00);
    args.Raw(kArgOut);
    args.Raw(0x00);
    std::uint8_t answer[1];
    std::uint32_t got = sizeof(answer);
    std::uint16_t sw = 0;
    CK_RV rv = Call(0x03, 0x01, args, answer, &got, &sw);
    if (rv == CKR_OK) rv = TranslateStatus(sw);
    if (rv != CKR_OK) return rv;
    // A success status without a handle byte is useless, since nothing could be read, written or
    // closed.
    if (got == 0) return CKR_DEVICE_ERROR;
    // A caller that wants no handle gets the file closed at once, so that no open handle is left
    // on the card.
    if (!handle) return CloseFile(answer[0]);
    *handle = answer[0];
    return CKR_OK;
}

CK_RV CCardWindows::DeleteFile(const std::uint8_t* path, std::uint32_t n)
{
    // The list takes 2n + 5 bytes, so the longest path is 125 characters. That makes 255 bytes,
    // just what Call can send.
    if (std::uint64_t(n) * 2 + 5 > kArgumentRoom || (n && !path)) return CKR_DEVICE_ERROR;
    Arguments args(m_lsbFirst, 0x01);
    args.String(path, n);
    std::uint16_t sw = 0;
    CK_RV rv = Call(0x03, 0x02, args, nullptr, nullptr, &sw);
    if (rv != CKR_OK) return rv;
    // Nothing there to delete counts as deleted.
    if ((sw & 0xFF) == 0x86 || (sw & 0xFF) == 0x87) return CKR_OK;
    return TranslateStatus(sw);
}

CK_RV CCardWindows::CloseFile(std::uint8_t handle)
{
    Arguments args(m_lsbFirst, 0x01);
    args.Byte(handle);
    return Call(0x03, 0x04, args);
}

CK_RV CCardWindows::Seek(std::uint8_t handle, std::uint32_t offset, std::uint8_t mode)
{
    // The offset travels as a 16-bit word. A larger one would be cut to its low half and address
    // the wrong place.
    if (offset > 0xFFFF) return CKR_DEVICE_ERROR;
    Arguments args(m_lsbFirst, 0x03);
    args.Byte(handle);
    args.Word(static_cast<std::uint16_t>(offset));
    args.Byte(mode);
    return Call(0x03, 0x09, args) == CKR_OK ? CKR_OK : CKR_DEVICE_ERROR;
}

// *len is the number of bytes wanted on entry and the number read on success. Reaching the end of
// the file early is no error, so callers must look at *len. On failure it keeps the requested
// value.
CK_RV CCardWindows::ReadFile(std::uint8_t handle, std::uint32_t offset, std::uint8_t* buffer, std::uint32_t* len)
{
    if (!len || (*len && !buffer)) return CKR_DEVICE_ERROR;
    // The position is set once. The reads in the loop carry no offset and rely on the card to move
    // on by what it delivered.
    if (Seek(handle, offset, 0) != CKR_OK) return CKR_DEVICE_ERROR;
    const std::uint32_t want = *len;
    std::uint32_t read = 0;
    while (read < want) {
        if (m_readChunk == 0) return CKR_DEVICE_ERROR;
        const std::uint32_t count = std::min<std::uint32_t>(want - read, m_readChunk);
        Arguments args(m_lsbFirst, 0x03);
        args.Byte(handle);
        args.Raw(kArgCount);
        args.Raw(static_cast<std::uint8_t>(count));
        args.Raw(kArgOut);
        args.Raw(0x00);
        std::uint8_t answer[258];
        // Two bytes more than the data, for the count in front and the count behind.
        std::uint32_t got = count + 2;
        std::uint16_t sw = 0;
        CK_RV rv = Call(0x03, 0x05, args, answer, &got, &sw);
        if (rv != CKR_OK || TranslateStatus(sw) != CKR_OK || got < 2) return CKR_DEVICE_ERROR;
        // The answer: the count asked for, the bytes, the count read.  The count
        // read is bounded by what the answer holds and by what was asked.
        std::uint32_t n = std::min({std::uint32_t(answer[got - 1]), got - 2, count});
        std::memcpy(buffer + read, answer + 1, n);
        read += n;
        // Differing counts mean the file ended. Wanting 512 bytes of a 300-byte file in chunks of
        // 240, the first round yields 240. The second asks for 240 and gets 60, which ends the
        // loop with 300. The test for zero also prevents an endless loop.
        const bool ended = answer[0] != answer[got - 1] || n == 0;
        platform::SecureFill(answer, sizeof(answer));
        if (ended) break;
    }
    *len = read;
    return CKR_OK;
}

// The card may take fewer bytes than offered. The next round then continues from the first byte
// not taken, without another seek, so 500 bytes in chunks of 240 need at least three rounds.
CK_RV CCardWindows::WriteFile(std::uint8_t handle, std::uint32_t offset, const std::uint8_t* data, std::uint32_t n)
{
    if (n && !data) return CKR_DEVICE_ERROR;
    if (Seek(handle, offset, 0) != CKR_OK) return CKR_DEVICE_ERROR;
    std::uint32_t written = 0;
    while (written < n) {
        const std::uint32_t count = std::min<std::uint32_t>({n - written, m_writeChunk, kArgumentRoom - 7});
        if (count == 0) return CKR_DEVICE_ERROR;
        Arguments args(m_lsbFirst, 0x03);
        args.Byte(handle);
        args.Bytes(data + written, count);
        args.Raw(kArgOut);
        args.Raw(0x00);
        // One byte is expected. The second makes a longer answer visible as got == 2, which the
        // check below refuses.
        std::uint8_t answer[2];
        std::uint32_t got = sizeof(answer);
        std::uint16_t sw = 0;
        CK_RV rv = Call(0x03, 0x06, args, answer, &got, &sw);
        // The answer is the count written: anything else, or no progress, fails.
        if (rv != CKR_OK || TranslateStatus(sw) != CKR_OK || got != 1 || answer[0] == 0 || answer[0] > count)
            return CKR_DEVICE_ERROR;
        written += answer[0];
    }
    return CKR_OK;
}

CK_RV CCardWindows::SetCryptKey(std::uint8_t keyByte, const std::uint8_t* block, std::uint32_t n)
{
    if (n + 7 > kArgumentRoom || (n && !block)) return CKR_DEVICE_ERROR;
    Arguments args(m_lsbFirst, 0x02);
    args.Byte(keyByte);
    args.Bytes(block, n);
    return Call(0x05, 0x01, args);
}

CK_RV CCardWindows::GetRandom(std::uint8_t* buffer, std::uint32_t n)
{
    // The answer is a leading byte and n random bytes, so 254 keeps the whole of it within 255.
    if (!buffer || n == 0 || n > 254) return CKR_DEVICE_ERROR;
    Arguments args(m_lsbFirst, 0x02);
    args.Raw(kArgCount);
    args.Raw(static_cast<std::uint8_t>(n));
    args.Raw(kArgOut);
    args.Raw(static_cast<std::uint8_t>(n));
    std::uint8_t answer[256];
    std::uint32_t got = n + 1;
    std::uint16_t sw = 0;
    CK_RV rv = Call(0x05, 0x05, args, answer, &got, &sw);
    if (rv == CKR_OK) rv = TranslateStatus(sw);
    if (rv != CKR_OK) return rv;
    // A short answer is refused, since otherwise part of the buffer would hold bytes that the card
    // never sent.
    if (got != n + 1) return CKR_DEVICE_ERROR;
    std::memcpy(buffer, answer + 1, n);
    platform::SecureFill(answer, sizeof(answer));
    return CKR_OK;
}

// Runs the operation on the key that SetCryptKey chose before. *len is the room on entry and the
// result's length on success. Input and output may be the same buffer, because the answer is
// collected separately.
CK_RV CCardWindows::Crypt(const std::uint8_t* input, std::uint32_t n, std::uint8_t* output, std::uint32_t* len)
{
    if (n + 7 > kArgumentRoom || !len || (n && !input) || (*len && !output)) return CKR_DEVICE_ERROR;
    SensitiveScope quiet(this);
    // This call does not send a typed list: the first byte is the room for the result, followed by
    // the input's length and the bare input.
    Arguments args(m_lsbFirst, static_cast<std::uint8_t>(*len));
    args.Raw(static_cast<std::uint8_t>(n));
    args.Ordered(input, n);
    SecureBytes answer;
    if (!platform::SecureResize(answer, 256)) return CKR_HOST_MEMORY;
    std::uint32_t got = 256;
    std::uint16_t sw = 0;
    CK_RV rv = Call(0xFE, 0x00, args, answer.data(), &got, &sw);
    if (rv == CKR_OK) rv = TranslateStatus(sw);
    if (rv != CKR_OK) return rv;
    // The result's length comes from the card: it must fit both the answer and the room.
    if (got < 1 || answer[0] > got - 1 || answer[0] > *len) return CKR_DEVICE_ERROR;
    const std::uint32_t count = answer[0];
    // Byte 0 is the length, so the data starts at 1. For 128 bytes in reversed order, output[0]
    // comes from answer[128] and output[127] from answer[1].
    for (std::uint32_t i = 0; i < count; ++i) output[i] = m_lsbFirst ? answer[count - i] : answer[1 + i];
    *len = count;
    return CKR_OK;
}

// ---------------------------------------------------------------- card slots

std::uint8_t CCardWindows::GetPinTries(std::uint8_t) { return 3; }

CK_RV CCardWindows::VerifyPin(std::uint8_t ref, const std::uint8_t* pin, std::uint32_t n)
{
    const std::uint32_t pathLen = m_currentPath.Length();
    // At least one character must follow the directory. The selected path "/s/k/pin1", for
    // example, gives the name "pin1".
    if (pathLen < sizeof(kPinDirectory) + 1 ||
        std::memcmp(m_currentPath.Data(), kPinDirectory, sizeof(kPinDirectory)) != 0)
        return CKR_DEVICE_ERROR;
    const std::uint8_t* name = m_currentPath.Data() + sizeof(kPinDirectory);
    const std::uint32_t nameLen = pathLen - sizeof(kPinDirectory);
    if (ref != 0x80) return VerifyName(name, nameLen, pin, n);
    // The PIN argument is a DES key: the card's random bytes enciphered under it.
    std::uint8_t answer[8];
    CK_RV rv = GetRandom(answer, sizeof(answer));
    // The answer is enciphered in place, so the key itself is never sent, only the 8 bytes
    // computed with it.
    if (rv == CKR_OK) rv = DesEcbCrypt(answer, sizeof(answer), pin, n, 1);
    if (rv == CKR_OK) rv = VerifyName(name, nameLen, answer, sizeof(answer));
    platform::SecureFill(answer, sizeof(answer));
    return rv;
}

CK_RV CCardWindows::ChangePin(std::uint8_t ref, const std::uint8_t* oldPin, std::uint32_t oldLen,
                              const std::uint8_t* newPin, std::uint32_t newLen)
{
    // The reference becomes the last digit of the file name, so 1 leads to "/s/k/pin1". Other
    // references have no file here.
    if (ref != 1 && ref != 2) return CKR_FUNCTION_NOT_SUPPORTED;
    // The PIN file's name with its terminating zero byte.
    std::uint8_t file[] = {'/', 's', '/', 'k', '/', 'p', 'i', 'n', static_cast<std::uint8_t>('0' + ref), 0};
    // Changing a PIN is a write to its file after the old PIN has been verified. That check uses
    // the path selected at the time, not the file name built here.
    return WriteFileByPath(file, sizeof(file), 6, newPin, newLen, ref, oldPin, oldLen);
}

CK_RV CCardWindows::UnblockPin(std::uint8_t, const std::uint8_t*, std::uint32_t, const std::uint8_t*, std::uint32_t)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CCardWindows::SelectRelative(const std::uint8_t* path, std::uint32_t n)
{
    if (n == 0) return CKR_OK;
    if (!path) return CKR_DEVICE_ERROR;
    // A path with a leading slash replaces the selection, and any other is joined on as it stands.
    // No separator is added, so "pin1" must follow a path that ends in a slash, such as "/s/k/".
    // Nothing is sent to the card, so a wrong path shows only when it is used.
    if (path[0] == '/') m_currentPath.Assign(path, n);
    else if (!Append(m_currentPath, path, n)) return CKR_HOST_MEMORY;
    return CKR_OK;
}

CK_RV CCardWindows::DeleteFileByPath(const std::uint8_t* path, std::uint32_t n, std::uint8_t, const std::uint8_t*,
                                     std::uint32_t)
{
    if (n == 0 || !path) return CKR_DEVICE_ERROR;
    if (path[0] == '/') return DeleteFile(path, n);
    const std::uint32_t have = m_currentPath.Length();
    // Here the separator is supplied when the selected path lacks one, or when nothing is
    // selected.
    if (have == 0 || m_currentPath.Data()[have - 1] != '/') {
        const std::uint8_t slash = '/';
        if (!Append(m_currentPath, &slash, 1)) return CKR_HOST_MEMORY;
    }
    if (!Append(m_currentPath, path, n)) return CKR_HOST_MEMORY;
    return DeleteFile(m_currentPath.Data(), m_currentPath.Length());
}

CK_RV CCardWindows::ReadFileByPath(const std::uint8_t* path, std::uint32_t n, std::uint32_t offset,
                                   std::uint8_t* buffer, std::uint32_t* len, std::uint32_t flags, std::uint8_t ref,
                                   const std::uint8_t* pin, std::uint32_t pinLen)
{
    if (!path || n == 0 || !len) return CKR_DEVICE_ERROR;
    // The ISO path of EF.DIR (3F 00 2F 00) is the card's "/DIR".  The caller's
    // path may be a constant: the name is taken from a copy of its own.
    static const std::uint8_t kDir[] = {'/', 'D', 'I', 'R'};
    // The byte 2F is the character '/', which is why it is compared as one. Only the last two
    // bytes are tested, and n stays right because "/DIR" also has 4 characters.
    if (n == 4 && path[2] == '/' && path[3] == 0x00) path = kDir;
    if (pin && pinLen) {
        CK_RV rv = VerifyPin(ref, pin, pinLen);
        if (rv != CKR_OK) return rv;
    }
    // Declared outside the block because path may point into it until the file is opened. A
    // relative path is joined to the current DF here, which leaves the selected path as it was.
    CByteBuffer full;
    if (path[0] != '/') {
        const std::uint8_t slash = '/';
        full.Assign(m_currentDF.Data(), m_currentDF.Length());
        if (!Append(full, &slash, 1) || !Append(full, path, n)) return CKR_HOST_MEMORY;
        path = full.Data();
        n = full.Length();
    }
    std::uint8_t handle = 0;
    CK_RV rv = OpenFile(path, n, nullptr, 0, &handle);
    if (rv != CKR_OK) return rv;
    // The handle is closed whether or not the read worked, and the result of the read is the one
    // reported.
    rv = ReadFile(handle, offset, buffer, len);
    (void)CloseFile(handle);
    if (rv != CKR_OK) return rv;

    // The low byte of flags is a number of TLV objects, and *len is cut to the end of the last
    // one. With a count of 2 and objects of 5 and 4 bytes before some padding, *len becomes 9. A
    // count of 0 keeps everything that was read.
    const std::uint32_t count = flags & 0xFF;
    if (count) {
        std::uint32_t total = 0;
        for (std::uint32_t i = 0; i < count && total < *len; ++i) {
            std::uint32_t size = GetTlvSize(buffer + total, *len - total);
            // An object that is empty or runs past the data ends the walk, and only the complete
            // ones before it are counted.
            if (size == 0 || size > *len - total) break;
            total += size;
        }
        *len = total;
    }
    return CKR_OK;
}

CK_RV CCardWindows::WriteFileByPath(const std::uint8_t* path, std::uint32_t n, std::uint32_t offset,
                                    const std::uint8_t* data, std::uint32_t len, std::uint8_t ref,
                                    const std::uint8_t* pin, std::uint32_t pinLen)
{
    if (pin && pinLen) {
        CK_RV rv = VerifyPin(ref, pin, pinLen);
        if (rv != CKR_OK) return rv;
    }
    std::uint8_t handle = 0;
    // The path goes to the card as given: unlike in ReadFileByPath, nothing is put in front of a
    // relative one.
    CK_RV rv = OpenFile(path, n, nullptr, 0, &handle);
    if (rv != CKR_OK) return rv;
    rv = WriteFile(handle, offset, data, len);
    (void)CloseFile(handle);
    return rv;
}

CK_RV CCardWindows::ComputeRSAByPath(std::uint8_t* data, std::uint32_t n, const std::uint8_t* keyPath,
                                     std::uint32_t keyPathLen, std::uint32_t, std::uint8_t ref,
                                     const std::uint8_t* pin, std::uint32_t pinLen)
{
    // The key block takes exactly 2 * keyPathLen + 7 bytes.
    if (std::uint64_t(keyPathLen) * 2 + 7 > kArgumentRoom || (keyPathLen && !keyPath)) return CKR_DEVICE_ERROR;
    if (pin) {
        CK_RV rv = VerifyPin(ref, pin, pinLen);
        if (rv != CKR_OK) return rv;
    }
    // The key block: 00, its length less 2, the path's length, the path as a
    // string value, 00 00.
    Arguments block(m_lsbFirst, 0x00);
    // For a path of 10 characters the block has 27 bytes and this byte is 25. The path's own
    // length that follows is in characters, not bytes.
    block.Raw(static_cast<std::uint8_t>(keyPathLen * 2 + 5));
    block.Raw(static_cast<std::uint8_t>(keyPathLen));
    block.StringValue(keyPath, keyPathLen);
    block.Raw(0x00);
    block.Raw(0x00);
    // The key has to be chosen before Crypt, which names no key itself.
    CK_RV rv = SetCryptKey(kCryptKeyByte, block.Data(), block.Length());
    if (rv != CKR_OK) return rv;
    std::uint32_t len = n;
    rv = Crypt(data, n, data, &len);
    if (rv != CKR_OK) return rv;
    // The result overwrites the input and must have the same length. A shorter one would leave old
    // input bytes at the end of data.
    return len == n ? CKR_OK : CKR_DEVICE_ERROR;
}
