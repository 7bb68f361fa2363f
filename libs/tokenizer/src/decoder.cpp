// Decoders (token strings back to text) and post-processors (special tokens
// around an encoded sequence).
#include "internal.h"

#include "base/excerpt.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tokenizer {

namespace {

bool get_bool(const Json& j, const char* key, bool fallback) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

base::Result<std::string> get_string(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return base::Error(fmt::format("missing string field \"{}\"", key));
  return it->get<std::string>();
}

base::Result<char32_t> get_char(const Json& j, const char* key, char32_t fallback) {
  auto it = j.find(key);
  if (it == j.end()) return fallback;
  if (!it->is_string()) return base::Error(fmt::format("\"{}\" must be a string", key));
  const auto& s = it->get_ref<const std::string&>();
  size_t i = 0;
  if (s.empty() || !valid_utf8(s) || (next_cp(s, i), i != s.size()))
    return base::Error(fmt::format("\"{}\" must be one character", key));
  i = 0;
  return next_cp(s, i);
}

std::string replace_str(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  size_t prev = 0, pos;
  while ((pos = s.find(from, prev)) != std::string_view::npos) {
    out.append(s.substr(prev, pos - prev));
    out.append(to);
    prev = pos + from.size();
  }
  out.append(s.substr(prev));
  return out;
}

std::string wordpiece_cleanup(std::string s) {
  static const std::pair<const char*, const char*> kRules[] = {
      {" .", "."}, {" ?", "?"}, {" !", "!"}, {" ,", ","}, {" ' ", "'"}, {" n't", "n't"},
      {" 'm", "'m"}, {" do not", " don't"}, {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"}};
  for (auto [from, to] : kRules) s = replace_str(s, from, to);
  return s;
}

// "<0xAB>" -> the byte, as the reference parses it.
std::optional<uint8_t> byte_token(std::string_view t) {
  if (t.size() != 6 || t.substr(0, 3) != "<0x" || t[5] != '>') return std::nullopt;
  int v = 0;
  for (char c : t.substr(3, 2)) {
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + d;
  }
  return static_cast<uint8_t>(v);
}

}  // namespace

base::Result<Decoder> parse_decoder(const Json& j) {
  if (!j.is_object()) return base::Error("decoder must be an object");
  auto type = TRY(get_string(j, "type"));
  if (type == "ByteLevel") return Decoder{DecByteLevel{}};
  if (type == "Metaspace") {
    DecMetaspace d;
    d.replacement = TRY(get_char(j, "replacement", U'\u2581').context("Metaspace"));
    if (auto it = j.find("prepend_scheme"); it != j.end() && it->is_string()) d.prepend = it->get<std::string>() != "never";
    else d.prepend = get_bool(j, "add_prefix_space", true);
    return Decoder{d};
  }
  if (type == "ByteFallback") return Decoder{DecByteFallback{}};
  if (type == "Fuse") return Decoder{DecFuse{}};
  if (type == "Strip") {
    DecStrip d;
    d.content = TRY(get_char(j, "content", U' ').context("Strip"));
    auto num = [&](const char* k) -> size_t {
      auto it = j.find(k);
      return it != j.end() && it->is_number_unsigned() ? it->get<size_t>() : 0;
    };
    d.start = num("start");
    d.stop = num("stop");
    return Decoder{d};
  }
  if (type == "Replace") {
    auto it = j.find("pattern");
    if (it == j.end()) return base::Error("Replace: missing \"pattern\"");
    auto p = TRY(parse_pattern_json(*it).context("Replace"));
    return Decoder{DecReplace{std::move(p), TRY(get_string(j, "content").context("Replace"))}};
  }
  if (type == "BPEDecoder") {
    DecBpe d;
    if (auto it = j.find("suffix"); it != j.end() && it->is_string()) d.suffix = it->get<std::string>();
    return Decoder{d};
  }
  if (type == "WordPiece") {
    DecWordPiece d;
    if (auto it = j.find("prefix"); it != j.end() && it->is_string()) d.prefix = it->get<std::string>();
    d.cleanup = get_bool(j, "cleanup", true);
    return Decoder{d};
  }
  if (type == "CTC") {
    DecCtc d;
    if (auto it = j.find("pad_token"); it != j.end() && it->is_string()) d.pad_token = it->get<std::string>();
    if (auto it = j.find("word_delimiter_token"); it != j.end() && it->is_string()) d.word_delimiter = it->get<std::string>();
    d.cleanup = get_bool(j, "cleanup", true);
    return Decoder{d};
  }
  if (type == "Sequence") {
    auto it = j.find("decoders");
    if (it == j.end() || !it->is_array()) return base::Error("Sequence: missing array \"decoders\"");
    DecSequence seq;
    for (size_t k = 0; k < it->size(); ++k)
      seq.items.push_back(TRY(parse_decoder((*it)[k]).context(fmt::format("decoders[{}]", k))));
    return Decoder{std::move(seq)};
  }
  return base::Error(fmt::format("unsupported decoder type \"{}\"", base::excerpt(type)));
}

bool decode_chain(const Decoder& d, std::vector<std::string>& tokens, size_t max_bytes) {
  bool within = true;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, DecByteLevel>) {
          std::string bytes;
          for (const auto& t : tokens) {
            size_t start = bytes.size();
            bool all = true;
            size_t i = 0;
            while (i < t.size()) {
              int b = unicode_to_byte(next_cp(t, i));
              if (b < 0) {
                all = false;
                break;
              }
              bytes.push_back(static_cast<char>(b));
            }
            if (!all) {
              bytes.resize(start);
              bytes.append(t);
            }
          }
          tokens.assign(1, utf8_lossy(bytes));
        } else if constexpr (std::is_same_v<T, DecMetaspace>) {
          for (size_t k = 0; k < tokens.size(); ++k) {
            std::string out;
            size_t i = 0;
            const auto& t = tokens[k];
            while (i < t.size()) {
              size_t s = i;
              char32_t c = next_cp(t, i);
              if (c == x.replacement) {
                if (!(k == 0 && x.prepend)) out.push_back(' ');
              } else {
                out.append(t, s, i - s);
              }
            }
            tokens[k] = std::move(out);
          }
        } else if constexpr (std::is_same_v<T, DecByteFallback>) {
          std::vector<std::string> out;
          std::string pending;
          auto flush = [&] {
            if (pending.empty()) return;
            if (valid_utf8(pending)) out.push_back(pending);
            else
              for (size_t k = 0; k < pending.size(); ++k) out.emplace_back("\xEF\xBF\xBD");
            pending.clear();
          };
          for (auto& t : tokens) {
            if (auto b = byte_token(t)) {
              pending.push_back(static_cast<char>(*b));
            } else {
              flush();
              out.push_back(std::move(t));
            }
          }
          flush();
          tokens = std::move(out);
        } else if constexpr (std::is_same_v<T, DecFuse>) {
          std::string all;
          for (const auto& t : tokens) all += t;
          tokens.assign(1, std::move(all));
        } else if constexpr (std::is_same_v<T, DecStrip>) {
          for (auto& t : tokens) {
            std::vector<std::pair<size_t, char32_t>> chars;  // (byte offset, code point)
            size_t i = 0;
            while (i < t.size()) {
              size_t s = i;
              chars.emplace_back(s, next_cp(t, i));
            }
            size_t start_cut = 0, stop_cut = chars.size();
            for (size_t k = 0; k < std::min(x.start, chars.size()) && chars[k].second == x.content; ++k) start_cut = k + 1;
            for (size_t k = 0; k < std::min(x.stop, chars.size()) && chars[chars.size() - 1 - k].second == x.content; ++k)
              stop_cut = chars.size() - 1 - k;
            if (start_cut >= stop_cut) {
              t.clear();
              continue;
            }
            size_t b0 = chars[start_cut].first, b1 = stop_cut < chars.size() ? chars[stop_cut].first : t.size();
            t = t.substr(b0, b1 - b0);
          }
        } else if constexpr (std::is_same_v<T, DecReplace>) {
          size_t total = 0;
          for (const auto& t : tokens) total += t.size();
          for (auto& t : tokens) {
            auto replaced = total <= max_bytes ? replace_all(x.pattern, t, x.content, max_bytes - (total - t.size()))
                                               : std::nullopt;
            if (!replaced) {
              within = false;
              break;
            }
            total = total - t.size() + replaced->size();
            t = std::move(*replaced);
          }
        } else if constexpr (std::is_same_v<T, DecBpe>) {
          for (size_t k = 0; k < tokens.size(); ++k)
            tokens[k] = replace_str(tokens[k], x.suffix, k + 1 == tokens.size() ? "" : " ");
        } else if constexpr (std::is_same_v<T, DecWordPiece>) {
          for (size_t k = 0; k < tokens.size(); ++k) {
            auto& t = tokens[k];
            if (k != 0) {
              if (!x.prefix.empty() && t.compare(0, x.prefix.size(), x.prefix) == 0) t.erase(0, x.prefix.size());
              else t.insert(0, " ");
            }
            if (x.cleanup) t = wordpiece_cleanup(std::move(t));
          }
        } else if constexpr (std::is_same_v<T, DecCtc>) {
          std::vector<std::string> out;
          for (size_t k = 0; k < tokens.size(); ++k) {
            if (k > 0 && tokens[k] == tokens[k - 1]) continue;
            std::string r = replace_str(tokens[k], x.pad_token, "");
            if (x.cleanup) r = replace_str(wordpiece_cleanup(std::move(r)), x.word_delimiter, " ");
            if (!r.empty()) out.push_back(std::move(r));
          }
          tokens = std::move(out);
        } else {
          for (const auto& item : x.items)
            if (!(within = decode_chain(item, tokens, max_bytes))) break;
        }
      },
      d.v);
  if (!within) return false;
  size_t total = 0;
  for (const auto& t : tokens) total += t.size();
  return total <= max_bytes;
}

