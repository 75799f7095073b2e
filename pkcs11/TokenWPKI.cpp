/*
 * Runs a token whose signing and decryption are done by a server, reached through a client library
 * loaded at start. Init splits the token string, loads the client, settles the session id and
 * fetches the token file if there is none. LoadObjects makes private-key objects from the public
 * keys, without private components. An engine from NewEngine passes a session's calls to
 * CTokenWPKI::Sign and Decrypt, which name the key by its one-byte CKA_ID. Decrypt blinds what it
 * sends and keeps some results in m_cache, which all engines of the token share under its lock.
 */
#include "pkcs11/TokenWPKI.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>
#include <vector>

#include "CryptoLib/random.h"
#include "CryptoLib/rsa.h"
#include "common/AttributeList.h"
#include "common/IniFile.h"
#include "common/ObjectTable.h"
#include "common/PkcsObject.h"
#include "common/Trace.h"
#include "pkcs11/CryptoBox.h"
#include "pkcs11/Session.h"
#include "platform/Files.h"
#include "platform/TrustedFile.h"

namespace {

// The file name's ending that is not part of the msisdn (".wpki", not checked).
constexpr std::size_t kEndingLength = 5;
constexpr std::size_t kMaxMsisdn = 32;
constexpr std::size_t kSessionIdLength = 8;
// Most private keys the token makes.
constexpr CK_ULONG kMaxKeys = 4;
// The key-usage masks of the two operations the server does.
constexpr std::uint8_t kSignMask = 0xC0;
// The two masks divide the four letters of GetKeyUsageCode: 0xC0 lets through 0x80 and 0x40,
// giving S or N, and 0x30 lets through 0x20 and 0x10, giving U or D.
constexpr std::uint8_t kDecryptMask = 0x30;

// Frees a blinding context that no unblinding took over.
struct BlindContext {
    RsaBlindContext* context = nullptr;
    ~BlindContext()
    {
        // Without input or output the call only releases the context. It is needed for the ways
        // out of Decrypt between blinding and unblinding, such as an error from the client.
        if (context != nullptr)
            rsaUnblind(&context, nullptr, 0, nullptr);
    }
};

// A new session id: eight decimal digits drawn by rejection from the random
// generator.  Empty when the generator fails.
std::string NewSessionId()
{
    char id[kSessionIdLength];
    std::size_t first = 0;
    // Each round refills from the first byte that is not a digit. If the first three bytes are
    // digits and the fourth is not, first stops at 3 and the next draw replaces the last five.
    // Rejecting keeps all digits equally likely, whereas a byte taken modulo 10 would favour 0 to
    // 5, as 256 is not a multiple of 10.
    while (first < kSessionIdLength) {
        if (randomBytes(id + first, kSessionIdLength - first) != 0)
            return {};
        while (first < kSessionIdLength && id[first] >= '0' && id[first] <= '9')
            ++first;
    }
    return std::string(id, kSessionIdLength);
}

} // namespace

CTokenWPKI::CTokenWPKI()
{
    SetText(m_info.model, sizeof(m_info.model), "WPKI");
    m_info.flags = CKF_USER_PIN_INITIALIZED;
    // Both limits stay zero here; m_FetchFile sets them from the policy once it has fetched a
    // file.
    m_info.ulMaxPinLen = 0;
    m_info.ulMinPinLen = 0;
    m_info.hardwareVersion = {1, 0};
    m_info.firmwareVersion = {3, 2};
}

CTokenWPKI::~CTokenWPKI() = default;

