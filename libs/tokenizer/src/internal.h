// The parsed form of a tokenizer.json: one plain struct per component kind,
// std::variant for the alternatives, free functions for the work.
#pragma once

#include "tokenizer/tokenizer.h"

#include "base/utf8.h"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

typedef struct re_pattern_buffer OnigRegexType;

namespace tokenizer {

using Json = nlohmann::json;

// Lets string-keyed maps be searched with a string_view without a copy.
struct StrHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using StrMap = std::unordered_map<std::string, V, StrHash, std::equal_to<>>;

// unicode

// Decodes one code point at s[i], advancing i (U+FFFD for an ill-formed byte).
inline char32_t next_cp(std::string_view s, size_t& i) {
  const base::Utf8Char d = base::decode_utf8(s, i);
  i += d.len;
  return d.code;
}
using base::append_utf8;
using base::utf8_lossy;
using base::valid_utf8;

enum class UnicodeForm { NFC, NFD, NFKC, NFKD };

// Character classes as Rust's char methods define them.
bool is_whitespace(char32_t c);
bool is_alphabetic(char32_t c);
bool is_numeric(char32_t c);
inline bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }
bool is_word_char(char32_t c);  // what \w matches in a Unicode regex
bool is_cjk(char32_t c);
// Where the reference's Unicode tables are older than ICU's, its own classes
// (generated into unicode_tables.inc by tools/tokenizer-golden).
bool is_punctuation(char32_t c);        // Punctuation and BERT pre-tokenizers
bool bert_removes(char32_t c);          // BERT clean_text drops it (controls, formats, private use, NUL, U+FFFD)
bool bert_space(char32_t c);            // BERT clean_text turns it into ' '
bool bert_nonspacing_mark(char32_t c);  // BERT accent stripping drops it
bool combining_mark(char32_t c);        // StripAccents drops it
// \p{L}, \p{N}, \d and \w as the reference's regex engine knows them, written as
// class contents ("\x{41}-\x{5A}..."), for patterns to use instead of the
// local Oniguruma's (older) Unicode data.
const std::string& ref_letter_class();
const std::string& ref_number_class();
const std::string& ref_digit_class();
const std::string& ref_word_class();
// The reference's lowercase of one character (nullptr when it is unchanged).
const char* ref_lowercase(char32_t c);
// Characters the reference's normalization form leaves alone.
bool unknown_to_normalization(UnicodeForm form, char32_t c);

// The GPT-2 byte <-> printable character table.
const std::array<std::string, 256>& byte_to_unicode();
// -1 when the code point is not one of the 256 table characters.
int unicode_to_byte(char32_t c);

// regex

// A compiled Oniguruma regex (UTF-8, Ruby syntax, as the reference uses).
struct Regex {
  OnigRegexType* re = nullptr;
  Regex() = default;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  ~Regex();
};
base::Result<std::shared_ptr<const Regex>> compile_regex(std::string_view pattern);

// A split/replace pattern: a literal string or a regex.
struct Pattern {
  std::string literal;
  std::shared_ptr<const Regex> regex;  // set for regex patterns
};
base::Result<Pattern> parse_pattern_json(const Json& j);
// Non-overlapping matches [start, end) left to right.
std::vector<std::pair<size_t, size_t>> find_matches(const Pattern& p, std::string_view text);
// How far normalizers and decoders may grow text: a fixed multiple of what
// went in plus a constant. Real ones at most triple it; Replace steps chained
// by a hostile file would multiply it without end.
inline constexpr size_t kGrowthFactor = 64;
inline constexpr size_t kGrowthSlack = size_t{64} << 10;
inline size_t growth_limit(size_t input_bytes) { return kGrowthFactor * input_bytes + kGrowthSlack; }
// Every match replaced by `with`; nothing when the result would pass max_bytes.
std::optional<std::string> replace_all(const Pattern& p, std::string_view text, std::string_view with,
                                       size_t max_bytes = SIZE_MAX);

// normalizers

struct Normalizer;
struct NormUnicode { UnicodeForm form; };
struct NormLowercase {};
struct NormStrip { bool left = true, right = true; };
struct NormStripAccents {};
struct NormReplace { Pattern pattern; std::string content; };
struct NormPrepend { std::string prepend; };
struct NormAppend { std::string append; };
struct NormBert { bool clean_text = true, handle_chinese_chars = true, lowercase = true; std::optional<bool> strip_accents; };
struct NormByteLevel {};
struct NormPrecompiled;  // sentencepiece character map
struct NormSequence { std::vector<Normalizer> items; };
struct Normalizer {
  std::variant<NormUnicode, NormLowercase, NormStrip, NormStripAccents, NormReplace, NormPrepend, NormAppend,
               NormBert, NormByteLevel, std::shared_ptr<const NormPrecompiled>, NormSequence>
      v;
};
base::Result<Normalizer> parse_normalizer(const Json& j);
// In place; false when the text grows past max_bytes on the way.
bool normalize(const Normalizer& n, std::string& text, size_t max_bytes);

