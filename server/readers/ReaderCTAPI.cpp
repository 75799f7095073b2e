/*
 * Reaches chip-card terminals through a CT-API library that is loaded at run time. A process-wide
 * manager owns the library and its three entry points, and counts the users of each terminal, so
 * that several slots can share one open terminal. A reader's constructor obtains the manager,
 * opens the terminal, checks its slot and reads the terminal's name. After that, card resets,
 * status questions and card commands go through the manager's CT_DATA, where a destination address
 * picks the terminal itself or a card slot. IsCardPresent and SendCommand open a closed terminal
 * for the length of the call; Open and CloseCard do not, so the terminal must be open before them.
 */
#include "server/readers/ReaderCTAPI.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "common/Trace.h"
#include "platform/SecureMemory.h"
#include "server/readers/ReaderKinds.h"

namespace {

constexpr std::int8_t kOk = 0;
// Comes back both from the library and from the manager itself, when an entry point is missing or
// the terminal is still initialising. SendCommand reports it as CKR_TOKEN_NOT_PRESENT.
constexpr std::int8_t kErrCt = -8;
// Address 1 belongs to the terminal, which is why the card in slot 1 is addressed as 0 in
// SendCommand.
constexpr std::uint8_t kToTerminal = 1;
constexpr std::uint8_t kFromHost = 2;
constexpr std::size_t kMaxExchange = 256;
// The largest card answer: 256 data bytes and the status word, so that a
// 2048-bit signature or decryption comes through whole.
constexpr std::size_t kMaxResponse = 258;

// Settings are copied in and out under the lock. A reader or a loaded library therefore keeps what
// it was set up with, and a later change affects just what is created or loaded afterwards.
struct SettingsHolder {
    std::mutex lock;
    CtApiSettings settings;
};

SettingsHolder& TheSettings()
{
    static SettingsHolder holder;
    return holder;
}

// Two lower-case digits per byte without separators: the bytes 0x90 0x00 give "9000".
std::string Hex(const std::uint8_t* data, std::size_t length)
{
    std::string text;
    char two[3];
    for (std::size_t i = 0; i < length; ++i) {
        std::snprintf(two, sizeof(two), "%.2x", data[i]);
        text += two;
    }
    return text;
}

// Strips spaces at both ends and leaves other white space alone; a text of spaces alone becomes
// empty.
std::string Trim(std::string text)
{
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    std::size_t first = text.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : text.substr(first);
}

} // namespace

CtApiSettings CtApiGetSettings()
{
    SettingsHolder& h = TheSettings();
    std::lock_guard<std::mutex> guard(h.lock);
    return h.settings;
}

// An empty library name is accepted and makes m_Load fail without trying a file. A relative path
// is refused before the lock is taken, and the settings in force stay as they were.
bool CtApiSetSettings(const CtApiSettings& settings)
{
    if (!settings.library.empty() && !std::filesystem::path(settings.library).is_absolute())
        return false;
    SettingsHolder& h = TheSettings();
    std::lock_guard<std::mutex> guard(h.lock);
    h.settings = settings;
    return true;
}

// Judges the status word of a terminal command. 0x6201 counts as success although its neighbour
// 0x6200 means that no card is there; a word not listed becomes CKR_DEVICE_ERROR.
CK_RV CtApiStatusResult(std::uint16_t statusWord)
{
    switch (statusWord) {
    case 0x9000:
    case 0x9001:
    case 0x6201: return CKR_OK;
    case 0x6200: return CKR_TOKEN_NOT_PRESENT;
    case 0x6700:
    case 0x6900:
    case 0x6A00:
    case 0x6D00:
    case 0x6E00: return CKR_GENERAL_ERROR;
    default: return CKR_DEVICE_ERROR;
    }
}

// The callers rely on the order of the numbers: 0 makes the constructor give the reader up, 1 is a
// working slot without a usable card, and anything above 1 counts as a card present.
int CtApiIccState(std::uint16_t statusWord)
{
    switch (statusWord) {
    case 0x9000:
    case 0x9001: return 2;
    case 0x6200:
    case 0x6400: return 1;
    case 0x6201: return 3;
    default: return 0;
    }
}

