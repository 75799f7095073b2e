// For tests that look at a token's objects directly (not through a session).
#pragma once

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "common/AttributeList.h"
#include "common/PkcsObject.h"
#include "pkcs11/Token.h"

// An attribute's bytes of a token object; {0xEE} for an object that is not there.
inline std::vector<std::uint8_t> Value(CToken& token, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type)
{
    CPkcsObject* object = token.GetObject(h);
    if (object == nullptr)
        return {0xEE};
    CK_ULONG n = 0;
    std::vector<std::uint8_t> out;
    if (object->GetValue(type, nullptr, &n) == CKR_OK) {
        out.resize(n);
        object->GetValue(type, out.data(), &n);
    }
    token.ReleaseObject(h);
    return out;
}

// The token's objects of a class.
inline std::vector<CK_OBJECT_HANDLE> Find(CToken& token, CK_OBJECT_CLASS objectClass)
{
    CAttributeList search;
    search.SetULong(CKA_CLASS, objectClass);
    CK_OBJECT_HANDLE handles[32];
    CK_ULONG count = 32;
    EXPECT_EQ(token.FindObjects(search, handles, &count), CKR_OK);
    return std::vector<CK_OBJECT_HANDLE>(handles, handles + count);
}