// The string "srv:80;dir/123.wpki" gives the server "srv:80", the path "dir/123.wpki" and the
// msisdn "123". The order of the steps matters: m_FetchFile calls the client that m_LoadClient
// loaded, with the session id and msisdn set before it.
CK_RV CTokenWPKI::Init(const char* tokenString, const char* label, CK_SLOT_ID slotId)
{
    MutexGuard guard(&m_lock);
    // The first semicolon divides the string; any later one belongs to the path.
    const char* delimiter = tokenString != nullptr ? std::strchr(tokenString, ';') : nullptr;
    if (delimiter == nullptr) {
        TraceLog(
            "CTokenWPKI::Init() No setting delimiter found, format: \"<server addr>:<server port>;<msisdn>.wpki\"\n");
        return CKR_DEVICE_ERROR;
    }
    const std::string server(tokenString, delimiter);
    const std::string path(delimiter + 1);
    if (server.size() > kMaxWpkiServer || path.size() > kMaxTokenPath)
        return CKR_DEVICE_ERROR;
    // The base class gets the path without the server. It has to come before m_FetchFile, which
    // works on m_path and m_codec.
    CK_RV rv = CTokenP12::Init(path.c_str(), label, slotId);
    if (rv != CKR_OK) {
        TraceLog("CTokenWPKI::Init() Generic initialization failed\n");
        return rv;
    }
    // A slash is looked for only when the path has no backslash. With neither, the whole path is
    // the name.
    std::size_t cut = path.rfind('\\');
    if (cut == std::string::npos)
        cut = path.rfind('/');
    const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    // A shorter name would make the subtraction below wrap around, since sizes are unsigned.
    if (name.size() < kEndingLength)
        return CKR_DEVICE_ERROR;
    const std::string msisdn = name.substr(0, name.size() - kEndingLength);
    if (msisdn.size() > kMaxMsisdn) {
        TraceLog("CTokenWPKI::Init() Msisdn too big\n");
        return CKR_DEVICE_ERROR;
    }
    // Cleared first, so that a number shorter than the buffer is followed by zeros.
    m_msisdn.fill(0);
    std::memcpy(m_msisdn.data(), msisdn.data(), msisdn.size());
    rv = m_LoadClient();
    if (rv != CKR_OK)
        return rv;
    m_ReadSessionId();
    // The id itself shows whether m_ReadSessionId worked: it clears the id first, so each failure
    // leaves a zero here, and so does an empty stored value.
    if (m_sessionId[0] == '\0') {
        TraceLog("CTokenWPKI::Init() Failed to get session id\n");
        return CKR_DEVICE_ERROR;
    }
    return m_FetchFile(server);
}

CK_RV CTokenWPKI::m_LoadClient()
{
    char configured[kMaxTokenPath + 1] = {};
    CConfigFile config;
    // A configuration that cannot be opened is no error: configured stays empty and the default
    // place is used.
    if (config.Open("rb") == ini::kOk) {
        config.GetString("WPKI", "ClientLibrary", configured, sizeof configured);
        config.Close();
    }
    // Only ever a full path: the configured one, or the client's place in the
    // installation's library folder.
    std::string path = configured;
    if (path.empty()) {
        const std::string folder = platform::OwnLibraryFolder();
        if (!folder.empty())
            path = folder + platform::LibraryFileName("wpkiClient");
    }
    // Checked before Load, because loading a library already runs code from it. An empty path
    // skips the check and is refused by the next one.
    if (!path.empty() && !platform::FileIsTrustedForLoading(path)) {
        std::error_code error;
        // The form with an error code does not throw. A file that is not there gets only the
        // general message that follows.
        if (std::filesystem::exists(path, error))
            TraceLog("CTokenWPKI::Init() %s may be changed by another account\n", path);
        TraceLog("CTokenWPKI::Init() Failed to load %s\n", path);
        return CKR_DEVICE_ERROR;
    }
    if (path.empty() || !m_client.Load(path)) {
        TraceLog("CTokenWPKI::Init() Failed to load %s\n", path);
        return CKR_DEVICE_ERROR;
    }
    // These pointers lead into the loaded library, so they can be used only while m_client keeps
    // it loaded. All three must be found; a client with only some of them is refused.
    m_wpkiInit = m_client.Function<WpkiInitFunction>("wpkiInit");
    m_wpkiDecrypt = m_client.Function<WpkiDecryptFunction>("wpkiDecrypt");
    m_wpkiSign = m_client.Function<WpkiSignFunction>("wpkiSign");
    if (m_wpkiInit == nullptr || m_wpkiDecrypt == nullptr || m_wpkiSign == nullptr) {
        TraceLog("CTokenWPKI::Init() Failed to load procedure address\n");
        return CKR_DEVICE_ERROR;
    }
    return CKR_OK;
}

