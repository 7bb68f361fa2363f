/*
 * Builds normalizers from JSON settings and rewrites text in place with them under a byte limit.
 * parse_normalizer picks a variant alternative from the "type" field, recursing for Sequence, and
 * normalize later visits that variant and passes the string to the matching step. Character-level
 * steps walk the UTF-8 with next_cp and copy the original bytes of what they leave alone. Patterns
 * and character maps are checked while parsing and fail there with a base::Error, whereas
 * normalize reports through its bool result, after which the text may be partly rewritten.
 */
#include "internal.h"

#include "base/excerpt.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tokenizer {

// SentencePiece's precompiled character map: a darts-clone double array
// whose values index a blob of NUL-terminated replacement strings.
struct NormPrecompiled {
  // Empty units mean that no map was given, and apply_precompiled then leaves the text as it is.
  std::vector<uint32_t> units;
  std::string normalized;

  // Value of the shortest key that prefixes s, if any.
  std::optional<std::string_view> transform(std::string_view s) const {
    if (units.empty()) return std::nullopt;
    // The upper 22 bits are the distance to the children, and bit 9 multiplies it by 256, since (1
    // << 9) >> 6 is a shift of 8. Upper bits holding 3 give 3 with bit 9 clear and 768 with it
    // set.
    auto offset = [](uint32_t u) { return (u >> 10) << ((u & (1u << 9)) >> 6); };
    size_t pos = offset(units[0]);
    for (unsigned char c : s) {
      // Label 0 is the slot where a key's value is stored, so a NUL in the input must not be
      // followed as an ordinary byte.
      if (c == 0) break;
      pos ^= c;
      if (pos >= units.size()) return std::nullopt;
      uint32_t u = units[pos];
      // A slot belongs to this path if its low byte repeats the input byte and bit 31, which marks
      // value units, is clear. Slots of different parents are interleaved in the array, so without
      // this test the walk could slip into another key.
      if ((u & ((1u << 31) | 0xFF)) != c) return std::nullopt;
      pos ^= offset(u);
      if (pos >= units.size()) return std::nullopt;
      // Bit 8 says that a key ends here, and pos now indexes its value. Returning at once makes
      // the shortest key win: with keys "a" and "ab", the input "ab" yields the value of "a".
      if ((u >> 8) & 1) {
        size_t start = units[pos] & 0x7FFFFFFFu;
        if (start >= normalized.size()) return std::nullopt;
        size_t end = normalized.find('\0', start);
        if (end == std::string::npos) end = normalized.size();
        return std::string_view(normalized).substr(start, end - start);
      }
    }
    return std::nullopt;
  }
};

