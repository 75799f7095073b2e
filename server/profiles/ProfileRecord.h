// Filling the enumeration record of a profile from built-in values: the
// profiles whose card layout is fixed (fixed layout, GalactIC, Signtrust and
// HypoVereinsbank, GSM SIM) describe their objects as table rows.
#pragma once

#include <cstdint>
#include <cstring>

#include "server/profiles/Profile.h"

namespace profile_record {

// One built-in object: its path, id (none: length 0), label and flags.
struct Row {
    std::uint8_t path[8];
    std::uint8_t pathLength;
    std::uint8_t id[2];
    std::uint8_t idLength;
    const char* label;
    std::uint32_t flags;
};

// Copies n bytes into a record field of room *length: CKR_BUFFER_TOO_SMALL
// (the length unchanged) when they do not fit.
inline CK_RV Put(std::uint8_t* field, std::uint32_t* length, const void* bytes, std::uint32_t n)
{
    if (n > *length || (n > 0 && field == nullptr))
        return CKR_BUFFER_TOO_SMALL;
    if (n > 0)
        std::memcpy(field, bytes, n);
    *length = n;
    return CKR_OK;
}

// The row into the record, with offset and length 0.
inline CK_RV Fill(ProfileObjectRecord* record, const std::uint8_t* path, std::uint32_t pathLength,
                  const std::uint8_t* id, std::uint32_t idLength, const char* label, std::uint32_t flags)
{
    if (record == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Checked before anything is written, so that a short field changes nothing.
    const std::uint32_t labelLength = static_cast<std::uint32_t>(std::strlen(label));
    if (pathLength > record->pathLength || idLength > record->idLength || labelLength > record->labelLength)
        return CKR_BUFFER_TOO_SMALL;
    CK_RV rv = Put(record->path, &record->pathLength, path, pathLength);
    if (rv == CKR_OK)
        rv = Put(record->id, &record->idLength, id, idLength);
    if (rv == CKR_OK)
        rv = Put(record->label, &record->labelLength, label, labelLength);
    if (rv != CKR_OK)
        return rv;
    record->offset = 0;
    record->length = 0;
    record->flags = flags;
    return CKR_OK;
}

inline CK_RV Fill(ProfileObjectRecord* record, const Row& row)
{
    return Fill(record, row.path, row.pathLength, row.id, row.idLength, row.label, row.flags);
}

// The row of the cursor, the cursor advanced; past the table CKR_DEVICE_ERROR.
template <std::size_t N>
CK_RV Next(ProfileObjectRecord* record, std::uint8_t* cursor, const Row (&rows)[N], std::uint32_t extraFlags = 0)
{
    if (cursor == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (*cursor >= N)
        return CKR_DEVICE_ERROR;
    CK_RV rv = Fill(record, rows[*cursor]);
    if (rv != CKR_OK)
        return rv;
    record->flags |= extraFlags;
    ++*cursor;
    return CKR_OK;
}

} // namespace profile_record