// Takes the id from the configuration or makes a new one and stores it there. The configuration is
// closed after reading and opened again for writing only when a new id is needed.
CK_RV CTokenWPKI::m_ReadSessionId()
{
    m_sessionId.fill(0);
    CConfigFile config;
    if (config.Open("rb") != ini::kOk)
        return CKR_DEVICE_ERROR;
    char stored[kSessionIdLength + 1] = {};
    // A missing key, or a value longer than an id, gets a new id.
    const int rc = config.GetString("WPKI", "SessionID", stored, sizeof stored);
    config.Close();
    if (rc == ini::kOk) {
        // Copies nine bytes, the eight of the id and the closing zero.
        std::memcpy(m_sessionId.data(), stored, sizeof stored);
        return CKR_OK;
    }
    const std::string id = NewSessionId();
    if (id.empty())
        return CKR_DEVICE_ERROR;
    // Written through a temporary copy renamed over the file, under its
    // rewrite lock: the id is shared by every WPKI token of the configuration.
    if (config.Open("r+b") != ini::kOk)
        return CKR_DEVICE_ERROR;
    // A failed store does not stop the token: it goes on with the new id in memory, and as nothing
    // was stored, the next start makes another.
    if (config.SetString("WPKI", "SessionID", id.c_str()) != ini::kOk)
        TraceLog("CTokenWPKI::Init() Failed to store the session id\n");
    config.Close();
    std::memcpy(m_sessionId.data(), id.data(), id.size());
    return CKR_OK;
}

// Calls the client in both cases, but only a missing file is fetched. With a file in place the
// client gets no buffer and a length of 0, and its answer leads to nothing more than a trace line.
CK_RV CTokenWPKI::m_FetchFile(const std::string& server)
{
    bool exists = false;
    if (std::FILE* file = platform::OpenFileStream(m_path, "rb")) {
        exists = true;
        std::fclose(file);
    }
    std::vector<unsigned char> buffer;
    std::uint32_t length = 0;
    if (!exists) {
        try {
            buffer.assign(kWpkiFileCapacity, 0);
        } catch (const std::bad_alloc&) {
            // Turned into a return code, as the callers work with CK_RV values and do not expect
            // an exception.
            return CKR_HOST_MEMORY;
        }
        length = kWpkiFileCapacity;
    }
    const int answer =
        m_wpkiInit(m_sessionId.data(), m_msisdn.data(), server.c_str(), exists ? nullptr : buffer.data(), &length);
    if (exists) {
        // The token works from the file it has.
        if (answer != 0)
            TraceLog("CTokenWPKI::Init() wpkiInit failed, rc = %d, the token file is kept\n", answer);
        return CKR_OK;
    }
    if (answer != 0) {
        TraceLog("CTokenWPKI::Init() wpkiInit failed, rc = %d\n", answer);
        // The step through 32 bits keeps a negative answer from being sign-extended where CK_RV
        // has 64 bits: -1 becomes 0xFFFFFFFF and not sixteen F digits.
        return static_cast<CK_RV>(static_cast<std::uint32_t>(answer));
    }
    // The client sets length itself, so it is compared with the buffer's size before it is used as
    // a byte count for the write.
    if (length > kWpkiFileCapacity) {
        TraceLog("CTokenWPKI::Init() wpkiInit reported %d bytes, more than the buffer holds\n",
                 static_cast<long long>(length));
        return CKR_DEVICE_ERROR;
    }
    if (!platform::WriteFileAtomically(m_path, buffer.data(), length)) {
        TraceLog("CTokenWPKI::Init() Failed to create %s\n", m_path);
        return CKR_DEVICE_ERROR;
    }
    // The objects so far came from the empty image: the delivered file's
    // objects, and private keys for its public keys, are loaded now.
    CK_RV rv = m_codec->Read(m_path.c_str());
    if (rv != CKR_OK) {
        TraceLog("CTokenWPKI::Init() Failed to read %s\n", m_path);
        return rv;
    }
    // Old objects go before the new ones are loaded, and m_keysMade must be cleared first, because
    // LoadObjects returns at once while it is set.
    m_DropObjects();
    m_keysMade = false;
    m_RefreshSerial();
    rv = LoadObjects();
    if (rv != CKR_OK)
        return rv;
    LoadPinPolicy();
    m_info.ulMinPinLen = m_policy.minPinLen;
    m_info.ulMaxPinLen = m_policy.maxPinLen;
    return CKR_OK;
}

