// A token and an engine for the library's unit tests: both answer the codes a
// test injects, so every export's mappings and return-code list can be driven.
#pragma once

#include <cstring>
#include <memory>

#include "common/ByteBuffer.h"
#include "pkcs11.h"
#include "pkcs11/CryptoBox.h"
#include "pkcs11/Engine.h"
#include "pkcs11/Entry.h"
#include "pkcs11/Harnic.h"
#include "pkcs11/Session.h"
#include "pkcs11/Slot.h"
#include "pkcs11/Token.h"

// The mechanism the test token offers.
inline constexpr CK_MECHANISM_TYPE kTestMechanism = CKM_VENDOR_DEFINED + 0x77;

// What the test token and engine answer.  CKR_OK everywhere by default.
struct TestBehaviour {
    // Overrides that call CToken first return this only when the base has succeeded, so an error
    // from the base wins over the injected one.
    CK_RV token = CKR_OK;      // token operations (info, login, PINs, random, sessions)
    // Kept apart from `engine`, so a test can let the init pass and fail only the call after it.
    CK_RV engineInit = CKR_OK; // CEngine::InitOperation
    // CKR_BUFFER_TOO_SMALL is special here: Produce() then also reports outputLength as the length
    // needed.
    CK_RV engine = CKR_OK;     // every other engine operation
    std::uint32_t outputLength = 16;
    // Read on each IsPresent() call, so a test can pull the token out midway.
    bool tokenPresent = true;
    // Read once, in CTestToken::Init; setting it after PlantTestSlot() has no effect on the token
    // flags.
    bool writeProtected = false;
    // Counts only engines made for kTestMechanism; a refused mechanism leaves it unchanged.
    int engineCount = 0; // engines made so far
};

// Holds the test's TestBehaviour by reference, so codes changed between two calls take effect at
// once. The behaviour object must outlive every engine and token built on it.
class CTestEngine : public CEngine {
public:
    CTestEngine(CSession* session, CK_MECHANISM_TYPE mechanism, TestBehaviour& behaviour)
        : CEngine(session, mechanism), m_b(behaviour)
    {
    }

    CK_RV InitOperation(CK_ULONG operation, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) override
    {
        // The base runs first, so its own refusal reaches the caller unchanged and engineInit only
        // replaces a success.
        const CK_RV rv = CEngine::InitOperation(operation, mechanism, key);
        return rv != CKR_OK ? rv : m_b.engineInit;
    }
    CK_RV GetOperationState(CByteBuffer& out) override { return Produce(out); }
    CK_RV SetOperationState(CByteBuffer&, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) override
    {
        // The saved state is not looked at: a digest counts as active whatever was passed in, and
        // also when an error is injected.
        m_activeOperation = kOperationDigest;
        return m_b.engine;
    }
    CK_RV Encrypt(CByteBuffer&, CByteBuffer& out) override { return Produce(out); }
    CK_RV EncryptUpdate(CByteBuffer&, CByteBuffer& out) override { return Produce(out); }
    CK_RV EncryptFinal(CByteBuffer& out) override { return Produce(out); }
    CK_RV Decrypt(CByteBuffer&, CByteBuffer& out) override { return Produce(out); }
    CK_RV DecryptUpdate(CByteBuffer&, CByteBuffer& out) override { return Produce(out); }
    CK_RV DecryptFinal(CByteBuffer& out) override { return Produce(out); }
    CK_RV Digest(CByteBuffer&, CByteBuffer& out) override { return Produce(out); }
    // Calls without an output buffer hand back the injected code directly; there is no length to
    // report, even for CKR_BUFFER_TOO_SMALL.
    CK_RV DigestUpdate(CByteBuffer&) override { return m_b.engine; }
    CK_RV DigestKey(CK_OBJECT_HANDLE) override { return m_b.engine; }
    CK_RV DigestFinal(CByteBuffer& out) override { return Produce(out); }
    CK_RV Sign(CByteBuffer&, CByteBuffer& out) override { return Produce(out); }
    CK_RV Verify(CByteBuffer&, CByteBuffer&) override { return m_b.engine; }
    CK_RV SignRecover(CByteBuffer&, CByteBuffer& out) override { return Produce(out); }
    CK_RV VerifyRecover(CByteBuffer&, CByteBuffer& out) override { return Produce(out); }
    CK_RV CreateKey(CAttributeList&, CK_OBJECT_HANDLE_PTR key) override
    {
        *key = 0x10001;
        return m_b.engine;
    }
    // Both handles are written before the code is returned, also on an injected error. They
    // differ, so a mix-up of public and private would show.
    CK_RV CreateKeyPair(CAttributeList&, CAttributeList&, CK_OBJECT_HANDLE_PTR pub, CK_OBJECT_HANDLE_PTR priv) override
    {
        *pub = 0x10001;
        *priv = 0x10002;
        return m_b.engine;
    }
    CK_RV WrapKey(CK_OBJECT_HANDLE, CK_OBJECT_HANDLE, CByteBuffer& out) override { return Produce(out); }
    CK_RV UnwrapKey(CAttributeList&, CK_OBJECT_HANDLE_PTR key, CK_OBJECT_HANDLE, CByteBuffer&) override
    {
        *key = 0x10003;
        return m_b.engine;
    }

private:
    // An output of the configured length (bytes 0xA5), or the length needed
    // when the caller's room is smaller; the injected code otherwise.
    CK_RV Produce(CByteBuffer& out)
    {
        // Any other injected error leaves `out` untouched, both length and bytes.
        if (m_b.engine != CKR_OK && m_b.engine != CKR_BUFFER_TOO_SMALL)
            return m_b.engine;
        // On entry Length() is the caller's room, on return the length needed. With outputLength
        // 16 and room for 10, the length becomes 16 and no byte is written. An injected
        // CKR_BUFFER_TOO_SMALL takes this path even when the room would do.
        if (m_b.engine == CKR_BUFFER_TOO_SMALL || out.Length() < m_b.outputLength) {
            out.SetLength(m_b.outputLength);
            return CKR_BUFFER_TOO_SMALL;
        }
        // Room for 32 shrinks to 16 here, so the caller learns the true output length.
        out.SetLength(m_b.outputLength);
        std::memset(out.Data(), 0xA5, m_b.outputLength);
        return CKR_OK;
    }
    TestBehaviour& m_b;
};

