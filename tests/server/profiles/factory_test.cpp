// The profile factory: the search list from the "Profile" section, the three
// searches (AIDs in EF.DIR, SELECT by AID, card type and file 0006), the
// application template handed to the profile, the remembered hit in key "0",
// and the generic profile when no class of this build fits.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "FakeCard.h"
#include "common/IniFile.h"
#include "platform/Environment.h"
#include "server/profiles/ProfileFactory.h"
#include "tests/support/TestSupport.h"

using namespace profiletest;
using cardtest::ScriptedReader;

namespace {

// Runs the profile factory against a FakeCard and checks which profile type it picks, what it
// hands over and what it writes back to the configuration. Each test writes an ini file, puts
// EF.DIR data or selectable AIDs on the card and calls Run, which stores the result in made. Most
// runs use a class table whose makers build RecordingProfile, so the handover can be read as hex;
// the generic profile shows as a null Recorded. The ini file lasts through a test, so a hit
// remembered by one run is read by the next unless Config rewrites it.
const char* kPkcs15Dir = "61 12 4F 0C A0 00 00 00 63 50 4B 43 53 2D 31 35 51 02 50 15";
const char* kPkcs15Aid = "A000000063504B43532D3135";
const char* kSeis1Aid = "A0000000374549442D3031";
const char* kSeis2Aid = "A0000000374549442D3032";

// Stands in for every profile class and records what the factory did with it.
class RecordingProfile : public CProfile {
public:
    // A null AID is kept as "-", which tells it apart from an AID of length zero, recorded as an
    // empty string.
    RecordingProfile(CCard* card, ProfileType type, const uint8_t* aid, uint32_t n)
        : CProfile(card), constructedWith(aid ? HexOf(aid, n) : "-")
    {
        m_profileType = type;
    }
    CK_RV SetApplicationTemplate(const uint8_t* bytes, uint32_t n) override
    {
        applicationTemplate = HexOf(bytes, n);
        return CKR_OK;
    }
    CK_RV SetApplicationId(const uint8_t* bytes, uint32_t n) override
    {
        applicationId = HexOf(bytes, n);
        return CKR_OK;
    }
    std::string constructedWith;
    // "-" means the setter was not called.
    std::string applicationTemplate = "-";
    std::string applicationId = "-";
};

// A maker receives card and AID but no type, so the type is fixed at compile time and each table
// slot gets a function of its own.
template <ProfileType T>
std::unique_ptr<CProfile> MakeRecording(CCard* card, const uint8_t* aid, uint32_t n)
{
    return std::make_unique<RecordingProfile>(card, T, aid, n);
}

// Slot 5 is left at the table's default and no maker is given for Utimaco; the tests of a type
// without a class depend on that.
ProfileClassTable EveryClass()
{
    ProfileClassTable t;
    t.makers[1] = MakeRecording<ProfileType::Seis1>;
    t.makers[2] = MakeRecording<ProfileType::Seis2>;
    t.makers[3] = MakeRecording<ProfileType::Pkcs15>;
    t.makers[4] = MakeRecording<ProfileType::GalactIC>;
    t.makers[6] = MakeRecording<ProfileType::Fixed>;
    t.makers[7] = MakeRecording<ProfileType::Sim>;
    t.makers[8] = MakeRecording<ProfileType::Signtrust>;
    t.makers[9] = MakeRecording<ProfileType::Zka>;
    return t;
}

// Brings blank-separated hex into the form HexOf produces, so that it compares equal to recorded
// values and log lines.
std::string Compact(const char* hex) { return HexOf(Bytes(hex)); }

struct Factory : ::testing::Test {
    std::string dir = suite::test::ScratchDir("profile_factory");
    std::string ini = dir + "/velquist.ini";
    ScriptedReader reader;
    FakeCard card{&reader};
    // Declared after card and reader, so it is destroyed before the card that the profile was made
    // for.
    std::unique_ptr<CProfile> made;

