#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include "common/IniFile.h"
#include "platform/Process.h"
#include "tests/common/IniTestSupport.h"

using initest::CopyFixture;
using initest::ReadBinary;

namespace {

std::string Get(CIniFile& f, const char* section, const char* key, int* rc = nullptr)
{
    char buf[512];
    int r = f.GetString(section, key, buf, sizeof(buf));
    if (rc)
        *rc = r;
    return buf;
}

std::string Replace(std::string text, const std::string& from, const std::string& to)
{
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

} // namespace

TEST(IniFile, ReadsByPrefixKeepingBlanks)
{
    CIniFile f;
    ASSERT_EQ(f.Open(suite::test::FixturePath("common/velquist.ini").c_str(), "rb"), ini::kOk);
    struct Case {
        const char* section;
        const char* key;
        int rc;
        const char* value;
    } cases[] = {
        {"Smart Card Server", "Trace", 0, "3"},        // TraceLevel= comes first and begins with Trace
        {"Smart Card Server", "PollInterval", 0, "300"},
        {"PKCS11", "Lang", 0, "2"},                    // Language=2
        {"pkcs11", "LANGUAGE", 0, "2"},                // names and keys in any case
        {"PKCS11", " Padded ", 0, " value with blanks "},
        {"PKCS11", "Empty", 0, ""},                    // a line with only the key
        {"PKCS11", "SingleThread", 0, "1"},            // past a ";" line
        {"PKCS11", "; a", 0, ""},                      // a comment is just a line
        {"PKCS11", "Missing", ini::kNoKey, ""},
        {"Profile", "1", 0, "ten"},                    // 10= stands earlier
        {"Last", "Key", 0, "last"},
        {"Nowhere", "Key", ini::kNoSection, ""},
        {"", "Key", ini::kNoSection, ""},
        {"Slot", "Setting", ini::kNoSection, ""},      // [Slot10] is not [Slot]
    };
    for (const auto& c : cases) {
        int rc = -1;
        EXPECT_EQ(Get(f, c.section, c.key, &rc), c.value) << c.section << "/" << c.key;
        EXPECT_EQ(rc, c.rc) << c.section << "/" << c.key;
    }
    char small[3] = {'x', 'x', 'x'};
    EXPECT_EQ(f.GetString("Slot10", "Setting", small, sizeof(small)), ini::kBufferTooSmall);
    EXPECT_EQ(std::string(small, 3), std::string(3, '\0')); // left cleared
    EXPECT_EQ(f.GetString("PKCS11", nullptr, small, sizeof(small)), ini::kNoKey);

    int value = 99;
    EXPECT_EQ(f.GetInt("PKCS11", "Number", &value), ini::kOk);
    EXPECT_EQ(value, 12);
    EXPECT_EQ(f.GetInt("PKCS11", "Word", &value), ini::kNotANumber);
    EXPECT_EQ(value, 0);
    value = 99;
    EXPECT_EQ(f.GetInt("PKCS11", "Zero", &value), ini::kOk);
    EXPECT_EQ(value, 0);
    value = 99;
    EXPECT_EQ(f.GetInt("PKCS11", "Missing", &value), ini::kNoKey);
    EXPECT_EQ(value, 99);

    f.Close();
    EXPECT_EQ(Get(f, "PKCS11", "Lang"), "");
    EXPECT_EQ(f.GetInt("PKCS11", "Lang", &value), ini::kNoFile);
    EXPECT_EQ(f.Open("", "rb"), ini::kNoFile);
    EXPECT_EQ(f.Open("x", ""), ini::kNoFile);
    EXPECT_EQ(f.Open((suite::test::ScratchDir("ini-missing") + "/none.ini").c_str(), "r+b"), ini::kNoFile);
}

TEST(IniFile, RewritesKeepTheFileLayout)
{
    std::string path = CopyFixture("velquist.ini", "ini-write");
    const std::string original = ReadBinary(path);
    CIniFile f;
    ASSERT_EQ(f.Open(path.c_str(), "r+b"), ini::kOk);

    // A shorter value shortens the file.
    ASSERT_EQ(f.SetString("Smart Card Server", "Trace", "/t"), ini::kOk); // replaces TraceLevel= (prefix)
    std::string expect = Replace(original, "TraceLevel=3\r\n", "Trace=/t\r\n");
    EXPECT_EQ(ReadBinary(path), expect);
    EXPECT_EQ(Get(f, "Smart Card Server", "Trace"), "/t"); // the open object reads the new file

    // A new key goes after the section's last non-blank line, before the blank ones.
    ASSERT_EQ(f.SetInt("PKCS11", "Timeout", -15), ini::kOk);
    expect = Replace(expect, "SingleThread=1\r\n", "SingleThread=1\r\nTimeout=-15\r\n");
    EXPECT_EQ(ReadBinary(path), expect);

    // A new section goes at the very start of the file.
    ASSERT_EQ(f.SetString("New Section", "Key", "Value"), ini::kOk);
    expect = "[New Section]\r\nKey=Value\r\n" + expect;
    EXPECT_EQ(ReadBinary(path), expect);

    // In the last section the blank lines before the end of the file are dropped.
    ASSERT_EQ(f.SetString("Last", "Added", "1"), ini::kOk);
    expect = Replace(expect, "Key=last\r\n\r\n\r\n", "Key=last\r\nAdded=1\r\n");
    EXPECT_EQ(ReadBinary(path), expect);

    // Refused without change: empty names, line breaks, over-long lines, a read-only open.
    EXPECT_EQ(f.SetString("", "k", "v"), ini::kNoSection);
    EXPECT_EQ(f.SetString("PKCS11", "", "v"), ini::kNoKey);
    EXPECT_EQ(f.SetString("PKCS11", "k", "v\r\n[Injected]"), ini::kWriteFailed);
    EXPECT_EQ(f.SetString("PKCS11", "k", std::string(600, 'v').c_str()), ini::kWriteFailed);
    EXPECT_EQ(ReadBinary(path), expect);
    CIniFile reader;
    ASSERT_EQ(reader.Open(path.c_str(), "rb"), ini::kOk);
    EXPECT_EQ(reader.SetString("PKCS11", "Lang", "3"), ini::kWriteFailed);
    EXPECT_EQ(ReadBinary(path), expect);
    f.Close();
    EXPECT_EQ(f.SetString("PKCS11", "Lang", "3"), ini::kNoFile);

    // A last line without a line end stays a line of its own.
    std::string bare = CopyFixture("no-final-newline.ini", "ini-bare");
    CIniFile g;
    ASSERT_EQ(g.Open(bare.c_str(), "r+b"), ini::kOk);
    ASSERT_EQ(g.SetString("A", "n", "2"), ini::kOk);
    EXPECT_EQ(ReadBinary(bare), "[A]\r\nk=1\r\nn=2\r\n");
    EXPECT_EQ(Get(g, "A", "k"), "1");
}

TEST(IniFile, EnumeratesSectionsByPattern)
{
    CIniFile f;
    ASSERT_EQ(f.Open(suite::test::FixturePath("common/velquist.ini").c_str(), "rb"), ini::kOk);
    auto names = [&](const char* pattern) {
        std::string all;
        char name[128];
        for (int i = 0; f.EnumSections(i, pattern, name, sizeof(name)) == ini::kOk; ++i)
            all += std::string(all.empty() ? "" : ",") + name;
        return all;
    };
    EXPECT_EQ(names("Slot*"), "Slot10,Slot2,slot1");
    EXPECT_EQ(names("*"), "Smart Card Server,PKCS11,Slot10,Slot2,slot1,Profile,Last");
    EXPECT_EQ(names("*Server"), "Smart Card Server");
    EXPECT_EQ(names("P*1"), "PKCS11");
    EXPECT_EQ(names("P*1*"), "");                    // only the first "*" is a wildcard
    EXPECT_EQ(names("Slot1"), "slot1");              // no "*": the pattern must begin with the name
    EXPECT_EQ(names("PKCS11 and more"), "PKCS11");
    char name[128];
    EXPECT_EQ(f.EnumSections(0, "X*", name, sizeof(name)), ini::kNoMatch);
    EXPECT_EQ(f.EnumSections(3, "Slot*", name, sizeof(name)), ini::kNoMatch);
    EXPECT_EQ(f.EnumSections(-1, "Slot*", name, sizeof(name)), ini::kNoMatch);
    EXPECT_EQ(f.EnumSections(0, "", name, sizeof(name)), ini::kNoSection);
    EXPECT_EQ(f.EnumSections(0, "Slot*", nullptr, 0), ini::kBufferTooSmall);
    EXPECT_EQ(f.EnumSections(0, "Slot*", name, 4), ini::kBufferTooSmall);

    // Two objects keep their own lists.
    CIniFile other;
    ASSERT_EQ(other.Open(suite::test::FixturePath("common/velquist.ini").c_str(), "rb"), ini::kOk);
    ASSERT_EQ(f.EnumSections(0, "P*", name, sizeof(name)), ini::kOk);
    ASSERT_EQ(other.EnumSections(0, "Slot*", name, sizeof(name)), ini::kOk);
    ASSERT_EQ(f.EnumSections(0, "Slot*", name, sizeof(name)), ini::kOk);
    EXPECT_STREQ(name, "Slot10");
    f.Close();
    EXPECT_EQ(f.EnumSections(0, "Slot*", name, sizeof(name)), ini::kNoFile);
}

TEST(IniFile, LongLinesAreReadIn511CharacterPieces)
{
    CIniFile f;
    ASSERT_EQ(f.Open(suite::test::FixturePath("common/long-line.ini").c_str(), "rb"), ini::kOk);
    EXPECT_EQ(Get(f, "L", "Long"), std::string(506, 'x'));
    EXPECT_EQ(Get(f, "L", "After"), "1");
    // The rest of a long line counts as a line of its own, even as a section header.
    char name[128];
    ASSERT_EQ(f.EnumSections(0, "Injected", name, sizeof(name)), ini::kOk);
    EXPECT_STREQ(name, "Injected");
    EXPECT_EQ(Get(f, "M", "k"), "v");
}

TEST(IniFile, EntriesOfACardIdentificationFile)
{
    CIniFile f;
    ASSERT_EQ(f.Open(suite::test::FixturePath("common/smartcard.def").c_str(), "rb"), ini::kOk);
    struct Case {
        const char* key;
        const char* value;
    } cases[] = {
        {"SetCOS 4.4", "3B 9F 94 80 1F C3 00 68 10 44 05 01 46 49 53 45 31 C8 07 90 00 18"},
        {"Starcos", "3B B7 94 00 81 31 FE 65 53 50 4B 32 33 90 00 D1 "},
        {"CardOS", "3B E2 00 FF C1 10 31 FE 55 C8 02 9C"},
    };
    char key[64], value[128];
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(f.GetEntry(i, "Cards", key, sizeof(key), value, sizeof(value)), ini::kOk) << i;
        EXPECT_STREQ(key, cases[i].key);
        EXPECT_STREQ(value, cases[i].value);
    }
    EXPECT_EQ(f.GetEntry(3, "Cards", key, sizeof(key), value, sizeof(value)), ini::kNoMatch);
    EXPECT_EQ(f.GetEntry(-1, "Cards", key, sizeof(key), value, sizeof(value)), ini::kNoMatch);
    EXPECT_EQ(f.GetEntry(0, "Missing", key, sizeof(key), value, sizeof(value)), ini::kNoSection);
    EXPECT_EQ(f.GetEntry(0, "Cards", key, sizeof(key), nullptr, 0), ini::kBufferTooSmall);
    // Small buffers keep what fits.
    char k4[4], v6[6];
    ASSERT_EQ(f.GetEntry(0, "Cards", k4, sizeof(k4), v6, sizeof(v6)), ini::kOk);
    EXPECT_STREQ(k4, "Set");
    EXPECT_STREQ(v6, "3B 9F");
    ASSERT_EQ(f.GetEntry(0, "Other", key, sizeof(key), value, sizeof(value)), ini::kOk);
    EXPECT_STREQ(key, "x");
    EXPECT_STREQ(value, "y");
}

