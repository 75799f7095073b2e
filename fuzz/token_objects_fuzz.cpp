// Fuzzes the request handler's object builders with card data: a profile
// enumerates one object of every kind whose value, as the card gives it, is
// the input (certificates and public keys in object mode, private keys
// readable, data objects and secret keys in byte mode), and the handler loads
// them after a login.  A second pass hands the input over as the record's
// path with the value-in-path offset.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "server/cards/Card.h"
#include "server/core/HandlerSC.h"
#include "server/core/ReaderDiscovery.h"
#include "server/profiles/Profile.h"
#include "tools/cardsim/SimReader.h"

namespace {

constexpr const char* kImage = "personality iso\n"
                               "atr 3B8A01804341524453494D303149\n"
                               "df 3F00/5015\n";

// The input of the current run, borrowed from the fuzzer and valid only until
// LLVMFuzzerTestOneInput returns. The profile's callbacks have no parameter for it, so it is
// handed to them through these globals.
const std::uint8_t* g_input = nullptr;
std::size_t g_size = 0;
bool g_inPath = false;

// Finds no readers by search, yet makes a simulated reader with a fresh card for whatever name it
// is asked for, so the handler needs no hardware.
class FuzzDiscovery final : public CReaderDiscovery {
public:
    CK_RV Search(ReaderSearch, const std::vector<KnownReader>&, std::size_t, std::uint32_t,
                 std::vector<FoundReader>&) override
    {
        return CKR_OK;
    }
    std::unique_ptr<CReader> Create(CK_RV& rc, const std::string& name, std::uint32_t address,
                                    std::uint32_t) override
    {
        rc = CKR_OK;
        auto card = std::make_shared<cardsim::SimCard>();
        std::string error;
        card->LoadText(kImage, error);
        return std::make_unique<cardsim::CReaderSim>(card, name, address);
    }
};

class FuzzProfile final : public CProfile {
public:
    using CProfile::CProfile;
    CK_RV Initialize() override { return CKR_OK; }
    CK_RV FindNextCertificate(ProfileObjectRecord* r, std::uint8_t* i) override { return Next(r, i, 0); }
    CK_RV FindNextPublicKey(ProfileObjectRecord* r, std::uint8_t* i) override { return Next(r, i, 0); }
    CK_RV FindNextPrivateKey(ProfileObjectRecord* r, std::uint8_t* i) override
    {
        return Next(r, i, object_flags::kPrivate | object_flags::kExtractable | object_flags::kSensitive | 1);
    }
    CK_RV FindNextDataObject(ProfileObjectRecord* r, std::uint8_t* i) override { return Next(r, i, 0); }
    // The first input byte also picks the key type, in the range 0 to 7: 0x0B gives 3. Empty input
    // has no first byte and gives 2.
    CK_RV FindNextSecretKey(CK_KEY_TYPE* kind, ProfileObjectRecord* r, std::uint8_t* i) override
    {
        *kind = g_size != 0 ? g_input[0] % 8 : 2;
        return Next(r, i, object_flags::kPrivate | 1);
    }
    CK_RV GetKeyUsage(const std::uint8_t*, std::uint32_t, std::uint32_t, std::uint32_t*) override
    {
        return CKR_DEVICE_ERROR;
    }
    CK_RV ReadFile(const std::uint8_t*, std::uint32_t, std::uint32_t, std::uint8_t* buffer, std::uint32_t* length,
                   std::uint32_t objectCount, std::uint8_t, const std::uint8_t*, std::uint32_t) override
    {
        std::size_t n = g_size;
        // With 300 input bytes and room for 256, a nonzero objectCount gets CKR_BUFFER_TOO_SMALL,
        // while 0 gets the first 256 bytes and a length of 256.
        if (n > *length) {
            if (objectCount != 0)
                return CKR_BUFFER_TOO_SMALL;
            n = *length;
        }
        if (n != 0)
            std::memcpy(buffer, g_input, n);
        *length = static_cast<std::uint32_t>(n);
        return CKR_OK;
    }

private:
    // The index is the caller's cursor: at 0 it is advanced and a record is filled, and at any
    // other value the enumeration ends with CKR_DEVICE_ERROR. So each kind yields one object.
    static CK_RV Next(ProfileObjectRecord* r, std::uint8_t* index, std::uint32_t flags)
    {
        if (*index != 0)
            return CKR_DEVICE_ERROR;
        ++*index;
        static const std::uint8_t kPath[] = {0x50, 0x01};
        const std::uint8_t* path = g_inPath ? g_input : kPath;
        std::size_t n = g_inPath ? g_size : sizeof kPath;
        // On entry pathLength is the room in the record's path and on return the bytes used, so a
        // longer input is cut to fit.
        if (n > r->pathLength)
            n = r->pathLength;
        if (n != 0)
            std::memcpy(r->path, path, n);
        r->pathLength = static_cast<std::uint32_t>(n);
        r->offset = g_inPath ? kValueInPath : 0;
        r->length = 0;
        r->idLength = 1;
        r->id[0] = 0x45;
        r->labelLength = 0;
        r->flags = flags | object_flags::kModifiable;
        return CKR_OK;
    }
};

CK_RV FuzzFactory(CProfile** profiles, std::uint32_t* count, CCard* card)
{
    profiles[0] = new FuzzProfile(card);
    *count = 1;
    return CKR_OK;
}

// The discovery is declared before the handler because members are built in declaration order and
// the handler is constructed with it. The profile factory has to be set before IdentifyCard, and
// the set-up runs under the handler's lock.
struct Handler {
    Handler() : handler(discovery)
    {
        handler.SetProfileFactory(FuzzFactory);
        handler.Lock(true);
        handler.Initialize("Fuzz Reader", 16, 0, 2, 9600);
        handler.IdentifyCard();
        handler.Unlock();
    }
    FuzzDiscovery discovery;
    CHandlerSC handler;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Built on the first input and never deleted; the static pointer keeps it reachable, so the
    // leak check does not report it.
    static Handler* h = new Handler;
    static const std::uint8_t kPin[] = {'1', '2', '3', '4'};
    g_input = data;
    g_size = size;
    for (bool inPath : {false, true}) {
        g_inPath = inPath;
        h->handler.Lock(true);
        // Both passes share one handler, so the objects and the loaded state of the pass before
        // are cleared before loading again.
        h->handler.Objects().RemoveAll();
        h->handler.SetLoaded(0, 0);
        h->handler.LoadObjects(1, kPin, sizeof kPin, false);
        h->handler.Unlock();
    }
    return 0;
}
