// The per-reader request handler: owns the row's reader, serialises the
// requests to it with the request lock, checks for the card for the
// supervisor and answers the token requests.  Card identification needs the
// card drivers and profiles; until a card can be identified every request
// that needs the card answers as for an unidentified card (0xE0), and
// FN_SENDCOMMAND without a card driver answers 5.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pkcs11.h"
#include "server/core/DataArea.h"
#include "server/core/RequestLock.h"

class CReader;
class CReaderDiscovery;

class CHandlerSC {
public:
    explicit CHandlerSC(CReaderDiscovery& readers);
    ~CHandlerSC();
    CHandlerSC(const CHandlerSC&) = delete;
    CHandlerSC& operator=(const CHandlerSC&) = delete;

    CK_RV Initialize(const std::string& name, std::uint32_t address, std::uint32_t readerIndex,
                     std::uint32_t slotsPerReader, std::uint32_t baud);
    CK_RV Finalize();

    bool Lock(bool keep);
    void Unlock();
    // FN_SUSPEND: takes the lock (waiting for the request in progress) and
    // keeps it, with the reader held, for `holder` after the call returns.
    bool Suspend(std::uint64_t holder);
    // FN_CONTINUE or the holder gone: releases what Suspend kept.
    bool Continue(std::uint64_t holder);
    bool SuspendedBy(std::uint64_t holder) const { return m_lock.ReservedBy(holder); }
    bool Suspended() const { return m_lock.Reserved(); }
    // Ends a suspension whoever holds it (the last client finalised, or shutdown).
    void ReleaseSuspension();

    CK_RV CheckCard();
    void ReadCardToCache();
    CK_RV IdentifyCard();
    // Application slots of the identified card's profile; 0 without a profile.
    std::uint32_t ProfilePinCount() const { return 0; }

    // The connection whose request runs now (set under the lock by the dispatcher).
    void SetCaller(std::uint64_t connection) { m_caller = connection; }
    // A client connection ended: its sessions are closed and their PINs wiped.
    void ConnectionClosed(std::uint64_t connection);

    CK_RV GetTokenInfo(std::uint8_t slotBit, CDataArea& data);
    CK_RV InitToken(std::uint8_t slotBit, CDataArea& data);
    CK_RV GetMechanismList(std::uint8_t slotBit, CDataArea& data);
    CK_RV GetMechanismInfo(std::uint8_t slotBit, CDataArea& data);
    CK_RV OpenSession(std::uint8_t slotBit, CDataArea& data);
    CK_RV CloseSession(std::uint8_t slotBit, CDataArea& data);
    CK_RV GetSessionInfo(std::uint8_t slotBit, CDataArea& data);
    CK_RV Login(std::uint8_t slotBit, CDataArea& data);
    CK_RV Logout(std::uint8_t slotBit, CDataArea& data);
    CK_RV InitPIN(std::uint8_t slotBit, CDataArea& data);
    CK_RV SetPIN(std::uint8_t slotBit, CDataArea& data);
    CK_RV UnblockPIN(std::uint8_t slotBit, CDataArea& data);
    CK_RV CreateObject(std::uint8_t slotBit, CDataArea& data);
    CK_RV DestroyObject(std::uint8_t slotBit, CDataArea& data);
    CK_RV GetAttributeValue(std::uint8_t slotBit, CDataArea& data);
    CK_RV SetAttributeValue(std::uint8_t slotBit, CDataArea& data);
    CK_RV FindObjects(std::uint8_t slotBit, CDataArea& data);
    CK_RV Sign(std::uint8_t slotBit, CDataArea& data);
    CK_RV GenerateRandom(std::uint8_t slotBit, CDataArea& data);
    CK_RV GenerateKeyPair(std::uint8_t slotBit, CDataArea& data);
    CK_RV SendCommand(std::uint8_t slotBit, CDataArea& data);

private:
    CK_RV m_CardRequest();

    CReaderDiscovery& m_readers;
    std::unique_ptr<CReader> m_reader;
    std::uint32_t m_address = 0xFFFF;
    std::uint32_t m_readerIndex = 0xFFFFFFFF;
    std::uint32_t m_slotsPerReader = 1;
    CRequestLock m_lock;
    std::uint8_t m_cardState = 0;
    std::uint64_t m_caller = 0;
};