// Sessions, mechanism list and token info come from the real CToken; the overrides add the
// injected code on top, or replace operations that would need a device.
class CTestToken : public CToken {
public:
    explicit CTestToken(TestBehaviour& behaviour) : m_b(behaviour)
    {
        SetText(m_info.label, sizeof(m_info.label), "Test Token");
        SetText(m_info.manufacturerID, sizeof(m_info.manufacturerID), "Tests");
        SetText(m_info.model, sizeof(m_info.model), "Unit");
        SetText(m_info.serialNumber, sizeof(m_info.serialNumber), "1");
        m_info.flags = CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED;
        // The two PINs Login() accepts sit exactly on these limits: four characters and eight.
        m_info.ulMinPinLen = 4;
        m_info.ulMaxPinLen = 8;
    }
    CK_RV Init(CK_SLOT_ID slotId) override
    {
        const CK_RV rv = CToken::Init(slotId);
        AddMechanism(kTestMechanism, {1, 2, CKF_ENCRYPT | CKF_SIGN});
        AddMechanism(CKM_SHA_1, {0, 0, CKF_DIGEST});
        // A second entry for a type already added, with sizes 3 to 4 instead of 1 to 2 and digest
        // instead of encrypt and sign, so CToken meets a duplicate.
        AddMechanism(kTestMechanism, {3, 4, CKF_DIGEST});
        if (m_b.writeProtected)
            m_info.flags |= CKF_WRITE_PROTECTED;
        return rv;
    }
    CK_RV GetInfo(CK_TOKEN_INFO* info) override
    {
        const CK_RV rv = CToken::GetInfo(info);
        return rv != CKR_OK ? rv : m_b.token;
    }
    CK_RV MechanismList(CK_MECHANISM_TYPE_PTR types, CK_ULONG_PTR count) override
    {
        const CK_RV rv = CToken::MechanismList(types, count);
        return rv != CKR_OK ? rv : m_b.token;
    }
    CK_RV MechanismInfo(CK_MECHANISM_INFO* info, CK_MECHANISM_TYPE type) override
    {
        const CK_RV rv = CToken::MechanismInfo(info, type);
        return rv != CKR_OK ? rv : m_b.token;
    }
    // Label and PIN are ignored, so the token info stays as the constructor set it.
    CK_RV InitToken(CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR) override { return m_b.token; }
    std::unique_ptr<CEngine> NewEngine(CK_MECHANISM_TYPE mechanism, CSession* session) override
    {
        // CKM_SHA_1 is in the list Init() builds but gets no engine here.
        if (mechanism != kTestMechanism)
            return nullptr;
        ++m_b.engineCount;
        return std::make_unique<CTestEngine>(session, mechanism, m_b);
    }
    // PIN "1234" for the user, "87654321" for the security officer.
    CK_RV Login(CK_USER_TYPE user, const CByteBuffer& pin) override
    {
        CK_RV rv = CToken::Login(user, pin);
        if (rv != CKR_OK)
            return rv;
        // The injected code comes before the PIN comparison, so a wrong PIN is reported as
        // CKR_PIN_INCORRECT only while `token` is CKR_OK.
        if (m_b.token != CKR_OK)
            return m_b.token;
        // Every user type other than CKU_SO is held against the user PIN.
        const char* expected = user == CKU_SO ? "87654321" : "1234";
        return pin.Equals(expected, static_cast<std::uint32_t>(std::strlen(expected))) ? CKR_OK : CKR_PIN_INCORRECT;
    }
    CK_RV Logout() override
    {
        const CK_RV rv = m_b.token;
        // On an injected failure the base is not called, so its login state stays as it was.
        if (rv == CKR_OK)
            CToken::Logout();
        return rv;
    }
    CK_RV InitPIN(const CByteBuffer&) override { return m_b.token; }
    CK_RV SetPIN(const CByteBuffer& oldPin, const CByteBuffer& newPin) override
    {
        // The base may refuse first. A success does not change what Login() accepts, since its
        // PINs are literals.
        const CK_RV rv = CToken::SetPIN(oldPin, newPin);
        return rv != CKR_OK ? rv : m_b.token;
    }
    CK_RV UnblockPIN(const CByteBuffer&, const CByteBuffer&) override { return m_b.token; }
    bool SOLoginSupported() override { return true; }
    CK_RV AddSession(CK_NOTIFY notify, CK_VOID_PTR app, CK_SESSION_HANDLE* handle, CK_FLAGS flags) override
    {
        const CK_RV rv = CToken::AddSession(notify, app, handle, flags);
        if (rv != CKR_OK)
            return rv;
        if (m_b.token != CKR_OK) {
            // The base has already opened the session; taking it back keeps a failed open from
            // leaving one behind.
            CToken::RemoveSession(notify, *handle, flags);
            return m_b.token;
        }
        return CKR_OK;
    }
    bool IsPresent() override { return m_b.tokenPresent; }
    CK_RV TokenSeedRandom(const CByteBuffer&) override { return m_b.token; }
    CK_RV TokenGenerateRandom(CByteBuffer& out) override
    {
        // An empty buffer may have no storage, and memset must not get a null pointer even for
        // zero bytes. The fill also happens when an error is returned.
        if (out.Length() != 0)
            std::memset(out.Data(), 0x5A, out.Length());
        return m_b.token;
    }
    CK_RV FindObjects(CAttributeList& t, CK_OBJECT_HANDLE_PTR handles, CK_ULONG_PTR count) override
    {
        const CK_RV rv = CToken::FindObjects(t, handles, count);
        return rv != CKR_OK ? rv : m_b.token;
    }
    CK_ULONG GetDeviceError() override { return 0; }
    // Token objects of the test token exist only as far as the injected code says.
    CK_RV GetAttributeValue(CK_OBJECT_HANDLE, CAttributeList&, bool) override { return m_b.token; }
    CK_RV SetAttributeValue(CK_OBJECT_HANDLE, CAttributeList&) override { return m_b.token; }
    // This override hides the base's other Create overloads; the using declaration below makes
    // them callable again, and likewise for GetAttributeValue.
    CK_RV Create(CK_OBJECT_HANDLE_PTR handle, CAttributeList&) override
    {
        *handle = 0x10001;
        return m_b.token;
    }
    using CToken::Create;
    using CToken::GetAttributeValue;

private:
    TestBehaviour& m_b;
};

