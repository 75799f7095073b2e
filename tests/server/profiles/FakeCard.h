// A card-driver double for profile tests: files by path, PINs with tries, an
// RSA operation that shows what it was given, selectable AIDs, and a log of
// every card operation in a readable form ("read 3F001000 @0 n32 c0",
// "verify 81 31323334", ...).  PIN blocks do appear in the log: they are test
// values.
#pragma once

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "server/cards/Card.h"
#include "tests/server/profiles/Listing.h"
#include "tests/support/ScriptedReader.h"

namespace profiletest {

// Each overridden operation first appends a line to the shared log and then acts on the public
// maps, so failed calls leave a trace too. Tests fill files, pins and selectable beforehand, let a
// factory or profile drive the card through CCard, then inspect log, CurrentDF or Aid. PIN
// operations share the private Check, which keeps the try counts. The maps are keyed by what HexOf
// produces, upper-case hex without blanks, so a key written any other way is not found.
class FakeCard : public CCard {
public:
    explicit FakeCard(CReader* reader, uint32_t cardType = 0) : CCard(reader, cardType) {}

    std::map<std::string, std::vector<uint8_t>> files;   // path hex -> contents
    std::map<uint8_t, std::vector<uint8_t>> pins;        // reference -> block that verifies
    // A reference without an entry reads as 3 tries; Check creates the entry at the first
    // verification.
    std::map<uint8_t, uint8_t> tries;
    std::set<std::string> selectable;                    // AID hex
    bool usesAid = true;
    // A value other than CKR_OK is returned by each write after it is logged and before files is
    // touched.
    CK_RV writeResult = CKR_OK;
    CK_RV readResult = CKR_OK;                           // forced result of every read
    std::vector<std::string> log;

    void SetFile(const std::string& pathHex, const std::vector<uint8_t>& bytes) { files[pathHex] = bytes; }
    void SetAtrBytes(const std::vector<uint8_t>& atr) { m_atr.Assign(atr.data(), static_cast<uint32_t>(atr.size())); }
    // Matches by prefix, so "select" counts both "select ..." and "selectaid ..." lines, while
    // "select " with the blank counts relative selects alone.
    size_t Count(const std::string& prefix) const
    {
        size_t n = 0;
        for (const auto& l : log)
            if (l.compare(0, prefix.size(), prefix) == 0) ++n;
        return n;
    }
    std::string CurrentDF() const { return HexOf(m_currentDF.Data(), m_currentDF.Length()); }
    std::string Aid() const { return HexOf(m_aid.Data(), m_aid.Length()); }

