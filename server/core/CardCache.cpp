/*
 * Keeps card file contents in one unsorted list and answers repeated reads from it. Get, Put and
 * Remove all find an entry through m_Find, which also compares the ATR last given to SetCardAtr,
 * so that call has to come before any lookup for a newly inserted card. The validity read at
 * construction decides whether the cache works at all and when Get drops an entry for its age.
 */
#include "server/core/CardCache.h"

#include <new>

#include "common/IniFile.h"

CCardCache::CCardCache()
{
    CConfigFile config;
    if (config.Open("rb") == ini::kOk) {
        int value = 0;
        // 0 switches the cache off, as Get and Put both refuse it.
        if (config.GetInt("Smart Card Server", "CacheValidity", &value) == ini::kOk)
            m_validity = value;
        config.Close();
    }
}

CCardCache::~CCardCache()
{
    Clear();
}

std::int64_t CCardCache::m_Now() const
{
    return m_clock ? m_clock() : static_cast<std::int64_t>(std::time(nullptr));
}

// Entries stored under another ATR are passed over but stay in the list. The result is an iterator
// into m_entries, so callers can erase through it.
CCardCache::Entries::iterator CCardCache::m_Find(const CByteBuffer& cardId, const std::uint8_t* item,
                                                 std::uint32_t itemLength, std::uint32_t tag)
{
    // A key without item bytes equals nothing.
    if (!item || itemLength == 0)
        return m_entries.end();
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it)
        if (it->tag == tag && it->cardId == cardId && it->item.Equals(item, itemLength) && it->atr == m_atr)
            return it;
    return m_entries.end();
}

CK_RV CCardCache::Get(const CByteBuffer& cardId, const std::uint8_t* item, std::uint32_t itemLength,
                      std::uint32_t tag, std::uint8_t* buffer, std::uint32_t* length)
{
    if (m_validity == 0 || !length)
        return CKR_GENERAL_ERROR;
    auto it = m_Find(cardId, item, itemLength, tag);
    if (it == m_entries.end())
        return CKR_GENERAL_ERROR;
    // With 1440 minutes the limit is 86400 seconds: an entry stored at 1000 is served up to 87400
    // and dropped at 87401. From 1441 minutes on, age is not looked at. The product is taken in 64
    // bits so that it cannot overflow.
    bool fresh = m_validity > kDefaultValidity ||
                 m_Now() - it->stored <= static_cast<std::int64_t>(m_validity) * 60;
    if (!fresh) {
        m_entries.erase(it);
        return CKR_GENERAL_ERROR;
    }
    // Tested before the buffer pointer, so a caller may pass a null buffer with length 0 to learn
    // the size of a non-empty value.
    if (*length < it->value.Length()) {
        *length = it->value.Length();
        return CKR_BUFFER_TOO_SMALL;
    }
    if (!buffer && it->value.Length() != 0)
        return CKR_GENERAL_ERROR;
    return it->value.CopyOut(buffer, length);
}

CK_RV CCardCache::Put(const CByteBuffer& cardId, const std::uint8_t* item, std::uint32_t itemLength,
                      std::uint32_t tag, const std::uint8_t* value, std::uint32_t valueLength, bool readWithPin)
{
    if (m_validity == 0 || !item || itemLength == 0 || (!value && valueLength != 0))
        return CKR_GENERAL_ERROR;
    // The old entry goes before the new one is built, so a failed store leaves a miss and not the
    // former contents.
    auto old = m_Find(cardId, item, itemLength, tag);
    if (old != m_entries.end())
        m_entries.erase(old);
    try {
        CCardCacheEntry entry;
        if (entry.cardId.AssignBuffer(cardId) != CKR_OK || entry.item.Assign(item, itemLength) != CKR_OK ||
            entry.value.Assign(value, valueLength) != CKR_OK || entry.atr.AssignBuffer(m_atr) != CKR_OK)
            return CKR_GENERAL_ERROR;
        entry.tag = tag;
        entry.stored = m_Now();
        entry.readWithPin = readWithPin;
        m_entries.push_back(std::move(entry));
    } catch (const std::bad_alloc&) {
        return CKR_GENERAL_ERROR;
    }
    return CKR_OK;
}

CK_RV CCardCache::Remove(const CByteBuffer& cardId, const std::uint8_t* item, std::uint32_t itemLength,
                         std::uint32_t tag)
{
    auto it = m_Find(cardId, item, itemLength, tag);
    if (it != m_entries.end())
        m_entries.erase(it);
    return CKR_OK;
}

CK_RV CCardCache::Clear()
{
    m_entries.clear();
    return CKR_OK;
}

CK_RV CCardCache::RemoveCard(const CByteBuffer& cardId)
{
    m_entries.remove_if([&cardId](const CCardCacheEntry& e) { return e.cardId == cardId; });
    return CKR_OK;
}

CK_RV CCardCache::RemoveCardBytes(const std::uint8_t* cardId, std::uint32_t length)
{
    if (length != 0 && !cardId)
        return CKR_OK;
    m_entries.remove_if([&](const CCardCacheEntry& e) { return e.cardId.Equals(cardId, length); });
    return CKR_OK;
}

CK_RV CCardCache::ChangeCardId(const CByteBuffer& oldId, const CByteBuffer& newId)
{
    // Only the id changes: the entries keep their storing time and PIN mark, and so expire as
    // before.
    for (CCardCacheEntry& e : m_entries)
        if (e.cardId == oldId && e.atr == m_atr)
            e.cardId.AssignBuffer(newId);
    return CKR_OK;
}

// Nothing is removed here. Entries of the previous card are merely out of reach until its ATR is
// set again.
void CCardCache::SetCardAtr(const std::uint8_t* atr, std::uint32_t length)
{
    if (!atr || length == 0)
        m_atr.Clear();
    else
        m_atr.Assign(atr, length);
}

CK_RV CCardCache::RemovePinReads()
{
    m_entries.remove_if([](const CCardCacheEntry& e) { return e.readWithPin; });
    return CKR_OK;
}