// The digest mechanisms share the PKCS#1 padding with plain RSA; only the raw mechanism goes
// without. A null result means an unknown mechanism or no memory. The caller owns the engine,
// which keeps a plain pointer to this token and so must not outlive it.
std::unique_ptr<CEngine> CTokenWPKI::NewEngine(CK_MECHANISM_TYPE mechanism, CSession* session)
{
    CK_ULONG padding;
    switch (mechanism) {
    case CKM_RSA_PKCS:
    case CKM_MD2_RSA_PKCS:
    case CKM_MD5_RSA_PKCS:
    case CKM_SHA1_RSA_PKCS:
        padding = kRsaPaddingPkcs1;
        break;
    case CKM_RSA_X_509:
        padding = kRsaPaddingNone;
        break;
    default:
        TraceLog("CTokenWPKI::NewEngine() Mechanism %d not supported\n", static_cast<int>(mechanism));
        return nullptr;
    }
    return std::unique_ptr<CEngine>(new (std::nothrow) CEngineWPKIRSA(session, this, mechanism, padding));
}

// Presence does not depend on the file or on reaching the server.
bool CTokenWPKI::IsPresent() { return true; }

// Loads the file's objects through the base class and then gives the public keys found a matching
// private-key object, so that applications see key pairs although the private halves are not here.
// m_keysMade keeps a second call from making them again.
CK_RV CTokenWPKI::LoadObjects()
{
    MutexGuard guard(&m_lock);
    if (m_keysMade)
        return CKR_OK;
    CK_RV rv = CTokenP12::LoadObjects();
    if (rv != CKR_OK) {
        TraceLog("CTokenWPKI::LoadObjects() Generic load failed\n");
        return rv;
    }
    CAttributeList search;
    search.SetULong(CKA_CLASS, CKO_PUBLIC_KEY);
    search.SetBool(CKA_TOKEN, CK_TRUE);
    CK_OBJECT_HANDLE handles[kMaxKeys];
    CK_ULONG count = kMaxKeys;
    // The count goes in as the room for four handles and comes back as the number found, so no
    // more than four private keys are made.
    rv = m_objects->FindHandles(search, handles, &count, 0xFF, CK_FALSE);
    if (rv != CKR_OK) {
        TraceLog("CTokenWPKI::LoadObjects() Failed to find public keys\n");
        return rv;
    }
    for (CK_ULONG i = 0; i < count; ++i) {
        CPkcsObject* publicKey = m_objects->Acquire(handles[i]);
        if (publicKey == nullptr) {
            m_objects->Release(handles[i]);
            continue;
        }
        CAttributeList key;
        // An attribute the public key lacks is simply left out of the new key.
        auto copy = [&](CK_ATTRIBUTE_TYPE type) {
            CByteBuffer value;
            if (publicKey->GetBuffer(type, &value) == CKR_OK)
                key.SetBuffer(type, value);
        };
        // Carries a right over to its private counterpart: a key that may encrypt gives one that
        // may decrypt. A right the public key does not state stays false and is set so explicitly.
        auto grant = [&](CK_ATTRIBUTE_TYPE from, CK_ATTRIBUTE_TYPE to) {
            CK_BBOOL value = CK_FALSE;
            publicKey->GetBool(from, &value);
            key.SetBool(to, value);
        };
        key.SetULong(CKA_CLASS, CKO_PRIVATE_KEY);
        key.SetULong(CKA_KEY_TYPE, CKK_RSA);
        key.SetBool(CKA_TOKEN, CK_TRUE);
        copy(CKA_ID);
        copy(CKA_LABEL);
        key.SetBool(CKA_MODIFIABLE, CK_FALSE);
        key.SetBool(CKA_SENSITIVE, CK_TRUE);
        key.SetBool(CKA_ALWAYS_SENSITIVE, CK_TRUE);
        // This value steers the engine: InitOperation reads it back, and a key that is not
        // extractable is handled by the server instead of the local RSA code.
        key.SetBool(CKA_EXTRACTABLE, CK_FALSE);
        // Not private, so the keys can be found without a login.
        key.SetBool(CKA_PRIVATE, CK_FALSE);
        key.SetBool(CKA_NEVER_EXTRACTABLE, CK_TRUE);
        copy(CKA_SUBJECT);
        grant(CKA_ENCRYPT, CKA_DECRYPT);
        grant(CKA_VERIFY, CKA_SIGN);
        grant(CKA_VERIFY_RECOVER, CKA_SIGN_RECOVER);
        grant(CKA_WRAP, CKA_UNWRAP);
        copy(CKA_MODULUS);
        copy(CKA_PUBLIC_EXPONENT);
        // Held until here because copy and grant read from the public key; neither may be used
        // after this point.
        m_objects->Release(handles[i]);
        auto made = std::unique_ptr<CPkcsObject>(new (std::nothrow) CPkcsObject);
        if (!made || made->Create(key) != CKR_OK) {
            TraceLog("CToken::LoadPublicKey() Initialization of new object failed\n");
            // One key that cannot be made is passed over, and the rest still follow.
            continue;
        }
        m_AddObject(std::move(made));
    }
    m_keysMade = true;
    return CKR_OK;
}

