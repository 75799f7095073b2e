// The same PKCS#11 operations timed through two modules in one run: our
// library (the crypto token in slot 1000, or --slot) and SoftHSM2 on a private scratch
// token, printed as a table with both figures and their ratio.
//
//   pkcs11_bench [--ours=PATH] [--softhsm=PATH] [--slot=N] [--seconds=S] [--rounds=N]
//
// Both modules are driven through their function lists only (loaded by full
// path, C_GetFunctionList). Every key lives in session objects. A mechanism a
// module does not list in C_GetMechanismList is shown as "not offered".
//
// The SoftHSM2 token is made by this program: a configuration file and a token
// directory under a fresh scratch directory (SOFTHSM2_CONF points at it), then
// `softhsm2-util --init-token --free --label bench`; the directory is removed
// at the end. Nothing of the user's own SoftHSM2 tokens is touched.
#include "pkcs11.h"
#include "platform/DynamicLibrary.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#ifndef HARNIC_LIBRARY
#define HARNIC_LIBRARY "libharnic.so"
#endif

namespace {

constexpr std::size_t kBufferSize = 1 << 20;
constexpr const char* kSoftHsmLabel = "bench";
// The scratch token's PINs: the token exists only for this run and is deleted
// with its directory afterwards.
constexpr const char* kSoftHsmUserPin = "1234";
constexpr const char* kSoftHsmSoPin = "5678";

double g_seconds = 0.5;
int g_rounds = 3;

std::string ErrorText(CK_RV rv)
{
    char text[32];
    std::snprintf(text, sizeof text, "error 0x%lX", static_cast<unsigned long>(rv));
    return text;
}

// One module: loaded, initialised, one session on one slot.
class Module {
public:
    explicit Module(std::string name) : m_name(std::move(name)) {}
    ~Module() { Close(); }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    const std::string& Name() const { return m_name; }
    const std::string& Problem() const { return m_problem; }
    bool Ready() const { return m_session != CK_INVALID_HANDLE; }
    CK_FUNCTION_LIST_PTR F() const { return m_f; }
    CK_SESSION_HANDLE Session() const { return m_session; }
    CK_SLOT_ID Slot() const { return m_slot; }
    bool Offers(CK_MECHANISM_TYPE m) const { return m_mechanisms.count(m) != 0; }

    // Loads `path`, finds the slot (`slot`, or the token labelled `label`),
    // opens a session and logs in with `pin` where the token asks for it.
    bool Open(const std::string& path, std::optional<CK_SLOT_ID> slot, const std::string& label,
              const char* pin)
    {
        if (!m_library.Load(path)) return Fail("cannot load " + path + ": " + m_library.LastError());
        auto getList = m_library.Function<CK_C_GetFunctionList>("C_GetFunctionList");
        if (getList == nullptr) return Fail(path + " has no C_GetFunctionList");
        CK_RV rv = getList(&m_f);
        if (rv != CKR_OK || m_f == nullptr) return Fail("C_GetFunctionList: " + ErrorText(rv));
        rv = m_f->C_Initialize(NULL_PTR);
        if (rv != CKR_OK) return Fail("C_Initialize: " + ErrorText(rv));
        m_initialised = true;

        if (!slot) {
            slot = FindLabel(label);
            if (!slot) return Fail("no token labelled \"" + label + "\"");
        }
        CK_TOKEN_INFO token;
        rv = m_f->C_GetTokenInfo(*slot, &token);
        if (rv != CKR_OK) return Fail("C_GetTokenInfo: " + ErrorText(rv));

        CK_ULONG count = 0;
        rv = m_f->C_GetMechanismList(*slot, NULL_PTR, &count);
        if (rv != CKR_OK) return Fail("C_GetMechanismList: " + ErrorText(rv));
        std::vector<CK_MECHANISM_TYPE> list(count);
        rv = m_f->C_GetMechanismList(*slot, list.data(), &count);
        if (rv != CKR_OK) return Fail("C_GetMechanismList: " + ErrorText(rv));
        m_mechanisms.insert(list.begin(), list.begin() + count);

        m_slot = *slot;
        // Session objects need no read/write session; a write-protected token
        // refuses one, so fall back to a read-only session there.
        rv = m_f->C_OpenSession(*slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, NULL_PTR, NULL_PTR,
                                &m_session);
        if (rv == CKR_TOKEN_WRITE_PROTECTED)
            rv = m_f->C_OpenSession(*slot, CKF_SERIAL_SESSION, NULL_PTR, NULL_PTR, &m_session);
        if (rv != CKR_OK) {
            m_session = CK_INVALID_HANDLE;
            return Fail("C_OpenSession: " + ErrorText(rv));
        }
        if ((token.flags & CKF_LOGIN_REQUIRED) != 0 && pin != nullptr) {
            std::string p(pin);
            rv = m_f->C_Login(m_session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(p.data()),
                              p.size());
            if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) return Fail("C_Login: " + ErrorText(rv));
        }
        return true;
    }

