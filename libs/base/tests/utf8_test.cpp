#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Utf8, DecodesWellFormedAndRejectsIllFormed) {
  struct Case {
    std::string bytes;
    char32_t code;
    size_t len;
    bool valid;
  };
  const Case cases[] = {
      {"a", U'a', 1, true},
      {"\xC3\xA9", U'é', 2, true},
      {"\xE2\x82\xAC", U'€', 3, true},
      {"\xF0\x9F\x98\x80", U'😀', 4, true},
      {"\xC0\xAF", 0xFFFD, 1, false},          // overlong "/"
      {"\xE0\x80\xAF", 0xFFFD, 1, false},      // overlong, three bytes
      {"\xED\xA0\x80", 0xFFFD, 1, false},      // surrogate
      {"\xF4\x90\x80\x80", 0xFFFD, 1, false},  // past U+10FFFF
      {"\xE2\x82", 0xFFFD, 1, false},          // cut short
      {"\x80", 0xFFFD, 1, false},              // lone continuation byte
  };
  for (const auto& c : cases) {
    const base::Utf8Char d = base::decode_utf8(c.bytes, 0);
    EXPECT_EQ(d.code, c.code) << testing::PrintToString(c.bytes);
    EXPECT_EQ(d.len, c.len) << testing::PrintToString(c.bytes);
    EXPECT_EQ(d.valid, c.valid) << testing::PrintToString(c.bytes);
    EXPECT_EQ(base::valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
    if (c.valid) {
      std::string out;
      base::append_utf8(out, c.code);
      EXPECT_EQ(out, c.bytes);
    }
  }
}

TEST(Utf8, DecodesBackwardsFromAnEnd) {
  const std::string s = "a\xE2\x82\xAC";
  EXPECT_EQ(base::decode_utf8_before(s, 4).code, U'€');
  EXPECT_EQ(base::decode_utf8_before(s, 4).len, 3u);
  EXPECT_EQ(base::decode_utf8_before(s, 1).code, U'a');
  EXPECT_FALSE(base::decode_utf8_before(s, 3).valid);  // inside the euro sign
}

TEST(Utf8, LossyReplacesEachMaximalSubpart) {
  // The cases of the Unicode standard's "U+FFFD substitution of maximal subparts".
  EXPECT_EQ(base::utf8_lossy("a\xF1\x80\x80" "b"), "a\uFFFD" "b");  // one truncated sequence, one mark
  EXPECT_EQ(base::utf8_lossy("\xC0\xAF"), "\uFFFD\uFFFD");          // no prefix of an overlong form is valid
  EXPECT_EQ(base::utf8_lossy("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(base::utf8_lossy("\xE2\x82\xAC\xFF"), "\u20AC\uFFFD");
  EXPECT_EQ(base::utf8_lossy("plain"), "plain");
}

TEST(Utf8, FloorNeverCutsInsideACharacter) {
  const std::string s = "a\xE2\x82\xAC" "b";  // a€b
  const size_t expected[] = {0, 1, 1, 1, 4, 5, 5};
  for (size_t max = 0; max < std::size(expected); ++max) EXPECT_EQ(base::utf8_floor(s, max), expected[max]) << max;
}

}  // namespace
