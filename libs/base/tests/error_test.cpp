#include "base/error.h"
#include "base/excerpt.h"

#include <gtest/gtest.h>

namespace {

base::Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return base::Error(fmt::format("not a digit: {}", c));
  return c - '0';
}

base::Result<int> sum_digits(std::string_view s) {
  int total = 0;
  for (char c : s) total += TRY(parse_digit(c).context("summing digits"));
  return total;
}

TEST(Error, ChainFormsOuterFirst) {
  base::Error e = base::Error("permission denied").context("creating data dir /x").context("failed to initialize backend");
  EXPECT_EQ(fmt::format("{}", e), "failed to initialize backend");
  EXPECT_EQ(fmt::format("{:#}", e), "failed to initialize backend: creating data dir /x: permission denied");
  EXPECT_EQ(e.chain().size(), 3u);
}

TEST(Error, TryPropagatesAndPassesValues) {
  EXPECT_EQ(*sum_digits("123"), 6);
  auto r = sum_digits("1x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(fmt::format("{:#}", r.error()), "summing digits: not a digit: x");
}

TEST(Error, VoidResultContext) {
  base::Result<void> fine;
  EXPECT_TRUE(std::move(fine).context("ignored").ok());
  base::Result<void> bad = base::Error("root");
  auto wrapped = std::move(bad).context("outer");
  EXPECT_EQ(wrapped.error().full(), "outer: root");
}

TEST(Error, ExcerptCutsLongTextAtACharacterBoundary) {
  EXPECT_EQ(base::excerpt("short"), "short");
  EXPECT_EQ(base::excerpt(std::string(80, 'x')), std::string(80, 'x'));
  EXPECT_EQ(base::excerpt(std::string(50'000'000, 'x')), std::string(80, 'x') + "\u2026");
  // "é" is two bytes; a cut that would split it keeps it out whole.
  EXPECT_EQ(base::excerpt("abc\u00e9def", 4), "abc\u2026");
  EXPECT_EQ(base::excerpt("abc\u00e9def", 5), "abc\u00e9\u2026");
}

}  // namespace
