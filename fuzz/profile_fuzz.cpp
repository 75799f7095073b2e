// Feeds arbitrary card files and PIN descriptions to the generic profile and
// the profile factory: EF.DIR (AID search, application templates, the path
// lookup), the serial-number file, byte- and object-mode reads with TLV
// copy-out, and PIN formatting.  The input is read as:
//   byte 0     flags: 0x01 PIN-pad reader, 0x02 the card reports more bytes than asked
//   byte 1     object count of the data read
//   bytes 2-3  offset of the data read (big-endian)
//   bytes 4-8  PIN information: minimum, maximum, stored length, flags (low byte, then
//              bits 12/13 from the high nibble), pad character
//   then three files, each a two-byte big-endian length and its bytes:
//   EF.DIR (3F00 2F00), the serial number (3F00 1000), the data file (4401);
//   the rest is the PIN.
// Buffers the profile fills are heap blocks of exactly their size.
//
// Then every card-application profile class (fixed layout, GalactIC, SEIS S1
// v1.0 and v2.0, Signtrust, HypoVereinsbank, GSM SIM) runs on a card whose every file
// reads as the data file (the serial-number files as the serial file):
// initialisation, token information, PINs, each enumeration with a read of
// every object it names, key usages and a signature.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/Environment.h"
#include "fuzz/FileCard.h"
#include "server/cards/Card.h"
#include "server/profiles/ProfileFactory.h"
#include "server/profiles/ProfileFixed.h"
#include "server/profiles/ProfileGSM.h"
#include "server/profiles/ProfileGalactIC.h"
#include "server/profiles/ProfileSEIS1.h"
#include "server/profiles/ProfileSEIS2.h"
#include "server/profiles/ProfileSigntrust.h"

namespace {

using FuzzReader = fuzzing::FileCardReader;

class FuzzCard : public CCard {
public:
    explicit FuzzCard(CReader* reader) : CCard(reader, 0) {}
    std::vector<uint8_t> efDir, serial, data;
    bool haveDir = false, haveSerial = false, haveData = false, overReport = false;

    CK_RV ReadFileByPath(const uint8_t* path, uint32_t n, uint32_t offset, uint8_t* buffer, uint32_t* len,
                         uint32_t, uint8_t, const uint8_t*, uint32_t) override
    {
        const std::vector<uint8_t>* f = nullptr;
        if (n >= 2 && path[n - 2] == 0x2F && path[n - 1] == 0x00 && haveDir)
            f = &efDir;
        else if (n >= 2 && path[n - 2] == 0x10 && path[n - 1] == 0x00 && haveSerial)
            f = &serial;
        else if (n >= 2 && path[n - 2] == 0x44 && path[n - 1] == 0x01 && haveData)
            f = &data;
        if (f == nullptr)
            return CKR_DEVICE_ERROR;
        return fuzzing::ServeFile(*f, offset, buffer, len, overReport);
    }
    CK_RV SelectApplication(const uint8_t*, uint32_t) override { return CKR_DEVICE_ERROR; }
    CK_RV VerifyPin(uint8_t, const uint8_t*, uint32_t) override { return CKR_PIN_INCORRECT; }
};

class FuzzProfile : public CProfile {
public:
    FuzzProfile(CCard* card, ProfileType type) : CProfile(card) { m_profileType = type; }
    PinInfo info;
    CK_RV GetPinInfo(uint8_t, PinInfo* out) override
    {
        *out = info;
        return CKR_OK;
    }
};

// Every file of the card is the data file; the serial-number files are the serial file.
class AnyFileCard : public CCard {
public:
    explicit AnyFileCard(CReader* reader) : CCard(reader, 0) {}
    std::vector<uint8_t> serial, data;

