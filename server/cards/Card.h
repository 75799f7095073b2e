// CCard: the abstract smart card.  Every card driver derives from it; the request
// handler and the card profiles reach a card only through these operations.  All
// operations return CK_RV values unless said otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "common/ByteBuffer.h"
#include "pkcs11.h"
#include "server/cards/CardType.h"

class CReader;

// Access types of the creation operations, one per operation on the new object.
// Each driver maps them onto its card's access bytes with TranslateAccess.
struct AccessConditions {
    enum Entry : size_t {
        Read = 0, Update = 1, Compute = 2, WriteOrCreate = 3, Delete = 4,
        Extra5 = 5, Activate = 6, Deactivate = 7, Extra8 = 8, Count = 9
    };
    enum Type : std::uint32_t {
        Never = 0, ExternalAuth = 2, FirstPin = 3, SecondPin = 4, Always = 6
    };
    std::uint32_t entry[Count] = {};

    std::uint32_t& operator[](size_t i) { return entry[i]; }
    std::uint32_t operator[](size_t i) const { return entry[i]; }
};

// A length-prefixed key component with room for N bytes.
template <size_t N>
struct KeyComponent {
    static constexpr size_t kRoom = N;
    std::uint32_t length = 0;
    std::uint8_t bytes[N] = {};
};

// The key record with which a profile asks a driver to create a key file or to
// format key material.  Drivers may write into it (key type, key number, the
// generated modulus).  The record holds private key material: it is wiped when
// it goes away.
struct CardKeySpec {
    std::uint32_t reserved0 = 0;
    std::uint32_t keyClass = 0;        // 0 RSA, else the secret key's SecretKeyKind code
    std::uint32_t keyType = 0;         // 1 modulus + private exponent, 2 CRT, 0 not given
    std::uint32_t keyUsageCode = 0;
    std::uint8_t generateOnCard = 0;
    std::uint8_t reserved1 = 0;
    std::uint8_t usageBits = 0;        // 0x80 int. auth, 0x40 sign, 0x20 decipher, 0x10 unwrap
    std::uint8_t keyNumber = 0;
    std::uint32_t seNumber = 0;
    std::uint16_t publicKeyFid = 0;
    std::uint16_t keyReference = 0;
    std::uint32_t accessVariant = 0;
    std::uint32_t modulusBits = 0;
    std::uint32_t reserved2 = 0;
    KeyComponent<512> modulus;
    KeyComponent<512> publicExponent;
    KeyComponent<512> privateExponent;
    KeyComponent<256> prime1;
    KeyComponent<256> prime2;
    KeyComponent<256> exponent1;
    KeyComponent<256> exponent2;
    KeyComponent<256> coefficient;
    KeyComponent<512> extra;      // read by the Setec driver only
    // A secret key's value and its length.
    std::uint8_t secretValue[512] = {};
    std::uint32_t secretLength = 0;

    CardKeySpec() = default;
    CardKeySpec(const CardKeySpec&) = default;
    CardKeySpec& operator=(const CardKeySpec&) = default;
    ~CardKeySpec();
};

class CCard {
public:
    // A card of the type with no identity of its own: manufacturer and model
    // "<Unknown>", version 0, chunks of up to 255 bytes.
    explicit CCard(CReader* reader, std::uint32_t cardType);
    // A card with the identity of its type's row.
    CCard(CReader* reader, const CardTypeInfo& info);

