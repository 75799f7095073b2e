// CToken: the base of every token a slot can hold.  It keeps the token's
// CK_TOKEN_INFO image, the mechanism list, a container of token objects
// (handles 0x10001..0x100FF), the session counts with their limits, the login
// state the sessions consult and a PIN buffer for the file tokens, and gives
// each token operation a base behaviour.
#pragma once

#include "pkcs11.h"

#include <atomic>
#include <cstdint>
#include <memory>

#include "CryptoLib/der.h"
#include "CryptoLib/pkcs7.h"
#include "common/ByteBuffer.h"
#include "common/LinkedList.h"
#include "common/Mutex.h"

class CAttributeList;
class CEngine;
class CObjectTable;
class CPkcsObject;
class CPreparedKey;
class CSession;

// The views of a decoded X.509 certificate (the certificate template of the
// crypto library): version, serialNumber, signature algorithm, issuer,
// validity, subject, subjectPublicKeyInfo, the two unique ids and the
// extensions, each pointing into the certificate's bytes or, for a string the
// certificate gives in segments, into the record's area that holds the joined
// bytes.  A zeroed record (as a new one is) means no certificate; it is valid
// only as long as the certificate's bytes are.  Copies share the area.
struct CertificateInfo : DerTbsCertificate {
    CertificateInfo() : DerTbsCertificate{} {}
    std::shared_ptr<DerArea> area;
};

// Decodes an X.509 certificate into a record (zeroed first); the decoder's
// answer, negative when the bytes are no certificate.
int DecodeCertificate(CertificateInfo& record, const unsigned char* data, std::size_t length);
// The first byte of a decoded certificate's keyUsage bits (0x80
// digitalSignature ... 0x01 keyAgreement); 0xFF, all usages, without the
// extension, and 0 when its value is unusable.
std::uint8_t CertificateKeyUsage(const CertificateInfo& record);

// First and last handle of a token's object container.
inline constexpr CK_OBJECT_HANDLE kFirstTokenObject = 0x10001;
inline constexpr CK_OBJECT_HANDLE kLastTokenObject = 0x100FF;
// Session and read/write session limits every token reports.
inline constexpr CK_ULONG kMaxTokenSessions = 0xFFFF;

class CToken {
public:
    CToken();
    virtual ~CToken();
    CToken(const CToken&) = delete;
    CToken& operator=(const CToken&) = delete;

    virtual CK_RV Init(CK_SLOT_ID slotId);
    virtual CK_RV InitToken(CK_UTF8CHAR_PTR pin, CK_ULONG pinLength, CK_UTF8CHAR_PTR label);
    virtual CK_RV GetInfo(CK_TOKEN_INFO* info);
    virtual CK_RV MechanismList(CK_MECHANISM_TYPE_PTR types, CK_ULONG_PTR count);
    virtual CK_RV MechanismInfo(CK_MECHANISM_INFO* info, CK_MECHANISM_TYPE type);
    virtual std::unique_ptr<CEngine> NewEngine(CK_MECHANISM_TYPE mechanism, CSession* session);
    virtual CK_RV Login(CK_USER_TYPE user, const CByteBuffer& pin);
    virtual CK_RV Logout();
    virtual CK_RV InitPIN(const CByteBuffer& pin);
    virtual CK_RV SetPIN(const CByteBuffer& oldPin, const CByteBuffer& newPin);
    virtual CK_RV UnblockPIN(const CByteBuffer& pin, const CByteBuffer& puk);
    virtual bool SOLoginSupported();
    virtual CK_RV AddSession(CK_NOTIFY notify, CK_VOID_PTR application, CK_SESSION_HANDLE* handle, CK_FLAGS flags);
    virtual CK_RV RemoveSession(CK_NOTIFY notify, CK_SESSION_HANDLE handle, CK_FLAGS flags);
    virtual bool IsWriteProtected();
    virtual bool IsPresent();
    virtual bool LoginRequired();
    virtual bool TokenFlagLoginRequired();
    // True where Login itself sets the login flag and an outside event may
    // clear it again (the file tokens).
    virtual bool KeepsOwnLogin() const { return false; }
    virtual bool ObjectsLoaded();
    virtual CK_RV TokenSeedRandom(const CByteBuffer& seed);
    virtual CK_RV TokenGenerateRandom(CByteBuffer& output);
    virtual CK_RV Create(CK_OBJECT_HANDLE_PTR handle, CAttributeList& attributes);
    virtual CK_RV Create(CK_OBJECT_HANDLE_PTR handle, CK_ATTRIBUTE_PTR attributes, CK_ULONG count);
    virtual CK_RV Destroy(CK_OBJECT_HANDLE handle);
    virtual CK_RV DestroyAll(CK_ULONG first, CK_ULONG second);
    virtual CK_RV Clear();
    virtual bool IsObject(CK_OBJECT_HANDLE handle);
    virtual CPkcsObject* GetObject(CK_OBJECT_HANDLE handle);
    virtual void ReleaseObject(CK_OBJECT_HANDLE handle);
    // The prepared key kept with a token object (null for none or an unknown
    // handle), and storing one.
    std::shared_ptr<CPreparedKey> PreparedKey(CK_OBJECT_HANDLE handle);
    void SetPreparedKey(CK_OBJECT_HANDLE handle, std::shared_ptr<CPreparedKey> prepared);
    virtual CK_RV GetAttributeValue(CK_OBJECT_HANDLE handle, CAttributeList& values, bool internal);
    virtual CK_RV GetAttributeValue(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_PTR attributes, CK_ULONG count,
                                    bool internal);
    virtual CK_RV SetAttributeValue(CK_OBJECT_HANDLE handle, CAttributeList& changes);
    virtual CK_RV FindObjects(CAttributeList& searchTemplate, CK_OBJECT_HANDLE_PTR handles, CK_ULONG_PTR count);
    virtual CK_RV LoadObjects();
    virtual CK_OBJECT_HANDLE NextObject(CK_ULONG_PTR cursor);
    virtual CK_ULONG GetDeviceError();
    virtual CK_RV AddNotify(CK_NOTIFY notify, CK_VOID_PTR application, CK_SESSION_HANDLE handle, CK_NOTIFICATION code);

