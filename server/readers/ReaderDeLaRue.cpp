#include "server/readers/ReaderDeLaRue.h"

#include <algorithm>
#include <cstring>

#include "server/readers/ReaderKinds.h"

namespace {

constexpr std::size_t kHeaderLength = 3;
constexpr std::size_t kMinimumCommand = 5;
constexpr std::size_t kMaxCommand = 255;

std::uint16_t TrailingStatus(const SecureBytes& answer)
{
    std::size_t n = answer.size();
    return static_cast<std::uint16_t>(answer[n - 2] << 8 | answer[n - 1]);
}

} // namespace

CK_RV DeLaRueStatusResult(std::uint16_t statusWord)
{
    switch (statusWord) {
    case 0x6081: return CKR_TOKEN_NOT_PRESENT;
    case 0x60C3:
    case 0x60F0:
    case 0x60F1:
    case 0x60F2:
    case 0x60F3:
    case 0x60F4:
    case 0x60F8:
    case 0x60FC:
    case 0x60FD:
    case 0x60FE:
    case 0x90FF: return CKR_DEVICE_ERROR;
    default: return CKR_OK;
    }
}

DeLaRueState DeLaRueStateFromStatus(std::uint16_t statusWord)
{
    switch (statusWord) {
    case 0x6081: return DeLaRueState::NoCard;
    case 0x6082:
    case 0x6084:
    case 0x6085: return DeLaRueState::Card;
    default: return DeLaRueState::Invalid;
    }
}

bool DeLaRueFrame(const std::uint8_t* command, std::size_t length, SecureBytes& frame)
{
    frame.clear();
    // The length is one byte: a longer command would go out with its length
    // cut and the reader would read the rest as the next frame.
    if (length > kMaxCommand || (!command && length > 0))
        return false;
    std::size_t n = std::max(length, kMinimumCommand);
    frame.assign(kHeaderLength + n, 0);
    frame[0] = 0x15;
    frame[1] = 0x00;
    frame[2] = static_cast<std::uint8_t>(n);
    if (length > 0)
        std::memcpy(frame.data() + kHeaderLength, command, length);
    return true;
}

CReaderDeLaRue::CReaderDeLaRue(CK_RV& rc, ReaderAddress port, std::uint32_t baud, ReaderType type,
                               std::unique_ptr<CSerialPort> serialPort)
    : CReader(port, baud), m_port(std::move(serialPort))
{
    m_manufacturer = "De La Rue";
    m_maxRead = 252;
    if (!m_port)
        m_port = std::make_unique<CSerialPort>(port, baud);
    if (m_port->Open() != CKR_OK) {
        rc = CKR_DEVICE_ERROR;
        return;
    }
    if (m_State() == DeLaRueState::Invalid) {
        rc = CKR_GENERAL_ERROR;
        return;
    }
    SecureBytes answer;
    if (m_Exchange(kInformation, sizeof(kInformation), answer, kReaderTimeoutMs) != CKR_OK ||
        DeLaRueStatusResult(TrailingStatus(answer)) != CKR_OK) {
        rc = CKR_GENERAL_ERROR;
        return;
    }
    if (type == ReaderType::DeLaRueDE112) {
        m_type = ReaderType::DeLaRueDE112;
        m_name = "DeLaRue DE112";
    } else if (answer.size() > 2 && answer[0] == 0x80) {
        m_type = ReaderType::DeLaRueDE132;
        m_name = "DeLaRue DE132";
    } else {
        m_type = ReaderType::DeLaRueDE122;
        m_name = "DeLaRue DE122";
    }
    m_versionMajor = static_cast<std::uint8_t>(answer.back() & 0x0F);
    m_versionMinor = 0;
    SecureBytes ignored;
    m_Exchange(kSetting, sizeof(kSetting), ignored, kReaderTimeoutMs);
    rc = CKR_OK;
}

CReaderDeLaRue::~CReaderDeLaRue()
{
    if (m_port)
        m_port->Close();
}

