// CCardISO: the inter-industry commands of ISO 7816-4 over the CCard interface.
// It is the base of the card drivers (each replaces single steps through the
// slots it adds) and the driver of a card whose ATR is not recognised.
#pragma once

#include <span>

#include "platform/SecureMemory.h"
#include "server/cards/Card.h"

// One rule of a status-word table: a status word whose bits under `mask` equal
// `sw` gives `result`.  Tables are read in order; the first rule that fits decides.
struct StatusRule {
    std::uint16_t mask;
    std::uint16_t sw;
    CK_RV result;
};

class CCardISO : public CCard {
public:
    // The driver of the card type with the identity and class byte of its row.
    explicit CCardISO(CReader* reader, std::uint32_t cardType = CardTypeISO);
    // The same with another class byte.
    CCardISO(CReader* reader, std::uint32_t cardType, std::uint8_t classByte);
    ~CCardISO() override;

    bool ClearSelectCache() override;
    bool ReleaseCard() override;
    CK_RV SelectApplication(const std::uint8_t* aid, std::uint32_t n) override;
    CK_RV VerifyPin(std::uint8_t ref, const std::uint8_t* pin, std::uint32_t n) override;
    CK_RV ChangePin(std::uint8_t ref, const std::uint8_t* oldPin, std::uint32_t oldLen,
                    const std::uint8_t* newPin, std::uint32_t newLen) override;
    CK_RV UnblockPin(std::uint8_t ref, const std::uint8_t* newPin, std::uint32_t newLen,
                     const std::uint8_t* puk, std::uint32_t pukLen) override;
    CK_RV GenerateRandom(std::uint8_t* buffer, std::uint32_t n) override;
    CK_RV CreateFileById(std::uint32_t kind, std::uint16_t fid, std::uint32_t size,
                         const std::uint8_t* dfName, std::uint32_t dfNameLen,
                         AccessConditions* access, std::uint8_t* data, std::uint32_t dataLen,
                         std::uint8_t* header, std::uint32_t headerLen,
                         std::uint8_t ref, const std::uint8_t* pin, std::uint32_t pinLen) override;
    CK_RV DeleteFileById(std::uint16_t fid, std::uint8_t ref, const std::uint8_t* pin, std::uint32_t pinLen) override;
    CK_RV DeleteFileByPath(const std::uint8_t* path, std::uint32_t n, std::uint8_t ref,
                           const std::uint8_t* pin, std::uint32_t pinLen) override;
    CK_RV SelectPath(const std::uint8_t* path, std::uint32_t n, std::uint8_t* fci, std::uint32_t* fciLen) override;
    CK_RV SelectRelative(const std::uint8_t* path, std::uint32_t n) override;
    CK_RV ComputeRSAByPath(std::uint8_t* data, std::uint32_t n, const std::uint8_t* keyPath,
                           std::uint32_t keyPathLen, std::uint32_t keyRef,
                           std::uint8_t ref, const std::uint8_t* pin, std::uint32_t pinLen) override;
    CK_RV LockFileByPath(const std::uint8_t* path, std::uint32_t n) override;
    CK_RV ReadBinary(std::uint32_t offset, std::uint8_t* buffer, std::uint32_t* len, std::uint32_t flags) override;
    CK_RV UpdateBinary(std::uint32_t offset, const std::uint8_t* data, std::uint32_t len) override;

