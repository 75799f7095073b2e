// The request handler's token objects: loading the card's objects through a
// test profile that enumerates fixed objects (public once, private per
// application slot after a login), the attributes the builders make, and the
// object requests (find, attribute reads and changes, creation, destruction)
// with their access rules and hostile lengths.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/AttributeList.h"
#include "common/PkcsObject.h"
#include "common/Trace.h"
#include "server/cards/Card.h"
#include "server/core/HandlerSC.h"
#include "server/core/ReaderDiscovery.h"
#include "server/profiles/Profile.h"
#include "tests/support/SimDiscovery.h"
#include "tests/support/TestSupport.h"
#include "tools/cardsim/SimReader.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A missing or empty fixture fails the test through EXPECT, but the function still returns an
// empty vector, so the caller runs on and may fail a second time further down.
Bytes ReadFixture(const std::string& name)
{
    std::ifstream in(suite::test::FixturePath(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    std::string t = s.str();
    EXPECT_FALSE(t.empty()) << name;
    return Bytes(t.begin(), t.end());
}

// One PC/SC reader named "Sim Reader" holding the simulated ISO card.
using SimDiscovery = suite::test::SimDiscovery<>;

// The token the test profile presents: per kind its enumerated objects, the
// card's files, key usages by path, and logs of what the handler asked for.
enum Kind { kCert = 0, kPublic = 1, kPrivate = 2, kData = 3, kSecret = 4 };
// One entry of the card's directory. The tests fill it by position, so the order path, offset,
// length, id, label, flags, secretKind must stay. In `flags` the low byte is the mask of
// application slots the object belongs to (0xFF for every slot) and the bits above it are
// object_flags.
struct TestObject {
    Bytes path;
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    Bytes id, label;
    std::uint32_t flags = 0;
    CK_KEY_TYPE secretKind = 0;
};
// `needsPin` defaults to false, so an initialiser that gives only the bytes makes a file that can
// be read without a PIN.
struct TestFile {
    Bytes bytes;
    bool needsPin = false;
};
// One ReadFile call as it came in: `room` is the caller's length before ReadFile overwrites it
// with the count read, and `pin` is empty when no PIN was passed.
struct ReadLog {
    Bytes path;
    std::uint32_t room;
    std::uint32_t objectCount;
    std::uint8_t index;
    Bytes pin;
};
// One creation, deletion or change the handler asked the card for. Deletions fill in only what,
// path, index and pin, and label and id changes add the value. Creations leave `path` empty,
// because the place is only chosen after the entry is logged.
struct CallLog {
    std::string what;
    Bytes path;
    std::uint8_t index;
    Bytes pin;
    // WriteDataObject uses `a` a second time, for the path room it was given.
    std::uint32_t a = 0, b = 0, c = 0; // flags bytes and usage of creations
    Bytes value;
};
// Holds both what the card shows and what was asked of it, so assigning a fresh TestToken()
// empties the directory, the files, the usages and the logs and sets changeResult back to CKR_OK.
struct TestToken {
    std::vector<TestObject> objects[5];
    std::map<Bytes, TestFile> files;
    std::map<Bytes, std::uint32_t> usage;
    std::vector<ReadLog> reads;
    std::vector<CallLog> calls;
    std::uint32_t enumerations = 0;
    // The answer to each creation, deletion and change. A test sets an error here to play a card
    // that refuses; the call is logged all the same.
    CK_RV changeResult = CKR_OK;
    Bytes movedPath; // WriteDataObject's new place (empty: stays)
};
// Shared by all TestProfile objects. SetUp fills it again through StandardToken, and a test that
// wants another token replaces it before the first load, because objects once loaded are not
// enumerated again.
TestToken g_token;

// A profile without a card behind it. The FindNext methods and ReadFile answer from g_token, the
// creating methods go through m_Created and add to it, and the deleting and changing methods only
// log through m_Log, so a deleted or renamed object would come back in its old form after a
// reload.
class TestProfile final : public CProfile {
public:
    using CProfile::CProfile;
    // The profile needs no preparation, as g_token is already filled when the handler asks.
    CK_RV Initialize() override { return CKR_OK; }
    std::uint32_t GetPinCount() override { return 2; }
    CK_RV FindNextCertificate(ProfileObjectRecord* r, std::uint8_t* i) override { return m_Next(kCert, r, i); }
    CK_RV FindNextPublicKey(ProfileObjectRecord* r, std::uint8_t* i) override { return m_Next(kPublic, r, i); }
    CK_RV FindNextPrivateKey(ProfileObjectRecord* r, std::uint8_t* i) override { return m_Next(kPrivate, r, i); }
    CK_RV FindNextDataObject(ProfileObjectRecord* r, std::uint8_t* i) override { return m_Next(kData, r, i); }
    CK_RV FindNextSecretKey(CK_KEY_TYPE* kind, ProfileObjectRecord* r, std::uint8_t* i) override
    {
        // The kind has to be read before m_Next, which moves the index on to the next object. Past
        // the end it is left untouched and m_Next reports the end.
        if (*i < g_token.objects[kSecret].size())
            *kind = g_token.objects[kSecret][*i].secretKind;
        return m_Next(kSecret, r, i);
    }
    // A path without an entry in `usage` gives an error, which is how a test says that the profile
    // has no word on the key's usage and the handler must find it elsewhere.
    CK_RV GetKeyUsage(const std::uint8_t* path, std::uint32_t pathLength, std::uint32_t, std::uint32_t* usage) override
    {
        auto it = g_token.usage.find(Bytes(path, path + pathLength));
        if (it == g_token.usage.end())
            return CKR_DEVICE_ERROR;
        *usage = it->second;
        return CKR_OK;
    }
    CK_RV ReadFile(const std::uint8_t* path, std::uint32_t pathLength, std::uint32_t offset, std::uint8_t* buffer,
                   std::uint32_t* length, std::uint32_t objectCount, std::uint8_t index, const std::uint8_t* pin,
                   std::uint32_t pinLength) override
    {
        Bytes p(path, path + pathLength);
        // Logged before any check, so a read that then fails shows up in the log as well. With a
        // null PIN the range is empty whatever pinLength says.
        g_token.reads.push_back({p, *length, objectCount, index, Bytes(pin, pin + (pin ? pinLength : 0))});
        auto it = g_token.files.find(p);
        if (it == g_token.files.end())
            return CKR_DEVICE_ERROR;
        // Any PIN that is not empty opens the file; its digits are not compared here. Tests that
        // care which PIN was used look at the read log.
        if (it->second.needsPin && (pin == nullptr || pinLength == 0))
            return CKR_USER_NOT_LOGGED_IN;
        const Bytes& f = it->second.bytes;
        // An offset equal to the size is a good read of zero bytes; only an offset beyond it is an
        // error.
        if (offset > f.size())
            return CKR_DEVICE_ERROR;
        std::uint32_t n = static_cast<std::uint32_t>(f.size() - offset);
        // Whole objects must fit; bytes are read as far as the room goes.
        if (n > *length && objectCount != 0)
            return CKR_BUFFER_TOO_SMALL;
        // With an objectCount of 0 a short room cuts the read: a file of 5 bytes read into a room
        // of 4 gives 4 bytes and CKR_OK. With any other count the same read has already ended in
        // CKR_BUFFER_TOO_SMALL.
        n = std::min(n, *length);
        std::copy(f.begin() + offset, f.begin() + offset + n, buffer);
        *length = n;
        return CKR_OK;
    }
    CK_RV CreateCertificate(const std::uint8_t* id, std::uint32_t idLength, const std::uint8_t* label,
                            std::uint32_t labelLength, const std::uint8_t* der, std::uint32_t derLength,
                            std::uint8_t objectFlags, std::uint8_t index, const std::uint8_t* pin,
                            std::uint32_t pinLength, std::uint8_t* path, std::uint32_t* pathLength,
                            std::uint32_t* offset) override
    {
        // A certificate has no key attributes and no usage, so both are logged as 0.
        return m_Created(kCert, "cert", id, idLength, label, labelLength, der, derLength, objectFlags, 0, 0, index,
                         pin, pinLength, path, pathLength, offset);
    }
    CK_RV CreateDataObject(const std::uint8_t* app, std::uint32_t appLength, const std::uint8_t* label,
                           std::uint32_t labelLength, const std::uint8_t* value, std::uint32_t valueLength,
                           std::uint8_t objectFlags, std::uint8_t index, const std::uint8_t* pin,
                           std::uint32_t pinLength, std::uint8_t* path, std::uint32_t* pathLength,
                           std::uint32_t* offset) override
    {
        // The application name goes where other kinds have their id, just as StandardToken lists
        // its data objects with "app" in the id field.
        return m_Created(kData, "data", app, appLength, label, labelLength, value, valueLength, objectFlags, 0, 0,
                         index, pin, pinLength, path, pathLength, offset);
    }
    CK_RV CreatePrivateKey(const std::uint8_t* id, std::uint32_t idLength, const std::uint8_t* label,
                           std::uint32_t labelLength, CardKeySpec* key, std::uint8_t objectFlags,
                           std::uint8_t keyAttributes, std::uint32_t keyUsage, std::uint8_t index,
                           const std::uint8_t* pin, std::uint32_t pinLength, std::uint8_t* path,
                           std::uint32_t* pathLength, std::uint32_t* keyReference) override
    {
        // Only the modulus is kept as the key's value, so the log and the new card file hold the
        // bare modulus bytes and not an encoded key.
        Bytes modulus(key->modulus.bytes, key->modulus.bytes + key->modulus.length);
        return m_Created(kPrivate, "private", id, idLength, label, labelLength, modulus.data(),
                         static_cast<std::uint32_t>(modulus.size()), objectFlags, keyAttributes, keyUsage, index, pin,
                         pinLength, path, pathLength, keyReference);
    }
    CK_RV CreatePublicKey(const std::uint8_t* id, std::uint32_t idLength, const std::uint8_t* label,
                          std::uint32_t labelLength, CardKeySpec* key, std::uint8_t objectFlags,
                          std::uint8_t keyAttributes, std::uint32_t keyUsage, std::uint8_t index,
                          const std::uint8_t* pin, std::uint32_t pinLength, std::uint8_t* path,
                          std::uint32_t* pathLength, std::uint32_t* keyReference) override
    {
        // As for the private key, the modulus alone stands for the key, and m_Created sets the key
        // reference to 0 through its offset parameter.
        Bytes modulus(key->modulus.bytes, key->modulus.bytes + key->modulus.length);
        return m_Created(kPublic, "public", id, idLength, label, labelLength, modulus.data(),
                         static_cast<std::uint32_t>(modulus.size()), objectFlags, keyAttributes, keyUsage, index, pin,
                         pinLength, path, pathLength, keyReference);
    }
    CK_RV CreateSecretKey(const std::uint8_t* id, std::uint32_t idLength, const std::uint8_t* label,
                          std::uint32_t labelLength, CardKeySpec* key, std::uint8_t objectFlags,
                          std::uint8_t keyAttributes, std::uint32_t keyUsage, std::uint8_t index,
                          const std::uint8_t* pin, std::uint32_t pinLength, std::uint8_t* path,
                          std::uint32_t* pathLength, std::uint32_t* keyReference) override
    {
        CK_RV rv = m_Created(kSecret, "secret", id, idLength, label, labelLength, key->secretValue,
                             key->secretLength, objectFlags, keyAttributes, keyUsage, index, pin, pinLength, path,
                             pathLength, keyReference);
        // Appends the key class to the entry m_Created has just logged, so class 5 reads
        // "secret5". It must come after that call, and the entry is there even when the creation
        // was refused, because m_Created logs first.
        g_token.calls.back().what += std::to_string(key->keyClass);
        return rv;
    }
    CK_RV DeleteCertificate(const std::uint8_t* p, std::uint32_t n, std::uint32_t, std::uint8_t i,
                            const std::uint8_t* pin, std::uint32_t pl) override
    {
        // Nothing is taken out of g_token: the deletion shows only in the log and in what the
        // handler does with its own object.
        return m_Log("delete-cert", p, n, i, pin, pl);
    }
    CK_RV DeleteDataObject(const std::uint8_t* p, std::uint32_t n, std::uint32_t, std::uint8_t i,
                           const std::uint8_t* pin, std::uint32_t pl) override
    {
        return m_Log("delete-data", p, n, i, pin, pl);
    }
    CK_RV DeletePrivateKey(const std::uint8_t* p, std::uint32_t n, std::uint32_t, std::uint8_t i,
                           const std::uint8_t* pin, std::uint32_t pl) override
    {
        return m_Log("delete-private", p, n, i, pin, pl);
    }
    CK_RV SetObjectLabel(const std::uint8_t* p, std::uint32_t n, std::uint32_t, const std::uint8_t* v,
                         std::uint32_t vl, std::uint8_t i, const std::uint8_t* pin, std::uint32_t pl) override
    {
        // m_Log has to run first, as it appends the entry that back() then completes with the new
        // label. Its result is the same changeResult that is returned below.
        m_Log("label", p, n, i, pin, pl);
        g_token.calls.back().value.assign(v, v + vl);
        return g_token.changeResult;
    }
    CK_RV SetObjectId(const std::uint8_t* p, std::uint32_t n, std::uint32_t, const std::uint8_t* v, std::uint32_t vl,
                      std::uint8_t i, const std::uint8_t* pin, std::uint32_t pl) override
    {
        // Works like SetObjectLabel: the entry is appended first, then given the new id.
        m_Log("id", p, n, i, pin, pl);
        g_token.calls.back().value.assign(v, v + vl);
        return g_token.changeResult;
    }
    // The path, its length and the offset are both input and output. The log takes the old place
    // before movedPath may overwrite it, and the stored file keeps its old bytes, so a test finds
    // the new value in the log or in the handler's object.
    CK_RV WriteDataObject(std::uint8_t* p, std::uint32_t* n, std::uint32_t room, std::uint32_t* offset,
                          const std::uint8_t* v, std::uint32_t vl, std::uint8_t i, const std::uint8_t* pin,
                          std::uint32_t pl) override
    {
        m_Log("write", p, *n, i, pin, pl);
        g_token.calls.back().value.assign(v, v + vl);
        g_token.calls.back().a = room;
        // An empty movedPath leaves the three place parameters as they came, which means the
        // object stays where it was.
        if (!g_token.movedPath.empty()) {
            std::copy(g_token.movedPath.begin(), g_token.movedPath.end(), p);
            *n = static_cast<std::uint32_t>(g_token.movedPath.size());
            *offset = 7;
        }
        return g_token.changeResult;
    }

private:
    static CK_RV m_Next(int kind, ProfileObjectRecord* r, std::uint8_t* index)
    {
        // Counts every call, also the last one that finds nothing. An unchanged counter therefore
        // proves that the handler did not even begin an enumeration, which holds for an empty
        // token too.
        ++g_token.enumerations;
        // The end of the list is reported as an error; the index stays where it is, so asking
        // again gives the same answer.
        if (*index >= g_token.objects[kind].size())
            return CKR_DEVICE_ERROR;
        // The index moves on before the room is checked, so an object too large for the record is
        // passed over by the next call instead of stopping the enumeration at the same place.
        const TestObject& o = g_token.objects[kind][(*index)++];
        // On entry the three lengths in the record say how much room its buffers have; below they
        // are replaced by the lengths written. A caller must set them again before the next
        // object.
        if (r->pathLength < o.path.size() || r->idLength < o.id.size() || r->labelLength < o.label.size())
            return CKR_BUFFER_TOO_SMALL;
        std::copy(o.path.begin(), o.path.end(), r->path);
        r->pathLength = static_cast<std::uint32_t>(o.path.size());
        std::copy(o.id.begin(), o.id.end(), r->id);
        r->idLength = static_cast<std::uint32_t>(o.id.size());
        std::copy(o.label.begin(), o.label.end(), r->label);
        r->labelLength = static_cast<std::uint32_t>(o.label.size());
        r->offset = o.offset;
        r->length = o.length;
        r->flags = o.flags;
        return CKR_OK;
    }
    // Appends one entry and returns changeResult. Callers that have more to record complete the
    // entry through calls.back() straight after.
    static CK_RV m_Log(const char* what, const std::uint8_t* p, std::uint32_t n, std::uint8_t i,
                       const std::uint8_t* pin, std::uint32_t pl)
    {
        CallLog c;
        c.what = what;
        c.path.assign(p, p + n);
        c.index = i;
        // A null PIN gives an empty range, whatever length came with it.
        c.pin.assign(pin, pin + (pin ? pl : 0));
        g_token.calls.push_back(c);
        return g_token.changeResult;
    }
    // Common end of the five creating methods: log the request, give up if the card is to refuse,
    // else store the value in a new file, list the object under its kind and return its place.
    static CK_RV m_Created(int kind, const char* what, const std::uint8_t* id, std::uint32_t idLength,
                           const std::uint8_t* label, std::uint32_t labelLength, const std::uint8_t* value,
                           std::uint32_t valueLength, std::uint8_t objectFlags, std::uint8_t keyAttributes,
                           std::uint32_t usage, std::uint8_t index, const std::uint8_t* pin, std::uint32_t pinLength,
                           std::uint8_t* path, std::uint32_t* pathLength, std::uint32_t* offset)
    {
        CallLog c;
        c.what = what;
        c.index = index;
        c.pin.assign(pin, pin + (pin ? pinLength : 0));
        c.a = objectFlags;
        c.b = keyAttributes;
        c.c = usage;
        c.value.assign(value, value + valueLength);
        // The log entry comes before the refusal, so a test can tell a request the card turned
        // down from one that never reached the card.
        g_token.calls.push_back(c);
        if (g_token.changeResult != CKR_OK)
            return g_token.changeResult;
        // The new object lies in a file of its own, and the card lists it from now on.
        Bytes p = {0x4E, static_cast<std::uint8_t>(0x10 + g_token.files.size())};
        // The length holds the room on entry. With too little room the request is already logged,
        // but no file and no object are added.
        if (*pathLength < p.size())
            return CKR_BUFFER_TOO_SMALL;
        std::copy(p.begin(), p.end(), path);
        *pathLength = static_cast<std::uint32_t>(p.size());
        *offset = 0;
        // Adding the file also makes the next path differ, since its second byte is 0x10 plus the
        // number of files. StandardToken has 7 files, so the first creation gets 4E 17 and the
        // next 4E 18. The file needs no PIN, even for a private object.
        g_token.files[p] = {Bytes(value, value + valueLength), false};
        TestObject o;
        o.path = p;
        o.id.assign(id, id + idLength);
        o.label.assign(label, label + labelLength);
        // Same layout as the flags of the fixed objects: flag byte 0xC0 with index 1 gives 0xC001.
        // The key attributes are not carried into the listing, so a reload does not show them.
        o.flags = static_cast<std::uint32_t>(objectFlags) << 8 | index;
        // From here on FindNext presents the object, so a handler that loads everything again
        // after a creation finds it.
        g_token.objects[kind].push_back(o);
        return CKR_OK;
    }
};

CK_RV TestFactory(CProfile** profiles, std::uint32_t* count, CCard* card)
{
    // The profile is created with new and no pointer to it is kept here; it goes to the caller
    // through the array.
    profiles[0] = new TestProfile(card);
    *count = 1;
    return CKR_OK;
}

// Paths of the token's objects.
const Bytes kCaPath = {0x43, 0x01};
// Used as the path of the leaf certificate and also of the first public key entry, so that key has
// to be taken out of the certificate.
const Bytes kLeafPath = {0x43, 0x02};
const Bytes kDsaPath = {0x43, 0x03};
// Has no entry in the token's files. A read would fail, and the tests check that none is tried.
const Bytes kLeafKeyPath = {0x4B, 0x02};
// The second place of the leaf's public key, this time as a key file of its own.
const Bytes kPublicFilePath = {0x50, 0x02};
const Bytes kDataPath = {0x44, 0x01};
const Bytes kSecretDataPath = {0x44, 0x02};
const Bytes kSharedDataPath = {0x44, 0x03};
// Shared by the leaf's certificate, both of its public key entries and its private key; this id is
// what ties them together in the handler.
const Bytes kLeafId = {0x4C, 0x45, 0x41, 0x46};
const Bytes kCaId = {0x43, 0x41};
// Different PINs for the two slots, so that a read made with the wrong slot's PIN would show in
// the logs.
const Bytes kPin1 = {'1', '2', '3', '4'};
const Bytes kPin2 = {'9', '8', '7', '6'};

// The low byte 0xFF gives the object to every application slot. Without kPrivate no login is
// needed.
constexpr std::uint32_t kPublicFlags = object_flags::kModifiable | 0xFF;
// The low byte 0x01 limits the object to slot 1, and kPrivate hides it until that slot has logged
// in.
constexpr std::uint32_t kSlot1Private = object_flags::kPrivate | object_flags::kModifiable | 0x01;

// A token with two RSA certificates, a DSA certificate, the leaf's public key
// in its own file, the leaf's private key (not readable), a public data
// object, a private data object of slot 1 and one of every slot.
void StandardToken()
{
    // Starts from an empty token, so logs, usages and a refusing changeResult left by an earlier
    // test are gone.
    g_token = TestToken();
    g_token.files[kCaPath] = {ReadFixture("der/cert-ca-rsa2048.der")};
    g_token.files[kLeafPath] = {ReadFixture("der/cert-leaf-rsa1024.der")};
    g_token.files[kDsaPath] = {ReadFixture("der/cert-leaf-dsa.der")};
    g_token.files[kPublicFilePath] = {ReadFixture("der/rsa1024-spki.der")};
    g_token.files[kDataPath] = {Bytes{'p', 'u', 'b'}};
    // The second value is needsPin: without a PIN a read ends in CKR_USER_NOT_LOGGED_IN.
    g_token.files[kSecretDataPath] = {Bytes{'s', 'e', 'c', 'r', 'e', 't'}, true};
    g_token.files[kSharedDataPath] = {Bytes{'s', 'h', 'a', 'r', 'e', 'd'}, true};
    g_token.objects[kCert].push_back({kCaPath, 0, 0, kCaId, {'C', 'A'}, kPublicFlags});
    g_token.objects[kCert].push_back({kLeafPath, 0, 0, kLeafId, {'L', 'e', 'a', 'f'}, kPublicFlags});
    g_token.objects[kCert].push_back({kDsaPath, 0, 0, {'D'}, {'D', 'S', 'A'}, kPublicFlags});
    // Two entries for one key with the same id, one inside the certificate and one in a file. The
    // handler is expected to make a single public key object of them.
    g_token.objects[kPublic].push_back({kLeafPath, 0, 0, kLeafId, {'L', 'e', 'a', 'f'}, kPublicFlags});
    g_token.objects[kPublic].push_back({kPublicFilePath, 0, 0, kLeafId, {'L', 'e', 'a', 'f'}, kPublicFlags});
    // The offset 1 of a private key comes back as its attribute 0x80000002, which
    // PrivateKeyTakesItsPublicKeysAttributes checks.
    g_token.objects[kPrivate].push_back({kLeafKeyPath, 1, 0, kLeafId, {'L', 'e', 'a', 'f'}, kSlot1Private});
    g_token.objects[kData].push_back({kDataPath, 0, 0, {'a', 'p', 'p'}, {'P'}, kPublicFlags});
    g_token.objects[kData].push_back({kSecretDataPath, 0, 0, {'a', 'p', 'p'}, {'S'}, kSlot1Private});
    // Private but with slot mask 0xFF: it takes a login, and a login on either slot will do.
    g_token.objects[kData].push_back(
        {kSharedDataPath, 0, 0, {'a', 'p', 'p'}, {'X'}, object_flags::kPrivate | object_flags::kModifiable | 0xFF});
}

// An AttributeBlock built from a list in either form.
Bytes Block(CAttributeList& list, bool withValues)
{
    // Export runs twice: with a null buffer it only gives the size, then it fills a buffer of that
    // size. The final resize keeps just the bytes the second run reports.
    CK_ULONG n = 0;
    list.Export(nullptr, &n, withValues);
    Bytes b(n);
    EXPECT_EQ(list.Export(b.data(), &n, withValues), CKR_OK);
    b.resize(n);
    return b;
}

// One request's data area.
struct Area {
    // The handler works through `area` while the tests use `bytes`, and both are the same memory.
    // An answer therefore overwrites its request, and a word the handler did not write still holds
    // what the test put there.
    std::array<std::uint8_t, kIpcDataSize> bytes{};
    CDataArea area{std::span<std::uint8_t, kIpcDataSize>(bytes.data(), kIpcDataSize)};
    // Offsets count bytes from the start of the data area, and words are 32-bit little-endian.
    std::uint32_t Word(std::size_t offset) const { return IpcLoadLe32(bytes.data() + offset); }
    void SetWord(std::size_t offset, std::uint32_t v) { IpcStoreLe32(bytes.data() + offset, v); }
    // The bytes must fit between the offset and the end of the area; nothing is cut off here.
    void SetBytes(std::size_t offset, const Bytes& b) { std::copy(b.begin(), b.end(), bytes.begin() + offset); }
};

// Gives each test a handler that has identified the simulated card and sees StandardToken through
// TestProfile. Tests either call the handler the way a client's request does, through an Area, or
// look straight into its object and session tables to check or prepare state.
class HandlerObjectsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = suite::test::ScratchDir("handler-objects");
        // The setting belongs to the class CCard and not to one card, so it outlives the test
        // unless TearDown resets it. Each test's definition file lies in the scratch directory.
        CCard::SetCardDefinitionFile((dir + "/smartcard.def").c_str());
        discovery.card = std::make_shared<cardsim::SimCard>();
        std::string error;
        ASSERT_TRUE(discovery.card->LoadFile(suite::test::FixturePath("cards/iso.card"), error)) << error;
        StandardToken();
        handler = std::make_unique<CHandlerSC>(discovery);
        // Set before IdentifyCard, so that the identified card is presented by TestProfile. No
        // objects are loaded yet; that is left to the tests.
        handler->SetProfileFactory(TestFactory);
        ASSERT_TRUE(handler->Lock(true));
        ASSERT_EQ(handler->Initialize("Sim Reader", 16, 0, 2, 9600), CKR_OK);
        ASSERT_EQ(handler->IdentifyCard(), CKR_OK);
        handler->Unlock();
    }
    void TearDown() override
    {
        // The handler goes first, while the discovery it was built on and the definition file
        // setting are still in place.
        handler.reset();
        TraceSetPath(nullptr);
        CCard::SetCardDefinitionFile(nullptr);
    }

    // A session opened on the application slot, and with a PIN logged in
    // (as the user, or the officer) with the PIN cached.
    std::uint32_t Session(std::uint8_t slotBit = 1, const Bytes& pin = {}, CK_USER_TYPE user = CKU_USER)
    {
        // The request has the session flags at offset 8, and the new handle comes back at offset
        // 0.
        Area open;
        open.SetWord(8, CKF_RW_SESSION | CKF_SERIAL_SESSION);
        EXPECT_EQ(Run([&] { return handler->OpenSession(slotBit, open.area); }), CKR_OK);
        std::uint32_t h = open.Word(0);
        if (!pin.empty()) {
            // Login and PIN go straight into the session table, so no card checks the PIN. The
            // cached PIN is what the handler later passes to the profile. The officer's is kept
            // under 0x80 instead of a slot bit.
            EXPECT_EQ(handler->Sessions().Login(h, user), CKR_OK);
            EXPECT_EQ(handler->Sessions().SetCachedPin(user == CKU_SO ? 0x80 : slotBit, pin.data(),
                                                       static_cast<std::uint32_t>(pin.size()), 255),
                      CKR_OK);
        }
        return h;
    }

    // FN_FINDOBJECTS: the handles found.
    std::vector<CK_OBJECT_HANDLE> Find(std::uint8_t slotBit, std::uint32_t session, CAttributeList* templ = nullptr,
                                       std::uint32_t wanted = 16, CK_RV expected = CKR_OK)
    {
        // Request layout: session at 0, wanted count at 4, template length at 72 and template at
        // 76. The answer puts the number found at 4 and the handles from 8 on.
        Area a;
        a.SetWord(0, session);
        a.SetWord(4, wanted);
        // Without a template the length word stays 0, which finds everything the session may see.
        if (templ) {
            Bytes b = Block(*templ, true);
            a.SetWord(72, static_cast<std::uint32_t>(b.size()));
            a.SetBytes(76, b);
        }
        handler->Lock(true);
        CK_RV rv = handler->FindObjects(slotBit, a.area);
        handler->Unlock();
        EXPECT_EQ(rv, expected);
        std::vector<CK_OBJECT_HANDLE> found;
        // Offset 4 held the wanted count in the request, so after an error it is no count of found
        // handles and must not be read as one.
        if (rv == CKR_OK)
            for (std::uint32_t i = 0; i < a.Word(4); ++i)
                found.push_back(a.Word(8 + 4 * i));
        return found;
    }

    // FN_GETATTRIBUTEVALUE of the types: the answer and the returned list.
    CK_RV Get(std::uint8_t slotBit, std::uint32_t session, CK_OBJECT_HANDLE object,
              std::initializer_list<CK_ATTRIBUTE_TYPE> types, CAttributeList& out)
    {
        // Session at 0, object at 4, block length at 8 and block at 12; the answer's length and
        // block come back at the same two places.
        Area a = GetArea(session, object, types);
        handler->Lock(true);
        CK_RV rv = handler->GetAttributeValue(slotBit, a.area);
        handler->Unlock();
        // CKR_ATTRIBUTE_SENSITIVE and CKR_ATTRIBUTE_TYPE_INVALID refuse single attributes and
        // still return the list for the others, so the list is read for them too. After other
        // codes `out` stays as it was.
        if (rv == CKR_OK || rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID) {
            std::uint32_t n = a.Word(8);
            EXPECT_LE(n, 4096u);
            EXPECT_EQ(out.Import(a.bytes.data() + 12, n, true), CKR_OK);
        }
        return rv;
    }
    // Empty both for a missing attribute and for one without a value; use Contains where the
    // difference matters.
    Bytes Value(CAttributeList& list, CK_ATTRIBUTE_TYPE type)
    {
        CByteBuffer b;
        if (list.GetBuffer(type, &b) != CKR_OK)
            return {};
        return Bytes(b.Data(), b.Data() + b.Length());
    }
    // Reads the handler's object directly, past the session and login checks of GetAttributeValue,
    // so it also shows private objects without a login.
    Bytes ObjectValue(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type)
    {
        CPkcsObject* o = handler->Objects().Acquire(h);
        Bytes out;
        CByteBuffer b;
        if (o && o->GetBuffer(type, &b) == CKR_OK)
            out.assign(b.Data(), b.Data() + b.Length());
        handler->Objects().Release(h);
        return out;
    }
    // The handles of the objects of a class with the label.
    CK_OBJECT_HANDLE ByLabel(CK_OBJECT_CLASS cls, const Bytes& label)
    {
        // Searches the object table itself, so private objects are found whatever session is
        // logged in, as long as they are loaded. The result 0 means no such object.
        CAttributeList t;
        t.SetULong(CKA_CLASS, cls);
        t.SetAttribute(CKA_LABEL, label.data(), static_cast<CK_ULONG>(label.size()));
        CK_OBJECT_HANDLE h = 0;
        // The room for one handle on entry, the number found on return.
        CK_ULONG n = 1;
        handler->Objects().FindHandles(t, &h, &n, 0xFF, 1);
        return n == 1 ? h : 0;
    }
    // An empty PIN is passed as a null pointer. With neither a PIN nor `force` only the public
    // objects are loaded, whatever the mask says.
    CK_RV Load(std::uint8_t mask, const Bytes& pin = {}, bool force = false)
    {
        handler->Lock(true);
        CK_RV rv = handler->LoadObjects(mask, pin.empty() ? nullptr : pin.data(),
                                        static_cast<std::uint32_t>(pin.size()), force);
        handler->Unlock();
        return rv;
    }

    // An FN_GETATTRIBUTEVALUE area asking for the types with 2048 bytes of room each.
    static Area GetArea(std::uint32_t session, CK_OBJECT_HANDLE object, std::initializer_list<CK_ATTRIBUTE_TYPE> types)
    {
        // In the types-only form an attribute's length tells the handler how much room the client
        // has for it; the bytes in `room` are only there to give the list that length.
        CAttributeList t;
        Bytes room(2048);
        for (CK_ATTRIBUTE_TYPE type : types)
            t.SetAttribute(type, room.data(), static_cast<CK_ULONG>(room.size()));
        Bytes b = Block(t, false);
        Area a;
        a.SetWord(0, session);
        a.SetWord(4, static_cast<std::uint32_t>(object));
        a.SetWord(8, static_cast<std::uint32_t>(b.size()));
        a.SetBytes(12, b);
        return a;
    }
    // A request with a full-form template at `offset`, its length word in front.
    static Area TemplateArea(std::uint32_t session, std::uint32_t second, CAttributeList& templ, std::size_t offset)
    {
        // CreateObject uses offset 8, SetAttributeValue offset 12 with the object handle as
        // `second`.
        Bytes b = Block(templ, true);
        Area a;
        a.SetWord(0, session);
        a.SetWord(4, second);
        // Written after `second` on purpose: with offset 8 the length word is at 4, the same
        // place, and must win.
        a.SetWord(offset - 4, static_cast<std::uint32_t>(b.size()));
        a.SetBytes(offset, b);
        return a;
    }
    template <class F>
    CK_RV Run(F f)
    {
        // Handler requests run between Lock and Unlock. The result is kept until after Unlock, so
        // an error does not leave the handler locked for the next request.
        handler->Lock(true);
        CK_RV rv = f();
        handler->Unlock();
        return rv;
    }
    CK_RV Create(std::uint8_t slotBit, std::uint32_t session, CAttributeList& templ, CK_OBJECT_HANDLE* handle = nullptr)
    {
        // The new handle comes back at 4104, right behind the largest template: 8 + 4096. After a
        // failed request that word is still the 0 the area began with, if the handler wrote
        // nothing there.
        Area a = TemplateArea(session, 0, templ, 8);
        CK_RV rv = Run([&] { return handler->CreateObject(slotBit, a.area); });
        if (handle)
            *handle = a.Word(4104);
        return rv;
    }
    CK_RV Set(std::uint8_t slotBit, std::uint32_t session, CK_OBJECT_HANDLE object, CAttributeList& templ)
    {
        // Only the result is returned; tests look at the object or the log for the effect.
        Area a = TemplateArea(session, static_cast<std::uint32_t>(object), templ, 12);
        return Run([&] { return handler->SetAttributeValue(slotBit, a.area); });
    }
    CK_RV Destroy(std::uint8_t slotBit, std::uint32_t session, CK_OBJECT_HANDLE object)
    {
        // The request is just the session at 0 and the object at 4.
        Area a;
        a.SetWord(0, session);
        a.SetWord(4, static_cast<std::uint32_t>(object));
        return Run([&] { return handler->DestroyObject(slotBit, a.area); });
    }

    std::string dir;
    // Declared before the handler, which is built on it, so it is also destroyed after it.
    SimDiscovery discovery;
    std::unique_ptr<CHandlerSC> handler;
};

