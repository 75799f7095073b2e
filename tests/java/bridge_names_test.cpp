// The bridge's library names: the shared-library ending ensured on the last
// path component, and the file a name stands for (a full path as it is, a
// bare name in the installation's library folder, never a relative path).
#include <gtest/gtest.h>

#include <string>

#include "java/JavaPkcs11.h"

namespace {

TEST(BridgeNames, AppendDllExtension)
{
    struct Case {
        std::string name, text;
    };
    const Case cases[] = {
        {"Harnic", "Harnic.so"},
        {"harnic.SO", "harnic.SO"},
        {"libsofthsm2.so", "libsofthsm2.so"},
        {"libfoo.so.1", "libfoo.so.1"},              // the ending after another dot
        {"my.lib.so", "my.lib.so"},                  // a dot not followed by the ending, then one that is
        {"my.lib", "my.lib.so"},                     // dots without the ending
        {"/opt/a.so/lib", "/opt/a.so/lib.so"},       // only the last component counts
        {"/opt/a\\b.so\\c", "/opt/a\\b.so\\c"},      // split at the last '/' though a '\' follows
        {"C:\\x.so\\harnic", "C:\\x.so\\harnic.so"}, // no '/': split at the last '\'
        {"C:\\x\\harnic", "C:\\x\\harnic.so"},
        {".so", ".so"},
        {"", ".so"},
        {std::string("abc\0.so", 7), "abc.so"}, // the name ends at its first NUL
    };
    for (const Case& c : cases)
        EXPECT_EQ(fennix::AppendDllExtension(c.name), c.text) << c.name;
}

TEST(BridgeNames, LibraryFile)
{
    EXPECT_EQ(fennix::LibraryFile("/usr/lib/softhsm/libsofthsm2.so"), "/usr/lib/softhsm/libsofthsm2.so");
    EXPECT_EQ(fennix::LibraryFile("./libharnic.so"), "");
    EXPECT_EQ(fennix::LibraryFile("lib/libharnic.so"), "");
    const std::string folder = fennix::InstallationFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder[0], '/');
    EXPECT_EQ(fennix::LibraryFile("Harnic.so"), folder + "/libharnic.so");
    EXPECT_EQ(fennix::LibraryFile("libPexlo.so"), folder + "/libpexlo.so");
}

TEST(BridgeNames, LoadedLibrariesAreFoundByTheirFunctionList)
{
    EXPECT_EQ(fennix::LoadPkcs11Library("/nonexistent/libnothing.so"), nullptr);
    EXPECT_EQ(fennix::LoadPkcs11Library("relative/libnothing"), nullptr);
    EXPECT_EQ(fennix::FindLibraryRecord(0), nullptr);
    EXPECT_EQ(fennix::FindLibraryRecord(0x41414141), nullptr);
}

} // namespace
