// EF(UnusedSpace): the allocation, release and claim cases as tables over the
// in-memory list, each followed by the invariant check (no two free areas of a
// file overlap, no free area over a listed object); then the profile's steps
// that read and write the file on a card double, and the directory rewrite
// that goes to the file a directory was read from.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "FakeCard.h"
#include "server/profiles/pkcs15/P15Certificate.h"
#include "server/profiles/pkcs15/P15FreeSpace.h"
#include "server/profiles/pkcs15/ProfilePKCS15.h"

using profiletest::FakeCard;
using profiletest::HexOf;
using cardtest::ScriptedReader;
using p15::AccessRule;
using p15::CP15FreeSpace;
using p15::FreeArea;
using p15::ListedPlace;
using p15::ListedPlaces;

namespace {

// Short name for the shared hex helper, because the tables below spell paths, ids and conditions
// as hex text.
std::vector<uint8_t> H(const std::string& hex) { return cardtest::Hex(hex); }

// A fixture that cannot be opened gives an empty vector and no error here. The test then fails
// later, where the content is decoded or compared.
std::vector<uint8_t> Fixture(const std::string& name)
{
    std::ifstream f(std::string(SUITE_FIXTURES_DIR) + "/p15/" + name + ".der", std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Rules: mode bits with their unused-bit count, and a condition.
AccessRule Rule(uint8_t mode, const std::string& conditionHex)
{
    AccessRule r;
    // Builds the content of a DER BIT STRING: first the number of unused low bits, then the byte.
    // For 0x40 the loop counts six zero bits and gives {6, 0x40}, and 0x20 gives {5, 0x20}. A mode
    // of 0 skips the loop, which would otherwise never find a set bit.
    uint8_t unused = 0;
    while (mode && !((mode >> unused) & 1))
        ++unused;
    r.mode = {unused, mode};
    r.condition = H(conditionHex);
    return r;
}
// A condition is kept in its encoded form: tag 04, length 1, then the authId itself.
const char* kAuth01 = "040101";
const char* kAuth02 = "040102";
// The condition that asks for no PIN. In the tables, requests with an empty authId are met by
// areas that carry it.
const char* kNoPin = "0A0100";

// A negative index or length means that the field is absent, which is different from a stored 0.
// Likewise an empty rule list or authId clears the matching has-flag, so a row can describe an
// entry with optional fields left out.
FreeArea Area(const std::string& pathHex, int64_t index, int64_t length, std::vector<AccessRule> rules = {},
              const std::string& authIdHex = "")
{
    FreeArea a;
    a.path = H(pathHex);
    a.hasIndex = index >= 0;
    a.index = index < 0 ? 0 : index;
    a.hasLength = length >= 0;
    a.length = length < 0 ? 0 : length;
    // Has to come before the move in the next line, after which the parameter's content can no
    // longer be relied on.
    a.hasRules = !rules.empty();
    a.rules = std::move(rules);
    a.hasAuthId = !authIdHex.empty();
    a.authId = H(authIdHex);
    return a;
}

// "path@index+length" for each area, in list order ("+*" without a length).
std::string Show(const CP15FreeSpace& list)
{
    std::string s;
    for (const FreeArea& a : list.Areas()) {
        if (!s.empty())
            s += " ";
        // Rules and authId are not shown. A case about which rules an area received therefore has
        // to look at the encoded list, as NewRulesAndClaim does.
        s += HexOf(a.path) + "@" + std::to_string(a.Start()) + "+" + (a.hasLength ? std::to_string(a.length) : "*");
    }
    return s;
}

// The two kinds of space used in the tables. Areas in kData are byte ranges with a length; areas
// in kKeys are key slots, where the index is the slot number and the length is absent.
const char* kData = "3F0050154401";
const char* kKeys = "4B01";

// One request against a list. areas is the list before the call, listed is what the directories
// already point at, and after is the list in the form Show gives. path and offset count only when
// rv is 0.
struct Alloc {
    const char* name;
    std::vector<FreeArea> areas;
    ListedPlaces listed;
    // 0 for a key slot, which has a number but no extent.
    uint32_t size;
    uint8_t mode;
    std::string authId;
    // 0 for success, 0x31 when no area qualifies. 0x31 is the value of CKR_DEVICE_MEMORY, which
    // the card tests below expect from the profile.
    p15::Rv rv;
    std::string path;
    uint32_t offset;
    std::string after;
};

TEST(P15FreeSpaceList, AllocationCases)
{
    // An area that may be updated under authId 01. The table asks for it with mode 0x40 and also
    // with 0xC0: the authId must match, while the extra bit 0x80 does not prevent a match.
    const auto upd01 = std::vector<AccessRule>{Rule(0x40, kAuth01)};
    const auto exec = std::vector<AccessRule>{Rule(0x20, kNoPin)};
    // Space is cut from the front of an area: 300 bytes out of 0+1000 are placed at 0 and leave
    // 300+700. When nothing is left, the entry goes away. Where two key slots qualify, the later
    // entry wins. On a refusal the list stays exactly as it was.
    const std::vector<Alloc> cases = {
        {"part of an area under authId 01", {Area(kData, 0, 1000, upd01)}, {}, 300, 0x40, "01", 0, kData, 0,
         "3F0050154401@300+700"},
        {"the rest removes the entry", {Area(kData, 300, 700, upd01)}, {}, 700, 0x40, "01", 0, kData, 300, ""},
        {"private mode under the same authId", {Area(kData, 0, 1000, upd01)}, {}, 10, 0xC0, "01", 0, kData, 0,
         "3F0050154401@10+990"},
        {"private mode under another authId", {Area(kData, 0, 1000, upd01)}, {}, 10, 0xC0, "02", 0x31, "", 0,
         "3F0050154401@0+1000"},
        {"public mode needs a condition without PIN", {Area(kData, 0, 100, {Rule(0xC0, kNoPin)})}, {}, 10, 0, "", 0,
         kData, 0, "3F0050154401@10+90"},
        {"too small", {Area(kData, 0, 100, upd01)}, {}, 101, 0x40, "01", 0x31, "", 0, "3F0050154401@0+100"},
        {"key slots: the last qualifying one", {Area(kKeys, 1, -1, exec), Area(kKeys, 2, -1, exec)}, {}, 0, 0x20, "",
         0, kKeys, 2, "4B01@1+*"},
        {"an entry without a length is taken whole", {Area(kData, 40, -1, upd01)}, {}, 10, 0x40, "01", 0, kData, 40,
         ""},
        {"no rules: the entry's authId in update mode", {Area(kData, 0, 50, {}, "01")}, {}, 20, 0x40, "01", 0, kData,
         0, "3F0050154401@20+30"},
        {"no rules and another mode", {Area(kData, 0, 50, {}, "01")}, {}, 20, 0xC0, "01", 0x31, "", 0,
         "3F0050154401@0+50"},
        // A stale entry over a listed object is passed over; the one before it is taken.
        {"a free entry over a listed object is passed over",
         {Area(kData, 0, 100, upd01), Area(kData, 200, 100, upd01)},
         {{H(kData), 250, 10, false}}, 20, 0x40, "01", 0, kData, 0, "3F0050154401@20+80 3F0050154401@200+100"},
        {"an allocation that misses the listed object still passes its stale area over",
         {Area(kData, 200, 100, upd01)}, {{H(kData), 290, 10, false}}, 20, 0x40, "01", 0x31, "", 0,
         "3F0050154401@200+100"},
        {"an object without a length reaches the end of its file",
         {Area(kData, 500, 100, upd01)}, {{H(kData), 100, 0, false}}, 20, 0x40, "01", 0x31, "", 0,
         "3F0050154401@500+100"},
        {"a key slot a private key uses is passed over", {Area(kKeys, 1, -1, exec), Area(kKeys, 2, -1, exec)},
         {{H(kKeys), 2, 0, true}}, 0, 0x20, "", 0, kKeys, 1, "4B01@2+*"},
        {"no key slot in a file that holds values", {Area(kKeys, 0, -1, exec)}, {{H(kKeys), 0, 40, false}}, 0, 0x20,
         "", 0x31, "", 0, "4B01@0+*"},
    };
    for (const Alloc& c : cases) {
        SCOPED_TRACE(c.name);
        CP15FreeSpace list;
        list.Areas() = c.areas;
        // The starting list is checked first, so that a broken row is not taken for a fault of
        // Allocate. The listed objects are left out because some rows deliberately put an area
        // over one.
        ASSERT_EQ(p15::CheckFreeSpace(list, {}), "");
        std::vector<uint8_t> authId = H(c.authId);
        p15::Place place;
        EXPECT_EQ(list.Allocate(c.size, authId.data(), authId.size(), c.mode, c.listed, &place), c.rv);
        // A refused request gives no place to compare; the unchanged list is checked instead.
        if (c.rv == 0) {
            EXPECT_EQ(HexOf(place.path), c.path);
            EXPECT_EQ(place.offset, c.offset);
        }
        EXPECT_EQ(Show(list), c.after);
        // What is left never lies over what the directories list, the new place included.
        ListedPlaces listed;
        // Only the new place is checked against the remaining areas. c.listed stays out, since an
        // area that was passed over is still in the list and still lies over its object. The last
        // field marks a key slot, which is compared by number and not as a byte range.
        if (c.rv == 0)
            listed.push_back({place.path, place.offset, c.size, c.mode == 0x20});
        EXPECT_EQ(p15::CheckFreeSpace(list, listed), "");
    }
}

// One release into a list. The released place is given by offset and size in the file that the
// test picks from areas, and after is the list that results.
struct Release {
    const char* name;
    std::vector<FreeArea> areas;
    uint32_t offset, size;
    uint8_t mode;
    std::string authId;
    // 0x30 means the release was refused because some of the space is free already. It is the
    // value of CKR_DEVICE_ERROR.
    p15::Rv rv;
    std::string after;
};

TEST(P15FreeSpaceList, ReleaseAndMergeCases)
{
    const auto upd01 = std::vector<AccessRule>{Rule(0x40, kAuth01)};
    const auto upd02 = std::vector<AccessRule>{Rule(0x40, kAuth02)};
    const auto exec = std::vector<AccessRule>{Rule(0x20, kNoPin)};
    // Areas join when they touch and their rules agree. Releasing 300+200 between 100+200 and
    // 500+100 closes the range from 100 to 600, which gives 100+500. With mode 0xFF the bytes join
    // the preceding area whatever its rules, giving 100+400, but that area then meets a neighbour
    // with different rules at 500 and stays separate.
    const std::vector<Release> cases = {
        {"joins the following area", {Area(kData, 500, 100, upd01)}, 300, 200, 0x40, "01", 0, "3F0050154401@300+300"},
        {"joins both neighbours into one", {Area(kData, 100, 200, upd01), Area(kData, 500, 100, upd01)}, 300, 200,
         0x40, "01", 0, "3F0050154401@100+500"},
        {"joins the preceding area", {Area(kData, 100, 200, upd01)}, 300, 50, 0x40, "01", 0, "3F0050154401@100+250"},
        {"a neighbour under another authId is not joined", {Area(kData, 500, 100, upd02)}, 300, 200, 0x40, "01", 0,
         "3F0050154401@500+100 3F0050154401@300+200"},
        {"private bytes do not join a public area", {Area(kData, 500, 100, {Rule(0xC0, kNoPin)})}, 300, 200, 0xC0,
         "01", 0, "3F0050154401@500+100 3F0050154401@300+200"},
        {"two neighbours of different rules: only the first joins",
         {Area(kData, 100, 200, upd01), Area(kData, 500, 100, {Rule(0x40, kAuth01), Rule(0x80, kNoPin)})}, 300, 200,
         0xFF, "", 0, "3F0050154401@100+400 3F0050154401@500+100"},
        {"a new area copies the rules of its file's last area", {Area(kData, 0, 10, upd02)}, 300, 20, 0x40, "01", 0,
         "3F0050154401@0+10 3F0050154401@300+20"},
        {"a new area of an unknown file gets the mode's rule", {}, 300, 20, 0xC0, "01", 0, "3F0050154401@300+20"},
        {"mode FF of an unknown file adds nothing", {}, 300, 20, 0xFF, "", 0, ""},
        {"a double release is refused", {Area(kData, 300, 200, upd01)}, 350, 10, 0x40, "01", 0x30,
         "3F0050154401@300+200"},
        {"a release over the start of a free area is refused", {Area(kData, 300, 200, upd01)}, 290, 20, 0x40, "01",
         0x30, "3F0050154401@300+200"},
        {"a key slot comes back without a length", {Area(kKeys, 1, -1, exec)}, 2, 0, 0x20, "", 0, "4B01@1+* 4B01@2+*"},
        {"a free key slot is not released twice", {Area(kKeys, 2, -1, exec)}, 2, 0, 0x20, "", 0x30, "4B01@2+*"},
    };
    for (const Release& c : cases) {
        SCOPED_TRACE(c.name);
        CP15FreeSpace list;
        list.Areas() = c.areas;
        // A row without areas releases into kData. Any other row releases into the file of its
        // first area, so the key-slot rows reach 4B01 through the assignment below.
        std::vector<uint8_t> path = H(c.areas.empty() || c.size ? kData : kKeys);
        if (!c.areas.empty())
            path = c.areas[0].path;
        std::vector<uint8_t> authId = H(c.authId);
        // For a refusal, the comparison that follows also proves that nothing was changed: 350+10
        // lies inside 300+200, and 290+20 runs over its start at 300.
        EXPECT_EQ(list.Release(path.data(), path.size(), c.offset, c.size, authId.data(), authId.size(), c.mode), c.rv);
        EXPECT_EQ(Show(list), c.after);
        EXPECT_EQ(p15::CheckFreeSpace(list, {}), "");
    }
}

TEST(P15FreeSpaceList, NewRulesAndClaim)
{
    CP15FreeSpace list;
    const std::vector<uint8_t> path = H(kData), id = H("01");
    // The list is empty, so there is no rule to copy and the rule is made from the request: mode
    // C0 under authId 01.
    ASSERT_EQ(list.Release(path.data(), path.size(), 0, 20, id.data(), id.size(), 0xC0), 0u);
    // The first area ends at 20, so this one at 100 does not touch it and becomes an entry of its
    // own. Its mode 0x40 does not show up in the encoding below, where both entries carry C0.
    ASSERT_EQ(list.Release(path.data(), path.size(), 100, 20, nullptr, 0, 0x40), 0u);  // copies the first one's rule
    std::vector<uint8_t> out;
    ASSERT_EQ(list.Encode(out), 0u);
    // {path, 0, 20, rules {C0 -> authId 01}} twice, then 00 00.
    EXPECT_EQ(HexOf(out), "301B300E04063F005015440102010080011430093007030206C0040101"
                          "301B300E04063F005015440102016480011430093007030206C00401010000");
    // The undo of a release that joined the following area.
    CP15FreeSpace joined;
    joined.Areas() = {Area(kData, 300, 300, {Rule(0x40, kAuth01)})};
    // Takes 300+200 out of 300+300 and leaves 500+100, the area as it was before the release.
    EXPECT_EQ(joined.Claim(path.data(), path.size(), 300, 200), 0u);
    EXPECT_EQ(Show(joined), "3F0050154401@500+100");
    // No free area covers 0+10, so there is nothing to claim and the list is left alone.
    EXPECT_EQ(joined.Claim(path.data(), path.size(), 0, 10), 0x30u);
    // Claiming an area to its last byte removes the entry instead of leaving one of length 0.
    EXPECT_EQ(joined.Claim(path.data(), path.size(), 500, 100), 0u);
    EXPECT_EQ(Show(joined), "");
}

TEST(P15FreeSpaceList, DecodesTheCardFileAndRefusesHostileOnes)
{
    CP15FreeSpace list;
    std::vector<uint8_t> file = Fixture("unusedspace");
    ASSERT_EQ(list.Decode(file.data(), file.size()), 0u);
    EXPECT_EQ(Show(list), "3F0050154501@0+1000");
    std::vector<uint8_t> out;
    // The round trip has to give back the same bytes, because the list is written whole. The
    // encoder adds the end mark, so two zeros are appended to the fixture before comparing.
    ASSERT_EQ(list.Encode(out), 0u);
    file.push_back(0);
    file.push_back(0);
    EXPECT_EQ(out, file);  // the same bytes, and 00 00 behind them
    // Decoding stops at 00 (the end mark of a written list).
    EXPECT_EQ(list.Decode(out.data(), out.size()), 0u);
    // One area and not two: decoding replaces the list and does not add to it.
    EXPECT_EQ(list.Areas().size(), 1u);

    // Each entry breaks one rule of the encoding. All of them must give the same error and leave
    // no partly read list behind.
    const std::vector<std::string> hostile = {
        "3009300704053F005015440201FF",                 // negative index
        "300A300804024401800200FF8001",                  // length past its element
        "301530130411000102030405060708090A0B0C0D0E0F10",  // a 17-byte path
        "3005300304014401",                              // the entry runs past the data
        "30073005040144020109",                          // index of 9 octets
        "300B30050401440130023000",                      // a rule without its condition
    };
    for (const std::string& h : hostile) {
        SCOPED_TRACE(h);
        std::vector<uint8_t> bad = H(h);
        EXPECT_EQ(list.Decode(bad.data(), bad.size()), 0x30u);
        // The list still held the area from the decoding above when the first of these ran, so
        // this also shows that a failed decode clears what was there.
        EXPECT_TRUE(list.Areas().empty());
    }
}

TEST(P15FreeSpaceList, CertificateAreasPreferTheirOwnKeyThenEmptyAreas)
{
    const auto upd01 = std::vector<AccessRule>{Rule(0x40, kAuth01)};
    // Stands for the new certificate's modulus. It occurs inside what the area at 0 reads as,
    // behind two leading bytes, and nowhere in the area at 200.
    const std::vector<uint8_t> modulus = H("C0FFEE1234");
    // What each area's first object reads as.
    std::map<uint32_t, std::vector<uint8_t>> content = {
        {0, H("0405C0FFEE1234")}, {100, {}}, {200, H("0403AABBCC")}};
    // Plays the card: it gives the object found at an offset, and an empty one for the area at
    // 100. An empty object is a valid answer with result 0, not a read error.
    auto read = [&](const p15::Bytes&, uint32_t at, uint32_t, p15::Bytes* object) -> p15::Rv {
        *object = content[at];
        return 0;
    };
    struct Case {
        std::vector<uint32_t> offsets;
        uint32_t taken;
    };
    // The order of preference does not depend on the order in the list. The area holding the same
    // modulus comes first, then an empty one, found at 100 in either order. The area with other
    // content at 200 is taken when it is the only one.
    for (const Case& c : std::vector<Case>{{{0, 100, 200}, 0}, {{100, 200}, 100}, {{200, 100}, 100}, {{200}, 200}}) {
        CP15FreeSpace list;
        for (uint32_t o : c.offsets)
            list.Areas().push_back(Area(kData, o, 100, upd01));
        const uint8_t id = 1;
        p15::Place place;
        ASSERT_EQ(list.AllocateCertificate(50, &id, 1, 0x40, {}, modulus, read, &place), 0u);
        EXPECT_EQ(place.offset, c.taken);
        // The 50 bytes come out of an area of 100, and what remains of it must begin behind the
        // new certificate.
        EXPECT_EQ(p15::CheckFreeSpace(list, {{place.path, place.offset, 50, false}}), "");
    }
}

// The tables above trust an empty answer from the checker, so this test shows that it does report
// overlaps and that touching areas do not count as one.
TEST(P15FreeSpaceList, InvariantCheckerFindsOverlaps)
{
    CP15FreeSpace list;
    // 0 to 99 and 50 to 149 share fifty bytes.
    list.Areas() = {Area(kData, 0, 100), Area(kData, 50, 100)};
    EXPECT_NE(p15::CheckFreeSpace(list, {}), "");
    // The first area ends where the second begins, and the third covers the same range in another
    // file. Neither is an overlap.
    list.Areas() = {Area(kData, 0, 100), Area(kData, 100, 100), Area("4402", 0, 100)};
    EXPECT_EQ(p15::CheckFreeSpace(list, {}), "");
    // A single listed byte at 150 inside 100+100 is enough.
    EXPECT_NE(p15::CheckFreeSpace(list, {{H(kData), 150, 1, false}}), "");
    list.Areas() = {Area(kKeys, 3, -1)};
    // Key slots clash by number: slot 3 cannot be free and in use at once, while using slot 2
    // leaves it alone.
    EXPECT_NE(p15::CheckFreeSpace(list, {{H(kKeys), 3, 0, true}}), "");
    EXPECT_EQ(p15::CheckFreeSpace(list, {{H(kKeys), 2, 0, true}}), "");
}

// ---------------------------------------------------------------------------
// On a card double.

// Fails the n-th write from now (1 the next one) with the given result.
class FailingCard : public FakeCard {
public:
    using FakeCard::FakeCard;
    // 0 turns the failure off. The count runs down to 0 at the failing write and so switches
    // itself off, which lets the writes that restore the old content go through.
    int failAt = 0;
    CK_RV failWith = CKR_DEVICE_ERROR;
    CK_RV WriteFileByPath(const uint8_t* path, uint32_t n, uint32_t offset, const uint8_t* data, uint32_t len,
                          uint8_t ref, const uint8_t* pin, uint32_t pinLen) override
    {
        if (failAt > 0 && --failAt == 0) {
            // Logged under its own text, so that counting the writes to a path does not include
            // it. The base class is not called, and the file keeps its bytes.
            log.push_back("write refused");
            return failWith;
        }
        return FakeCard::WriteFileByPath(path, n, offset, data, len, ref, pin, pinLen);
    }
};

// SetUp lays out the card and each test calls Open itself, so that it can change or remove files
// before the profile reads them.
class P15FreeSpaceCard : public ::testing::Test {
protected:
    ScriptedReader reader;
    FailingCard card{&reader};
    // Declared after the card it points to, so that it is destroyed before the card.
    std::unique_ptr<CProfilePKCS15> profile;

    void SetUp() override
    {
        card.SetFile("5032", Fixture("tokeninfo"));
        card.SetFile("5031", Fixture("odf"));
        card.SetFile("3F0050154401", Fixture("aodf-user-pin"));
        card.SetFile("3F0050154402", Fixture("prkdf-rsa"));
        // One area in file 3F0050154501 with index 20 (hex 14) and length 1000 (hex 03E8),
        // updatable under authId 01, followed by the end mark. The tests below count from these
        // numbers.
        card.SetFile("5033", H("301C300F04063F0050154501020114800203E83009300703020640040101" "0000"));
        card.pins[1] = std::vector<uint8_t>(8, 0);
    }
    void Open()
    {
        profile = std::make_unique<CProfilePKCS15>(&card);
        std::vector<uint8_t> dir = Fixture("efdir");
        profile->SetApplicationTemplate(dir.data(), static_cast<uint32_t>(dir.size()));
        ASSERT_EQ(profile->Initialize(), CKR_OK);
    }
    // The list as a fresh profile on the resulting card reads it.
    std::string CardList()
    {
        // Decodes the bytes on the card and not the profile's list in memory, so a change that was
        // never written shows up as a difference.
        CP15FreeSpace list;
        const std::vector<uint8_t>& f = card.files["5033"];
        if (list.Decode(f.data(), f.size()) != 0)
            return "undecodable";
        return Show(list);
    }
};

TEST_F(P15FreeSpaceCard, AllocationWritesTheListAndTheEndMark)
{
    Open();
    uint8_t path[16];
    uint32_t pathLength = 0, offset = 0;
    const uint8_t id = 1;
    ASSERT_EQ(profile->AllocateSpace(path, &pathLength, &offset, 300, &id, 1, 0x40, 0, nullptr, 0), CKR_OK);
    EXPECT_EQ(HexOf(path, pathLength), "3F0050154501");
    EXPECT_EQ(offset, 20u);
    // 300 bytes from the front of 20+1000 leave 700, starting at 320.
    EXPECT_EQ(CardList(), "3F0050154501@320+700");
    const std::vector<uint8_t>& f = card.files["5033"];
    // Decoding stops at this mark, so whatever an older and longer list left behind it is not read
    // as entries.
    EXPECT_EQ(HexOf(f.data() + f.size() - 2, 2), "0000");
    // Given back, the bytes join the area again.
    ASSERT_EQ(profile->ReleaseSpace(path, pathLength, offset, 300, &id, 1, 0x40), CKR_OK);
    EXPECT_EQ(CardList(), "3F0050154501@20+1000");
    // A second release of the same bytes changes nothing.
    EXPECT_EQ(profile->ReleaseSpace(path, pathLength, offset, 300, &id, 1, 0x40), CKR_DEVICE_ERROR);
    EXPECT_EQ(CardList(), "3F0050154501@20+1000");
}

TEST_F(P15FreeSpaceCard, AFailedWritePutsTheOldListBackAndLeavesTheOutputs)
{
    Open();
    const std::vector<uint8_t> before = card.files["5033"];
    // The first write fails and the next one works, which is what the profile needs to put the old
    // list back.
    card.failAt = 1;
    // Recognisable values in all three outputs, so that the checks below notice any of them being
    // touched on failure.
    uint8_t path[16] = {0xEE};
    uint32_t pathLength = 7, offset = 9;
    const uint8_t id = 1;
    EXPECT_EQ(profile->AllocateSpace(path, &pathLength, &offset, 300, &id, 1, 0x40, 0, nullptr, 0),
              CKR_DEVICE_MEMORY);
    EXPECT_EQ(pathLength, 7u);
    EXPECT_EQ(offset, 9u);
    EXPECT_EQ(path[0], 0xEE);
    EXPECT_EQ(CardList(), "3F0050154501@20+1000");
    const std::vector<uint8_t>& f = card.files["5033"];
    // Compared over the old length only, since the file may have grown behind it.
    EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.begin() + before.size()), before);
}

TEST_F(P15FreeSpaceCard, AnAreaOverAListedObjectIsNotHandedOut)
{
    // The free area lies over the private key's file 4B01 as a byte range.
    card.SetFile("5033", H("301B300E04063F0050154B0102010080016430093007030206400401010000"));
    card.SetFile("3F0050154B01", {});
    Open();
    uint8_t path[16];
    uint32_t pathLength = 0, offset = 0;
    const uint8_t id = 1;
    EXPECT_EQ(profile->AllocateSpace(path, &pathLength, &offset, 10, &id, 1, 0x40, 0, nullptr, 0),
              CKR_DEVICE_MEMORY);
}

TEST_F(P15FreeSpaceCard, ACardWithoutTheFileHasNoSpace)
{
    card.files.erase("5033");
    // Open asserts success, so a missing list does not stop the profile from working. It shows
    // only when space is asked for, and with another error than a list without a fitting area
    // gives.
    Open();
    uint8_t path[16];
    uint32_t pathLength = 0, offset = 0;
    EXPECT_EQ(profile->AllocateSpace(path, &pathLength, &offset, 10, nullptr, 0, 0, 0, nullptr, 0),
              CKR_DEVICE_ERROR);
}

// The ODF lists two PrKDF files; the first cannot be read.  The profile's first
// PrKDF array element is then the second file, and its rewrite must go there.
TEST_F(P15FreeSpaceCard, ARewriteGoesToTheFileTheDirectoryCameFrom)
{
    card.SetFile("5031", H("A80A300804063F0050154401"
                           "A00A300804063F0050154410"
                           "A00A300804063F0050154402"));
    Open();
    ASSERT_EQ(profile->LoadDirectories(), CKR_OK);
    // Forgets the reads and writes up to here, so that the count below covers the rewrite alone.
    card.log.clear();
    ASSERT_EQ(profile->RewriteDirectory(1, 0, 0, nullptr, 0), CKR_OK);
    // The unreadable file must not be created by a rewrite meant for the second one.
    ASSERT_FALSE(card.files.count("3F0050154410"));
    const std::vector<uint8_t> prkdf = Fixture("prkdf-rsa");
    const std::vector<uint8_t>& f = card.files["3F0050154402"];
    ASSERT_GE(f.size(), prkdf.size() + 2);
    // No entry was changed, so the rewritten directory starts with the same bytes, and the end
    // mark follows them.
    EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.begin() + prkdf.size()), prkdf);
    EXPECT_EQ(f[prkdf.size()], 0);
    EXPECT_EQ(card.Count("write 3F0050154402"), 2u);
    // Codes outside 1..8 and files not loaded are refused.
    EXPECT_EQ(profile->RewriteDirectory(9, 0, 0, nullptr, 0), CKR_DEVICE_ERROR);
    // Just one PrKDF was loaded, so its index is 0 and index 1 does not exist, although the ODF
    // names two such files.
    EXPECT_EQ(profile->RewriteDirectory(1, 1, 0, nullptr, 0), CKR_DEVICE_ERROR);
}

