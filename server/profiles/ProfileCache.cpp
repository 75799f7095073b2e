// The profile's road to the request handler's card-data cache.
#include "server/core/CardCache.h"
#include "server/profiles/Profile.h"

// Entries are looked up under m_serialNumber, so whatever identity the profile holds at the time
// of the call decides which card's data is found. Without a cache this is an error, while the
// three methods below do nothing.
CK_RV CProfile::CacheGet(const std::uint8_t* item, std::uint32_t itemLength, std::uint32_t tag, std::uint8_t* out,
                         std::uint32_t* length)
{
    if (m_cache == nullptr)
        return CKR_GENERAL_ERROR;
    return m_cache->Get(m_serialNumber, item, itemLength, tag, out, length);
}

void CProfile::CachePut(const std::uint8_t* item, std::uint32_t itemLength, std::uint32_t tag,
                        const std::uint8_t* value, std::uint32_t length, bool readWithPin)
{
    if (m_cache != nullptr)
        (void)m_cache->Put(m_serialNumber, item, itemLength, tag, value, length, readWithPin);
}

void CProfile::m_CacheRemove(const std::uint8_t* item, std::uint32_t itemLength, std::uint32_t tag)
{
    if (m_cache != nullptr)
        (void)m_cache->Remove(m_serialNumber, item, itemLength, tag);
}

// Both ids come from the caller and m_serialNumber is neither read nor changed here.
void CProfile::CacheChangeCardId(const CByteBuffer& oldId, const CByteBuffer& newId)
{
    if (m_cache != nullptr)
        (void)m_cache->ChangeCardId(oldId, newId);
}