    // Creates a file in the current DF; the ISO base has none (CKR_FUNCTION_NOT_SUPPORTED).
    virtual CK_RV CreateFile(std::uint32_t kind, std::uint16_t fid, std::uint32_t size,
                             const std::uint8_t* dfName, std::uint32_t dfNameLen,
                             AccessConditions* access, std::uint8_t* data, std::uint32_t dataLen,
                             std::uint8_t* header, std::uint32_t headerLen);
    // DELETE FILE of a file id in the current DF.
    virtual CK_RV DeleteFile(std::uint16_t fid);
    // Locks a file of the current DF against change; the ISO base cannot (CKR_FUNCTION_FAILED).
    virtual CK_RV LockFile(std::uint16_t fid);
    // Reads from the offset until `count` TLV objects are complete; *len is
    // the room on entry and the bytes of the complete objects on return.
    virtual CK_RV ReadObjects(std::uint32_t offset, std::uint8_t* buffer, std::uint32_t* len, std::uint32_t count);
    // READ BINARY of *len bytes in read-chunk pieces.
    virtual CK_RV ReadB(std::uint32_t offset, std::uint8_t* buffer, std::uint32_t* len);
    // READ RECORD (next records); *len is the room on entry, the bytes read on return.
    virtual CK_RV ReadRecord(std::uint32_t ignored, std::uint8_t* buffer, std::uint32_t* len);
    // UPDATE BINARY of the data in write-chunk pieces.
    virtual CK_RV WriteB(std::uint32_t offset, const std::uint8_t* data, std::uint32_t len);
    // UPDATE RECORD of the data in record-length pieces.
    virtual CK_RV WriteRecord(std::uint32_t ignored, const std::uint8_t* data, std::uint32_t len);
    // GET CHALLENGE of n bytes.
    virtual CK_RV GetChallenge(std::uint8_t* buffer, std::uint32_t n);
    // The raw RSA private-key operation in place; the ISO base has none (CKR_FUNCTION_FAILED).
    virtual CK_RV ComputeRSA(std::uint8_t* data, std::uint32_t n, std::uint32_t keyRef);
    // Builds one command and sends it.  With a response buffer, *le is the
    // expected length on entry (0: up to 256) and the bytes kept on return; at
    // most `capacity` bytes are written to the buffer.
    virtual CK_RV Transmit(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                           const std::uint8_t* data, std::uint32_t lc,
                           std::uint8_t* response, std::uint32_t capacity, std::uint32_t* le,
                           std::uint16_t* sw, std::uint32_t timeoutMs);
    // GET RESPONSE of *len bytes (0: 256) into a buffer of `capacity` bytes.
    virtual CK_RV GetResponse(std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t* len);
    // The FCP template of a new file; *headerLen in: room, out: bytes.
    virtual CK_RV FormatHeader(std::uint32_t kind, std::uint16_t fid, std::uint32_t size,
                               const std::uint8_t* dfName, std::uint32_t dfNameLen,
                               const AccessConditions* access,
                               std::uint8_t* header, std::uint32_t* headerLen);
    // Encodes the key record in the card's key-file format; *length in: room, out: bytes.
    virtual CK_RV FormatKey(const CardKeySpec* key, std::uint8_t* buffer, std::uint32_t* length);
    // The card's access byte of an access type (AccessConditions::Type).
    virtual std::uint8_t TranslateAccess(std::uint32_t accessType);
    // The result of a status word: the driver's status rules (ExtendStatusRules) first, then the ISO
    // table; a status word that no rule names is CKR_DEVICE_ERROR.
    virtual CK_RV TranslateStatus(std::uint16_t sw);

    std::uint8_t ClassByte() const { return m_class; }
    std::uint32_t RecordLength() const { return m_recordLength; }
    const CByteBuffer& SelectedPath() const { return m_selectedPath; }

    static constexpr CK_RV kFileExists = 0x80006661UL;

protected:
    static constexpr std::uint32_t kShortTimeout = 500;
    static constexpr std::uint32_t kLongTimeout = 1000;

