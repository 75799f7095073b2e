// CCardCache: file contents read from cards, kept by the request handler of a
// reader so that the same card, asked again or inserted again, is answered
// from memory.  An entry's key is (card id, item, tag): the card id is the
// card's serial number as the profile reads it, the item the file path and
// the tag the offset in the file.
//
// A serial number is whatever the card says it is, so every entry is also
// bound to the ATR of the card that was in the reader when it was stored
// (SetCardAtr): a card with another ATR and the same serial number meets
// none of the first card's entries.  Contents read with a PIN are marked and
// dropped when the card leaves the reader (RemovePinReads).
//
// No lock of its own: the handler's lock serialises every use.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <list>

#include "common/ByteBuffer.h"
#include "pkcs11.h"

struct CCardCacheEntry {
    CByteBuffer cardId;
    CByteBuffer item;
    std::uint32_t tag = 0;
    std::int64_t stored = 0; // seconds since the epoch
    CByteBuffer value;
    CByteBuffer atr;         // the card in the reader when the entry was stored
    bool readWithPin = false;
};

class CCardCache {
public:
    // Minutes an entry stays valid unless the configuration says otherwise;
    // above this value entries never expire.
    static constexpr int kDefaultValidity = 1440;

    // Validity from [Smart Card Server] "CacheValidity" of the configuration
    // file (1440 when the file, the key or a number is missing).
    CCardCache();
    ~CCardCache();
    CCardCache(const CCardCache&) = delete;
    CCardCache& operator=(const CCardCache&) = delete;

    // 0 with the value copied and *length set; 5 on a miss, with the cache off
    // or for an entry past its validity (which is removed); 0x150 with the
    // needed length when *length is too small (the entry stays).
    CK_RV Get(const CByteBuffer& cardId, const std::uint8_t* item, std::uint32_t itemLength, std::uint32_t tag,
              std::uint8_t* buffer, std::uint32_t* length);
    // Stores the value under the key, replacing an entry with the same key;
    // 5 with the cache off, for an empty item (it could never be found) or
    // when memory runs out (nothing stored).  `readWithPin`: the value was
    // read from the card with a PIN.
    CK_RV Put(const CByteBuffer& cardId, const std::uint8_t* item, std::uint32_t itemLength, std::uint32_t tag,
              const std::uint8_t* value, std::uint32_t valueLength, bool readWithPin = false);
    // Removes the first entry with the key; 0 also when there is none.
    CK_RV Remove(const CByteBuffer& cardId, const std::uint8_t* item, std::uint32_t itemLength, std::uint32_t tag);
    CK_RV Clear();
    // Removes every entry of the card id (whichever card stored it).
    CK_RV RemoveCard(const CByteBuffer& cardId);
    CK_RV RemoveCardBytes(const std::uint8_t* cardId, std::uint32_t length);
    // The current card's entries of the old id take the new id.
    CK_RV ChangeCardId(const CByteBuffer& oldId, const CByteBuffer& newId);

    // The ATR of the card now in the reader (empty: none).
    void SetCardAtr(const std::uint8_t* atr, std::uint32_t length);
    // Drops every entry that was read with a PIN.
    CK_RV RemovePinReads();

    int Validity() const { return m_validity; }
    std::size_t Count() const { return m_entries.size(); }

    // For tests: the validity in minutes and the clock (seconds since the epoch).
    void SetValidity(int minutes) { m_validity = minutes; }
    void SetClock(std::function<std::int64_t()> clock) { m_clock = std::move(clock); }

private:
    using Entries = std::list<CCardCacheEntry>;
    Entries::iterator m_Find(const CByteBuffer& cardId, const std::uint8_t* item, std::uint32_t itemLength,
                             std::uint32_t tag);
    std::int64_t m_Now() const;

    Entries m_entries;
    int m_validity = kDefaultValidity;
    CByteBuffer m_atr;
    std::function<std::int64_t()> m_clock;
};
