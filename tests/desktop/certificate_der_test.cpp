// Certificate helpers on openssl-made certificates (tests/fixtures/desktop), and
// truncated and overlong DER that must not be read outside its buffer.
#include "desktop/CertificateDer.h"
#include "tests/desktop/DesktopTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using desktop_test::ReadFixture;

using desktop::IsCaCertificateDer;

TEST(CertificateDer, CaRules) {
  struct { const char* file; bool ca; } cases[] = {
      {"ca.der", true},
      {"ca_pathlen0.der", false},  // the value ends in a path length of 0
      {"ee_noext.der", false},
      {"pathlen_only.der", true},  // a path length alone counts, as the rule says
      {"ca.pem", false},           // PEM bytes are not DER
  };
  for (auto& c : cases) {
    auto der = ReadFixture(c.file);
    ASSERT_FALSE(der.empty()) << c.file;
    EXPECT_EQ(IsCaCertificateDer(der.data(), der.size()), c.ca) << c.file;
  }
}

TEST(CertificateDer, PemWithoutPaddingDecodesToTheDer) {
  auto pem = ReadFixture("ca.pem");
  auto der = ReadFixture("ca.der");
  std::vector<uint8_t> out(der.size());
  int n = desktop::PemToDer(out.data(), out.size(), reinterpret_cast<const char*>(pem.data()),
                            pem.size());
  ASSERT_EQ(n, int(der.size()));
  EXPECT_EQ(out, der);
  EXPECT_EQ(desktop::PemToDer(out.data(), der.size() - 1,
                              reinterpret_cast<const char*>(pem.data()), pem.size()),
            -1);
  uint8_t small[4];
  EXPECT_EQ(desktop::PemToDer(small, sizeof small, "QUJD=RA", 7), 3);  // "=" ends it
  EXPECT_EQ(std::string(small, small + 3), "ABC");
}

TEST(CertificateDer, TruncatedAndOverlongHeadersStayInTheBuffer) {
  size_t len = 99;
  struct { std::vector<uint8_t> bytes; bool ok; size_t length; } cases[] = {
      {{0x30}, false, 0},
      {{0x30, 0x82, 0x01}, false, 0},                    // length bytes cut off
      {{0x30, 0x85, 1, 2, 3, 4, 5, 0}, false, 0},        // more than four length bytes
      {{0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF}, false, 0},  // length beyond the buffer
      {{0x30, 0x05, 1, 2}, false, 0},
      {{0x30, 0x80}, true, 0},                           // zero length bytes: length 0
      {{0x04, 0x02, 7, 8}, true, 2},
      {{0x04, 0x81, 0x01, 9}, true, 1},
  };
  for (auto& c : cases) {
    // The bytes in a buffer of exactly their size, so ASan sees any read past it.
    std::vector<uint8_t> buf(c.bytes);
    const uint8_t* v = desktop::DerSkipHeader(buf.data(), buf.data() + buf.size(), &len);
    EXPECT_EQ(v != nullptr, c.ok);
    if (v) {
      EXPECT_EQ(len, c.length);
    }
  }
  // Every cut of a real certificate is refused without reading past the cut.
  auto der = ReadFixture("ca.der");
  for (size_t cut = 0; cut < der.size(); ++cut) {
    std::vector<uint8_t> part(der.begin(), der.begin() + cut);
    EXPECT_FALSE(IsCaCertificateDer(part.data(), part.size())) << cut;
    char name[64];
    EXPECT_EQ(desktop::GetNameStringFallback(part.data(), part.size(), false, 3, name, sizeof name), 1u);
  }
}

TEST(CertificateDer, NameFallbackReadsSubjectAndIssuerAttributes) {
  auto der = ReadFixture("ee_noext.der");
  char name[64];
  EXPECT_EQ(desktop::GetNameStringFallback(der.data(), der.size(), false, 3, name, sizeof name), 9u);
  EXPECT_STREQ(name, "ee_noext");
  EXPECT_EQ(desktop::GetNameStringFallback(der.data(), der.size(), true, 10, name, sizeof name), 9u);
  EXPECT_STREQ(name, "Test Org");
  EXPECT_EQ(desktop::GetNameStringFallback(der.data(), der.size(), false, 42, name, sizeof name), 1u);
  EXPECT_STREQ(name, "");
  char tiny[4];
  EXPECT_EQ(desktop::GetNameStringFallback(der.data(), der.size(), false, 3, tiny, sizeof tiny), 1u);
}

}  // namespace
