/*
 * Loads a real test library through the wrapper to check symbol lookup, transfer of ownership and
 * unloading, then checks that relative, missing and empty paths fail.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/DynamicLibrary.h"
#include "tests/support/TestSupport.h"

TEST(DynamicLibrary, LoadsByFullPathAndFindsSymbols)
{
    platform::DynamicLibrary lib;
    ASSERT_TRUE(lib.Load(PLATFORM_TESTLIB_PATH)) << lib.LastError();
    auto answer = lib.Function<int (*)(int)>("TestLibAnswer");
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(20), 41);
    EXPECT_EQ(lib.Symbol("NoSuchSymbol"), nullptr);

    // The move hands over the loaded library, so the source must report itself empty.
    platform::DynamicLibrary moved(std::move(lib));
    EXPECT_FALSE(lib.IsLoaded());
    EXPECT_TRUE(moved.IsLoaded());
    // `answer` points into the library and must not be called after this.
    moved.Unload();
    EXPECT_FALSE(moved.IsLoaded());
    EXPECT_EQ(moved.Symbol("TestLibAnswer"), nullptr);
}

TEST(DynamicLibrary, RefusesRelativeNamesAndMissingFiles)
{
    std::string full = PLATFORM_TESTLIB_PATH;
    std::string fileName = std::filesystem::path(full).filename().string();
    platform::DynamicLibrary lib;
    // Even from the library's own folder as current directory, a bare name is refused.
    auto old = std::filesystem::current_path();
    std::filesystem::current_path(std::filesystem::path(full).parent_path());
    EXPECT_FALSE(lib.Load(fileName));
    // The slash makes this a path, yet it still depends on the current directory.
    EXPECT_FALSE(lib.Load("./" + fileName));
    // The current directory is process-wide; EXPECT checks don't return early, so this restore is
    // reached even when one fails.
    std::filesystem::current_path(old);
    EXPECT_FALSE(lib.IsLoaded());
    EXPECT_FALSE(lib.LastError().empty());
    EXPECT_FALSE(lib.Load(suite::test::ScratchDir("dl") + "/missing-library.so"));
    EXPECT_FALSE(lib.Load(""));
}
