// A SAX reader that builds the document like nlohmann's parser, except for
// model.vocab and model.merges, which it streams into flat vectors.
#include "internal.h"

#include "base/excerpt.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tokenizer {

namespace {

// mode_ decides where each event goes. In Normal mode it builds root through insert and open; in
// the other modes it fills parts_, and the document gets only an empty placeholder. Malformed
// captured entries don't stop the parse: the first message stays in parts_ for the model parser to
// report. Only excess depth and syntax errors make a handler return false.
class Reader : public nlohmann::json_sax<Json> {
 public:
  explicit Reader(BigModelParts& parts) : parts_(parts) {}

  Json root;
  std::string error;

  bool null() override { return value(nullptr); }
  bool boolean(bool v) override { return value(v); }
  bool number_integer(number_integer_t v) override {
    if (mode_ == Mode::Vocab && skip_depth_ == 0) {
      parts_.vocab.emplace_back(std::move(key_), v);
      return true;
    }
    return value(v);
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (mode_ == Mode::Vocab && skip_depth_ == 0) {
      // An id that int64_t cannot hold is stored as -1, which the range check in
      // parse_vocab_object then refuses.
      parts_.vocab.emplace_back(std::move(key_), v > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(v));
      return true;
    }
    return value(v);
  }
  bool number_float(number_float_t v, const string_t&) override { return value(v); }
  bool string(string_t& v) override {
    if (mode_ == Mode::Merges && skip_depth_ == 0) {
      BigModelParts::Merge m;
      size_t sp = v.find(' ');
      // Exactly one space is accepted: "a b" splits into "a" and "b", while "ab" and "a b c" are
      // both errors.
      if (sp == std::string::npos || v.find(' ', sp + 1) != std::string::npos) {
        if (parts_.merges_error.empty())
          parts_.merges_error = fmt::format("merges[{}]: {:?} is not two tokens separated by one space", parts_.merges.size(), base::excerpt(v));
        m.ok = false;
      } else {
        m.a = v.substr(0, sp);
        m.b = v.substr(sp + 1);
      }
      // A bad entry is pushed too, so that positions in merges stay equal to the ranks of the
      // file.
      parts_.merges.push_back(std::move(m));
      return true;
    }
    if (mode_ == Mode::MergePair && skip_depth_ == 0) {
      pair_.push_back(std::move(v));
      return true;
    }
    return value(std::move(v));
  }
  bool binary(binary_t&) override { return value(nullptr); }

  bool start_object(std::size_t) override {
    if (!deeper()) return false;
    if (mode_ != Mode::Normal) return skip_in();
    // Only an object is captured. A vocabulary written as an array goes through start_array into
    // the document, where parse_unigram reads it.
    if (path_is("model", "vocab")) {
      begin_capture(Mode::Vocab, Json::object());
      parts_.has_vocab = true;
      return true;
    }
    return open(Json::object());
  }
  bool key(string_t& k) override {
    if (mode_ == Mode::Vocab && skip_depth_ == 0) {
      key_ = std::move(k);
      return true;
    }
    if (mode_ != Mode::Normal) return true;
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    --depth_;
    if (mode_ != Mode::Normal) return skip_out();
    return close();
  }
  bool start_array(std::size_t) override {
    if (!deeper()) return false;
    // An array directly inside merges is one pair, judged in end_array once its strings are
    // collected. Arrays below that are skipped.
    if (mode_ == Mode::Merges && skip_depth_ == 0) {
      mode_ = Mode::MergePair;
      pair_.clear();
      return true;
    }
    if (mode_ != Mode::Normal) return skip_in();
    if (path_is("model", "merges")) {
      begin_capture(Mode::Merges, Json::array());
      parts_.has_merges = true;
      return true;
    }
    return open(Json::array());
  }
  bool end_array() override {
    --depth_;
    if (mode_ == Mode::MergePair && skip_depth_ == 0) {
      BigModelParts::Merge m;
      if (pair_.size() == 2) {
        m.a = std::move(pair_[0]);
        m.b = std::move(pair_[1]);
      } else {
        m.ok = false;
      }
      parts_.merges.push_back(std::move(m));
      mode_ = Mode::Merges;
      return true;
    }
    if (mode_ != Mode::Normal) return skip_out();
    return close();
  }
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& ex) override {
    error = fmt::format("invalid JSON at byte {}: {}", pos, base::excerpt(ex.what(), 200));
    return false;
  }

