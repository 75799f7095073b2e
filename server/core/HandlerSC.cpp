#include "server/core/HandlerSC.h"

#include <array>
#include <memory>
#include <new>

#include "common/Trace.h"
#include "platform/SecureMemory.h"
#include "server/cards/Card.h"
#include "server/core/ReaderDiscovery.h"
#include "server/profiles/Profile.h"
#include "server/readers/Reader.h"

namespace {
// What the cache fill asks of each object: its path, identifier and label
// rooms and the largest read.
constexpr std::uint32_t kPathRoom = 16;
constexpr std::uint32_t kIdRoom = 32;
constexpr std::uint32_t kLabelRoom = 64;
constexpr std::uint32_t kReadRoom = 4096;
constexpr std::uint32_t kPrivateObject = 0x8000;
constexpr std::size_t kCommandHeaderSize = 4;
} // namespace

CHandlerSC::CHandlerSC(CReaderDiscovery& readers) : m_readers(readers), m_createProfiles(CProfile::CreateProfiles) {}

void CHandlerSC::SetProfileFactory(ProfileFactory factory)
{
    m_createProfiles = factory ? factory : CProfile::CreateProfiles;
}

CHandlerSC::~CHandlerSC()
{
    Finalize();
}

CK_RV CHandlerSC::Initialize(const std::string& name, std::uint32_t address, std::uint32_t readerIndex,
                             std::uint32_t slotsPerReader, std::uint32_t baud)
{
    if (m_reader)
        return CKR_DEVICE_ERROR;
    m_readerIndex = readerIndex;
    m_slotsPerReader = slotsPerReader;
    m_address = address;
    CK_RV rc = CKR_OK;
    m_reader = m_readers.Create(rc, name, address, baud);
    // The handle range is set whatever the reader said: the table is the
    // handler's, not the reader's.
    m_objects.Init(OBJECT_HANDLES_TOKEN_FIRST, OBJECT_HANDLES_TOKEN_LAST);
    if (m_reader && rc != CKR_OK)
        return rc;
    return CKR_OK;
}

void CHandlerSC::m_DeleteCard()
{
    m_profilePins = 0;
    m_profile.reset();
    m_card.reset();
    m_cache.SetCardAtr(nullptr, 0);
}

CK_RV CHandlerSC::Finalize()
{
    m_DeleteCard();
    m_reader.reset();
    m_cardState = 0;
    m_publicLoaded = 0;
    m_privateLoaded = 0;
    // No client is left: the next one starts from the card as it is then,
    // whatever happened to the reader meanwhile.
    m_objects.RemoveAll();
    m_sessions.CloseAll();
    m_sessions.WipeAllPins();
    m_cache.RemoveCardBytes(nullptr, 0);
    m_cache.RemovePinReads();
    return CKR_OK;
}

bool CHandlerSC::Lock(bool keep)
{
    m_lock.Lock();
    if (m_reader && !m_reader->SetKeepLocked(keep)) {
        m_lock.Unlock();
        return false;
    }
    return true;
}

bool CHandlerSC::LockFor(bool keep, std::chrono::milliseconds wait)
{
    if (!m_lock.LockFor(wait))
        return false;
    if (m_reader && !m_reader->SetKeepLocked(keep)) {
        m_lock.Unlock();
        return false;
    }
    return true;
}

void CHandlerSC::Unlock()
{
    if (m_reader)
        m_reader->Unlock();
    if (m_card)
        m_card->ReleaseCard();
    // A card that ran past the time limit of an exchange is reset: its driver,
    // profile, objects and logins are those of a card that is no longer in
    // that state, so they go as at a removal.
    if (m_reader && m_reader->TakeExchangeTimedOut()) {
        TraceLog("CHandlerSC::Unlock() The card did not answer in time; it is taken as removed\n");
        m_DropCard();
    }
    m_lock.Unlock();
}

bool CHandlerSC::Suspend(std::uint64_t holder)
{
    if (m_lock.ReservedBy(holder))
        return true;
    if (!Lock(true))
        return false;
    if (!m_lock.Reserve(holder)) {
        Unlock();
        return false;
    }
    return true;
}

