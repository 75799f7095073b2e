// Card identification helpers (CCard::IdentifyNewCard is declared in Card.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "server/cards/Card.h"

// True when the pattern and the ATR text agree at every position where both
// characters are hexadecimal digits (a-f read as A-F); any other character
// agrees with anything.
bool MatchAtr(const char* pattern, const char* atrText, size_t length);

// The card type that the built-in ATR rules give for the ATR bytes (0: generic ISO).
std::uint32_t BuiltInCardType(const std::uint8_t* atr, size_t n);