    CK_RV ReadFileByPath(const uint8_t* path, uint32_t n, uint32_t offset, uint8_t* buffer, uint32_t* len,
                         uint32_t, uint8_t, const uint8_t*, uint32_t) override
    {
        if (n == 0 || len == nullptr)
            return CKR_DEVICE_ERROR;
        const bool serialFile = n >= 2 && ((path[n - 2] == 0x10 && path[n - 1] == 0x00) ||
                                           (path[n - 2] == 0x2F && (path[n - 1] == 0x02 || path[n - 1] == 0xE2)) ||
                                           (path[n - 2] == 0x41 && path[n - 1] == 0x00));
        const std::vector<uint8_t>& f = serialFile ? serial : data;
        if (f.empty())
            return CKR_DEVICE_ERROR;
        return fuzzing::ServeFile(f, offset, buffer, len);
    }
    CK_RV WriteFileByPath(const uint8_t*, uint32_t, uint32_t, const uint8_t*, uint32_t, uint8_t, const uint8_t*,
                          uint32_t) override
    {
        return CKR_OK;
    }
    CK_RV SelectRelative(const uint8_t*, uint32_t) override { return CKR_OK; }
    CK_RV Exchange(const uint8_t*, uint32_t, uint8_t* response, uint32_t* responseLen, uint16_t* sw,
                   uint32_t) override
    {
        // Two bytes of the data file as an answer.
        uint32_t m = 0;
        if (response != nullptr && responseLen != nullptr) {
            m = static_cast<uint32_t>(data.size() < *responseLen ? data.size() : *responseLen);
            if (m)
                std::memcpy(response, data.data(), m);
            *responseLen = m;
        }
        if (sw)
            *sw = 0x9000;
        return CKR_OK;
    }
    CK_RV VerifyPin(uint8_t, const uint8_t*, uint32_t) override { return CKR_OK; }
    CK_RV ComputeRSAByPath(uint8_t* d, uint32_t n, const uint8_t*, uint32_t, uint32_t, uint8_t, const uint8_t*,
                           uint32_t) override
    {
        if (n)
            std::memset(d, 0x5A, n);
        return CKR_OK;
    }
};

// One profile through the operations the request handler uses.
void Exercise(CProfile& profile, const std::vector<uint8_t>& pin)
{
    if (profile.Initialize() != CKR_OK)
        return;
    uint8_t text[64];
    for (uint8_t index : {uint8_t(1), uint8_t(2), uint8_t(0x80)}) {
        uint32_t n = sizeof(text);
        (void)profile.GetTokenLabel(index, text, &n);
        PinInfo info;
        (void)profile.GetPinInfo(index, &info);
        (void)profile.GetPinTriesLeft(index);
        uint8_t pinPath[CProfile::kPinPathSize];
        n = sizeof(pinPath);
        (void)profile.GetPinPath(index, pinPath, &n);
    }
    uint32_t n = sizeof(text);
    (void)profile.GetManufacturer(text, &n);
    n = sizeof(text);
    (void)profile.GetSerialNumber(text, &n);
    (void)profile.GetSerialNumberPadded(text, 16);
    (void)profile.Login(1, pin.data(), static_cast<uint32_t>(pin.size()), true);

    using Find = CK_RV (CProfile::*)(ProfileObjectRecord*, uint8_t*);
    const Find kinds[] = {&CProfile::FindNextPrivateKey, &CProfile::FindNextPublicKey,
                          &CProfile::FindNextCertificate, &CProfile::FindNextDataObject};
    for (Find find : kinds) {
        uint8_t cursor = 0;
        for (int guard = 0; guard < 300; ++guard) {
            std::unique_ptr<uint8_t[]> path(new uint8_t[64]), id(new uint8_t[64]), label(new uint8_t[64]);
            ProfileObjectRecord r;
            r.path = path.get();
            r.pathLength = 64;
            r.id = id.get();
            r.idLength = 64;
            r.label = label.get();
            r.labelLength = 64;
            if ((profile.*find)(&r, &cursor) != CKR_OK)
                break;
            if (r.pathLength > 64 || r.idLength > 64 || r.labelLength > 64)
                __builtin_trap();
            uint32_t usage = 0;
            (void)profile.GetKeyUsage(r.path, r.pathLength, r.offset, &usage);
            for (uint32_t room : {40u, 4096u}) {
                std::unique_ptr<uint8_t[]> value(new uint8_t[room]);
                uint32_t got = room;
                if (profile.ReadFile(r.path, r.pathLength, r.offset, value.get(), &got, 1, 1, nullptr, 0) ==
                        CKR_OK &&
                    got > room)
                    __builtin_trap();
            }
            if (find == &CProfile::FindNextPrivateKey) {
                std::unique_ptr<uint8_t[]> block(new uint8_t[CProfile::kMaxModulusBytes]());
                uint32_t length = 128;
                (void)profile.Sign(CKM_RSA_PKCS, block.get(), &length, 128, 1, pin.data(),
                                   static_cast<uint32_t>(pin.size()), r.path, r.pathLength, r.offset);
            }
        }
    }
}

template <ProfileType T>
std::unique_ptr<CProfile> Make(CCard* card, const uint8_t*, uint32_t)
{
    return std::make_unique<FuzzProfile>(card, T);
}

bool TakeFile(const uint8_t*& p, size_t& left, std::vector<uint8_t>& out)
{
    if (left < 2)
        return false;
    size_t n = (size_t(p[0]) << 8) | p[1];
    p += 2;
    left -= 2;
    if (n > left)
        n = left;
    out.assign(p, p + n);
    p += n;
    left -= n;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The factory must never find (or rewrite) a real configuration file.
    platform::SetEnvironment("VELQUISTONDRELCONFIG", "/nonexistent/velquist.ini");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size)
{
    if (size < 9)
        return 0;
    const uint8_t flags = input[0];
    const uint32_t objectCount = input[1];
    const uint32_t offset = (uint32_t(input[2]) << 8) | input[3];
    PinInfo info;
    info.minLength = input[4];
    info.maxLength = input[5];
    info.storedLength = input[6];
    info.flags = (input[7] & 0x3F) | (uint32_t(input[7] >> 6) << 12);
    info.padChar = input[8];
    const uint8_t* p = input + 9;
    size_t left = size - 9;

    FuzzReader reader;
    reader.SetPinPad(flags & 1);
    FuzzCard card(&reader);
    card.overReport = (flags & 2) != 0;
    card.haveDir = TakeFile(p, left, card.efDir);
    card.haveSerial = TakeFile(p, left, card.serial);
    card.haveData = TakeFile(p, left, card.data);
    std::vector<uint8_t> pin(p, p + left);

    // The factory with a class for every type: template extraction and LocateApplication.
    ProfileClassTable classes;
    classes.makers[1] = Make<ProfileType::Seis1>;
    classes.makers[2] = Make<ProfileType::Seis2>;
    classes.makers[3] = Make<ProfileType::Pkcs15>;
    classes.makers[4] = Make<ProfileType::GalactIC>;
    classes.makers[8] = Make<ProfileType::Signtrust>;
    classes.makers[9] = Make<ProfileType::Zka>;
    CProfile* made[1] = {nullptr};
    uint32_t count = 1;
    if (profile_factory::CreateProfiles(classes, made, &count, &card) == CKR_OK)
        delete made[0];

    FuzzProfile profile(&card, ProfileType::Pkcs15);
    profile.info = info;
    (void)profile.Initialize();
    (void)profile.LocateApplication();
    uint8_t field[16];
    (void)profile.GetSerialNumberPadded(field, sizeof(field));

    // Reads of exactly sized buffers, twice (the second from the image kept... or not).
    for (uint32_t room : {16u, 300u}) {
        std::unique_ptr<uint8_t[]> buffer(new uint8_t[room]);
        uint32_t n = room;
        const uint8_t path[] = {0x3F, 0x00, 0x44, 0x01};
        (void)profile.ReadFile(path, sizeof(path), offset, buffer.get(), &n, objectCount, 0, nullptr, 0);
    }

    std::unique_ptr<uint8_t[]> block(new uint8_t[CProfile::kPinBlockSize]);
    for (uint32_t kind = 0; kind < 3; ++kind) {
        uint32_t n = CProfile::kPinBlockSize;
        (void)profile.FormatPin(kind, pin.data(), static_cast<uint32_t>(pin.size()), block.get(), &n, 1);
    }
    (void)profile.Login(1, pin.data(), static_cast<uint32_t>(pin.size()), true);

    AnyFileCard any(&reader);
    any.serial = card.serial;
    any.data = card.data;
    static const uint8_t kAid[] = {0xA0, 0x00, 0x00, 0x00, 0x45, 0x22, 0x22, 0x01};
    std::unique_ptr<CProfile> classesUnderTest[] = {
        std::make_unique<CProfileFixed>(&any),        std::make_unique<CProfileGalactIC>(&any, kAid, 8),
        std::make_unique<CProfileGalactIC>(&any, nullptr, 0), std::make_unique<CProfileSEIS1>(&any), std::make_unique<CProfileSEIS2>(&any),
        std::make_unique<CProfileSigntrust>(&any),    std::make_unique<CProfileHVB>(&any),
        std::make_unique<CProfileGSM>(&any),
    };
    for (auto& p : classesUnderTest)
        Exercise(*p, pin);
    return 0;
}
