/*
 * Builds and serves the library's slots, sessions and slot events behind one lock. Init makes the
 * internal crypto token's slot first, then the card server's slots, then those the configuration
 * names, and last the session-object table that new sessions are given. Callers reach slots and
 * sessions through shared references looked up under m_lock, so an entry taken out of a table
 * lives on until its last user drops it. Methods call one another with m_lock held, so the same
 * thread must be able to take it again. Where both are needed, m_lock is taken before m_eventLock.
 */
#include "pkcs11/CryptoBox.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "common/IniFile.h"
#include "common/ObjectTable.h"
#include "common/Trace.h"
#include "pkcs11/Session.h"
#include "pkcs11/Slot.h"
#include "pkcs11/SlotDescription.h"
#include "pkcs11/Token.h"
#include "pkcs11/TokenCRP.h"
#include "platform/Account.h"

namespace {

// PKCS #11 text fields have a fixed width and no terminating NUL, so the rest is filled with
// blanks. An 8-letter text in a 32-byte field leaves 24 blanks; a longer text is cut to the width.
void Pad(CK_UTF8CHAR* field, std::size_t width, const char* text)
{
    std::memset(field, ' ', width);
    std::memcpy(field, text, std::min(width, std::strlen(text)));
}

// Only the path's letters are folded, so `ending` must be given in lower case. No dot is looked
// for: with "pse", both "KEY.PSE" and "mypse" match.
bool EndsWithLetters(const std::string& path, const char* ending)
{
    const std::size_t n = std::strlen(ending);
    // The sizes are unsigned, so for a shorter path the index below would wrap round to a huge
    // number.
    if (path.size() < n)
        return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(path[path.size() - n + i])) != ending[i])
            return false;
    }
    return true;
}

// "*.p*": a dot followed by a p, in either case, anywhere in the name.
bool MatchesTokenPattern(const std::string& name)
{
    // Written with i + 1 so that an empty name ends the loop at once. "a.b.P12" matches at its
    // second dot.
    for (std::size_t i = 0; i + 1 < name.size(); ++i) {
        if (name[i] == '.' && std::tolower(static_cast<unsigned char>(name[i + 1])) == 'p')
            return true;
    }
    return false;
}

// The label of a found token file: its name up to the first '.', with each
// '_' a blank, at most 32 characters.
std::string LabelFromFileName(const std::string& name)
{
    // Without a dot, find gives npos and the whole name is kept. "My_Card.v2.pse" becomes "My
    // Card".
    std::string label = name.substr(0, name.find('.'));
    std::replace(label.begin(), label.end(), '_', ' ');
    if (label.size() > 32)
        label.resize(32);
    return label;
}

// Room for a path and its terminating NUL.
constexpr std::size_t kMaxPath = kMaxTokenPath + 1;

} // namespace

// m_libraryInfo is filled here and not changed afterwards, which is why GetInfo can copy it
// without the lock.
CCryptoBox::CCryptoBox()
{
    m_libraryInfo.cryptokiVersion = {CRYPTOKI_VERSION_MAJOR, CRYPTOKI_VERSION_MINOR};
    Pad(m_libraryInfo.manufacturerID, sizeof(m_libraryInfo.manufacturerID), "Velquist");
    m_libraryInfo.flags = 0;
    Pad(m_libraryInfo.libraryDescription, sizeof(m_libraryInfo.libraryDescription), "Velquist PKCS 11");
    m_libraryInfo.libraryVersion = {3, 2};
    MutexCreate(&m_lock);
}

