/*
 * Drives the ActivCard serial reader through a vendor library that is loaded at run time from the
 * configured path. One Process record holds the settings, the library and the first-open flag
 * under one lock, and a single reader object at a time owns the loaded library. The constructor
 * loads it and looks up its functions; a context is then allocated on first need, Open connects
 * the card, and SendCommand works only while connected. Library calls pass through m_Call, which
 * serialises them for the object and turns exceptions into a result code. ActivCardResult
 * translates the library's codes for the callers.
 */
#include "server/readers/ReaderActivCard.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "common/Trace.h"
#include "platform/DynamicLibrary.h"
#include "server/readers/ReaderKinds.h"

namespace {

// Stands in for the library's answer when a function is absent, the library is not owned or the
// call throws. ActivCardResult maps it to CKR_GENERAL_ERROR.
constexpr std::int32_t kMissing = -1;
constexpr std::size_t kAtrRoom = 64;

// The lock guards the other members. It is separate from each reader's m_lock, which covers the
// calls into the library.
struct Process {
    std::mutex lock;
    ActivCardSettings settings;
    platform::DynamicLibrary library; // one per process
    bool firstOpen = true;
};

Process& TheProcess()
{
    static Process process;
    return process;
}

void Pause(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace

// Returns a copy taken under the lock, so the caller can change it freely and hand it to
// ActivCardSetSettings.
ActivCardSettings ActivCardGetSettings()
{
    Process& p = TheProcess();
    std::lock_guard<std::mutex> guard(p.lock);
    return p.settings;
}

// A path that is not absolute is refused and the old settings stay. An empty one is accepted and
// makes later constructors fail with CKR_DEVICE_ERROR. A library already loaded is not exchanged;
// the next reader that loads one uses the new path.
bool ActivCardSetSettings(const ActivCardSettings& settings)
{
    if (!settings.library.empty() && !std::filesystem::path(settings.library).is_absolute())
        return false;
    Process& p = TheProcess();
    std::lock_guard<std::mutex> guard(p.lock);
    p.settings = settings;
    return true;
}

// Has an effect only when firstOpenSucceeds is set: the next Open in the process then succeeds
// without the reader again.
void ActivCardRearmFirstOpen()
{
    Process& p = TheProcess();
    std::lock_guard<std::mutex> guard(p.lock);
    p.firstOpen = true;
}

// Folds the library's codes into PKCS#11 ones. -14 counts as success just like 0, so SendCommand
// does not repeat a transfer that ends with it. Codes not listed, among them kMissing, become
// CKR_GENERAL_ERROR.
CK_RV ActivCardResult(std::int32_t result)
{
    switch (result) {
    case 0:
    case -14: return CKR_OK;
    case -4:
    case -7:
    case -8:
    case -11: return CKR_DEVICE_ERROR;
    case -9:
    case -10: return CKR_TOKEN_NOT_PRESENT;
    case -3: return CKR_DEVICE_MEMORY;
    default: return CKR_GENERAL_ERROR;
    }
}

// rc stays CKR_DEVICE_ERROR until the library is loaded and every function is found. After a
// failure the object still exists, but with m_ownsLibrary false its card operations refuse to
// work.
CReaderActivCard::CReaderActivCard(CK_RV& rc, ReaderAddress port, std::uint32_t baud, std::string_view)
    : CReader(port, baud)
{
    m_name = "ActivCard ACTR-01";
    m_manufacturer = "ActivCard";
    m_type = ReaderType::ActivCardACTR01;
    m_maxRead = 192;
    m_portName = "COM" + std::to_string(port);
    // The library comes from configuration only: a ";" in a reader's name
    // never names one.
    rc = CKR_DEVICE_ERROR;
    Process& p = TheProcess();
    std::lock_guard<std::mutex> guard(p.lock);
    m_libraryName = p.settings.library;
    // A loaded library belongs to another reader object. A second one gets CKR_DEVICE_ERROR until
    // the first is destroyed and unloads it.
    if (m_libraryName.empty() || p.library.IsLoaded())
        return;
    if (!p.library.Load(m_libraryName)) {
        TraceLog("CReaderActivCard::CReaderActivCard() LoadLibrary failed (%s)\n", m_libraryName);
        return;
    }
    m_ownsLibrary = true;
    m_contextAllocate = p.library.Function<activcard::ContextAllocate>("ASCContextAllocate");
    m_contextRelease = p.library.Function<activcard::ContextRelease>("ASCContextRelease");
    m_connect = p.library.Function<activcard::Connect>("ASCConnect");
    m_disconnect = p.library.Function<activcard::Disconnect>("ASCDisconnect");
    m_state = p.library.Function<activcard::State>("ASCState");
    m_reset = p.library.Function<activcard::Reset>("ASCReset");
    m_t0Read = p.library.Function<activcard::T0Read>("ASCT0Read");
    m_t0Write = p.library.Function<activcard::T0Write>("ASCT0Write");
    m_getVersion = p.library.Function<activcard::GetVersion>("ASCGetVersion");
    // One missing function is enough to give the library up. Unloading it here lets a later reader
    // try again, since a library left loaded would block every constructor.
    if (!m_contextAllocate || !m_contextRelease || !m_connect || !m_disconnect || !m_state || !m_reset ||
        !m_t0Read || !m_t0Write || !m_getVersion) {
        TraceLog("CReaderActivCard::CReaderActivCard() Failed to get all function pointers\n");
        m_Unload();
        return;
    }
    rc = CKR_OK;
}

// The function pointers lead into the unloaded library, so they are cleared with it. Clearing
// m_ownsLibrary also keeps the destructor from unloading a second time.
void CReaderActivCard::m_Unload()
{
    // Called with the process lock held.
    TheProcess().library.Unload();
    m_ownsLibrary = false;
    m_contextAllocate = nullptr;
    m_contextRelease = nullptr;
    m_connect = nullptr;
    m_disconnect = nullptr;
    m_state = nullptr;
    m_reset = nullptr;
    m_t0Read = nullptr;
    m_t0Write = nullptr;
    m_getVersion = nullptr;
}

CReaderActivCard::~CReaderActivCard()
{
    if (!m_ownsLibrary)
        return;
    // The order matters: the card is disconnected while its context exists, and the context is
    // released while the library is still loaded. The process lock is needed only for the
    // unloading that follows.
    if (m_card)
        CloseCard();
    if (m_context)
        m_ContextRelease();
    std::lock_guard<std::mutex> guard(TheProcess().lock);
    m_Unload();
}

// Runs one library call under m_lock, after a 10 ms pause, and traces it. The mutex is not
// recursive, so the callable must not itself go through m_Call.
template <typename Call>
std::int32_t CReaderActivCard::m_Call(const char* name, Call&& call)
{
    std::lock_guard<std::mutex> guard(m_lock);
    TraceLog("CReaderActivCard::%s ...\n", name);
    Pause(10);
    std::int32_t result = kMissing;
    try {
        if (m_ownsLibrary)
            result = call();
    } catch (...) {
        // A library that throws gives -1 for the call; the process goes on.
        TraceLog("CReaderActivCard::%s() Exception from %s\n", name, m_libraryName);
        result = kMissing;
    }
    TraceLog("CReaderActivCard::%s done (%d)\n", name, static_cast<int>(result));
    return result;
}

std::int32_t CReaderActivCard::m_ContextAllocate()
{
    return m_Call("ASCContextAllocate",
                  [&] { return m_contextAllocate ? m_contextAllocate(&m_context, 0, 0) : kMissing; });
}

std::int32_t CReaderActivCard::m_ContextRelease()
{
    std::int32_t result =
        m_Call("ASCContextRelease", [&] { return m_contextRelease ? m_contextRelease(m_context) : kMissing; });
    // Cleared even when the release fails, so the same context is not released twice and
    // m_EnsureContext allocates a new one.
    m_context = 0;
    return result;
}

// Stores the handle in m_card but leaves m_connected to the caller, who sets it on result 0.
std::int32_t CReaderActivCard::m_Connect()
{
    return m_Call("ASCConnect", [&] {
        return m_connect ? m_connect(m_context, "ACTR97", m_portName.c_str(), 2, &m_card, 0, 0) : kMissing;
    });
}

// Leaves m_card as it is; Open and CloseCard set it to 0 themselves, whatever the result.
std::int32_t CReaderActivCard::m_Disconnect()
{
    return m_Call("ASCDisconnect", [&] { return m_disconnect ? m_disconnect(m_card, 1, 0) : kMissing; });
}

// Asks either about a connected card by its handle, with a null port, or about a port by its name,
// with card 0.
std::int32_t CReaderActivCard::m_State(std::uint32_t card, const char* port, void* out1, void* out2)
{
    return m_Call("ASCState", [&] { return m_state ? m_state(card, port, out1, out2, nullptr, nullptr) : kMissing; });
}

// Allocates the context on first use and keeps it until the destructor. An existing one gives
// result 0, so the caller can return the mapped result directly on false.
bool CReaderActivCard::m_EnsureContext(std::int32_t& result)
{
    result = 0;
    if (m_context)
        return true;
    result = m_ContextAllocate();
    return result == 0;
}

CK_RV CReaderActivCard::Open(std::uint8_t* atr, std::size_t& length)
{
    // The capacity is saved before length is reset, so that failures report 0 bytes. A null atr
    // counts as no room.
    std::size_t room = atr ? length : 0;
    {
        Process& p = TheProcess();
        std::lock_guard<std::mutex> guard(p.lock);
        // This answer comes before the ownership test, so it is given even when no library was
        // loaded. It connects nothing and leaves m_connected as it was; on a fresh reader
        // SendCommand still finds no connection.
        if (p.firstOpen && p.settings.firstOpenSucceeds) {
            // The first open of the process succeeds without the reader.
            p.firstOpen = false;
            length = 0;
            return CKR_OK;
        }
        // A real attempt uses up the first open too, so switching firstOpenSucceeds on afterwards
        // has no effect until ActivCardRearmFirstOpen.
        p.firstOpen = false;
    }
    length = 0;
    if (!m_ownsLibrary)
        return CKR_GENERAL_ERROR;
    std::int32_t result = 0;
    if (!m_EnsureContext(result))
        return ActivCardResult(result);
    if (m_connected) {
        // Connected already: the card is connected again, so that the ATR
        // returned is the card's own and the handle a live one.
        TraceLog("CReaderActivCard::Open() Connected already, reconnecting\n");
        if (m_card)
            m_Disconnect();
        m_card = 0;
        m_connected = false;
    }
    Pause(100);
    result = m_Connect();
    if (result == 0) {
        // Set before the ATR is asked for, so the connection stays recorded even when m_State
        // fails or the ATR is refused, and CloseCard can still end it.
        m_connected = true;
        std::uint8_t answer[kAtrRoom] = {};
        std::uint32_t answerLength = sizeof(answer);
        result = m_State(m_card, nullptr, answer, &answerLength);
        if (result == 0) {
            // answerLength goes in as the capacity and comes back as the ATR's length. With room
            // for 32 bytes, an ATR of 33 is refused whole with length 0 and is not cut.
            if (answerLength > sizeof(answer) || answerLength > room) {
                Pause(100);
                return CKR_DEVICE_ERROR;
            }
            std::memcpy(atr, answer, answerLength);
            length = answerLength;
        }
    }
    Pause(100);
    return ActivCardResult(result);
}

// Without a card handle this succeeds and makes no library call. Handle and flag are cleared even
// when the disconnect fails, so the next Open connects anew. The context is kept for it.
CK_RV CReaderActivCard::CloseCard()
{
    if (!m_ownsLibrary)
        return CKR_GENERAL_ERROR;
    Pause(100);
    std::int32_t result = 0;
    if (m_card) {
        result = m_Disconnect();
        if (result != 0)
            TraceLog("CReaderActivCard::CloseCard() ASCDisconnect failed, rc = %d\n", static_cast<int>(result));
    }
    m_connected = false;
    m_card = 0;
    return ActivCardResult(result);
}

bool CReaderActivCard::IsCardPresent()
{
    if (!m_ownsLibrary)
        return false;
    std::int32_t result = 0;
    if (!m_EnsureContext(result))
        return false;
    Pause(10);
    // Asked without a connection, the library gets the port name instead of a handle. The choice
    // is made once, so the second question has the same form as the first.
    bool connectedForm = m_connected && m_card;
    auto ask = [&] {
        return connectedForm ? m_State(m_card, nullptr, &m_state1, &m_state2)
                             : m_State(0, m_portName.c_str(), nullptr, nullptr);
    };
    result = ask();
    // -12 counts as a card present without a usable connection. In the port form -11 and -7 are
    // taken to mean the same at once; with a handle they must come back on the second try too.
    if (!connectedForm && (result == -11 || result == -7))
        result = -12;
    // Only unclear answers are asked again, once and after 100 ms. -9 is final and means no card.
    if (result != 0 && result != -9 && result != -12) {
        Pause(100);
        result = ask();
        if (result == -11 || result == -7)
            result = -12;
    }
    // Anything but 0 ends the connection for this class, even when the answer is that a card is
    // present. With a handle, -7 twice gives true here, yet SendCommand then answers
    // CKR_DEVICE_REMOVED until Open connects again.
    if (result != 0)
        m_connected = false;
    return result == 0 || result == -12;
}

// Splits a command into a write or a read, since the library has a separate call for each
// direction. The capacity is saved first, and length and status word are zeroed, so an early
// return leaves no stale values.
CK_RV CReaderActivCard::SendCommand(const std::uint8_t* command, std::size_t length, std::uint8_t* response,
                                    std::size_t& responseLength, std::uint16_t& statusWord, std::uint32_t)
{
    std::size_t room = response ? responseLength : 0;
    responseLength = 0;
    statusWord = 0;
    if (!m_ownsLibrary)
        return CKR_GENERAL_ERROR;
    std::int32_t result = 0;
    if (!m_EnsureContext(result))
        return ActivCardResult(result);
    if (!command || length < 4)
        return CKR_DEVICE_ERROR;
    const std::uint8_t* header = command;
    bool write = false;
    const std::uint8_t* data = nullptr;
    std::uint32_t dataLength = 0;
    std::uint32_t readRoom = static_cast<std::uint32_t>(std::min<std::size_t>(room, 0xFFFF));
    if (length >= 5) {
        std::size_t p3 = command[4];
        // The fifth byte decides. 00 A4 00 00 02 3F 00 has 2 bytes after it and asks for 2, so it
        // is a write. 00 B0 00 00 10 has none but names 16, so it is a read of at most 16 bytes,
        // or fewer if the buffer is smaller.
        if (p3 <= length - 5) {
            write = true;
            data = command + 5;
            dataLength = static_cast<std::uint32_t>(length - 5);
        } else {
            readRoom = static_cast<std::uint32_t>(std::min<std::size_t>(room, p3));
        }
    }
    if (!m_connected)
        return CKR_DEVICE_REMOVED;
    Pause(10);
    std::uint8_t sw1 = 0, sw2 = 0;
    std::uint32_t received = 0;
    auto transfer = [&] {
        if (write) {
            return m_Call("ASCT0Write", [&] {
                return m_t0Write ? m_t0Write(m_card, header, data, dataLength, &sw1, &sw2, 0) : kMissing;
            });
        }
        // The library overwrites received with the count it delivered, so each attempt must set it
        // back to the full room.
        received = readRoom;
        return m_Call("ASCT0Read", [&] {
            return m_t0Read ? m_t0Read(m_card, header, nullptr, 0, response, &received, &sw1, &sw2, 0) : kMissing;
        });
    };
    result = transfer();
    // One repeat after 100 ms, with the whole command sent again. The second result stands,
    // whatever it is.
    if (ActivCardResult(result) != CKR_OK) {
        Pause(100);
        result = transfer();
        if (ActivCardResult(result) != CKR_OK)
            TraceLog("CReaderActivCard::SendCommand() ASCRead/Write failed, rc = %d\n", static_cast<int>(result));
    }
    // SW1 goes into the high byte: 0x90 and 0x00 give 0x9000. If neither transfer set the bytes,
    // the status word is 0.
    statusWord = static_cast<std::uint16_t>(sw1 << 8 | sw2);
    CK_RV rv = ActivCardResult(result);
    if (rv == CKR_OK && !write) {
        // A library that says it wrote more than the room it was given.
        if (received > readRoom) {
            statusWord = 0;
            return CKR_DEVICE_ERROR;
        }
        responseLength = received;
    }
    return rv;
}

// Returns an object even when the constructor failed, so the caller must look at rc;
// ProbeSerialPort does so before it opens the card.
std::unique_ptr<CReader> NewReaderActivCard(CK_RV& rc, ReaderAddress port, std::uint32_t baud, std::string_view name)
{
    return std::make_unique<CReaderActivCard>(rc, port, baud, name);
}