// Finds the object of a class whose CKA_ID is exactly the one byte keyNumber. Callers hold the
// token lock and must acquire the handle themselves.
CK_RV CTokenWPKI::m_FindKeyObject(CK_OBJECT_CLASS objectClass, std::uint8_t keyNumber, CK_OBJECT_HANDLE& handle)
{
    CAttributeList search;
    CK_RV rv = m_objects ? search.SetULong(CKA_CLASS, objectClass) : CKR_DEVICE_ERROR;
    if (rv == CKR_OK)
        rv = search.SetAttribute(CKA_ID, &keyNumber, 1);
    return rv == CKR_OK ? m_objects->Find(search, &handle, 1, 0xFF, CK_TRUE) : rv;
}

// Succeeds only when both numbers were read. After a failure modulus may already be filled, so
// callers must go by the return value.
CK_RV CTokenWPKI::GetPublicKey(std::uint8_t keyNumber, CByteBuffer& modulus, CByteBuffer& exponent)
{
    MutexGuard guard(&m_lock);
    CK_OBJECT_HANDLE handle = 0;
    if (m_FindKeyObject(CKO_PUBLIC_KEY, keyNumber, handle) != CKR_OK)
        return CKR_DEVICE_ERROR;
    CPkcsObject* key = m_objects->Acquire(handle);
    CK_RV rv = CKR_DEVICE_ERROR;
    if (key != nullptr && key->GetBuffer(CKA_MODULUS, &modulus) == CKR_OK &&
        key->GetBuffer(CKA_PUBLIC_EXPONENT, &exponent) == CKR_OK)
        rv = CKR_OK;
    m_objects->Release(handle);
    return rv;
}

CK_RV CTokenWPKI::GetKeyUsageCode(std::uint8_t keyNumber, std::uint8_t mask, char* code)
{
    MutexGuard guard(&m_lock);
    CK_OBJECT_HANDLE handle = 0;
    if (m_FindKeyObject(CKO_CERTIFICATE, keyNumber, handle) != CKR_OK)
        return CKR_DEVICE_ERROR;
    CByteBuffer value;
    CPkcsObject* certificate = m_objects->Acquire(handle);
    const CK_RV rv = certificate != nullptr ? certificate->GetBuffer(CKA_VALUE, &value) : CKR_DEVICE_ERROR;
    m_objects->Release(handle);
    if (rv != CKR_OK)
        return CKR_DEVICE_ERROR;
    CertificateInfo record;
    // Zero is refused here as well as the negative codes.
    if (DecodeCertificate(record, value.Data(), value.Length()) <= 0)
        return CKR_DEVICE_ERROR;
    // A certificate with usage 0xE0 gives 0xC0 under the signing mask and so the letter S, and
    // 0x20 under the decryption mask and so U.
    const std::uint8_t usage = CertificateKeyUsage(record) & mask;
    static constexpr std::pair<std::uint8_t, char> kLetters[] = {{0x80, 'S'}, {0x40, 'N'}, {0x20, 'U'}, {0x10, 'D'}};
    for (const auto& [bit, letter] : kLetters) {
        if ((usage & bit) != 0) {
            *code = letter;
            // The first match wins, so the order of the table decides when several bits are left.
            // With none left, code keeps the caller's value and the call still succeeds.
            break;
        }
    }
    return CKR_OK;
}