// Reads five bytes of maker, five bytes of type and an optional version. "ABCDETYP01V2.10" gives
// the manufacturer "ABCDE", the name "ABCDE TYP01", major 2 and minor 10. The version outputs keep
// their old values where no digits are found, and on false no output is touched.
bool CtApiParseTerminalInfo(const std::uint8_t* data, std::size_t length, std::string& manufacturer,
                            std::string& name, std::uint8_t& major, std::uint8_t& minor)
{
    // The two header bytes are dropped only when the length byte matches the rest exactly. 0x46 is
    // also the letter F, so a bare text that starts with F must not lose its first two characters.
    if (length >= 2 && data[0] == 0x46 && data[1] == length - 2) {
        data += 2;
        length -= 2;
    }
    if (length < 10)
        return false;
    std::string maker(reinterpret_cast<const char*>(data), 5);
    std::string type(reinterpret_cast<const char*>(data) + 5, 5);
    maker = Trim(maker.c_str()); // a zero byte ends the text
    type = Trim(type.c_str());
    std::size_t i = 10;
    if (i < length && (data[i] == 'V' || data[i] == 'v'))
        ++i;
    if (i < length && data[i] >= '0' && data[i] <= '9') {
        unsigned value = 0;
        while (i < length && data[i] >= '0' && data[i] <= '9') {
            value = value * 10 + (data[i] - '0');
            ++i;
        }
        major = static_cast<std::uint8_t>(value);
        // Up to four bytes between the major number and the dot are passed over, so "2a.10" still
        // yields minor 10.
        for (int skipped = 0; i < length && data[i] != '.' && skipped < 4; ++skipped)
            ++i;
        if (i + 1 < length && data[i] == '.' && data[i + 1] >= '0' && data[i + 1] <= '9') {
            ++i;
            value = 0;
            while (i < length && data[i] >= '0' && data[i] <= '9') {
                value = value * 10 + (data[i] - '0');
                ++i;
            }
            minor = static_cast<std::uint8_t>(value);
        }
    }
    manufacturer = maker;
    name = maker + " " + type;
    return true;
}

// Wraps the card command in the buffer into a terminal command for PIN entry (operation 1) or PIN
// change (2 and 3). Another operation leaves the command as it is and returns true; false means
// that the wrapped command does not fit, and then buffer and length are unchanged.
bool CtApiPinPadCommand(const PinPadParameters& pinPad, std::uint8_t icc, std::int32_t enterPinTimeOut,
                        std::uint8_t* command, std::size_t& length, std::size_t room)
{
    std::uint8_t control = pinPad.reference == 0 ? 1 : 0;
    std::uint8_t header[12];
    std::size_t headerLength = 0;
    std::size_t n = length;
    if (pinPad.operation == 1) {
        // Clamped before narrowing to one byte: 300 becomes 255 instead of wrapping to 44, and a
        // negative value becomes 0.
        std::uint8_t timeout = static_cast<std::uint8_t>(std::clamp(enterPinTimeOut, 0, 255));
        // For a card command of n = 5 bytes the total is 17. The fifth byte is 12, the count of
        // bytes after it, and the length behind 0x52 is 7: control, format and the five command
        // bytes. A long n may be cut off here, but the size check below rejects it; the largest
        // accepted n, 244, gives 251.
        const std::uint8_t h[] = {0x20, 0x18, icc, 0x00, static_cast<std::uint8_t>(n + 7), 0x80, 0x01, timeout,
                                  0x52, static_cast<std::uint8_t>(n + 2), control, pinPad.format1};
        std::memcpy(header, h, sizeof(h));
        headerLength = sizeof(h);
    } else if (pinPad.operation == 2 || pinPad.operation == 3) {
        const std::uint8_t h[] = {0x20, 0x19, icc, 0x00, static_cast<std::uint8_t>(n + 5), 0x52,
                                  static_cast<std::uint8_t>(n + 3), control, pinPad.format1, pinPad.format2};
        std::memcpy(header, h, sizeof(h));
        headerLength = sizeof(h);
    } else {
        return true;
    }
    // The length bytes are one byte each: the whole command must fit 256
    // bytes and the caller's buffer.
    if (n + headerLength > room || n + headerLength > kMaxExchange)
        return false;
    // The command moves up within its own buffer, so the ranges can overlap and memmove is
    // required. It must come before the header is copied in, which would otherwise overwrite the
    // command's first bytes.
    std::memmove(command + headerLength, command, n);
    std::memcpy(command, header, headerLength);
    length = n + headerLength;
    return true;
}

