/*
 * Builds one of four tokenization models from JSON and turns pre-tokens into ids with it.
 * parse_model picks the kind and its parser fills a Vocab or, for Unigram, a piece list with a map
 * and a byte trie; tokenize_word and the lookup functions then dispatch on the variant. Tokenizing
 * appends to the caller's vector and changes nothing in the model but the BPE word cache, which a
 * mutex guards. Vocab and MergeMap probe linearly and are kept at most half full, so a search for
 * an absent key ends at an empty slot. Vocab grows by itself, whereas MergeMap must be sized by
 * init before the first insert.
 */
#include "internal.h"

#include "base/excerpt.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <queue>

namespace tokenizer {

namespace {

// Ids beyond this are refused: the reverse table is a plain vector.
constexpr uint64_t kMaxId = 1u << 24;
// Words at least this long are not cached (as the reference), nor are more than kCacheCap words.
constexpr size_t kCacheMaxWord = 256;
constexpr size_t kCacheCap = 10000;

// Table positions come from the low bits, which in a packed pair hold only the right id. Folding
// the high half down around a multiplication lets the left id influence them as well.
uint64_t mix(uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdull;
  k ^= k >> 33;
  return k;
}

// A value that is null or of another type counts as absent, not as an error.
std::optional<std::string> opt_string(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool get_bool(const Json& j, const char* key, bool fallback) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

base::Result<void> add_to_vocab(Vocab& v, const std::string& token, const Json& id_json) {
  if (!id_json.is_number_integer() && !id_json.is_number_unsigned())
    return base::Error(fmt::format("vocab entry {:?} has a non-integer id", base::excerpt(token)));
  auto id = id_json.get<int64_t>();
  // Accepted ids run from 0 to 16777215. The limit bounds the memory of Vocab::id_key, which has
  // an entry for every id up to the largest.
  if (id < 0 || static_cast<uint64_t>(id) >= kMaxId)
    return base::Error(fmt::format("vocab entry {:?} has id {} out of range", base::excerpt(token), id));
  v.insert(token, static_cast<uint32_t>(id));
  return base::ok();
}

base::Result<Vocab> parse_vocab_object(const Json& j, BigModelParts* parts) {
  // Streamed entries take precedence, because the document then holds only an empty placeholder.
  // The tokens are moved out of parts, so it can supply just one model.
  if (parts && parts->has_vocab) {
    if (!parts->vocab_error.empty()) return base::Error(fmt::format("vocab: {}", parts->vocab_error));
    Vocab v;
    v.reserve(parts->vocab.size());
    for (auto& [token, id] : parts->vocab) {
      if (id < 0 || static_cast<uint64_t>(id) >= kMaxId)
        return base::Error(fmt::format("vocab: entry {:?} has id {} out of range", base::excerpt(token), id));
      v.insert(std::move(token), static_cast<uint32_t>(id));
    }
    parts->vocab.clear();
    return v;
  }
  auto it = j.find("vocab");
  if (it == j.end() || !it->is_object()) return base::Error("missing object \"vocab\"");
  Vocab v;
  v.reserve(it->size());
  for (auto e = it->begin(); e != it->end(); ++e) TRY(add_to_vocab(v, e.key(), e.value()).context("vocab"));
  return v;
}

// BPE

base::Result<std::unique_ptr<BpeModel>> parse_bpe(const Json& j, BigModelParts* parts) {
  auto m = std::make_unique<BpeModel>();
  m->vocab = TRY(parse_vocab_object(j, parts));
  m->unk_token = opt_string(j, "unk_token");
  // An unk_token missing from the vocabulary is accepted here and leaves unk_id unset. bpe_word
  // reports it only when a character really needs it.
  if (m->unk_token) m->unk_id = m->vocab.find(*m->unk_token);
  m->continuing_subword_prefix = opt_string(j, "continuing_subword_prefix");
  m->end_of_word_suffix = opt_string(j, "end_of_word_suffix");
  m->fuse_unk = get_bool(j, "fuse_unk", false);
  m->byte_fallback = get_bool(j, "byte_fallback", false);
  m->ignore_merges = get_bool(j, "ignore_merges", false);
  if (auto d = j.find("dropout"); d != j.end() && d->is_number() && d->get<double>() > 0)
    return base::Error("BPE dropout is not supported");
  for (int b = 0; b < 256; ++b) {
    // The names use two uppercase hex digits, so byte 10 is looked up as "<0x0A>". Bytes without
    // such a token keep has_byte_id false.
    if (auto id = m->vocab.find(fmt::format("<0x{:02X}>", b))) {
      m->byte_ids[b] = *id;
      m->has_byte_id[b] = true;
    }
  }
  size_t prefix_len = m->continuing_subword_prefix ? m->continuing_subword_prefix->size() : 0;
  std::string merged;
  auto mj = j.find("merges");
  bool streamed = parts && parts->has_merges;
  // Returning before init leaves the merge table without slots, a state that MergeMap::find
  // answers with nullptr.
  if (!streamed && mj == j.end()) return m;  // a BPE without merges is valid
  if (!streamed && !mj->is_array()) return base::Error("\"merges\" must be an array");
  if (streamed && !parts->merges_error.empty()) return base::Error(parts->merges_error);
  size_t count = streamed ? parts->merges.size() : mj->size();
  m->merges.init(count);
  // The position in the list is the rank, and bpe_word applies lower ranks first.
  for (size_t rank = 0; rank < count; ++rank) {
    std::string_view a, b;
    if (streamed) {
      const auto& e = parts->merges[rank];
      if (!e.ok) return base::Error(fmt::format("merges[{}]: expected \"a b\" or [\"a\", \"b\"]", rank));
      a = e.a;
      b = e.b;
    } else if (const Json& e = (*mj)[rank]; e.is_string()) {
      std::string_view s = e.get_ref<const std::string&>();
      size_t sp = s.find(' ');
      if (sp == std::string_view::npos || s.find(' ', sp + 1) != std::string_view::npos)
        return base::Error(fmt::format("merges[{}]: {:?} is not two tokens separated by one space", rank, base::excerpt(s)));
      a = s.substr(0, sp);
      b = s.substr(sp + 1);
    } else if (e.is_array() && e.size() == 2 && e[0].is_string() && e[1].is_string()) {
      a = e[0].get_ref<const std::string&>();
      b = e[1].get_ref<const std::string&>();
    } else {  // NOLINT(readability-else-after-return)
      return base::Error(fmt::format("merges[{}]: expected \"a b\" or [\"a\", \"b\"]", rank));
    }
    auto ia = m->vocab.find(a);
    if (!ia) return base::Error(fmt::format("merges[{}]: unknown token {:?}", rank, base::excerpt(a)));
    auto ib = m->vocab.find(b);
    if (!ib) return base::Error(fmt::format("merges[{}]: unknown token {:?}", rank, base::excerpt(b)));
    // This check must come before the substr below, which throws when the offset lies past the
    // end.
    if (b.size() < prefix_len) return base::Error(fmt::format("merges[{}]: {:?} is shorter than the subword prefix", rank, base::excerpt(b)));
    // The right token loses its subword prefix when joined: with prefix "##", "un" and "##able"
    // give "unable". The result must have an id of its own, which is stored with the pair.
    merged.assign(a);
    merged.append(b.substr(prefix_len));
    auto im = m->vocab.find(merged);
    if (!im) return base::Error(fmt::format("merges[{}]: merged token {:?} is not in the vocabulary", rank, base::excerpt(merged)));
    m->merges.insert(*ia, *ib, static_cast<uint32_t>(rank), *im);
  }
  return m;
}

// A node of a doubly linked list kept in a vector. prev and next are indices, with -1 at either
// end, so merging relinks nodes without moving them.
struct Symbol {
  uint32_t id;
  int32_t prev, next;
  uint32_t len;  // bytes; 0 once merged into its left neighbour
};

// A possible merge of the symbol at pos with its right neighbour, as seen when it was queued.
// Candidates are not removed when their symbols change, so new_id is kept to recognise outdated
// ones.
struct MergeCand {
  uint32_t rank, pos, new_id;
  bool operator<(const MergeCand& o) const {  // max-heap: lowest rank, then leftmost
    if (rank != o.rank) return rank > o.rank;
    return pos > o.pos;
  }
};

// Turns each character into symbols, then keeps applying the lowest-ranked merge between
// neighbours until none is left. A merge removes one symbol and queues at most two new candidates,
// so n symbols cost about n log n heap work. out is written only at the end, so an error leaves it
// as it was.
base::Result<void> bpe_word(const BpeModel& m, std::string_view w, std::vector<uint32_t>& out) {
  std::vector<Symbol> syms;
  syms.reserve(w.size());
  auto add = [&](uint32_t id, uint32_t len) {
    int32_t n = static_cast<int32_t>(syms.size());
    syms.push_back({id, n - 1, -1, len});
    if (n > 0) syms[n - 1].next = n;
  };
  // Held back instead of added at once, so that directly following unknown characters can still be
  // fused into it.
  std::optional<std::pair<uint32_t, uint32_t>> unk;  // (id, byte length) waiting to be added
  std::string s;
  size_t i = 0;
  while (i < w.size()) {
    size_t start = i;
    next_cp(w, i);
    bool is_first = start == 0, is_last = i == w.size();
    auto byte_len = static_cast<uint32_t>(i - start);
    s.assign(w.substr(start, i - start));
    // With prefix "##" and suffix "</w>", the word "abc" is looked up as "a", "##b" and "##c</w>".
    // A one-character word gets the suffix but no prefix.
    if (!is_first && m.continuing_subword_prefix) s.insert(0, *m.continuing_subword_prefix);
    if (is_last && m.end_of_word_suffix) s.append(*m.end_of_word_suffix);
    if (auto id = m.vocab.find(s)) {
      // The waiting unknown symbol stands before this character in the text, so it has to be added
      // first.
      if (unk) {
        add(unk->first, unk->second);
        unk.reset();
      }
      add(*id, byte_len);
      continue;
    }
    if (m.byte_fallback) {
      // All or nothing: if even one byte of s has no id, the whole character is treated as
      // unknown. s includes any prefix or suffix added above.
      bool all = true;
      for (unsigned char c : s) all = all && m.has_byte_id[c];
      if (all) {
        for (unsigned char c : s) add(m.byte_ids[c], 1);
        continue;
      }
    }
    // Without an unk_token, a character that gets this far contributes no id.
    if (m.unk_token) {
      if (!m.unk_id) return base::Error(fmt::format("unk token {:?} is not in the vocabulary", base::excerpt(*m.unk_token)));
      // With fuse_unk, three unknown characters in a row become one symbol with their summed
      // length; otherwise each gets its own.
      if (unk && m.fuse_unk) {
        unk->second += byte_len;
      } else {
        if (unk) add(unk->first, unk->second);
        unk = std::make_pair(*m.unk_id, byte_len);
      }
    }
  }
  if (unk) add(unk->first, unk->second);

  std::vector<MergeCand> heap;
  heap.reserve(syms.size());
  // Writing the bound as k + 1 < size also covers an empty list, where size() - 1 would wrap
  // around.
  for (size_t k = 0; k + 1 < syms.size(); ++k)
    if (auto* mg = m.merges.find(syms[k].id, syms[k + 1].id)) heap.push_back({mg->rank, static_cast<uint32_t>(k), mg->id});
  std::make_heap(heap.begin(), heap.end());
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end());
    MergeCand top = heap.back();
    heap.pop_back();
    Symbol& cur = syms[top.pos];
    // The symbol was absorbed by its left neighbour, or nothing is left on its right to merge
    // with.
    if (cur.len == 0 || cur.next < 0) continue;
    Symbol right = syms[cur.next];
    // The neighbours may have changed since the candidate was queued, so the pair is looked up
    // again. Say (b, c) merged before a queued (a, b): this now looks up (a, bc), and without a
    // rule for that pair the entry is dropped.
    auto* mg = m.merges.find(cur.id, right.id);
    if (!mg || mg->id != top.new_id) continue;  // stale entry
    int32_t right_pos = cur.next;
    // The left symbol takes over the merged token and the right one is unlinked with length 0. No
    // element is added to syms here, so the reference cur stays valid.
    cur.id = top.new_id;
    cur.len += right.len;
    cur.next = right.next;
    syms[right_pos].len = 0;
    if (right.next >= 0) syms[right.next].prev = static_cast<int32_t>(top.pos);
    // Only the two pairs that touch the merged symbol are new, so only these are queued.
    if (cur.prev >= 0) {
      if (auto* p = m.merges.find(syms[cur.prev].id, cur.id)) {
        heap.push_back({p->rank, static_cast<uint32_t>(cur.prev), p->id});
        std::push_heap(heap.begin(), heap.end());
      }
    }
    if (cur.next >= 0) {
      if (auto* n = m.merges.find(cur.id, syms[cur.next].id)) {
        heap.push_back({n->rank, top.pos, n->id});
        std::push_heap(heap.begin(), heap.end());
      }
    }
  }
  // Merges always keep the left slot, so vector order is still text order.
  for (const auto& sym : syms)
    if (sym.len != 0) out.push_back(sym.id);
  return base::ok();
}

base::Result<void> bpe_tokenize(const BpeModel& m, std::string_view w, std::vector<uint32_t>& out) {
  if (w.empty()) return base::ok();
  // Merges are not switched off by this flag: it only lets a word that is itself a token skip
  // them. Other words still go through bpe_word.
  if (m.ignore_merges) {
    if (auto id = m.vocab.find(w)) {
      out.push_back(*id);
      return base::ok();
    }
  }
  bool cacheable = w.size() < kCacheMaxWord;
  if (cacheable) {
    // The lock is not held while bpe_word runs. Two threads may therefore compute the same word,
    // in which case emplace keeps the first result.
    std::lock_guard lock(m.cache_mu);
    if (auto it = m.cache.find(w); it != m.cache.end()) {
      out.insert(out.end(), it->second.begin(), it->second.end());
      return base::ok();
    }
  }
  // out may already hold ids of earlier words, so only the part after this position goes into the
  // cache. A failed word returns before it could be cached.
  size_t before = out.size();
  TRY(bpe_word(m, w, out));
  if (cacheable) {
    std::lock_guard lock(m.cache_mu);
    if (m.cache.size() < kCacheCap) m.cache.emplace(std::string(w), std::vector<uint32_t>(out.begin() + before, out.end()));
  }
  return base::ok();
}

// Unigram

base::Result<UnigramModel> parse_unigram(const Json& j) {
  UnigramModel m;
  auto vj = j.find("vocab");
  if (vj == j.end() || !vj->is_array()) return base::Error("missing array \"vocab\"");
  if (vj->empty()) return base::Error("Unigram vocabulary is empty");
  m.pieces.reserve(vj->size());
  m.min_score = std::numeric_limits<double>::infinity();
  for (size_t k = 0; k < vj->size(); ++k) {
    const Json& e = (*vj)[k];
    if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_number())
      return base::Error(fmt::format("vocab[{}]: expected [piece, score]", k));
    m.pieces.emplace_back(e[0].get<std::string>(), e[1].get<double>());
    // If a text occurs twice, this map keeps the later index.
    m.to_id[m.pieces.back().first] = static_cast<uint32_t>(k);
    m.min_score = std::min(m.min_score, m.pieces.back().second);
  }
  if (auto u = j.find("unk_id"); u != j.end() && !u->is_null()) {
    if (!u->is_number_integer() && !u->is_number_unsigned()) return base::Error("\"unk_id\" must be an integer");
    auto id = u->get<int64_t>();
    if (id < 0 || static_cast<size_t>(id) >= m.pieces.size()) return base::Error(fmt::format("unk_id {} is not in the vocabulary", id));
    m.unk_id = static_cast<uint32_t>(id);
  }
  m.byte_fallback = get_bool(j, "byte_fallback", false);
  // Byte trie: build with child lists, then flatten into sorted edge ranges.
  std::vector<std::vector<std::pair<uint8_t, uint32_t>>> kids(1);
  // Runs parallel to kids: the piece that ends at each trie node, or -1. Node 0 is the root.
  std::vector<int32_t> piece_at(1, -1);
  for (size_t k = 0; k < m.pieces.size(); ++k) {
    uint32_t node = 0;
    for (unsigned char c : m.pieces[k].first) {
      auto& ch = kids[node];
      auto it = std::find_if(ch.begin(), ch.end(), [c](const auto& p) { return p.first == c; });
      if (it != ch.end()) {
        node = it->second;
      } else {
        auto child = static_cast<uint32_t>(kids.size());
        kids[node].emplace_back(c, child);
        // Growing kids may move its lists, so the reference ch must not be used from here on.
        kids.emplace_back();
        piece_at.push_back(-1);
        node = child;
      }
    }
    // The root never gets a piece, so an empty text cannot match with length zero. Among equal
    // texts the first index stays in the trie.
    if (node != 0 && piece_at[node] < 0) piece_at[node] = static_cast<int32_t>(k);
  }
  m.nodes.resize(kids.size());
  for (size_t n = 0; n < kids.size(); ++n) {
    // unigram_tokenize searches each node's edges by binary search, so they must be sorted by byte
    // and lie in one contiguous range.
    std::sort(kids[n].begin(), kids[n].end());
    m.nodes[n].first_edge = static_cast<uint32_t>(m.edges.size());
    m.nodes[n].edge_count = static_cast<uint32_t>(kids[n].size());
    m.nodes[n].piece = piece_at[n];
    m.edges.insert(m.edges.end(), kids[n].begin(), kids[n].end());
  }
  return m;
}

