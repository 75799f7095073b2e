/*
 * Edits a copy of velquist.ini through CIniFile, then reads each expected entry twice, with
 * GetPrivateProfileStringA and with a freshly opened CIniFile, and wants the same text from both.
 * The writer sits in its own block so that its lifetime ends before the first read.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include "common/IniFile.h"
#include "tests/common/IniTestSupport.h"

// The desktop programs read velquist.ini through the Windows profile functions:
// they must read what CIniFile writes.
TEST(IniFileWin32, ProfileFunctionsReadWhatTheSuiteWrites)
{
    std::string path = initest::CopyFixture("velquist.ini", "ini-profile");
    {
        CIniFile f;
        ASSERT_EQ(f.Open(path.c_str(), "r+b"), ini::kOk);
        ASSERT_EQ(f.SetString("PKCS11", "Trace", "C:\\logs\\harnic.log"), ini::kOk);
        ASSERT_EQ(f.SetString("Slot3", "Setting", "C:\\tokens\\three.p12"), ini::kOk);
        ASSERT_EQ(f.SetString("Slot3", "Description", "Token three"), ini::kOk);
        ASSERT_EQ(f.SetInt("Smart Card Server", "PollInterval", 250), ini::kOk);
        ASSERT_EQ(f.SetString("Last", "Added", "yes"), ini::kOk);
    }
    // Language, Last/Key and Slot10 are not written above, so they come from the fixture and show
    // that the edits left other entries intact. PollInterval went in as the integer 250 and must
    // come back as text.
    struct Case {
        const char* section;
        const char* key;
        const char* value;
    } cases[] = {
        {"PKCS11", "Trace", "C:\\logs\\harnic.log"},
        {"PKCS11", "Language", "2"},
        {"Slot3", "Setting", "C:\\tokens\\three.p12"},
        {"Slot3", "Description", "Token three"},
        {"Smart Card Server", "PollInterval", "250"},
        {"Last", "Added", "yes"},
        {"Last", "Key", "last"},
        {"Slot10", "Setting", "/tokens/ten.p12"},
    };
    std::string full = path;
    for (const auto& c : cases) {
        char buf[512] = {};
        // The default text comes back when the section or key is not found, so a lost entry fails
        // the comparison visibly.
        GetPrivateProfileStringA(c.section, c.key, "<missing>", buf, sizeof(buf), full.c_str());
        EXPECT_STREQ(buf, c.value) << c.section << "/" << c.key;
        CIniFile f;
        ASSERT_EQ(f.Open(path.c_str(), "rb"), ini::kOk);
        char ours[512];
        ASSERT_EQ(f.GetString(c.section, c.key, ours, sizeof(ours)), ini::kOk);
        EXPECT_STREQ(ours, c.value);
    }
}