    // Replaces the whole file, including a hit that an earlier run stored in key "0". The text has
    // to open its own section, since it follows the server section.
    void Config(const std::string& text)
    {
        std::ofstream f(ini, std::ios::binary | std::ios::trunc);
        f << "[Smart Card Server]\r\nPoll=100\r\n" << text;
        // Closing flushes the text, so the factory reads a complete file.
        f.close();
        platform::SetEnvironment("VELQUISTONDRELCONFIG", ini.c_str());
    }
    void SetUp() override { Config(""); }
    void TearDown() override { platform::SetEnvironment("VELQUISTONDRELCONFIG", nullptr); }

    CK_RV Run(const ProfileClassTable& classes = EveryClass())
    {
        // A non-null marker instead of null makes the factory responsible for writing the slot.
        // made takes over whatever is there, so the slot has to hold a real profile or null once
        // the call returns, also on failure.
        CProfile* out[1] = {reinterpret_cast<CProfile*>(1)};
        uint32_t count = 1;
        CK_RV rv = profile_factory::CreateProfiles(classes, out, &count, &card);
        made.reset(out[0]);
        if (rv == CKR_OK) {
            EXPECT_EQ(count, 1u);
        }
        return rv;
    }
    // Null when made is empty or holds a profile that did not come from MakeRecording.
    RecordingProfile* Recorded() { return dynamic_cast<RecordingProfile*>(made.get()); }
    // Reads the file anew on each call; a file that cannot be opened and a missing key both give
    // "(none)".
    std::string Key0()
    {
        CIniFile f;
        char value[128] = {};
        if (f.Open(ini.c_str(), "rb") != ini::kOk || f.GetString("Profile", "0", value, sizeof(value)) != ini::kOk)
            return "(none)";
        return value;
    }
};

TEST_F(Factory, Pkcs15FoundInEfDirGetsTemplateAndAid)
{
    card.SetFile("3F002F00", Bytes(kPkcs15Dir));
    ASSERT_EQ(Run(), CKR_OK);
    RecordingProfile* p = Recorded();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Type(), ProfileType::Pkcs15);
    // The template is handed over with its tag and length: 61, then 12 hex for 18 bytes, made up
    // of 14 for the AID object and 4 for the path object.
    EXPECT_EQ(p->applicationTemplate, Compact(kPkcs15Dir));
    EXPECT_EQ(p->applicationId, kPkcs15Aid);
    // The AID came from the card and not from a configured entry, so the maker was given none.
    EXPECT_EQ(p->constructedWith, "-");
    EXPECT_EQ(Key0(), "PKCS15");
    // A hit in EF.DIR ends the search before any SELECT by AID.
    EXPECT_EQ(card.Count("selectaid"), 0u);
    EXPECT_EQ(card.log.front(), "read 3F002F00 @0 n4096 c0");
}

TEST_F(Factory, ConfiguredAidIsRememberedInLowerCase)
{
    Config("[Profile]\r\n0=GalactIC:A000000045222201\r\n");
    card.SetFile("3F002F00", Bytes("61 0E 4F 08 A0 00 00 00 45 22 22 01 50 02 41 42"));
    ASSERT_EQ(Run(), CKR_OK);
    RecordingProfile* p = Recorded();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Type(), ProfileType::GalactIC);
    // Unlike an AID found through a built-in entry, a configured one reaches the maker as well as
    // SetApplicationId.
    EXPECT_EQ(p->constructedWith, "A000000045222201");
    EXPECT_EQ(p->applicationId, "A000000045222201");
    EXPECT_EQ(p->applicationTemplate, "610E4F08A00000004522220150024142");
    EXPECT_EQ(Key0(), "GalactIC:a000000045222201");
}