bool CHandlerSC::Continue(std::uint64_t holder)
{
    if (!m_lock.ReservedBy(holder))
        return false;
    if (m_reader)
        m_reader->Unlock();
    if (m_card)
        m_card->ReleaseCard();
    return m_lock.Release(holder);
}

void CHandlerSC::ReleaseSuspension()
{
    std::uint64_t holder = m_lock.Holder();
    if (holder != 0)
        Continue(holder);
}

void CHandlerSC::m_DropCard()
{
    m_DeleteCard();
    m_cardState = 0;
    m_publicLoaded = 0;
    m_privateLoaded = 0;
    m_objects.RemoveAll();
    m_cache.RemoveCardBytes(nullptr, 0);
    m_cache.RemovePinReads();
    // Sessions stay open; their logins and the PINs cached for the card go.
    m_sessions.LogoutAll();
    m_sessions.WipeAllPins();
}

CK_RV CHandlerSC::CheckCard()
{
    if (!m_reader)
        return CKR_GENERAL_ERROR;
    bool present = m_reader->CardPresent();
    if (present && m_cardState == 0)
        m_cardState = 1;
    if (!present && m_cardState == 1)
        m_DropCard();
    return m_cardState == 1 ? CKR_OK : CKR_TOKEN_NOT_PRESENT;
}

CK_RV CHandlerSC::IdentifyCard()
{
    if (!m_reader)
        return CKR_GENERAL_ERROR;
    if (!m_reader->CardPresent())
        return CKR_TOKEN_NOT_PRESENT;
    m_DeleteCard();

    m_card.reset(CCard::IdentifyNewCard(m_reader.get()));
    if (m_card) {
        m_cache.SetCardAtr(m_card->Atr().Data(), m_card->Atr().Length());
        std::array<CProfile*, 1> made{};
        std::uint32_t count = 1;
        CK_RV rv = m_createProfiles(made.data(), &count, m_card.get());
        std::unique_ptr<CProfile> chosen(made[0]);
        if (rv == CKR_OK && chosen) {
            m_profile = std::move(chosen);
            if (m_profile->SetCache(&m_cache) == CKR_OK) {
                if (m_profile->Initialize() != CKR_OK) {
                    // The card application's profile cannot read the card:
                    // the generic profile serves it instead.
                    m_profile.reset(new (std::nothrow) CProfile(m_card.get()));
                    if (!m_profile || m_profile->SetCache(&m_cache) != CKR_OK || m_profile->Initialize() != CKR_OK)
                        m_profile.reset();
                }
                if (m_profile) {
                    m_profilePins = m_profile->GetPinCount();
                    return CKR_OK;
                }
            }
        }
    }
    m_DeleteCard();
    return CKR_TOKEN_NOT_PRESENT;
}

CK_RV CHandlerSC::m_IdentifyWhenNeeded()
{
    if (m_card && m_profile)
        return CKR_OK;
    return IdentifyCard();
}

void CHandlerSC::ReadCardToCache()
{
    std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[kReadRoom]);
    if (!buffer)
        return;
    if (m_IdentifyWhenNeeded() != CKR_OK)
        return;
    std::uint8_t path[kPathRoom], id[kIdRoom], label[kLabelRoom];

    // Certificates whole (object mode 1), then the public data objects.
    for (int kind = 0; kind < 2; ++kind) {
        std::uint8_t index = 0;
        for (;;) {
            ProfileObjectRecord record;
            record.path = path;
            record.pathLength = kPathRoom;
            record.id = id;
            record.idLength = kIdRoom;
            record.label = label;
            record.labelLength = kLabelRoom;
            CK_RV rv = kind == 0 ? m_profile->FindNextCertificate(&record, &index)
                                 : m_profile->FindNextDataObject(&record, &index);
            if (rv != CKR_OK)
                break;
            // A value that the record carries itself (kValueInPath) is not on the card.
            if (record.offset != kValueInPath && (kind == 0 || !(record.flags & kPrivateObject))) {
                std::uint32_t length = kReadRoom;
                if (record.length != 0 && record.length < kReadRoom)
                    length = record.length;
                std::uint32_t pathLength = record.pathLength < kPathRoom ? record.pathLength : kPathRoom;
                // The read fills the cache through the profile; its result does not matter here.
                m_profile->ReadFile(path, pathLength, record.offset, buffer.get(), &length, kind == 0 ? 1 : 0, 0,
                                    nullptr, 0);
            }
            // Requests waiting for the reader run between two objects.
            Unlock();
            Lock(true);
            if (!m_card || !m_profile)
                break;
        }
        if (!m_card || !m_profile)
            break;
    }
    platform::SecureFill(buffer.get(), kReadRoom);
}

