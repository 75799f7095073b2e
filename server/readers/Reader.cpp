/*
 * Holds what the reader kinds share: taking and releasing the reader around an operation, the
 * PIN-pad parameters, and the factory that picks a kind from address and name. The Locked* calls
 * go through m_Taken, which wraps the virtual operation of the actual reader in EnableLock and
 * DisableLock. The flags m_locked and m_keepLocked decide whether the reader is given back after
 * an operation or stays taken until Unlock. Neither flag is guarded here, so one caller at a time
 * must use a reader.
 */
#include "server/readers/Reader.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "server/readers/ReaderKinds.h"

CReader::~CReader() = default;

CK_RV CReader::Open(std::uint8_t*, std::size_t&)
{
    return CKR_DEVICE_ERROR;
}

CK_RV CReader::CloseCard()
{
    return CKR_DEVICE_ERROR;
}

CK_RV CReader::SendCommand(const std::uint8_t*, std::size_t, std::uint8_t*, std::size_t&, std::uint16_t&,
                           std::uint32_t)
{
    return CKR_DEVICE_ERROR;
}

namespace {

// "ABC" into 5 bytes gives "ABC" and two blanks. No terminating zero is written, so the caller
// must work with the size. A null buffer or size 0 counts as success and writes nothing.
CK_RV CopyBlankPadded(const std::string& text, char* out, std::size_t size)
{
    if (!out || size == 0)
        return CKR_OK;
    std::memset(out, ' ', size);
    std::memcpy(out, text.data(), std::min(size, text.size()));
    return CKR_OK;
}

} // namespace

CK_RV CReader::GetName(char* out, std::size_t size) const
{
    return CopyBlankPadded(m_name, out, size);
}

CK_RV CReader::GetManufacturer(char* out, std::size_t size) const
{
    return CopyBlankPadded(m_manufacturer, out, size);
}

void CReader::GetVersion(std::uint8_t& major, std::uint8_t& minor) const
{
    major = m_versionMajor;
    minor = m_versionMinor;
}

// Passing false changes nothing: only Unlock clears the flag, since it also has to give back a
// reader that is still taken.
bool CReader::SetKeepLocked(bool keep)
{
    if (keep)
        m_keepLocked = true;
    return true;
}

bool CReader::Unlock()
{
    // DisableLock runs only for a reader that is taken, so calling Unlock twice releases once.
    // Both flags are cleared whatever DisableLock answers, and the next operation takes the reader
    // afresh.
    if (m_locked)
        DisableLock();
    m_keepLocked = false;
    m_locked = false;
    return true;
}

bool CReader::CardPresent()
{
    return IsCardPresent();
}

// Runs one operation with the reader taken and returns the operation's own code. With m_keepLocked
// set, three commands in a row call EnableLock once, and the release waits for Unlock; without it
// each command takes and releases.
template <typename Operation>
CK_RV CReader::m_Taken(Operation&& operation)
{
    if (!m_locked) {
        if (!EnableLock())
            return CKR_TOKEN_NOT_PRESENT;
        m_locked = true;
    }
    CK_RV rv = operation();
    // The release does not depend on rv, so a failed operation does not leave the reader taken.
    // The result of DisableLock is not reported.
    if (!m_keepLocked) {
        DisableLock();
        m_locked = false;
    }
    return rv;
}

CK_RV CReader::LockedOpen(std::uint8_t* atr, std::size_t& length)
{
    return m_Taken([&] { return Open(atr, length); });
}

CK_RV CReader::LockedCloseCard()
{
    return m_Taken([&] { return CloseCard(); });
}

CK_RV CReader::LockedSendCommand(const std::uint8_t* command, std::size_t length, std::uint8_t* response,
                                 std::size_t& responseLength, std::uint16_t& statusWord, std::uint32_t timeoutMs)
{
    return m_Taken([&] { return SendCommand(command, length, response, responseLength, statusWord, timeoutMs); });
}

bool CReader::SetPinPadVerify(std::uint8_t operation, std::uint8_t minimum, std::uint8_t maximum,
                              std::uint8_t reference)
{
    m_pinPad.operation = operation;
    m_pinPad.minimum = minimum;
    m_pinPad.maximum = maximum;
    m_pinPad.reference = reference;
    m_pinPad.format1 = 6;
    m_pinPad.format2 = 14;
    return true;
}

// Changes the operation alone; the length limits, reference and format bytes stay as last set.
void CReader::SetPinPadMode(std::uint8_t operation)
{
    m_pinPad.operation = operation;
}

bool CReader::SetPinPadReference(std::uint8_t reference)
{
    if (m_pinPad.reference == reference)
        return false;
    m_pinPad.reference = reference;
    return true;
}