// An unknown character scores this much below the worst piece: with a lowest score of -12.5 it
// costs -22.5.
constexpr double kUnkPenalty = 10.0;

// Finds the segmentation with the highest total score. A forward pass records, for each reachable
// end offset, the best last piece; a backward walk from the end recovers the spans, which are then
// turned into ids.
base::Result<void> unigram_tokenize(const UnigramModel& m, std::string_view s, std::vector<uint32_t>& out) {
  if (s.empty()) return base::ok();
  // The best way found so far to cover the text up to one offset. start is where its last piece
  // begins, and -1 means the offset has not been reached.
  struct Best {
    double score = 0;
    int64_t start = -1;
    uint32_t id = 0;
  };
  std::vector<Best> best(s.size() + 1);
  const double unk_score = m.min_score - kUnkPenalty;
  size_t pos = 0;
  // Each round reaches at least the next character boundary, by a one-character piece or by the
  // unknown edge below. So best[pos] is settled when it is read, and the end of the text is always
  // reachable.
  while (pos < s.size()) {
    double here = best[pos].score;
    size_t i = pos;
    next_cp(s, i);
    size_t mblen = i - pos;
    bool has_single = false;
    uint32_t node = 0;
    for (size_t k = pos; k < s.size(); ++k) {
      auto c = static_cast<uint8_t>(s[k]);
      const auto& nd = m.nodes[node];
      auto first = m.edges.begin() + nd.first_edge, last = first + nd.edge_count;
      // Child 0 sorts no later than any edge with the same byte, so the search lands exactly on
      // the edge for c if there is one.
      auto it = std::lower_bound(first, last, std::make_pair(c, uint32_t{0}));
      if (it == last || it->first != c) break;
      node = it->second;
      int32_t piece = m.nodes[node].piece;
      if (piece < 0) continue;
      size_t key_end = k + 1;
      double cand = m.pieces[piece].second + here;
      Best& t = best[key_end];
      // With scores a = -1, b = -1 and ab = -1.5, offset 2 gets -1.5 from "ab", and the later -2
      // from "a" + "b" does not replace it. On a tie the earlier start stays, meaning the longer
      // last piece.
      if (t.start < 0 || cand > t.score) {
        t.score = cand;
        t.start = static_cast<int64_t>(pos);
        t.id = static_cast<uint32_t>(piece);
      }
      if (key_end - pos == mblen) has_single = true;
    }
    // The unknown edge exists only where no piece covers exactly this one character, even if
    // longer pieces match.
    if (!has_single) {
      if (!m.unk_id) return base::Error("Unigram: the text needs an unknown token but the model has no unk_id");
      Best& t = best[pos + mblen];
      double cand = unk_score + here;
      if (t.start < 0 || cand > t.score) {
        t.score = cand;
        t.start = static_cast<int64_t>(pos);
        t.id = *m.unk_id;
      }
    }
    pos += mblen;
  }
  // Walk back; consecutive unknown pieces fuse into one.
  std::vector<std::pair<size_t, size_t>> spans;  // [start, end) in reverse order
  size_t end = s.size();
  std::optional<std::pair<size_t, size_t>> unk_run;
  while (end > 0) {
    const Best& b = best[end];
    auto start = static_cast<size_t>(b.start);
    if (m.unk_id && b.id == *m.unk_id) {
      // The walk goes right to left, so a run grows at its start: [3, 4) followed by [2, 3)
      // becomes [2, 4).
      unk_run = unk_run ? std::make_pair(start, unk_run->second) : std::make_pair(start, end);
    } else {
      // The finished run lies to the right of this span, so it must be stored first in the
      // reversed list.
      if (unk_run) spans.push_back(*unk_run), unk_run.reset();
      spans.emplace_back(start, end);
    }
    end = start;
  }
  if (unk_run) spans.push_back(*unk_run);
  std::string piece;
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
    piece.assign(s.substr(it->first, it->second - it->first));
    // Ids are found again by text because a fused run matches no single trie result. Known spans
    // succeed here; what falls through is unknown text.
    if (auto f = m.to_id.find(piece); f != m.to_id.end()) {
      out.push_back(f->second);
      continue;
    }
    if (m.byte_fallback) {
      std::vector<uint32_t> bytes;
      for (unsigned char c : piece) {
        auto f2 = m.to_id.find(fmt::format("<0x{:02X}>", c));
        if (f2 == m.to_id.end()) break;
        bytes.push_back(f2->second);
      }
      // The sizes agree only if every byte had a token. Otherwise the partial list is dropped and
      // the run becomes one unknown id.
      if (bytes.size() == piece.size()) {
        out.insert(out.end(), bytes.begin(), bytes.end());
        continue;
      }
    }
    if (!m.unk_id) return base::Error("Unigram: the text needs an unknown token but the model has no unk_id");
    out.push_back(*m.unk_id);
  }
  return base::ok();
}