// Puts a test token into a new slot of the running library.
inline void PlantTestSlot(CK_SLOT_ID slotId, TestBehaviour& behaviour, CK_FLAGS slotFlags = 0)
{
    auto token = std::make_unique<CTestToken>(behaviour);
    token->Init(slotId);
    CK_SLOT_INFO info{};
    // PKCS#11 text fields are padded with blanks and have no terminating zero.
    std::memset(info.slotDescription, ' ', sizeof(info.slotDescription));
    std::memset(info.manufacturerID, ' ', sizeof(info.manufacturerID));
    // The slot's flag is fixed here and does not follow tokenPresent, which only IsPresent()
    // reports.
    info.flags = CKF_TOKEN_PRESENT | slotFlags;
    auto slot = std::make_shared<CSlot>();
    // release() ends the unique_ptr's ownership, so `token` must not be used after this call.
    slot->Init(slotId, token.release(), info);
    LibraryObject()->AddSlot(std::move(slot));
}

// A blank-padded PKCS#11 text field as a string.
template <std::size_t N>
std::string Field(const CK_UTF8CHAR (&field)[N])
{
    // Takes all N characters because there is no terminator to stop at; trailing blanks stay, so
    // compare with Padded().
    return std::string(reinterpret_cast<const char*>(field), N);
}

// Padded("Tests", 32) is the word and 27 blanks; a text longer than the width is cut.
inline std::string Padded(const char* text, std::size_t width)
{
    std::string s(text);
    s.resize(width, ' ');
    return s;
}