CK_RV CReaderDeLaRue::m_Exchange(const std::uint8_t* command, std::size_t length, SecureBytes& answer,
                                 std::uint32_t timeoutMs)
{
    answer.clear();
    SecureBytes frame;
    if (!DeLaRueFrame(command, length, frame))
        return CKR_DEVICE_ERROR;
    m_port->Flush();
    if (m_port->Write(frame.data(), frame.size()) != CKR_OK)
        return CKR_DEVICE_ERROR;
    std::uint8_t header[kHeaderLength];
    std::size_t got = sizeof(header);
    if (m_port->Read(header, got, timeoutMs) != CKR_OK || got < sizeof(header))
        return CKR_DEVICE_ERROR;
    // The whole answer is read, also when the caller has less room, so that
    // its last two bytes are the card's status word and nothing of it is left
    // in the port for the next exchange.  One second, and one more per 50
    // bytes, lets long answers arrive whole at low baud rates.
    std::size_t announced = header[2];
    answer.resize(announced);
    got = announced;
    std::uint32_t answerTimeout = static_cast<std::uint32_t>((announced / 50 + 1) * 1000);
    if (m_port->Read(answer.data(), got, answerTimeout) != CKR_OK || got < announced || got < 2) {
        answer.clear();
        return CKR_DEVICE_ERROR;
    }
    return CKR_OK;
}

DeLaRueState CReaderDeLaRue::m_State()
{
    SecureBytes answer;
    if (m_Exchange(kGetState, sizeof(kGetState), answer, kReaderTimeoutMs) != CKR_OK)
        return DeLaRueState::Invalid;
    return DeLaRueStateFromStatus(TrailingStatus(answer));
}

bool CReaderDeLaRue::IsCardPresent()
{
    return m_State() == DeLaRueState::Card;
}

CK_RV CReaderDeLaRue::SendCommand(const std::uint8_t* command, std::size_t length, std::uint8_t* response,
                                  std::size_t& responseLength, std::uint16_t& statusWord, std::uint32_t timeoutMs)
{
    std::size_t room = response ? responseLength : 0;
    responseLength = 0;
    statusWord = 0;
    SecureBytes answer;
    CK_RV rv = m_Exchange(command, length, answer, timeoutMs);
    if (rv != CKR_OK)
        return rv;
    statusWord = TrailingStatus(answer);
    std::size_t data = answer.size() - 2;
    // Without a response buffer the caller wants the status word alone.
    if (room > 0) {
        // The room holds the data and the status word; an answer that does
        // not fit it is a transport fault, with the card's own status word.
        if (answer.size() > room)
            return CKR_DEVICE_ERROR;
        std::memcpy(response, answer.data(), data);
        responseLength = data;
    }
    return DeLaRueStatusResult(statusWord);
}

CK_RV CReaderDeLaRue::Open(std::uint8_t* atr, std::size_t& length)
{
    std::size_t room = atr ? length : 0;
    length = 0;
    if (!IsCardPresent())
        return CKR_TOKEN_NOT_PRESENT;
    SecureBytes answer;
    CK_RV rv = CKR_DEVICE_ERROR;
    for (int attempt = 0; attempt < 2 && rv == CKR_DEVICE_ERROR; ++attempt) {
        rv = m_Exchange(kCardOn, sizeof(kCardOn), answer, kReaderTimeoutMs);
        if (rv == CKR_OK)
            rv = DeLaRueStatusResult(TrailingStatus(answer));
    }
    // The answer is the ATR: its last two bytes are ATR bytes, not a status word.
    if (rv == CKR_OK && answer.size() > room)
        rv = CKR_DEVICE_ERROR;
    if (rv != CKR_OK)
        return CKR_TOKEN_NOT_PRESENT;
    std::memcpy(atr, answer.data(), answer.size());
    length = answer.size();
    m_protocol = 0;
    return CKR_OK;
}

CK_RV CReaderDeLaRue::CloseCard()
{
    if (!IsCardPresent())
        return CKR_DEVICE_REMOVED;
    std::uint16_t statusWord = 0;
    std::size_t none = 0;
    if (SendCommand(kCardOff, sizeof(kCardOff), nullptr, none, statusWord, kReaderTimeoutMs) != CKR_OK)
        return CKR_DEVICE_REMOVED;
    return CKR_OK;
}

std::unique_ptr<CReader> NewReaderDeLaRue(CK_RV& rc, ReaderAddress port, std::uint32_t baud, ReaderType type)
{
    return std::make_unique<CReaderDeLaRue>(rc, port, baud, type);
}