TEST_F(Factory, TypeWithoutClassCreatesNothingAndTheSearchGoesOn)
{
    // Key "1" replaces the built-in PKCS #15 entry; EF.DIR holds the Utimaco AID.
    Config("[Profile]\r\n1=Utimaco:A0000001\r\n");
    card.SetFile("3F002F00", Bytes("61 06 4F 04 A0 00 00 01"));
    card.selectable = {"A0000001"};
    ASSERT_EQ(Run(), CKR_OK);
    EXPECT_EQ(Recorded(), nullptr); // the generic profile
    EXPECT_EQ(made->Type(), ProfileType::None);
    // Phase 2 selected it, created nothing and tried the next entries.
    ASSERT_GE(card.Count("selectaid"), 2u);
    // log[0] is the read of EF.DIR, so the selections start at index 1.
    EXPECT_EQ(card.log[1], "selectaid A0000001");
    EXPECT_EQ(card.log[2], "selectaid " + Compact(kSeis2Aid));
    EXPECT_EQ(Key0(), "(none)");

    // A classless hit in EF.DIR does not hide a later application there.
    card.log.clear();
    // Two bare AID objects without a 61 template around them: the first belongs to Utimaco, the
    // second to SEIS1.
    card.SetFile("3F002F00", Bytes(std::string("4F 04 A0 00 00 01 4F 0B ") + kSeis1Aid));
    ASSERT_EQ(Run(), CKR_OK);
    ASSERT_NE(Recorded(), nullptr);
    EXPECT_EQ(made->Type(), ProfileType::Seis1);
    EXPECT_EQ(Key0(), "SEIS1");
}

TEST_F(Factory, SimIsFoundByItsCardType)
{
    Config("[Profile]\r\n3=sim\r\n");
    EXPECT_EQ(profile_factory::ParseEntry("sim").type, ProfileType::Sim);
    // Run always uses the fixture's card, whose type is 0, so these cases call the factory
    // directly with cards of type 18 and 11.
    FakeCard sim(&reader, 18);
    CProfile* out[1];
    uint32_t count = 1;
    ASSERT_EQ(profile_factory::CreateProfiles(EveryClass(), out, &count, &sim), CKR_OK);
    made.reset(out[0]);
    EXPECT_EQ(made->Type(), ProfileType::Sim);
    // A hit by card type is not remembered in key "0".
    EXPECT_EQ(Key0(), "(none)");

    FakeCard galactic(&reader, 11);
    ASSERT_EQ(profile_factory::CreateProfiles(EveryClass(), out, &count, &galactic), CKR_OK);
    made.reset(out[0]);
    EXPECT_EQ(made->Type(), ProfileType::GalactIC);
    // Found by card type, so there is no AID to give to the maker.
    EXPECT_EQ(Recorded()->constructedWith, "-");
}

TEST_F(Factory, SelectedApplicationWithItsDefaultAid)
{
    // EF.DIR is absent here, so its read fails and the SELECT phase has to find the application.
    card.selectable = {kSeis2Aid};
    ASSERT_EQ(Run(), CKR_OK);
    ASSERT_NE(Recorded(), nullptr);
    EXPECT_EQ(made->Type(), ProfileType::Seis2);
    EXPECT_EQ(Recorded()->applicationId, "-"); // the default AID: no SetApplicationId
    EXPECT_EQ(Key0(), "SEIS2");

    // A card that is not addressed by AID is not asked.
    card.log.clear();
    // The first run left SEIS2 in key "0" and the AID is still selectable, so this flag alone
    // turns the result into the generic profile.
    card.usesAid = false;
    ASSERT_EQ(Run(), CKR_OK);
    EXPECT_EQ(made->Type(), ProfileType::None);
    EXPECT_EQ(card.Count("selectaid"), 0u);
}

TEST_F(Factory, FixedLayoutAndGenericFallback)
{
    ASSERT_EQ(Run(), CKR_OK);
    EXPECT_EQ(made->Type(), ProfileType::None);
    EXPECT_EQ(Recorded(), nullptr);
    // File 0006 is the last thing tried before the generic profile is made.
    EXPECT_EQ(card.log.back(), "read 0006 @0 n4096 c0");

    card.SetFile("0006", Bytes("01 02"));
    ASSERT_EQ(Run(), CKR_OK);
    EXPECT_EQ(made->Type(), ProfileType::Fixed);
    // Like a hit by card type, a hit by file 0006 leaves key "0" unwritten.
    EXPECT_EQ(Key0(), "(none)");
}