// Loading is remembered in two places: one flag for the public objects and a mask of slots for the
// private ones. The test follows both, and uses the enumeration counter to show when the card is
// left alone.
TEST_F(HandlerObjectsTest, PublicObjectsLoadOncePrivateOnesPerSlotAfterLogin)
{
    EXPECT_EQ(Load(0), CKR_OK);
    EXPECT_EQ(handler->PublicLoaded(), 1);
    EXPECT_EQ(handler->PrivateLoaded(), 0);
    // Two RSA certificates (the DSA one is left out), one public key from the
    // leaf certificate and its own file, the public data object.
    EXPECT_EQ(handler->Objects().ObjectCount(), 4u);
    // A certificate the handler does not take up is dropped without making the load fail.
    EXPECT_EQ(ByLabel(CKO_CERTIFICATE, {'D', 'S', 'A'}), 0u);
    // No login has taken place, so no read may carry a PIN.
    for (const ReadLog& r : g_token.reads)
        EXPECT_TRUE(r.pin.empty());

    // Nothing is enumerated again for the public objects.
    std::uint32_t before = g_token.enumerations;
    EXPECT_EQ(Load(0), CKR_OK);
    // m_Next counts even a call that finds nothing, so an equal count means the second load asked
    // the card for nothing.
    EXPECT_EQ(g_token.enumerations, before);

    // Slot 1's login adds its private key and both private data objects, read
    // with its PIN and PIN index.
    g_token.reads.clear();
    EXPECT_EQ(Load(1, kPin1), CKR_OK);
    EXPECT_EQ(handler->PrivateLoaded(), 1);
    EXPECT_EQ(handler->Objects().ObjectCount(), 7u);
    // Guards the checks inside the loop: without it a load that never read the file would pass.
    bool sawSecret = false;
    for (const ReadLog& r : g_token.reads)
        if (r.path == kSecretDataPath) {
            sawSecret = true;
            EXPECT_EQ(r.pin, kPin1);
            EXPECT_EQ(r.index, 1);
            EXPECT_EQ(r.objectCount, 0u);
        }
    EXPECT_TRUE(sawSecret);
    // The private key is not readable: it is not read at all.
    for (const ReadLog& r : g_token.reads)
        EXPECT_NE(r.path, kLeafKeyPath);

    // Slot 2's login finds only the object of every slot, which is there already.
    EXPECT_EQ(Load(2, kPin2), CKR_OK);
    // A mask with one bit for each slot loaded: 1 for slot 1 and 2 for slot 2 make 3.
    EXPECT_EQ(handler->PrivateLoaded(), 3);
    EXPECT_EQ(handler->Objects().ObjectCount(), 7u);

    // A second loading of the same slot does nothing; no PIN and no force
    // loads no private objects.
    before = g_token.enumerations;
    EXPECT_EQ(Load(1, kPin1), CKR_OK);
    // Slot bit 4 without a PIN: the call succeeds, but the bit is not added to the mask.
    EXPECT_EQ(Load(4), CKR_OK);
    EXPECT_EQ(g_token.enumerations, before);
    EXPECT_EQ(handler->PrivateLoaded(), 3);
}