    uint8_t GetPinTries(uint8_t ref) override
    {
        auto it = tries.find(ref);
        return it == tries.end() ? 3 : it->second;
    }
    bool UsesAID() override { return usesAid; }
    CK_RV SelectApplication(const uint8_t* aid, uint32_t n) override
    {
        std::string hex = HexOf(aid, n);
        log.push_back("selectaid " + hex);
        // The whole AID has to match an entry; a shortened AID is answered with CKR_DEVICE_ERROR.
        return selectable.count(hex) ? CKR_OK : CKR_DEVICE_ERROR;
    }
    CK_RV SelectRelative(const uint8_t* path, uint32_t n) override
    {
        log.push_back("select " + HexOf(path, n));
        return CKR_OK;
    }
    CK_RV VerifyPin(uint8_t ref, const uint8_t* pin, uint32_t n) override
    {
        log.push_back("verify " + HexOf(&ref, 1) + " " + HexOf(pin, n));
        return Check(ref, pin, n);
    }
    CK_RV ChangePin(uint8_t ref, const uint8_t* oldPin, uint32_t oldLen, const uint8_t* newPin,
                    uint32_t newLen) override
    {
        log.push_back("change " + HexOf(&ref, 1) + " " + HexOf(oldPin, oldLen) + " " + HexOf(newPin, newLen));
        CK_RV rv = Check(ref, oldPin, oldLen);
        // The new block replaces the old one only after the old one verified; a wrong old PIN
        // costs a try and leaves pins as it was.
        if (rv == CKR_OK)
            pins[ref].assign(newPin, newPin + newLen);
        return rv;
    }
    CK_RV UnblockPin(uint8_t ref, const uint8_t* newPin, uint32_t newLen, const uint8_t* puk,
                     uint32_t pukLen) override
    {
        log.push_back("unblock " + HexOf(&ref, 1) + " " + HexOf(newPin, newLen) + " " + HexOf(puk, pukLen));
        // The PUK is compared with the block stored in pins under ref, so a test that unblocks
        // puts the PUK there; the new PIN shows in the log alone.
        return Check(ref, puk, pukLen);
    }
    CK_RV ReadFileByPath(const uint8_t* path, uint32_t n, uint32_t offset, uint8_t* buffer, uint32_t* len,
                         uint32_t count, uint8_t ref, const uint8_t* pin, uint32_t pinLen) override
    {
        std::string hex = HexOf(path, n);
        // The length is logged before it is overwritten below, so the line shows what the caller
        // asked for, not what it got.
        log.push_back("read " + hex + " @" + std::to_string(offset) + " n" + std::to_string(*len) + " c" +
                      std::to_string(count) + (pin ? " pin " + HexOf(&ref, 1) + " " + HexOf(pin, pinLen) : ""));
        if (readResult != CKR_OK)
            return readResult;
        auto it = files.find(hex);
        if (it == files.end())
            return CKR_DEVICE_ERROR;
        // The top bit of a 16-bit offset is dropped before indexing. With a 10-byte file, offset
        // 0x8004 and a length of 32, at is 4, avail is 6, and the caller gets 6 bytes.
        uint32_t at = offset & 0x7FFF;
        const std::vector<uint8_t>& f = it->second;
        // An offset at or past the end gives 0 here instead of wrapping below zero; the read then
        // succeeds with length 0.
        uint32_t avail = at < f.size() ? static_cast<uint32_t>(f.size()) - at : 0;
        uint32_t m = std::min(avail, *len);
        if (m)
            std::memcpy(buffer, f.data() + at, m);
        *len = m;
        return CKR_OK;
    }
    CK_RV WriteFileByPath(const uint8_t* path, uint32_t n, uint32_t offset, const uint8_t* data, uint32_t len,
                          uint8_t ref, const uint8_t* pin, uint32_t pinLen) override
    {
        std::string hex = HexOf(path, n);
        log.push_back("write " + hex + " @" + std::to_string(offset) + " " + HexOf(data, len) +
                      (pin ? " pin " + HexOf(&ref, 1) + " " + HexOf(pin, pinLen) : ""));
        if (writeResult != CKR_OK)
            return writeResult;
        // Creates the file if the path is new, which is why a forced failure has to return before
        // this line.
        std::vector<uint8_t>& f = files[hex];
        // Growing fills any gap with zeros: 2 bytes written at offset 6 of a 4-byte file make it 8
        // bytes long, with bytes 4 and 5 zero.
        if (f.size() < offset + len)
            f.resize(offset + len);
        std::memcpy(f.data() + offset, data, len);
        return CKR_OK;
    }
    CK_RV ComputeRSAByPath(uint8_t* data, uint32_t n, const uint8_t* keyPath, uint32_t keyPathLen, uint32_t keyRef,
                           uint8_t ref, const uint8_t* pin, uint32_t pinLen) override
    {
        log.push_back("rsa " + HexOf(keyPath, keyPathLen) + " k" + std::to_string(keyRef) + " r" +
                      std::to_string(ref) + " n" + std::to_string(n) + (pin ? " pin " + HexOf(pin, pinLen) : ""));
        // The copy has to be taken before the loop, which overwrites the caller's buffer in place.
        lastRsaInput.assign(data, data + n);
        // Inverting each byte gives a result a test can predict from the input: 00 01 FF comes
        // back as FF FE 00.
        for (uint32_t i = 0; i < n; ++i)
            data[i] = static_cast<uint8_t>(~data[i]);
        return CKR_OK;
    }
    void SetAID(const uint8_t* bytes, uint32_t n) override
    {
        log.push_back("setaid " + HexOf(bytes, n));
        // The base class still has to run, because Aid reads the member it keeps and not the log.
        CCard::SetAID(bytes, n);
    }
    void SetCurrentDF(const uint8_t* path, uint32_t n) override
    {
        log.push_back("setdf " + HexOf(path, n));
        CCard::SetCurrentDF(path, n);
    }

    std::vector<uint8_t> lastRsaInput;

private:
    // Compares length and content. A match sets the tries back to 3; a mismatch or an unknown
    // reference takes one off, stopping at 0.
    CK_RV Check(uint8_t ref, const uint8_t* pin, uint32_t n)
    {
        auto it = pins.find(ref);
        if (it != pins.end() && it->second.size() == n && std::memcmp(it->second.data(), pin, n) == 0) {
            tries[ref] = 3;
            return CKR_OK;
        }
        // emplace leaves an existing count alone and otherwise starts at 3, so the first wrong PIN
        // leaves 2.
        uint8_t& t = tries.emplace(ref, 3).first->second;
        if (t > 0)
            --t;
        return CKR_PIN_INCORRECT;
    }
};

inline std::vector<uint8_t> Bytes(const std::string& hex) { return cardtest::Hex(hex); }
// Passes a text literal as PIN bytes; the length is not carried along, so the caller gives it
// separately.
inline const uint8_t* U(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

} // namespace profiletest