    // Powers the card off; the reader stays.
    virtual ~CCard();
    // Forgets the path selected last, so that the next SelectRelative selects again.
    virtual bool ClearSelectCache();
    // Called by the request handler when a request ends.
    virtual bool ReleaseCard();
    // Tries left of PIN reference 1 to 3 as the driver last learned them (3: unknown).
    virtual std::uint8_t GetPinTries(std::uint8_t ref);
    // The size of the file selected last.
    virtual std::uint32_t GetFileSize();
    // Keeps the card's ATR.
    virtual void SetATR(const std::uint8_t* bytes, std::uint32_t n);
    // Keeps the AID that SelectApplication selects when it is given none.
    virtual void SetAID(const std::uint8_t* bytes, std::uint32_t n);
    // Keeps the application DF from which two-byte file ids are selected.
    virtual void SetCurrentDF(const std::uint8_t* path, std::uint32_t n);
    // Sets card parameter 1 to 5 (driver switches); any other index is CKR_FUNCTION_FAILED.
    virtual CK_RV SetCardParam(std::uint32_t index, std::uint8_t value);
    // Whether the card's applications are selected by AID.
    virtual bool UsesAID();
    // Selects the application by AID (the one given and kept, else the one kept).
    virtual CK_RV SelectApplication(const std::uint8_t* aid, std::uint32_t n);
    // Kept free for drivers; the default is CKR_FUNCTION_FAILED.
    virtual CK_RV ReservedOperation(std::uint32_t a, std::uint32_t b, std::uint32_t c);
    // Presents the PIN of the reference.
    virtual CK_RV VerifyPin(std::uint8_t ref, const std::uint8_t* pin, std::uint32_t n);
    // Presents the manufacturer's key.
    virtual CK_RV VerifyManKey(const std::uint8_t* key, std::uint32_t n);
    // Authenticates with the key that a batch card holds.
    virtual CK_RV VerifyBatchCard(CCard* batchCard);
    // Replaces the PIN of the reference, presenting the old one.
    virtual CK_RV ChangePin(std::uint8_t ref, const std::uint8_t* oldPin, std::uint32_t oldLen,
                            const std::uint8_t* newPin, std::uint32_t newLen);
    // Resets the PIN's retry counter with the unblocking PIN and sets the new PIN.
    virtual CK_RV UnblockPin(std::uint8_t ref, const std::uint8_t* newPin, std::uint32_t newLen,
                             const std::uint8_t* puk, std::uint32_t pukLen);
    // Fills the buffer with random bytes from the card.
    virtual CK_RV GenerateRandom(std::uint8_t* buffer, std::uint32_t n);
    // Creates a file in the current DF (presenting the PIN first when one is given).
    virtual CK_RV CreateFileById(std::uint32_t kind, std::uint16_t fid, std::uint32_t size,
                                 const std::uint8_t* dfName, std::uint32_t dfNameLen,
                                 AccessConditions* access, std::uint8_t* data, std::uint32_t dataLen,
                                 std::uint8_t* header, std::uint32_t headerLen,
                                 std::uint8_t ref, const std::uint8_t* pin, std::uint32_t pinLen);
    // Selects the path's parent and creates its last file id there.
    virtual CK_RV CreateFileByPath(std::uint32_t kind, const std::uint8_t* path, std::uint32_t* pathLen,
                                   std::uint32_t size, const std::uint8_t* dfName, std::uint32_t dfNameLen,
                                   AccessConditions* access, std::uint8_t* data, std::uint32_t dataLen,
                                   std::uint8_t* header, std::uint32_t headerLen, std::uint32_t* spare,
                                   std::uint8_t ref, const std::uint8_t* pin, std::uint32_t pinLen);
    // Deletes a file of the current DF.
    virtual CK_RV DeleteFileById(std::uint16_t fid, std::uint8_t ref, const std::uint8_t* pin, std::uint32_t pinLen);
    // Deletes the file at the path.
    virtual CK_RV DeleteFileByPath(const std::uint8_t* path, std::uint32_t n, std::uint8_t ref,
                                   const std::uint8_t* pin, std::uint32_t pinLen);
    // Selects the path; *fciLen in: the FCI's room, out: its bytes.
    virtual CK_RV SelectPath(const std::uint8_t* path, std::uint32_t n, std::uint8_t* fci, std::uint32_t* fciLen);
    // Selects a file id of the current DF.
    virtual CK_RV SelectFileId(std::uint16_t fid);
    // Selects a path; a two-byte file id is taken below the application DF.
    virtual CK_RV SelectRelative(const std::uint8_t* path, std::uint32_t n);
    // ReadFileByPath of a file id.
    virtual CK_RV ReadFileById(std::uint16_t fid, std::uint32_t offset, std::uint8_t* buffer, std::uint32_t* len,
                               std::uint32_t flags, std::uint8_t ref, const std::uint8_t* pin, std::uint32_t pinLen);
    // Selects, presents the PIN when one is given and reads; `flags` is the object count.
    virtual CK_RV ReadFileByPath(const std::uint8_t* path, std::uint32_t n, std::uint32_t offset,
                                 std::uint8_t* buffer, std::uint32_t* len, std::uint32_t flags,
                                 std::uint8_t ref, const std::uint8_t* pin, std::uint32_t pinLen);
    // WriteFileByPath of a file id.
    virtual CK_RV WriteFileById(std::uint16_t fid, std::uint32_t offset, const std::uint8_t* data, std::uint32_t len,
                                std::uint8_t ref, const std::uint8_t* pin, std::uint32_t pinLen);
    // Selects, presents the PIN when one is given and updates the file.
    virtual CK_RV WriteFileByPath(const std::uint8_t* path, std::uint32_t n, std::uint32_t offset,
                                  const std::uint8_t* data, std::uint32_t len,
                                  std::uint8_t ref, const std::uint8_t* pin, std::uint32_t pinLen);
    // The raw RSA private-key operation in place, with the key at the path.
    virtual CK_RV ComputeRSAByPath(std::uint8_t* data, std::uint32_t n, const std::uint8_t* keyPath,
                                   std::uint32_t keyPathLen, std::uint32_t keyRef,
                                   std::uint8_t ref, const std::uint8_t* pin, std::uint32_t pinLen);
    // Locks the file at the path against further change.
    virtual CK_RV LockFileByPath(const std::uint8_t* path, std::uint32_t n);
    // The only road by which a command APDU reaches the reader; writes the APDU trace.
    // The response length is in/out: the room of the response buffer, then the bytes kept.
    virtual CK_RV Exchange(const std::uint8_t* apdu, std::uint32_t n, std::uint8_t* response,
                           std::uint32_t* responseLen, std::uint16_t* sw, std::uint32_t timeoutMs);
    // A client's raw command (the card server's FN_SENDCOMMAND): sent through
    // Exchange, whose trace lines then show the header and status word only, as
    // the client's data and the card's answer may be PINs, keys or plain text.
    CK_RV ExchangeClientCommand(const std::uint8_t* apdu, std::uint32_t n, std::uint8_t* response,
                                std::uint32_t* responseLen, std::uint16_t* sw, std::uint32_t timeoutMs)
    {
        SensitiveScope quiet(this);
        return Exchange(apdu, n, response, responseLen, sw, timeoutMs);
    }
    // The status word of the last exchange (0 after a transport failure).
    virtual std::uint16_t GetLastStatusWord();
    // Reads the selected file from the offset; `flags` is the object count.
    virtual CK_RV ReadBinary(std::uint32_t offset, std::uint8_t* buffer, std::uint32_t* len, std::uint32_t flags);
    // Writes the selected file at the offset.
    virtual CK_RV UpdateBinary(std::uint32_t offset, const std::uint8_t* data, std::uint32_t len);