// WordLevel and WordPiece

base::Result<void> wordpiece_tokenize(const WordPieceModel& m, std::string_view w, std::vector<uint32_t>& out) {
  auto unk = [&]() -> base::Result<void> {
    if (!m.unk_id) return base::Error(fmt::format("WordPiece: unk token {:?} is not in the vocabulary", base::excerpt(m.unk_token)));
    out.push_back(*m.unk_id);
    return base::ok();
  };
  size_t chars = 0;
  for (size_t i = 0; i < w.size(); ++chars) next_cp(w, i);
  // The limit counts characters, not bytes. A longer word becomes a single unknown id without any
  // lookup.
  if (chars > m.max_input_chars_per_word) return unk();
  // Collected separately, so that a word failing halfway adds one unknown id and none of its
  // earlier pieces.
  std::vector<uint32_t> subs;
  size_t start = 0;
  std::string sub;
  // Greedy longest match from the left. With "un" and "##able" in the vocabulary, "unable" is
  // shortened until "un" is found, then the rest matches as "##able". There is no backtracking: if
  // the rest finds nothing, the whole word is unknown.
  while (start < w.size()) {
    size_t end = w.size();
    std::optional<uint32_t> found;
    while (start < end) {
      sub.assign(start > 0 ? m.prefix : std::string());
      sub.append(w.substr(start, end - start));
      if ((found = m.vocab.find(sub))) break;
      // Step back one character.
      do --end;
      while (end > start && (static_cast<unsigned char>(w[end]) & 0xC0) == 0x80);
    }
    if (!found) return unk();
    subs.push_back(*found);
    start = end;
  }
  out.insert(out.end(), subs.begin(), subs.end());
  return base::ok();
}

}  // namespace

