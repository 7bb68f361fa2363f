/*
 * Builds pre-tokenizers from JSON settings and cuts a list of text pieces into smaller ones with
 * them. In pre_tokenize, a matcher finds byte ranges in a piece, spans_from_matches fills the gaps
 * between them, apply_behavior decides which spans to drop or join, and emit_ranges turns the rest
 * into new pieces. Pieces that already have an id pass through untouched. The at_start flag
 * survives just on the part that begins at byte 0 of a flagged piece. A Sequence runs its items in
 * order over the same vector, so later items see the cuts made by earlier ones.
 */
#include "internal.h"

#include "base/excerpt.h"

#include <fmt/format.h>
#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>

namespace tokenizer {

base::Result<Pattern> parse_pattern_json(const Json& j);

namespace {

// Byte offsets into one piece, with end exclusive. is_match is the role after inversion, so for an
// inverted split it marks the gaps.
struct Span {
  size_t start, end;
  bool is_match;
};

// Covers the whole text with alternating match/non-match spans.
std::vector<Span> spans_from_matches(const std::vector<std::pair<size_t, size_t>>& matches, size_t len, bool invert) {
  std::vector<Span> out;
  // Empty text gives one empty span, which the consumers skip later.
  if (len == 0) return {{0, 0, false}};
  size_t prev = 0;
  for (auto [s, e] : matches) {
    if (prev != s) out.push_back({prev, s, invert});
    out.push_back({s, e, !invert});
    prev = e;
  }
  if (prev != len) out.push_back({prev, len, invert});
  return out;
}

// Yields one range per matching character, even in a run: "12" tested for digits gives 0-1 and
// 1-2. Joining runs is left to the split behaviour.
template <class Pred>
std::vector<std::pair<size_t, size_t>> char_matches(std::string_view text, Pred pred) {
  std::vector<std::pair<size_t, size_t>> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t s = i;
    if (pred(next_cp(text, i))) out.emplace_back(s, i);
  }
  return out;
}

// The kept [start, end) ranges for one split behaviour.
std::vector<std::pair<size_t, size_t>> apply_behavior(const std::vector<Span>& spans, SplitBehavior b) {
  std::vector<std::pair<size_t, size_t>> acc;
  switch (b) {
    case SplitBehavior::Removed:
      for (const auto& s : spans)
        if (!s.is_match) acc.emplace_back(s.start, s.end);
      break;
    case SplitBehavior::Isolated:
      for (const auto& s : spans) acc.emplace_back(s.start, s.end);
      break;
    // A match joins the span before it unless that span is a match too: "a--b" split on "-" gives
    // "a-", "-", "b". A match at the very start has nothing to join and stands alone.
    case SplitBehavior::MergedWithPrevious: {
      bool prev_match = false;
      for (const auto& s : spans) {
        if (s.is_match && !prev_match && !acc.empty()) acc.back().second = s.end;
        else acc.emplace_back(s.start, s.end);
        prev_match = s.is_match;
      }
      break;
    }
    // Mirror image of the case above, done by walking backwards: "a--b" gives "a", "-", "-b". The
    // ranges are collected last to first, so they must be reversed before returning.
    case SplitBehavior::MergedWithNext: {
      bool prev_match = false;
      for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
        if (it->is_match && !prev_match && !acc.empty()) acc.back().first = it->start;
        else acc.emplace_back(it->start, it->end);
        prev_match = it->is_match;
      }
      std::reverse(acc.begin(), acc.end());
      break;
    }
    // Joins neighbours with the same role, so "a--b" gives "a", "--", "b". prev starts empty, and
    // an empty optional equals neither true nor false, so the first span opens a new range.
    case SplitBehavior::Contiguous: {
      std::optional<bool> prev;
      for (const auto& s : spans) {
        if (prev == s.is_match && !acc.empty()) acc.back().second = s.end;
        else acc.emplace_back(s.start, s.end);
        prev = s.is_match;
      }
      break;
    }
  }
  return acc;
}

// Replaces each piece without an id by the pieces fn returns for it.
template <class Fn>
void split_pieces(std::vector<Piece>& pieces, Fn fn) {
  std::vector<Piece> out;
  out.reserve(pieces.size() * 2);
  for (auto& p : pieces) {
    if (p.id) {
      out.push_back(std::move(p));
      continue;
    }
    fn(p, out);
  }
  pieces = std::move(out);
}