// Teardown has a fixed order: wake the waiters, wait until they have left, close every slot's
// sessions, and only then drop the tables.
CCryptoBox::~CCryptoBox()
{
    {
        MutexGuard guard(&m_lock);
        if (m_initialized) {
            Shutdown();
            // Waiters have their own references to nothing but the event; give
            // them the chance to leave before the slots go.
            for (;;) {
                std::unique_lock<std::mutex> lock(m_eventLock);
                if (m_waiters == 0)
                    break;
                TraceLog("CCryptoBox::~CCryptoBox() Still %d thread waiting...\n", m_waiters);
                m_eventSignal.notify_all();
                lock.unlock();
                // A woken waiter in GetNewEvent needs m_lock and then m_eventLock before it can
                // lower m_waiters. If either stayed held here, the count would never reach zero.
                MutexUnlock(&m_lock);
                std::this_thread::yield();
                MutexLock(&m_lock);
            }
            std::vector<CK_SLOT_ID> ids;
            for (const SlotRecord& record : m_slots)
                ids.push_back(record.slot->SlotId());
            for (CK_SLOT_ID id : ids)
                CloseAllSessions(id);
            m_initialized = false;
        }
        // Sessions were given a plain pointer to the session-object table, so the table's
        // references to them go before it does.
        m_sessions.clear();
        m_slots.clear();
        m_slotIds.clear();
        m_sessionObjects.reset();
    }
    // Every thread of the card-server client ends before the library does.
    CloseCardServer();
    // The guard's block has ended by now, so this thread no longer holds the lock it destroys.
    MutexDestroy(&m_lock);
}

CK_RV CCryptoBox::Init()
{
    MutexGuard guard(&m_lock);
    if (m_initialized) {
        TraceLog("CCryptoBox::Init() Attempt to reinitialize\n");
        return m_lastResult = CKR_GENERAL_ERROR;
    }
    // Set before anything is made: after a failed start a second Init is refused, and the
    // destructor still goes through the full teardown.
    m_initialized = true;
    // All 0x10000 entries exist from here on, so any handle up to kLastSessionHandle can index the
    // table directly.
    m_sessions.assign(kSessionTableSize, nullptr);

    auto token = std::make_unique<CTokenCRP>();
    CK_RV rv = token->Init(kCryptoTokenSlotId);
    if (rv != CKR_OK) {
        TraceLog("CCryptoBox::Init() Init of Crypto Token failed\n");
        return m_lastResult = rv;
    }
    CK_SLOT_INFO info{};
    Pad(info.slotDescription, sizeof(info.slotDescription), "Velquist Crypto Token Slot");
    Pad(info.manufacturerID, sizeof(info.manufacturerID), "Velquist");
    info.flags = CKF_TOKEN_PRESENT;
    info.hardwareVersion = {3, 2};
    info.firmwareVersion = {3, 2};
    auto slot = std::make_shared<CSlot>();
    rv = slot->Init(kCryptoTokenSlotId, token.get(), info);
    if (rv != CKR_OK) {
        TraceLog("CCryptoBox::Init() Init of Crypto Token Slot failed\n");
        return m_lastResult = rv;
    }
    token.release(); // the slot owns it now
    AddSlot(std::move(slot));

    // The card server's slots, in the order it reports them; without a card
    // server the start goes on with the local slots.
    std::vector<CK_SLOT_ID> serverSlots;
    if (GetCardSlotList(serverSlots) == CKR_OK) {
        // At most 16 server slots are taken at the start; the rest of the list is dropped.
        if (serverSlots.size() > 16)
            serverSlots.resize(16);
        for (CK_SLOT_ID id : serverSlots) {
            // The server's id is also used as the library's id here. Only CKR_HOST_MEMORY ends the
            // start; a slot that fails in another way is left out and the next one is tried.
            rv = MakeCardSlot(id, id, true);
            if (rv == CKR_HOST_MEMORY)
                return m_lastResult = rv;
        }
    }

    // A configuration that cannot be opened is only logged; the slots made so far stay and the
    // start goes on.
    if (OpenConfig() != CKR_OK)
        TraceLog("CCryptoBox::Init() Failed to init some legacy slots and/or tokens\n");

    m_sessionObjects = std::make_unique<CObjectTable>();
    rv = m_sessionObjects->Init(kFirstSessionObject, kLastSessionObject);
    if (rv != CKR_OK) {
        TraceLog("CCryptoBox::Init() Failed to init some slots and/or tokens\n");
        return m_lastResult = rv;
    }
    return m_lastResult = CKR_OK;
}