// Empties the table and makes room for n pairs. The capacity is a power of two, as the mask
// requires, and at least twice n: 20 pairs get 64 slots.
void MergeMap::init(size_t n) {
  size_t cap = 16;
  while (cap < n * 2) cap <<= 1;
  slots.assign(cap, Slot{});
  mask = cap - 1;
}

// The table does not grow here, so inserting more pairs than init was given could fill it and
// leave probing without an end. The all-ones key marks an empty slot, which ids below kMaxId
// cannot produce.
void MergeMap::insert(uint32_t a, uint32_t b, uint32_t rank, uint32_t id) {
  uint64_t key = (static_cast<uint64_t>(a) << 32) | b;
  for (uint64_t h = mix(key) & mask;; h = (h + 1) & mask) {
    Slot& s = slots[h];
    if (s.key == ~0ull || s.key == key) {
      s = {key, rank, id};
      return;
    }
  }
}

const MergeMap::Slot* MergeMap::find(uint32_t a, uint32_t b) const {
  // Before init there is no slot to read, not even at index 0.
  if (slots.empty()) return nullptr;
  uint64_t key = (static_cast<uint64_t>(a) << 32) | b;
  for (uint64_t h = mix(key) & mask;; h = (h + 1) & mask) {
    const Slot& s = slots[h];
    if (s.key == key) return &s;
    if (s.key == ~0ull) return nullptr;
  }
}

