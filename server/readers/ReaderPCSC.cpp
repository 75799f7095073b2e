/*
 * Reaches smart cards through the system's or a configured PC/SC library, which is loaded at run
 * time and counted by its users. Each reader, each listing and each running card exchange takes
 * one count with wscard_init and gives it back with wscard_close, and the last one unloads the
 * library. A request connects in EnableLock, reads the ATR in Open, exchanges commands in
 * SendCommand and lets go in DisableLock; m_card is non-zero just while the reader holds a
 * connection. Settings and the loaded library are process-wide, each behind its own mutex.
 */
#include "server/readers/ReaderPCSC.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/Mutex.h"
#include "common/Trace.h"
#include "platform/DynamicLibrary.h"
#include "platform/Files.h"
#include "platform/SecureMemory.h"
#include "platform/TrustedFile.h"
#include "server/readers/ReaderKinds.h"

namespace pcsc = platform::pcsc;

namespace {

// Process-wide settings.
struct Settings {
    // Guards the fields below, which any thread may set while readers read them.
    std::mutex lock;
    // Empty stands for the system's default library; otherwise a full path.
    std::string library;
    // 0 connects exclusively for one request, 1 connects shared inside a transaction for one
    // request, and 2 connects shared and keeps the connection until the reader is destroyed.
    std::int32_t shareMode = 0;
    // Counts connection attempts, not seconds, though the attempts are about one second apart.
    std::int32_t lockTimeout = 30;
    bool resetAfterPin = false;
    // The longest SendCommand waits for a card's answer before it gives the command up.
    std::chrono::milliseconds exchangeLimit = kPcscExchangeLimit;
};

Settings& TheSettings()
{
    static Settings settings;
    return settings;
}

// The loaded library.  `lock` guards the count and the handle; `callLock` is
// the PC/SC lock held around the calls that list readers or make and release
// contexts.  The calls of one reader (its contexts and card handle) run
// without it: its request handler's lock takes them one at a time, and
// pcsc-lite and winscard both allow calls on distinct contexts at once.
struct Loader {
    // wscard_init holds this lock while it reads the settings, so the order is loader lock first,
    // settings lock second. Code that holds the settings lock must not call into the loader.
    std::mutex lock;
    platform::DynamicLibrary library;
    // Successful wscard_init calls not yet matched by wscard_close. The library is unloaded when
    // it falls to 0.
    int count = 0;
    // All null while no library is loaded, which is how Locked and Direct notice that there is
    // nothing to call.
    pcsc::Entries entries;
    MutexHandle callLock = nullptr;
};

Loader& TheLoader()
{
    static Loader loader;
    return loader;
}

constexpr std::size_t kLibraryNameRoom = 255;
// Instruction bytes (the second byte of a command) whose success marks the card as having a
// verified PIN.
constexpr std::uint32_t kPinCommands[] = {0x20, 0x24, 0x2C}; // VERIFY, CHANGE REFERENCE DATA, RESET RETRY COUNTER

constexpr pcsc::Result kInternalError = 0x80100001; // SCARD_F_INTERNAL_ERROR: no library loaded

// Runs a call under callLock. The entry is tested first because callLock exists only while a
// library is loaded. The caller must hold a count from wscard_init, or the library could be
// unloaded during the call.
template <typename Call>
pcsc::Result Locked(void* entry, Call&& call)
{
    Loader& loader = TheLoader();
    if (!entry)
        return kInternalError;
    MutexGuard guard(&loader.callLock);
    return call(loader.entries);
}

// A call on one reader's own context or card handle.
template <typename Call>
pcsc::Result Direct(void* entry, Call&& call)
{
    if (!entry)
        return kInternalError;
    return call(TheLoader().entries);
}

} // namespace

