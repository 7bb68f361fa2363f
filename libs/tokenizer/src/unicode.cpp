#include "internal.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace tokenizer {

namespace {
struct CodeRange {
  char32_t first, last;
};
#include "unicode_tables.inc"

template <size_t N>
bool in_ranges(const CodeRange (&table)[N], char32_t c) {
  auto it = std::upper_bound(std::begin(table), std::end(table), c, [](char32_t v, const CodeRange& r) { return v < r.first; });
  return it != std::begin(table) && c <= (it - 1)->last;
}
}  // namespace

bool is_punctuation(char32_t c) { return in_ranges(kRefPunctuation, c); }
bool bert_removes(char32_t c) { return in_ranges(kRefBertRemoved, c); }
bool bert_space(char32_t c) { return in_ranges(kRefBertSpace, c); }
bool bert_nonspacing_mark(char32_t c) { return in_ranges(kRefBertNonspacingMark, c); }
bool combining_mark(char32_t c) { return in_ranges(kRefCombiningMark, c); }

template <size_t N>
std::string class_contents(const CodeRange (&table)[N]) {
  std::string out;
  for (const auto& r : table) {
    out += fmt::format("\\x{{{:X}}}", static_cast<uint32_t>(r.first));
    if (r.last != r.first) out += fmt::format("-\\x{{{:X}}}", static_cast<uint32_t>(r.last));
  }
  return out;
}

const std::string& ref_letter_class() {
  static const std::string s = class_contents(kRefRegexLetter);
  return s;
}

const std::string& ref_number_class() {
  static const std::string s = class_contents(kRefRegexNumber);
  return s;
}

const std::string& ref_digit_class() {
  static const std::string s = class_contents(kRefRegexDigit);
  return s;
}

const std::string& ref_word_class() {
  static const std::string s = class_contents(kRefRegexWord);
  return s;
}

const char* ref_lowercase(char32_t c) {
  auto it = std::lower_bound(std::begin(kRefLowercase), std::end(kRefLowercase), c,
                             [](const auto& e, char32_t v) { return e.first < v; });
  return it != std::end(kRefLowercase) && it->first == c ? it->second : nullptr;
}

bool unknown_to_normalization(UnicodeForm form, char32_t c) {
  switch (form) {
    case UnicodeForm::NFC: return in_ranges(kRefUnknownNfc, c);
    case UnicodeForm::NFD: return in_ranges(kRefUnknownNfd, c);
    case UnicodeForm::NFKC: return in_ranges(kRefUnknownNfkc, c);
    case UnicodeForm::NFKD: return in_ranges(kRefUnknownNfkd, c);
  }
  return false;
}

bool is_whitespace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_alphabetic(char32_t c) {
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return in_ranges(kRefNumeric, c);
}

bool is_word_char(char32_t c) {
  if (c < 0x80) return c == '_' || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || (c >= '0' && c <= '9');
  return in_ranges(kRefWord, c);
}

bool is_cjk(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

namespace {
struct ByteTable {
  std::array<std::string, 256> to_str;
  std::array<int, 324> from_cp;  // the table's code points are all below 324
  ByteTable() {
    from_cp.fill(-1);
    int n = 0;
    for (int b = 0; b < 256; ++b) {
      bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
      char32_t cp = printable ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + n++);
      append_utf8(to_str[b], cp);
      from_cp[cp] = b;
    }
  }
};
const ByteTable& table() {
  static const ByteTable t;
  return t;
}
}  // namespace

const std::array<std::string, 256>& byte_to_unicode() { return table().to_str; }
int unicode_to_byte(char32_t c) { return c < 324 ? table().from_cp[c] : -1; }

}  // namespace tokenizer