void emit_ranges(const Piece& p, const std::vector<std::pair<size_t, size_t>>& ranges, std::vector<Piece>& out) {
  for (auto [s, e] : ranges) {
    // Zero-length ranges come from empty text or empty matches and must not become empty pieces.
    if (s == e) continue;
    // The flag depends on the offset, not on being the first piece emitted: if " a" loses its
    // leading space, "a" starts at 1 and is no longer at_start.
    out.push_back(Piece{p.text.substr(s, e - s), p.at_start && s == 0, std::nullopt});
  }
}

// The matcher receives a view of the piece's own text and returns byte offsets into it; the
// resulting pieces copy their parts out.
void split_by(std::vector<Piece>& pieces, SplitBehavior b, bool invert,
              const std::function<std::vector<std::pair<size_t, size_t>>(std::string_view)>& matcher) {
  split_pieces(pieces, [&](Piece& p, std::vector<Piece>& out) {
    auto spans = spans_from_matches(matcher(p.text), p.text.size(), invert);
    emit_ranges(p, apply_behavior(spans, b), out);
  });
}

// Compiled once on first use and shared by later calls. The lookahead lets a run of spaces leave
// its last one to the next word: "a  b" is cut into "a", " " and " b".
const Pattern& byte_level_regex() {
  static const Pattern p{
      "", *compile_regex(R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)")};
  return p;
}

// What the reference's \w+|[^\w\s]+ matches (its regex is Rust's, whose \w
// differs from Oniguruma's: joiners count as word characters, superscripts do not).
std::vector<std::pair<size_t, size_t>> whitespace_matches(std::string_view s) {
  std::vector<std::pair<size_t, size_t>> out;
  int prev_kind = 0;  // 0 whitespace, 1 word, 2 other
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    char32_t c = next_cp(s, i);
    int kind = is_word_char(c) ? 1 : is_whitespace(c) ? 0 : 2;
    // Equal non-zero kinds mean that the previous character already opened a range, so out cannot
    // be empty here. Whitespace resets prev_kind to 0, which keeps two words from being joined
    // across it.
    if (kind != 0 && kind == prev_kind) out.back().second = i;
    else if (kind != 0) out.emplace_back(start, i);
    prev_kind = kind;
  }
  return out;
}

// A missing key takes the fallback, but a present value that is not a string, null included, is an
// error, stricter than get_bool.
base::Result<SplitBehavior> parse_behavior(const Json& j, const char* key, SplitBehavior fallback) {
  auto it = j.find(key);
  if (it == j.end()) return fallback;
  if (!it->is_string()) return base::Error(fmt::format("\"{}\" must be a string", key));
  const auto& s = it->get_ref<const std::string&>();
  if (s == "Removed") return SplitBehavior::Removed;
  if (s == "Isolated") return SplitBehavior::Isolated;
  if (s == "MergedWithPrevious") return SplitBehavior::MergedWithPrevious;
  if (s == "MergedWithNext") return SplitBehavior::MergedWithNext;
  if (s == "Contiguous") return SplitBehavior::Contiguous;
  return base::Error(fmt::format("unknown split behavior \"{}\"", base::excerpt(s)));
}

bool get_bool(const Json& j, const char* key, bool fallback) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

}  // namespace

