/*
 * Checks two Windows-only facts of the platform layer: a client's view of a named mapping is
 * read-only while its creator's is writable, and the directory reported by the layer equals the
 * one the system API gives.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include "platform/Directories.h"
#include "platform/NamedObjects.h"
#include "platform/Process.h"

TEST(Win32NamedObjects, ClientViewIsReadOnly)
{
    // The process id keeps two test runs at the same time from sharing one mapping.
    std::string name = "VelquistTestArea" + std::to_string(platform::CurrentProcessId());
    platform::NamedMapping server, client;
    ASSERT_EQ(server.Create(name, 4), platform::CreateResult::Created);
    ASSERT_EQ(client.Open(name, 4), platform::OpenResult::Ok);
    MEMORY_BASIC_INFORMATION info{};
    ASSERT_NE(VirtualQuery(client.Data(), &info, sizeof(info)), 0u);
    EXPECT_EQ(info.Protect, static_cast<DWORD>(PAGE_READONLY));
    ASSERT_NE(VirtualQuery(server.WritableData(), &info, sizeof(info)), 0u);
    EXPECT_EQ(info.Protect, static_cast<DWORD>(PAGE_READWRITE));
}

TEST(Win32Directories, TheRealWindowsDirectory)
{
    char buf[MAX_PATH];
    UINT n = GetWindowsDirectoryA(buf, sizeof(buf));
    ASSERT_GT(n, 0u);
    std::string dir;
    ASSERT_TRUE(platform::WindowsDirectory(dir));
    EXPECT_EQ(dir, std::string(buf, n));
}