CK_RV CTokenWPKI::Sign(std::uint8_t keyNumber, const CByteBuffer& data, CByteBuffer& signature)
{
    MutexGuard guard(&m_lock);
    if (m_wpkiSign == nullptr)
        return CKR_GENERAL_ERROR;
    char code = '\0';
    CK_RV rv = GetKeyUsageCode(keyNumber, kSignMask, &code);
    if (rv != CKR_OK)
        return rv;
    // The caller sets the length of signature to the room it offers; on success it is cut to what
    // the server returned.
    const std::uint32_t capacity = signature.Length();
    std::uint32_t length = capacity;
    const int answer =
        m_wpkiSign(m_sessionId.data(), m_msisdn.data(), code, data.Data(), data.Length(), signature.Data(), &length);
    if (answer != 0)
        return static_cast<CK_RV>(static_cast<std::uint32_t>(answer));
    // The client reports this length, so it is held against the room before the buffer takes it
    // on.
    if (length > capacity) {
        TraceLog("CTokenWPKI::Sign() wpkiSign reported more bytes than the buffer holds\n");
        return CKR_DEVICE_ERROR;
    }
    return signature.SetLength(length);
}

// The pointer leads into m_cache and is good only while the entry stays there, so the caller must
// hold the lock and copy the result before the cache changes. The comparison is skipped for empty
// input, whose data pointers may be null.
const CTokenWPKI::CachedResult* CTokenWPKI::m_FindCached(std::uint8_t keyNumber, const CByteBuffer& input) const
{
    for (const CachedResult& record : m_cache) {
        if (record.keyNumber == keyNumber && record.input.size() == input.Length() &&
            (input.Length() == 0 || std::memcmp(record.input.data(), input.Data(), input.Length()) == 0))
            return &record;
    }
    return nullptr;
}