// --- CCTManager ---

namespace {
// Created by the first Instance() call and not deleted here, so a pointer from Existing() stays
// usable after g_managerLock is released. That lock guards the pointer alone; the manager's own
// state is under its m_lock.
CCTManager* g_manager = nullptr;
std::mutex g_managerLock;
} // namespace

// Returns 0 when the library is loaded and -1 when it is not. The manager object remains after a
// failed load, so a later call tries again with the settings of that time. The two locks are taken
// one after the other, never nested, so a slow load does not hold up Existing().
int CCTManager::Instance()
{
    CCTManager* manager = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_managerLock);
        if (!g_manager) {
            g_manager = new CCTManager();
            TraceLog("CT-API Initialized\n");
        }
        manager = g_manager;
    }
    std::lock_guard<std::mutex> guard(manager->m_lock);
    ++manager->m_useCount;
    if (manager->m_library.IsLoaded())
        return 0;
    if (manager->m_Load() != 0) {
        manager->m_useCount = 0;
        return -1;
    }
    return 0;
}

// Never creates the manager: the result is null until Instance() has run once.
CCTManager* CCTManager::Existing()
{
    std::lock_guard<std::mutex> guard(g_managerLock);
    return g_manager;
}

int CCTManager::Load()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_Load();
}

// The caller must hold m_lock, which is not recursive; that is why Instance() calls this and not
// Load(). The result is all or nothing: 0 with three entry points set, or 5 with the library
// unloaded if one of them is missing.
int CCTManager::m_Load()
{
    CtApiSettings settings = CtApiGetSettings();
    if (settings.library.empty())
        return 5;
    if (!m_library.Load(settings.library)) {
        TraceLog("CCTManager::Load() Load CT API failed (%s)\n", settings.library);
        return 5;
    }
    m_init = m_library.Function<InitFunction>(settings.initName.c_str());
    m_close = m_library.Function<CloseFunction>(settings.closeName.c_str());
    m_data = m_library.Function<DataFunction>(settings.dataName.c_str());
    if (m_init && m_close && m_data) {
        TraceLog("CCTManager::Load() CT API successfully loaded: '%s'\n", settings.library);
        return 0;
    }
    TraceLog("CCTManager::Load() Failed to get all function pointers for CT API (%s)\n", settings.library);
    // Cleared along with the unload, since a pointer that was found would lead into unmapped code.
    // The CT calls test these pointers for null and answer ERR_CT.
    m_init = nullptr;
    m_close = nullptr;
    m_data = nullptr;
    m_library.Unload();
    return 5;
}

// Counts users per terminal and calls the library for the first one only. When two slots share a
// terminal, the first call runs CT_init and sets the count to 1, and the second just raises it to
// 2; its port is then not used.
std::int8_t CCTManager::CT_INIT(std::uint16_t terminal, std::uint16_t port)
{
    TraceLog("CT_INIT()  Handle %d, port %d\n", static_cast<int>(terminal), static_cast<int>(port));
    std::unique_lock<std::mutex> guard(m_lock);
    if (!m_init) {
        TraceLog("CT_INIT()  No function pointer\n");
        return kErrCt;
    }
    // A terminal whose CT_init has not come back yet (a probe gave up on it)
    // answers ERR_CT: nobody waits for it.
    if (m_initialising.count(terminal)) {
        TraceLog("CT_INIT()  Handle %d, return %d\n", static_cast<int>(terminal), static_cast<int>(kErrCt));
        return kErrCt;
    }
    std::int8_t rc = kOk;
    if (m_users[terminal] == 0) {
        // CT_init runs without the manager's lock, so that one that hangs
        // holds up only its own terminal; every other CT call goes on.
        InitFunction init = m_init;
        // Marked before the lock is released, so that another thread cannot slip in and start the
        // same terminal a second time or send data to it. The entry point was copied for the same
        // reason: the member is not to be read without the lock.
        m_initialising.insert(terminal);
        guard.unlock();
        rc = static_cast<std::int8_t>(init(terminal, port));
        guard.lock();
        m_initialising.erase(terminal);
    }
    // The lookup above created an entry with count 0. Success raises it and failure removes it, so
    // outside a running CT_init an entry stands for at least one user.
    if (rc == kOk)
        ++m_users[terminal];
    else if (m_users[terminal] == 0)
        m_users.erase(terminal);
    TraceLog("CT_INIT()  Handle %d, return %d\n", static_cast<int>(terminal), static_cast<int>(rc));
    return rc;
}