    // Token objects from stored DER data (the file tokens' LoadObjects).  Each
    // answers a new object built through CPkcsObject::Create, or null after at
    // most one trace line; none uses the token's state.
    //
    // An X.509 certificate; `record` is zeroed and filled with its views.  A
    // bare SubjectPublicKeyInfo answers null and leaves the record's
    // subjectPublicKeyInfo view on the data, for LoadPublicKey.
    virtual std::unique_ptr<CPkcsObject> LoadCertificate(CertificateInfo& record, const unsigned char* data,
                                                         CK_ULONG length);
    // An RSA public key from a PKCS #8 or PKCS #1 private key when `key` is
    // given, else from the record's subjectPublicKeyInfo; subject and key
    // usage come from the record.
    virtual std::unique_ptr<CPkcsObject> LoadPublicKey(const CertificateInfo& record, const unsigned char* key,
                                                       CK_ULONG keyLength);
    // An RSA private key from a PKCS #8 or PKCS #1 key (or, without one, the
    // public parts of the certificate); subject and key usage come from the
    // certificate when one is given.
    virtual std::unique_ptr<CPkcsObject> LoadPrivateKey(const unsigned char* certificate, CK_ULONG certificateLength,
                                                        const unsigned char* key, CK_ULONG keyLength);
    virtual std::unique_ptr<CPkcsObject> LoadData(const unsigned char* value, CK_ULONG length,
                                                  const unsigned char* application, CK_ULONG applicationLength);
    virtual std::unique_ptr<CPkcsObject> LoadSecretKey(const unsigned char* value, CK_ULONG length);

    // Records a login that the token's own Login just accepted.  A token that
    // keeps its own login flag may have been logged out in between (an outside
    // change of its file seen by another thread); then the login is not
    // revived with its PIN already wiped, and the answer is false.
    bool ConfirmLogin(CK_STATE state);
    CK_STATE GetSessionState(bool readWrite);

    bool IsInitialized() const { return m_initialized; }
    CK_SLOT_ID SlotId() const { return m_slotId; }

protected:
    // Appends a record to the mechanism list (the subclasses' Init).
    void AddMechanism(CK_MECHANISM_TYPE type, const CK_MECHANISM_INFO& info);
    // Fills a blank-padded text field of the token information.
    static void SetText(CK_UTF8CHAR* field, std::size_t width, const char* text);

    bool m_initialized = false;
    CK_TOKEN_INFO m_info{};
    CK_SLOT_ID m_slotId = 0;
    CMechanismList m_mechanisms;
    std::unique_ptr<CObjectTable> m_objects;
    CByteBuffer m_pin;
    MutexHandle m_lock{};
    CK_STATE m_loginState = CKS_RW_PUBLIC_SESSION;
    std::atomic<bool> m_loggedIn{false};
    bool m_present = true;
    bool m_userNotSO = false;
    bool m_objectsLoaded = false;
    std::unique_ptr<CSessionCounter> m_sessionCounter;
};