void CCryptoBox::AddSlot(SlotRef slot)
{
    MutexGuard guard(&m_lock);
    // The id is read before the next line moves `slot` away. The set and the list must change
    // together, or FirstFreeSlotId could hand out an id in use.
    m_slotIds.insert(slot->SlotId());
    m_slots.push_back({std::move(slot), false, std::nullopt});
}

bool CCryptoBox::HasSlot(CK_SLOT_ID slotId)
{
    MutexGuard guard(&m_lock);
    return m_slotIds.count(slotId) != 0;
}

// With 0, 1 and 3 in use, counting from 0 gives 2. The id is not reserved, so the caller must keep
// m_lock until its slot is added if other threads may add slots too.
CK_SLOT_ID CCryptoBox::FirstFreeSlotId(CK_SLOT_ID from)
{
    MutexGuard guard(&m_lock);
    CK_SLOT_ID id = from;
    while (HasSlot(id))
        ++id;
    return id;
}

// nextId is carried from file to file. When AddToken refuses a file its id stays free, and the
// next file gets it.
void CCryptoBox::AddSearchRootTokens(const std::string& configuredRoot, CK_SLOT_ID& nextId)
{
    std::string root = configuredRoot;
    // "\%USER%" (or "/%USER%") stands for the account's name.
    for (const char* placeholder : {"\\%USER%", "/%USER%"}) {
        const std::size_t at = root.find(placeholder);
        if (at == std::string::npos)
            continue;
        std::string name = platform::CurrentAccountName();
        const bool usable =
            !name.empty() && name.size() < 32 && name.find_first_of("/\\") == std::string::npos && name != "..";
        // The separator in front of the placeholder is kept with the name: "/keys/%USER%/p"
        // becomes "/keys/anna/p" for the account "anna". An unusable name removes the separator
        // too, giving "/keys/p".
        root.replace(at, std::strlen(placeholder), usable ? std::string(1, placeholder[0]) + name : std::string());
        break;
    }
    // Measured after the replacement, because the account's name can make the root longer.
    if (root.empty() || root.size() >= kMaxPath)
        return;
    // Tested on the finished root, so that the folder checked is the one searched.
    if (platform::FolderWritableByOthers(root)) {
        TraceLog("CCryptoBox::OpenConfig() Search root %s is writable by others, not used\n", root.c_str());
        return;
    }
    // The file name is appended straight to root below, so root must end in a separator; either
    // kind is accepted if already there.
    const char last = root.back();
    if (last != '\\' && last != '/')
        root += std::filesystem::path::preferred_separator == '\\' ? '\\' : '/';

    std::error_code error;
    // Given an error code, a folder that cannot be opened yields the end iterator and the loop
    // does not run. The order of the entries is unspecified, and so is which file gets which slot
    // id.
    for (const auto& entry : std::filesystem::directory_iterator(root, error)) {
        const std::string name = entry.path().filename().string();
        if (!MatchesTokenPattern(name))
            continue;
        const std::string path = root + name;
        if (path.size() >= kMaxPath)
            continue;
        const std::string label = LabelFromFileName(name);
        nextId = FirstFreeSlotId(nextId);
        // The result is not needed: "notes.pdf" fits the pattern, is refused by AddToken for its
        // ending, and the search goes on.
        AddToken(nextId, label.c_str(), path.c_str());
    }
}