// Counterpart of CT_INIT: with a count of 2 it drops to 1 and returns 0 without a library call.
// The last user, or a caller without an entry, reaches the library, and the entry goes away
// whatever the library returns.
std::int8_t CCTManager::CT_CLOSE(std::uint16_t terminal)
{
    TraceLog("CT_CLOSE() Handle %d\n", static_cast<int>(terminal));
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_close) {
        TraceLog("CT_CLOSE() No function pointer\n");
        return kErrCt;
    }
    if (m_initialising.count(terminal)) {
        TraceLog("CT_CLOSE() Handle %d, return %d\n", static_cast<int>(terminal), static_cast<int>(kErrCt));
        return kErrCt;
    }
    auto it = m_users.find(terminal);
    std::int8_t rc = kOk;
    if (it != m_users.end() && it->second > 1) {
        --it->second;
    } else {
        rc = static_cast<std::int8_t>(m_close(terminal));
        if (it != m_users.end())
            m_users.erase(it);
    }
    TraceLog("CT_CLOSE() Handle %d, return %d\n", static_cast<int>(terminal), static_cast<int>(rc));
    return rc;
}

// The lock is held during the library call, so exchanges run one at a time across all terminals,
// and a long PIN entry delays the others. The addresses are passed on by pointer, so the library
// can change them. responseLength is the room on entry and the received length, status word
// included, on return.
std::int8_t CCTManager::CT_DATA(std::uint16_t terminal, std::uint8_t& destination, std::uint8_t& source,
                                std::uint16_t commandLength, const std::uint8_t* command,
                                std::uint16_t& responseLength, std::uint8_t* response)
{
    if (TraceEnabled()) {
        char first[80];
        std::snprintf(first, sizeof(first), "Handle %d, dad 0x%.2x, sad 0x%.2x, lenc %d, command 0x",
                      static_cast<int>(terminal), destination, source, static_cast<int>(commandLength));
        // Only the header: PIN bytes and key data that follow it stay out of the trace.
        std::string bytes = Hex(command, std::min<std::size_t>(commandLength, 5));
        if (commandLength > 5)
            bytes += "...";
        TraceLog("CT_DATA()  %s%s, lenr %d\n", first, bytes, static_cast<int>(responseLength));
    }
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_data) {
        TraceLog("CT_DATA()  No function pointer\n");
        return kErrCt;
    }
    if (m_initialising.count(terminal)) {
        TraceLog("CT_DATA()  Handle %d, return %d\n", static_cast<int>(terminal), static_cast<int>(kErrCt));
        return kErrCt;
    }
    std::int8_t rc = static_cast<std::int8_t>(m_data(terminal, &destination, &source, commandLength,
                                                     const_cast<std::uint8_t*>(command), &responseLength,
                                                     response));
    // The response may carry decrypted data or key bytes: only its status
    // word and length are traced.
    if (rc != kOk || responseLength < 2)
        TraceLog("CT_DATA()  Handle %d, return %d\n", static_cast<int>(terminal), static_cast<int>(rc));
    else
        TraceLog("CT_DATA()  Handle %d, return %d, sw 0x%s (%d)\n", static_cast<int>(terminal),
                 static_cast<int>(rc), Hex(response + responseLength - 2, 2), static_cast<int>(responseLength));
    return rc;
}

int CCTManager::Users(std::uint16_t terminal)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Looked up with find, because the index operator would leave an entry with count 0 behind.
    auto it = m_users.find(terminal);
    return it == m_users.end() ? 0 : it->second;
}

// --- CReaderCTAPI ---