TEST_F(Factory, HypoVereinsbankNeedsItsEntry)
{
    // Signtrust and ZKA share the AID, and Signtrust comes first in the built-in list.
    card.SetFile("3F002F00", Bytes("61 08 4F 06 D2 76 00 00 66 01"));
    ASSERT_EQ(Run(), CKR_OK);
    EXPECT_EQ(made->Type(), ProfileType::Signtrust);
    // Rewriting the file drops the hit remembered by the first run and puts ZKA at the head of the
    // list, ahead of Signtrust with the same AID.
    Config("[Profile]\r\n0=ZKA\r\n");
    ASSERT_EQ(Run(), CKR_OK);
    EXPECT_EQ(made->Type(), ProfileType::Zka);
    EXPECT_EQ(Key0(), "ZKA");
}

TEST_F(Factory, KeyPrefixRuleAndEntryParsing)
{
    // "1" finds the line "10=" that stands first in the section.
    Config("[Profile]\r\n10=SEIS1\r\n1=PKCS15\r\n");
    // Both applications are on the card and PKCS #15 stands first in EF.DIR. SEIS1 wins only
    // because key "1" was answered by the "10=" line; an exact key match would have given PKCS
    // #15.
    card.SetFile("3F002F00", Bytes(std::string(kPkcs15Dir) + " 4F 0B " + kSeis1Aid));
    ASSERT_EQ(Run(), CKR_OK);
    EXPECT_EQ(made->Type(), ProfileType::Seis1);

    struct Case {
        const char* value;
        ProfileType type;
        const char* aid;
    };
    // Names match by prefix and without regard to case, so "Pkcs15xyz" is PKCS #15 while "SEIS" is
    // too short for either SEIS type. The AID is decoded even for an unknown name: in "X:zz1" the
    // pair zz becomes 00 and the odd last digit is dropped, just as "ABC" gives AB.
    const Case cases[] = {
        {"SEIS1", ProfileType::Seis1, ""},          {"seis2:", ProfileType::Seis2, ""},
        {"Pkcs15xyz", ProfileType::Pkcs15, ""},     {"SIGNTRUST", ProfileType::Signtrust, ""},
        {"galactic:a0B1", ProfileType::GalactIC, "A0B1"}, {"Utimaco:A0000001", ProfileType::Utimaco, "A0000001"},
        {"zka", ProfileType::Zka, ""},              {"SIM", ProfileType::Sim, ""},
        {"SEIS", ProfileType::None, ""},            {"", ProfileType::None, ""},
        {"X:zz1", ProfileType::None, "00"},         {"PKCS15:ABC", ProfileType::Pkcs15, "AB"},
    };
    for (const Case& c : cases) {
        ProfileEntry e = profile_factory::ParseEntry(c.value);
        EXPECT_EQ(e.type, c.type) << c.value;
        EXPECT_EQ(HexOf(e.aid, e.aidLength), c.aid) << c.value;
    }
}