// Only the slots are rebuilt. They refer to texts by index and carry their hash, so no string is
// read or moved, and no comparison is needed because the texts are already distinct. The table
// never shrinks.
void Vocab::reserve(size_t n) {
  size_t cap = 16;
  while (cap < n * 2) cap <<= 1;
  if (cap <= slots.size()) return;
  std::vector<Slot> old = std::move(slots);
  slots.assign(cap, Slot{});
  mask = cap - 1;
  for (const Slot& s : old) {
    if (s.key == kNone) continue;
    uint64_t h = s.hash & mask;
    while (slots[h].key != kNone) h = (h + 1) & mask;
    slots[h] = s;
  }
}

void Vocab::insert(std::string token, uint32_t id) {
  // Growing before the probe guarantees a free slot. The first insert creates 16 slots; the ninth
  // text would pass half of them and moves the table to 64.
  if ((keys.size() + 1) * 2 > slots.size()) reserve(keys.size() * 2 + 8);
  auto hash = static_cast<uint32_t>(std::hash<std::string_view>{}(token));
  // Growing by at least half keeps ascending ids from copying the array on every insert. Gaps are
  // filled with kNone.
  if (id_key.size() <= id) id_key.resize(std::max<size_t>(id + 1, id_key.size() * 3 / 2), kNone);
  uint64_t h = hash & mask;
  for (;; h = (h + 1) & mask) {
    Slot& s = slots[h];
    if (s.key == kNone) {
      s = {static_cast<uint32_t>(keys.size()), id, hash};
      keys.push_back(std::move(token));
      id_key[id] = s.key;
      return;
    }
    // Comparing the stored hash first avoids touching the string for most mismatches.
    if (s.hash == hash && keys[s.key] == token) {
      // The old id is released only if it still names this text. After "a" = 5 and "b" = 5, id 5
      // belongs to "b", so moving "a" to 7 must leave it alone.
      if (id_key[s.id] == s.key) id_key[s.id] = kNone;
      s.id = id;
      id_key[id] = s.key;
      return;
    }
  }
}