// Picks the alternative from "type" and checks its settings, so that pre_tokenize can use them
// without checking again. Nested failures carry the item's index in their context.
base::Result<PreTokenizer> parse_pre_tokenizer(const Json& j) {
  if (!j.is_object()) return base::Error("pre_tokenizer must be an object");
  auto t = j.find("type");
  if (t == j.end() || !t->is_string()) return base::Error("pre_tokenizer: missing string field \"type\"");
  const auto& type = t->get_ref<const std::string&>();
  if (type == "ByteLevel") return PreTokenizer{PreByteLevel{get_bool(j, "add_prefix_space", true), get_bool(j, "use_regex", true)}};
  if (type == "Split") {
    auto it = j.find("pattern");
    if (it == j.end()) return base::Error("Split: missing \"pattern\"");
    auto p = TRY(parse_pattern_json(*it).context("Split"));
    auto b = TRY(parse_behavior(j, "behavior", SplitBehavior::Isolated).context("Split"));
    return PreTokenizer{PreSplit{std::move(p), b, get_bool(j, "invert", false)}};
  }
  if (type == "Metaspace") {
    PreMetaspace m;
    if (auto it = j.find("replacement"); it != j.end() && it->is_string()) m.replacement = it->get<std::string>();
    // Runs before next_cp decodes the string, and covers the default replacement as well when the
    // field is absent.
    if (!valid_utf8(m.replacement)) return base::Error("Metaspace: replacement is not UTF-8");
    {
      size_t i = 0;
      // Decoding one code point must consume the whole string; if i stops short of the end, there
      // is more than one character.
      if (m.replacement.empty() || (next_cp(m.replacement, i), i != m.replacement.size()))
        return base::Error("Metaspace: replacement must be one character");
    }
    if (auto it = j.find("prepend_scheme"); it != j.end() && it->is_string()) {
      const auto& s = it->get_ref<const std::string&>();
      if (s == "always") m.scheme = PrependScheme::Always;
      else if (s == "first") m.scheme = PrependScheme::First;
      else if (s == "never") m.scheme = PrependScheme::Never;
      else return base::Error(fmt::format("Metaspace: unknown prepend_scheme \"{}\"", base::excerpt(s)));
    } else {
      // Without a string in prepend_scheme, the boolean add_prefix_space decides between always
      // and never. When both are present, prepend_scheme wins.
      m.scheme = get_bool(j, "add_prefix_space", true) ? PrependScheme::Always : PrependScheme::Never;
    }
    m.split = get_bool(j, "split", true);
    return PreTokenizer{m};
  }
  if (type == "Whitespace") return PreTokenizer{PreWhitespace{}};
  if (type == "WhitespaceSplit") return PreTokenizer{PreWhitespaceSplit{}};
  if (type == "Punctuation") return PreTokenizer{PrePunctuation{TRY(parse_behavior(j, "behavior", SplitBehavior::Isolated))}};
  if (type == "Digits") return PreTokenizer{PreDigits{get_bool(j, "individual_digits", false)}};
  if (type == "BertPreTokenizer") return PreTokenizer{PreBert{}};
  if (type == "CharDelimiterSplit") {
    auto it = j.find("delimiter");
    if (it == j.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
      return base::Error("CharDelimiterSplit: missing \"delimiter\"");
    const auto& s = it->get_ref<const std::string&>();
    if (!valid_utf8(s)) return base::Error("CharDelimiterSplit: delimiter is not UTF-8");
    size_t i = 0;
    // Takes the first code point of the string as the delimiter; the empty check above guarantees
    // that there is one.
    return PreTokenizer{PreCharDelimiter{next_cp(s, i)}};
  }
  if (type == "Sequence") {
    auto it = j.find("pretokenizers");
    if (it == j.end() || !it->is_array()) return base::Error("Sequence: missing array \"pretokenizers\"");
    PreSequence seq;
    for (size_t k = 0; k < it->size(); ++k)
      seq.items.push_back(TRY(parse_pre_tokenizer((*it)[k]).context(fmt::format("pretokenizers[{}]", k))));
    return PreTokenizer{std::move(seq)};
  }
  return base::Error(fmt::format("unsupported pre_tokenizer type \"{}\"", base::excerpt(type)));
}

// Rewrites pieces in place. Splits are computed from each piece's text alone, so no match reaches
// across a boundary left by an earlier step.
void pre_tokenize(const PreTokenizer& pt, std::vector<Piece>& pieces) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, PreByteLevel>) {
          const auto& table = byte_to_unicode();
          split_pieces(pieces, [&](Piece& p, std::vector<Piece>& out) {
            // Applies to each piece without an id, not just the first. The space goes in before
            // matching, so the ranges below count it and the first one still starts at 0.
            if (x.add_prefix_space && !p.text.empty() && p.text[0] != ' ') p.text.insert(0, " ");
            std::vector<std::pair<size_t, size_t>> ranges;
            // Matching has to happen on the raw text, because after the byte mapping the regex
            // would no longer see the original spaces and letters.
            if (x.use_regex) ranges = apply_behavior(spans_from_matches(find_matches(byte_level_regex(), p.text), p.text.size(), false), SplitBehavior::Isolated);
            else ranges = {{0, p.text.size()}};
            for (auto [s, e] : ranges) {
              if (s == e) continue;
              Piece q{std::string(), p.at_start && s == 0, std::nullopt};
              q.text.reserve((e - s) * 2);
              // Maps single bytes, so a multi-byte character becomes several table entries. The
              // unsigned cast keeps the index from going negative.
              for (size_t k = s; k < e; ++k) q.text += table[static_cast<unsigned char>(p.text[k])];
              out.push_back(std::move(q));
            }
          });
        } else if constexpr (std::is_same_v<T, PreSplit>) {
          split_by(pieces, x.behavior, x.invert, [&](std::string_view s) { return find_matches(x.pattern, s); });
        } else if constexpr (std::is_same_v<T, PreMetaspace>) {
          Pattern space{" ", nullptr}, rep{x.replacement, nullptr};
          split_pieces(pieces, [&](Piece& p, std::vector<Piece>& out) {
            // Spaces are replaced first so that text beginning with a space already starts with
            // the replacement and does not get a second one.
            p.text = *replace_all(space, p.text, x.replacement);
            bool starts = p.text.compare(0, x.replacement.size(), x.replacement) == 0;
            if (!p.text.empty() && !starts &&
                (x.scheme == PrependScheme::Always || (x.scheme == PrependScheme::First && p.at_start)))
              p.text.insert(0, x.replacement);
            // Without splitting, the changed piece moves on whole and keeps its at_start flag.
            if (!x.split) {
              if (!p.text.empty()) out.push_back(std::move(p));
              return;
            }
            auto spans = spans_from_matches(find_matches(rep, p.text), p.text.size(), false);
            // Each replacement mark opens the word after it: with "_" as the replacement, " hi
            // you" becomes "_hi_you" and then "_hi" and "_you".
            emit_ranges(p, apply_behavior(spans, SplitBehavior::MergedWithNext), out);
          });
        } else if constexpr (std::is_same_v<T, PreWhitespace>) {
          // The matches are the parts to keep, so invert turns the gaps between them into matches,
          // which Removed then drops.
          split_by(pieces, SplitBehavior::Removed, true, [](std::string_view s) { return whitespace_matches(s); });
        } else if constexpr (std::is_same_v<T, PreWhitespaceSplit>) {
          split_by(pieces, SplitBehavior::Removed, false, [](std::string_view s) { return char_matches(s, is_whitespace); });
        } else if constexpr (std::is_same_v<T, PrePunctuation>) {
          split_by(pieces, x.behavior, false, [](std::string_view s) { return char_matches(s, is_punctuation); });
        } else if constexpr (std::is_same_v<T, PreDigits>) {
          // Digits are matched one by one, so "a12" gives "a", "1", "2" when isolated and "a",
          // "12" when contiguous.
          split_by(pieces, x.individual ? SplitBehavior::Isolated : SplitBehavior::Contiguous, false,
                   [](std::string_view s) { return char_matches(s, is_numeric); });
        } else if constexpr (std::is_same_v<T, PreBert>) {
          // Two passes over the same vector: whitespace is dropped first, then punctuation is cut
          // out but kept. "hi, you" becomes "hi," and "you", then "hi", "," and "you".
          split_by(pieces, SplitBehavior::Removed, false, [](std::string_view s) { return char_matches(s, is_whitespace); });
          split_by(pieces, SplitBehavior::Isolated, false, [](std::string_view s) { return char_matches(s, is_punctuation); });
        } else if constexpr (std::is_same_v<T, PreCharDelimiter>) {
          char32_t d = x.delimiter;
          split_by(pieces, SplitBehavior::Removed, false, [d](std::string_view s) { return char_matches(s, [d](char32_t c) { return c == d; }); });
        } else {
          for (const auto& item : x.items) pre_tokenize(item, pieces);
        }
      },
      pt.v);
}

}  // namespace tokenizer