void CHandlerSC::ConnectionClosed(std::uint64_t connection)
{
    // A PIN that this connection cached last may still serve another
    // connection's session logged in for the same slot and role: it passes to
    // that connection instead of being wiped, and goes when its user does.
    for (std::uint32_t h = 0; h < CSessionTable::kMaxSessions; ++h) {
        std::uint64_t owner = m_sessions.Owner(h);
        if (owner == 0 || owner == connection)
            continue;
        if (m_sessions.IsLoggedIn(h, CSessionTable::kUser) && m_sessions.PinOwner(m_sessionSlot[h]) == connection)
            m_sessions.SetPinOwner(m_sessionSlot[h], owner);
        if (m_sessions.IsLoggedIn(h, CSessionTable::kSecurityOfficer) &&
            m_sessions.PinOwner(pin_index::kSecurityOfficer) == connection)
            m_sessions.SetPinOwner(pin_index::kSecurityOfficer, owner);
    }
    m_sessions.CloseConnection(connection);
}

CK_RV CHandlerSC::SendCommand(std::uint8_t, CDataArea& data)
{
    // Every length comes from the client: each is checked against its field
    // before anything is sent or written.
    bool ok = false;
    std::span<const std::uint8_t> command = data.GetCounted(kCommandLengthOffset, kCommandOffset, kCommandRoom, ok);
    std::uint32_t timeout = 0, room = 0;
    if (!ok || !data.GetWord(kTimeoutOffset, timeout) || !data.GetWord(kResponseLengthOffset, room) ||
        room > kResponseRoom) {
        TraceLog("CHandlerSC::SendCommand() Command or response length beyond its field\n");
        return CKR_ARGUMENTS_BAD;
    }
    // A command is at least its header (CLA INS P1 P2): anything shorter is
    // no command, and some readers never come back from it.
    if (command.size() < kCommandHeaderSize) {
        TraceLog("CHandlerSC::SendCommand() Command shorter than its header\n");
        return CKR_ARGUMENTS_BAD;
    }
    // The card is not identified for a raw command.
    if (!m_card)
        return CKR_GENERAL_ERROR;

    // The command is copied out of the area first: the response shares it.
    std::array<std::uint8_t, kCommandRoom> apdu{};
    std::copy(command.begin(), command.end(), apdu.begin());
    std::array<std::uint8_t, kResponseRoom> response{};
    std::uint32_t responseLength = room;
    std::uint16_t sw = 0;
    CK_RV rv = m_card->ExchangeClientCommand(apdu.data(), static_cast<std::uint32_t>(command.size()),
                                             response.data(), &responseLength, &sw, timeout);
    platform::SecureFill(apdu.data(), apdu.size());
    if (rv != CKR_OK) {
        platform::SecureFill(response.data(), response.size());
        return rv;
    }
    if (responseLength > room)
        responseLength = room;
    data.PutWord(kResponseLengthOffset, responseLength);
    data.PutBytes(kResponseOffset, kResponseRoom, std::span<const std::uint8_t>(response.data(), responseLength));
    std::span<std::uint8_t> status = data.Field(kStatusWordOffset, 2);
    status[0] = static_cast<std::uint8_t>(sw & 0xFF);
    status[1] = static_cast<std::uint8_t>(sw >> 8);
    platform::SecureFill(response.data(), response.size());

    // The command may have changed the card: nothing read from it before stays.
    m_cache.Clear();
    m_objects.RemoveAll();
    m_publicLoaded = 0;
    m_privateLoaded = 0;
    return CKR_OK;
}