TEST_F(Factory, RememberedHitLeavesAnUnchangedFileAlone)
{
    // Key "0" already names the hit: the file is not rewritten (a rewrite
    // would give the line a CR LF end).
    const std::string text = "[Profile]\n0=PKCS15\n";
    {
        // Written directly because Config would add the server section and CR LF line ends; the
        // inner block closes the file before the run.
        std::ofstream f(ini, std::ios::binary | std::ios::trunc);
        f << text;
    }
    card.SetFile("3F002F00", Bytes(kPkcs15Dir));
    ASSERT_EQ(Run(), CKR_OK);
    EXPECT_EQ(made->Type(), ProfileType::Pkcs15);
    std::ifstream f(ini, std::ios::binary);
    std::string now((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(now, text);
}

TEST_F(Factory, OverlongValueKeepsTheBuiltInEntry)
{
    // Key "1" does not fit in 64 bytes: the built-in PKCS #15 entry stays.
    Config("[Profile]\r\n1=SEIS1:" + std::string(60, 'A') + "\r\n");
    card.SetFile("3F002F00", Bytes(kPkcs15Dir));
    ASSERT_EQ(Run(), CKR_OK);
    EXPECT_EQ(made->Type(), ProfileType::Pkcs15);
}

TEST_F(Factory, TemplatesOnlyWhenWhollyInTheData)
{
    // The AID at offset 0: no template.
    card.SetFile("3F002F00", Bytes(std::string(kPkcs15Aid) + " 51 02 50 15"));
    ASSERT_EQ(Run(), CKR_OK);
    EXPECT_EQ(Recorded()->applicationTemplate, "-");
    // A long-form length past the data: no template either.
    card.SetFile("3F002F00", Bytes(std::string("61 82 FF FF 4F 0C ") + kPkcs15Aid));
    ASSERT_EQ(Run(), CKR_OK);
    EXPECT_EQ(Recorded()->applicationTemplate, "-");
    EXPECT_EQ(Recorded()->applicationId, kPkcs15Aid);
    // The 61 81 form.
    card.SetFile("3F002F00", Bytes(std::string("61 81 0E 4F 0C ") + kPkcs15Aid));
    ASSERT_EQ(Run(), CKR_OK);
    EXPECT_EQ(Recorded()->applicationTemplate, "61810E4F0C" + std::string(kPkcs15Aid));
}

TEST_F(Factory, ArgumentsAndMissingConfiguration)
{
    CProfile* out[2] = {reinterpret_cast<CProfile*>(1), reinterpret_cast<CProfile*>(1)};
    uint32_t count = 0;
    EXPECT_EQ(profile_factory::CreateProfiles(EveryClass(), out, &count, &card), CKR_GENERAL_ERROR);
    // A count of 0 is refused before the card is touched.
    EXPECT_TRUE(card.log.empty());
    // count carries the number of slots in and the number of profiles out, so 2 becomes 1 and the
    // spare slot is cleared to null.
    count = 2;
    ASSERT_EQ(CProfile::CreateProfiles(out, &count, &card), CKR_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(out[1], nullptr);
    made.reset(out[0]);

    // No configuration file: the built-in list, and nothing written.
    platform::SetEnvironment("VELQUISTONDRELCONFIG", (dir + "/missing.ini").c_str());
    card.SetFile("3F002F00", Bytes(kPkcs15Dir));
    ASSERT_EQ(Run(), CKR_OK);
    EXPECT_EQ(made->Type(), ProfileType::Pkcs15);
    platform::SetEnvironment("VELQUISTONDRELCONFIG", ini.c_str());
    // Key0 reads the fixture's own file, which was not in use during the last run; it shows that
    // the hit was not written there instead.
    EXPECT_EQ(Key0(), "(none)");
}

TEST_F(Factory, ThisBuildMakesThePkcs15ProfileForAPkcs15Card)
{
    // The PKCS #15 class is part of this build: a PKCS #15 card gets it, and
    // the hit is remembered; so is the SEIS S1 class, and an application
    // without a class (Utimaco) still ends generic.
    card.SetFile("3F002F00", Bytes(kPkcs15Dir));
    card.selectable = {kPkcs15Aid};
    // CProfile::CreateProfiles takes no class table, so the build's own classes are used here and
    // not the recording ones.
    CProfile* out[1];
    uint32_t count = 1;
    ASSERT_EQ(CProfile::CreateProfiles(out, &count, &card), CKR_OK);
    made.reset(out[0]);
    EXPECT_EQ(made->Type(), ProfileType::Pkcs15);
    EXPECT_EQ(Key0(), "PKCS15");

    // Key "0" still names PKCS15 from the step before; an entry that does not match the card does
    // not keep the later ones from being tried.
    card.SetFile("3F002F00", Bytes("61 0D 4F 0B A0 00 00 00 37 45 49 44 2D 30 31"));
    card.selectable = {kSeis1Aid};
    count = 1;
    ASSERT_EQ(CProfile::CreateProfiles(out, &count, &card), CKR_OK);
    made.reset(out[0]);
    EXPECT_EQ(made->Type(), ProfileType::Seis1);

    // Utimaco is first in the list and its AID is both in EF.DIR and selectable, so either search
    // could hit; the generic profile results because no class makes it.
    Config("[Profile]\r\n0=Utimaco:A0000001\r\n");
    card.SetFile("3F002F00", Bytes("61 06 4F 04 A0 00 00 01"));
    card.selectable = {"A0000001"};
    count = 1;
    ASSERT_EQ(CProfile::CreateProfiles(out, &count, &card), CKR_OK);
    made.reset(out[0]);
    EXPECT_EQ(made->Type(), ProfileType::None);
}

} // namespace