    void Close()
    {
        if (m_f != nullptr && m_session != CK_INVALID_HANDLE) m_f->C_CloseSession(m_session);
        m_session = CK_INVALID_HANDLE;
        if (m_f != nullptr && m_initialised) m_f->C_Finalize(NULL_PTR);
        m_initialised = false;
        m_f = nullptr;
        m_library.Unload();
    }

private:
    bool Fail(const std::string& problem)
    {
        m_problem = problem;
        if (m_session != CK_INVALID_HANDLE) m_f->C_CloseSession(m_session);
        m_session = CK_INVALID_HANDLE;
        return false;
    }

    std::optional<CK_SLOT_ID> FindLabel(const std::string& label)
    {
        CK_ULONG count = 0;
        if (m_f->C_GetSlotList(CK_TRUE, NULL_PTR, &count) != CKR_OK) return std::nullopt;
        std::vector<CK_SLOT_ID> slots(count);
        if (m_f->C_GetSlotList(CK_TRUE, slots.data(), &count) != CKR_OK) return std::nullopt;
        for (CK_ULONG i = 0; i < count; ++i) {
            CK_TOKEN_INFO info;
            if (m_f->C_GetTokenInfo(slots[i], &info) != CKR_OK) continue;
            std::string text(reinterpret_cast<const char*>(info.label), sizeof info.label);
            text.erase(text.find_last_not_of(' ') + 1);
            if (text == label) return slots[i];
        }
        return std::nullopt;
    }

    std::string m_name;
    std::string m_problem;
    platform::DynamicLibrary m_library;
    CK_FUNCTION_LIST_PTR m_f = nullptr;
    bool m_initialised = false;
    CK_SESSION_HANDLE m_session = CK_INVALID_HANDLE;
    std::set<CK_MECHANISM_TYPE> m_mechanisms;
    CK_SLOT_ID m_slot = 0;
};

// A private SoftHSM2 token in a scratch directory, removed on destruction.
class SoftHsmToken {
public:
    ~SoftHsmToken()
    {
        if (!m_dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(m_dir, ec);
        }
    }

    bool Make(std::string& problem)
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "pkcs11_bench.XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            problem = "cannot make a scratch directory";
            return false;
        }
        m_dir = pattern;
        const std::filesystem::path tokens = m_dir / "tokens";
        const std::filesystem::path conf = m_dir / "softhsm2.conf";
        std::error_code ec;
        std::filesystem::create_directory(tokens, ec);
        FILE* file = std::fopen(conf.c_str(), "w");
        if (ec || file == nullptr) {
            if (file != nullptr) std::fclose(file);
            problem = "cannot write " + conf.string();
            return false;
        }
        std::fprintf(file, "directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n",
                     tokens.c_str());
        std::fclose(file);
        setenv("SOFTHSM2_CONF", conf.c_str(), 1);

        const std::string command = std::string("softhsm2-util --init-token --free --label ") +
                                    kSoftHsmLabel + " --pin " + kSoftHsmUserPin + " --so-pin " +
                                    kSoftHsmSoPin + " >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) {
            problem = "softhsm2-util --init-token failed (is softhsm2 installed?)";
            return false;
        }
        return true;
    }

private:
    std::filesystem::path m_dir;
};

// --- Keys (session objects) ---

