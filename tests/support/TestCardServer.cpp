/*
 * Plays the card server's side of the request protocol inside a test. The endpoint hands each
 * record to m_Call, which decodes and logs it, lets a script or the model in Answer change it in
 * place, and encodes it back into the same buffer. Slot events take a separate path: Inject writes
 * the callback area and pulses a named event. Scripts, log, readers, cards and sessions are shared
 * between the test and the endpoint's handler, so m_lock guards them. Start must succeed before a
 * client can call or wait.
 */
#include "tests/support/TestCardServer.h"

#include <cstring>

namespace suite::test {

namespace {

// The position in this table is the index into m_events, so its order must stay the same as the
// numbers EventIndex returns.
constexpr const char* kEventNames[4] = {"SmartReaderInsertedEvent", "SmartReaderRemovedEvent",
                                        "SmartCardInsertedEvent", "SmartCardRemovedEvent"};

// Gives the m_events position for a slot event code, or -1 for an unknown code, which the callers
// check before they index.
int EventIndex(std::uint32_t code)
{
    switch (code) {
    case SLOT_EVENT_READER_INSERTED: return 0;
    case SLOT_EVENT_READER_REMOVED: return 1;
    case SLOT_EVENT_CARD_INSERTED: return 2;
    case SLOT_EVENT_CARD_REMOVED: return 3;
    default: return -1;
    }
}

// PKCS #11 text fields are filled up with blanks and have no closing zero. "Test" in a 32-byte
// field becomes four letters and 28 blanks; text longer than the field is cut at its width.
void Pad(CK_UTF8CHAR* field, std::size_t width, const std::string& text)
{
    std::memset(field, ' ', width);
    std::memcpy(field, text.data(), std::min(width, text.size()));
}

} // namespace

TestCardServer::TestCardServer() = default;

TestCardServer::~TestCardServer()
{
    Stop();
}

// The events and the callback area are created before the endpoint listens, so a client that gets
// an answer can already open them. After a failure the objects made so far stay until Stop or the
// destructor closes them.
bool TestCardServer::Start()
{
    for (std::size_t i = 0; i < m_events.size(); ++i)
        if (m_events[i].Create(kEventNames[i]) == platform::CreateResult::Failed)
            return false;
    if (m_mapping.Create(kCallbackAreaName, kCallbackAreaSize) == platform::CreateResult::Failed)
        return false;
    m_endpoint = std::make_unique<platform::CardServerEndpoint>();
    // The handler captures this, so the server object must outlive the endpoint; the destructor's
    // call to Stop sees to that.
    return m_endpoint->Start([this](const platform::CardServerCaller& caller,
                                    std::span<std::uint8_t> record) { m_Call(caller, record); },
                             [](const platform::CardServerCaller&) {});
}

// The endpoint goes first, while the area and events that a script may reach through Inject still
// exist. A second call finds m_endpoint null and skips that part, so a test may stop the server
// itself before the destructor does.
void TestCardServer::Stop()
{
    if (m_endpoint) {
        m_endpoint->Stop();
        m_endpoint.reset();
    }
    m_mapping.Close();
    for (auto& e : m_events)
        e.Close();
}

// Takes effect from the next request: m_Call copies the reply before running it, so a call already
// under way finishes with the old one.
void TestCardServer::Script(std::uint32_t function, Reply reply)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (reply)
        m_scripts[function] = std::move(reply);
    else
        m_scripts.erase(function);
}

// Returns a copy made under the lock, so the test can walk through it while further requests are
// being logged.
std::vector<TestCardServer::Received> TestCardServer::Log()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_log;
}

std::vector<TestCardServer::Received> TestCardServer::Calls(std::uint32_t function)
{
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<Received> calls;
    for (const Received& r : m_log)
        if (r.function == function)
            calls.push_back(r);
    return calls;
}

void TestCardServer::ClearLog()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_log.clear();
}

// The slot word is written before the pulse, because a woken waiter reads it to learn which slot
// changed. An unknown code still changes the slot word but pulses nothing.
void TestCardServer::Inject(std::uint32_t code, std::uint32_t slot)
{
    if (void* area = m_mapping.WritableData())
        IpcStoreLe32(static_cast<std::uint8_t*>(area), slot);
    const int index = EventIndex(code);
    if (index >= 0)
        m_events[static_cast<std::size_t>(index)].Pulse();
}

