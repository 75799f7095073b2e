#include "server/core/HandlerSC.h"

#include "common/Trace.h"
#include "server/core/ReaderDiscovery.h"
#include "server/readers/Reader.h"

namespace {
constexpr std::size_t kCommandRoom = 256;
constexpr std::size_t kResponseRoom = 256;
}

CHandlerSC::CHandlerSC(CReaderDiscovery& readers) : m_readers(readers) {}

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
    if (m_reader && rc != CKR_OK)
        return rc;
    return CKR_OK;
}

CK_RV CHandlerSC::Finalize()
{
    m_reader.reset();
    m_cardState = 0;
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

void CHandlerSC::Unlock()
{
    if (m_reader)
        m_reader->Unlock();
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
    return m_lock.Release(holder);
}

void CHandlerSC::ReleaseSuspension()
{
    std::uint64_t holder = m_lock.Holder();
    if (holder != 0)
        Continue(holder);
}

CK_RV CHandlerSC::CheckCard()
{
    if (!m_reader)
        return CKR_GENERAL_ERROR;
    bool present = m_reader->CardPresent();
    if (present && m_cardState == 0)
        m_cardState = 1;
    if (!present && m_cardState == 1)
        m_cardState = 0;
    return m_cardState == 1 ? CKR_OK : CKR_TOKEN_NOT_PRESENT;
}

void CHandlerSC::ReadCardToCache()
{
    // Nothing to read before the card can be identified.
    IdentifyCard();
}

CK_RV CHandlerSC::IdentifyCard()
{
    if (!m_reader)
        return CKR_GENERAL_ERROR;
    if (!m_reader->CardPresent())
        return CKR_TOKEN_NOT_PRESENT;
    // No card driver recognises the card: it stays unidentified.
    return CKR_TOKEN_NOT_PRESENT;
}

void CHandlerSC::ConnectionClosed(std::uint64_t connection)
{
    // Sessions are opened by identified cards only; none is kept here yet.
    (void)connection;
}

CK_RV CHandlerSC::m_CardRequest()
{
    return IdentifyCard();
}

CK_RV CHandlerSC::GetTokenInfo(std::uint8_t, CDataArea&) { return m_CardRequest(); }
CK_RV CHandlerSC::InitToken(std::uint8_t, CDataArea&) { return m_CardRequest(); }
CK_RV CHandlerSC::GetMechanismList(std::uint8_t, CDataArea&) { return m_CardRequest(); }
CK_RV CHandlerSC::GetMechanismInfo(std::uint8_t, CDataArea&) { return m_CardRequest(); }
CK_RV CHandlerSC::OpenSession(std::uint8_t, CDataArea&) { return m_CardRequest(); }
CK_RV CHandlerSC::CloseSession(std::uint8_t, CDataArea&) { return m_CardRequest(); }
CK_RV CHandlerSC::GetSessionInfo(std::uint8_t, CDataArea&) { return m_CardRequest(); }
CK_RV CHandlerSC::Login(std::uint8_t, CDataArea&) { return m_CardRequest(); }
CK_RV CHandlerSC::Logout(std::uint8_t, CDataArea&) { return m_CardRequest(); }
CK_RV CHandlerSC::InitPIN(std::uint8_t, CDataArea&) { return m_CardRequest(); }
CK_RV CHandlerSC::SetPIN(std::uint8_t, CDataArea&) { return m_CardRequest(); }
CK_RV CHandlerSC::UnblockPIN(std::uint8_t, CDataArea&) { return m_CardRequest(); }
CK_RV CHandlerSC::CreateObject(std::uint8_t, CDataArea&) { return m_CardRequest(); }
CK_RV CHandlerSC::DestroyObject(std::uint8_t, CDataArea&) { return m_CardRequest(); }
CK_RV CHandlerSC::GetAttributeValue(std::uint8_t, CDataArea&) { return m_CardRequest(); }
CK_RV CHandlerSC::SetAttributeValue(std::uint8_t, CDataArea&) { return m_CardRequest(); }
CK_RV CHandlerSC::FindObjects(std::uint8_t, CDataArea&) { return m_CardRequest(); }
CK_RV CHandlerSC::Sign(std::uint8_t, CDataArea&) { return m_CardRequest(); }
CK_RV CHandlerSC::GenerateRandom(std::uint8_t, CDataArea&) { return m_CardRequest(); }
CK_RV CHandlerSC::GenerateKeyPair(std::uint8_t, CDataArea&) { return m_CardRequest(); }

CK_RV CHandlerSC::SendCommand(std::uint8_t, CDataArea& data)
{
    // Lengths are checked against their fields before anything else.
    std::uint32_t room = 0;
    bool ok = false;
    data.GetCounted(0, 4, kCommandRoom, ok);
    if (!ok || !data.GetWord(264, room) || room > kResponseRoom)
        return CKR_ARGUMENTS_BAD;
    // No card driver: the card is not identified for this request.
    return CKR_GENERAL_ERROR;
}
