// UTF-8 text helpers: Unicode white space, trimming, words, lines, and
// counting in Unicode scalar values.
//
// Bytes that are not part of a well-formed UTF-8 sequence are treated as
// single units that are neither white space nor any listed character; they
// are kept as they are, never split off a sequence or replaced.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace fw::text {

// The Unicode White_Space property (the 25 code points of PropList.txt).
bool is_white_space(char32_t c);

std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Removes, repeatedly, any of `chars` from both ends / from the end.
std::string_view trim_chars(std::string_view s, std::u32string_view chars);
std::string_view trim_end_chars(std::string_view s, std::u32string_view chars);

// The white-space-separated words, without empty ones.
std::vector<std::string_view> words(std::string_view s);
// The words joined by single spaces: runs of white space become one space,
// and white space at both ends goes.
std::string join_words(std::string_view s);

// Lines separated by "\n"; a "\r" before the "\n" belongs to the separator.
// A final "\n" ends the last line instead of starting an empty one.
std::vector<std::string_view> lines(std::string_view s);

// Length in Unicode scalar values.
std::size_t char_count(std::string_view s);
// The first n scalar values (all of s when it is shorter).
std::string_view take_chars(std::string_view s, std::size_t n);

// The first max_chars - 1 scalar values followed by "…" when s has
// max_chars or more; otherwise s unchanged.
std::string ellipsize(std::string_view s, std::size_t max_chars);

}  // namespace fw::text