CK_BBOOL g_true = CK_TRUE;
CK_BBOOL g_false = CK_FALSE;

struct RsaKeys {
    CK_OBJECT_HANDLE pub = CK_INVALID_HANDLE, priv = CK_INVALID_HANDLE;
};

CK_RV GenerateRsa(const Module& m, RsaKeys& keys)
{
    CK_ULONG bits = 2048;
    CK_BYTE exponent[] = {0x01, 0x00, 0x01};
    CK_ATTRIBUTE pubTemplate[] = {
        {CKA_TOKEN, &g_false, sizeof g_false},
        {CKA_MODULUS_BITS, &bits, sizeof bits},
        {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
        {CKA_VERIFY, &g_true, sizeof g_true},
    };
    CK_ATTRIBUTE privTemplate[] = {
        {CKA_TOKEN, &g_false, sizeof g_false},
        {CKA_SIGN, &g_true, sizeof g_true},
    };
    CK_MECHANISM mech = {CKM_RSA_PKCS_KEY_PAIR_GEN, NULL_PTR, 0};
    return m.F()->C_GenerateKeyPair(m.Session(), &mech, pubTemplate, std::size(pubTemplate),
                                    privTemplate, std::size(privTemplate), &keys.pub, &keys.priv);
}

// A secret key with a known value, so both modules encrypt with the same key
// and their outputs can be compared.
CK_RV CreateSecret(const Module& m, CK_KEY_TYPE type, const std::vector<CK_BYTE>& value,
                   CK_OBJECT_HANDLE& key)
{
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    std::vector<CK_BYTE> v = value;
    CK_ATTRIBUTE tmpl[] = {
        {CKA_CLASS, &cls, sizeof cls},
        {CKA_KEY_TYPE, &type, sizeof type},
        {CKA_TOKEN, &g_false, sizeof g_false},
        {CKA_ENCRYPT, &g_true, sizeof g_true},
        {CKA_DECRYPT, &g_true, sizeof g_true},
        {CKA_VALUE, v.data(), v.size()},
    };
    return m.F()->C_CreateObject(m.Session(), tmpl, std::size(tmpl), &key);
}

// --- Operations ---

std::vector<CK_BYTE> g_input(kBufferSize);
const std::vector<CK_BYTE> kAesKey = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                      0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
// Three distinct DES keys, every byte with odd parity.
const std::vector<CK_BYTE> kDes3Key = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                       0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01,
                                       0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23};
CK_BYTE g_iv[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                    0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};