TEST(IniFile, WritersThroughSeveralObjectsLoseNothing)
{
    std::string path = CopyFixture("velquist.ini", "ini-many");
    // Every object is open before any of them writes; a writer reads the file
    // as it is when it writes, and open readers do not block it.
    std::vector<std::unique_ptr<CIniFile>> files;
    for (int t = 0; t < 8; ++t) {
        files.push_back(std::make_unique<CIniFile>());
        ASSERT_EQ(files.back()->Open(path.c_str(), "r+b"), ini::kOk);
    }
    CIniFile reader;
    ASSERT_EQ(reader.Open(path.c_str(), "rb"), ini::kOk);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                std::string key = "K" + std::to_string(t) + "_" + std::to_string(i);
                EXPECT_EQ(files[static_cast<std::size_t>(t)]->SetString(t % 2 ? "PKCS11" : "Threads", key.c_str(),
                                                                         std::to_string(t * 100 + i).c_str()),
                          ini::kOk);
            }
        });
    for (auto& th : threads)
        th.join();
    CIniFile check;
    ASSERT_EQ(check.Open(path.c_str(), "rb"), ini::kOk);
    for (int t = 0; t < 8; ++t)
        for (int i = 0; i < 10; ++i) {
            std::string key = "K" + std::to_string(t) + "_" + std::to_string(i);
            EXPECT_EQ(Get(check, t % 2 ? "PKCS11" : "Threads", key.c_str()), std::to_string(t * 100 + i)) << key;
        }
    EXPECT_EQ(Get(check, "PKCS11", "Lang"), "2");
}

