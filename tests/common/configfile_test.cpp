/*
 * Checks where CConfigFile finds its file and how slot ids and slot settings are taken from an
 * environment list or from the file's sections. Each test arranges the environment and the scratch
 * Windows directory first and builds the object afterwards, since Path() must already answer
 * before Open is called. For slots the environment list is asked first and the file second, so the
 * tests that expect file answers clear both variables. The scope objects keep one case's settings
 * apart from the next.
 */
#include <gtest/gtest.h>

#include "common/IniFile.h"
#include "platform/Directories.h"
#include "platform/Files.h"
#include "tests/common/IniTestSupport.h"

using initest::CopyFixture;
using initest::EnvScope;
using initest::ReadBinary;
using initest::WriteBinary;

namespace {

// The Windows directory moved to a scratch folder for one test.
struct WindowsDirScope {
    // The member initializer runs before the constructor body, so the override receives a finished
    // path.
    std::string dir = suite::test::ScratchDir("windir");
    WindowsDirScope() { platform::SetWindowsDirectoryOverride(dir); }
    // Runs even when a failed ASSERT returns from the test early, so the override does not reach
    // later tests.
    ~WindowsDirScope() { platform::SetWindowsDirectoryOverride(""); }
    // Only builds the path; the file exists once a test has written it.
    std::string Base() const { return platform::JoinPath(dir, "velquist.ini"); }
};

// Drops the return code, so a missing key looks like an empty value. Where the code matters, the
// tests call GetString directly.
std::string Get(CIniFile& f, const char* section, const char* key)
{
    char buf[512];
    f.GetString(section, key, buf, sizeof(buf));
    return buf;
}

} // namespace

TEST(ConfigFile, LocatedThroughTheEnvironmentOrTheWindowsDirectory)
{
    std::string conf = CopyFixture("velquist.ini", "conf");
    {
        // With the variable set, the base file plays no part, so WindowsDirectoryPath() stays
        // empty.
        EnvScope env("VELQUISTONDRELCONFIG", conf.c_str());
        CConfigFile c;
        EXPECT_EQ(c.Path(), conf);
        EXPECT_EQ(c.WindowsDirectoryPath(), "");
        ASSERT_EQ(c.Open("rb"), ini::kOk);
        EXPECT_EQ(Get(c, "PKCS11", "Language"), "2");
    }
    // Stands at function level to cover the three blocks below; a variable set on the machine
    // would otherwise win over the base file.
    EnvScope noEnv("VELQUISTONDRELCONFIG", nullptr);
    {
        // The base file names the file in use.
        WindowsDirScope windows;
        std::string base = ReadBinary(suite::test::FixturePath("common/base-with-conffile.ini"));
        // The scratch path is known only at run time, so it replaces the six characters of the
        // placeholder. If the fixture lost the placeholder, replace would throw std::out_of_range.
        base.replace(base.find("@CONF@"), 6, conf);
        WriteBinary(windows.Base(), base);
        CConfigFile c;
        EXPECT_EQ(c.Path(), conf);
        EXPECT_EQ(c.WindowsDirectoryPath(), windows.Base());
        EXPECT_FALSE(c.IsOpen());
        ASSERT_EQ(c.Open("r+b"), ini::kOk);
        ASSERT_EQ(c.SetString("PKCS11", "Trace", "x.log"), ini::kOk);
        EXPECT_EQ(Get(c, "PKCS11", "Trace"), "x.log");
    }
    {
        // A base file without ConfFile: no file in use, every open fails.
        WindowsDirScope windows;
        WriteBinary(windows.Base(), ReadBinary(suite::test::FixturePath("common/base-without-conffile.ini")));
        CConfigFile c;
        EXPECT_EQ(c.Path(), "");
        EXPECT_EQ(c.WindowsDirectoryPath(), windows.Base());
        EXPECT_EQ(c.Open("rb"), ini::kNoFile);
        char buf[16];
        EXPECT_EQ(c.GetString("PKCS11", "Language", buf, sizeof(buf)), ini::kNoFile);
    }
    {
        // No base file: its path is kept as the path.
        WindowsDirScope windows;
        CConfigFile c;
        // The two getters together tell the cases apart: both are filled when the base file names
        // a file, only the second when it names none, and only the first when there is no base
        // file.
        EXPECT_EQ(c.Path(), windows.Base());
        EXPECT_EQ(c.WindowsDirectoryPath(), "");
        EXPECT_EQ(c.Open("rb"), ini::kNoFile);
    }
}

