// wpkistub: a WPKI client library for tests.  It stands in for the client of
// a WPKI server: wpkiInit hands out a fixture PKCS #12 file as the
// subscriber's token file, and wpkiSign and wpkiDecrypt do the RSA operation
// with the private key that the configuration names for the key-usage code
// (PKCS #1 type-1 padding on signing, raw on decryption).  Every call is
// logged, and any entry can be made to fail.
//
// The environment variable WPKISTUB_CONFIG names its configuration file, read
// again at every call; one statement a line:
//   file PATH          the token file wpkiInit hands out
//   key CODES PATH     the private key (PKCS #8 or PKCS #1 DER) for the codes,
//                      letters such as "SU"; "0" stands for the zero character
//   log PATH           one line appended per call
//   fail ENTRY CODE    the entry (wpkiInit, wpkiSign, wpkiDecrypt) answers CODE
//                      and does nothing else
//   length ENTRY N     the entry reports N bytes written, whatever it wrote
// A failure injected is logged as "failure <entry> <code>".
// Log lines: "<entry> session=<id> msisdn=<msisdn> ..." with the server and
// whether a buffer came (wpkiInit), or the code ("0" for the zero character)
// and the data in hex (wpkiSign, wpkiDecrypt).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "CryptoLib/der.h"
#include "CryptoLib/pkcs7.h"
#include "CryptoLib/rsa.h"
#include "common/AttributeList.h"
#include "common/KeyAttributes.h"
#include "pkcs11.h"
#include "pkcs11/WpkiClient.h"

#if defined(_WIN32)
#define WPKISTUB_EXPORT extern "C" __declspec(dllexport)
#else
#define WPKISTUB_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

using Bytes = std::vector<std::uint8_t>;

// What the stub answers for its own failures (a missing file or key, a
// buffer too small): PKCS#11 codes, so that a test sees them come back.
constexpr int kStubError = static_cast<int>(CKR_DEVICE_ERROR);
constexpr int kStubTooSmall = static_cast<int>(CKR_BUFFER_TOO_SMALL);

struct Config {
    std::string file;
    std::map<char, std::string> keys;
    std::string log;
    std::map<std::string, int> failures;
    std::map<std::string, std::uint32_t> lengths;
};

std::mutex& Lock()
{
    static std::mutex lock;
    return lock;
}

Config ReadConfig()
{
    Config config;
    const char* path = std::getenv("WPKISTUB_CONFIG");
    if (path == nullptr)
        return config;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::istringstream words(line);
        std::string word;
        words >> word;
        std::string rest;
        if (word == "file" || word == "log") {
            words >> std::ws;
            std::getline(words, rest);
            (word == "file" ? config.file : config.log) = rest;
        } else if (word == "key") {
            std::string codes;
            words >> codes >> std::ws;
            std::getline(words, rest);
            for (char c : codes)
                config.keys[c == '0' ? '\0' : c] = rest;
        } else if (word == "fail") {
            std::string entry;
            long code = 0;
            words >> entry >> code;
            config.failures[entry] = static_cast<int>(code);
        } else if (word == "length") {
            std::string entry;
            unsigned long n = 0;
            words >> entry >> n;
            config.lengths[entry] = static_cast<std::uint32_t>(n);
        }
    }
    return config;
}

std::string Hex(const unsigned char* data, std::size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; data != nullptr && i < length; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    return text;
}

void Log(const Config& config, const std::string& line)
{
    if (config.log.empty())
        return;
    std::ofstream out(config.log, std::ios::app | std::ios::binary);
    out << line << "\n";
}

std::string Text(const char* text) { return text != nullptr ? text : "(null)"; }

bool ReadBytes(const std::string& path, Bytes& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), {});
    return true;
}

// The private key for a code, from its DER file.
class StubKey {
public:
    ~StubKey() { rsaKeyFree(&m_key); }
    bool Load(const std::string& path)
    {
        Bytes data;
        if (!ReadBytes(path, data))
            return false;
        DerArea outer, area;
        DerPrivateKeyInfo info;
        DerRsaPrivateKey key;
        int rc = derDecode(info, outer, DER_T_PRIVATE_KEY_INFO, data.data(), data.size());
        if (rc >= 0 && info.privateKey.ptr != nullptr && !derIsValue(info.privateKey))
            rc = derDecode(key, area, DER_T_RSA_PRIVATE_KEY, info.privateKey.ptr, info.privateKey.len);
        else
            rc = derDecode(key, area, DER_T_RSA_PRIVATE_KEY, data.data(), data.size());
        if (rc < 0)
            return false;
        CAttributeList list;
        const std::pair<CK_ATTRIBUTE_TYPE, const DerSlot*> parts[] = {
            {CKA_MODULUS, &key.modulus},
            {CKA_PUBLIC_EXPONENT, &key.publicExponent},
            {CKA_PRIVATE_EXPONENT, &key.privateExponent},
            {CKA_PRIME_1, &key.prime1},
            {CKA_PRIME_2, &key.prime2},
            {CKA_EXPONENT_1, &key.exponent1},
            {CKA_EXPONENT_2, &key.exponent2},
            {CKA_COEFFICIENT, &key.coefficient},
        };
        for (const auto& [type, slot] : parts) {
            if (slot->ptr == nullptr || derIsValue(*slot) || list.SetAttribute(type, slot->ptr, slot->len) != CKR_OK)
                return false;
        }
        std::memset(data.data(), 0, data.size());
        return rsaConvertPrivateKey(&m_key, &list) == CKR_OK;
    }
    const RsaKey* Get() const { return &m_key; }
    int Size() const { return m_key.size; }

private:
    RsaKey m_key{};
};

