#include "core/text.h"

#include <algorithm>

#include "base/utf8.h"

namespace fw::text {

bool is_white_space(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

template <class Pred>
std::string_view trim_start_if(std::string_view s, Pred pred) {
  std::size_t i = 0;
  while (i < s.size()) {
    const base::Utf8Char d = base::decode_utf8(s, i);
    if (!d.valid || !pred(d.code)) break;
    i += d.len;
  }
  return s.substr(i);
}

template <class Pred>
std::string_view trim_end_if(std::string_view s, Pred pred) {
  std::size_t e = s.size();
  while (e > 0) {
    const base::Utf8Char d = base::decode_utf8_before(s, e);
    if (!d.valid || !pred(d.code)) break;
    e -= d.len;
  }
  return s.substr(0, e);
}

auto one_of(std::u32string_view chars) {
  return [chars](char32_t c) { return chars.find(c) != std::u32string_view::npos; };
}

}  // namespace

std::string_view trim_start(std::string_view s) { return trim_start_if(s, is_white_space); }
std::string_view trim_end(std::string_view s) { return trim_end_if(s, is_white_space); }
std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string_view trim_chars(std::string_view s, std::u32string_view chars) {
  return trim_end_if(trim_start_if(s, one_of(chars)), one_of(chars));
}
std::string_view trim_end_chars(std::string_view s, std::u32string_view chars) {
  return trim_end_if(s, one_of(chars));
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < s.size()) {
    const base::Utf8Char d = base::decode_utf8(s, i);
    const bool ws = d.valid && is_white_space(d.code);
    if (ws && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!ws && start == std::string_view::npos) {
      start = i;
    }
    i += d.len;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string join_words(std::string_view s) {
  std::string out;
  for (std::string_view w : words(s)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      break;
    }
    std::size_t end = nl;
    if (end > start && s[end - 1] == '\r') --end;
    out.push_back(s.substr(start, end - start));
    start = nl + 1;
  }
  return out;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += base::decode_utf8(s, i).len) ++n;
  return n;
}

std::string_view take_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (; i < s.size() && n > 0; --n) i += base::decode_utf8(s, i).len;
  return s.substr(0, i);
}

std::string ellipsize(std::string_view s, std::size_t max_chars) {
  if (char_count(s) < max_chars) return std::string(s);
  std::string out(take_chars(s, max_chars == 0 ? 0 : max_chars - 1));
  out += "\u2026";
  return out;
}

}  // namespace fw::text