TEST_F(HandlerObjectsTest, EmptyTokenAndNoProfile)
{
    // Replaces the token SetUp made; this works because nothing has been loaded yet.
    g_token = TestToken();
    EXPECT_EQ(Load(0), CKR_OK);
    // Having found nothing counts as loaded, otherwise every later request would search an empty
    // card again.
    EXPECT_EQ(handler->PublicLoaded(), 1);
    EXPECT_EQ(handler->Objects().ObjectCount(), 0u);
    std::uint32_t before = g_token.enumerations;
    EXPECT_EQ(Load(0), CKR_OK);
    EXPECT_EQ(g_token.enumerations, before);

    // This handler has no profile, since IdentifyCard was never called on it; loading has to end
    // in an error and not in a call through a missing profile.
    CHandlerSC bare(discovery);
    EXPECT_EQ(bare.LoadObjects(1, kPin1.data(), 4, false), CKR_GENERAL_ERROR);
}

// The handler takes issuer, subject and serial number out of the certificate file itself; the
// card's directory gives only the place, id, label and flags.
TEST_F(HandlerObjectsTest, CertificateAttributesAreTheCertificatesBytes)
{
    ASSERT_EQ(Load(0), CKR_OK);
    CK_OBJECT_HANDLE h = ByLabel(CKO_CERTIFICATE, {'L', 'e', 'a', 'f'});
    ASSERT_NE(h, 0u);
    Bytes der = ReadFixture("der/cert-leaf-rsa1024.der");
    EXPECT_EQ(ObjectValue(h, CKA_VALUE), der);
    EXPECT_EQ(ObjectValue(h, CKA_ISSUER), ReadFixture("der/cert-leaf-rsa1024.issuer"));
    EXPECT_EQ(ObjectValue(h, CKA_SUBJECT), ReadFixture("der/cert-leaf-rsa1024.subject"));
    EXPECT_EQ(ObjectValue(h, CKA_ID), kLeafId);
    // The attribute 0x80000001 keeps the object's path on the card, which later changes and
    // deletions pass to the profile.
    EXPECT_EQ(ObjectValue(h, 0x80000001UL), kLeafPath);
    // The serial number is the whole INTEGER element as it stands in the certificate.
    Bytes serial = ObjectValue(h, CKA_SERIAL_NUMBER);
    // Tag, length and at least one byte of value; it also makes the two index reads below valid.
    ASSERT_GE(serial.size(), 3u);
    EXPECT_EQ(serial[0], 0x02);
    // Short length form: the number of bytes after the tag and the length byte.
    EXPECT_EQ(serial[1], serial.size() - 2);
    EXPECT_NE(std::search(der.begin(), der.end(), serial.begin(), serial.end()), der.end());
    CPkcsObject* o = handler->Objects().Acquire(h);
    ASSERT_NE(o, nullptr);
    EXPECT_TRUE(o->IsULong(CKA_CERTIFICATE_TYPE, CKC_X_509));
    EXPECT_TRUE(o->IsBool(CKA_TOKEN, CK_TRUE));
    EXPECT_TRUE(o->IsBool(CKA_PRIVATE, CK_FALSE));
    EXPECT_TRUE(o->IsBool(CKA_MODIFIABLE, CK_TRUE));
    // The attribute 0x80000003 is the flags word from the directory, slot mask included.
    EXPECT_TRUE(o->IsULong(0x80000003UL, kPublicFlags));
    handler->Objects().Release(h);
}