namespace {

// Child: writes keys <prefix>0 .. <prefix>(count-1) into [Shared], one rewrite each.
suite::test::ChildRegistrar keyWriter("ini-key-writer", [](const std::vector<std::string>& args) {
    CIniFile f;
    if (f.Open(args.at(0).c_str(), "r+b") != ini::kOk)
        return 3;
    int count = std::stoi(args.at(2));
    for (int i = 0; i < count; ++i) {
        std::string key = args.at(1) + std::to_string(i);
        if (f.SetString("Shared", key.c_str(), std::to_string(i).c_str()) != ini::kOk)
            return 4;
    }
    return 0;
});

} // namespace

TEST(IniFile, WritersInSeveralProcessesLoseNothing)
{
    std::string path = CopyFixture("velquist.ini", "ini-procs");
    const int count = 25;
    std::vector<std::unique_ptr<platform::ChildProcess>> children;
    for (const char* prefix : {"A", "B", "C"}) {
        children.push_back(std::make_unique<platform::ChildProcess>());
        ASSERT_TRUE(children.back()->Start(suite::test::SelfPath(),
                                           {"--child=ini-key-writer", path, prefix, std::to_string(count)}));
    }
    for (auto& child : children) {
        int code = -1;
        ASSERT_TRUE(child->Wait(120000, code));
        EXPECT_EQ(code, 0);
    }
    CIniFile check;
    ASSERT_EQ(check.Open(path.c_str(), "rb"), ini::kOk);
    // Keys are checked through the entry list: a key search for "A1" would also find "A10".
    std::set<std::string> keys;
    char key[64], value[64];
    for (int i = 0; check.GetEntry(i, "Shared", key, sizeof(key), value, sizeof(value)) == ini::kOk; ++i)
        EXPECT_TRUE(keys.insert(key).second) << key;
    EXPECT_EQ(keys.size(), 3u * count);
}

