// A PSE file token in a slot of the running library, on a scratch copy of a
// fixture file, with helpers to log in, find objects and read attributes
// through the exports.
#pragma once

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkcs11.h"
#include "pkcs11/CryptoBox.h"
#include "pkcs11/Entry.h"
#include "tests/support/TestSupport.h"

namespace psetest {

inline constexpr CK_SLOT_ID kSlot = 7;
inline constexpr CK_SLOT_ID kSecondSlot = 8;
inline constexpr char kPin[] = "1234";

using Bytes = std::vector<unsigned char>;

inline Bytes ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

inline void WriteFile(const std::string& path, const Bytes& data)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// The library reads a configuration file of the test program's own: no
// setting of the machine changes what the token does.
inline void UseOwnConfiguration()
{
    static const std::string path = suite::test::ScratchDir("pkcs11_pse_config") + "/velquist.ini";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "[PKCS11]\r\n";
    // putenv keeps the text: it lives as long as the process.
    static std::string setting = "VELQUISTONDRELCONFIG=" + path;
    putenv(setting.data());
}

class PseTokenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = suite::test::ScratchDir("pkcs11_pse_token");
        UseOwnConfiguration();
        path = dir + "/alice.pse";
        std::filesystem::copy_file(suite::test::FixturePath("pse/golden_1234.pse"), path,
                                   std::filesystem::copy_options::overwrite_existing);
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    }
    void TearDown() override { C_Finalize(nullptr); }

    // Puts a token on the file into the slot and opens a read/write session.
    CK_SESSION_HANDLE Open(CK_SLOT_ID slot = kSlot)
    {
        if (!LibraryObject()->HasSlot(slot)) {
            EXPECT_EQ(LibraryObject()->AddToken(slot, "alice", path.c_str()), CKR_OK);
        }
        CK_SESSION_HANDLE session = 0;
        EXPECT_EQ(C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
        return session;
    }
    static CK_RV Login(CK_SESSION_HANDLE session, const std::string& pin = kPin)
    {
        return C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())), pin.size());
    }

    static std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE session, std::vector<CK_ATTRIBUTE> t = {})
    {
        std::vector<CK_OBJECT_HANDLE> all;
        EXPECT_EQ(C_FindObjectsInit(session, t.data(), t.size()), CKR_OK);
        CK_OBJECT_HANDLE chunk[16];
        for (;;) {
            CK_ULONG count = 0;
            EXPECT_EQ(C_FindObjects(session, chunk, 16, &count), CKR_OK);
            if (count == 0)
                break;
            all.insert(all.end(), chunk, chunk + count);
        }
        EXPECT_EQ(C_FindObjectsFinal(session), CKR_OK);
        return all;
    }
    static std::vector<CK_OBJECT_HANDLE> FindClass(CK_SESSION_HANDLE session, CK_OBJECT_CLASS c)
    {
        return Find(session, {{CKA_CLASS, &c, sizeof c}});
    }
    static Bytes Attribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type)
    {
        CK_ATTRIBUTE a{type, nullptr, 0};
        if (C_GetAttributeValue(session, object, &a, 1) != CKR_OK)
            return {};
        Bytes value(a.ulValueLen);
        a.pValue = value.data();
        EXPECT_EQ(C_GetAttributeValue(session, object, &a, 1), CKR_OK);
        return value;
    }
    static std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

    // SHA1_RSA_PKCS signature with the private key, verified with the public key
    // of the same CKA_ID by the library's own RSA.
    static Bytes Sign(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, const std::string& data)
    {
        CK_MECHANISM m{CKM_SHA1_RSA_PKCS, nullptr, 0};
        EXPECT_EQ(C_SignInit(session, &m, key), CKR_OK);
        Bytes signature(1024);
        CK_ULONG length = signature.size();
        EXPECT_EQ(C_Sign(session, reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(data.data())), data.size(),
                         signature.data(), &length),
                  CKR_OK);
        signature.resize(length);
        return signature;
    }
    static CK_RV Verify(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, const std::string& data, Bytes signature)
    {
        CK_MECHANISM m{CKM_SHA1_RSA_PKCS, nullptr, 0};
        CK_RV rv = C_VerifyInit(session, &m, key);
        if (rv != CKR_OK)
            return rv;
        return C_Verify(session, reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(data.data())), data.size(),
                        signature.data(), signature.size());
    }
    // The one object of a class with the identifier, or 0.
    static CK_OBJECT_HANDLE ById(CK_SESSION_HANDLE session, CK_OBJECT_CLASS c, const Bytes& id)
    {
        auto found =
            Find(session, {{CKA_CLASS, &c, sizeof c}, {CKA_ID, const_cast<unsigned char*>(id.data()), id.size()}});
        EXPECT_LE(found.size(), 1u);
        return found.empty() ? 0 : found[0];
    }

    std::string dir, path;
};

} // namespace psetest