// pre-tokenizers

enum class SplitBehavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };
enum class PrependScheme { Always, First, Never };

// One piece of the text on its way to the model. id is set once the piece is
// an added token and must not be touched any more.
struct Piece {
  std::string text;
  bool at_start = false;  // begins at offset 0 of the input (Metaspace "first")
  std::optional<uint32_t> id;
};

struct PreTokenizer;
struct PreByteLevel { bool add_prefix_space = true; bool use_regex = true; };
struct PreSplit { Pattern pattern; SplitBehavior behavior; bool invert = false; };
struct PreMetaspace { std::string replacement = "\u2581"; PrependScheme scheme = PrependScheme::Always; bool split = true; };
struct PreWhitespace {};
struct PreWhitespaceSplit {};
struct PrePunctuation { SplitBehavior behavior = SplitBehavior::Isolated; };
struct PreDigits { bool individual = false; };
struct PreBert {};
struct PreCharDelimiter { char32_t delimiter; };
struct PreSequence { std::vector<PreTokenizer> items; };
struct PreTokenizer {
  std::variant<PreByteLevel, PreSplit, PreMetaspace, PreWhitespace, PreWhitespaceSplit, PrePunctuation, PreDigits,
               PreBert, PreCharDelimiter, PreSequence>
      v;
};
base::Result<PreTokenizer> parse_pre_tokenizer(const Json& j);
// Splits every piece without an id further.
void pre_tokenize(const PreTokenizer& p, std::vector<Piece>& pieces);

// models

// Open-addressing map from a (left id, right id) pair to (rank, merged id).
struct MergeMap {
  struct Slot { uint64_t key = ~0ull; uint32_t rank = 0, id = 0; };
  std::vector<Slot> slots;
  uint64_t mask = 0;
  void init(size_t n);
  void insert(uint32_t a, uint32_t b, uint32_t rank, uint32_t id);  // a later insert wins
  const Slot* find(uint32_t a, uint32_t b) const;
};

// Token text <-> id. Open addressing keeps lookups (the hot path of loading
// merges and of encoding) to one or two cache misses.
struct Vocab {
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Slot { uint32_t key = kNone, id = 0, hash = 0; };
  std::vector<std::string> keys;  // distinct token texts
  std::vector<uint32_t> id_key;   // by id: index into keys, or kNone
  std::vector<Slot> slots;
  uint64_t mask = 0;

  void reserve(size_t n);
  void insert(std::string token, uint32_t id);  // a repeated text takes the later id
  std::optional<uint32_t> find(std::string_view s) const;
  std::optional<std::string_view> token(uint32_t id) const {
    if (id >= id_key.size() || id_key[id] == kNone) return std::nullopt;
    return std::string_view(keys[id_key[id]]);
  }
  size_t size() const { return keys.size(); }
};

struct BpeModel {
  Vocab vocab;
  MergeMap merges;
  std::optional<std::string> unk_token;
  std::optional<uint32_t> unk_id;
  std::optional<std::string> continuing_subword_prefix, end_of_word_suffix;
  bool fuse_unk = false, byte_fallback = false, ignore_merges = false;
  std::array<uint32_t, 256> byte_ids{};  // "<0xAB>" ids for byte fallback
  std::array<bool, 256> has_byte_id{};
  // Per-word results; fills up to a bound and then stops caching.
  mutable std::mutex cache_mu;
  mutable StrMap<std::vector<uint32_t>> cache;
};

struct UnigramModel {
  std::vector<std::pair<std::string, double>> pieces;
  StrMap<uint32_t> to_id;
  std::optional<uint32_t> unk_id;
  bool byte_fallback = false;
  double min_score = 0;
  // Byte trie over all pieces for the prefix search of the lattice.
  struct Node { uint32_t first_edge = 0, edge_count = 0; int32_t piece = -1; };
  std::vector<Node> nodes;
  std::vector<std::pair<uint8_t, uint32_t>> edges;  // (byte, child), sorted per node
};

struct WordLevelModel {
  Vocab vocab;
  std::optional<uint32_t> unk_id;
  std::string unk_token;
};

struct WordPieceModel {
  Vocab vocab;
  std::string unk_token = "[UNK]";
  std::optional<uint32_t> unk_id;
  std::string prefix = "##";
  size_t max_input_chars_per_word = 100;
};

