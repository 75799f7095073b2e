// Feeds arbitrary card answers to the ISO 7816-4 driver's operations.  The input
// is read as: a list of operations to run (one byte each, up to the first 0xFF),
// then the card's answers, each one length byte, that many data bytes and a
// two-byte status word (a length byte of 0xFE means a transport failure).
// Every buffer the driver fills is a heap block of exactly its size, so the
// sanitizer sees any write or read past it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "server/cards/CardISO.h"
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

void Run(CCardISO& card, uint8_t op, uint8_t arg)
{
    static const uint8_t kPath[] = {0x3F, 0x00, 0x50, 0x15, 0x44, 0x01, 0x44, 0x02};
    static const uint8_t kPin[] = {'1', '2', '3', '4', '5', '6', '7', '8'};
    uint32_t n = arg;
    switch (op % 16) {
    case 0: card.SelectApplication(kPin, 8); break;
    case 1: {
        auto fci = Block(n);
        uint32_t len = n;
        card.SelectPath(kPath, 2 + (arg % 4) * 2, fci.get(), &len);
        break;
    }
    case 2: card.SelectRelative(kPath, 2 + (arg % 4) * 2); break;
    case 3: card.VerifyPin(arg & 3, kPin, arg % 9); break;
    case 4: card.ChangePin(1, kPin, 4, kPin, arg % 9); break;
    case 5: card.UnblockPin(2, kPin, arg % 9, kPin, 8); break;
    case 6: {
        auto b = Block(n);
        card.GetChallenge(b.get(), n);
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
        card.ReadRecord(0, b.get(), &len);
        break;
    }
    case 10: {
        auto b = Block(n);
        uint32_t len = n;
        card.ReadFileByPath(kPath, 6, 0, b.get(), &len, arg & 3, 1, kPin, 4);
        break;
    }
    case 11: {
        std::vector<uint8_t> d(n * 2, 0x5A);
        card.UpdateBinary(arg, d.data(), static_cast<uint32_t>(d.size()));
        break;
    }
    case 12: card.DeleteFileByPath(kPath, 6, 1, kPin, 4); break;
    case 13: {
        auto b = Block(n);
        uint32_t len = n;
        card.GetResponse(b.get(), n, &len);
        break;
    }
    case 14: card.ReleaseCard(); break;
    case 15: {
        uint8_t tries = card.GetPinTries(arg);
        (void)tries;
        card.ClearSelectCache();
        break;
    }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    size_t ops = 0;
    while (ops < size && ops < 64 && data[ops] != 0xFF) ++ops;
    if (ops < 2) return 0;
    size_t answers = ops < size ? ops + 1 : size;
    FuzzReader reader(data + answers, size - answers);
    reader.Configure(data[0]);
    CCardISO card(&reader, 0, 0xA0);
    for (size_t i = 1; i + 1 < ops; i += 2) Run(card, data[i], data[i + 1]);
    return 0;
}