void CReader::SetPinPadFormat(std::uint8_t format1, std::uint8_t format2)
{
    m_pinPad.format1 = format1;
    m_pinPad.format2 = format2;
}

ReaderType SerialReaderTypeFromName(std::string_view name)
{
    struct Entry {
        std::string_view name;
        ReaderType type;
    };
    static constexpr Entry kTable[] = {
        {"DeLaRue DE112", ReaderType::DeLaRueDE112},
        {"DeLaRue DE122", ReaderType::DeLaRueDE122},
        {"DeLaRue DE132", ReaderType::DeLaRueDE132},
        {"ActivCard ACTR-01", ReaderType::ActivCardACTR01},
    };
    // "DeLaRue DE112 1" becomes "DeLaRue DE112". A name such as " 1" becomes empty and is caught
    // by the next test.
    if (name.size() >= 2 && name[name.size() - 2] == ' ')
        name.remove_suffix(2);
    // An empty name would be a prefix of every entry; it names no reader.
    if (name.empty())
        return ReaderType::Unknown;
    // Only the shorter of the two lengths is compared, so a cut name or one with extra text still
    // matches. The first hit wins: "DeLaRue" alone yields the DE112, so the order of the table
    // matters.
    for (const Entry& entry : kTable) {
        std::size_t n = std::min(name.size(), entry.name.size());
        if (name.substr(0, n) == entry.name.substr(0, n))
            return entry.type;
    }
    return ReaderType::Unknown;
}

namespace {

// No name and a COM port: try each serial kind in turn.  A kind is taken when
// its constructor answers 0xE0, or answers 0 and the card opens (0) or the
// reader reports no card (0xE0).
std::unique_ptr<CReader> ProbeSerialPort(CK_RV& rc, ReaderAddress address, std::uint32_t baud)
{
    rc = CKR_GENERAL_ERROR;
    std::unique_ptr<CReader> reader;
    // The top of each pass judges the result of the pass before it. The extra third pass therefore
    // serves to collect a 0xE0 from the last kind before giving up.
    for (int step = 0;; ++step) {
        // The 0xE0 may come from the constructor or from LockedOpen. It stays in rc beside the
        // returned reader, telling the caller that the reader is there without a card.
        if (rc == CKR_TOKEN_NOT_PRESENT && reader) {
            reader->LockedCloseCard();
            return reader;
        }
        reader.reset();
        // The previous reader is destroyed before the next kind is built, so two kinds do not hold
        // the same port at once. When both have failed, rc keeps the code of the last attempt.
        if (step == 0)
            reader = NewReaderDeLaRue(rc, address, baud, ReaderType::Unknown);
        else if (step == 1)
            reader = NewReaderActivCard(rc, address, baud, {});
        else
            return nullptr;
        if (!reader) {
            // A null reader must not go with a code that means a reader was found.
            if (rc == CKR_OK || rc == CKR_TOKEN_NOT_PRESENT)
                rc = CKR_DEVICE_ERROR;
            continue;
        }
        if (rc == CKR_OK) {
            std::array<std::uint8_t, 64> atr{};
            std::size_t length = atr.size();
            rc = reader->LockedOpen(atr.data(), length);
            if (rc == CKR_OK) {
                // The close result is not stored, so rc still says 0 from the open.
                reader->LockedCloseCard();
                return reader;
            }
        }
    }
}

} // namespace

std::unique_ptr<CReader> CReader::Create(CK_RV& rc, std::string_view name, ReaderAddress address,
                                         std::uint32_t baud)
{
    if (name.empty() && address < 10)
        return ProbeSerialPort(rc, address, baud);

    rc = CKR_OK;
    if (address < reader_address::kFirstPcsc) {
        // A serial reader is handed back with whatever rc its constructor set, even an error,
        // whereas the PC/SC and CT-API branch below drops a failed one.
        ReaderType type = SerialReaderTypeFromName(name);
        switch (type) {
        case ReaderType::DeLaRueDE112:
        case ReaderType::DeLaRueDE122:
        case ReaderType::DeLaRueDE132:
            return NewReaderDeLaRue(rc, address, baud, type);
        case ReaderType::ActivCardACTR01:
            return NewReaderActivCard(rc, address, baud, name);
        default:
            // An unmatched name returns null while rc is still 0, so callers must test the pointer
            // too.
            return nullptr;
        }
    }

    std::unique_ptr<CReader> reader;
    // CT-API readers get the address without its base: 0x20022 is passed as 0x20002, port 2 with
    // the ICC part above it.
    if (address < reader_address::kFirstCtApi)
        reader = NewReaderPCSC(rc, name, address);
    else
        reader = NewReaderCTAPI(rc, address - reader_address::kFirstCtApi, baud, name);
    if (rc != CKR_OK && rc != CKR_TOKEN_NOT_PRESENT)
        return nullptr;
    return reader;
}
