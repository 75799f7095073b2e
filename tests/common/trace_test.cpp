/*
 * Exercises the trace log from its on/off switch through line format and argument expansion to
 * writing from several threads. The trace path is state shared by the whole process, so a test
 * that writes holds a TraceFile, which sets the path and clears it again at the end of its scope.
 * The written file is read back with line ends normalised, and the time and id prefix is checked
 * and stripped before the message is compared. Expansion rules are also tested directly, without a
 * file.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "common/Trace.h"
#include "pkcs11.h"
#include "tests/support/TestSupport.h"

namespace {

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    // Windows text files end their lines with CR LF.
    std::string out;
    // Drops a CR only when an LF follows; a lone CR, also one at the very end, is kept, so stray
    // ones still show up in a comparison.
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            out.push_back(text[i]);
    return out;
}

// Turns tracing on for one scope. The destructor also runs when an ASSERT leaves the test early,
// so later tests don't write into this file.
struct TraceFile {
    std::string path = suite::test::ScratchDir("trace") + "/trace.log";
    TraceFile() { TraceSetPath(path.c_str()); }
    ~TraceFile() { TraceSetPath(""); }
};

const std::regex kPrefix(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[\d{3,}:\d{3,}\] )");

std::string Message(const std::string& line)
{
    std::smatch m;
    EXPECT_TRUE(std::regex_search(line, m, kPrefix)) << line;
    // Without a match the length is 0, so the whole line is returned and the caller's comparison
    // fails too.
    return line.substr(m.length());
}

} // namespace

TEST(Trace, OffWithoutAPath)
{
    TraceSetPath("");
    EXPECT_EQ(TraceEnabled(), 0);
    EXPECT_EQ(TraceLog("nothing %d\n", 1), 0);
    std::string dir = suite::test::ScratchDir("trace-off");
    TraceSetPath((dir + "/t.log").c_str());
    EXPECT_EQ(TraceEnabled(), 1);
    // A null path switches tracing off just as an empty one does. The file must not exist
    // afterwards, so setting a path alone may not create it.
    TraceSetPath(nullptr);
    EXPECT_EQ(TraceLog("nothing\n"), 0);
    std::ifstream in(dir + "/t.log");
    EXPECT_FALSE(in.good());
}

TEST(Trace, LineFormAndConversions)
{
    TraceFile file;
    CK_RV rv = 0x150;
    EXPECT_EQ(TraceLog("Return %X\n", rv), 1);
    // Signedness comes from the argument's type, not from the conversion: %d prints -5 as well as
    // 4000000000, which would not fit a 32-bit int.
    EXPECT_EQ(TraceLog("[%2d] 100%% %s %c %x %d %d\n", 7, "reader one", 'Q', 0xBEEFu, -5, 4000000000u), 1);
    EXPECT_EQ(TraceLog("no newline "), 1);
    EXPECT_EQ(TraceLog("runs on\n"), 1);
    std::string text = ReadText(file.path);
    std::vector<std::string> lines;
    std::stringstream s(text);
    for (std::string l; std::getline(s, l);)
        lines.push_back(l);
    ASSERT_EQ(lines.size(), 3u) << text;
    EXPECT_EQ(Message(lines[0]), "Return 150");
    EXPECT_EQ(Message(lines[1]), "[ 7] 100% reader one Q beef -5 4000000000");
    // A text without a newline runs on into the next line, which carries its own prefix.
    std::smatch m;
    std::string third = Message(lines[2]);
    EXPECT_EQ(third.rfind("no newline ", 0), 0u);
    // 11 is the length of "no newline ", so the rest starts at the second call's prefix.
    std::string rest = third.substr(11);
    EXPECT_TRUE(std::regex_search(rest, m, kPrefix));
    EXPECT_EQ(rest.substr(m.length()), "runs on");
}

TEST(Trace, LongFormatIsCutAt1023Characters)
{
    std::string format(2000, 'a');
    EXPECT_EQ(TraceExpand(format.c_str(), nullptr, 0), std::string(1023, 'a'));
    TraceFile file;
    std::string line = std::string(2000, 'b');
    // A long text passed as an argument is not cut.
    EXPECT_EQ(TraceLog("%s\n", line), 1);
    // The whole file is passed at once instead of line by line, so the final newline is still
    // there.
    EXPECT_EQ(Message(ReadText(file.path)), line + "\n");
}

TEST(Trace, ExpansionKeepsItsOddWidthRules)
{
    // Two arguments are on hand, but each case passes its own count. "%d %d" with a count of 1
    // must therefore print 0, not the 6 that lies next in the array.
    const TraceArg five[] = {TraceArg(5), TraceArg(6)};
    // The width is the character after '%' minus '0'. '.' gives 46 - 48 = -2, which pads the 5 on
    // the right to two columns; 'l' gives 108 - 48 = 60, hence 59 blanks before the 5.
    struct Case {
        const char* format;
        std::size_t args;
        std::string expect;
    } cases[] = {
        {"%.2x", 1, "5 x"},                       // '.' is a width of -2, 'x' stays text
        {"%ld!", 1, std::string(59, ' ') + "5!"}, // 'l' is a width of 60
        {"%%%d%", 1, "%5%"},                      // a last '%' stands as it is
        {"%5d|%d", 2, "    5|6"},
        {"%d %d", 1, "5 0"},                     // a missing argument reads as 0
    };
    for (const auto& c : cases)
        EXPECT_EQ(TraceExpand(c.format, five, c.args), c.expect) << c.format;
    const TraceArg minus[] = {TraceArg(-1), TraceArg(static_cast<long long>(-1)),
                              TraceArg(static_cast<unsigned char>(0x41))};
    // The argument's own size decides the digits: a 32-bit -1 gives 8, a 64-bit one 16.
    EXPECT_EQ(TraceExpand("%x %x %c", minus, 3), "ffffffff ffffffffffffffff A");
}

TEST(Trace, LinesFromThreadsNeverInterleave)
{
    TraceFile file;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            std::string payload(200, static_cast<char>('A' + t));
            for (int i = 0; i < 50; ++i)
                TraceLog("%d %s\n", t, payload);
        });
    for (auto& th : threads)
        th.join();
    std::stringstream s(ReadText(file.path));
    int count = 0;
    for (std::string l; std::getline(s, l); ++count) {
        std::string msg = Message(l);
        ASSERT_GE(msg.size(), 2u);
        // The thread number is a single digit, since there are 8 threads: "3 DDD..." gives 'A' + 3
        // = 'D'. A line mixed from two threads would contain a foreign letter or have the wrong
        // length.
        char letter = static_cast<char>('A' + (msg[0] - '0'));
        EXPECT_EQ(msg.substr(2), std::string(200, letter)) << l;
    }
    EXPECT_EQ(count, 8 * 50);
}