// Takes effect at the next load: while a library is in use, wscard_init keeps it and does not look
// at the name again. A refused path leaves the earlier setting in place.
bool PcscSetLibraryName(std::string_view path)
{
    // Cutting at 255 characters makes the length test below fail for a longer path: one of 300
    // becomes a text of 255, the sizes differ, and the path is refused rather than used in part.
    // The cut also bounds what goes into the trace.
    std::string text(path.substr(0, std::min(path.size(), kLibraryNameRoom)));
    // The default name stands for the system's own library.
    const bool isDefault = text == pcsc::DefaultLibraryName();
    if (text.size() != path.size() || (!isDefault && !platform::IsAbsolutePath(text))) {
        TraceLog("PCSC - Library '%s' ignored: a PC/SC library is configured by its full path\n", text);
        return false;
    }
    Settings& s = TheSettings();
    std::lock_guard<std::mutex> guard(s.lock);
    s.library = isDefault ? std::string() : text;
    return true;
}

std::string PcscLibraryName()
{
    Settings& s = TheSettings();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.library.empty() ? std::string(pcsc::DefaultLibraryName()) : s.library;
}

// A reader copies the mode when it is constructed, so a change reaches readers created afterwards
// and leaves existing ones with the mode they started in.
void PcscSetShareMode(std::int32_t mode)
{
    Settings& s = TheSettings();
    std::lock_guard<std::mutex> guard(s.lock);
    s.shareMode = mode;
}

std::int32_t PcscShareMode()
{
    Settings& s = TheSettings();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.shareMode;
}

// Read once at the start of each EnableLock, so a wait already under way keeps its old limit.
void PcscSetLockTimeout(std::int32_t attempts)
{
    Settings& s = TheSettings();
    std::lock_guard<std::mutex> guard(s.lock);
    s.lockTimeout = attempts;
}

std::int32_t PcscLockTimeout()
{
    Settings& s = TheSettings();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.lockTimeout;
}

void PcscSetResetAfterPin(bool reset)
{
    Settings& s = TheSettings();
    std::lock_guard<std::mutex> guard(s.lock);
    s.resetAfterPin = reset;
}

void PcscSetExchangeLimit(std::chrono::milliseconds limit)
{
    Settings& s = TheSettings();
    std::lock_guard<std::mutex> guard(s.lock);
    s.exchangeLimit = limit;
}

// Read anew for every command, so a changed limit holds from the next exchange on.
static std::chrono::milliseconds ExchangeLimit()
{
    Settings& s = TheSettings();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.exchangeLimit;
}

static bool ResetAfterPin()
{
    Settings& s = TheSettings();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.resetAfterPin;
}

