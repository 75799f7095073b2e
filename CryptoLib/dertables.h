// Short names for writing DER template tables (the X.509/PKCS directory and the
// PKCS #15 structures): I(tag, flags, sub) makes an item, END closes a
// template, and the flag and tag abbreviations keep a table's rows on one line.
// Only files that define tables include this.
#pragma once

#include <cstdint>

#include "CryptoLib/der.h"

namespace dertables {

constexpr DerTemplateItem I(std::uint32_t tag, std::uint32_t flags = 0, DerTemplateRef sub = {})
{
    return DerTemplateItem{tag, flags, sub, 0};
}
constexpr DerTemplateItem END{0, DER_END, {}, 0};

constexpr std::uint32_t SEQ = DER_SEQUENCE;
constexpr std::uint32_t SET = DER_SET;
constexpr std::uint32_t OPT = DER_OPTIONAL;
constexpr std::uint32_t SUB = DER_SUB;
constexpr std::uint32_t ARR = DER_SUB | DER_ARRAY;
constexpr std::uint32_t HDR = DER_HEADER;
constexpr std::uint32_t CHO = DER_CHOICE;
constexpr std::uint32_t CNV = DER_CONVERT;
constexpr std::uint32_t UNS = DER_UNSIGNED;
constexpr std::uint32_t EXP = DER_EXPLICIT;
constexpr std::uint32_t IMP = DER_IMPLICIT;
constexpr std::uint32_t RAW = DER_RAW;
constexpr std::uint32_t BITS = DER_NAMED_BITS;  // flag bit strings keep their unused-bit count

constexpr std::uint32_t Ctx(std::uint32_t n) { return DER_CLASS_CONTEXT | n; }
constexpr std::uint32_t CtxC(std::uint32_t n) { return DER_CLASS_CONTEXT | DER_CONSTRUCTED | n; }
constexpr std::uint32_t App(std::uint32_t n) { return DER_CLASS_APPLICATION | n; }
constexpr std::uint32_t AppC(std::uint32_t n) { return DER_CLASS_APPLICATION | DER_CONSTRUCTED | n; }

} // namespace dertables
