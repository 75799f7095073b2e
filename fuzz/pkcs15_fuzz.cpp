// Feeds hostile PKCS #15 card files to the directory objects and to the PKCS #15
// profile: every directory kind decodes, answers its field accessors and encodes
// again, and the profile initialises from the files and runs every enumeration
// to its end.  The input is read as:
//   byte 0     flags: 0x01 PIN-pad reader, 0x02 the card reports more bytes than asked
//   then files, each a two-byte big-endian length and its bytes: the EF(DIR)
//   template, EF(TokenInfo) (5032), EF(ODF) (5031), and the files named by the
//   card, chosen by the last byte of their path modulo the number of files left.
// Buffers the profile fills are heap blocks of exactly their size.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/FileCard.h"
#include "server/cards/Card.h"
#include "server/profiles/pkcs15/ProfilePKCS15.h"

namespace {

using FuzzReader = fuzzing::FileCardReader;

class FuzzCard : public CCard {
public:
    explicit FuzzCard(CReader* reader) : CCard(reader, 0) {}
    std::vector<std::vector<uint8_t>> files;  // 0 TokenInfo, 1 ODF, then the directory files
    bool overReport = false;

    CK_RV ReadFileByPath(const uint8_t* path, uint32_t n, uint32_t offset, uint8_t* buffer, uint32_t* len,
                         uint32_t, uint8_t, const uint8_t*, uint32_t) override
    {
        if (n == 0 || files.empty())
            return CKR_DEVICE_ERROR;
        // Beyond the two fixed names, the last path byte picks from files[2] up: with five files,
        // a path ending in 05 gives 2 + 5 % 3 = 4. Requiring more than two files keeps the modulus
        // from being 0. If nothing matches, f stays null and the read fails.
        const std::vector<uint8_t>* f = nullptr;
        if (n == 2 && path[0] == 0x50 && path[1] == 0x32)
            f = &files[0];
        else if (n == 2 && path[0] == 0x50 && path[1] == 0x31 && files.size() > 1)
            f = &files[1];
        else if (files.size() > 2)
            f = &files[2 + path[n - 1] % (files.size() - 2)];
        if (f == nullptr)
            return CKR_DEVICE_ERROR;
        return fuzzing::ServeFile(*f, offset, buffer, len, overReport);
    }
    CK_RV SelectApplication(const uint8_t*, uint32_t) override { return CKR_DEVICE_ERROR; }
    CK_RV VerifyPin(uint8_t, const uint8_t*, uint32_t) override { return CKR_PIN_INCORRECT; }
};

// Each file goes through every decoder, whatever its place in the input. Results are dropped, so a
// failed decode is an accepted outcome.
void Exercise(const std::vector<uint8_t>& file)
{
    using Kind = p15::CP15Directory::Kind;
    for (Kind kind : {Kind::PrivateKey, Kind::PublicKey, Kind::SecretKey, Kind::Certificate, Kind::Data, Kind::Auth}) {
        p15::CP15Directory dir(kind);
        if (dir.Decode(file.data(), file.size()) != p15::kOk)
            continue;
        // Runs one index further than the count: with three entries it asks for 0 to 3, so the
        // accessors also meet an index past the end.
        for (unsigned i = 0; i <= dir.GetCount(); ++i) {
            auto e = static_cast<std::uint8_t>(i);
            std::unique_ptr<uint8_t[]> buf(new uint8_t[16]);
            std::uint32_t n = 16, offset = 0, length = 0, usage = 0;
            (void)dir.GetPath(e, buf.get(), &n, &offset, &length);
            // n is set again before each call, because it goes in as the room and may come back as
            // another length.
            n = 16;
            (void)dir.GetDirectValue(e, buf.get(), &n);
            n = 16;
            (void)dir.GetId(e, buf.get(), &n);
            n = 16;
            (void)dir.GetLabel(e, buf.get(), &n);
            n = 16;
            (void)dir.GetAuthId(e, buf.get(), &n);
            (void)dir.GetUsage(e, &usage);
            (void)dir.GetUsageByPath(buf.get(), 2, 0, &usage);
            std::uint8_t b = 0, minL, maxL, stored, pad;
            std::uint32_t flags;
            (void)dir.GetAccessFlags(e, &b);
            (void)dir.GetKeyKind(e, &b);
            (void)dir.GetKeyReference(e);
            (void)dir.GetUserConsent(e);
            (void)dir.IsPrivate(e);
            (void)dir.GetPinInfo(e, &minL, &maxL, &stored, &flags, &pad);
            n = 16;
            (void)dir.GetPinPath(e, buf.get(), &n);
            n = 16;
            (void)dir.GetLastPinChange(e, buf.get(), &n);
            n = 16;
            (void)dir.GetApplicationName(e, buf.get(), &n);
            (void)dir.GetPinReference(&b, e);
        }
        // Comes after the accessors because it changes the entries they index; Encode then has to
        // write the directory as the deletion left it.
        if (dir.GetCount() > 0)
            (void)dir.DeleteEntry(0);
        std::vector<uint8_t> out;
        (void)dir.Encode(out);
    }
    p15::CP15ODF odf;
    if (odf.Decode(file.data(), file.size()) == p15::kOk) {
        std::vector<uint8_t> out;
        (void)odf.Encode(out);
    }
    p15::DecodedTokenInfo ti;
    (void)ti.Decode(file.data(), file.size());
    p15::DecodedApplicationTemplate app;
    (void)app.Decode(file.data(), file.size());
    p15::DecodedUnusedSpace us;
    (void)us.Decode(file.data(), file.size());
}

// The callers count with a uint8_t cursor, which has 256 values, so 300 successful steps must have
// repeated one and the enumeration is going round in circles.
template <class Step>
void Drain(Step step)
{
    for (int guard = 0; guard < 300; ++guard) {
        // Each step gets new blocks and has its lengths set to 32 again, so nothing an earlier
        // step wrote affects the room offered to the next.
        std::unique_ptr<uint8_t[]> path(new uint8_t[32]), id(new uint8_t[32]), label(new uint8_t[32]);
        ProfileObjectRecord r;
        r.path = path.get();
        r.pathLength = 32;
        r.id = id.get();
        r.idLength = 32;
        r.label = label.get();
        r.labelLength = 32;
        if (step(&r) != CKR_OK)
            return;
    }
    __builtin_trap();  // an enumeration that does not end
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    FuzzReader reader;
    reader.SetPinPad((data[0] & 1) != 0);
    FuzzCard card(&reader);
    card.overReport = (data[0] & 2) != 0;
    std::vector<std::vector<uint8_t>> parts;
    size_t pos = 1;
    // Twelve parts make the template, TokenInfo, the ODF and up to nine files for the card to
    // name.
    while (pos + 2 <= size && parts.size() < 12) {
        size_t n = (static_cast<size_t>(data[pos]) << 8) | data[pos + 1];
        pos += 2;
        if (n > size - pos)
            n = size - pos;
        parts.emplace_back(data + pos, data + pos + n);
        pos += n;
    }
    for (const auto& p : parts)
        Exercise(p);
    // Must come before parts.begin() + 1 and parts[0] are used. With exactly one part the card has
    // no files, and each read from it fails.
    if (parts.empty())
        return 0;
    // The template is not a card file, so indexes shift by one: parts[1] becomes files[0] and
    // parts[2] becomes files[1].
    card.files.assign(parts.begin() + 1, parts.end());
    // The template is handed over before Initialize and the result is ignored, so Initialize also
    // runs after a template was refused.
    CProfilePKCS15 profile(&card);
    (void)profile.SetApplicationTemplate(parts[0].data(), static_cast<uint32_t>(parts[0].size()));
    if (profile.Initialize() != CKR_OK)
        return 0;
    // The lambdas capture this cursor by reference so that it keeps its place between steps. It
    // must go back to 0 before each enumeration, or the next one would start where the last ended.
    uint8_t c = 0;
    Drain([&](ProfileObjectRecord* r) { return profile.FindNextPrivateKey(r, &c); });
    c = 0;
    Drain([&](ProfileObjectRecord* r) { return profile.FindNextPublicKey(r, &c); });
    c = 0;
    CK_KEY_TYPE kt = 0;
    Drain([&](ProfileObjectRecord* r) { return profile.FindNextSecretKey(&kt, r, &c); });
    c = 0;
    Drain([&](ProfileObjectRecord* r) { return profile.FindNextCertificate(r, &c); });
    c = 0;
    Drain([&](ProfileObjectRecord* r) { return profile.FindNextDataObject(r, &c); });
    for (uint8_t index : {0x01, 0x02, 0x41, 0x80}) {
        PinInfo info;
        (void)profile.GetPinInfo(index, &info);
        uint8_t ref = 0, limit = 0;
        (void)profile.GetPinReference(index, &ref);
        (void)profile.GetPinUsageLimit(index, &limit);
        std::unique_ptr<uint8_t[]> buf(new uint8_t[24]);
        uint32_t n = 24;
        (void)profile.GetTokenLabel(index, buf.get(), &n);
        n = 16;
        (void)profile.GetPinPath(index, buf.get(), &n);
    }
    uint32_t usage = 0;
    // The path is fixed while the directories come from the input, so the lookup may or may not
    // find a key.
    const uint8_t keyPath[] = {0x3F, 0x00, 0x50, 0x15, 0x4B, 0x01};
    (void)profile.GetKeyUsage(keyPath, sizeof keyPath, 0, &usage);
    return 0;
}