// Answers from the cache if it can; otherwise it blinds the input, has the server decrypt it and
// removes the blinding. The length of output is the room on entry and the result's length on
// success. The result is the raw RSA block, with its padding still in place.
CK_RV CTokenWPKI::Decrypt(std::uint8_t keyNumber, const CByteBuffer& input, CByteBuffer& output)
{
    MutexGuard guard(&m_lock);
    if (output.Length() < input.Length()) {
        TraceLog("CTokenWPKI::Decrypt() Out buffer too small\n");
        return CKR_BUFFER_TOO_SMALL;
    }
    // The same input under the same key: the server's earlier answer.
    if (const CachedResult* cached = m_FindCached(keyNumber, input)) {
        // The result has the modulus' length, which an input with leading
        // zeros and a room cut to it do not reach.
        if (cached->result.size() > output.Length())
            return CKR_BUFFER_TOO_SMALL;
        std::memcpy(output.Data(), cached->result.data(), cached->result.size());
        return output.SetLength(static_cast<std::uint32_t>(cached->result.size()));
    }
    if (m_wpkiDecrypt == nullptr)
        return CKR_GENERAL_ERROR;
    char code = '\0';
    CK_RV rv = GetKeyUsageCode(keyNumber, kDecryptMask, &code);
    CByteBuffer modulus, exponent;
    if (rv == CKR_OK)
        rv = GetPublicKey(keyNumber, modulus, exponent);
    if (rv != CKR_OK)
        return rv;
    std::vector<std::uint8_t> blinded(input.Length());
    BlindContext blinding;
    // RSA blinding multiplies the input by r to the power e, so the server sees neither the input
    // nor the result. With n = 33, e = 3, d = 7 and r = 5, the input 8 becomes 8 * 26 mod 33 = 10;
    // the server returns 10, and multiplying by 20, the inverse of 5, gives 2, whose cube is 8.
    rv = rsaBlind(&blinding.context, modulus.Data(), modulus.Length(), exponent.Data(), exponent.Length(), input.Data(),
                  input.Length(), blinded.data());
    if (rv != CKR_OK)
        return rv;
    const std::uint32_t capacity = output.Length();
    std::uint32_t length = capacity;
    const int answer = m_wpkiDecrypt(m_sessionId.data(), m_msisdn.data(), code, blinded.data(),
                                     static_cast<std::uint32_t>(blinded.size()), output.Data(), &length);
    if (answer != 0)
        return static_cast<CK_RV>(static_cast<std::uint32_t>(answer));
    if (length > capacity) {
        TraceLog("CTokenWPKI::Decrypt() wpkiDecrypt reported more bytes than the buffer holds\n");
        return CKR_DEVICE_ERROR;
    }
    // Works in place: the server's blinded answer in output is overwritten by the real result.
    rv = rsaUnblind(&blinding.context, output.Data(), length, output.Data());
    if (rv != CKR_OK) {
        // Wipes the whole room and not just length bytes, so nothing of a failed result stays with
        // the caller.
        platform::SecureFill(output.Data(), capacity);
        return rv;
    }
    rv = output.SetLength(length);
    // An input too long for the cache is still a success; rv is CKR_OK then and only the storing
    // is skipped.
    if (rv != CKR_OK || input.Length() > kMaxCachedInput)
        return rv;
    try {
        CachedResult record;
        record.keyNumber = keyNumber;
        record.input.assign(input.Data(), input.Data() + input.Length());
        record.result.assign(output.Data(), output.Data() + length);
        m_cache.push_back(std::move(record));
        // The new result is added first and the oldest dropped after it, so the cache exceeds its
        // limit by one entry for a moment only.
        if (m_cache.size() > kMaxCachedResults)
            m_cache.pop_front();
    } catch (const std::bad_alloc&) {
        // Without memory the result is not kept.
    }
    return CKR_OK;
}

// ---------------------------------------------------------------- engine

CEngineWPKIRSA::CEngineWPKIRSA(CSession* session, CTokenWPKI* token, CK_MECHANISM_TYPE mechanism, CK_ULONG padding)
    : CEngineRSA(session, mechanism, padding), m_token(token)
{
}

CEngineWPKIRSA::~CEngineWPKIRSA() = default;

// For operations with the private key it also reads which key the server shall use and whether the
// key can be used locally. Other operations need no more than the base class and return early.
CK_RV CEngineWPKIRSA::InitOperation(CK_ULONG operation, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key)
{
    CK_RV rv = CEngineRSA::InitOperation(operation, mechanism, key);
    if (rv != CKR_OK) {
        TraceLog("CEngineWPKIRSA::InitOperation() Generic initialization failed\n");
        return rv;
    }
    m_wpkiKey = key;
    m_keyLength = static_cast<std::uint32_t>(m_key.GetValueLength(CKA_MODULUS));
    if (operation != kOperationDecrypt && operation != kOperationSign && operation != kOperationSignRecover &&
        operation != kOperationUnwrap)
        return CKR_OK;
    CK_BBOOL extractable = CK_FALSE;
    std::uint8_t keyNumber = 0;
    CK_ATTRIBUTE read[] = {
        {CKA_EXTRACTABLE, &extractable, sizeof extractable},
        {CKA_ID, &keyNumber, sizeof keyNumber},
    };
    rv = m_session != nullptr ? m_session->GetAttributeValue(key, read, 2, true) : CKR_SESSION_CLOSED;
    if (rv != CKR_OK) {
        TraceLog("CEngineWPKIRSA::SetKey() GetAttributeValue failed\n");
        // The base class has already started the operation, so it must be ended here, or a later
        // call would run with a key number that was not read.
        m_activeOperation = kOperationNone;
        if (rv == CKR_ATTRIBUTE_TYPE_INVALID)
            return CKR_KEY_TYPE_INCONSISTENT;
        return rv == CKR_BUFFER_TOO_SMALL ? CKR_KEY_SIZE_RANGE : CKR_KEY_HANDLE_INVALID;
    }
    m_extractable = extractable == CK_TRUE;
    m_keyNumber = keyNumber;
    return CKR_OK;
}

