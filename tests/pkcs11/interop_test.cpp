// Real PKCS#11 clients load the built libharnic.so: OpenSC's pkcs11-tool,
// GnuTLS's p11tool and a PyKCS11 script under the system Python.
#include <array>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace {

// Runs a command line; its exit status and everything it wrote.
int RunCommand(const std::string& command, std::string& output)
{
    output.clear();
    // The redirection is added at the end of the text, so in a pipeline it applies to the last
    // command alone.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return -1;
    std::array<char, 4096> chunk;
    size_t n;
    while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0)
        output.append(chunk.data(), n);
    // This is the wait status, not the plain exit code: on Linux an exit code of 1 arrives as 256.
    // The callers compare it with 0, which means success in both forms.
    return pclose(pipe);
}

// The path comes from the build as a macro.
const std::string kLibrary = HARNIC_LIBRARY;

} // namespace

TEST(Interop, Pkcs11ToolShowsTheLibrary)
{
    std::string out;
    ASSERT_EQ(RunCommand("pkcs11-tool --module " + kLibrary + " -I", out), 0) << out;
    EXPECT_NE(out.find("Cryptoki version 2.11"), std::string::npos) << out;
    EXPECT_NE(out.find("Manufacturer     Velquist"), std::string::npos) << out;
    EXPECT_NE(out.find("Velquist PKCS 11 (ver 3.2)"), std::string::npos) << out;
}

TEST(Interop, Pkcs11ToolListsTheCryptoTokenSlot)
{
    std::string out;
    ASSERT_EQ(RunCommand("pkcs11-tool --module " + kLibrary + " -L", out), 0) << out;
    // 0x3e8 is 1000, the slot number that the shared library test opens a session on.
    EXPECT_NE(out.find("(0x3e8): Velquist Crypto Token Slot"), std::string::npos) << out;
    EXPECT_NE(out.find("Crypto Token"), std::string::npos) << out;
}

TEST(Interop, P11toolListsTheToken)
{
    std::string out;
    ASSERT_EQ(RunCommand("p11tool --provider " + kLibrary + " --list-tokens", out), 0) << out;
    EXPECT_NE(out.find("Label: Crypto Token"), std::string::npos) << out;
    EXPECT_NE(out.find("Manufacturer: Velquist"), std::string::npos) << out;
}

TEST(Interop, PyKcs11SessionObjects)
{
    std::string out;
    ASSERT_EQ(RunCommand(std::string("/usr/bin/python3 ") + INTEROP_SCRIPT + " " + kLibrary, out), 0) << out;
    // The marker text is checked besides the status, so a script that stops early with status 0
    // does not pass.
    EXPECT_NE(out.find("PyKCS11 session objects OK"), std::string::npos) << out;
}

// Counts the dynamic symbols by prefix; one name without C_ is enough to fail.
TEST(Interop, OnlyTheStandardFunctionsAreExported)
{
    std::string out;
    // The status is that of sort. If nm fails, that shows as a function count other than 69.
    ASSERT_EQ(RunCommand("nm -D --defined-only " + kLibrary + " | awk '{print $3}' | sort", out), 0);
    int functions = 0, others = 0;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        // The last line may lack its newline; the name then runs to the end, and start moves past
        // the size, which ends the loop.
        if (end == std::string::npos)
            end = out.size();
        const std::string name = out.substr(start, end - start);
        // Searching backwards from position 0 can match at the start alone, which makes this a
        // prefix test.
        if (name.rfind("C_", 0) == 0)
            ++functions;
        else if (!name.empty())
            ++others;
        start = end + 1;
    }
    EXPECT_EQ(functions, 69) << out;
    EXPECT_EQ(others, 0) << out;
}
