#include "internal.h"

#include "base/excerpt.h"

#include <oniguruma.h>

#include <fmt/format.h>

namespace tokenizer {

Regex::~Regex() {
  if (re) onig_free(re);
}

namespace {

// Replaces \p{L}, \p{N} (and \pL, \pN), \d and \w, and outside classes \D
// and \W, by the reference's code point sets, so that characters newer than
// the local Unicode data match as they do there. Nothing when the result
// would pass max_bytes (each class is kilobytes long).
std::optional<std::string> with_reference_classes(std::string_view pat, size_t max_bytes) {
  std::string out;
  out.reserve(pat.size());
  int depth = 0;  // character-class nesting
  for (size_t i = 0; i < pat.size(); ++i) {
    if (out.size() > max_bytes) return std::nullopt;
    char c = pat[i];
    if (c == '\\' && i + 1 < pat.size()) {
      const std::string* cls = nullptr;
      size_t len = 0;
      std::string_view rest = pat.substr(i);
      if (rest.starts_with("\\p{L}")) cls = &ref_letter_class(), len = 5;
      else if (rest.starts_with("\\p{N}")) cls = &ref_number_class(), len = 5;
      else if (rest.starts_with("\\pL")) cls = &ref_letter_class(), len = 3;
      else if (rest.starts_with("\\pN")) cls = &ref_number_class(), len = 3;
      else if (rest.starts_with("\\d")) cls = &ref_digit_class(), len = 2;
      else if (rest.starts_with("\\w")) cls = &ref_word_class(), len = 2;
      else if (depth == 0 && rest.starts_with("\\D")) {
        out += "[^" + ref_digit_class() + "]";
        ++i;
        continue;
      } else if (depth == 0 && rest.starts_with("\\W")) {
        out += "[^" + ref_word_class() + "]";
        ++i;
        continue;
      }
      if (cls) {
        out += depth > 0 ? *cls : "[" + *cls + "]";
        i += len - 1;
        continue;
      }
      out += c;
      out += pat[++i];
      continue;
    }
    if (c == '[') ++depth;
    else if (c == ']' && depth > 0) --depth;
    out += c;
  }
  if (out.size() > max_bytes) return std::nullopt;
  return out;
}

}  // namespace

// Real patterns are a few hundred bytes. Oniguruma's time and memory grow
// steeply with the pattern, and spelling out the Unicode classes multiplies
// it, so larger ones are refused before either happens.
constexpr size_t kMaxPatternBytes = size_t{16} << 10;
constexpr size_t kMaxExpandedBytes = size_t{1} << 20;

base::Result<std::shared_ptr<const Regex>> compile_regex(std::string_view original) {
  auto too_large = [&] {
    return base::Error(fmt::format("regex {:?} is too large ({} bytes; at most {} KiB, and {} KiB with its Unicode "
                                   "classes spelled out)",
                                   base::excerpt(original), original.size(), kMaxPatternBytes >> 10,
                                   kMaxExpandedBytes >> 10));
  };
  if (original.size() > kMaxPatternBytes) return too_large();
  const std::optional<std::string> rewritten = with_reference_classes(original, kMaxExpandedBytes);
  if (!rewritten) return too_large();
  std::string_view pattern = *rewritten;
  static const bool initialised = [] {
    OnigEncoding enc = ONIG_ENCODING_UTF8;
    onig_initialize(&enc, 1);
    return true;
  }();
  (void)initialised;
  auto r = std::make_shared<Regex>();
  OnigErrorInfo info;
  auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
  int rc = onig_new(&r->re, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8, OnigDefaultSyntax, &info);
  if (rc != ONIG_NORMAL) {
    OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(buf, rc, &info);
    r->re = nullptr;
    return base::Error(fmt::format("invalid regex {:?}: {}", base::excerpt(original), reinterpret_cast<char*>(buf)));
  }
  return std::shared_ptr<const Regex>(std::move(r));
}

std::vector<std::pair<size_t, size_t>> find_matches(const Pattern& p, std::string_view text) {
  std::vector<std::pair<size_t, size_t>> out;
  if (!p.regex) {
    if (p.literal.empty()) return out;
    size_t pos = 0;
    while ((pos = text.find(p.literal, pos)) != std::string_view::npos) {
      out.emplace_back(pos, pos + p.literal.size());
      pos += p.literal.size();
    }
    return out;
  }
  OnigRegion* region = onig_region_new();
  auto* begin = reinterpret_cast<const OnigUChar*>(text.data());
  auto* end = begin + text.size();
  size_t from = 0;
  std::optional<size_t> last_end;
  while (from <= text.size()) {
    int r = onig_search(p.regex->re, begin, end, begin + from, end, region, ONIG_OPTION_NONE);
    if (r < 0) break;
    auto s = static_cast<size_t>(region->beg[0]), e = static_cast<size_t>(region->end[0]);
    // An empty match right where the last one ended is skipped by stepping one character.
    if (s == e && last_end && *last_end == e) {
      if (from >= text.size()) break;
      size_t i = from;
      next_cp(text, i);
      from = i;
      continue;
    }
    out.emplace_back(s, e);
    from = e;
    last_end = e;
  }
  onig_region_free(region, 1);
  return out;
}

std::optional<std::string> replace_all(const Pattern& p, std::string_view text, std::string_view with,
                                       size_t max_bytes) {
  std::string out;
  size_t prev = 0;
  for (auto [s, e] : find_matches(p, text)) {
    if (out.size() + (s - prev) + with.size() > max_bytes) return std::nullopt;
    out.append(text.substr(prev, s - prev));
    out.append(with);
    prev = e;
  }
  if (out.size() + (text.size() - prev) > max_bytes) return std::nullopt;
  out.append(text.substr(prev));
  return out;
}

}  // namespace tokenizer