void TestCardServer::PulseOnly(std::uint32_t code)
{
    const int index = EventIndex(code);
    if (index >= 0)
        m_events[static_cast<std::size_t>(index)].Pulse();
}

void TestCardServer::SetReaders(std::uint32_t count)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_readers = count;
}

void TestCardServer::SetCard(std::uint32_t slot, bool present)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (present)
        m_cards.insert(slot);
    else
        m_cards.erase(slot);
}

std::uint32_t TestCardServer::OpenSessions()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return static_cast<std::uint32_t>(m_sessions.size());
}

void TestCardServer::m_Call(const platform::CardServerCaller& caller, std::span<std::uint8_t> record)
{
    IpcRequest request;
    // A record that does not decode is neither logged nor answered; its bytes stay as they came.
    if (!request.Decode(record))
        return;
    Reply script;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Logged before the answer is made, since script and model both overwrite the data area in
        // place.
        m_log.push_back({request.function, request.slot, request.length, caller.connection,
                         std::vector<std::uint8_t>(request.data.begin(), request.data.end())});
        auto it = m_scripts.find(request.function);
        if (it != m_scripts.end())
            script = it->second;
    }
    // The script runs on a copy and outside the lock. It may call Answer or Log, which take m_lock
    // themselves, and std::mutex would deadlock if the same thread locked it twice.
    if (script)
        script(request);
    else
        Answer(request, caller.connection);
    request.Encode(std::span<std::uint8_t, kIpcRecordSize>(record.data(), kIpcRecordSize));
}