    // Non-virtual members.
    bool SetPinPadParams(std::uint8_t operation, std::uint8_t minLen, std::uint8_t maxLen, std::uint8_t ref);
    CK_RV GetManufacturer(std::uint8_t* buffer, std::uint32_t* len) const;
    CK_RV GetModel(std::uint8_t* buffer, std::uint32_t* len) const;
    CK_RV GetVersion(std::uint16_t* version) const;

    // Powers the card in the reader, reads its ATR and creates its driver (null when
    // the card cannot be powered).  The caller owns the result.
    static CCard* IdentifyNewCard(CReader* reader);

    // Where identification finds "smartcard.def" (the card server sets it from its
    // configuration; "smartcard.def" by default).
    static void SetCardDefinitionFile(const char* path);
    static std::string CardDefinitionFile();

    // The card server's console: when set, APDU and identification lines are
    // written there as well as to the trace.
    using ConsoleWriter = std::function<void(const char*)>;
    static void SetConsoleWriter(ConsoleWriter writer);

    CReader* Reader() const { return m_reader; }
    std::uint32_t GetCardType() const { return m_cardType; }
    const CByteBuffer& Atr() const { return m_atr; }
    std::uint8_t ReadChunk() const { return m_readChunk; }
    std::uint8_t WriteChunk() const { return m_writeChunk; }
    const char* ManufacturerText() const { return m_manufacturer; }
    const char* ModelText() const { return m_model; }

protected:
    // Marks the exchanges made while it lives as carrying secret data: their trace
    // lines show the header and status word only.
    class SensitiveScope {
    public:
        explicit SensitiveScope(CCard* card) : m_card(card) { ++m_card->m_sensitive; }
        ~SensitiveScope() { --m_card->m_sensitive; }
        SensitiveScope(const SensitiveScope&) = delete;
        SensitiveScope& operator=(const SensitiveScope&) = delete;
    private:
        CCard* m_card;
    };