// post-processors

namespace {

base::Result<std::pair<std::string, uint32_t>> parse_pair(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_array() || it->size() != 2 || !(*it)[0].is_string() || !(*it)[1].is_number_unsigned())
    return base::Error(fmt::format("\"{}\" must be [token, id]", key));
  return std::make_pair((*it)[0].get<std::string>(), (*it)[1].get<uint32_t>());
}

}  // namespace

base::Result<PostProcessor> parse_post_processor(const Json& j) {
  if (!j.is_object()) return base::Error("post_processor must be an object");
  auto type = TRY(get_string(j, "type"));
  if (type == "ByteLevel") return PostProcessor{PostNoop{}};
  if (type == "RobertaProcessing" || type == "BertProcessing") {
    auto sep = TRY(parse_pair(j, "sep").context(type));
    auto cls = TRY(parse_pair(j, "cls").context(type));
    return PostProcessor{PostWrap{cls.first, cls.second, sep.first, sep.second}};
  }
  if (type == "TemplateProcessing") {
    PostTemplate t;
    auto st = j.find("special_tokens");
    if (st == j.end() || !st->is_object()) return base::Error("TemplateProcessing: missing object \"special_tokens\"");
    for (auto e = st->begin(); e != st->end(); ++e) {
      const Json& v = e.value();
      auto ids = v.find("ids");
      auto toks = v.find("tokens");
      if (!v.is_object() || ids == v.end() || !ids->is_array() || toks == v.end() || !toks->is_array() || ids->size() != toks->size())
        return base::Error(fmt::format("TemplateProcessing: special token {:?} needs \"ids\" and \"tokens\" of equal length", base::excerpt(e.key())));
      auto& out_ids = t.special_ids[e.key()];
      auto& out_toks = t.special_tokens[e.key()];
      for (size_t k = 0; k < ids->size(); ++k) {
        if (!(*ids)[k].is_number_unsigned() || !(*toks)[k].is_string())
          return base::Error(fmt::format("TemplateProcessing: special token {:?} has a bad entry", base::excerpt(e.key())));
        out_ids.push_back((*ids)[k].get<uint32_t>());
        out_toks.push_back((*toks)[k].get<std::string>());
      }
    }
    auto single = j.find("single");
    if (single == j.end() || !single->is_array()) return base::Error("TemplateProcessing: missing array \"single\"");
    for (const auto& item : *single) {
      if (auto s = item.find("SpecialToken"); item.is_object() && s != item.end()) {
        auto id = TRY(get_string(*s, "id").context("TemplateProcessing"));
        if (!t.special_ids.count(id))
          return base::Error(fmt::format("TemplateProcessing: {:?} is not in \"special_tokens\"", base::excerpt(id)));
        t.single.push_back({false, id});
      } else if (item.is_object() && item.contains("Sequence")) {
        t.single.push_back({true, ""});
      } else {
        return base::Error("TemplateProcessing: template items must be SpecialToken or Sequence");
      }
    }
    return PostProcessor{std::move(t)};
  }
  if (type == "Sequence") {
    auto it = j.find("processors");
    if (it == j.end() || !it->is_array()) return base::Error("Sequence: missing array \"processors\"");
    PostSequence seq;
    for (size_t k = 0; k < it->size(); ++k)
      seq.items.push_back(TRY(parse_post_processor((*it)[k]).context(fmt::format("processors[{}]", k))));
    return PostProcessor{std::move(seq)};
  }
  return base::Error(fmt::format("unsupported post_processor type \"{}\"", base::excerpt(type)));
}

void post_process(const PostProcessor& p, Tokenizer::Encoding& enc) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, PostTemplate>) {
          Tokenizer::Encoding out;
          for (const auto& item : x.single) {
            if (item.is_sequence) {
              out.ids.insert(out.ids.end(), enc.ids.begin(), enc.ids.end());
              out.tokens.insert(out.tokens.end(), enc.tokens.begin(), enc.tokens.end());
            } else {
              const auto& ids = x.special_ids.at(item.special);
              const auto& toks = x.special_tokens.at(item.special);
              out.ids.insert(out.ids.end(), ids.begin(), ids.end());
              out.tokens.insert(out.tokens.end(), toks.begin(), toks.end());
            }
          }
          enc = std::move(out);
        } else if constexpr (std::is_same_v<T, PostWrap>) {
          enc.ids.insert(enc.ids.begin(), x.cls_id);
          enc.tokens.insert(enc.tokens.begin(), x.cls);
          enc.ids.push_back(x.sep_id);
          enc.tokens.push_back(x.sep);
        } else if constexpr (std::is_same_v<T, PostNoop>) {
        } else {
          for (const auto& item : x.items) post_process(item, enc);
        }
      },
      p.v);
}

}  // namespace tokenizer