struct Model {
  std::variant<std::unique_ptr<BpeModel>, UnigramModel, WordLevelModel, WordPieceModel> v;
};
// The two big arrays of a BPE/WordLevel/WordPiece model, read straight from
// the JSON stream instead of into the document (the document's sorted object
// would cost most of the load time).
struct BigModelParts {
  bool has_vocab = false;
  std::vector<std::pair<std::string, int64_t>> vocab;
  std::string vocab_error;  // first malformed entry, if any
  bool has_merges = false;
  struct Merge {
    std::string a, b;
    bool ok = true;
  };
  std::vector<Merge> merges;
  std::string merges_error;
};
// Parses a whole tokenizer.json; model.vocab (when an object) and model.merges
// go into parts and appear in the document as empty placeholders.
base::Result<Json> parse_json_document(std::string_view text, BigModelParts& parts);
base::Result<Model> parse_model(const Json& j, BigModelParts* parts);
// Appends the ids of one pre-token.
base::Result<void> tokenize_word(const Model& m, std::string_view word, std::vector<uint32_t>& out);
std::optional<uint32_t> model_token_to_id(const Model& m, std::string_view token);
std::optional<std::string_view> model_id_to_token(const Model& m, uint32_t id);
size_t model_vocab_size(const Model& m);

// post-processors

struct PostProcessor;
struct PostTemplate {
  // Single-sequence template: a special token name, or the sequence itself.
  struct Item { bool is_sequence = false; std::string special; };
  std::vector<Item> single;
  std::unordered_map<std::string, std::vector<uint32_t>> special_ids;
  std::unordered_map<std::string, std::vector<std::string>> special_tokens;
};
struct PostWrap { std::string cls; uint32_t cls_id; std::string sep; uint32_t sep_id; };  // Roberta and Bert
struct PostNoop {};                                                                      // ByteLevel
struct PostSequence { std::vector<PostProcessor> items; };
struct PostProcessor { std::variant<PostTemplate, PostWrap, PostNoop, PostSequence> v; };
base::Result<PostProcessor> parse_post_processor(const Json& j);
void post_process(const PostProcessor& p, Tokenizer::Encoding& enc);

// decoders

struct Decoder;
struct DecByteLevel {};
struct DecMetaspace { char32_t replacement = U'\u2581'; bool prepend = true; };
struct DecByteFallback {};
struct DecFuse {};
struct DecStrip { char32_t content = U' '; size_t start = 0, stop = 0; };
struct DecReplace { Pattern pattern; std::string content; };
struct DecBpe { std::string suffix = "</w>"; };
struct DecWordPiece { std::string prefix = "##"; bool cleanup = true; };
struct DecCtc { std::string pad_token = "<pad>"; std::string word_delimiter = "|"; bool cleanup = true; };
struct DecSequence { std::vector<Decoder> items; };
struct Decoder {
  std::variant<DecByteLevel, DecMetaspace, DecByteFallback, DecFuse, DecStrip, DecReplace, DecBpe, DecWordPiece, DecCtc,
               DecSequence>
      v;
};
base::Result<Decoder> parse_decoder(const Json& j);
// In place; false when the tokens together grow past max_bytes on the way.
bool decode_chain(const Decoder& d, std::vector<std::string>& tokens, size_t max_bytes);

// added tokens

struct AddedToken {
  std::string content;
  uint32_t id = 0;
  bool special = false, lstrip = false, rstrip = false, single_word = false, normalized = true;
};

// Leftmost-longest matcher over token texts.
struct TokenTrie {
  std::unordered_map<uint64_t, uint32_t> edges;  // (node << 8 | byte) -> child
  std::vector<int32_t> terminal;                 // node -> index into the token list, or -1
  std::array<bool, 256> first_byte{};
  TokenTrie() { terminal.push_back(-1); }
  void add(std::string_view text, int32_t index);
  // Longest match starting at pos: (length, index) or length 0.
  std::pair<size_t, int32_t> longest_at(std::string_view s, size_t pos) const;
};

struct AddedVocab {
  std::vector<AddedToken> tokens;  // one per distinct content
  StrMap<uint32_t> by_content;  // content -> id
  std::unordered_map<uint32_t, size_t> by_id;           // id -> index into tokens
  TokenTrie raw_trie;         // tokens matched before normalization
  TokenTrie normalized_trie;  // normalized tokens, matched on normalized text
};

// tokenizer

struct TokenizerData {
  std::optional<Normalizer> normalizer;
  std::optional<PreTokenizer> pre_tokenizer;
  Model model;
  std::optional<PostProcessor> post_processor;
  std::optional<Decoder> decoder;
  AddedVocab added;
};

// Splits the pieces that have no id yet around the added tokens of the trie.
void split_added_tokens(const AddedVocab& added, const TokenTrie& trie, std::vector<Piece>& pieces);

}  // namespace tokenizer
