#include "internal.h"
#include "base/excerpt.h"

#include <fmt/format.h>
#include <fmt/std.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tokenizer {

// added tokens

void TokenTrie::add(std::string_view text, int32_t index) {
  uint32_t node = 0;
  for (unsigned char c : text) {
    uint64_t key = (static_cast<uint64_t>(node) << 8) | c;
    auto it = edges.find(key);
    if (it == edges.end()) {
      auto child = static_cast<uint32_t>(terminal.size());
      terminal.push_back(-1);
      edges.emplace(key, child);
      node = child;
    } else {
      node = it->second;
    }
  }
  if (!text.empty()) {
    first_byte[static_cast<unsigned char>(text[0])] = true;
    terminal[node] = index;
  }
}

std::pair<size_t, int32_t> TokenTrie::longest_at(std::string_view s, size_t pos) const {
  std::pair<size_t, int32_t> best{0, -1};
  if (pos >= s.size() || !first_byte[static_cast<unsigned char>(s[pos])]) return best;
  uint32_t node = 0;
  for (size_t k = pos; k < s.size(); ++k) {
    auto it = edges.find((static_cast<uint64_t>(node) << 8) | static_cast<unsigned char>(s[k]));
    if (it == edges.end()) break;
    node = it->second;
    if (terminal[node] >= 0) best = {k + 1 - pos, terminal[node]};
  }
  return best;
}

namespace {

bool ends_with_word(std::string_view s) {
  return !s.empty() && is_word_char(base::decode_utf8_before(s, s.size()).code);
}

bool starts_with_word(std::string_view s) {
  if (s.empty()) return false;
  size_t i = 0;
  return is_word_char(next_cp(s, i));
}

// Byte offset where the run of whitespace at the end of s begins.
size_t trailing_space_start(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    const base::Utf8Char c = base::decode_utf8_before(s, end);
    if (!is_whitespace(c.code)) break;
    end -= c.len;
  }
  return end;
}

size_t leading_space_len(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t k = i;
    if (!is_whitespace(next_cp(s, k))) break;
    i = k;
  }
  return i;
}

}  // namespace

void split_added_tokens(const AddedVocab& added, const TokenTrie& trie, std::vector<Piece>& pieces) {
  if (trie.terminal.size() <= 1) return;
  std::vector<Piece> out;
  out.reserve(pieces.size());
  for (auto& p : pieces) {
    if (p.id) {
      out.push_back(std::move(p));
      continue;
    }
    const std::string_view s = p.text;
    size_t start_offset = 0, pos = 0;
    bool any = false;
    while (pos < s.size()) {
      auto [len, index] = trie.longest_at(s, pos);
      if (len == 0) {
        ++pos;
        continue;
      }
      size_t start = pos, stop = pos + len;
      pos = stop;  // the matcher resumes after a match even when the match is not used
      const AddedToken& tok = added.tokens[index];
      if (tok.single_word) {
        bool start_space = start == 0 || !ends_with_word(s.substr(0, start));
        bool stop_space = stop == s.size() || !starts_with_word(s.substr(stop));
        if (!start_space || !stop_space) continue;
      }
      if (tok.lstrip) start = std::max(trailing_space_start(s.substr(0, start)), start_offset);
      if (tok.rstrip) stop += leading_space_len(s.substr(stop));
      if (start_offset < start) out.push_back(Piece{std::string(s.substr(start_offset, start - start_offset)), p.at_start && start_offset == 0, std::nullopt});
      out.push_back(Piece{std::string(s.substr(start, stop - start)), false, tok.id});
      start_offset = stop;
      any = true;
    }
    if (!any) {
      out.push_back(std::move(p));
      continue;
    }
    if (start_offset < s.size()) out.push_back(Piece{std::string(s.substr(start_offset)), false, std::nullopt});
  }
  pieces = std::move(out);
}