// Files found in the search root take ids from 0 upwards before the configured slots are read, so
// a configured number may be taken by then.
CK_RV CCryptoBox::OpenConfig()
{
    // The slots' sections and every token's own settings come from one
    // reading of the file, however many slots it names.
    CIniReadScope readOnce;
    CConfigFile config;
    if (config.Open("rb") != 0) {
        TraceLog("CCryptoBox::OpenConfig() Failed to open config file\n");
        return CKR_GENERAL_ERROR;
    }
    char root[kMaxPath] = {};
    if (config.GetString("Autodetection", "SearchRoot", root, sizeof(root)) == 0) {
        CK_SLOT_ID nextId = 0;
        AddSearchRootTokens(root, nextId);
    }
    // The loop has no bound of its own; it ends at the first n for which GetConfiguredSlotId
    // returns non-zero.
    for (int n = 0;; ++n) {
        int number = 0;
        if (GetConfiguredSlotId(config, n, &number) != 0)
            break;
        // One character more than a setting may hold, so that one cut to the
        // buffer (the slot list of the environment is cut so) is seen as too
        // long and refused rather than used as another file.
        char setting[kMaxSlotSetting + 2] = {};
        char label[33] = {};
        int unused[5];
        const int rc = ReadSlotConfig(config, number, setting, sizeof(setting), label, sizeof(label), &unused[0],
                                      &unused[1], &unused[2], &unused[3], &unused[4]);
        // kMaxSlotSetting is 63 + 1 + 259 = 323, and the buffer has room for 324 characters and a
        // NUL. A setting cut to the buffer therefore still measures 324 and is refused.
        if (rc == ini::kBufferTooSmall || (rc == ini::kOk && std::strlen(setting) > kMaxSlotSetting)) {
            TraceLog("CCryptoBox::OpenConfig() Setting of slot %d too long, slot not used\n", number);
            continue;
        }
        if (rc != ini::kOk || number < 0)
            continue;
        // The configured number is a wish, not a promise: if two slots both ask for 3, the second
        // gets 4 or the next free id above it.
        const CK_SLOT_ID id = FirstFreeSlotId(static_cast<CK_SLOT_ID>(number));
        const CK_RV rv = AddToken(id, label, setting);
        if (rv != CKR_OK)
            TraceLog("CCryptoBox::ReadConfig() AddToken failed, rv = 0x%x\n", rv);
    }
    config.Close();
    return CKR_OK;
}

// The kind of token follows from the end of `path` alone. The slot is added as the last step,
// after token and slot have both initialised, so a failure before that leaves the slot list as it
// was.
CK_RV CCryptoBox::AddToken(CK_SLOT_ID slotId, const char* label, const char* path)
{
    if (path == nullptr || label == nullptr)
        return CKR_DEVICE_ERROR;
    const std::string file = path;
    FileTokenKind kind;
    if (EndsWithLetters(file, "pse"))
        kind = FileTokenKind::Pse;
    else if (EndsWithLetters(file, "p12"))
        kind = FileTokenKind::Pkcs12;
    else if (EndsWithLetters(file, "wpki"))
        kind = FileTokenKind::Wpki;
    else {
        TraceLog("CCryptoBox::AddToken() Unknown file, only *.pse and *.p12 allowed\n");
        return CKR_DEVICE_ERROR;
    }
    // A WPKI token's setting is longer than its path; the token checks its parts.
    if (kind != FileTokenKind::Wpki && file.size() > kMaxTokenPath) {
        TraceLog("CCryptoBox::AddToken() Path of token %d too long\n", slotId);
        return CKR_DEVICE_ERROR;
    }
    std::unique_ptr<CToken> token = CreateFileToken(kind);
    if (!token) {
        TraceLog("CCryptoBox::AddToken() Init token %d failed\n", slotId);
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV rv = InitFileToken(*token, path, label, slotId);
    if (rv != CKR_OK) {
        TraceLog("CCryptoBox::AddToken() Init token %d failed\n", slotId);
        return rv;
    }
    CK_SLOT_INFO info{};
    ShortenSlotDescription(path, info.slotDescription, sizeof(info.slotDescription));
    Pad(info.manufacturerID, sizeof(info.manufacturerID), "Velquist");
    info.flags = CKF_TOKEN_PRESENT;
    // A path on drive A: is reported as removable. WPKI settings are left out because they start
    // with a server address, and "a:80;..." would look like a drive.
    if (kind != FileTokenKind::Wpki && file.size() >= 2 && std::tolower(static_cast<unsigned char>(file[0])) == 'a' &&
        file[1] == ':')
        info.flags |= CKF_REMOVABLE_DEVICE;
    info.hardwareVersion = {3, 2};
    info.firmwareVersion = {3, 2};
    auto slot = std::make_shared<CSlot>();
    rv = slot->Init(slotId, token.get(), info);
    if (rv != CKR_OK) {
        TraceLog("CCryptoBox::AddToken() Init slot for token %d failed\n", slotId);
        return rv;
    }
    token.release(); // the slot owns it now
    AddSlot(std::move(slot));
    return CKR_OK;
}

CK_RV CCryptoBox::GetInfo(CK_INFO* info)
{
    *info = m_libraryInfo;
    return CKR_OK;
}

// Every matching slot is counted, but only as many ids are written as fit. With 3 slots and room
// for 2, two ids are written, *count becomes 3 and the answer is CKR_BUFFER_TOO_SMALL. With null
// `slots` only the count is given.
CK_RV CCryptoBox::GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR slots, CK_ULONG_PTR count)
{
    MutexGuard guard(&m_lock);
    if (guard.Result() != CKR_OK)
        return CKR_GENERAL_ERROR;
    const CK_ULONG capacity = *count;
    CK_ULONG counted = 0;
    for (const SlotRecord& record : m_slots) {
        if (tokenPresent && !record.slot->IsTokenPresent())
            continue;
        if (slots != nullptr && counted < capacity)
            slots[counted] = record.slot->SlotId();
        ++counted;
    }
    *count = counted;
    return slots != nullptr && capacity < counted ? CKR_BUFFER_TOO_SMALL : CKR_OK;
}