CReaderCTAPI::CReaderCTAPI(CK_RV& rc, ReaderAddress terminal, std::uint32_t baud, std::string_view)
    : CReader(terminal + reader_address::kFirstCtApi, baud)
{
    CtApiSettings settings = CtApiGetSettings();
    m_type = ReaderType::CTAPI;
    // The low 16 bits of the address are the terminal and the next eight the slot, counted from
    // zero: 0x00010002 is terminal 2, slot 2.
    m_terminal = m_port = static_cast<std::uint16_t>(terminal & 0xFFFF);
    m_icc = static_cast<std::uint8_t>(((terminal >> 16) & 0xFF) + 1);
    m_maxRead = static_cast<std::uint32_t>(std::max(1, settings.maxReadBytes));
    m_shareMode = settings.shareMode;
    m_enterPinTimeOut = settings.enterPinTimeOut;
    m_name.clear();
    m_manufacturer.clear();
    // The library comes from configuration only: a ";" in a reader's name
    // (which may come from a device) never names a library.

    rc = CKR_DEVICE_ERROR;
    // The result can be ignored: without a library CT_INIT answers ERR_CT, EnableLock fails and rc
    // keeps the error set above.
    CCTManager::Instance();
    if (m_icc > settings.maxIcc || m_icc > 4)
        return;
    if (!EnableLock())
        return;
    // This reset addresses the terminal as a whole, so the reader of slot 1 alone sends it;
    // readers of further slots on the same terminal skip it.
    if (m_icc == 1) {
        const std::uint8_t resetCt[] = {0x20, 0x11, 0x00, 0x00, 0x00};
        std::uint8_t answer[16];
        std::uint16_t answerLength = sizeof(answer);
        if (m_Terminal(resetCt, sizeof(resetCt), answer, answerLength) != kOk) {
            TraceLog("CReaderCTAPI::CReaderCTAPI() Failed to reset reader, reader disabled\n");
            DisableLock();
            return;
        }
    }
    // An empty slot gives state 1 and passes, so a reader without a card is still set up.
    if (m_IccStatus() == 0) {
        TraceLog("CReaderCTAPI::CReaderCTAPI() Failed to initialize reader, reader disabled\n");
    } else {
        rc = m_TerminalInfo();
        if (rc != CKR_OK) {
            TraceLog("CReaderCTAPI::CReaderCTAPI() Failed to get reader info, reader disabled\n");
        } else {
            // Needs the name that m_TerminalInfo has just filled in. The test for an empty name
            // matters, as searching for an empty string succeeds at position 0 and would give the
            // reader a PIN pad.
            m_hasPinPad = !m_name.empty() && settings.pinPadList.find(m_name) != std::string::npos;
            m_keepsConnection = m_shareMode == 0;
        }
    }
    DisableLock();
}

CReaderCTAPI::~CReaderCTAPI()
{
    // Gives back the use that this reader still holds, which is the normal case with share mode 0.
    // Existing() is used so that destruction does not load the library.
    CCTManager* manager = CCTManager::Existing();
    if (m_initialised && manager)
        manager->CT_CLOSE(m_terminal);
}

// Sends a command to the terminal itself, not to a card, and does not open it first. The answer
// ends with the two status bytes, and responseLength must hold the buffer's size on entry.
std::int8_t CReaderCTAPI::m_Terminal(const std::uint8_t* command, std::size_t length, std::uint8_t* response,
                                     std::uint16_t& responseLength)
{
    CCTManager* manager = CCTManager::Existing();
    if (!manager)
        return kErrCt;
    std::uint8_t destination = kToTerminal, source = kFromHost;
    return manager->CT_DATA(m_terminal, destination, source, static_cast<std::uint16_t>(length), command,
                            responseLength, response);
}

int CReaderCTAPI::m_IccStatus()
{
    const std::uint8_t request[] = {0x20, 0x12, m_icc, 0x00, 0x00};
    std::uint8_t answer[5];
    std::uint16_t answerLength = sizeof(answer);
    // The library writes answerLength, so it is checked at both ends before it serves as an index.
    // A failed exchange gives 0, the same as an unknown status word.
    if (m_Terminal(request, sizeof(request), answer, answerLength) != kOk || answerLength < 2 ||
        answerLength > sizeof(answer))
        return 0;
    return CtApiIccState(static_cast<std::uint16_t>(answer[answerLength - 2] << 8 | answer[answerLength - 1]));
}