// Returns 0 with the count raised, or -1 with no count taken, so a caller must call wscard_close
// only after a 0. The lock is held throughout, so two threads starting together load the library
// once.
int wscard_init()
{
    Loader& loader = TheLoader();
    std::lock_guard<std::mutex> guard(loader.lock);
    ++loader.count;
    if (loader.library.IsLoaded())
        return 0;
    std::string name = PcscLibraryName();
    // The default library comes from the system's own folder; a configured
    // one is a full path already.
    std::string path = name == pcsc::DefaultLibraryName() ? pcsc::DefaultLibraryPath() : name;
    platform::DynamicLibrary library;
    // Passing an error_code keeps the existence test from throwing out of a function whose callers
    // expect 0 or -1.
    std::error_code missing;
    if (name != pcsc::DefaultLibraryName() && std::filesystem::exists(path, missing) &&
        !platform::FileIsTrustedForLoading(path)) {
        // A configured library that another account could replace is not loaded.
        TraceLog("wscard_init() PC/SC library '%s' refused: another account can replace it\n", name);
        // Setting 0 loses no other user's count: this point is reached only when no library was
        // loaded, and then the one count is that of this call.
        loader.count = 0;
        return -1;
    }
    if (path.empty() || !library.Load(path)) {
        TraceLog("wscard_init() Failed to load PC/SC library: '%s'\n", name);
        loader.count = 0;
        return -1;
    }
    // The entries are gathered in locals and published only when complete, so a loaded library in
    // the loader implies that all eleven required functions are there.
    pcsc::Entries entries;
    struct Named {
        const char* name;
        void** slot;
    } table[] = {
        {"SCardEstablishContext", &entries.establishContext},
        {"SCardReleaseContext", &entries.releaseContext},
        {"SCardListReadersA", &entries.listReaders},
        {"SCardGetStatusChangeA", &entries.getStatusChange},
        {"SCardConnectA", &entries.connect},
        {"SCardReconnect", &entries.reconnect},
        {"SCardDisconnect", &entries.disconnect},
        {"SCardBeginTransaction", &entries.beginTransaction},
        {"SCardEndTransaction", &entries.endTransaction},
        {"SCardStatusA", &entries.status},
        {"SCardTransmit", &entries.transmit},
    };
    bool failed = false;
    for (Named& entry : table) {
        *entry.slot = library.Symbol(entry.name);
        std::size_t n = std::strlen(entry.name);
        // pcsc-lite exports these functions without the ANSI suffix. If "SCardConnectA" (13
        // characters) is not found, its first 12, "SCardConnect", are tried. Names that do not end
        // in A get one lookup.
        if (!*entry.slot && entry.name[n - 1] == 'A') {
            std::string bare(entry.name, n - 1);
            *entry.slot = library.Symbol(bare.c_str());
        }
        if (!*entry.slot) {
            TraceLog("wscard_init() Failed to get function '%s' from PC/SC library '%s'\n", entry.name, name);
            // The loop goes on after a failure so that the trace names every absent function, not
            // just the first.
            failed = true;
        }
    }
    if (failed) {
        library.Unload();
        loader.count = 0;
        return -1;
    }
    // The error text function is optional: a library without it still loads.
    if (const char* textEntry = pcsc::ErrorTextEntryName())
        entries.errorText = library.Symbol(textEntry);
    loader.library = std::move(library);
    loader.entries = entries;
    // Created once per load and destroyed at unload, so it has the same lifetime as the entries it
    // protects.
    MutexCreate(&loader.callLock);
    return 0;
}

void wscard_close()
{
    Loader& loader = TheLoader();
    std::lock_guard<std::mutex> guard(loader.lock);
    // The test keeps the count from going below 0 when a close has no matching init.
    if (loader.count > 0)
        --loader.count;
    if (loader.count == 0 && loader.library.IsLoaded()) {
        loader.library.Unload();
        // Clearing the pointers makes later calls return kInternalError instead of jumping into
        // unloaded code.
        loader.entries = pcsc::Entries{};
        MutexDestroy(&loader.callLock);
    }
}

pcsc::Result wscard_EstablishContext(pcsc::Context& context)
{
    return Locked(TheLoader().entries.establishContext,
                  [&](const pcsc::Entries& e) { return pcsc::EstablishContext(e, context); });
}

pcsc::Result wscard_ReleaseContext(pcsc::Context context)
{
    return Locked(TheLoader().entries.releaseContext,
                  [&](const pcsc::Entries& e) { return pcsc::ReleaseContext(e, context); });
}

pcsc::Result wscard_ListReaders(pcsc::Context context, std::string& names)
{
    return Locked(TheLoader().entries.listReaders,
                  [&](const pcsc::Entries& e) { return pcsc::ListReaders(e, context, names); });
}

// Can block for up to timeoutMs, so it runs without callLock; otherwise one waiting reader would
// hold up the listing and the context calls of all others.
pcsc::Result wscard_GetStatusChange(pcsc::Context context, std::uint32_t timeoutMs, const char* reader,
                                    std::uint32_t currentState, std::uint32_t& eventState)
{
    return Direct(TheLoader().entries.getStatusChange, [&](const pcsc::Entries& e) {
        return pcsc::GetStatusChange(e, context, timeoutMs, reader, currentState, eventState);
    });
}

pcsc::Result wscard_Connect(pcsc::Context context, const char* reader, std::uint32_t shareMode,
                            std::uint32_t protocols, pcsc::Handle& card, std::uint32_t& activeProtocol)
{
    return Direct(TheLoader().entries.connect, [&](const pcsc::Entries& e) {
        return pcsc::Connect(e, context, reader, shareMode, protocols, card, activeProtocol);
    });
}