TEST_F(HandlerObjectsTest, PublicKeyFromCertificateOnceWithStrippedModulus)
{
    ASSERT_EQ(Load(0), CKR_OK);
    CAttributeList t;
    t.SetULong(CKA_CLASS, CKO_PUBLIC_KEY);
    // Room for more than one handle, so a second object made from the key's own file would show as
    // a count of 2.
    std::array<CK_OBJECT_HANDLE, 4> found{};
    CK_ULONG n = found.size();
    handler->Objects().FindHandles(t, found.data(), &n, 0xFF, 1);
    ASSERT_EQ(n, 1u);
    Bytes modulus = ObjectValue(found[0], CKA_MODULUS);
    // 1024 bits are 128 bytes. In DER such a modulus takes 129, since a leading 00 keeps the
    // INTEGER positive; that byte must be gone.
    ASSERT_EQ(modulus.size(), 128u);
    EXPECT_NE(modulus[0], 0);
    // The same modulus as the key's own file, and the certificate's subject.
    Bytes spki = ReadFixture("der/rsa1024-spki.der");
    EXPECT_NE(std::search(spki.begin(), spki.end(), modulus.begin(), modulus.end()), spki.end());
    // A bare key file names no subject, so the object can only have it from the certificate.
    EXPECT_EQ(ObjectValue(found[0], CKA_SUBJECT), ReadFixture("der/cert-leaf-rsa1024.subject"));
    CPkcsObject* o = handler->Objects().Acquire(found[0]);
    EXPECT_TRUE(o->IsULong(CKA_MODULUS_BITS, 1024));
    EXPECT_TRUE(o->IsULong(CKA_KEY_TYPE, CKK_RSA));
    handler->Objects().Release(found[0]);
}

// Key usage: the profile's word when it has one, else the certificate's
// keyUsage extension, else 0x3300.
TEST_F(HandlerObjectsTest, KeyUsageGivesTheKeyFunctions)
{
    struct Case {
        std::uint32_t usage;
        bool encrypt, wrap, verify, verifyRecover, nonRepudiation;
    } cases[] = {
        {0x2000, false, false, true, false, false},
        {0x0040, false, false, true, true, true},
        {0x8000, true, false, false, false, false},
        {0x0800, false, true, false, false, false},
        {0x1100, false, false, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.usage);
        // Objects and load marks must be cleared together: with the marks left set the next Load
        // would do nothing, and with the objects left the old key would stay.
        handler->Objects().RemoveAll();
        handler->SetLoaded(0, 0);
        // Set under the certificate's path, because the key's first entry lies there.
        g_token.usage[kLeafPath] = c.usage;
        ASSERT_EQ(Load(0), CKR_OK);
        CK_OBJECT_HANDLE h = ByLabel(CKO_PUBLIC_KEY, {'L', 'e', 'a', 'f'});
        CPkcsObject* o = handler->Objects().Acquire(h);
        ASSERT_NE(o, nullptr);
        EXPECT_TRUE(o->IsBool(CKA_ENCRYPT, c.encrypt));
        EXPECT_TRUE(o->IsBool(CKA_WRAP, c.wrap));
        EXPECT_TRUE(o->IsBool(CKA_VERIFY, c.verify));
        EXPECT_TRUE(o->IsBool(CKA_VERIFY_RECOVER, c.verifyRecover));
        EXPECT_TRUE(o->IsBool(0x80000000UL, c.nonRepudiation));
        handler->Objects().Release(h);
    }
}

// Without the profile's word the certificate's keyUsage extension decides;
// a certificate without extensions grants every usage.  The large certificate
// (3429 bytes, RSA 4096 with a long subjectAltName; made with openssl req
// -x509 -addext keyUsage=digitalSignature,dataEncipherment) loads whole.
TEST_F(HandlerObjectsTest, KeyUsageFromTheCertificate)
{
    struct Case {
        const char* file;
        bool encrypt, wrap, verify, verifyRecover, nonRepudiation;
    } cases[] = {
        {"der/cert-leaf-rsa1024.der", false, true, true, true, true},
        {"der/cert-ca-rsa2048.der", false, false, true, true, false},
        {"der/cert-v1.der", true, true, true, true, true},
        {"der/cert-large-rsa4096.der", true, false, true, true, false},
    };
    g_token = TestToken();
    // The number serves as second path byte, id and label, so ByLabel finds the certificate and
    // the key of each case. No usage is entered, so GetKeyUsage fails for all four.
    for (std::uint8_t i = 0; i < 4; ++i) {
        Bytes path = {0x43, i};
        g_token.files[path] = {ReadFixture(cases[i].file)};
        g_token.objects[kCert].push_back({path, 0, 0, {i}, {i}, kPublicFlags});
        g_token.objects[kPublic].push_back({path, 0, 0, {i}, {i}, kPublicFlags});
    }
    ASSERT_EQ(Load(0), CKR_OK);
    for (std::uint8_t i = 0; i < 4; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.file);
        CK_OBJECT_HANDLE cert = ByLabel(CKO_CERTIFICATE, {i});
        ASSERT_NE(cert, 0u);
        // The whole file must come back, including the large certificate, which would show a read
        // buffer that is too small.
        EXPECT_EQ(ObjectValue(cert, CKA_VALUE), ReadFixture(c.file));
        CK_OBJECT_HANDLE h = ByLabel(CKO_PUBLIC_KEY, {i});
        CPkcsObject* o = handler->Objects().Acquire(h);
        ASSERT_NE(o, nullptr);
        EXPECT_TRUE(o->IsBool(CKA_ENCRYPT, c.encrypt));
        EXPECT_TRUE(o->IsBool(CKA_WRAP, c.wrap));
        EXPECT_TRUE(o->IsBool(CKA_VERIFY, c.verify));
        EXPECT_TRUE(o->IsBool(CKA_VERIFY_RECOVER, c.verifyRecover));
        EXPECT_TRUE(o->IsBool(0x80000000UL, c.nonRepudiation));
        handler->Objects().Release(h);
    }
    // Label 3 is the last case, the RSA 4096 certificate.
    CK_OBJECT_HANDLE large = ByLabel(CKO_PUBLIC_KEY, {3});
    CPkcsObject* o = handler->Objects().Acquire(large);
    ASSERT_NE(o, nullptr);
    EXPECT_TRUE(o->IsULong(CKA_MODULUS_BITS, 4096));
    handler->Objects().Release(large);
}