    // The two bytes of a status word.
    static std::uint8_t Sw1(std::uint16_t sw) { return static_cast<std::uint8_t>(sw >> 8); }
    static std::uint8_t Sw2(std::uint16_t sw) { return static_cast<std::uint8_t>(sw); }
    // The contents of a new EF of `size` bytes: the caller's data in a work
    // block, the rest `fill`; `data` and `dataLen` then name the block.  Data
    // larger than the file are CKR_DEVICE_MEMORY (the caller traces it first).
    static CK_RV FileContents(SecureBytes& work, std::uint32_t size, std::uint8_t fill, std::uint8_t*& data,
                              std::uint32_t& dataLen);
    // The status of a command: the transport failure, else the translated status word.
    CK_RV Result(CK_RV transport, std::uint16_t sw) { return transport != CKR_OK ? transport : TranslateStatus(sw); }
    void StoreTries(std::uint8_t ref, std::uint16_t sw);
    // One command whose data are two values one after the other, joined in a
    // block that is wiped afterwards (PIN changes and unblocking of every driver).
    CK_RV SendJoined(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                     const std::uint8_t* first, std::uint32_t firstLen,
                     const std::uint8_t* second, std::uint32_t secondLen, std::uint16_t* sw,
                     std::uint32_t timeoutMs);
    // The RSA command of a card that takes and gives blocks least significant
    // byte first: the caller's block reversed in place and sent; an answer of
    // 61xx or 9Fxx fetched with GET RESPONSE into the block (at most n bytes);
    // the bytes delivered (else the block) reversed back.  With `answerInline`
    // the command also takes the answer directly.
    CK_RV SendReversed(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2, std::uint8_t* data,
                       std::uint32_t n, bool answerInline, std::uint32_t timeoutMs);
    // GET CHALLENGE of 8 bytes, enciphered (or deciphered) with DES or triple DES
    // under the caller's key: the answer of an authentication with a key.
    CK_RV AnswerChallenge(const std::uint8_t* key, std::uint32_t keyLen, int encrypt, std::uint8_t answer[8]);
    // CHANGE REFERENCE DATA and RESET RETRY COUNTER: the two values one after the
    // other as the command's data, the PIN pad told where the second begins.
    CK_RV SendPinPair(std::uint8_t ins, std::uint8_t ref, const std::uint8_t* first, std::uint32_t firstLen,
                      const std::uint8_t* second, std::uint32_t secondLen, std::uint16_t* sw);
    // Command shapes that several card families share.
    //
    // EXTERNAL AUTHENTICATE with a DES key that the caller holds (the driver
    // keeps none): GET CHALLENGE of 8 bytes, the challenge enciphered under the
    // key (single DES, two- or three-key triple DES by the key's length without
    // trailing zero bytes) and sent back with the card's key number as P2.
    CK_RV ExternalAuthenticate(std::uint8_t keyNumber, const std::uint8_t* key, std::uint32_t keyLen);
    // Rebuilds a message of `got` bytes that a card deciphered and unpadded (at
    // the front of `data`) as the PKCS #1 type 2 block of `n` bytes that a raw
    // RSA result would be: 00 02, (n - 3 - got) filler bytes, 00, the message.
    // An answer of n bytes or more stands as it is; a message that would leave
    // fewer than eight filler bytes is CKR_DEVICE_ERROR.
    static CK_RV PadDecipheredMessage(std::uint8_t* data, std::uint32_t n, std::uint32_t got, std::uint8_t filler);
    // APPEND RECORD of the data in pieces of the record length (the last one
    // shorter), the first refusal ending the loop.
    CK_RV AppendRecords(const std::uint8_t* data, std::uint32_t len);
    // A fixed-size field of a command (a PIN or key block): the first `size`
    // bytes of the caller's value, the rest of the field `fill`; never a byte
    // read past the caller's length.
    static void FillField(std::uint8_t* field, std::uint32_t size, const std::uint8_t* value, std::uint32_t n,
                          std::uint8_t fill);
    // Puts the driver's own status rules before the ISO table (the rules must
    // outlive the driver: a static table).
    void ExtendStatusRules(std::span<const StatusRule> rules) { m_statusRules = rules; }
    // Reads a whole transparent range at the offset, wanting no more than *len bytes.
    CK_RV SkipObjects(std::uint32_t count, std::uint32_t end, std::uint8_t* buffer, std::uint32_t room,
                      std::uint32_t* position);

    std::uint8_t m_class;
    std::uint32_t m_recordLength = 0;
    std::uint8_t m_alwaysSendP3 = 0;
    CByteBuffer m_driverPath;
    CByteBuffer m_selectedPath;

private:
    std::span<const StatusRule> m_statusRules;
};