// Takes m_lock itself, so the caller must not hold it. Results go into the request's own area, and
// the return code is stored once at the end.
void TestCardServer::Answer(IpcRequest& request, std::uint64_t)
{
    std::lock_guard<std::mutex> lock(m_lock);
    CDataArea area(request.data);
    const std::uint32_t slot = request.slot;
    const bool slotValid = slot < m_readers;
    // With the starting values of two readers and a card in slot 0, slot 1 is valid but has no
    // card, and slot 2 is invalid.
    const bool card = slotValid && m_cards.count(slot) != 0;
    CK_RV rv = CKR_OK;
    switch (request.function) {
    case FN_INITIALIZE:
    case FN_FINALIZE:
        break;
    case FN_GETSLOTLIST:
        area.PutWord(ipc::SlotList::kCount, m_readers);
        // The count gives the full number of readers, while the ids stop at the room in the area.
        // Ids are four bytes apart, so slot 1 stands at kIds + 4.
        for (std::uint32_t i = 0; i < m_readers && i < ipc::SlotList::kMaxIds; ++i)
            area.PutWord(ipc::SlotList::kIds + 4 * i, i);
        break;
    case FN_GETSLOTINFO: {
        if (!slotValid) {
            rv = CKR_SLOT_ID_INVALID;
            break;
        }
        CK_SLOT_INFO info{};
        Pad(info.slotDescription, sizeof info.slotDescription, "Test Reader " + std::to_string(slot));
        Pad(info.manufacturerID, sizeof info.manufacturerID, "Test");
        info.flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
        info.hardwareVersion = {1, 0};
        info.firmwareVersion = {3, 2};
        ipc::EncodeSlotInfo(info, area);
        break;
    }
    case FN_GETTOKENINFO: {
        if (!card) {
            rv = CKR_TOKEN_NOT_PRESENT;
            break;
        }
        CK_TOKEN_INFO info{};
        Pad(info.label, sizeof info.label, "Test Card " + std::to_string(slot));
        Pad(info.manufacturerID, sizeof info.manufacturerID, "Test");
        Pad(info.model, sizeof info.model, "ISO");
        Pad(info.serialNumber, sizeof info.serialNumber, "0000" + std::to_string(slot));
        info.flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
        info.ulMaxSessionCount = 128;
        info.ulMaxRwSessionCount = 128;
        info.ulSessionCount = static_cast<CK_ULONG>(m_sessions.size());
        info.ulMaxPinLen = 8;
        info.ulMinPinLen = 4;
        info.ulTotalPublicMemory = info.ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
        info.ulTotalPrivateMemory = info.ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
        ipc::EncodeTokenInfo(info, area);
        break;
    }
    case FN_GETMECHANISMLIST: {
        const std::uint32_t types[] = {CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_RSA_PKCS, CKM_RSA_X_509, CKM_SHA1_RSA_PKCS};
        area.PutWord(ipc::MechanismList::kCount, 4);
        for (std::uint32_t i = 0; i < 4; ++i)
            area.PutWord(ipc::MechanismList::kTypes + 4 * i, types[i]);
        break;
    }
    case FN_GETMECHANISMINFO:
        area.PutWord(ipc::MechanismInfo::kMinKey, 512);
        area.PutWord(ipc::MechanismInfo::kMaxKey, 2048);
        area.PutWord(ipc::MechanismInfo::kFlags, CKF_HW | CKF_SIGN);
        break;
    case FN_OPENSESSION: {
        // Handles count up from 1 and closing a session does not free its number, so a stale
        // handle is not mistaken for a newer session.
        const std::uint32_t handle = m_nextSession++;
        m_sessions[handle] = false;
        area.PutWord(ipc::OpenSession::kHandle, handle);
        break;
    }
    case FN_CLOSESESSION:
        // Closing an unknown handle erases nothing and still reports CKR_OK.
        m_sessions.erase(area.Word(ipc::SessionOnly::kHandle));
        break;
    case FN_GETSESSIONINFO: {
        auto it = m_sessions.find(area.Word(ipc::SessionInfo::kHandle));
        if (it == m_sessions.end()) {
            rv = CKR_SESSION_HANDLE_INVALID;
            break;
        }
        area.PutWord(ipc::SessionInfo::kSlot, slot);
        // The login state belongs to the single session here: a login on one handle leaves the
        // state of the others unchanged.
        area.PutWord(ipc::SessionInfo::kState, it->second ? CKS_RW_USER_FUNCTIONS : CKS_RW_PUBLIC_SESSION);
        area.PutWord(ipc::SessionInfo::kFlags, CKF_SERIAL_SESSION | CKF_RW_SESSION);
        area.PutWord(ipc::SessionInfo::kDeviceError, 3);
        break;
    }
    case FN_LOGIN: {
        auto it = m_sessions.find(area.Word(ipc::Login::kHandle));
        bool ok = false;
        std::span<const std::uint8_t> pin = area.GetCounted(ipc::Login::kPinLength, ipc::Login::kPin,
                                                            ipc::Login::kPinRoom, ok);
        // The order decides which error wins: a bad handle comes before a missing card, and that
        // before a wrong PIN. A PIN field that GetCounted rejects counts as a wrong PIN.
        if (it == m_sessions.end())
            rv = CKR_SESSION_HANDLE_INVALID;
        else if (!card)
            rv = CKR_TOKEN_NOT_PRESENT;
        else if (!ok || std::string(pin.begin(), pin.end()) != m_pin)
            rv = CKR_PIN_INCORRECT;
        else
            it->second = true;
        // Wiped after the comparison, because pin is a view into this area, and on failure as well
        // as success, so the reply does not carry the PIN back.
        platform::SecureFill(area.Field(ipc::Login::kPin, ipc::Login::kPinRoom).data(), ipc::Login::kPinRoom);
        break;
    }
    case FN_LOGOUT: {
        auto it = m_sessions.find(area.Word(ipc::SessionOnly::kHandle));
        if (it != m_sessions.end())
            it->second = false;
        break;
    }
    case FN_GENERATE_RANDOM: {
        if (!card) {
            rv = CKR_TOKEN_NOT_PRESENT;
            break;
        }
        const std::uint32_t n = area.Word(ipc::Random::kLength);
        std::span<std::uint8_t> out = area.Field(ipc::Random::kBytes, ipc::Random::kRoom);
        // A fixed pattern that a test can predict: 1, 8, 15, 22 and so on, cut to a byte, so index
        // 37 gives 260 - 256 = 4. It stops at the room in the area even if more was asked for.
        for (std::uint32_t i = 0; i < n && i < out.size(); ++i)
            out[i] = static_cast<std::uint8_t>(i * 7 + 1);
        break;
    }
    case FN_FINDOBJECTS:
        area.PutWord(ipc::FindObjects::kCount, 0);
        break;
    default:
        rv = CKR_FUNCTION_NOT_SUPPORTED;
        break;
    }
    request.result = static_cast<std::uint32_t>(rv);
}

} // namespace suite::test