// The function alone, without card or handler: it takes one encoded extension and gives the usage
// word.
TEST(KeyUsageFromCertificateTest, ExtensionBits)
{
    // The first byte of `bits` is the count of unused bits. {07, 80} becomes 03 02 07 80, wrapped
    // as 04 04 03 02 07 80; with the eight bytes of identifier and critical flag that makes 14
    // bytes, so the result begins with 30 0E. The single length bytes are enough for contents
    // below 128 bytes.
    auto extension = [](Bytes bits) {
        // Extension { keyUsage, OCTET STRING { BIT STRING bits } }
        Bytes bitString = {0x03, static_cast<std::uint8_t>(bits.size())};
        bitString.insert(bitString.end(), bits.begin(), bits.end());
        Bytes octets = {0x04, static_cast<std::uint8_t>(bitString.size())};
        octets.insert(octets.end(), bitString.begin(), bitString.end());
        Bytes body = {0x06, 0x03, 0x55, 0x1D, 0x0F, 0x01, 0x01, 0xFF};
        body.insert(body.end(), octets.begin(), octets.end());
        Bytes ext = {0x30, static_cast<std::uint8_t>(body.size())};
        ext.insert(ext.end(), body.begin(), body.end());
        return ext;
    };
    struct Case {
        Bytes bits;
        std::uint32_t usage;
    } cases[] = {
        {{0x07, 0x80}, 0x3300}, // digitalSignature
        {{0x06, 0x40}, 0x0040}, // nonRepudiation
        {{0x05, 0x20}, 0x0C00}, // keyEncipherment
        {{0x04, 0x10}, 0xC000}, // dataEncipherment
        {{0x03, 0x08}, 0x0C00}, // keyAgreement
        {{0x01, 0x06}, 0x3300}, // keyCertSign, cRLSign
        {{0x07, 0xFF}, 0x3300}, // the unused bits are cleared
        {{0x00, 0xC0, 0x80}, 0x3340},
    };
    // Two cases go beyond a single bit. {07, FF} has 7 unused bits, so only the top one counts and
    // the result equals that of {07, 80}. {00, C0, 80} combines 0x3300 and 0x0040 to 0x3340, and
    // the bit in its second byte adds nothing.
    for (const Case& c : cases) {
        Bytes ext = extension(c.bits);
        std::uint32_t usage = 0;
        EXPECT_EQ(KeyUsageFromCertificate(ext.data(), static_cast<std::uint32_t>(ext.size()), &usage), CKR_OK);
        EXPECT_EQ(usage, c.usage) << std::hex << int(c.bits[1]);
    }
    std::uint32_t usage = 0;
    // No extension at all grants every usage. This differs from an extension that is there but
    // cannot be used, which is an error below.
    EXPECT_EQ(KeyUsageFromCertificate(nullptr, 0, &usage), CKR_OK);
    EXPECT_EQ(usage, 0xFFFFu);
    // Another extension only, a broken one, an empty BIT STRING: 5.
    Bytes other = {0x30, 0x09, 0x06, 0x03, 0x55, 0x1D, 0x13, 0x04, 0x02, 0x30, 0x00};
    EXPECT_EQ(KeyUsageFromCertificate(other.data(), static_cast<std::uint32_t>(other.size()), &usage),
              CKR_GENERAL_ERROR);
    // The outer header promises 9 bytes and only 4 follow.
    Bytes broken = {0x30, 0x09, 0x06, 0x03, 0x55, 0x1D};
    EXPECT_EQ(KeyUsageFromCertificate(broken.data(), static_cast<std::uint32_t>(broken.size()), &usage),
              CKR_GENERAL_ERROR);
    // A BIT STRING of length 0 lacks even the byte that counts the unused bits.
    Bytes empty = {0x30, 0x09, 0x06, 0x03, 0x55, 0x1D, 0x0F, 0x04, 0x02, 0x03, 0x00};
    EXPECT_EQ(KeyUsageFromCertificate(empty.data(), static_cast<std::uint32_t>(empty.size()), &usage),
              CKR_GENERAL_ERROR);
}

// The key itself is not readable, so modulus, exponent and subject can only come from the public
// key with the same id. The public key therefore has to exist before the private one is built,
// although both come from one Load.
TEST_F(HandlerObjectsTest, PrivateKeyTakesItsPublicKeysAttributes)
{
    // Entered for the certificate's path only; the private key's own path has no usage.
    g_token.usage[kLeafPath] = 0x2040; // sign, non-repudiation
    ASSERT_EQ(Load(1, kPin1), CKR_OK);
    CK_OBJECT_HANDLE pub = ByLabel(CKO_PUBLIC_KEY, {'L', 'e', 'a', 'f'});
    CK_OBJECT_HANDLE priv = ByLabel(CKO_PRIVATE_KEY, {'L', 'e', 'a', 'f'});
    ASSERT_NE(priv, 0u);
    EXPECT_EQ(ObjectValue(priv, CKA_MODULUS), ObjectValue(pub, CKA_MODULUS));
    EXPECT_EQ(ObjectValue(priv, CKA_PUBLIC_EXPONENT), ObjectValue(pub, CKA_PUBLIC_EXPONENT));
    EXPECT_EQ(ObjectValue(priv, CKA_SUBJECT), ObjectValue(pub, CKA_SUBJECT));
    CPkcsObject* o = handler->Objects().Acquire(priv);
    EXPECT_TRUE(o->IsBool(CKA_SIGN, CK_TRUE));
    // The usage word holds neither decryption nor encryption, so the function is denied and not
    // merely left at a default.
    EXPECT_TRUE(o->IsBool(CKA_DECRYPT, CK_FALSE));
    EXPECT_TRUE(o->IsBool(CKA_SIGN_RECOVER, CK_TRUE));
    EXPECT_TRUE(o->IsBool(0x80000000UL, CK_TRUE));
    EXPECT_TRUE(o->IsBool(CKA_PRIVATE, CK_TRUE));
    // The key reference, which the directory lists as the entry's offset.
    EXPECT_TRUE(o->IsULong(0x80000002UL, 1));
    // The attribute may be there or not, but it must not carry a value for a key that cannot be
    // read.
    EXPECT_FALSE(o->Contains(CKA_PRIVATE_EXPONENT) && !ObjectValue(priv, CKA_PRIVATE_EXPONENT).empty());
    handler->Objects().Release(priv);
}

TEST_F(HandlerObjectsTest, ReadablePrivateKeyWithoutPublicKey)
{
    g_token = TestToken();
    Bytes keyPath = {0x4B, 0x09};
    g_token.files[keyPath] = {ReadFixture("der/rsa1024-pkcs1.der"), true};
    // kExtractable is what makes the handler read the key file; without it the file would not be
    // touched, as for the entry below.
    g_token.objects[kPrivate].push_back({keyPath, 0, 0, {'K'}, {'K'},
                                         kSlot1Private | object_flags::kExtractable | object_flags::kSensitive});
    // An unreadable one with no public key has no modulus.
    g_token.objects[kPrivate].push_back({{0x4B, 0x0A}, 2, 0, {'N'}, {'N'}, kSlot1Private});
    ASSERT_EQ(Load(1, kPin1), CKR_OK);
    CK_OBJECT_HANDLE h = ByLabel(CKO_PRIVATE_KEY, {'K'});
    ASSERT_NE(h, 0u);
    Bytes modulus = ObjectValue(h, CKA_MODULUS);
    // Taken from the key file itself, as this token has no public key to copy from.
    EXPECT_EQ(modulus.size(), 128u);
    CPkcsObject* o = handler->Objects().Acquire(h);
    // Usage assumed 0x7400: decrypt, sign, sign-recover, unwrap.
    EXPECT_TRUE(o->IsBool(CKA_DECRYPT, CK_TRUE));
    EXPECT_TRUE(o->IsBool(CKA_SIGN, CK_TRUE));
    EXPECT_TRUE(o->IsBool(CKA_UNWRAP, CK_TRUE));
    EXPECT_TRUE(o->IsBool(CKA_SENSITIVE, CK_TRUE));
    EXPECT_TRUE(o->Contains(CKA_PRIVATE_EXPONENT));
    // A length above 1 shows that the prime was really taken from the file.
    EXPECT_GT(o->GetValueLength(CKA_PRIME_1), 1u);
    handler->Objects().Release(h);
    CK_OBJECT_HANDLE bare = ByLabel(CKO_PRIVATE_KEY, {'N'});
    // The object exists even though nothing is known of its numbers: a key that may not be read is
    // still usable on the card, unlike one whose contents are broken.
    ASSERT_NE(bare, 0u);
    EXPECT_TRUE(ObjectValue(bare, CKA_MODULUS).empty());
}

TEST_F(HandlerObjectsTest, SecretKeysAndValuesInThePath)
{
    g_token = TestToken();
    Bytes des3(24, 0x5A);
    Bytes generic(20, 0x33);
    g_token.files[{0x53, 0x01}] = {des3, true};
    // The last value is the card's number for the kind of key: 5 is expected to become CKK_DES3,
    // and 2 below CKK_GENERIC_SECRET. These are not CKK values.
    g_token.objects[kSecret].push_back({{0x53, 0x01}, 0, 0, {'D'}, {'D'}, kSlot1Private, 5});
    // The value travels in the path itself.
    g_token.objects[kSecret].push_back({generic, kValueInPath, 0, {'G'}, {'G'}, kSlot1Private, 2});
    g_token.usage[{0x53, 0x01}] = 0x0200;
    ASSERT_EQ(Load(1, kPin1), CKR_OK);
    CK_OBJECT_HANDLE d = ByLabel(CKO_SECRET_KEY, {'D'});
    CK_OBJECT_HANDLE g = ByLabel(CKO_SECRET_KEY, {'G'});
    ASSERT_NE(d, 0u);
    ASSERT_NE(g, 0u);
    CPkcsObject* o = handler->Objects().Acquire(d);
    EXPECT_TRUE(o->IsULong(CKA_KEY_TYPE, CKK_DES3));
    EXPECT_TRUE(o->IsBool(CKA_VERIFY, CK_TRUE));
    // The usage 0x0200 grants verification and nothing for encryption.
    EXPECT_TRUE(o->IsBool(CKA_ENCRYPT, CK_FALSE));
    handler->Objects().Release(d);
    o = handler->Objects().Acquire(g);
    EXPECT_TRUE(o->IsULong(CKA_KEY_TYPE, CKK_GENERIC_SECRET));
    EXPECT_TRUE(o->IsULong(CKA_VALUE_LEN, 20));
    // No usage is entered for this key, and then encryption and decryption are both allowed.
    EXPECT_TRUE(o->IsBool(CKA_ENCRYPT, CK_TRUE));
    EXPECT_TRUE(o->IsBool(CKA_DECRYPT, CK_TRUE));
    handler->Objects().Release(g);
    EXPECT_EQ(ObjectValue(g, CKA_VALUE), generic);
}

// BER lets a card give a string in segments: a public key file whose BIT
// STRING comes in two segments gives the key of its DER form (the joined
// bytes live as long as the values read from them).
TEST_F(HandlerObjectsTest, PublicKeyWithItsBitStringInSegments)
{
    const Bytes spki = ReadFixture("der/rsa1024-spki.der");
    // SEQUENCE { AlgorithmIdentifier, BIT STRING }, each with a short or 81/82 length.
    auto headerLength = [](const std::uint8_t* p) { return p[1] < 0x80 ? 2u : 2u + (p[1] & 0x7F); };
    // Below 0x80 the second byte is the length itself. Otherwise its low 7 bits say how many
    // big-endian length bytes follow: 82 01 22 gives 0x0122, which is 290.
    auto contentLength = [](const std::uint8_t* p) {
        std::size_t n = p[1];
        if (n & 0x80) {
            const std::size_t k = n & 0x7F;
            n = 0;
            for (std::size_t i = 0; i < k; ++i)
                n = (n << 8) | p[2 + i];
        }
        return n;
    };
    // Always writes the length in two bytes after 82, even for short contents: 30 bytes become 82
    // 00 1E. BER allows this, though DER would ask for the shortest form.
    auto element = [](std::uint8_t tag, const Bytes& contents) {
        Bytes out{tag, 0x82, static_cast<std::uint8_t>(contents.size() >> 8),
                  static_cast<std::uint8_t>(contents.size())};
        out.insert(out.end(), contents.begin(), contents.end());
        return out;
    };
    // Steps over the outer header to the AlgorithmIdentifier, and from there over that whole
    // element to the BIT STRING.
    const std::uint8_t* algorithm = spki.data() + headerLength(spki.data());
    const std::size_t algorithmTotal = headerLength(algorithm) + contentLength(algorithm);
    const std::uint8_t* bitString = algorithm + algorithmTotal;
    const std::uint8_t* bitsStart = bitString + headerLength(bitString);
    // Includes the leading byte that counts the unused bits, not only the key's own bytes.
    const Bytes bits(bitsStart, bitsStart + contentLength(bitString));
    // Every segment of a BIT STRING needs its own count of unused bits. The first segment brings
    // it along as bits[0]; the second starts in the middle of the key and gets a new 00.
    Bytes second{0x00};
    second.insert(second.end(), bits.begin() + 30, bits.end());
    Bytes segments = element(0x03, Bytes(bits.begin(), bits.begin() + 30));
    const Bytes tail = element(0x03, second);
    segments.insert(segments.end(), tail.begin(), tail.end());
    Bytes contents(algorithm, algorithm + algorithmTotal);
    // 0x23 is the BIT STRING tag 0x03 with the constructed bit 0x20 set, which says that the
    // contents are segments and not the bits themselves.
    const Bytes constructed = element(0x23, segments);
    contents.insert(contents.end(), constructed.begin(), constructed.end());

    g_token = TestToken();
    g_token.files[{0x50, 0x07}] = {element(0x30, contents)};
    g_token.files[{0x50, 0x08}] = {spki};
    // Different ids and labels, so the two forms of one key are kept as two objects and can be
    // compared.
    g_token.objects[kPublic].push_back({{0x50, 0x07}, 0, 0, {'B'}, {'B'}, kPublicFlags});
    g_token.objects[kPublic].push_back({{0x50, 0x08}, 0, 0, {'D'}, {'D'}, kPublicFlags});
    ASSERT_EQ(Load(0), CKR_OK);
    const CK_OBJECT_HANDLE ber = ByLabel(CKO_PUBLIC_KEY, {'B'});
    const CK_OBJECT_HANDLE der = ByLabel(CKO_PUBLIC_KEY, {'D'});
    ASSERT_NE(ber, 0u);
    ASSERT_NE(der, 0u);
    EXPECT_EQ(ObjectValue(ber, CKA_MODULUS).size(), 128u);
    // Were the second segment's leading 00 kept as data, the modulus would be shifted from byte 29
    // of the key on and differ here.
    EXPECT_EQ(ObjectValue(ber, CKA_MODULUS), ObjectValue(der, CKA_MODULUS));
    EXPECT_EQ(ObjectValue(ber, CKA_PUBLIC_EXPONENT), ObjectValue(der, CKA_PUBLIC_EXPONENT));
}