CK_RV CReaderCTAPI::m_TerminalInfo()
{
    const std::uint8_t getStatus[] = {0x20, 0x13, 0x00, 0x46, 0x00};
    std::uint8_t answer[kMaxExchange];
    std::uint16_t answerLength = sizeof(answer);
    if (m_Terminal(getStatus, sizeof(getStatus), answer, answerLength) != kOk || answerLength < 2 ||
        answerLength > sizeof(answer))
        return CKR_DEVICE_ERROR;
    std::uint16_t sw = static_cast<std::uint16_t>(answer[answerLength - 2] << 8 | answer[answerLength - 1]);
    CK_RV rc = CtApiStatusResult(sw);
    if (rc != CKR_OK)
        return rc;
    // The status word is cut off first, because the parser compares the header's length byte with
    // the exact length of the data.
    if (!CtApiParseTerminalInfo(answer, answerLength - 2u, m_manufacturer, m_name, m_versionMajor,
                                m_versionMinor))
        return CKR_DEVICE_ERROR;
    return CKR_OK;
}

// m_initialised records that this reader holds one use of the terminal, so a repeated call does
// not count twice. A failed CT_INIT is tried once more after a second, which means the caller can
// be blocked for at least that long.
bool CReaderCTAPI::EnableLock()
{
    CCTManager* manager = CCTManager::Existing();
    if (!manager) {
        TraceLog("CReaderCTAPI::EnableLock() CardTerminal not intilialized\n");
        return false;
    }
    if (m_initialised)
        return true;
    if (manager->CT_INIT(m_terminal, m_port) != kOk) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        if (manager->CT_INIT(m_terminal, m_port) != kOk)
            return false;
    }
    m_initialised = true;
    return true;
}

// With share mode 0 nothing is closed and the use lasts until the destructor. If CT_CLOSE fails,
// m_initialised stays set and the reader still counts as open.
bool CReaderCTAPI::DisableLock()
{
    CCTManager* manager = CCTManager::Existing();
    if (!manager) {
        TraceLog("CReaderCTAPI::DisableLock() CardTerminal not intilialized\n");
        return false;
    }
    if (!m_initialised || m_shareMode == 0)
        return true;
    if (manager->CT_CLOSE(m_terminal) != kOk)
        return false;
    m_initialised = false;
    return true;
}

bool CReaderCTAPI::IsCardPresent()
{
    // A terminal that is closed between requests is opened for the question.
    if (m_initialised)
        return m_IccStatus() > 1;
    if (!EnableLock())
        return false;
    bool present = m_IccStatus() > 1;
    DisableLock();
    return present;
}

// Resets the card and copies its ATR. length is the room on entry; an ATR that is too long is
// refused, not cut. If the card is found missing after the copy, atr and length are already filled
// in, so the return value decides.
CK_RV CReaderCTAPI::Open(std::uint8_t* atr, std::size_t& length)
{
    const std::uint8_t resetIcc[] = {0x20, 0x11, m_icc, 0x01, 0x00};
    std::uint8_t answer[kMaxExchange];
    std::uint16_t answerLength = sizeof(answer);
    if (m_Terminal(resetIcc, sizeof(resetIcc), answer, answerLength) != kOk || answerLength < 2 ||
        answerLength > sizeof(answer)) {
        length = 0;
        return CKR_TOKEN_NOT_PRESENT;
    }
    CK_RV rc = CtApiStatusResult(static_cast<std::uint16_t>(answer[answerLength - 2] << 8 |
                                                            answer[answerLength - 1]));
    if (rc != CKR_OK) {
        length = 0;
        return rc;
    }
    std::size_t atrLength = answerLength - 2u;
    if (atrLength > length) {
        length = 0;
        return CKR_DEVICE_ERROR;
    }
    std::memcpy(atr, answer, atrLength);
    length = atrLength;
    if (!IsCardPresent())
        return CKR_TOKEN_NOT_PRESENT;
    // T=1 when the sixth byte (TD1 after T0 and TA1..TC1) names it.
    if (atrLength > 5 && (atr[5] & 0x0F) == 1) {
        m_protocol = 1;
        TraceLog("CT - Reader '%s' connected with T=1\n", m_name);
    } else {
        m_protocol = 0;
        TraceLog("CT - Reader '%s' connected with T=0\n", m_name);
    }
    return CKR_OK;
}