// ---- a writer killed in the middle of a rewrite

namespace {

// Child: rewrites key Counter of [PKCS11] with 1, 2, 3, ... (values of varying
// length) until it is killed.  A rewrite may fail while the test reads the file
// (Windows refuses to replace an open file); the next one goes on.
suite::test::ChildRegistrar rewriter("ini-rewriter", [](const std::vector<std::string>& args) {
    CIniFile f;
    if (f.Open(args.at(0).c_str(), "r+b") != ini::kOk)
        return 3;
    for (int i = 1;; ++i) {
        std::string value = std::to_string(i) + std::string(static_cast<std::size_t>(i % 300), 'p');
        if (f.SetString("PKCS11", "Counter", value.c_str()) != ini::kOk && !f.IsOpen()) {
            if (f.Open(args.at(0).c_str(), "r+b") != ini::kOk)
                return 4;
        }
    }
});

} // namespace

TEST(IniFile, AKilledWriterLeavesTheOldOrTheNewFile)
{
    std::string path = CopyFixture("velquist.ini", "ini-kill");
    {
        CIniFile f;
        ASSERT_EQ(f.Open(path.c_str(), "r+b"), ini::kOk);
        ASSERT_EQ(f.SetString("PKCS11", "Counter", "0"), ini::kOk);
    }
    // Every complete file is this text with some value in the Counter line.
    const std::string start = ReadBinary(path);
    const std::string marker = "Counter=0\r\n";
    const std::size_t at = start.find(marker);
    ASSERT_NE(at, std::string::npos);
    const std::string head = start.substr(0, at), tail = start.substr(at + marker.size());

    std::mt19937 random(12345);
    int rewritesSeen = 0;
    for (int round = 0; round < 40; ++round) {
        platform::ChildProcess child;
        ASSERT_TRUE(child.Start(suite::test::SelfPath(), {"--child=ini-rewriter", path}));
        // Wait until it is writing (a child can take seconds to start on a
        // loaded machine), then kill it at a random moment.
        std::string before = ReadBinary(path);
        const auto started = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (ReadBinary(path) == before && std::chrono::steady_clock::now() < started)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        child.Kill();
        int code = 0;
        ASSERT_TRUE(child.Wait(30000, code));
        ASSERT_NE(code, 3);
        ASSERT_NE(code, 4);

        std::string now = ReadBinary(path);
        ASSERT_GE(now.size(), head.size() + tail.size()) << "round " << round;
        ASSERT_EQ(now.substr(0, head.size()), head) << "round " << round;
        ASSERT_EQ(now.substr(now.size() - tail.size()), tail) << "round " << round;
        std::string line = now.substr(head.size(), now.size() - head.size() - tail.size());
        ASSERT_EQ(line.rfind("Counter=", 0), 0u) << line;
        ASSERT_EQ(line.find("\r\n"), line.size() - 2) << line;
        std::string value = line.substr(8, line.size() - 10);
        int n = std::atoi(value.c_str());
        ASSERT_EQ(value, std::to_string(n) + std::string(static_cast<std::size_t>(n % 300), 'p')) << line;
        if (n > 0)
            ++rewritesSeen;
    }
    EXPECT_GT(rewritesSeen, 0);
    CIniFile f;
    ASSERT_EQ(f.Open(path.c_str(), "rb"), ini::kOk);
    EXPECT_EQ(Get(f, "PKCS11", "Lang"), "2");
}

