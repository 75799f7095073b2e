// ASN.1 UTCTime and GeneralizedTime texts of a time value.
//
// Universal time unless the environment variable ZQ_TZ equals "LOCAL" (read
// once, at the first call): then UTCTime texts carry the local time and its
// offset from universal time. GeneralizedTime is always universal time.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int kUtcTimeTag = 23;          // UTCTime
inline constexpr int kGeneralizedTimeTag = 24;  // GeneralizedTime
inline constexpr int kUtcTimeBufferTooSmall = -3;
inline constexpr int kUtcTimeBadType = -1;
// Times from here on are absolute seconds since 1970 (1990-01-01 00:00:00 UTC);
// smaller values, negative ones included, are offsets from now.
inline constexpr std::int32_t kUtcTimeAbsoluteFrom = 631152000;

// Writes the text and its terminating zero into `buffer`; returns the text's
// length, kUtcTimeBufferTooSmall when `bufferLength` cannot hold it, or
// kUtcTimeBadType for a type other than 23 or 24.
int utcTimeFormat(char* buffer, std::size_t bufferLength, std::int32_t time, int type);