pcsc::Result wscard_Disconnect(pcsc::Handle card, std::uint32_t disposition)
{
    return Direct(TheLoader().entries.disconnect,
                  [&](const pcsc::Entries& e) { return pcsc::Disconnect(e, card, disposition); });
}

pcsc::Result wscard_BeginTransaction(pcsc::Handle card)
{
    return Direct(TheLoader().entries.beginTransaction,
                  [&](const pcsc::Entries& e) { return pcsc::BeginTransaction(e, card); });
}

pcsc::Result wscard_EndTransaction(pcsc::Handle card, std::uint32_t disposition)
{
    return Direct(TheLoader().entries.endTransaction,
                  [&](const pcsc::Entries& e) { return pcsc::EndTransaction(e, card, disposition); });
}

pcsc::Result wscard_Status(pcsc::Handle card, std::size_t nameRoom, std::uint32_t& state, std::uint32_t& protocol,
                           std::uint8_t* atr, std::size_t& atrLength)
{
    return Direct(TheLoader().entries.status, [&](const pcsc::Entries& e) {
        return pcsc::Status(e, card, nameRoom, state, protocol, atr, atrLength);
    });
}

// Must stay outside callLock: when a card hangs, this call does not return, and SendCommand then
// needs wscard_EstablishContext, which takes that lock, to give the reader a new context. On entry
// receiveLength is the room in response, on return the bytes received.
pcsc::Result wscard_Transmit(pcsc::Handle card, std::uint32_t protocol, const std::uint8_t* command,
                             std::size_t length, std::uint8_t* response, std::size_t& receiveLength)
{
    return Direct(TheLoader().entries.transmit, [&](const pcsc::Entries& e) {
        return pcsc::Transmit(e, card, protocol, command, length, response, receiveLength);
    });
}

// Only a removed card is told apart, so that callers can report an absent token; every other
// failure becomes a device error.
CK_RV PcscResult(pcsc::Result result)
{
    if (result == pcsc::kSuccess)
        return CKR_OK;
    if (result == pcsc::kRemovedCard)
        return CKR_TOKEN_NOT_PRESENT;
    return CKR_DEVICE_ERROR;
}

// Takes the loader's lock, which is not recursive, so it must not be called by code that already
// holds it.
std::string PcscErrorText(pcsc::Result result)
{
    char code[16];
    // Eight digits with the prefix make 10 characters, which fit the 16 with the terminator. With
    // the message cut to 116, the whole text is at most 10 + 2 + 116 + 1 = 129 characters.
    std::snprintf(code, sizeof(code), "0x%.8x", static_cast<unsigned>(result));
    std::string message;
    {
        Loader& loader = TheLoader();
        std::lock_guard<std::mutex> guard(loader.lock);
        message = pcsc::MessageText(loader.entries, result);
    }
    if (message.size() > 116)
        message.resize(116);
    return std::string(code) + " (" + message + ")";
}

// CKR_GENERAL_ERROR means that no library could be loaded, CKR_DEVICE_ERROR that PC/SC itself
// failed. A system without readers is a success with an empty list.
CK_RV PcscListReaders(std::vector<std::string>& names)
{
    names.clear();
    if (wscard_init() != 0)
        return CKR_GENERAL_ERROR;
    CK_RV rv = CKR_OK;
    pcsc::Context context = 0;
    pcsc::Result result = wscard_EstablishContext(context);
    if (result == pcsc::kSuccess) {
        std::string list;
        result = wscard_ListReaders(context, list);
        if (result == pcsc::kSuccess) {
            // The list is a run of zero-terminated names closed by an empty one. For "A\0B\0\0" (5
            // characters) the loop takes "A" at 0 and "B" at 2, skips the empty name at 4 and ends
            // at 5.
            for (std::size_t at = 0; at < list.size();) {
                std::size_t end = list.find('\0', at);
                if (end == std::string::npos)
                    end = list.size();
                if (end > at)
                    names.emplace_back(list, at, end - at);
                at = end + 1;
            }
        } else if (result != pcsc::kNoReadersAvailable) {
            rv = CKR_DEVICE_ERROR;
        }
        // The context has to go back before wscard_close, which may unload the library that
        // releases it.
        wscard_ReleaseContext(context);
    } else {
        rv = CKR_DEVICE_ERROR;
    }
    wscard_close();
    return rv;
}