namespace {

bool get_bool(const Json& j, const char* key, bool fallback) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

base::Result<void> parse_added_tokens(const Json& root, TokenizerData& d) {
  auto it = root.find("added_tokens");
  if (it == root.end() || it->is_null()) return base::ok();
  if (!it->is_array()) return base::Error("\"added_tokens\" must be an array");
  for (size_t k = 0; k < it->size(); ++k) {
    const Json& e = (*it)[k];
    auto ctx = [&](std::string msg) { return base::Error(fmt::format("added_tokens[{}]: {}", k, msg)); };
    if (!e.is_object()) return ctx("must be an object");
    auto c = e.find("content");
    if (c == e.end() || !c->is_string()) return ctx("missing string \"content\"");
    auto id = e.find("id");
    if (id == e.end() || !id->is_number_unsigned() || id->get<uint64_t>() >= (1u << 24)) return ctx("missing or bad \"id\"");
    AddedToken t;
    t.content = c->get<std::string>();
    if (!valid_utf8(t.content)) return ctx("content is not UTF-8");
    if (t.content.empty()) continue;  // the reference ignores empty tokens
    t.id = id->get<uint32_t>();
    t.special = get_bool(e, "special", false);
    t.lstrip = get_bool(e, "lstrip", false);
    t.rstrip = get_bool(e, "rstrip", false);
    t.single_word = get_bool(e, "single_word", false);
    t.normalized = get_bool(e, "normalized", !t.special);
    auto& a = d.added;
    const auto prev = a.by_content.find(t.content);
    // Ids and contents pair one to one: decoding and lookups go both ways.
    if (auto taken = a.by_id.find(t.id);
        taken != a.by_id.end() && (prev == a.by_content.end() || prev->second != t.id))
      return ctx(fmt::format("id {} is already the id of {:?}", t.id, base::excerpt(a.tokens[taken->second].content)));
    if (prev != a.by_content.end()) {
      // A repeated content replaces the earlier entry.
      size_t idx = a.by_id.at(prev->second);
      a.by_id.erase(prev->second);
      a.tokens[idx] = t;
      a.by_id[t.id] = idx;
      prev->second = t.id;
      continue;
    }
    a.by_content.emplace(t.content, t.id);
    a.by_id[t.id] = a.tokens.size();
    a.tokens.push_back(std::move(t));
  }
  auto& a = d.added;
  size_t content_bytes = 0;  // one growth bound for all of them together
  for (const auto& t : a.tokens) content_bytes += t.content.size();
  size_t budget = growth_limit(content_bytes);
  for (size_t k = 0; k < a.tokens.size(); ++k) {
    const AddedToken& t = a.tokens[k];
    if (!t.normalized) {
      a.raw_trie.add(t.content, static_cast<int32_t>(k));
    } else {
      std::string n = t.content;
      if (d.normalizer && !normalize(*d.normalizer, n, budget))
        return base::Error(fmt::format("added_tokens[{}]: the normalizer grows the contents beyond {} times their size",
                                       k, kGrowthFactor));
      budget -= n.size();
      a.normalized_trie.add(n, static_cast<int32_t>(k));
    }
  }
  return base::ok();
}

base::Result<std::shared_ptr<TokenizerData>> parse_root(const Json& root, BigModelParts& parts) {
  if (!root.is_object()) return base::Error("the file is not a JSON object");
  auto d = std::make_shared<TokenizerData>();
  auto section = [&](const char* key) -> const Json* {
    auto it = root.find(key);
    return it == root.end() || it->is_null() ? nullptr : &*it;
  };
  if (auto* j = section("normalizer")) d->normalizer = TRY(parse_normalizer(*j).context("normalizer"));
  if (auto* j = section("pre_tokenizer")) d->pre_tokenizer = TRY(parse_pre_tokenizer(*j).context("pre_tokenizer"));
  auto* mj = section("model");
  if (!mj) return base::Error("missing \"model\"");
  d->model = TRY(parse_model(*mj, &parts).context("model"));
  if (auto* j = section("post_processor")) d->post_processor = TRY(parse_post_processor(*j).context("post_processor"));
  if (auto* j = section("decoder")) d->decoder = TRY(parse_decoder(*j).context("decoder"));
  TRY(parse_added_tokens(root, *d));
  return d;
}

}  // namespace

// public

base::Result<Tokenizer> Tokenizer::from_json(std::string_view json_text) {
  try {
    BigModelParts parts;
    Json root = TRY(parse_json_document(json_text, parts));
    auto d = TRY(parse_root(root, parts));
    return Tokenizer(std::move(d));
  } catch (const std::exception& e) {
    // nlohmann throws on type mismatches we did not foresee; report, never crash.
    return base::Error(fmt::format("malformed tokenizer.json: {}", e.what()));
  }
}

base::Result<Tokenizer> Tokenizer::from_file(const std::filesystem::path& path) {
  // Non-blocking, so that a FIFO fails the regular-file check instead of
  // hanging the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Error(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
  struct stat st {};
  std::string text;
  std::string problem;
  if (::fstat(fd, &st) != 0) {
    problem = fmt::format("cannot read {}: {}", path.string(), std::strerror(errno));
  } else if (!S_ISREG(st.st_mode)) {
    problem = fmt::format("{} is not a regular file", path.string());
  } else {
    text.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        problem = fmt::format("cannot read {}: {}", path.string(), n < 0 ? std::strerror(errno) : "file shrank");
        break;
      }
      done += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  if (!problem.empty()) return base::Error(std::move(problem));
  return from_json(text);
}