// Ends the work with the card and leaves the terminal's use count alone; that is the business of
// DisableLock.
CK_RV CReaderCTAPI::CloseCard()
{
    const std::uint8_t eject[] = {0x20, 0x15, m_icc, 0x00, 0x00};
    std::uint8_t answer[5];
    std::uint16_t answerLength = sizeof(answer);
    if (m_Terminal(eject, sizeof(eject), answer, answerLength) != kOk || answerLength < 2 ||
        answerLength > sizeof(answer))
        return CKR_TOKEN_NOT_PRESENT;
    return CtApiStatusResult(static_cast<std::uint16_t>(answer[answerLength - 2] << 8 | answer[answerLength - 1]));
}

// responseLength is the room for data on entry and the data length without the status word on
// return. CKR_OK says that the exchange took place; whether the card accepted the command is in
// statusWord. The timeout is not used.
CK_RV CReaderCTAPI::SendCommand(const std::uint8_t* command, std::size_t length, std::uint8_t* response,
                                std::size_t& responseLength, std::uint16_t& statusWord, std::uint32_t)
{
    std::size_t room = responseLength;
    responseLength = 0;
    statusWord = 0;
    CCTManager* manager = CCTManager::Existing();
    // The check for zero length also protects the read of command[0] below.
    if (!manager || length == 0 || length > kMaxExchange)
        return CKR_DEVICE_ERROR;
    // Remembers that this call opened the terminal, so that the exits after it close the terminal
    // again only in that case.
    bool took = false;
    if (!m_initialised) {
        if (!EnableLock())
            return CKR_DEVICE_ERROR;
        took = true;
    }
    // The command may carry a PIN, the answer decrypted data: both are wiped.
    SecureArray<kMaxExchange> sent;
    std::memcpy(sent.data(), command, length);
    std::size_t sentLength = length;
    // Class byte 0x20 marks a command for the terminal. Otherwise slot 1 is address 0 and higher
    // slots use their own number, slot 2 being address 2.
    std::uint8_t destination = command[0] == 0x20 ? kToTerminal : (m_icc == 1 ? 0 : m_icc);
    std::uint8_t source = kFromHost;
    bool fits = true;
    if (m_hasPinPad && m_pinPad.operation != 0) {
        std::uint8_t operation = m_pinPad.operation;
        // The wrapping works in place, which is why the command was copied into a buffer with
        // space to grow. Operations 1 to 3 are now terminal commands, so they go to the terminal
        // instead of the card.
        fits = CtApiPinPadCommand(m_pinPad, m_icc, m_enterPinTimeOut, sent.data(), sentLength, sent.size());
        if (operation >= 1 && operation <= 3)
            destination = kToTerminal;
    }
    m_pinPad.operation = 0; // it serves one command
    if (!fits) {
        if (took)
            DisableLock();
        return CKR_DEVICE_ERROR;
    }

    SecureArray<kMaxResponse> answer;
    // Two bytes are added for the status word: a room of 256 asks for 258, and a room of 1000 is
    // also held to 258, the size of the buffer.
    std::uint16_t answerLength = static_cast<std::uint16_t>(std::min(room + 2, kMaxResponse));
    std::int8_t result = manager->CT_DATA(m_terminal, destination, source, static_cast<std::uint16_t>(sentLength),
                                          sent.data(), answerLength, answer.data());
    if (took)
        DisableLock();
    if (result == kErrCt)
        return CKR_TOKEN_NOT_PRESENT;
    if (result != kOk)
        return CKR_DEVICE_ERROR;
    // The same limit again, now on the length the library reported. It keeps the status word
    // inside the answer buffer and the copied data within the caller's room.
    if (answerLength < 2 || answerLength > std::min(room + 2, kMaxResponse))
        return CKR_DEVICE_ERROR;
    statusWord = static_cast<std::uint16_t>(answer[answerLength - 2] << 8 | answer[answerLength - 1]);
    responseLength = answerLength - 2u;
    std::memcpy(response, answer.data(), responseLength);
    // On a reader with a PIN pad this status word becomes CKR_CANCEL, whichever command was sent;
    // the response and statusWord are set by then.
    if (m_hasPinPad && statusWord == 0x6401)
        return CKR_CANCEL;
    return CKR_OK;
}

// The object is returned even when its constructor failed, so the caller must look at rc before
// using it.
std::unique_ptr<CReader> NewReaderCTAPI(CK_RV& rc, ReaderAddress terminal, std::uint32_t baud, std::string_view name)
{
    return std::make_unique<CReaderCTAPI>(rc, terminal, baud, name);
}