TEST(SlotConfig, FromTheSlotSections)
{
    EnvScope a("RERAZUZUDOV", nullptr), b("PEXLOSLOTS", nullptr);
    CIniFile f;
    ASSERT_EQ(f.Open(suite::test::FixturePath("common/velquist.ini").c_str(), "rb"), ini::kOk);
    int ids[3] = {};
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(GetConfiguredSlotId(f, i, &ids[i]), ini::kOk) << i;
    EXPECT_EQ(ids[0], 1); // sections Slot10, Slot2, slot1 in numeric order
    EXPECT_EQ(ids[1], 2);
    EXPECT_EQ(ids[2], 10);
    int id = -7;
    // Three sections give the indexes 0 to 2, so 3 is the first one past the end.
    EXPECT_EQ(GetConfiguredSlotId(f, 3, &id), ini::kNoMatch);
    EXPECT_EQ(GetConfiguredSlotId(f, -1, &id), ini::kNoMatch);

    char setting[260], description[33];
    // The 7 is a marker: an element that still holds it after the call was not written.
    int w[5] = {7, 7, 7, 7, 7};
    ASSERT_EQ(ReadSlotConfig(f, 10, setting, sizeof(setting), description, sizeof(description), &w[0], &w[1],
                             &w[2], &w[3], &w[4]),
              ini::kOk);
    EXPECT_STREQ(setting, "/tokens/ten.p12");
    EXPECT_STREQ(description, "Token ten");
    EXPECT_EQ(std::vector<int>(w, w + 5), (std::vector<int>{-1, 2, -1, 1, 1}));
    ASSERT_EQ(ReadSlotConfig(f, 1, setting, sizeof(setting), description, sizeof(description), &w[0], &w[1],
                             &w[2], &w[3], &w[4]),
              ini::kOk);
    EXPECT_STREQ(setting, "/tokens/one.p12");
    EXPECT_STREQ(description, ""); // optional
    EXPECT_EQ(ReadSlotConfig(f, 5, setting, sizeof(setting), description, sizeof(description), &w[0], &w[1],
                             &w[2], &w[3], &w[4]),
              ini::kNoSection);

    CIniFile closed;
    EXPECT_EQ(GetConfiguredSlotId(closed, 0, &id), ini::kNoFile);
}

TEST(SlotConfig, FromTheEnvironment)
{
    CIniFile f;
    ASSERT_EQ(f.Open(suite::test::FixturePath("common/velquist.ini").c_str(), "rb"), ini::kOk);
    for (const char* variable : {"RERAZUZUDOV", "PEXLOSLOTS"}) {
        SCOPED_TRACE(variable);
        // Both variables are cleared before one is set. Declared the other way round, the clearing
        // would wipe the list under test.
        EnvScope clear1("RERAZUZUDOV", nullptr), clear2("PEXLOSLOTS", nullptr);
        // Semicolons part the slots and commas the fields. The stray blanks are deliberate: those
        // before a field are dropped, while the one after b.pse is kept.
        EnvScope env(variable, "1,a.p12,Desc A; 2, b.pse , Desc B;7,only-setting");
        int id = -1;
        ASSERT_EQ(GetConfiguredSlotId(f, 0, &id), ini::kOk);
        EXPECT_EQ(id, 1);
        ASSERT_EQ(GetConfiguredSlotId(f, 1, &id), ini::kOk);
        EXPECT_EQ(id, 2);
        ASSERT_EQ(GetConfiguredSlotId(f, 2, &id), ini::kOk);
        EXPECT_EQ(id, 7);
        // Past the list the file is asked with the same index: its fourth slot does not exist.
        EXPECT_EQ(GetConfiguredSlotId(f, 3, &id), ini::kNoMatch);

        char setting[260], description[33];
        int w[5] = {7, 7, 7, 7, 7};
        ASSERT_EQ(ReadSlotConfig(f, 2, setting, sizeof(setting), description, sizeof(description), &w[0],
                                 &w[1], &w[2], &w[3], &w[4]),
                  ini::kOk);
        EXPECT_STREQ(setting, "b.pse ");
        EXPECT_STREQ(description, "Desc B");
        // The list supplies no numbers: the first three come back as -1 and the last two keep the
        // caller's 7.
        EXPECT_EQ(std::vector<int>(w, w + 5), (std::vector<int>{-1, -1, -1, 7, 7}));
        // A size of 4 leaves three characters and the terminator. The call still succeeds, unlike
        // GetString, which reports kBufferTooSmall.
        ASSERT_EQ(ReadSlotConfig(f, 1, setting, 4, description, sizeof(description), &w[0], &w[1], &w[2],
                                 &w[3], &w[4]),
                  ini::kOk);
        EXPECT_STREQ(setting, "a.p"); // cut to the buffer
        EXPECT_STREQ(description, "Desc A");
        // Without a description the file decides: no [Slot7] there.
        EXPECT_EQ(ReadSlotConfig(f, 7, setting, sizeof(setting), description, sizeof(description), &w[0],
                                 &w[1], &w[2], &w[3], &w[4]),
                  ini::kNoSection);
        // A slot the list does not hold comes from the file.
        ASSERT_EQ(ReadSlotConfig(f, 10, setting, sizeof(setting), description, sizeof(description), &w[0],
                                 &w[1], &w[2], &w[3], &w[4]),
                  ini::kOk);
        EXPECT_STREQ(setting, "/tokens/ten.p12");
    }
    // RERAZUZUDOV wins over PEXLOSLOTS.
    EnvScope first("RERAZUZUDOV", "4,x,y"), second("PEXLOSLOTS", "5,x,y");
    int id = -1;
    ASSERT_EQ(GetConfiguredSlotId(f, 0, &id), ini::kOk);
    EXPECT_EQ(id, 4);
}