SlotRef CCryptoBox::GetSlot(CK_SLOT_ID slotId)
{
    MutexGuard guard(&m_lock);
    if (guard.Result() != CKR_OK)
        return nullptr;
    for (const SlotRecord& record : m_slots) {
        if (record.slot->SlotId() == slotId)
            return record.slot;
    }
    return nullptr;
}

CK_RV CCryptoBox::CloseAllSessions(CK_SLOT_ID slotId)
{
    MutexGuard guard(&m_lock);
    if (guard.Result() != CKR_OK)
        return CKR_GENERAL_ERROR;
    // The table is empty until Init sizes it, and the loop below indexes it without a range check.
    if (m_sessions.empty()) {
        TraceLog("CCryptoBox::CloseAllSessions() Object is not initialized\n");
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    SlotRef slot = GetSlot(slotId);
    if (!slot) {
        TraceLog("CCryptoBox::CloseAllSessions() Slot Id invalid\n");
        return CKR_SLOT_ID_INVALID;
    }
    CToken* token = slot->GetToken();
    if (token != nullptr)
        token->Logout();
    // The sessions go also when the token is absent: none may keep a slot that
    // is about to be removed.
    for (CK_SESSION_HANDLE h = 1; h <= kLastSessionHandle; ++h) {
        // This drops only the table's reference; a call that got the session from GetSession keeps
        // it until it finishes.
        if (m_sessions[h] && m_sessions[h]->SlotId() == slotId)
            m_sessions[h].reset();
    }
    if (token == nullptr) {
        TraceLog("CCryptoBox::CloseAllSessions() Token not present\n");
        return CKR_TOKEN_NOT_PRESENT;
    }
    return CKR_OK;
}

SessionRef CCryptoBox::GetSession(CK_SESSION_HANDLE handle)
{
    MutexGuard guard(&m_lock);
    if (guard.Result() != CKR_OK)
        return nullptr;
    // The size test also refuses every handle while the table is still empty.
    if (handle < 1 || handle >= m_sessions.size())
        return nullptr;
    SessionRef session = m_sessions[handle];
    if (session)
        TraceLog("CCryptoBox::GetSession() Got session %d (slot %d)\n", handle, session->SlotId());
    return session;
}

// The search starts behind the handle given out last, so a closed session's handle is not reused
// at once. After 0xFFFE the cursor goes back to 1, which keeps 0 and 0xFFFF out of use. The caller
// must hold m_lock until it has filled the entry.
CK_RV CCryptoBox::m_NewSessionHandle(CK_SESSION_HANDLE_PTR handle)
{
    MutexGuard guard(&m_lock);
    if (guard.Result() != CKR_OK)
        return CKR_GENERAL_ERROR;
    auto advance = [this] { m_cursor = m_cursor >= kLastSessionHandle ? 1 : m_cursor + 1; };
    for (CK_ULONG tried = 0; m_sessions[m_cursor]; ++tried) {
        // After kLastSessionHandle steps the cursor is back where it began, so every handle has
        // been seen to be taken.
        if (tried >= kLastSessionHandle) {
            TraceLog("CCryptoBox::m_NewSessionHandle() No free handles\n");
            return CKR_SESSION_COUNT;
        }
        advance();
    }
    *handle = m_cursor;
    advance();
    return CKR_OK;
}

CK_RV CCryptoBox::CreateSession(CK_SESSION_HANDLE_PTR handle, CK_SLOT_ID slotId, CK_FLAGS flags,
                                CK_VOID_PTR application, CK_NOTIFY notify)
{
    MutexGuard guard(&m_lock);
    // Without the lock the shared last result is not ours to write.
    if (guard.Result() != CKR_OK)
        return CKR_GENERAL_ERROR;
    SlotRef slot = GetSlot(slotId);
    if (!slot) {
        TraceLog("CCryptoBox::CreateSession() Slot Id invalid\n");
        return m_lastResult = CKR_SLOT_ID_INVALID;
    }
    CK_SESSION_HANDLE newHandle = 0;
    CK_RV rv = m_NewSessionHandle(&newHandle);
    if (rv != CKR_OK) {
        TraceLog("CCryptoBox::CreateSession() Can't create new session handle\n");
        return m_lastResult = rv;
    }
    *handle = newHandle;
    auto session = std::make_shared<CSession>();
    rv = session->Init(flags, slot, m_sessionObjects.get(), application, notify, newHandle);
    if (rv != CKR_OK) {
        TraceLog("CCryptoBox::CreateSession() Init of new session failed\n");
        return m_lastResult = rv;
    }
    // The session enters the table only after its Init succeeded; until then the entry is null and
    // the handle counts as free.
    m_sessions[newHandle] = std::move(session);
    TraceLog("CCryptoBox::CreateSession() Session %d created for slot %d\n", newHandle, slotId);
    return m_lastResult = CKR_OK;
}

CK_RV CCryptoBox::CloseSession(CK_SESSION_HANDLE handle)
{
    MutexGuard guard(&m_lock);
    if (guard.Result() != CKR_OK)
        return CKR_GENERAL_ERROR;
    CK_RV rv = CKR_SESSION_HANDLE_INVALID;
    CK_SLOT_ID slotId = 0;
    if (handle >= 1 && handle < m_sessions.size() && m_sessions[handle]) {
        SessionRef session = m_sessions[handle];
        slotId = session->SlotId();
        CK_SESSION_INFO info;
        // Only a logged-in state needs the search for other sessions. Closing the last session of
        // a slot logs its user out, and this must happen while the session still exists.
        if (session->GetInfo(&info) == CKR_OK &&
            (info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS ||
             info.state == CKS_RW_SO_FUNCTIONS)) {
            bool others = false;
            // The loop stops at the first other session on the same slot; one is enough to keep
            // the login.
            for (CK_SESSION_HANDLE h = 1; h <= kLastSessionHandle && !others; ++h)
                others = h != handle && m_sessions[h] && m_sessions[h]->SlotId() == slotId;
            if (!others) {
                TraceLog("CCryptoBox::CloseSession() Automatic logout session %d (slot %d)\n", handle, slotId);
                session->Logout();
            }
        }
        m_sessions[handle].reset();
        rv = CKR_OK;
    }
    TraceLog("CCryptoBox::CloseSession() Session %d for slot %d closed\n", handle, slotId);
    return rv;
}

// Both the start and a later insertion come through here, with `atStart` choosing how a failed
// token is treated. The server's id is stored with the slot, so that a repeated report of the same
// reader can be recognised.
CK_RV CCryptoBox::MakeCardSlot(CK_SLOT_ID slotId, CK_SLOT_ID serverSlot, bool atStart)
{
    CK_SLOT_INFO info{};
    CK_RV rv = GetCardSlotInfo(serverSlot, info);
    if (rv != CKR_OK)
        return rv;
    std::unique_ptr<CToken> token = CreateCardToken();
    if (!token) {
        TraceLog("*** OUT OF MEMORY\n");
        return CKR_HOST_MEMORY;
    }
    rv = InitCardToken(*token, slotId, serverSlot);
    if (rv != CKR_OK) {
        if (!atStart) {
            TraceLog("CCryptoBox::UpdateSmartCardConfig() Init token %d failed\n", serverSlot);
            return rv;
        }
        // No return here: rv is overwritten by the slot's own Init below.
        TraceLog("CCryptoBox::ReadConfig() Init token %d failed, rc = %d\n", serverSlot, rv);
    }
    auto slot = std::make_shared<CSlot>();
    rv = slot->Init(slotId, token.get(), info);
    if (rv != CKR_OK) {
        if (atStart)
            TraceLog("CCryptoBox::ReadConfig() Init slot for token %d failed\n", serverSlot);
        else
            TraceLog("CCryptoBox::UpdateSmartCardConfig() Init slot for token %d failed\n", serverSlot);
        return rv;
    }
    token.release(); // the slot owns it now
    MutexGuard guard(&m_lock);
    m_slotIds.insert(slot->SlotId());
    m_slots.push_back({std::move(slot), false, serverSlot});
    return CKR_OK;
}

// The two directions use different ids. An insertion looks for the server's id and may give the
// slot another library id; a removal looks for the library's id.
CK_RV CCryptoBox::UpdateSmartCardConfig(CK_SLOT_ID slotId, bool inserted)
{
    if (inserted) {
        MutexGuard guard(&m_lock);
        // The server may report a reader the start already found.
        for (const SlotRecord& record : m_slots) {
            // A slot without a server id holds an empty optional, which compares unequal to every
            // id.
            if (record.serverSlot == slotId)
                return CKR_OK;
        }
        CK_SLOT_INFO info{};
        CK_RV rv = GetCardSlotInfo(slotId, info);
        if (rv != CKR_OK)
            return rv;
        // m_lock is held from here through MakeCardSlot, so no other thread can take the id in
        // between.
        const CK_SLOT_ID newId = FirstFreeSlotId(slotId);
        rv = MakeCardSlot(newId, slotId, false);
        if (rv != CKR_OK)
            return rv;
        SignalSlotEvent(newId);
        return CKR_OK;
    }
    {
        MutexGuard guard(&m_lock);
        CloseAllSessions(slotId);
        // The event is raised while the record still exists, because the pending mark is kept in
        // the record.
        SignalSlotEvent(slotId);
    }
    // Waiters get 50 ms to collect the event before the record goes. The sleep is outside the
    // lock, since a woken waiter needs m_lock to read the mark.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    MutexGuard guard(&m_lock);
    // Sessions are gone; a call still holding the slot keeps it until it leaves.
    std::erase_if(m_slots, [&](const SlotRecord& r) { return r.slot->SlotId() == slotId; });
    m_slotIds.erase(slotId);
    return CKR_OK;
}

// An event has two parts: the mark on the slot, under m_lock, says which slot changed, and
// m_eventSet, under m_eventLock, wakes the waiters. An id without a slot raises nothing and still
// answers CKR_OK.
CK_RV CCryptoBox::SignalSlotEvent(CK_SLOT_ID slotId)
{
    MutexGuard guard(&m_lock);
    if (!m_initialized)
        return CKR_OK;
    for (SlotRecord& record : m_slots) {
        if (record.slot->SlotId() != slotId)
            continue;
        record.eventPending = true;
        std::lock_guard<std::mutex> lock(m_eventLock);
        m_eventSet = true;
        m_eventSignal.notify_all();
        break;
    }
    return CKR_OK;
}

// The caller must hold m_lock. Each call hands out one slot, the first marked one in list order;
// two events on a slot before it is collected count as one.
bool CCryptoBox::TakePendingEvent(CK_SLOT_ID_PTR slotId)
{
    for (SlotRecord& record : m_slots) {
        if (record.eventPending) {
            *slotId = record.slot->SlotId();
            record.eventPending = false;
            return true;
        }
    }
    return false;
}

CK_RV CCryptoBox::GetNewEvent(CK_SLOT_ID_PTR slotId, bool doNotBlock)
{
    MutexGuard guard(&m_lock);
    if (!m_initialized || m_shutdown) {
        TraceLog("CCryptoBox::GetNewEvent() Object is not initialized\n");
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    // A mark set before this call is found here without waiting, even if m_eventSet has been
    // cleared since.
    bool found = TakePendingEvent(slotId);
    if (!found && !doNotBlock) {
        std::unique_lock<std::mutex> lock(m_eventLock);
        // Counted before m_lock is released, so that the destructor sees this thread and waits for
        // it.
        ++m_waiters;
        MutexUnlock(&m_lock);
        m_eventSignal.wait(lock, [this] { return m_eventSet || m_shutdown; });
        // m_eventLock is released before m_lock is taken again, which keeps the order of the two
        // locks and avoids a deadlock with SignalSlotEvent.
        lock.unlock();
        MutexLock(&m_lock);
        found = !m_shutdown && TakePendingEvent(slotId);
        lock.lock();
        --m_waiters;
        lock.unlock();
    }
    {
        std::lock_guard<std::mutex> lock(m_eventLock);
        // The flag stays up while others are still waiting, so that each of them wakes; the last
        // to leave clears it.
        if (m_waiters == 0)
            m_eventSet = false;
    }
    if (m_shutdown)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    return found ? CKR_OK : CKR_NO_EVENT;
}

// Takes only m_deferredLock, so it can be called while a session's lock is held.
void CCryptoBox::DeferSlotChange(CK_SLOT_ID slotId, bool closeSessions)
{
    std::lock_guard<std::mutex> lock(m_deferredLock);
    for (auto& [id, close] : m_deferred) {
        if (id == slotId) {
            // Requests for the same slot are merged, and a wish to close sessions is kept: false
            // followed by true gives one entry with true.
            close = close || closeSessions;
            return;
        }
    }
    m_deferred.emplace_back(slotId, closeSessions);
    m_haveDeferred = true;
}

void CCryptoBox::RunDeferredSlotChanges()
{
    // The atomic flag spares calls with nothing deferred from taking the lock.
    if (!m_haveDeferred)
        return;
    std::vector<std::pair<CK_SLOT_ID, bool>> changes;
    {
        std::lock_guard<std::mutex> lock(m_deferredLock);
        // The list is emptied under its lock and worked through after the lock is released.
        // Requests made meanwhile go into the new list and wait for the next run.
        changes.swap(m_deferred);
        m_haveDeferred = false;
    }
    for (const auto& [id, close] : changes) {
        // Sessions are closed before the event is raised, so a woken waiter finds them already
        // gone.
        if (close)
            CloseAllSessions(id);
        SignalSlotEvent(id);
    }
}

void RunDeferredSlotChanges(CCryptoBox& box) { box.RunDeferredSlotChanges(); }

void CCryptoBox::Shutdown()
{
    std::lock_guard<std::mutex> lock(m_eventLock);
    // Set under m_eventLock, so a waiter cannot test the flag, miss this notification and then
    // sleep. It is atomic because GetNewEvent also reads it without that lock.
    m_shutdown = true;
    m_eventSignal.notify_all();
}