// Card data is hostile: values that do not decode leave their object out,
// and nothing reads beyond what the card gave.
TEST_F(HandlerObjectsTest, HostileCardValuesAreLeftOut)
{
    g_token = TestToken();
    Bytes cert = ReadFixture("der/cert-leaf-rsa1024.der");
    // The header still gives the full length, so the file ends in the middle of the structure.
    Bytes cut(cert.begin(), cert.begin() + cert.size() / 2);
    Bytes lying = cert;
    lying[2] = 0xFF; // the outer length claims more than there is
    g_token.files[{0x01}] = {cut};
    g_token.files[{0x02}] = {lying};
    // Claims 4294967295 bytes and holds none; adding the 6 header bytes to that in 32 bits would
    // wrap to 5.
    g_token.files[{0x03}] = {Bytes{0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF}};
    // Starts with a tag that is no key structure. It needs a PIN, so it is only read after the
    // login.
    g_token.files[{0x04}] = {Bytes{0xA0, 0x03, 0x02, 0x01, 0x01}, true};
    // Each broken file is listed both as a certificate and as a public key, so both builders meet
    // it.
    for (std::uint8_t i = 1; i <= 3; ++i) {
        g_token.objects[kCert].push_back({{i}, 0, 0, {i}, {i}, kPublicFlags});
        g_token.objects[kPublic].push_back({{i}, 0, 0, {i}, {i}, kPublicFlags});
    }
    g_token.objects[kPrivate].push_back({{0x04}, 0, 0, {4}, {4}, kSlot1Private | object_flags::kExtractable});
    // The length the card names is far beyond the builder's room.
    g_token.objects[kData].push_back({{0x05}, 0, 0xFFFFFFF0u, {}, {}, kPublicFlags});
    // The load as a whole succeeds; one bad object must not keep the others on a card from being
    // used.
    ASSERT_EQ(Load(1, kPin1), CKR_OK);
    EXPECT_EQ(handler->Objects().ObjectCount(), 0u);
    // The room offered must be the builder's own buffer and not the length the card names, which
    // is close to 4 GiB here.
    for (const ReadLog& r : g_token.reads)
        EXPECT_LE(r.room, 16384u);
}

TEST_F(HandlerObjectsTest, FindShowsPrivateObjectsOnlyToTheirSlotsLogin)
{
    std::uint32_t anonymous = Session();
    // The first Find also loads the public objects; no Load is called in this test.
    EXPECT_EQ(Find(1, anonymous).size(), 4u);
    EXPECT_EQ(handler->PrivateLoaded(), 0);

    std::uint32_t one = Session(1, kPin1);
    std::vector<CK_OBJECT_HANDLE> all = Find(1, one);
    // The logged-in session's Find fetches the private objects with the cached PIN: 4 public ones,
    // the private key and two data objects.
    EXPECT_EQ(all.size(), 7u);
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
    EXPECT_EQ(handler->PrivateLoaded(), 1);
    // The session without login still sees the public objects only.
    EXPECT_EQ(Find(1, anonymous).size(), 4u);
    // Slot 2's login sees its public objects and the one of every slot, not slot 1's.
    std::uint32_t two = Session(2, kPin2);
    std::vector<CK_OBJECT_HANDLE> second = Find(2, two);
    // The 4 public objects and the shared data object with slot mask 0xFF.
    EXPECT_EQ(second.size(), 5u);
    EXPECT_EQ(std::find(second.begin(), second.end(), ByLabel(CKO_PRIVATE_KEY, {'L', 'e', 'a', 'f'})), second.end());

    // Templates: a class, a CKA_ID across classes.
    CAttributeList certificates;
    certificates.SetULong(CKA_CLASS, CKO_CERTIFICATE);
    EXPECT_EQ(Find(1, one, &certificates).size(), 2u);
    CAttributeList leaf;
    leaf.SetAttribute(CKA_ID, kLeafId.data(), static_cast<CK_ULONG>(kLeafId.size()));
    // Certificate, public key and private key share the id; the anonymous session below gets the
    // first two only.
    EXPECT_EQ(Find(1, one, &leaf).size(), 3u);
    EXPECT_EQ(Find(1, anonymous, &leaf).size(), 2u);
    CAttributeList none;
    none.SetAttribute(CKA_LABEL, "nothing", 7);
    EXPECT_TRUE(Find(1, one, &none).empty());
}

TEST_F(HandlerObjectsTest, FindWritesTheWantedCountInHandleOrder)
{
    g_token = TestToken();
    // Twenty objects, more than the 16 asked for first, with their numbers as labels.
    for (std::uint8_t i = 0; i < 20; ++i) {
        g_token.files[{0x60, i}] = {Bytes{i}};
        g_token.objects[kData].push_back({{0x60, i}, 0, 0, {}, {i}, kPublicFlags});
    }
    std::uint32_t s = Session();
    std::vector<CK_OBJECT_HANDLE> first = Find(1, s, nullptr, 16);
    ASSERT_EQ(first.size(), 16u);
    std::vector<CK_OBJECT_HANDLE> all = Find(1, s, nullptr, 200);
    ASSERT_EQ(all.size(), 20u);
    // A second request starts from the beginning again: it gives the same first 16 handles and
    // then the other 4.
    EXPECT_TRUE(std::equal(first.begin(), first.end(), all.begin()));
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
    // The first object created by a handler gets 0x10001, so a handle is not a plain index from 0
    // or 1.
    EXPECT_EQ(all.front(), 0x10001u);
    // Asking for none is a valid request with an empty answer, not an error.
    EXPECT_TRUE(Find(1, s, nullptr, 0).empty());
}