// An extractable key is used by the local RSA code. For others BeginSign checks the operation and
// points toSign at the bytes to send; info stays in scope until the server has answered because
// toSign may lead into it.
CK_RV CEngineWPKIRSA::Sign(CByteBuffer& data, CByteBuffer& signature)
{
    if (m_extractable)
        return CEngineRSA::Sign(data, signature);
    CByteBuffer info;
    CByteBuffer* toSign = nullptr;
    CK_RV rv = BeginSign(data, info, toSign, "CEngineWPKIRSA::Sign() Operation not initialized\n",
                         "CEngineWPKIRSA::Sign() Failed to digest input data\n");
    if (rv != CKR_OK)
        return rv;
    if (signature.Length() < m_keyLength) {
        // Too little room is not the end of the operation: it is made active again, and the length
        // needed goes back in signature, so the caller can repeat the call with a larger buffer.
        m_activeOperation = kOperationSign;
        signature.SetLength(m_keyLength);
        TraceLog("CEngineWPKIRSA::Sign() Buffer too small\n");
        return CKR_BUFFER_TOO_SMALL;
    }
    // The server adds the padding.
    rv = m_token->Sign(m_keyNumber, *toSign, signature);
    if (rv != CKR_OK) {
        TraceLog("CEngineWPKIRSA::Sign() Token sign failed\n");
        return rv;
    }
    return CKR_OK;
}

CK_RV CEngineWPKIRSA::Decrypt(CByteBuffer& input, CByteBuffer& output)
{
    if (m_extractable)
        return CEngineRSA::Decrypt(input, output);
    if (m_activeOperation != kOperationDecrypt) {
        TraceLog("CEngineWPKIRSA::Decrypt() Operation not initialized\n");
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    // Ended before the work starts, so each error below leaves no operation open. Only the case of
    // a small output buffer opens it again.
    m_activeOperation = kOperationNone;
    // The input must be exactly as long as the modulus, for instance 256 bytes for a 2048-bit key.
    if (input.Length() != m_keyLength) {
        TraceLog("CEngineWPKIRSA::Decrypt() Indata length not equal to key length\n");
        return CKR_ENCRYPTED_DATA_LEN_RANGE;
    }
    // The raw result lands in a buffer of the engine's own, wiped when it goes.
    CByteBuffer block;
    CK_RV rv = block.SetLength(m_keyLength);
    if (rv != CKR_OK)
        return rv;
    rv = m_token->Decrypt(m_keyNumber, input, block);
    if (rv != CKR_OK) {
        TraceLog("CEngineWPKIRSA::Decrypt() Token decrypt failed\n");
        return rv;
    }
    CK_ULONG length = m_keyLength;
    // Strips the padding in place; length goes in as the block's size and comes back as that of
    // the plain data.
    rv = RemovePadding(block.Data(), &length, block.Data(), block.Length(), 1);
    if (rv != CKR_OK) {
        TraceLog("CEngineWPKIRSA::Decrypt() PKCS#1 formatting failed, rc = %d\n", static_cast<int>(rv));
        return CKR_DATA_INVALID;
    }
    if (output.Length() < length) {
        // The caller may try again with the length set here. That second call goes through the
        // token's Decrypt once more, where the cache can answer it without asking the server
        // again.
        m_activeOperation = kOperationDecrypt;
        output.SetLength(static_cast<std::uint32_t>(length));
        TraceLog("CEngineWPKIRSA::Decrypt() Buffer too small\n");
        return CKR_BUFFER_TOO_SMALL;
    }
    rv = output.Assign(block.Data(), static_cast<std::uint32_t>(length));
    if (rv != CKR_OK) {
        TraceLog("CEngineWPKIRSA::Decrypt() SetValue failed\n");
        return rv;
    }
    return CKR_OK;
}