    // Tells Exchange that the next commands come from the driver's own command
    // builder, which knows which commands move the card's current file.
    void SetDriverCommand(bool on) { m_driverCommand = on; }

    // The reader's properties that drivers use.
    std::uint32_t ReaderMaxRead() const;
    bool ReaderIsT1() const;
    bool ReaderKeepsConnection() const;
    bool ReaderHasPinPad() const;
    void ReaderSetPinPadFormat(std::uint8_t format1, std::uint8_t format2);

    // Writes a text to the console (when there is one) and to the trace (when it is on).
    static void Announce(const char* text);
    static bool ConsoleOrTrace();

    // The most bytes of one command's transfer: the row's limit (its T=1 limit
    // when there is one and the reader speaks T=1), at most the reader's.
    std::uint8_t ChunkLimit(std::uint8_t limit, std::uint8_t t1Limit) const;

    CReader* m_reader;
    std::uint32_t m_cardType;
    std::uint8_t m_osVersion[2] = {0, 0};      // major, minor
    const char* m_manufacturer = "<Unknown>";
    const char* m_model = "<Unknown>";
    std::uint8_t m_readChunk;
    std::uint8_t m_writeChunk;
    std::uint8_t m_usesAid = 1;
    std::uint32_t m_selectedFileSize = 0;
    std::uint8_t m_pinTries[3] = {3, 3, 3};    // references 1 to 3; 3 means unknown
    CByteBuffer m_atr;
    CByteBuffer m_aid;
    CByteBuffer m_currentDF;
    std::uint16_t m_lastStatusWord = 0;
    std::uint8_t m_cardParams[5] = {};

private:
    int m_sensitive = 0;
    bool m_driverCommand = false;
};

// Total size of the BER-TLV object (one-byte tag) at the pointer; 0 for a zero
// length or a length form of three or more bytes.
std::uint32_t GetTlvSize(const std::uint8_t* bytes);
// The same, reading no byte at or beyond `avail`: 0 also when the tag and length
// bytes are not all present.
std::uint32_t GetTlvSize(const std::uint8_t* bytes, size_t avail);

// ECB over the data in place with DES (key up to 8 bytes) or triple DES (up to 16
// or 24); trailing zero key bytes are not counted.
CK_RV DesEcbCrypt(std::uint8_t* data, std::uint32_t len, const std::uint8_t* key, std::uint32_t keyLen, int encrypt);