// Lengths and counts from the client beyond their fields, blocks that lie, and
// sessions that are not the caller's.
TEST_F(HandlerObjectsTest, HostileRequestsAreRefused)
{
    std::uint32_t s = Session(1, kPin1);
    // The handles start at offset 8 and take 4 bytes each, so this count just fills the area and
    // the next one would run past its end.
    Find(1, s, nullptr, (kIpcDataSize - 8) / 4); // the most the area holds
    Find(1, s, nullptr, (kIpcDataSize - 8) / 4 + 1, CKR_ARGUMENTS_BAD);
    // In 32 bits 8 + 4 * 0xFFFFFFFF wraps round to 4, which would pass a check made after the
    // multiplication.
    Find(1, s, nullptr, 0xFFFFFFFFu, CKR_ARGUMENTS_BAD);
    CK_OBJECT_HANDLE cert = ByLabel(CKO_CERTIFICATE, {'L', 'e', 'a', 'f'});
    ASSERT_NE(cert, 0u);

    // For each request the offset of its length word, with a length one above the limit of 4096
    // and one so large that adding an offset to it could overflow.
    struct Case {
        const char* what;
        std::size_t lengthOffset;
        std::uint32_t length;
    } cases[] = {
        {"find", 72, 4097}, {"find", 72, 0xFFFFFFFF}, {"create", 4, 4097}, {"create", 4, 0x80000000},
        {"get", 8, 4097},   {"get", 8, 0xFFFFFFF0},   {"set", 8, 4097},    {"set", 8, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " " + std::to_string(c.length));
        Area a;
        a.SetWord(0, s);
        a.SetWord(4, std::string(c.what) == "find" ? 16 : static_cast<std::uint32_t>(cert));
        // Written last, because CreateObject has its length at offset 4 and it must replace the
        // word set just before.
        a.SetWord(c.lengthOffset, c.length);
        std::string w = c.what;
        CK_RV rv = Run([&] {
            return w == "find"     ? handler->FindObjects(1, a.area)
                   : w == "create" ? handler->CreateObject(1, a.area)
                   : w == "get"    ? handler->GetAttributeValue(1, a.area)
                                   : handler->SetAttributeValue(1, a.area);
        });
        EXPECT_EQ(rv, CKR_ARGUMENTS_BAD);
    }

    // A full-form block whose value offset points beyond it.
    Area bad;
    bad.SetWord(0, s);
    bad.SetWord(4, 16);
    // The block is a single record of 16 bytes: the type at 76, the value's offset at 84 and its
    // length at 88. The value would lie at 4000 to 4200 of a 16-byte block.
    bad.SetWord(72, 16);
    bad.SetWord(76, CKA_LABEL);
    bad.SetWord(84, 4000); // value offset
    bad.SetWord(88, 200);  // value length
    EXPECT_EQ(Run([&] { return handler->FindObjects(1, bad.area); }), CKR_ARGUMENTS_BAD);
    // A record count that the block cannot hold, in the types-only form: what
    // the block holds is read, nothing beyond.
    Area types = GetArea(s, cert, {CKA_VALUE});
    // GetArea wrote a block for one attribute; the length now claims the full 4096 bytes, and what
    // follows the block is zeros. The result code is left open, only the answer's length is
    // checked.
    types.SetWord(8, 4096);
    Run([&] { return handler->GetAttributeValue(1, types.area); });
    EXPECT_LE(types.Word(8), 4096u);

    // Sessions: never opened, out of range, another connection's.
    Find(1, 77, nullptr, 16, CKR_SESSION_HANDLE_INVALID);
    Find(1, 0xFFFFFFFF, nullptr, 16, CKR_SESSION_HANDLE_INVALID);
    std::uint32_t others = 0;
    // Opened for the connection number 99 and not through the handler's OpenSession, so it is a
    // live session that belongs to somebody else.
    handler->Sessions().OpenSession(&others, CKF_SERIAL_SESSION, 99);
    Find(1, others, nullptr, 16, CKR_SESSION_HANDLE_INVALID);
    // A session of another application slot.
    std::uint32_t second = Session(2, kPin2);
    // The session is valid on slot 2, but the request comes for slot 1.
    Find(1, second, nullptr, 16, CKR_SESSION_HANDLE_INVALID);
    CAttributeList out;
    // Reading and destroying must check the session's owner just as finding does.
    EXPECT_EQ(Get(1, others, cert, {CKA_VALUE}, out), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(Destroy(1, others, cert), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(HandlerObjectsTest, AttributeAnswersByteByByte)
{
    std::uint32_t s = Session();
    ASSERT_EQ(Find(1, s).size(), 4u);
    CK_OBJECT_HANDLE cert = ByLabel(CKO_CERTIFICATE, {'L', 'e', 'a', 'f'});
    Area a = GetArea(s, cert, {CKA_CLASS, CKA_LABEL, CKA_VALUE});
    ASSERT_EQ(Run([&] { return handler->GetAttributeValue(1, a.area); }), CKR_OK);
    Bytes der = ReadFixture("der/cert-leaf-rsa1024.der");
    // Three records, then "Leaf" and the certificate, packed.
    EXPECT_EQ(a.Word(8), 48 + 4 + der.size());
    // A record takes 16 bytes: the type at 0, a marker or offset at 8, a value or length at 12.
    // With the block at 12 the three records start at 12, 28 and 44.
    EXPECT_EQ(a.Word(12), CKA_CLASS);
    // The marker says that the number stands in the record itself, in the next word, and takes no
    // room behind the records.
    EXPECT_EQ(a.Word(20), ATTR_VALUE_ULONG);
    EXPECT_EQ(a.Word(24), CKO_CERTIFICATE);
    EXPECT_EQ(a.Word(28), CKA_LABEL);
    // Offsets count from the start of the block: three records make 48, and after the 4 bytes of
    // "Leaf" the certificate starts at 52.
    EXPECT_EQ(a.Word(36), 48u);
    EXPECT_EQ(a.Word(40), 4u);
    EXPECT_EQ(a.Word(44), CKA_VALUE);
    EXPECT_EQ(a.Word(52), 52u);
    EXPECT_EQ(a.Word(56), der.size());
    EXPECT_EQ(Bytes(a.bytes.begin() + 12 + 48, a.bytes.begin() + 12 + 52), (Bytes{'L', 'e', 'a', 'f'}));
    EXPECT_EQ(Bytes(a.bytes.begin() + 12 + 52, a.bytes.begin() + 12 + 52 + der.size()), der);

    // A room shorter than the value: the value is not copied.
    CAttributeList t;
    Bytes room(10);
    // A room of 10 bytes for a certificate of several hundred.
    t.SetAttribute(CKA_VALUE, room.data(), 10);
    Bytes b = Block(t, false);
    Area shortRoom;
    shortRoom.SetWord(0, s);
    shortRoom.SetWord(4, static_cast<std::uint32_t>(cert));
    shortRoom.SetWord(8, static_cast<std::uint32_t>(b.size()));
    shortRoom.SetBytes(12, b);
    EXPECT_EQ(Run([&] { return handler->GetAttributeValue(1, shortRoom.area); }), CKR_BUFFER_TOO_SMALL);
    // Looks through the whole area for the start of the certificate, as a refused request must not
    // leave part of the value behind.
    EXPECT_EQ(std::search(shortRoom.bytes.begin(), shortRoom.bytes.end(), der.begin(), der.begin() + 16),
              shortRoom.bytes.end());

    // Unknown handles.
    CAttributeList out;
    // One handle of the usual form that was never given out, and one far below the first handle.
    EXPECT_EQ(Get(1, s, 0x100FE, {CKA_CLASS}, out), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(Get(1, s, 5, {CKA_CLASS}, out), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(HandlerObjectsTest, PrivateAttributesNeedTheSlotsLogin)
{
    // Changed before the first Find, because the flags are read when the object is loaded.
    g_token.objects[kPrivate][0].flags |= object_flags::kSensitive;
    std::uint32_t one = Session(1, kPin1);
    ASSERT_EQ(Find(1, one).size(), 7u);
    CK_OBJECT_HANDLE key = ByLabel(CKO_PRIVATE_KEY, {'L', 'e', 'a', 'f'});
    CK_OBJECT_HANDLE secret = ByLabel(CKO_DATA, {'S'});
    CAttributeList out;
    // Label and modulus are no secret parts, so a sensitive key still gives them.
    EXPECT_EQ(Get(1, one, key, {CKA_LABEL, CKA_MODULUS}, out), CKR_OK);
    CAttributeList data;
    EXPECT_EQ(Get(1, one, secret, {CKA_VALUE}, data), CKR_OK);
    EXPECT_EQ(Value(data, CKA_VALUE), (Bytes{'s', 'e', 'c', 'r', 'e', 't'}));

    // No login, or another slot's login: the private object is not there.
    std::uint32_t anonymous = Session();
    std::uint32_t two = Session(2, kPin2);
    for (std::uint32_t s : {anonymous, two}) {
        CAttributeList none;
        // The answer is the same as for a handle that never existed, so the caller does not learn
        // that there is a private object.
        EXPECT_EQ(Get(s == two ? 2 : 1, s, secret, {CKA_VALUE}, none), CKR_OBJECT_HANDLE_INVALID);
        CAttributeList label;
        label.SetAttribute(CKA_LABEL, "x", 1);
        EXPECT_EQ(Set(s == two ? 2 : 1, s, secret, label), CKR_OBJECT_HANDLE_INVALID);
        EXPECT_EQ(Destroy(s == two ? 2 : 1, s, secret), CKR_OBJECT_HANDLE_INVALID);
    }
    // The refusals come from the handler itself; neither the label change nor the deletion got as
    // far as the card.
    EXPECT_TRUE(g_token.calls.empty());
    // The security officer sees every object.
    std::uint32_t officer = Session(1, kPin2, CKU_SO);
    CAttributeList so;
    EXPECT_EQ(Get(1, officer, secret, {CKA_LABEL}, so), CKR_OK);
}

TEST_F(HandlerObjectsTest, ValuesTheCardChangesAreReadAgain)
{
    g_token = TestToken();
    Bytes counter = {0x60, 0x01};
    g_token.files[counter] = {Bytes{1, 2, 3, 4, 5, 6}};
    // kReread marks a value that the card itself may change, so the copy from loading cannot be
    // relied on.
    g_token.objects[kData].push_back({counter, 0, 0, {}, {'C'}, kPublicFlags | object_flags::kReread});
    std::uint32_t s = Session();
    ASSERT_EQ(Find(1, s).size(), 1u);
    // Changed behind the handler's back, after the object was loaded with six other bytes.
    g_token.files[counter].bytes = {9, 8, 7, 6, 5};
    CAttributeList out;
    ASSERT_EQ(Get(1, s, 0x10001, {CKA_VALUE}, out), CKR_OK);
    // Bytes of the new file, four of its five, where the loaded copy would have given 1, 2, 3 and
    // so on.
    EXPECT_EQ(Value(out, CKA_VALUE), (Bytes{9, 8, 7, 6}));
}

TEST_F(HandlerObjectsTest, SetAttributeValueChangesTheCardAndTheObject)
{
    std::uint32_t s = Session(1, kPin1);
    ASSERT_EQ(Find(1, s).size(), 7u);
    CK_OBJECT_HANDLE key = ByLabel(CKO_PRIVATE_KEY, {'L', 'e', 'a', 'f'});
    CK_OBJECT_HANDLE cert = ByLabel(CKO_CERTIFICATE, {'L', 'e', 'a', 'f'});
    CK_OBJECT_HANDLE pub = ByLabel(CKO_PUBLIC_KEY, {'L', 'e', 'a', 'f'});
    CK_OBJECT_HANDLE data = ByLabel(CKO_DATA, {'P'});

    CAttributeList label;
    label.SetAttribute(CKA_LABEL, "Renamed", 7);
    // The card is asked first and the object follows once it has agreed; the refusal further down
    // shows the other outcome.
    ASSERT_EQ(Set(1, s, data, label), CKR_OK);
    ASSERT_EQ(g_token.calls.size(), 1u);
    EXPECT_EQ(g_token.calls[0].what, "label");
    EXPECT_EQ(g_token.calls[0].path, kDataPath);
    EXPECT_EQ(g_token.calls[0].pin, kPin1);
    EXPECT_EQ(g_token.calls[0].index, 1);
    EXPECT_EQ(ObjectValue(data, CKA_LABEL), (Bytes{'R', 'e', 'n', 'a', 'm', 'e', 'd'}));

    // A new CKA_ID of the private key goes to its public key and certificate.
    CAttributeList id;
    id.SetAttribute(CKA_ID, "NEW", 3);
    ASSERT_EQ(Set(1, s, key, id), CKR_OK);
    // The three belong together only through their common id, so changing one alone would part the
    // key from its certificate.
    for (CK_OBJECT_HANDLE h : {key, cert, pub})
        EXPECT_EQ(ObjectValue(h, CKA_ID), (Bytes{'N', 'E', 'W'}));
    // An object with another id must not be touched.
    EXPECT_EQ(ObjectValue(ByLabel(CKO_CERTIFICATE, {'C', 'A'}), CKA_ID), kCaId);

    // A new value may move the object; the new place is kept.
    g_token.movedPath = {0x44, 0x09};
    CAttributeList value;
    value.SetAttribute(CKA_VALUE, "fresh", 5);
    ASSERT_EQ(Set(1, s, data, value), CKR_OK);
    EXPECT_EQ(g_token.calls.back().what, "write");
    // The room offered for a path that may change: 16 bytes, although the present path has only 2.
    EXPECT_EQ(g_token.calls.back().a, 16u);
    // Later requests use this path, so keeping the old one would send them to a place the object
    // has left.
    EXPECT_EQ(ObjectValue(data, 0x80000001UL), g_token.movedPath);
    EXPECT_EQ(ObjectValue(data, CKA_VALUE), (Bytes{'f', 'r', 'e', 's', 'h'}));

    // Attributes that do not change: read-only when present, invalid otherwise.
    struct Case {
        CK_ATTRIBUTE_TYPE type;
        CK_OBJECT_HANDLE object;
        CK_RV rv;
    } cases[] = {
        {CKA_CLASS, data, CKR_ATTRIBUTE_READ_ONLY},
        {CKA_MODULUS, key, CKR_ATTRIBUTE_READ_ONLY},
        {CKA_START_DATE, data, CKR_ATTRIBUTE_TYPE_INVALID},
        {CKA_SUBJECT, cert, CKR_OK},
        {CKA_ISSUER, data, CKR_ATTRIBUTE_TYPE_INVALID},
        {CKA_VALUE, key, CKR_ATTRIBUTE_TYPE_INVALID},
    };
    // None of these cases may reach the card, not even the subject of a certificate, which is
    // answered with CKR_OK.
    std::size_t calls = g_token.calls.size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        CAttributeList t;
        t.SetAttribute(c.type, "ab", 2);
        EXPECT_EQ(Set(1, s, c.object, t), c.rv);
    }
    EXPECT_EQ(g_token.calls.size(), calls);

    // The card refuses: the code comes back and the object keeps its label.
    g_token.changeResult = CKR_PIN_INCORRECT;
    CAttributeList again;
    again.SetAttribute(CKA_LABEL, "Other", 5);
    EXPECT_EQ(Set(1, s, data, again), CKR_PIN_INCORRECT);
    EXPECT_EQ(ObjectValue(data, CKA_LABEL), (Bytes{'R', 'e', 'n', 'a', 'm', 'e', 'd'}));

    // An object that is not modifiable, and one of another slot.
    g_token.changeResult = CKR_OK;
    CK_OBJECT_HANDLE ca = ByLabel(CKO_CERTIFICATE, {'C', 'A'});
    CPkcsObject* o = handler->Objects().Acquire(ca);
    // Leaves only the slot mask 0xFF, so the modifiable bit is off. Changed in the handler's
    // object, as the card's listing has been read already.
    o->SetULong(0x80000003UL, 0xFF);
    handler->Objects().Release(ca);
    EXPECT_EQ(Set(1, s, ca, label), CKR_ATTRIBUTE_READ_ONLY);
}

TEST_F(HandlerObjectsTest, CreateObjectWritesTheCardAndAddsTheObject)
{
    std::uint32_t s = Session(1, kPin1);
    CAttributeList data;
    data.SetULong(CKA_CLASS, CKO_DATA);
    data.SetBool(CKA_PRIVATE, CK_TRUE);
    data.SetAttribute(CKA_APPLICATION, "myapp", 5);
    data.SetAttribute(CKA_LABEL, "Note", 4);
    data.SetAttribute(CKA_VALUE, "hello", 5);
    CK_OBJECT_HANDLE h = 0;
    // Nothing has been loaded before this creation; the login and its cached PIN are all it starts
    // from.
    ASSERT_EQ(Create(1, s, data, &h), CKR_OK);
    ASSERT_FALSE(g_token.calls.empty());
    EXPECT_EQ(g_token.calls.back().what, "data");
    // Private and modifiable. The template says nothing of CKA_MODIFIABLE, so an object can be
    // changed unless the client says otherwise.
    EXPECT_EQ(g_token.calls.back().a, 0xC0u);
    EXPECT_EQ(g_token.calls.back().index, 1);
    EXPECT_EQ(g_token.calls.back().pin, kPin1);
    EXPECT_EQ(ObjectValue(h, CKA_VALUE), (Bytes{'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(ObjectValue(h, CKA_APPLICATION), (Bytes{'m', 'y', 'a', 'p', 'p'}));
    CAttributeList seen;
    // A private object created by a session is visible to that same login at once.
    EXPECT_EQ(Get(1, s, h, {CKA_LABEL}, seen), CKR_OK);

    // A certificate reloads every object: the handle returned is the new one's.
    CK_OBJECT_HANDLE before = ByLabel(CKO_CERTIFICATE, {'L', 'e', 'a', 'f'});
    CAttributeList cert;
    cert.SetULong(CKA_CLASS, CKO_CERTIFICATE);
    cert.SetULong(CKA_CERTIFICATE_TYPE, CKC_X_509);
    cert.SetBool(CKA_MODIFIABLE, CK_FALSE);
    cert.SetAttribute(CKA_LABEL, "New", 3);
    Bytes der = ReadFixture("der/cert-v1.der");
    cert.SetAttribute(CKA_VALUE, der.data(), static_cast<CK_ULONG>(der.size()));
    ASSERT_EQ(Create(1, s, cert, &h), CKR_OK);
    // Neither private nor modifiable: the first is missing from the template, the second is set to
    // false.
    EXPECT_EQ(g_token.calls.back().a, 0x00u);
    // Only the handle from after the reload can give these bytes, since the reload invalidates the
    // earlier handles.
    EXPECT_EQ(ObjectValue(h, CKA_VALUE), der);
    EXPECT_EQ(ObjectValue(h, CKA_LABEL), (Bytes{'N', 'e', 'w'}));
    // Every earlier handle is gone; the card's objects are there again.
    EXPECT_FALSE(handler->Objects().IsValidHandle(before));
    EXPECT_NE(ByLabel(CKO_CERTIFICATE, {'L', 'e', 'a', 'f'}), 0u);
    EXPECT_EQ(handler->PublicLoaded(), 1);

    // Key flag bytes and usage.
    CAttributeList key;
    // Made-up numbers of the right sizes; nothing computes with them, the template only has to be
    // complete.
    Bytes modulus(128, 0xC3), exponent = {1, 0, 1}, d(128, 0x11);
    key.SetULong(CKA_CLASS, CKO_PRIVATE_KEY);
    key.SetULong(CKA_KEY_TYPE, CKK_RSA);
    key.SetBool(CKA_PRIVATE, CK_TRUE);
    key.SetBool(CKA_SENSITIVE, CK_TRUE);
    key.SetBool(CKA_SIGN, CK_TRUE);
    key.SetBool(CKA_UNWRAP, CK_TRUE);
    key.SetAttribute(CKA_MODULUS, modulus.data(), 128);
    key.SetAttribute(CKA_PUBLIC_EXPONENT, exponent.data(), 3);
    key.SetAttribute(CKA_PRIVATE_EXPONENT, d.data(), 128);
    ASSERT_EQ(Create(1, s, key, &h), CKR_OK);
    EXPECT_EQ(g_token.calls.back().what, "private");
    EXPECT_EQ(g_token.calls.back().a, 0xC0u);
    EXPECT_EQ(g_token.calls.back().b, 0xB0u); // sensitive, always sensitive, never extractable
    // Signing and unwrapping, the two functions the template turns on.
    EXPECT_EQ(g_token.calls.back().c, 0x2400u);
    EXPECT_EQ(g_token.calls.back().value, modulus);
    CPkcsObject* o = handler->Objects().Acquire(h);
    ASSERT_NE(o, nullptr);
    // The three bytes from above side by side: key attributes 0xB0, object flags 0xC0 and index
    // 0x01.
    EXPECT_TRUE(o->IsULong(0x80000003UL, 0xB0C001u));
    handler->Objects().Release(h);

    CAttributeList secret;
    Bytes des3(24, 0x42);
    secret.SetULong(CKA_CLASS, CKO_SECRET_KEY);
    secret.SetULong(CKA_KEY_TYPE, CKK_DES3);
    secret.SetBool(CKA_ENCRYPT, CK_TRUE);
    secret.SetBool(CKA_VERIFY, CK_TRUE);
    secret.SetAttribute(CKA_VALUE, des3.data(), 24);
    ASSERT_EQ(Create(1, s, secret, &h), CKR_OK);
    // "secret" followed by the card's key class, here the 5 it uses for CKK_DES3.
    EXPECT_EQ(g_token.calls.back().what, "secret5");
    EXPECT_EQ(g_token.calls.back().b, 0x40u); // extractable unless said otherwise
    // 0x8000 for encryption and 0x0200 for verification.
    EXPECT_EQ(g_token.calls.back().c, 0x8200u);
    EXPECT_EQ(ObjectValue(h, CKA_VALUE), des3);
    o = handler->Objects().Acquire(h);
    ASSERT_NE(o, nullptr);
    EXPECT_TRUE(o->IsULong(CKA_KEY_TYPE, CKK_DES3));
    handler->Objects().Release(h);
}

TEST_F(HandlerObjectsTest, CreateObjectRefusesIncompleteTemplates)
{
    std::uint32_t s = Session(1, kPin1);
    // Builds a template from number attributes and, for each type in the second list, two filler
    // bytes. These are enough because the refusals tested here depend on what is present and on
    // the numbers.
    auto list = [](std::initializer_list<std::pair<CK_ATTRIBUTE_TYPE, CK_ULONG>> ulongs,
                   std::initializer_list<CK_ATTRIBUTE_TYPE> bytes) {
        auto l = std::make_unique<CAttributeList>();
        for (auto [t, v] : ulongs)
            l->SetULong(t, v);
        for (CK_ATTRIBUTE_TYPE t : bytes)
            l->SetAttribute(t, "\x01\x02", 2);
        return l;
    };
    struct Case {
        std::unique_ptr<CAttributeList> templ;
        CK_RV rv;
    };
    // A missing attribute gives CKR_TEMPLATE_INCOMPLETE and a present one with an unusable value
    // CKR_ATTRIBUTE_VALUE_INVALID. The expected codes depend on keeping the two apart.
    std::vector<Case> cases;
    cases.push_back({list({}, {CKA_VALUE}), CKR_TEMPLATE_INCOMPLETE});
    cases.push_back({list({{CKA_CLASS, CKO_DATA}}, {}), CKR_TEMPLATE_INCOMPLETE});
    cases.push_back({list({{CKA_CLASS, CKO_CERTIFICATE}}, {CKA_VALUE}), CKR_TEMPLATE_INCOMPLETE});
    cases.push_back({list({{CKA_CLASS, CKO_CERTIFICATE}, {CKA_CERTIFICATE_TYPE, 1}}, {CKA_VALUE}),
                     CKR_ATTRIBUTE_VALUE_INVALID});
    cases.push_back({list({{CKA_CLASS, CKO_CERTIFICATE}, {CKA_CERTIFICATE_TYPE, CKC_X_509}}, {}),
                     CKR_TEMPLATE_INCOMPLETE});
    cases.push_back({list({{CKA_CLASS, CKO_PRIVATE_KEY}}, {CKA_MODULUS}), CKR_TEMPLATE_INCOMPLETE});
    cases.push_back({list({{CKA_CLASS, CKO_PRIVATE_KEY}, {CKA_KEY_TYPE, CKK_DSA}}, {CKA_MODULUS}),
                     CKR_ATTRIBUTE_VALUE_INVALID});
    // A modulus and one prime are there, but the exponents are missing.
    cases.push_back({list({{CKA_CLASS, CKO_PRIVATE_KEY}, {CKA_KEY_TYPE, CKK_RSA}}, {CKA_MODULUS, CKA_PRIME_1}),
                     CKR_TEMPLATE_INCOMPLETE});
    cases.push_back({list({{CKA_CLASS, CKO_PUBLIC_KEY}, {CKA_KEY_TYPE, CKK_RSA}}, {CKA_MODULUS}),
                     CKR_TEMPLATE_INCOMPLETE});
    cases.push_back({list({{CKA_CLASS, CKO_PUBLIC_KEY}, {CKA_KEY_TYPE, CKK_EC}}, {CKA_MODULUS}),
                     CKR_ATTRIBUTE_VALUE_INVALID});
    // The key type is refused although a value is given; the RC4 case below has a type that is
    // accepted and fails only for its missing value.
    cases.push_back({list({{CKA_CLASS, CKO_SECRET_KEY}, {CKA_KEY_TYPE, CKK_AES}}, {CKA_VALUE}),
                     CKR_ATTRIBUTE_VALUE_INVALID});
    cases.push_back({list({{CKA_CLASS, CKO_SECRET_KEY}, {CKA_KEY_TYPE, CKK_RC4}}, {}), CKR_TEMPLATE_INCOMPLETE});
    cases.push_back({list({{CKA_CLASS, CKO_SECRET_KEY}}, {CKA_VALUE}), CKR_TEMPLATE_INCOMPLETE});
    // A class that cannot be created at all has a code of its own.
    cases.push_back({list({{CKA_CLASS, CKO_HW_FEATURE}}, {CKA_VALUE}), CKR_FUNCTION_FAILED});
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Create(1, s, *cases[i].templ), cases[i].rv);
    }
    // An empty data value, and a modulus beyond the key record's room.
    auto empty = list({{CKA_CLASS, CKO_DATA}}, {});
    // Present but empty, so this counts as a bad value and not as a missing one.
    empty->SetAttribute(CKA_VALUE, "", 0);
    EXPECT_EQ(Create(1, s, *empty), CKR_ATTRIBUTE_VALUE_INVALID);
    auto big = list({{CKA_CLASS, CKO_PUBLIC_KEY}, {CKA_KEY_TYPE, CKK_RSA}}, {CKA_PUBLIC_EXPONENT});
    // 600 bytes would be a modulus of 4800 bits. It has to be refused before it is copied into the
    // record.
    Bytes huge(600, 0x77);
    big->SetAttribute(CKA_MODULUS, huge.data(), static_cast<CK_ULONG>(huge.size()));
    EXPECT_EQ(Create(1, s, *big), CKR_ATTRIBUTE_VALUE_INVALID);
    // All templates up to here were turned down before the profile was asked, so a bad request
    // cannot leave half an object on the card.
    EXPECT_TRUE(g_token.calls.empty());

    // The card refuses: its code, and nothing is added.
    g_token.changeResult = CKR_DEVICE_MEMORY;
    CK_ULONG count = handler->Objects().ObjectCount();
    auto fine = list({{CKA_CLASS, CKO_DATA}}, {CKA_VALUE});
    // A complete template this time: the request reaches the card, and the card's own code must
    // come back unchanged.
    EXPECT_EQ(Create(1, s, *fine), CKR_DEVICE_MEMORY);
    EXPECT_EQ(handler->Objects().ObjectCount(), count);
}

TEST_F(HandlerObjectsTest, DestroyObjectDeletesOnTheCardAndInvalidatesTheHandle)
{
    std::uint32_t s = Session(1, kPin1);
    ASSERT_EQ(Find(1, s).size(), 7u);
    CK_OBJECT_HANDLE data = ByLabel(CKO_DATA, {'S'});
    CK_OBJECT_HANDLE key = ByLabel(CKO_PRIVATE_KEY, {'L', 'e', 'a', 'f'});

    g_token.changeResult = CKR_USER_NOT_LOGGED_IN;
    EXPECT_EQ(Destroy(1, s, data), CKR_USER_NOT_LOGGED_IN);
    // As long as the card still has the object the handler must keep it too, so a client can log
    // in and try again.
    EXPECT_TRUE(handler->Objects().IsValidHandle(data));

    g_token.changeResult = CKR_OK;
    ASSERT_EQ(Destroy(1, s, data), CKR_OK);
    EXPECT_EQ(g_token.calls.back().what, "delete-data");
    EXPECT_EQ(g_token.calls.back().path, kSecretDataPath);
    EXPECT_EQ(g_token.calls.back().pin, kPin1);
    EXPECT_FALSE(handler->Objects().IsValidHandle(data));
    // The handle is dead after the first deletion and is not given to another object here.
    EXPECT_EQ(Destroy(1, s, data), CKR_OBJECT_HANDLE_INVALID);
    CAttributeList out;
    EXPECT_EQ(Get(1, s, data, {CKA_LABEL}, out), CKR_OBJECT_HANDLE_INVALID);

    ASSERT_EQ(Destroy(1, s, key), CKR_OK);
    EXPECT_EQ(g_token.calls.back().what, "delete-private");
    EXPECT_EQ(g_token.calls.back().path, kLeafKeyPath);
    // Seven objects less the two destroyed. TestProfile still lists both, so this also shows that
    // destroying does not load the card again.
    EXPECT_EQ(Find(1, s).size(), 5u);
}

} // namespace