namespace {

// Collects 6 bits per character and emits a byte once 8 are waiting. For "TW" the values 19 and 22
// make 1238 in 12 bits, and 1238 >> 4 is 77, the letter M; the 4 bits left over are dropped at the
// end of input. Padding and line breaks are skipped wherever they occur, and other characters
// outside the alphabet are an error.
base::Result<std::string> base64_decode(std::string_view in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=' || c == '\n' || c == '\r') continue;
    int v = val(c);
    if (v < 0) return base::Error("precompiled_charsmap is not valid base64");
    // High bits shifted out of acc are bytes already emitted, so the unsigned wraparound on long
    // input loses nothing.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// The decoded blob is a 4-byte little-endian trie size, the trie units, then the replacement
// strings. A missing, null or empty map gives an object with no units, not a null pointer, which
// lets normalize dereference the result without a check.
base::Result<std::shared_ptr<const NormPrecompiled>> parse_precompiled(const Json& j) {
  auto p = std::make_shared<NormPrecompiled>();
  auto it = j.find("precompiled_charsmap");
  if (it == j.end() || it->is_null()) return std::shared_ptr<const NormPrecompiled>(p);
  if (!it->is_string()) return base::Error("precompiled_charsmap must be a string");
  auto blob = TRY(base64_decode(it->get_ref<const std::string&>()));
  if (blob.empty()) return std::shared_ptr<const NormPrecompiled>(p);
  if (blob.size() < 4) return base::Error("precompiled_charsmap is truncated");
  // The top byte is widened to uint32_t before the shift because a value of 128 or more shifted by
  // 24 does not fit a signed int.
  uint32_t trie_size = static_cast<uint8_t>(blob[0]) | static_cast<uint8_t>(blob[1]) << 8 |
                       static_cast<uint8_t>(blob[2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(blob[3])) << 24;
  // The size counts bytes and must hold whole 4-byte units. The length check above keeps
  // blob.size() - 4 from wrapping.
  if (trie_size % 4 != 0 || trie_size > blob.size() - 4) return base::Error("precompiled_charsmap: bad trie size");
  p->units.resize(trie_size / 4);
  for (size_t k = 0; k < p->units.size(); ++k) {
    const auto* b = reinterpret_cast<const uint8_t*>(blob.data() + 4 + 4 * k);
    p->units[k] = b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
  }
  p->normalized = blob.substr(4 + trie_size);
  if (!valid_utf8(p->normalized)) return base::Error("precompiled_charsmap: replacement strings are not UTF-8");
  return std::shared_ptr<const NormPrecompiled>(p);
}

// False when the text grows past max_bytes (a replacement string can be long).
bool apply_precompiled(const NormPrecompiled& p, std::string& text, size_t max_bytes) {
  if (p.units.empty() || text.empty()) return true;
  UErrorCode st = U_ZERO_ERROR;
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  std::unique_ptr<icu::BreakIterator> bi(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), st));
  if (U_FAILURE(st)) return true;
  bi->setText(u);
  std::string out;
  out.reserve(text.size());
  int32_t start = bi->first();
  for (int32_t end = bi->next(); end != icu::BreakIterator::DONE; start = end, end = bi->next()) {
    // Tested before each cluster, so the last one can still push out past the limit; the size
    // check at the end of normalize catches that.
    if (out.size() > max_bytes) return false;
    std::string g;
    // The iterator's boundaries are UTF-16 indexes into u, so the cluster is cut from u and not
    // from the UTF-8 text.
    u.tempSubStringBetween(start, end).toUTF8String(g);
    // The limit counts UTF-8 bytes: "e" plus a combining accent is 3 bytes and is tried whole,
    // while two 3-byte characters make 6 and go one by one. A hit replaces the whole cluster, even
    // if the key covered just its first bytes.
    if (g.size() < 6) {
      if (auto n = p.transform(g)) {
        out.append(*n);
        continue;
      }
    }
    size_t i = 0;
    while (i < g.size()) {
      size_t s = i;
      next_cp(g, i);
      std::string_view part(g.data() + s, i - s);
      if (auto n = p.transform(part)) out.append(*n);
      else out.append(part);
    }
  }
  text = std::move(out);
  return true;
}

bool all_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Leaves the text unchanged if ICU reports an error. The Normalizer2 instances are shared and
// owned by ICU, so they must not be deleted.
void icu_normalize(UnicodeForm form, std::string& text) {
  UErrorCode st = U_ZERO_ERROR;
  const icu::Normalizer2* n = nullptr;
  switch (form) {
    case UnicodeForm::NFC: n = icu::Normalizer2::getNFCInstance(st); break;
    case UnicodeForm::NFD: n = icu::Normalizer2::getNFDInstance(st); break;
    case UnicodeForm::NFKC: n = icu::Normalizer2::getNFKCInstance(st); break;
    case UnicodeForm::NFKD: n = icu::Normalizer2::getNFKDInstance(st); break;
  }
  if (U_FAILURE(st)) return;
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  icu::UnicodeString r = n->normalize(u, st);
  if (U_FAILURE(st)) return;
  // toUTF8String appends, so the old content has to go first.
  text.clear();
  r.toUTF8String(text);
}

// Characters the reference's (older) normalization tables do not know stay as
// they are and separate what is normalized around them.
void apply_unicode(UnicodeForm form, std::string& text) {
  // ASCII is unchanged by all four forms, so the common case skips ICU.
  if (all_ascii(text)) return;
  std::string out, segment;
  bool frozen_seen = false;
  size_t i = 0;
  while (i < text.size()) {
    size_t s = i;
    char32_t c = next_cp(text, i);
    if (c >= 0x80 && unknown_to_normalization(form, c)) {
      frozen_seen = true;
      icu_normalize(form, segment);
      out += segment;
      segment.clear();
      out.append(text, s, i - s);
    } else {
      segment.append(text, s, i - s);
    }
  }
  // With nothing to keep apart, segment is just a copy of text, which can be normalized directly.
  if (!frozen_seen) {
    icu_normalize(form, text);
    return;
  }
  icu_normalize(form, segment);
  out += segment;
  text = std::move(out);
}

// Per code point, as the reference lowercases (no context rules).
void apply_lowercase(std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t s = i;
    char32_t c = next_cp(text, i);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    } else if (const char* low = ref_lowercase(c)) {
      out += low;
    } else {
      out.append(text, s, i - s);
    }
  }
  text = std::move(out);
}