 private:
  enum class Mode { Normal, Vocab, Merges, MergePair };
  // Real files nest a few levels; the component parsers recurse, so bound it.
  static constexpr int kMaxDepth = 64;

  bool deeper() {
    // The container at level 64 still passes and the next one stops the parse. Captured and
    // skipped containers count too.
    if (++depth_ <= kMaxDepth) return true;
    error = fmt::format("JSON nested deeper than {} levels", kMaxDepth);
    return false;
  }

  // Inside a captured section, anything nested deeper than expected is malformed.
  bool skip_in() {
    // Just the outermost unexpected container is reported. Those inside it merely raise
    // skip_depth_, so that skip_out can find the matching end.
    if (skip_depth_ == 0) {
      if (mode_ == Mode::Vocab && parts_.vocab_error.empty()) parts_.vocab_error = fmt::format("entry {:?} is not an integer id", base::excerpt(key_));
      if ((mode_ == Mode::Merges || mode_ == Mode::MergePair) && parts_.merges_error.empty())
        parts_.merges_error = fmt::format("merges[{}]: expected \"a b\" or [\"a\", \"b\"]", parts_.merges.size());
    }
    ++skip_depth_;
    return true;
  }
  bool skip_out() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      if (skip_depth_ == 0 && mode_ == Mode::MergePair) pair_.push_back("");  // spoils the pair
      return true;
    }
    mode_ = Mode::Normal;  // the captured section ends
    return true;
  }

  // The stack must hold exactly the root and the object under key a, so a key named b at another
  // depth is not captured.
  bool path_is(const char* a, const char* b) const {
    return stack_.size() == 2 && keys_.size() == 2 && keys_[1] == a && stack_.back()->is_object() && key_ == b;
  }

  // The captured container is not pushed on stack_. That is why skip_out can return to Normal
  // without calling close.
  void begin_capture(Mode m, Json placeholder) {
    mode_ = m;
    skip_depth_ = 0;
    (*stack_.back())[key_] = std::move(placeholder);
  }

  // The returned pointer stays valid while the container is open, because new values go only into
  // the innermost container and its parent does not grow meanwhile.
  Json* insert(Json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    // A repeated key overwrites the earlier value, so the last one wins.
    Json& slot = top[key_];
    slot = std::move(v);
    return &slot;
  }
  bool value(Json v) {
    if (mode_ != Mode::Normal) {
      if (skip_depth_ == 0) {
        if (mode_ == Mode::Vocab && parts_.vocab_error.empty()) parts_.vocab_error = fmt::format("entry {:?} is not an integer id", base::excerpt(key_));
        if (mode_ == Mode::Merges && parts_.merges_error.empty())
          parts_.merges_error = fmt::format("merges[{}]: expected \"a b\" or [\"a\", \"b\"]", parts_.merges.size());
        if (mode_ == Mode::MergePair) pair_.push_back("");
      }
      return true;
    }
    insert(std::move(v));
    return true;
  }
  bool open(Json v) {
    // Array elements have no key, and key_ would still hold an older one, so they are recorded
    // with an empty string.
    std::string k = stack_.empty() || stack_.back()->is_array() ? std::string() : key_;
    stack_.push_back(insert(std::move(v)));
    keys_.push_back(std::move(k));
    return true;
  }
  bool close() {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }

  BigModelParts& parts_;
  // Open containers from the root inwards, pointing into root.
  std::vector<Json*> stack_;
  std::vector<std::string> keys_;  // the key under which each open container sits
  std::string key_;
  Mode mode_ = Mode::Normal;
  // Open containers being discarded inside the captured section; 0 means the event belongs to the
  // section itself.
  int skip_depth_ = 0;
  int depth_ = 0;
  std::vector<std::string> pair_;
};

}  // namespace

base::Result<Json> parse_json_document(std::string_view text, BigModelParts& parts) {
  Reader r(parts);
  // Strict mode also refuses text after the end of the document. When parsing fails, parts may
  // already be partly filled.
  bool ok = Json::sax_parse(text.begin(), text.end(), &r, nlohmann::json::input_format_t::json, /*strict=*/true);
  if (!ok) return base::Error(r.error.empty() ? std::string("tokenizer.json is not valid JSON") : r.error);
  return std::move(r.root);
}

}  // namespace tokenizer
