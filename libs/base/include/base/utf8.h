// UTF-8: decoding one scalar value at a time, encoding, checking, repairing
// and cutting. Well-formed means what Unicode says: no overlong forms, no
// surrogates, nothing past U+10FFFF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

struct Utf8Char {
  char32_t code = 0xFFFD;  // U+FFFD when !valid
  size_t len = 1;          // bytes; 1 for a byte that starts no well-formed sequence
  bool valid = false;
};

namespace detail {
Utf8Char decode_utf8_multibyte(std::string_view s, size_t pos);
}

// The scalar value that starts at byte `pos` (pos < s.size()).
inline Utf8Char decode_utf8(std::string_view s, size_t pos) {
  const auto b = static_cast<unsigned char>(s[pos]);
  if (b < 0x80) return {b, 1, true};  // inline: text is mostly ASCII
  return detail::decode_utf8_multibyte(s, pos);
}
// The scalar value that ends at byte `end` (0 < end <= s.size()).
Utf8Char decode_utf8_before(std::string_view s, size_t end);

void append_utf8(std::string& out, char32_t c);
bool valid_utf8(std::string_view s);
// Every ill-formed stretch becomes U+FFFD, one for each maximal subpart (as
// Rust's String::from_utf8_lossy and the WHATWG decoder do).
std::string utf8_lossy(std::string_view s);
// The largest character boundary at or below `max` (s.size() when max is past it).
size_t utf8_floor(std::string_view s, size_t max);

}  // namespace base
