/*
 * Pairs each software mechanism with its key sizes, flags and a factory function in one constant
 * table, and builds engines from it. A caller looks up a row by mechanism type with FindMechanism
 * and hands it to MakeEngine, which calls the row's factory with the row's own type and mode.
 * Nothing here changes after compilation, so pointers and spans into the table stay valid for the
 * whole run and need no lock.
 */
#include "pkcs11/Mechanisms.h"

#include <new>

#include "pkcs11/EngineCiphers.h"
#include "pkcs11/EngineDSA.h"
#include "pkcs11/EngineHash.h"
#include "pkcs11/EngineRSA.h"

namespace {

// For engines whose constructor takes no mode. The unnamed third parameter only keeps the
// signature equal to MechanismRow::make; rows using this factory carry 0 there.
template <class Engine>
CEngine* Make(CSession* session, CK_MECHANISM_TYPE type, CK_ULONG)
{
    // The nothrow form turns an allocation failure into a null pointer instead of std::bad_alloc.
    return new (std::nothrow) Engine(session, type);
}

// Lets one engine class serve several rows: CKM_DES_CBC and CKM_DES_CBC_PAD both build CEngineDES,
// with kModeCbc and with kModeCbc | kModePad.
template <class Engine>
CEngine* MakeWithMode(CSession* session, CK_MECHANISM_TYPE type, CK_ULONG mode)
{
    return new (std::nothrow) Engine(session, type, mode);
}

} // namespace

std::span<const MechanismRow> SoftwareMechanisms()
{
    // The hashing RSA signatures sign and verify only.  The HMAC mechanisms
    // admit keys up to 65535 bytes in the list; the engine itself reads at
    // most 2048.
    static constexpr CK_MECHANISM_INFO kRsa = CEngineRSA::GetMechanismInfo();
    // Takes the key range from kRsa but replaces its flags, so a change to the RSA limits reaches
    // these rows as well.
    static constexpr CK_MECHANISM_INFO kHashingRsa{kRsa.ulMinKeySize, kRsa.ulMaxKeySize, CKF_SIGN | CKF_VERIFY};
    static constexpr CK_MECHANISM_INFO kHash = CEngineHash::GetMechanismInfo();
    static constexpr CK_MECHANISM_INFO kHmac{0, 65535, CKF_SIGN | CKF_VERIFY};
    // Types must stay unique: FindMechanism stops at the first match, so a second row of the same
    // type would be listed but not found. The hash and HMAC rows share an engine and differ in the
    // type passed to it.
    static constexpr MechanismRow kRows[] = {
        {CKM_RSA_PKCS_KEY_PAIR_GEN, CEngineRSAKeyGen::GetMechanismInfo(), Make<CEngineRSAKeyGen>, 0},
        {CKM_RSA_PKCS, kRsa, MakeWithMode<CEngineRSA>, kRsaPaddingPkcs1},
        {CKM_RSA_X_509, kRsa, MakeWithMode<CEngineRSA>, kRsaPaddingNone},
        {CKM_MD2_RSA_PKCS, kHashingRsa, MakeWithMode<CEngineRSA>, kRsaPaddingPkcs1},
        {CKM_MD5_RSA_PKCS, kHashingRsa, MakeWithMode<CEngineRSA>, kRsaPaddingPkcs1},
        {CKM_SHA1_RSA_PKCS, kHashingRsa, MakeWithMode<CEngineRSA>, kRsaPaddingPkcs1},
        {CKM_DSA_KEY_PAIR_GEN, CEngineDSAKeyGen::GetMechanismInfo(), Make<CEngineDSAKeyGen>, 0},
        {CKM_DSA, CEngineDSA::GetMechanismInfo(), Make<CEngineDSA>, 0},
        {CKM_RC2_KEY_GEN, CEngineRC2KeyGen::GetMechanismInfo(), Make<CEngineRC2KeyGen>, 0},
        {CKM_RC2_ECB, CEngineRC2::GetMechanismInfo(), MakeWithMode<CEngineRC2>, kModeEcb},
        {CKM_RC2_CBC, CEngineRC2::GetMechanismInfo(), MakeWithMode<CEngineRC2>, kModeCbc},
        {CKM_RC2_CBC_PAD, CEngineRC2::GetMechanismInfo(), MakeWithMode<CEngineRC2>, kModeCbc | kModePad},
        {CKM_RC4_KEY_GEN, CEngineRC4KeyGen::GetMechanismInfo(), Make<CEngineRC4KeyGen>, 0},
        {CKM_RC4, CEngineRC4::GetMechanismInfo(), Make<CEngineRC4>, 0},
        {CKM_DES_KEY_GEN, CEngineDESKeyGen::GetMechanismInfo(), Make<CEngineDESKeyGen>, 0},
        {CKM_DES_ECB, CEngineDES::GetMechanismInfo(), MakeWithMode<CEngineDES>, kModeEcb},
        {CKM_DES_CBC, CEngineDES::GetMechanismInfo(), MakeWithMode<CEngineDES>, kModeCbc},
        {CKM_DES_CBC_PAD, CEngineDES::GetMechanismInfo(), MakeWithMode<CEngineDES>, kModeCbc | kModePad},
        {CKM_DES3_KEY_GEN, CEngineDES3KeyGen::GetMechanismInfo(), Make<CEngineDES3KeyGen>, 0},
        {CKM_DES3_ECB, CEngineDES3::GetMechanismInfo(), MakeWithMode<CEngineDES3>, kModeEcb},
        {CKM_DES3_CBC, CEngineDES3::GetMechanismInfo(), MakeWithMode<CEngineDES3>, kModeCbc},
        {CKM_DES3_CBC_PAD, CEngineDES3::GetMechanismInfo(), MakeWithMode<CEngineDES3>, kModeCbc | kModePad},
        {CKM_AES_KEY_GEN, CEngineAESKeyGen::GetMechanismInfo(), Make<CEngineAESKeyGen>, 0},
        {CKM_AES_ECB, CEngineAES::GetMechanismInfo(), MakeWithMode<CEngineAES>, kModeEcb},
        {CKM_AES_CBC, CEngineAES::GetMechanismInfo(), MakeWithMode<CEngineAES>, kModeCbc},
        {CKM_AES_CBC_PAD, CEngineAES::GetMechanismInfo(), MakeWithMode<CEngineAES>, kModeCbc | kModePad},
        {CKM_MD2, kHash, Make<CEngineHash>, 0},
        {CKM_MD2_HMAC, kHmac, Make<CEngineHash>, 0},
        {CKM_MD5, kHash, Make<CEngineHash>, 0},
        {CKM_MD5_HMAC, kHmac, Make<CEngineHash>, 0},
        {CKM_SHA_1, kHash, Make<CEngineHash>, 0},
        {CKM_SHA_1_HMAC, kHmac, Make<CEngineHash>, 0},
    };
    // The span does not own the rows; it is valid after the return because kRows is static.
    return kRows;
}

const MechanismRow* FindMechanism(CK_MECHANISM_TYPE type)
{
    // Iterates by reference, so the address returned is that of the table row and not of a loop
    // copy.
    for (const MechanismRow& row : SoftwareMechanisms())
        if (row.type == type)
            return &row;
    return nullptr;
}

// The caller owns the engine and must test for null before use.
std::unique_ptr<CEngine> MakeEngine(const MechanismRow& row, CSession* session)
{
    return std::unique_ptr<CEngine>(row.make(session, row.type, row.mode));
}