// The configured failure of an entry, logged; false when there is none.
bool Injected(const Config& config, const std::string& entry, int& code)
{
    const auto it = config.failures.find(entry);
    if (it == config.failures.end())
        return false;
    code = it->second;
    Log(config, "failure " + entry + " " + std::to_string(code));
    return true;
}

// The length an entry reports: the configured one, else what it wrote.
std::uint32_t ReportedLength(const Config& config, const std::string& entry, std::uint32_t written)
{
    const auto it = config.lengths.find(entry);
    return it != config.lengths.end() ? it->second : written;
}

int PrivateOperation(const char* entry, const char* sessionId, const char* msisdn, char code, const unsigned char* data,
                     std::uint32_t dataLength, unsigned char* out, std::uint32_t* length, bool sign)
{
    std::lock_guard<std::mutex> guard(Lock());
    const Config config = ReadConfig();
    Log(config, std::string(entry) + " session=" + Text(sessionId) + " msisdn=" + Text(msisdn) + " code=" +
                    (code == '\0' ? std::string("0") : std::string(1, code)) + " data=" + Hex(data, dataLength));
    int failure = 0;
    if (Injected(config, entry, failure))
        return failure;
    if (length == nullptr || out == nullptr || (data == nullptr && dataLength != 0))
        return kStubError;
    const auto keyPath = config.keys.find(code);
    StubKey key;
    if (keyPath == config.keys.end() || !key.Load(keyPath->second))
        return kStubError;
    const int size = key.Size();
    if (*length < static_cast<std::uint32_t>(size))
        return kStubTooSmall;
    Bytes block(static_cast<std::size_t>(size));
    if (sign) {
        if (rsaPad(block.data(), 1, size, data, static_cast<int>(dataLength)) != size)
            return kStubError;
    } else {
        if (dataLength != static_cast<std::uint32_t>(size))
            return kStubError;
        std::memcpy(block.data(), data, dataLength);
    }
    if (rsaPrivateCrypt(block.data(), size, key.Get()) < 0)
        return kStubError;
    std::memcpy(out, block.data(), block.size());
    std::memset(block.data(), 0, block.size());
    *length = ReportedLength(config, entry, static_cast<std::uint32_t>(size));
    return 0;
}

} // namespace

WPKISTUB_EXPORT int wpkiInit(const char* sessionId, const char* msisdn, const char* server, unsigned char* buffer,
                             std::uint32_t* length)
{
    std::lock_guard<std::mutex> guard(Lock());
    const Config config = ReadConfig();
    Log(config, "wpkiInit session=" + Text(sessionId) + " msisdn=" + Text(msisdn) + " server=" + Text(server) +
                    " buffer=" + (buffer != nullptr ? "yes" : "no") +
                    (buffer != nullptr && length != nullptr ? " capacity=" + std::to_string(*length) : ""));
    int failure = 0;
    if (Injected(config, "wpkiInit", failure))
        return failure;
    if (buffer == nullptr)
        return 0;
    if (length == nullptr)
        return kStubError;
    Bytes file;
    if (config.file.empty() || !ReadBytes(config.file, file))
        return kStubError;
    if (file.size() > *length)
        return kStubTooSmall;
    std::memcpy(buffer, file.data(), file.size());
    *length = ReportedLength(config, "wpkiInit", static_cast<std::uint32_t>(file.size()));
    return 0;
}

WPKISTUB_EXPORT int wpkiSign(const char* sessionId, const char* msisdn, char code, const unsigned char* data,
                             std::uint32_t dataLength, unsigned char* signature, std::uint32_t* length)
{
    return PrivateOperation("wpkiSign", sessionId, msisdn, code, data, dataLength, signature, length, true);
}

WPKISTUB_EXPORT int wpkiDecrypt(const char* sessionId, const char* msisdn, char code, const unsigned char* input,
                                std::uint32_t inputLength, unsigned char* output, std::uint32_t* length)
{
    return PrivateOperation("wpkiDecrypt", sessionId, msisdn, code, input, inputLength, output, length, false);
}