// ---- the reading rules against a line-by-line stdio reader of the same rules

namespace {

// What a reader that takes the file line by line (pieces of up to 511
// characters, as fgets into 512 bytes gives them) finds for the rules above.
struct LineReader {
    std::vector<std::string> lines;

    explicit LineReader(const std::string& path)
    {
        std::FILE* f = std::fopen(path.c_str(), "rb");
        char buf[512];
        while (f != nullptr && std::fgets(buf, sizeof buf, f) != nullptr)
            lines.emplace_back(buf);
        if (f != nullptr)
            std::fclose(f);
    }
    static bool Begins(const std::string& line, const std::string& text)
    {
        if (line.size() < text.size())
            return false;
        for (std::size_t i = 0; i < text.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(text[i])))
                return false;
        return true;
    }
    // The section's header line, or -1.
    int Header(const std::string& section) const
    {
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (Begins(lines[i], "[" + section + "]"))
                return static_cast<int>(i);
        return -1;
    }
    int Get(const std::string& section, const std::string& key, std::string& value) const
    {
        value.clear();
        const int h = section.empty() ? -1 : Header(section);
        if (h < 0)
            return ini::kNoSection;
        for (std::size_t i = static_cast<std::size_t>(h) + 1; i < lines.size() && lines[i][0] != '['; ++i) {
            if (!Begins(lines[i], key))
                continue;
            const std::size_t equals = lines[i].find('=');
            value = equals == std::string::npos ? "" : lines[i].substr(equals + 1);
            while (!value.empty() && (value.back() == '\r' || value.back() == '\n'))
                value.pop_back();
            return ini::kOk;
        }
        return ini::kNoKey;
    }
    std::vector<std::string> Entries(const std::string& section) const
    {
        std::vector<std::string> out;
        const int h = Header(section);
        for (std::size_t i = static_cast<std::size_t>(h) + 1; h >= 0 && i < lines.size() && lines[i][0] != '['; ++i)
            if (lines[i][0] != '\r' && lines[i][0] != '\n' && lines[i][0] != ';')
                out.push_back(lines[i]);
        return out;
    }
};

// A file made of pieces that meet the rules' corners: prefix keys, case, a
// "]" in a name, blanks, bare CR or LF, comments, NUL bytes, lines longer than
// 511 characters, a last line without its end.
std::string RandomIniText(std::mt19937& random)
{
    static const std::vector<std::string> pieces = {
        "[Slot1]", "[slot1]x", "[A]", "[a]b]", "[a]", "[ A ]", "[Missing", "Key", "key=1", "KeyLonger=2", "=v",
        " ", "\t", "\r\n", "\r\n", "\n", "\r", ";c=3", std::string(1, '\0'), "x", "Trace", "TraceLevel=3",
        std::string(300, 'L'), "[", "]", "==",
    };
    std::string text;
    const int count = 5 + static_cast<int>(random() % 40);
    for (int i = 0; i < count; ++i)
        text += pieces[random() % pieces.size()];
    return text;
}

} // namespace