template <class Keep>
void filter_chars(std::string& text, Keep keep) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t s = i;
    char32_t c = next_cp(text, i);
    if (keep(c)) out.append(text, s, i - s);
  }
  text = std::move(out);
}

// Trims by code point, since whitespace may take several bytes. For "  ab " with both sides on,
// start becomes 2 and end 4, leaving "ab".
void apply_strip(const NormStrip& n, std::string& text) {
  size_t start = 0, end = text.size();
  if (n.left) {
    size_t i = 0;
    while (i < text.size()) {
      size_t s = i;
      if (!is_whitespace(next_cp(text, i))) {
        start = s;
        break;
      }
      // Moves start past the whitespace just read, so text that is whitespace throughout ends with
      // start at text.size() and becomes empty.
      start = i;
    }
  }
  if (n.right) {
    // Scans forward and remembers where the last non-whitespace character ended, as next_cp reads
    // in that direction. If there is none, end falls back to start and the result is empty.
    size_t i = start, last_non_ws = start;
    while (i < end) {
      char32_t c = next_cp(text, i);
      if (!is_whitespace(c)) last_non_ws = i;
    }
    end = last_non_ws;
  }
  text = text.substr(start, end - start);
}

// The order matters: cleaning, spacing of CJK characters, accent removal, then lowercasing, each
// working on the previous result.
void apply_bert(const NormBert& n, std::string& text) {
  if (n.clean_text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
      size_t s = i;
      char32_t c = next_cp(text, i);
      // Removal is tested before the space rule, so a character that satisfies both disappears
      // instead of becoming a space.
      if (bert_removes(c)) continue;
      if (bert_space(c)) out.push_back(' ');
      else out.append(text, s, i - s);
    }
    text = std::move(out);
  }
  if (n.handle_chinese_chars) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
      size_t s = i;
      char32_t c = next_cp(text, i);
      // Spaces on both sides make the character a word of its own for a later whitespace split:
      // "a中b" becomes "a 中 b".
      if (is_cjk(c)) {
        out.push_back(' ');
        out.append(text, s, i - s);
        out.push_back(' ');
      } else {
        out.append(text, s, i - s);
      }
    }
    text = std::move(out);
  }
  // An unset strip_accents follows lowercase. NFD has to come first, because it splits a
  // precomposed letter into base and mark so that the mark can be filtered out; the text stays
  // decomposed afterwards.
  if (n.strip_accents.value_or(n.lowercase)) {
    apply_unicode(UnicodeForm::NFD, text);
    filter_chars(text, [](char32_t c) { return !bert_nonspacing_mark(c); });
  }
  if (n.lowercase) apply_lowercase(text);
}

// A Pattern holds either a literal with a null regex or an empty literal with a compiled regex.
// "String" is tried first and wins if both are present.
base::Result<Pattern> parse_pattern(const Json& j) {
  if (!j.is_object()) return base::Error("pattern must be an object with \"String\" or \"Regex\"");
  if (auto it = j.find("String"); it != j.end() && it->is_string()) return Pattern{it->get<std::string>(), nullptr};
  if (auto it = j.find("Regex"); it != j.end() && it->is_string()) {
    auto re = TRY(compile_regex(it->get_ref<const std::string&>()));
    return Pattern{"", re};
  }
  return base::Error("pattern must be an object with \"String\" or \"Regex\"");
}

}  // namespace

// Gives the pre-tokenizer parser access to parse_pattern, which has internal linkage.
base::Result<Pattern> parse_pattern_json(const Json& j) { return parse_pattern(j); }

// A value of the wrong type is treated like a missing one and yields the fallback, unlike
// get_string, which reports an error for both.
static bool get_bool(const Json& j, const char* key, bool fallback) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

static base::Result<std::string> get_string(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return base::Error(fmt::format("missing string field \"{}\"", key));
  return it->get<std::string>();
}