// SHA-1 DigestInfo of "abc": the input of a raw PKCS #1 v1.5 signature.
const std::vector<CK_BYTE> kDigestInfo = {
    0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14, 0xa9, 0x99, 0x3e,
    0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e, 0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
// The message of a hash-and-sign signature: short, so the RSA work dominates.
const std::vector<CK_BYTE> kMessage(64, 0x5a);

// One operation prepared on one module (keys made), run any number of times.
class Operation {
public:
    explicit Operation(const Module& m) : f(m.F()), s(m.Session()) {}
    virtual ~Operation() = default;
    // One complete operation (init and the single-part call).
    virtual CK_RV Once() = 0;
    // A check after the timing; an error text, or empty.
    virtual std::string Check() { return {}; }
    // The last output where both modules must produce the same bytes.
    const std::vector<CK_BYTE>& Output() const { return out; }

protected:
    CK_FUNCTION_LIST_PTR f;
    CK_SESSION_HANDLE s;
    std::vector<CK_BYTE> out;
};

class SignOperation : public Operation {
public:
    SignOperation(const Module& m, CK_MECHANISM_TYPE type, const std::vector<CK_BYTE>& data)
        : Operation(m), m_mech{type, NULL_PTR, 0}, m_data(data), m_signature(512)
    {
    }
    ~SignOperation() override
    {
        if (m_keys.priv != CK_INVALID_HANDLE) f->C_DestroyObject(s, m_keys.priv);
        if (m_keys.pub != CK_INVALID_HANDLE) f->C_DestroyObject(s, m_keys.pub);
    }
    CK_RV Prepare(const Module& m) { return GenerateRsa(m, m_keys); }
    CK_RV Once() override
    {
        CK_RV rv = f->C_SignInit(s, &m_mech, m_keys.priv);
        if (rv != CKR_OK) return rv;
        m_length = m_signature.size();
        return f->C_Sign(s, m_data.data(), m_data.size(), m_signature.data(), &m_length);
    }
    // The module verifies its own last signature.
    std::string Check() override
    {
        CK_RV rv = f->C_VerifyInit(s, &m_mech, m_keys.pub);
        if (rv == CKR_OK) rv = f->C_Verify(s, m_data.data(), m_data.size(), m_signature.data(), m_length);
        return rv == CKR_OK ? std::string() : "verify " + ErrorText(rv);
    }

private:
    CK_MECHANISM m_mech;
    std::vector<CK_BYTE> m_data;
    std::vector<CK_BYTE> m_signature;
    CK_ULONG m_length = 0;
    RsaKeys m_keys;
};

class DigestOperation : public Operation {
public:
    explicit DigestOperation(const Module& m) : Operation(m) {}
    CK_RV Once() override
    {
        CK_RV rv = f->C_DigestInit(s, &m_mech);
        if (rv != CKR_OK) return rv;
        out.resize(64);
        CK_ULONG length = out.size();
        rv = f->C_Digest(s, g_input.data(), g_input.size(), out.data(), &length);
        out.resize(rv == CKR_OK ? length : 0);
        return rv;
    }

private:
    CK_MECHANISM m_mech = {CKM_SHA_1, NULL_PTR, 0};
};

class EncryptOperation : public Operation {
public:
    EncryptOperation(const Module& m, CK_MECHANISM_TYPE type, CK_ULONG ivLength)
        : Operation(m), m_mech{type, g_iv, ivLength}
    {
    }
    ~EncryptOperation() override
    {
        if (m_key != CK_INVALID_HANDLE) f->C_DestroyObject(s, m_key);
    }
    CK_RV Prepare(const Module& m, CK_KEY_TYPE keyType, const std::vector<CK_BYTE>& value)
    {
        return CreateSecret(m, keyType, value, m_key);
    }
    CK_RV Once() override
    {
        CK_RV rv = f->C_EncryptInit(s, &m_mech, m_key);
        if (rv != CKR_OK) return rv;
        out.resize(g_input.size() + 16);
        CK_ULONG length = out.size();
        rv = f->C_Encrypt(s, g_input.data(), g_input.size(), out.data(), &length);
        out.resize(rv == CKR_OK ? length : 0);
        return rv;
    }

private:
    CK_MECHANISM m_mech;
    CK_OBJECT_HANDLE m_key = CK_INVALID_HANDLE;
};

class RandomOperation : public Operation {
public:
    explicit RandomOperation(const Module& m) : Operation(m) {}
    CK_RV Once() override
    {
        m_bytes.resize(1024);
        return f->C_GenerateRandom(s, m_bytes.data(), m_bytes.size());
    }

private:
    std::vector<CK_BYTE> m_bytes;
};

// A read-only session opened and closed again on the module's slot.
class SessionOperation : public Operation {
public:
    explicit SessionOperation(const Module& m) : Operation(m), m_slot(m.Slot()) {}
    CK_RV Once() override
    {
        CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
        CK_RV rv = f->C_OpenSession(m_slot, CKF_SERIAL_SESSION, NULL_PTR, NULL_PTR, &session);
        if (rv == CKR_OK) rv = f->C_CloseSession(session);
        return rv;
    }

private:
    CK_SLOT_ID m_slot;
};

// An operation ready on one module, or the reason there is none.
struct Prepared {
    std::unique_ptr<Operation> op;
    std::string text;  // "not offered" or an error
};

Prepared PrepareSign(const Module& m, CK_MECHANISM_TYPE type, const std::vector<CK_BYTE>& data)
{
    if (!m.Offers(CKM_RSA_PKCS_KEY_PAIR_GEN) || !m.Offers(type)) return {nullptr, "not offered"};
    auto op = std::make_unique<SignOperation>(m, type, data);
    const CK_RV rv = op->Prepare(m);
    if (rv != CKR_OK) return {nullptr, "keygen " + ErrorText(rv)};
    return {std::move(op), {}};
}

Prepared PrepareDigest(const Module& m)
{
    if (!m.Offers(CKM_SHA_1)) return {nullptr, "not offered"};
    return {std::make_unique<DigestOperation>(m), {}};
}

Prepared PrepareEncrypt(const Module& m, CK_MECHANISM_TYPE type, CK_KEY_TYPE keyType,
                        const std::vector<CK_BYTE>& value, CK_ULONG ivLength)
{
    if (!m.Offers(type)) return {nullptr, "not offered"};
    auto op = std::make_unique<EncryptOperation>(m, type, ivLength);
    const CK_RV rv = op->Prepare(m, keyType, value);
    if (rv != CKR_OK) return {nullptr, "key " + ErrorText(rv)};
    return {std::move(op), {}};
}

struct Row {
    const char* name;
    const char* unit;      // "sign/s" or "MB/s"
    double unitsPerCall;   // 1 signature, or the megabytes of one call
    bool compareOutputs;   // the same key and input give the same bytes on both
    std::function<Prepared(const Module&)> prepare;
};

// --- Measurement ---

// One side of a row: the best rate so far, or a text in its place.
struct Cell {
    Prepared prepared;
    double rate = 0;
};

// Runs the operation repeatedly for at least g_seconds and keeps the best
// rate; an error ends the cell.
void TimeOnce(Cell& cell, double unitsPerCall)
{
    if (!cell.prepared.text.empty()) return;
    using clock = std::chrono::steady_clock;
    long calls = 0;
    const auto start = clock::now();
    double elapsed = 0;
    do {
        const CK_RV rv = cell.prepared.op->Once();
        if (rv != CKR_OK) {
            cell.prepared.text = ErrorText(rv);
            return;
        }
        ++calls;
        elapsed = std::chrono::duration<double>(clock::now() - start).count();
    } while (elapsed < g_seconds);
    cell.rate = std::max(cell.rate, calls * unitsPerCall / elapsed);
}

std::string Figure(const Cell& c, const std::string& unit)
{
    if (!c.prepared.text.empty()) return c.prepared.text;
    char text[64];
    std::snprintf(text, sizeof text, "%.1f %s", c.rate, unit.c_str());
    return text;
}

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

void Usage()
{
    std::fprintf(stderr,
                 "usage: pkcs11_bench [--ours=PATH] [--softhsm=PATH] [--slot=N] [--seconds=S] "
                 "[--rounds=N]\n"
                 "  --ours     our PKCS#11 module (default %s)\n"
                 "  --softhsm  SoftHSM2's module (default /usr/lib/softhsm/libsofthsm2.so)\n"
                 "  --slot     our module's slot (default 1000)\n"
                 "  --seconds  least time of one measurement (default 0.5)\n"
                 "  --rounds   measurements per figure, the best is shown (default 3)\n",
                 HARNIC_LIBRARY);
}

}  // namespace