// --- the reader ---

CReaderPCSC::CReaderPCSC(CK_RV& rc, std::string_view name, ReaderAddress address) : CReader(address, 0)
{
    // The name is the reader's as PC/SC lists it, kept whole: it is data that
    // selects the reader, never a library to load.
    m_name.assign(name);
    // PC/SC gives just the one name here, so it serves as the manufacturer too.
    m_manufacturer = m_name;
    m_type = ReaderType::PCSC;
    m_maxRead = 255;
    m_shareMode = PcscShareMode();
    // Mode 2 is the one in which DisableLock leaves the card connected.
    m_keepsConnection = m_shareMode == 2;
    TraceLog("PCSC - Initializing reader '%s' ...\n", m_name);
    if (wscard_init() != 0) {
        rc = CKR_DEVICE_ERROR;
        return;
    }
    // From here the reader owns one count of the library. The flags record what was obtained, so
    // the destructor gives back exactly that when construction stopped halfway with an error in
    // rc.
    m_loaded = true;
    pcsc::Result result = wscard_EstablishContext(m_connectContext);
    rc = PcscResult(result);
    if (rc == CKR_OK) {
        m_hasConnectContext = true;
        // A second context lets IsCardPresent work independently of the connection, also while a
        // command that was given up still occupies the first one.
        result = wscard_EstablishContext(m_statusContext);
        rc = PcscResult(result);
        m_hasStatusContext = rc == CKR_OK;
    }
    if (rc == CKR_OK)
        TraceLog("PCSC - Reader '%s' available\n", m_name);
    else
        TraceLog("PCSC - Reader '%s' not available, rc = %s\n", m_name, PcscErrorText(result));
}

CReaderPCSC::~CReaderPCSC()
{
    // Other modes disconnect in DisableLock. The order below matters: card, then contexts, then
    // the library count, since each step needs the next one's resource still in place.
    if (m_shareMode == 2 && m_card)
        m_Disconnect(0);
    if (m_hasConnectContext)
        wscard_ReleaseContext(m_connectContext);
    if (m_hasStatusContext)
        wscard_ReleaseContext(m_statusContext);
    if (m_loaded)
        wscard_close();
}

void CReaderPCSC::m_Disconnect(std::uint32_t shareMode)
{
    // Worked out before m_pinVerified is cleared below. The card is reset only if a PIN command
    // succeeded on this connection and the setting asks for it; otherwise it keeps its state for
    // the next user.
    bool reset = m_pinVerified && ResetAfterPin();
    if (shareMode == 1)
        wscard_EndTransaction(m_card, pcsc::kLeaveCard);
    wscard_Disconnect(m_card, reset ? pcsc::kResetCard : pcsc::kLeaveCard);
    m_card = 0;
    m_pinVerified = false;
    TraceLog("PCSC - Reader '%s' disconnected\n", m_name);
}

