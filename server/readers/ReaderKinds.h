// Constructors of the reader kinds, as CReader::Create calls them.  Each kind
// that this build has defines its own in its source file; a kind not built
// here answers rc 0x30 and no reader (ReaderKindsMissing.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "pkcs11.h"
#include "server/readers/Reader.h"

// A PC/SC reader found by its name; address 16 + row.
std::unique_ptr<CReader> NewReaderPCSC(CK_RV& rc, std::string_view name, ReaderAddress address);
// A CT-API terminal; `terminal` is the address less 32 (port + (ICC - 1) x 0x10000).
std::unique_ptr<CReader> NewReaderCTAPI(CK_RV& rc, ReaderAddress terminal, std::uint32_t baud,
                                        std::string_view name);
// A De La Rue reader on COM port `port`; `type` from the name table, or
// Unknown when the reader's own answer decides it.
std::unique_ptr<CReader> NewReaderDeLaRue(CK_RV& rc, ReaderAddress port, std::uint32_t baud, ReaderType type);
// An ActivCard reader on COM port `port`.
std::unique_ptr<CReader> NewReaderActivCard(CK_RV& rc, ReaderAddress port, std::uint32_t baud,
                                            std::string_view name);