std::optional<uint32_t> Vocab::find(std::string_view str) const {
  if (slots.empty()) return std::nullopt;
  // Must be cut to 32 bits just as in insert, or stored hashes would not match.
  auto hash = static_cast<uint32_t>(std::hash<std::string_view>{}(str));
  for (uint64_t h = hash & mask;; h = (h + 1) & mask) {
    const Slot& s = slots[h];
    if (s.key == kNone) return std::nullopt;
    if (s.hash == hash && keys[s.key] == str) return s.id;
  }
}

base::Result<Model> parse_model(const Json& j, BigModelParts* parts) {
  if (!j.is_object()) return base::Error("model must be an object");
  std::string type;
  // Without a type the kind is inferred from the keys, and the order of the tests matters.
  // Streamed merges and vocabularies still work here, since their placeholders keep the key and
  // the container type.
  if (auto t = j.find("type"); t != j.end() && t->is_string()) {
    type = t->get<std::string>();
  } else if (j.contains("merges")) {
    type = "BPE";
  } else if (auto v = j.find("vocab"); v != j.end() && v->is_array()) {
    type = "Unigram";
  } else if (j.contains("max_input_chars_per_word")) {
    type = "WordPiece";
  } else {
    type = "WordLevel";
  }
  if (type == "BPE") return Model{TRY(parse_bpe(j, parts).context("BPE model"))};
  // parts is not passed on, because an array vocabulary is never streamed into it.
  if (type == "Unigram") return Model{TRY(parse_unigram(j).context("Unigram model"))};
  if (type == "WordLevel") {
    WordLevelModel m;
    m.vocab = TRY(parse_vocab_object(j, parts).context("WordLevel model"));
    m.unk_token = opt_string(j, "unk_token").value_or("<unk>");
    m.unk_id = m.vocab.find(m.unk_token);
    return Model{std::move(m)};
  }
  if (type == "WordPiece") {
    WordPieceModel m;
    m.vocab = TRY(parse_vocab_object(j, parts).context("WordPiece model"));
    m.unk_token = opt_string(j, "unk_token").value_or("[UNK]");
    m.unk_id = m.vocab.find(m.unk_token);
    m.prefix = opt_string(j, "continuing_subword_prefix").value_or("##");
    // A negative, fractional or non-numeric limit is ignored and the default of 100 stays.
    if (auto it = j.find("max_input_chars_per_word"); it != j.end() && it->is_number_unsigned())
      m.max_input_chars_per_word = it->get<size_t>();
    return Model{std::move(m)};
  }
  return base::Error(fmt::format("unsupported model type \"{}\"", base::excerpt(type)));
}