bool CReaderPCSC::EnableLock()
{
    // Already connected, as in mode 2 after an earlier request: the connection is used again
    // without a new connect.
    if (m_card)
        return true;
    if (m_Abandoned()) {
        // A card that did not answer is not asked again until PC/SC lets go of it.
        TraceLog("PCSC - Reader '%s' still waits for a command it gave up\n", m_name);
        return false;
    }
    const bool shared = m_shareMode != 0;
    TraceLog("PCSC - Connecting %s towards reader '%s' ...\n", shared ? "shared" : "exclusive", m_name);
    const std::int32_t lockTimeout = PcscLockTimeout();
    std::int32_t attempts = 0;
    pcsc::Result result;
    // Only a sharing violation, where another program holds the card, is worth waiting for; any
    // other error ends the loop at once. With the default of 30, the 30th failure breaks before
    // sleeping, so the wait is about 29 seconds plus the calls. With 0 the count never matches,
    // and the attempts go on while the violation lasts.
    for (;;) {
        result = wscard_Connect(m_connectContext, m_name.c_str(), shared ? pcsc::kShareShared : pcsc::kShareExclusive,
                                pcsc::kProtocolT0 | pcsc::kProtocolT1, m_card, m_activeProtocol);
        if (result == pcsc::kSuccess)
            break;
        m_card = 0;
        if (result != pcsc::kSharingViolation)
            break;
        ++attempts;
        if (attempts == lockTimeout) {
            TraceLog("PCSC - Connecting reader '%s' failed ... breaking\n", m_name);
            break;
        }
        TraceLog("PCSC - Connecting reader '%s' failed ... (%d of %d)\n", m_name, attempts, lockTimeout);
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
    // In the shared modes the transaction keeps other programs from mixing their commands with
    // this request's. Without it the connection is useless, so it is dropped and result carries
    // the transaction's error into the trace.
    if (m_card && shared) {
        result = wscard_BeginTransaction(m_card);
        if (result != pcsc::kSuccess) {
            wscard_Disconnect(m_card, pcsc::kLeaveCard);
            m_card = 0;
        }
    }
    if (!m_card) {
        TraceLog("PCSC - Connecting reader '%s' failed, rc = %s\n", m_name, PcscErrorText(result));
        return false;
    }
    // PIN state belongs to one connection, so a new one starts without it.
    m_pinVerified = false;
    if (m_activeProtocol == pcsc::kProtocolT0) {
        m_protocol = 0;
        TraceLog("PCSC - Reader '%s' connected with T=0\n", m_name);
    } else if (m_activeProtocol == pcsc::kProtocolT1) {
        m_protocol = 1;
        TraceLog("PCSC - Reader '%s' connected with T=1\n", m_name);
    } else {
        m_protocol = 0;
        TraceLog("PCSC - Reader '%s' connected with unknown protocol (%d)\n", m_name, m_activeProtocol);
    }
    return true;
}

bool CReaderPCSC::DisableLock()
{
    // Also the case after a command was given up: m_card is 0 because the exchange now owns the
    // handle.
    if (!m_card)
        return true;
    if (m_shareMode == 2)
        return true;
    m_Disconnect(static_cast<std::uint32_t>(m_shareMode));
    return true;
}

bool CReaderPCSC::IsCardPresent()
{
    if (!m_hasStatusContext)
        return false;
    std::uint32_t eventState = 0;
    // Claiming to know nothing of the state makes PC/SC answer with the current one instead of
    // waiting for a change.
    pcsc::Result result =
        wscard_GetStatusChange(m_statusContext, 1000, m_name.c_str(), pcsc::kStateUnaware, eventState);
    if (result != pcsc::kSuccess)
        return false;
    return (eventState & pcsc::kStatePresent) != 0;
}

// Needs the connection made by EnableLock. On entry length is the room in atr, on success the
// ATR's length. If the room is too small, or atr is null, length tells the size needed and the
// connection stays open for another try.
CK_RV CReaderPCSC::Open(std::uint8_t* atr, std::size_t& length)
{
    if (!m_card) {
        TraceLog("PCSC - Not connected\n");
        return CKR_DEVICE_ERROR;
    }
    // Room for the whole name: pcsc-lite refuses the call when it does not fit.
    const std::size_t nameRoom = std::max<std::size_t>(128, m_name.size() + 1);
    // An ATR has at most 33 bytes, so 64 hold it whole whatever room the caller offers; the
    // caller's room is checked afterwards.
    std::array<std::uint8_t, 64> buffer{};
    std::size_t received = buffer.size();
    std::uint32_t protocol = 0;
    pcsc::Result result = wscard_Status(m_card, nameRoom, m_cardState, protocol, buffer.data(), received);
    if (result != pcsc::kSuccess) {
        TraceLog("PCSC - Open card failed for reader '%s', rc = %s\n", m_name, PcscErrorText(result));
        wscard_Disconnect(m_card, pcsc::kLeaveCard);
        // The failed connection is forgotten, so the next EnableLock connects afresh.
        m_card = 0;
        length = 0;
        return PcscResult(result);
    }
    if (!pcsc::CardStatePresent(m_cardState)) {
        TraceLog("PCSC - Open card failed for reader '%s', card status %d\n", m_name, m_cardState);
        length = 0;
        return CKR_TOKEN_NOT_PRESENT;
    }
    if (!atr || received > length) {
        length = received;
        return CKR_BUFFER_TOO_SMALL;
    }
    std::memcpy(atr, buffer.data(), received);
    length = received;
    TraceLog("PCSC - Card opened, ATR %d bytes (%x)\n", static_cast<int>(received), m_cardState);
    return CKR_OK;
}

CK_RV CReaderPCSC::CloseCard()
{
    // Nothing to do per card: the connection ends in DisableLock or the destructor.
    return CKR_OK;
}

// One card exchange.  It runs on a thread of its own so that the request can
// give it up at the time limit; the thread then keeps the card handle and the
// context of the exchange, and resets the card and releases both as soon as
// PC/SC hands the call back.
struct CReaderPCSC::Exchange {
    // Guards done, abandoned, result and received, which both threads use. The other fields are
    // filled before the thread starts.
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    bool abandoned = false;
    // Stands until the thread stores the real outcome.
    pcsc::Result result = kInternalError;
    // Both buffers belong to the exchange, not the caller, so a thread that outlives the request
    // never touches memory the caller has already released.
    std::vector<std::uint8_t> command;
    std::vector<std::uint8_t> answer;
    std::size_t received = 0;
    pcsc::Handle card = 0;
    pcsc::Context context = 0;
    std::uint32_t protocol = 0;

    // Runs when the last owner lets go, be it the request, the reader's m_abandoned or the thread,
    // so no buffer is wiped while PC/SC may still use it.
    ~Exchange()
    {
        // Commands and answers may hold PINs and keys.
        platform::SecureFill(command.data(), command.size());
        platform::SecureFill(answer.data(), answer.size());
    }

    static void Run(const std::shared_ptr<Exchange>& ex)
    {
        std::size_t received = ex->answer.size();
        pcsc::Result result =
            wscard_Transmit(ex->card, ex->protocol, ex->command.data(), ex->command.size(), ex->answer.data(), received);
        bool abandoned = false;
        {
            std::lock_guard<std::mutex> g(ex->lock);
            ex->result = result;
            ex->received = received;
            ex->done = true;
            // Read under the same lock that sets done. Either the request sees done and keeps the
            // connection, or this thread sees abandoned and releases it; never both, never
            // neither.
            abandoned = ex->abandoned;
        }
        ex->finished.notify_all();
        if (abandoned) {
            // The card answered at last: it is reset, so nothing it was told
            // before stays in force, and the reader is free again.
            wscard_Disconnect(ex->card, pcsc::kResetCard);
            wscard_ReleaseContext(ex->context);
            TraceLog("PCSC - A command given up at its time limit ended; the card was reset\n");
        }
        // Gives back the count SendCommand took for this thread. It comes last because the calls
        // above still need the library.
        wscard_close();
    }
};

// True while the given-up command is still inside PC/SC. Once the thread has set done, EnableLock
// may connect again.
bool CReaderPCSC::m_Abandoned()
{
    if (!m_abandoned)
        return false;
    std::lock_guard<std::mutex> g(m_abandoned->lock);
    return !m_abandoned->done;
}

// On entry responseLength is the room for data, on success the data received without the status
// word. When the exchange fails, responseLength and statusWord keep their old values. The time
// limit comes from the process setting, not from the last parameter.
CK_RV CReaderPCSC::SendCommand(const std::uint8_t* command, std::size_t length, std::uint8_t* response,
                               std::size_t& responseLength, std::uint16_t& statusWord, std::uint32_t)
{
    if (!m_card) {
        TraceLog("PCSC - Not connected\n");
        return CKR_DEVICE_ERROR;
    }
    // The answer lands in the exchange first (data and status word), then the
    // data goes to the caller's buffer within its capacity.
    auto ex = std::make_shared<Exchange>();
    ex->command.assign(command, command + length);
    // Two more bytes for the status word: room for 256 data bytes gives a buffer of 258.
    ex->answer.resize(responseLength + 2);
    ex->card = m_card;
    ex->context = m_connectContext;
    ex->protocol = m_activeProtocol;
    // The library stays loaded while the exchange's thread runs, even when
    // the reader is gone by then.
    if (wscard_init() != 0)
        return CKR_DEVICE_ERROR;
    // If the thread cannot start, nobody else will give back the count just taken, so the handler
    // does.
    try {
        std::thread([ex] { Exchange::Run(ex); }).detach();
    } catch (...) {
        wscard_close();
        return CKR_DEVICE_ERROR;
    }
    const auto limit = ExchangeLimit();
    std::unique_lock<std::mutex> g(ex->lock);
    // Testing done under the lock covers an answer that arrives before the wait begins or just as
    // the time runs out; it is then used normally.
    if (!ex->finished.wait_for(g, limit, [&] { return ex->done; })) {
        ex->abandoned = true;
        g.unlock();
        TraceLog("PCSC - The card in reader '%s' did not answer within %d ms: the command is given up and the card "
                 "is reset\n",
                 m_name, static_cast<int>(limit.count()));
        // The exchange keeps the connection and its context; the reader goes
        // on with a new context once the card is free again.
        m_card = 0;
        m_pinVerified = false;
        m_abandoned = ex;
        // Overwriting the old context loses nothing, since the exchange holds its own copy and
        // releases it. If no new one can be had, the flag keeps the destructor from releasing a
        // context the reader no longer owns.
        m_hasConnectContext = wscard_EstablishContext(m_connectContext) == pcsc::kSuccess;
        m_exchangeTimedOut = true;
        return CKR_DEVICE_ERROR;
    }
    const pcsc::Result result = ex->result;
    const std::size_t received = ex->received;
    g.unlock();
    CK_RV rv = CKR_OK;
    if (result != pcsc::kSuccess) {
        TraceLog("PCSC - Send command failed (%d bytes) for reader '%s', rc = %s\n", static_cast<int>(length), m_name,
                 PcscErrorText(result));
        rv = PcscResult(result);
    } else if (received < 2 || received > ex->answer.size()) {
        // Fewer than 2 bytes hold no status word, and more than the buffer's size cannot be a true
        // count; both would make the indexing below run outside the answer.
        rv = CKR_DEVICE_ERROR;
    } else {
        // The last two bytes, high byte first: with 10 bytes received, bytes 8 and 9 of 90 and 00
        // give 0x9000, and 8 data bytes remain.
        statusWord = static_cast<std::uint16_t>(ex->answer[received - 2] << 8 | ex->answer[received - 1]);
        responseLength = received - 2;
        if (responseLength && response)
            std::memcpy(response, ex->answer.data(), responseLength);
        // Remembered for m_Disconnect, which may have to reset the card. The length test protects
        // the read of the instruction byte, and a refused PIN does not count.
        if (length >= 2 && statusWord == 0x9000 &&
            std::find(std::begin(kPinCommands), std::end(kPinCommands), command[1]) != std::end(kPinCommands))
            m_pinVerified = true;
    }
    return rv;
}

// Returns a reader even when rc reports a failure, so the caller has to look at rc and not at the
// pointer.
std::unique_ptr<CReader> NewReaderPCSC(CK_RV& rc, std::string_view name, ReaderAddress address)
{
    return std::make_unique<CReaderPCSC>(rc, name, address);
}