TEST_F(P15FreeSpaceCard, ARefusedRewritePutsTheOldContentBack)
{
    Open();
    ASSERT_EQ(profile->LoadDirectories(), CKR_OK);
    const std::vector<uint8_t> before = card.files["3F0050154402"];
    card.failAt = 1;
    card.failWith = CKR_PIN_INCORRECT;
    // A write the card refuses over the PIN comes back as a missing login, not as a wrong PIN,
    // since the caller passed none here.
    EXPECT_EQ(profile->RewriteDirectory(1, 0, 1, nullptr, 0), CKR_USER_NOT_LOGGED_IN);
    const std::vector<uint8_t>& f = card.files["3F0050154402"];
    EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.begin() + before.size()), before);
    // The restored directory is closed with the end mark as well, so nothing from the failed
    // attempt can be read behind it.
    EXPECT_EQ(HexOf(f.data() + before.size(), 2), "0000");
}

TEST(P15Certificate, ModulusSpkiAndCaFlag)
{
    std::ifstream f(std::string(SUITE_FIXTURES_DIR) + "/p15/cert-ee.der", std::ios::binary);
    // The extra parentheses make this a variable; without them the line would be read as the
    // declaration of a function.
    std::vector<uint8_t> ee((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::ifstream g(std::string(SUITE_FIXTURES_DIR) + "/p15/cert-ca.der", std::ios::binary);
    std::vector<uint8_t> ca((std::istreambuf_iterator<char>(g)), std::istreambuf_iterator<char>());
    // Stops here if a fixture was not found. An empty certificate would also pass the check for a
    // missing CA flag.
    ASSERT_FALSE(ee.empty());
    ASSERT_FALSE(ca.empty());
    p15::Bytes modulus, spki;
    ASSERT_TRUE(p15::CertificateModulus(ee.data(), ee.size(), &modulus));
    EXPECT_EQ(modulus.size(), 128u);
    // A DER INTEGER with its top bit set carries a leading zero byte. The modulus comes without
    // it: 128 bytes for 1024 bits.
    EXPECT_NE(modulus[0], 0);
    ASSERT_TRUE(p15::CertificateSpki(ee.data(), ee.size(), &spki));
    // The key information is returned with its own SEQUENCE header, not just its content.
    EXPECT_EQ(spki[0], 0x30);
    EXPECT_FALSE(p15::IsCACertificate(ee.data(), ee.size()));
    EXPECT_TRUE(p15::IsCACertificate(ca.data(), ca.size()));
    // Cut anywhere, the certificate does not decode.
    for (size_t n = 0; n + 1 < ee.size(); n += 37)
        EXPECT_FALSE(p15::CertificateModulus(ee.data(), n, &modulus));
}

} // namespace