base::Result<Normalizer> parse_normalizer(const Json& j) {
  if (!j.is_object()) return base::Error("normalizer must be an object");
  auto type = TRY(get_string(j, "type"));
  if (type == "NFC") return Normalizer{NormUnicode{UnicodeForm::NFC}};
  if (type == "NFD") return Normalizer{NormUnicode{UnicodeForm::NFD}};
  if (type == "NFKC") return Normalizer{NormUnicode{UnicodeForm::NFKC}};
  if (type == "NFKD") return Normalizer{NormUnicode{UnicodeForm::NFKD}};
  if (type == "Lowercase") return Normalizer{NormLowercase{}};
  if (type == "Strip") return Normalizer{NormStrip{get_bool(j, "strip_left", true), get_bool(j, "strip_right", true)}};
  if (type == "StripAccents") return Normalizer{NormStripAccents{}};
  if (type == "ByteLevel") return Normalizer{NormByteLevel{}};
  if (type == "Replace") {
    auto it = j.find("pattern");
    if (it == j.end()) return base::Error("Replace: missing \"pattern\"");
    auto p = TRY(parse_pattern(*it).context("Replace"));
    auto content = TRY(get_string(j, "content").context("Replace"));
    return Normalizer{NormReplace{std::move(p), std::move(content)}};
  }
  if (type == "Prepend") return Normalizer{NormPrepend{TRY(get_string(j, "prepend").context("Prepend"))}};
  if (type == "Append") return Normalizer{NormAppend{TRY(get_string(j, "append").context("Append"))}};
  if (type == "BertNormalizer") {
    NormBert b;
    b.clean_text = get_bool(j, "clean_text", true);
    b.handle_chinese_chars = get_bool(j, "handle_chinese_chars", true);
    b.lowercase = get_bool(j, "lowercase", true);
    // Stays unset when the field is missing or null, so that apply_bert can tell "not given" from
    // false.
    if (auto it = j.find("strip_accents"); it != j.end() && it->is_boolean()) b.strip_accents = it->get<bool>();
    return Normalizer{b};
  }
  if (type == "Precompiled") return Normalizer{TRY(parse_precompiled(j).context("Precompiled"))};
  if (type == "Sequence") {
    auto it = j.find("normalizers");
    if (it == j.end() || !it->is_array()) return base::Error("Sequence: missing array \"normalizers\"");
    NormSequence seq;
    // Items are parsed in array order, which is also the order they run in. The index goes into
    // the error context so that a failure deep in nested sequences can be located.
    for (size_t k = 0; k < it->size(); ++k)
      seq.items.push_back(TRY(parse_normalizer((*it)[k]).context(fmt::format("normalizers[{}]", k))));
    return Normalizer{std::move(seq)};
  }
  return base::Error(fmt::format("unsupported normalizer type \"{}\"", base::excerpt(type)));
}

// Returns false once the text exceeds max_bytes, including when the input was already too long and
// the step changed nothing.
bool normalize(const Normalizer& n, std::string& text, size_t max_bytes) {
  bool within = true;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, NormUnicode>) {
          apply_unicode(x.form, text);
        } else if constexpr (std::is_same_v<T, NormLowercase>) {
          apply_lowercase(text);
        } else if constexpr (std::is_same_v<T, NormStrip>) {
          apply_strip(x, text);
        } else if constexpr (std::is_same_v<T, NormStripAccents>) {
          filter_chars(text, [](char32_t c) { return !combining_mark(c); });
        } else if constexpr (std::is_same_v<T, NormReplace>) {
          auto replaced = replace_all(x.pattern, text, x.content, max_bytes);
          if (replaced) text = std::move(*replaced);
          within = replaced.has_value();
        } else if constexpr (std::is_same_v<T, NormPrepend>) {
          // Empty text stays empty for both Prepend and Append, so no output appears out of
          // nothing.
          if (!text.empty()) text.insert(0, x.prepend);
        } else if constexpr (std::is_same_v<T, NormAppend>) {
          if (!text.empty()) text.append(x.append);
        } else if constexpr (std::is_same_v<T, NormBert>) {
          apply_bert(x, text);
        } else if constexpr (std::is_same_v<T, NormByteLevel>) {
          const auto& table = byte_to_unicode();
          std::string out;
          // Reading bytes as unsigned char keeps those from 0x80 up from becoming negative table
          // indexes.
          for (unsigned char c : text) out += table[c];
          text = std::move(out);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const NormPrecompiled>>) {
          within = apply_precompiled(*x, text, max_bytes);
        } else {
          // The recursive call checks the size after each item, so a growing sequence stops at the
          // first step over the limit. This last branch serves the alternative with items; a new
          // alternative without its own branch would fail to compile here.
          for (const auto& item : x.items)
            if (!(within = normalize(item, text, max_bytes))) break;
        }
      },
      n.v);
  return within && text.size() <= max_bytes;
}

}  // namespace tokenizer