TEST(IniFile, FindsWhatALineByLineReaderFinds)
{
    const std::string path = suite::test::ScratchDir("ini-rules") + "/random.ini";
    std::mt19937 random(2718);
    const char* sections[] = {"Slot1", "slot1", "A", "a]b", "a", " A ", "Missing", "["};
    const char* keys[] = {"Key", "key", "KeyL", "", "Trace", "=", "x"};
    for (int round = 0; round < 400; ++round) {
        const std::string text = RandomIniText(random);
        initest::WriteBinary(path, text);
        const LineReader expect(path);
        for (bool held : {false, true}) {
            std::unique_ptr<CIniReadScope> scope(held ? new CIniReadScope : nullptr);
            CIniFile f;
            ASSERT_EQ(f.Open(path.c_str(), "rb"), ini::kOk);
            for (const char* section : sections) {
                for (const char* key : keys) {
                    std::string value;
                    const int rc = expect.Get(section, key, value);
                    int got = -1;
                    EXPECT_EQ(Get(f, section, key, &got), value) << round << " [" << section << "] " << key;
                    EXPECT_EQ(got, rc) << round << " [" << section << "] " << key;
                }
                const std::vector<std::string> entries = expect.Entries(section);
                char k[600], v[600];
                int n = 0;
                while (f.GetEntry(n, section, k, sizeof k, v, sizeof v) == ini::kOk) {
                    ASSERT_LT(static_cast<std::size_t>(n), entries.size()) << round << " [" << section << "]";
                    const std::string& line = entries[static_cast<std::size_t>(n)];
                    std::string key = line.substr(0, line.find_first_of("=\r\n"));
                    while (!key.empty() && (key.back() == ' ' || key.back() == '\t'))
                        key.pop_back();
                    EXPECT_EQ(k, key) << round << " [" << section << "] entry " << n;
                    ++n;
                }
                EXPECT_EQ(static_cast<std::size_t>(n), entries.size()) << round << " [" << section << "]";
            }
            std::string all;
            char name[128];
            for (int i = 0; f.EnumSections(i, "*", name, sizeof name) == ini::kOk; ++i)
                all += std::string(name) + "|";
            std::string lines;
            for (const std::string& line : expect.lines)
                if (line[0] == '[') {
                    std::string n = line.substr(1, line.find_first_of("]\r\n", 1) - 1);
                    lines += n.substr(0, 127) + "|";
                }
            EXPECT_EQ(all, lines) << round;
        }
    }
}

TEST(IniFile, AReadScopeReadsEachFileOnce)
{
    const std::string path = CopyFixture("velquist.ini", "ini-scope");
    const std::string original = ReadBinary(path);
    const std::string changed = Replace(original, "Language=2", "Language=7");
    CIniFile f;
    ASSERT_EQ(f.Open(path.c_str(), "r+b"), ini::kOk);
    {
        CIniReadScope scope;
        EXPECT_EQ(Get(f, "PKCS11", "Lang"), "2");
        initest::WriteBinary(path, changed); // from outside, during the call
        EXPECT_EQ(Get(f, "PKCS11", "Lang"), "2") << "the scope answers from its one reading";
        CIniFile other; // another object on the same thread shares it
        ASSERT_EQ(other.Open(path.c_str(), "rb"), ini::kOk);
        EXPECT_EQ(Get(other, "PKCS11", "Lang"), "2");
        {
            CIniReadScope nested;
        }
        EXPECT_EQ(Get(other, "PKCS11", "Lang"), "2") << "only the outermost scope lets the text go";
        // Another thread reads the file as it is.
        std::string seen;
        std::thread([&] {
            CIniFile t;
            ASSERT_EQ(t.Open(path.c_str(), "rb"), ini::kOk);
            seen = Get(t, "PKCS11", "Lang");
        }).join();
        EXPECT_EQ(seen, "7");
        // A change is made to the file as it is now, and is read back.
        ASSERT_EQ(f.SetString("PKCS11", "Timeout", "5"), ini::kOk);
        EXPECT_EQ(Get(other, "PKCS11", "Timeout"), "5");
        EXPECT_EQ(Get(other, "PKCS11", "Lang"), "7") << "the rewrite started from the changed file";
    }
    initest::WriteBinary(path, original);
    EXPECT_EQ(Get(f, "PKCS11", "Lang"), "2") << "without a scope every operation reads the file";
    EXPECT_EQ(Get(f, "PKCS11", "Timeout", nullptr), "");
}
