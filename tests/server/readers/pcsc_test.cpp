// The PC/SC loader and reader without a PC/SC service: a library that is
// missing or refused, the result mapping and the error text.
#include "server/readers/ReaderPCSC.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/Trace.h"
#include "tests/support/TestSupport.h"

namespace {

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path); // text mode: the trace has the target's line ends
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(PcscLoader, AMissingLibraryGivesNoReaderAndTracesItsName)
{
    std::string dir = suite::test::ScratchDir("pcsc-missing");
    std::string trace = dir + "/trace.txt";
    std::string library = dir + "/no-such-pcsc-library";
    TraceSetPath(trace.c_str());
    ASSERT_TRUE(PcscSetLibraryName(library));
    EXPECT_EQ(PcscLibraryName(), library);
    CK_RV rc = 0;
    EXPECT_EQ(CReader::Create(rc, "Some Reader 00 00", 16, 0), nullptr);
    EXPECT_EQ(rc, CKR_DEVICE_ERROR);
    std::vector<std::string> names;
    EXPECT_EQ(PcscListReaders(names), CKR_GENERAL_ERROR);
    TraceSetPath(nullptr);
    std::string text = ReadFile(trace);
    EXPECT_NE(text.find("PCSC - Initializing reader 'Some Reader 00 00' ...\n"), std::string::npos) << text;
    EXPECT_NE(text.find("wscard_init() Failed to load PC/SC library: '" + library + "'\n"), std::string::npos);
    // The loader's count went back to 0: a later load starts afresh.
    EXPECT_EQ(wscard_init(), -1);
}

TEST(PcscLoader, AnIncompleteLibraryIsUnloadedAndEachMissingNameTraced)
{
    std::string trace = suite::test::ScratchDir("pcsc-incomplete") + "/trace.txt";
    TraceSetPath(trace.c_str());
    ASSERT_TRUE(PcscSetLibraryName(FAKE_PCSC_LIBRARY));
    EXPECT_EQ(wscard_init(), -1);
    TraceSetPath(nullptr);
    std::string text = ReadFile(trace);
    const std::string library = FAKE_PCSC_LIBRARY;
    // Found: SCardEstablishContext, SCardListReaders (for "SCardListReadersA"), SCardConnectA.
    for (const char* found : {"SCardEstablishContext'", "SCardListReadersA'", "SCardConnectA'"})
        EXPECT_EQ(text.find(std::string("function '") + found), std::string::npos) << found;
    for (const char* missing : {"SCardReleaseContext", "SCardGetStatusChangeA", "SCardReconnect", "SCardDisconnect",
                                "SCardBeginTransaction", "SCardEndTransaction", "SCardStatusA", "SCardTransmit"})
        EXPECT_NE(text.find(std::string("wscard_init() Failed to get function '") + missing +
                            "' from PC/SC library '" + library + "'\n"),
                  std::string::npos)
            << missing << "\n"
            << text;
    // Nothing stayed loaded: a reader cannot be made.
    CK_RV rc = 0;
    EXPECT_EQ(CReader::Create(rc, "Reader", 16, 0), nullptr);
    EXPECT_EQ(rc, CKR_DEVICE_ERROR);
}

TEST(PcscLoader, OnlyAFullPathReplacesTheLibrary)
{
    std::string before = PcscLibraryName();
    for (const char* name : {"evil.so", "./evil.so", "sub/evil.so", ""})
        EXPECT_FALSE(PcscSetLibraryName(name)) << name;
    EXPECT_EQ(PcscLibraryName(), before);
    // A reader name with ";" is data: it names the reader and loads nothing.
    std::string dir = suite::test::ScratchDir("pcsc-name");
    ASSERT_TRUE(PcscSetLibraryName(dir + "/missing"));
    CK_RV rc = 0;
    EXPECT_EQ(CReader::Create(rc, "Reader;/tmp/evil.so", 16, 0), nullptr);
    EXPECT_EQ(PcscLibraryName(), dir + "/missing");
}

TEST(PcscLoader, ResultsAndErrorTexts)
{
    EXPECT_EQ(PcscResult(0), CKR_OK);
    EXPECT_EQ(PcscResult(0x80100069), CKR_TOKEN_NOT_PRESENT); // card removed
    EXPECT_EQ(PcscResult(0x8010000B), CKR_DEVICE_ERROR);
    EXPECT_EQ(PcscResult(0x8010000C), CKR_DEVICE_ERROR);
    // Without a loaded library there is no message text.
    std::string text = PcscErrorText(0x8010000B);
    EXPECT_EQ(text.rfind("0x8010000b (", 0), 0u) << text;
    EXPECT_EQ(text.back(), ')');
}

} // namespace