namespace {

// The text cut at added tokens, normalized and pre-tokenized: the pieces the
// model turns into ids.
base::Result<std::vector<Piece>> pieces_of(const TokenizerData& d, std::string_view text) {
  if (!valid_utf8(text)) return base::Error("input is not valid UTF-8");
  std::vector<Piece> pieces;
  pieces.push_back(Piece{std::string(text), true, std::nullopt});
  split_added_tokens(d.added, d.added.raw_trie, pieces);
  if (d.normalizer) {
    size_t budget = growth_limit(text.size());  // shared by all pieces
    for (auto& p : pieces) {
      if (p.id) continue;
      if (!normalize(*d.normalizer, p.text, budget))
        return base::Error(
            fmt::format("normalizer: the normalized text grows beyond {} times the input", kGrowthFactor));
      budget -= p.text.size();
    }
  }
  split_added_tokens(d.added, d.added.normalized_trie, pieces);
  if (d.pre_tokenizer) pre_tokenize(*d.pre_tokenizer, pieces);
  return pieces;
}

// The one encoding pipeline. Token names cost a lookup each, so they are
// filled only when asked for (or blank where the post-processor needs slots).
base::Result<Tokenizer::Encoding> encode_text(const Tokenizer& tok, const TokenizerData& d, std::string_view text,
                                              bool add_special_tokens, bool with_tokens) {
  const std::vector<Piece> pieces = TRY(pieces_of(d, text));
  Tokenizer::Encoding enc;
  enc.ids.reserve(text.size() / 3 + 4);
  for (const auto& p : pieces) {
    if (p.id) enc.ids.push_back(*p.id);
    else TRY(tokenize_word(d.model, p.text, enc.ids));
  }
  const bool post = add_special_tokens && d.post_processor;
  if (with_tokens) {
    enc.tokens.reserve(enc.ids.size());
    for (uint32_t id : enc.ids) enc.tokens.push_back(tok.id_to_token(id).value_or(""));
  } else if (post) {
    enc.tokens.resize(enc.ids.size());
  }
  if (post) post_process(*d.post_processor, enc);
  return enc;
}

}  // namespace

base::Result<Tokenizer::Encoding> Tokenizer::encode_full(std::string_view text, bool add_special_tokens) const {
  return encode_text(*this, *d_, text, add_special_tokens, /*with_tokens=*/true);
}

base::Result<std::vector<uint32_t>> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  Encoding enc = TRY(encode_text(*this, *d_, text, add_special_tokens, /*with_tokens=*/false));
  return std::move(enc.ids);
}

base::Result<std::string> Tokenizer::decode(std::span<const uint32_t> ids, bool skip_special_tokens) const {
  const TokenizerData& d = *d_;
  std::vector<std::string> tokens;
  tokens.reserve(ids.size());
  for (uint32_t id : ids) {
    if (auto it = d.added.by_id.find(id); it != d.added.by_id.end()) {
      const AddedToken& t = d.added.tokens[it->second];
      if (skip_special_tokens && t.special) continue;
      tokens.push_back(t.content);
      continue;
    }
    auto t = model_id_to_token(d.model, id);
    if (!t) continue;
    if (skip_special_tokens) {
      // The reference skips by token text: a model token spelled like a special added token is skipped too.
      if (auto c = d.added.by_content.find(*t); c != d.added.by_content.end() && d.added.tokens[d.added.by_id.at(c->second)].special)
        continue;
    }
    tokens.emplace_back(*t);
  }
  if (!d.decoder) {
    std::string out;
    for (size_t k = 0; k < tokens.size(); ++k) {
      if (k) out.push_back(' ');
      out += tokens[k];
    }
    return out;
  }
  size_t token_bytes = 0;
  for (const auto& t : tokens) token_bytes += t.size();
  if (!decode_chain(*d.decoder, tokens, growth_limit(token_bytes)))
    return base::Error(fmt::format("decoder: the decoded text grows beyond {} times the tokens", kGrowthFactor));
  std::string out;
  for (const auto& t : tokens) out += t;
  return out;
}

std::optional<uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  if (auto it = d_->added.by_content.find(token); it != d_->added.by_content.end()) return it->second;
  return model_token_to_id(d_->model, token);
}

std::optional<std::string> Tokenizer::id_to_token(uint32_t id) const {
  if (auto it = d_->added.by_id.find(id); it != d_->added.by_id.end()) return d_->added.tokens[it->second].content;
  if (auto t = model_id_to_token(d_->model, id)) return std::string(*t);
  return std::nullopt;
}

size_t Tokenizer::vocab_size(bool with_added) const {
  size_t n = model_vocab_size(d_->model);
  if (!with_added) return n;
  for (const auto& t : d_->added.tokens)
    if (!model_id_to_token(d_->model, t.id)) ++n;
  return n;
}

bool Tokenizer::is_special(uint32_t id) const {
  auto it = d_->added.by_id.find(id);
  return it != d_->added.by_id.end() && d_->added.tokens[it->second].special;
}

}  // namespace tokenizer
