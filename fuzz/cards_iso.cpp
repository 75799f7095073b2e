// Feeds arbitrary card answers to the card drivers' operations.  The input is
// read as: the driver (its card type code, modulo the number of types), the
// reader's properties, a list of operations to run (two bytes each, up to the
// first 0xFF), then the card's answers, each one length byte, that many data
// bytes and a two-byte status word (a length byte of 0xFE means a transport
// failure).  Every buffer a driver fills is a heap block of exactly its size,
// so the sanitizer sees any write or read past it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "server/cards/CardISO.h"
#include "server/cards/CardType.h"
#include "server/readers/Reader.h"

namespace {

class FuzzReader : public CReader {
public:
    FuzzReader(const uint8_t* data, size_t size) : CReader(0, 0), m_data(data), m_size(size) {}
    void Configure(uint8_t b)
    {
        m_protocol = b & 1;
        m_maxRead = (b & 2) ? 255 : 1 + (b >> 2);
        m_keepsConnection = (b & 0x80) != 0;
        m_hasPinPad = (b & 0x40) != 0;
    }

protected:
    CK_RV Open(uint8_t* atr, size_t& len) override
    {
        len = 0;
        (void)atr;
        return CKR_OK;
    }
    CK_RV CloseCard() override { return CKR_OK; }
    CK_RV SendCommand(const uint8_t*, size_t, uint8_t* response, size_t& responseLen, uint16_t& sw,
                      uint32_t) override
    {
        sw = 0;
        if (++m_commands > 4000 || m_pos >= m_size) {
            responseLen = 0;
            return CKR_DEVICE_ERROR;
        }
        uint8_t n = m_data[m_pos++];
        if (n == 0xFE) {
            responseLen = 0;
            return CKR_DEVICE_ERROR;
        }
        size_t take = n;
        if (take > m_size - m_pos) take = m_size - m_pos;
        // A real reader refuses an answer larger than the room it was given.
        if (take > responseLen) {
            m_pos += take;
            responseLen = 0;
            return CKR_DEVICE_ERROR;
        }
        std::memcpy(response, m_data + m_pos, take);
        m_pos += take;
        responseLen = take;
        uint8_t sw1 = m_pos < m_size ? m_data[m_pos++] : 0x90;
        uint8_t sw2 = m_pos < m_size ? m_data[m_pos++] : 0x00;
        sw = static_cast<uint16_t>((sw1 << 8) | sw2);
        return CKR_OK;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
    unsigned m_commands = 0;
};

std::unique_ptr<uint8_t[]> Block(size_t n) { return std::unique_ptr<uint8_t[]>(new uint8_t[n ? n : 1]); }

// A small RSA key record: every component a few bytes, the generate flag and
// the key type from the operation's argument.
std::unique_ptr<CardKeySpec> Key(uint8_t arg)
{
    auto k = std::make_unique<CardKeySpec>();
    k->keyType = arg & 3;
    k->generateOnCard = (arg >> 2) & 1;
    k->usageBits = static_cast<uint8_t>(arg << 4);
    k->keyNumber = static_cast<uint8_t>(arg & 0xF8);
    k->modulusBits = (arg & 0x80) ? 1024 : 512;
    for (auto* c : {&k->prime1, &k->prime2, &k->exponent1, &k->exponent2, &k->coefficient}) {
        c->length = 1 + (arg & 0x3F);
        std::memset(c->bytes, 0x5A, c->length);
    }
    k->modulus.length = (arg & 0x40) ? 0 : 2u * (1 + (arg & 0x3F));
    std::memset(k->modulus.bytes, 0xA5, k->modulus.length);
    k->privateExponent.length = k->modulus.length;
    std::memset(k->privateExponent.bytes, 0x3C, k->privateExponent.length);
    k->publicExponent.length = 1 + (arg & 3);
    std::memset(k->publicExponent.bytes, 0x01, k->publicExponent.length);
    return k;
}

// Operations of the card interface, every driver's own road to them included.
void Run(CCard& card, uint8_t op, uint8_t arg)
{
    static const uint8_t kPath[] = {0x3F, 0x00, 0x50, 0x15, 0x44, 0x01, 0x44, 0x02};
    static const uint8_t kNamePath[] = {'/', 's', '/', 'k', '/', 'p', 'i', 'n', '1'};
    static const uint8_t kPin[] = {'1', '2', '3', '4', '5', '6', '7', '8', 0x12, 0x34, 0x5F, 0xFF, 0, 0, 0, 0,
                                   1, 2, 3, 4, 5, 6, 7, 8};
    uint32_t n = arg;
    CCardISO* iso = dynamic_cast<CCardISO*>(&card);
    switch (op % 28) {
    case 0: card.SelectApplication(kPin, 8); break;
    case 1: {
        auto fci = Block(n);
        uint32_t len = n;
        card.SelectPath(kPath, 2 + (arg % 4) * 2, fci.get(), &len);
        break;
    }
    case 2: card.SelectRelative((arg & 0x80) ? kNamePath : kPath, (arg & 0x80) ? 1 + (arg % 9) : 2 + (arg % 4) * 2); break;
    case 3: card.VerifyPin((arg & 0x10) ? 0x80 : (arg & 3), kPin, arg % 25); break;
    case 4: card.ChangePin(1 + (arg & 1), kPin, (arg >> 4) % 9, kPin + 8, arg % 9); break;
    case 5: card.UnblockPin(1 + (arg & 1), kPin, arg % 9, kPin + 8, 8); break;
    case 6: {
        auto b = Block(n);
        card.GenerateRandom(b.get(), n);
        break;
    }
    case 7: {
        auto b = Block(n);
        uint32_t len = n;
        card.ReadBinary(arg & 0x3F, b.get(), &len, arg >> 6);
        break;
    }
    case 8: {
        auto b = Block(n);
        uint32_t len = n;
        card.ReadBinary(0x8000 | (arg & 7), b.get(), &len, arg >> 5);
        break;
    }
    case 9: {
        auto b = Block(n);
        uint32_t len = n;
        card.ReadFileByPath(kPath, (arg & 1) ? 4 : 6, 0, b.get(), &len, arg & 3, 1, (arg & 2) ? kPin : nullptr, 4);
        break;
    }
    case 10: {
        std::vector<uint8_t> d(n * 2, 0x5A);
        card.UpdateBinary(arg & ~3u, d.data(), static_cast<uint32_t>(d.size()));
        break;
    }
    case 11: card.DeleteFileByPath(kPath, 2 + (arg % 3) * 2, 1, kPin, 4); break;
    case 12: {
        auto b = Block(n);
        card.ComputeRSAByPath(b.get(), n, kPath, 6, 0x8000 | arg, 1, (arg & 1) ? kPin : nullptr, 4);
        break;
    }
    case 13: {
        // File creation of every kind; a key file's data are a key record.
        AccessConditions access;
        for (uint32_t i = 0; i < AccessConditions::Count; ++i) access[i] = (arg >> (i % 4)) % 7;
        uint32_t kind = 1 + arg % 4;
        uint32_t pathLen = 6;
        std::unique_ptr<CardKeySpec> key = Key(arg);
        std::vector<uint8_t> data(arg % 40, 0x11);
        uint8_t* payload = kind == 4 ? reinterpret_cast<uint8_t*>(key.get()) : data.data();
        uint32_t payloadLen = kind == 4 ? sizeof(CardKeySpec) : static_cast<uint32_t>(data.size());
        uint32_t spare = 0;
        card.CreateFileByPath(kind, kPath, &pathLen, arg, kPin, arg % 24, &access, payload, payloadLen, nullptr, 0,
                              &spare, 1, nullptr, 0);
        break;
    }
    case 14: card.LockFileByPath(kPath, 2 + (arg % 3) * 2); break;
    case 15: {
        std::vector<uint8_t> d(n, 0x33);
        card.WriteFileByPath(kPath, 6, arg & 0x1C, d.data(), n, 1, (arg & 1) ? kPin : nullptr, 4);
        break;
    }
    case 16: card.ReleaseCard(); break;
    case 17: {
        uint8_t tries = card.GetPinTries(arg);
        (void)tries;
        card.ClearSelectCache();
        break;
    }
    case 18: card.VerifyManKey(kPin, arg % 25); break;
    case 19: {
        // The batch card is a second driver of the same kind on the same answers.
        if (arg & 1) card.VerifyBatchCard(&card);
        break;
    }
    case 20:
        if (iso) {
            auto b = Block(n);
            uint32_t len = n;
            iso->ReadRecord(0, b.get(), &len);
        }
        break;
    case 21:
        if (iso) {
            auto b = Block(n);
            uint32_t len = n;
            iso->GetResponse(b.get(), n, &len);
        }
        break;
    case 22:
        if (iso) {
            auto b = Block(n);
            iso->ComputeRSA(b.get(), n, arg);
        }
        break;
    case 23:
        if (iso) {
            AccessConditions access;
            auto h = Block(n);
            uint32_t len = n;
            iso->FormatHeader(1 + arg % 5, static_cast<uint16_t>(arg * 0x0101), arg * 3u, kPin, arg % 24, &access,
                              h.get(), &len);
            std::unique_ptr<CardKeySpec> key = Key(arg);
            auto k = Block(4096);
            uint32_t klen = (arg & 1) ? 4096 : n;
            iso->FormatKey(key.get(), k.get(), &klen);
        }
        break;
    case 24: {
        // PIN operations under the references the drivers give meanings of
        // their own (global and local PINs, PUKs, key authentication).
        static const uint8_t kRefs[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x80, 0x81, 0x82,
                                          0x83, 0x90, 0x91, 0x97, 0x98, 0x10, 0x8F, 0xFF};
        const uint8_t ref = kRefs[arg & 15];
        switch (arg >> 6) {
        case 0: card.VerifyPin(ref, kPin, 4 + (arg >> 4) % 21); break;
        case 1: card.ChangePin(ref, kPin, 4 + (arg >> 4) % 5, kPin + 8, 8); break;
        case 2: card.UnblockPin(ref, kPin, 4 + (arg >> 4) % 5, kPin + 16, 8); break;
        default: (void)card.GetPinTries(ref); break;
        }
        break;
    }
    case 25: {
        // Signing and deciphering blocks as the profiles pass them: PKCS #1
        // type 1 around a SHA-1 DigestInfo, or type 2, of 64, 128 or 256 bytes.
        static const uint8_t kSha1[15] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                          0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
        const uint32_t size = 64u << (arg % 3);
        auto b = Block(size);
        std::memset(b.get(), 0xFF, size);
        b[0] = 0x00;
        b[1] = (arg & 4) ? 0x02 : 0x01;
        b[size - 36] = 0x00;
        std::memcpy(b.get() + size - 35, kSha1, sizeof(kSha1));
        if (iso && (arg & 8)) iso->ComputeRSA(b.get(), size, arg >> 4);
        else card.ComputeRSAByPath(b.get(), size, kPath, 4, 0x8000 | (arg >> 4), 0x81, (arg & 16) ? kPin : nullptr, 8);
        break;
    }
    case 26: {
        // Creation with a caller's header: the one-byte markers and short
        // headers whose type bytes the drivers read.
        AccessConditions access;
        for (uint32_t i = 0; i < AccessConditions::Count; ++i) access[i] = (arg >> (i % 3)) % 7;
        uint8_t header[20];
        std::memset(header, arg, sizeof(header));
        header[0] = (arg & 1) ? 'U' : 'C';
        header[2] = static_cast<uint8_t>(arg << 4);
        header[13] = (arg & 2) ? 0x2C : static_cast<uint8_t>(arg);
        const uint32_t headerLen = (arg & 4) ? 1 : 3 + arg % 18;
        const uint32_t kind = 1 + (arg >> 3) % 4;
        std::unique_ptr<CardKeySpec> key = Key(arg);
        std::vector<uint8_t> data(arg % 70, 0x22);
        uint8_t* payload = kind == 4 ? reinterpret_cast<uint8_t*>(key.get()) : data.data();
        uint32_t payloadLen = kind == 4 ? sizeof(CardKeySpec) : static_cast<uint32_t>(data.size());
        card.CreateFileById(kind, static_cast<uint16_t>(0x4500 | arg), arg, kPin, arg % 17, &access, payload,
                            payloadLen, header, headerLen, 0, nullptr, 0);
        break;
    }
    case 27: {
        // A rule selector of one byte, or a file id.
        const uint8_t selector[2] = {static_cast<uint8_t>(arg & 7), static_cast<uint8_t>(arg)};
        card.LockFileByPath(selector, 1 + (arg >> 7));
        break;
    }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4) return 0;
    size_t ops = 2;
    while (ops < size && ops < 80 && data[ops] != 0xFF) ++ops;
    if (ops < 4) return 0;
    size_t answers = ops < size ? ops + 1 : size;
    FuzzReader reader(data + answers, size - answers);
    reader.Configure(data[1]);
    static const uint8_t kAtr[] = {0x3B, 0xFA, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x07, 0x00};
    const CardTypeInfo& info = GetCardTypeInfo(data[0] % (CardTypeLast + 1));
    std::unique_ptr<CCard> card(info.make(&reader, kAtr, sizeof(kAtr)));
    if (!card) return 0;
    for (size_t i = 2; i + 1 < ops; i += 2) Run(*card, data[i], data[i + 1]);
    return 0;
}