base::Result<void> tokenize_word(const Model& model, std::string_view word, std::vector<uint32_t>& out) {
  return std::visit(
      [&](const auto& m) -> base::Result<void> {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, std::unique_ptr<BpeModel>>) {
          return bpe_tokenize(*m, word, out);
        } else if constexpr (std::is_same_v<T, UnigramModel>) {
          return unigram_tokenize(m, word, out);
        } else if constexpr (std::is_same_v<T, WordPieceModel>) {
          if (word.empty()) return base::ok();
          return wordpiece_tokenize(m, word, out);
        } else {
          // WordLevel never splits: the word is a token as a whole or becomes the unknown id.
          if (word.empty()) return base::ok();
          if (auto id = m.vocab.find(word)) {
            out.push_back(*id);
            return base::ok();
          }
          if (!m.unk_id) return base::Error(fmt::format("WordLevel: unk token {:?} is not in the vocabulary", base::excerpt(m.unk_token)));
          out.push_back(*m.unk_id);
          return base::ok();
        }
      },
      model.v);
}

// An exact lookup that does not fall back to the unknown token.
std::optional<uint32_t> model_token_to_id(const Model& model, std::string_view token) {
  return std::visit(
      [&](const auto& m) -> std::optional<uint32_t> {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, std::unique_ptr<BpeModel>>) {
          return m->vocab.find(token);
        } else if constexpr (std::is_same_v<T, UnigramModel>) {
          auto it = m.to_id.find(token);
          if (it == m.to_id.end()) return std::nullopt;
          return it->second;
        } else {
          return m.vocab.find(token);
        }
      },
      model.v);
}

// The view points into the model's own strings, so it must not outlive the model. Ids that no
// token uses give nullopt.
std::optional<std::string_view> model_id_to_token(const Model& model, uint32_t id) {
  return std::visit(
      [&](const auto& m) -> std::optional<std::string_view> {
        using T = std::decay_t<decltype(m)>;
        const Vocab* v = nullptr;
        if constexpr (std::is_same_v<T, std::unique_ptr<BpeModel>>) {
          v = &m->vocab;
        } else if constexpr (std::is_same_v<T, UnigramModel>) {
          if (id >= m.pieces.size()) return std::nullopt;
          return std::string_view(m.pieces[id].first);
        } else {
          v = &m.vocab;
        }
        return v->token(id);
      },
      model.v);
}

// Counts entries, not the highest id plus one: a Vocab with just the ids 0 and 9 has size 2.
size_t model_vocab_size(const Model& model) {
  return std::visit(
      [&](const auto& m) -> size_t {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, std::unique_ptr<BpeModel>>) return m->vocab.size();
        else if constexpr (std::is_same_v<T, UnigramModel>) return m.pieces.size();
        else return m.vocab.size();
      },
      model.v);
}

}  // namespace tokenizer
