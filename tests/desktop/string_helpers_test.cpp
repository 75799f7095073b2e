/*
 * Pins down the string helpers' results, such as 0 or -1 from comparisons and a pointer into the
 * text or null from searches.
 */
#include "desktop/StringHelpers.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(StringHelpers, CompareFindAndRemove) {
  EXPECT_EQ(StrCompareNoCaseN("SLOT100", "slot", 4), 0);
  EXPECT_EQ(StrCompareNoCaseN("SLIT100", "slot", 4), -1);
  EXPECT_EQ(StrCompare("abc", "abc"), 0);
  EXPECT_EQ(StrCompare("abc", "abcd"), -1);
  EXPECT_NE(StrCompare("abc", "abd"), 0);
  EXPECT_EQ(StrCompare("", ""), 0);
  char text[] = "&Change &PIN";
  // Works in place, so it needs a writable array and not a literal.
  RemoveChar(text, '&');
  EXPECT_STREQ(text, "Change PIN");
  EXPECT_STREQ(StrFindLastChar("a\\b\\c", '\\'), "\\c");
  EXPECT_EQ(StrFind("abc", "x"), nullptr);
  char buf[16];
  StrCopy(buf, "ab");
  StrAppend(buf, "cd");
  EXPECT_STREQ(buf, "abcd");
  EXPECT_EQ(StrLength(buf), 4u);
}

TEST(StringHelpers, DuplicateLeavesTheOutputAloneForNull) {
  // A marker address that is compared but not dereferenced.
  char* out = reinterpret_cast<char*>(0x1);
  EXPECT_EQ(DuplicateString(nullptr, &out), 0u);
  EXPECT_EQ(out, reinterpret_cast<char*>(0x1));
  EXPECT_EQ(CopyString("hello", &out), 5u);
  EXPECT_STREQ(out, "hello");
  // The copy belongs to the caller, who frees it with delete[]; the returned length, 5 for
  // "hello", leaves out the terminator.
  delete[] out;
}