int main(int argc, char** argv)
{
    std::string oursPath = HARNIC_LIBRARY;
    std::string softhsmPath = "/usr/lib/softhsm/libsofthsm2.so";
    CK_SLOT_ID slot = 1000;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (StartsWith(arg, "--ours="))
            oursPath = arg.substr(7);
        else if (StartsWith(arg, "--softhsm="))
            softhsmPath = arg.substr(10);
        else if (StartsWith(arg, "--slot="))
            slot = std::strtoul(arg.c_str() + 7, nullptr, 0);
        else if (StartsWith(arg, "--seconds="))
            g_seconds = std::max(0.01, std::atof(arg.c_str() + 10));
        else if (StartsWith(arg, "--rounds="))
            g_rounds = std::max(1, std::atoi(arg.c_str() + 9));
        else {
            Usage();
            return 2;
        }
    }
    // Paths stay absolute: the modules are loaded by full path only.
    oursPath = std::filesystem::absolute(oursPath).string();
    softhsmPath = std::filesystem::absolute(softhsmPath).string();

    for (std::size_t i = 0; i < g_input.size(); ++i) g_input[i] = static_cast<CK_BYTE>(i * 131 + 7);

    // The token outlives the modules: SoftHSM2 is finalised before its
    // directory goes.
    SoftHsmToken token;
    Module ours("ours"), theirs("SoftHSM2");
    if (!ours.Open(oursPath, slot, "", nullptr)) {
        std::fprintf(stderr, "pkcs11_bench: our module: %s\n", ours.Problem().c_str());
        return 1;
    }
    std::string problem;
    if (!token.Make(problem) || !theirs.Open(softhsmPath, std::nullopt, kSoftHsmLabel, kSoftHsmUserPin)) {
        if (problem.empty()) problem = theirs.Problem();
        std::fprintf(stderr, "pkcs11_bench: SoftHSM2: %s\n", problem.c_str());
        return 1;
    }

    const double megabyte = kBufferSize / 1e6;
    const std::vector<Row> rows = {
        {"RSA-2048 C_Sign CKM_RSA_PKCS", "sign/s", 1.0, false,
         [](const Module& m) { return PrepareSign(m, CKM_RSA_PKCS, kDigestInfo); }},
        {"RSA-2048 C_Sign CKM_SHA1_RSA_PKCS", "sign/s", 1.0, false,
         [](const Module& m) { return PrepareSign(m, CKM_SHA1_RSA_PKCS, kMessage); }},
        {"SHA-1 C_Digest 1 MiB", "MB/s", megabyte, true,
         [](const Module& m) { return PrepareDigest(m); }},
        {"AES-128-CBC C_Encrypt 1 MiB", "MB/s", megabyte, true,
         [](const Module& m) { return PrepareEncrypt(m, CKM_AES_CBC, CKK_AES, kAesKey, 16); }},
        {"DES3-CBC C_Encrypt 1 MiB", "MB/s", megabyte, true,
         [](const Module& m) { return PrepareEncrypt(m, CKM_DES3_CBC, CKK_DES3, kDes3Key, 8); }},
        {"C_GenerateRandom 1 KiB", "MB/s", 1024 / 1e6, false,
         [](const Module& m) { return Prepared{std::make_unique<RandomOperation>(m), {}}; }},
        {"C_OpenSession + C_CloseSession", "pairs/s", 1.0, false,
         [](const Module& m) { return Prepared{std::make_unique<SessionOperation>(m), {}}; }},
    };

    std::printf("ours: %s (slot %lu)\nSoftHSM2: %s\n", oursPath.c_str(),
                static_cast<unsigned long>(slot), softhsmPath.c_str());
    std::printf("each figure: best of %d runs of at least %.2f s, the modules taking turns; "
                "ratio = ours / SoftHSM2\n\n",
                g_rounds, g_seconds);
    std::printf("%-36s %18s %18s %7s\n", "operation", "ours", "SoftHSM2", "ratio");
    int failures = 0;
    for (const Row& row : rows) {
        Cell a{row.prepare(ours)}, b{row.prepare(theirs)};
        // Turns, so that a busy spell of the machine does not favour one module.
        for (int round = 0; round < g_rounds; ++round) {
            TimeOnce(a, row.unitsPerCall);
            TimeOnce(b, row.unitsPerCall);
        }
        for (Cell* c : {&a, &b}) {
            if (c->prepared.text.empty()) c->prepared.text = c->prepared.op->Check();
        }
        const bool bothRan = a.prepared.text.empty() && b.prepared.text.empty();
        std::string ratio = "-";
        if (bothRan && b.rate > 0) {
            char text[32];
            std::snprintf(text, sizeof text, "%.2f", a.rate / b.rate);
            ratio = text;
        }
        std::printf("%-36s %18s %18s %7s\n", row.name, Figure(a, row.unit).c_str(),
                    Figure(b, row.unit).c_str(), ratio.c_str());
        if (row.compareOutputs && bothRan && a.prepared.op->Output() != b.prepared.op->Output()) {
            std::printf("  ! the two modules' outputs differ\n");
            ++failures;
        }
        if (!a.prepared.text.empty() && a.prepared.text != "not offered") ++failures;
        std::fflush(stdout);
    }
    return failures == 0 ? 0 : 1;
}
