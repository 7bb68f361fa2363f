// The model configuration document: TOML -> ModelConfigFile, then the checks
// in a fixed order so that a document with several faults reports the first.
#include "core/model_config.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "core/text.h"

namespace fw::model_config {

namespace {

// Nothing but white space: trimming both ends leaves nothing.
bool is_blank(std::string_view s) { return text::trim(s).empty(); }

// Mapping TOML onto records

std::string_view type_name(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a float";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    default: return "nothing";
  }
}

// Reads keys of one table; every message names the key and the table.
// Keys the format does not know are never looked at, so they are ignored.
class TableReader {
 public:
  TableReader(const toml::table& t, std::string where) : t_(t), where_(std::move(where)) {}

  Result<std::string> str(std::string_view key) const {
    const toml::node* n = TRY(required(key));
    if (n->is_string()) return n->as_string()->get();
    return wrong_type(key, *n, "a string");
  }
  Result<std::string> str_or_empty(std::string_view key) const {
    if (!t_.contains(key)) return std::string();
    return str(key);
  }
  Result<uint64_t> u64(std::string_view key) const {
    const toml::node* n = TRY(required(key));
    if (!n->is_integer()) return wrong_type(key, *n, "an unsigned integer");
    int64_t v = n->as_integer()->get();
    if (v < 0) return bad_value(key, fmt::format("{}", v), "an unsigned integer");
    return static_cast<uint64_t>(v);
  }
  Result<uint32_t> u32_or(std::string_view key, uint32_t fallback) const {
    if (!t_.contains(key)) return fallback;
    const toml::node* n = t_.get(key);
    if (!n->is_integer()) return wrong_type(key, *n, "an unsigned 32-bit integer");
    int64_t v = n->as_integer()->get();
    if (v < 0 || v > int64_t{std::numeric_limits<uint32_t>::max()})
      return bad_value(key, fmt::format("{}", v), "an unsigned 32-bit integer");
    return static_cast<uint32_t>(v);
  }
  // A float; an integer value is taken as a float.
  Result<double> f64(std::string_view key) const {
    const toml::node* n = TRY(required(key));
    if (n->is_floating_point()) return n->as_floating_point()->get();
    if (n->is_integer()) return static_cast<double>(n->as_integer()->get());
    return wrong_type(key, *n, "a float");
  }
  Result<TableReader> table(std::string_view key) const {
    const toml::node* n = TRY(required(key));
    if (!n->is_table()) return wrong_type(key, *n, "a table");
    return TableReader(*n->as_table(), where_.empty() ? std::string(key) : fmt::format("{}.{}", where_, key));
  }
  // One of a fixed set of strings, mapped by `from`.
  template <class T, class From>
  Result<T> one_of(std::string_view key, From from, std::string_view expected) const {
    std::string s = TRY(str(key));
    if (std::optional<T> v = from(s)) return *v;
    return Error(fmt::format("unknown value `{}` for `{}`{}, expected one of {}", s, key, in(), expected));
  }

 private:
  std::string in() const { return where_.empty() ? std::string() : fmt::format(" in [{}]", where_); }
  Result<const toml::node*> required(std::string_view key) const {
    const toml::node* n = t_.get(key);
    if (!n) return Error(fmt::format("missing key `{}`{}", key, in()));
    return n;
  }
  Error wrong_type(std::string_view key, const toml::node& n, std::string_view expected) const {
    return Error(fmt::format("invalid type for `{}`{}: expected {}, found {}", key, in(), expected, type_name(n)));
  }
  Error bad_value(std::string_view key, const std::string& value, std::string_view expected) const {
    return Error(fmt::format("invalid value for `{}`{}: expected {}, found {}", key, in(), expected, value));
  }

  const toml::table& t_;
  std::string where_;
};

Result<PromptsFile> read_prompts(const TableReader& t) {
  PromptsFile p;
  p.chat_system = TRY(t.str("chat_system"));
  p.character_designer = TRY(t.str("character_designer"));
  p.scene_tagger = TRY(t.str("scene_tagger"));
  p.action_tagger = TRY(t.str("action_tagger"));
  p.scene_namer = TRY(t.str("scene_namer"));
  p.scene_prefix = TRY(t.str("scene_prefix"));
  p.portrait_prefix = TRY(t.str("portrait_prefix"));
  p.portrait_suffix = TRY(t.str("portrait_suffix"));
  return p;
}

Result<LlmModelFile> read_llm(const TableReader& t) {
  LlmModelFile l;
  l.name = TRY(t.str("name"));
  l.repo = TRY(t.str("repo"));
  l.file = TRY(t.str("file"));
  l.tokenizer_repo = TRY(t.str("tokenizer_repo"));
  l.arch = TRY(t.one_of<LlmArch>("arch", llm_arch_from, "llama3, mistral"));
  l.chat_template = TRY(t.one_of<ChatTemplateKind>("chat_template", chat_template_kind_from, "llama3, mistral"));
  return l;
}

Result<ImageSourceFile> read_source(const TableReader& t) {
  std::string kind = TRY(t.str("kind"));
  if (kind == "diffusers_repo") {
    catalog::DiffusersRepo s;
    s.repo = TRY(t.str("repo"));
    return ImageSourceFile(std::move(s));
  }
  if (kind == "convert_required") {
    catalog::ConvertRequired s;
    s.dir = TRY(t.str("dir"));
    s.notes = TRY(t.str_or_empty("notes"));
    return ImageSourceFile(std::move(s));
  }
  if (kind == "flux_convert") {
    catalog::FluxConvert s;
    s.transformer_repo = TRY(t.str_or_empty("transformer_repo"));
    s.transformer_file = TRY(t.str("transformer_file"));
    s.quant = TRY(t.str("quant"));
    s.notes = TRY(t.str_or_empty("notes"));
    return ImageSourceFile(std::move(s));
  }
  return Error(fmt::format(
      "unknown value `{}` for `kind` in [image.source], expected one of diffusers_repo, convert_required, flux_convert",
      kind));
}

Result<ImageModelFile> read_image(const TableReader& t) {
  ImageModelFile im;
  im.name = TRY(t.str("name"));
  im.arch = TRY(t.one_of<ImageArch>("arch", image_arch_from, "sdxl, flux"));
  im.default_steps = TRY(t.u64("default_steps"));
  im.guidance_scale = TRY(t.f64("guidance_scale"));
  im.width = TRY(t.u64("width"));
  im.height = TRY(t.u64("height"));
  im.prompt_prefix = TRY(t.str_or_empty("prompt_prefix"));
  im.negative_prompt = TRY(t.str_or_empty("negative_prompt"));
  im.source = TRY(read_source(TRY(t.table("source"))));
  return im;
}

Result<ModelConfigFile> read_document(const toml::table& root) {
  TableReader t(root, "");
  ModelConfigFile f;
  f.schema = TRY(t.u32_or("schema", kSchemaVersion));
  f.id = TRY(t.str("id"));
  f.name = TRY(t.str("name"));
  f.author = TRY(t.str_or_empty("author"));
  f.description = TRY(t.str_or_empty("description"));
  f.prompts = TRY(read_prompts(TRY(t.table("prompts"))));
  f.llm = TRY(read_llm(TRY(t.table("llm"))));
  f.image = TRY(read_image(TRY(t.table("image"))));
  return f;
}

// Nesting bound

// Real configurations nest three levels; the TOML reader recurses once per level
// of table headers, dotted keys, arrays and inline tables (when it reads the
// document and when it frees it), so a deeper document is refused unread.
constexpr size_t kMaxNesting = 64;

// The first line at which the text nests deeper than kMaxNesting, if any.
// An upper bound: every part of a table header or dotted key and every open
// array or inline table counts one level. Strings and comments are skipped;
// what is not valid TOML is left for the reader to report.
std::optional<size_t> line_nested_too_deep(std::string_view s) {
  enum class Open { Array, InlineTable, Header };
  struct Frame {
    Open kind;
    size_t base;  // depth inside the bracket
  };
  std::vector<Frame> open;
  size_t line = 1, section = 0, depth = 0;
  bool in_key = true;  // statement start, or after '{' or ',' of an inline table
  const size_t n = s.size();
  auto skip_string = [&](size_t i) {  // i at the opening quote; returns the index after the closing one
    const char q = s[i];
    const bool multi = i + 2 < n && s[i + 1] == q && s[i + 2] == q;
    i += multi ? 3 : 1;
    while (i < n) {
      const char c = s[i];
      if (c == '\\' && q == '"') {  // an escape; a line-ending backslash takes the newline
        if (i + 1 < n && s[i + 1] == '\n') ++line;
        i += 2;
        continue;
      }
      if (c == '\n') {
        if (!multi) return i;  // unterminated; the reader reports it
        ++line;
      } else if (c == q) {
        if (!multi) return i + 1;
        if (i + 2 < n && s[i + 1] == q && s[i + 2] == q) {
          i += 3;
          for (int extra = 0; extra < 2 && i < n && s[i] == q; ++extra) ++i;  // quotes that end the content
          return i;
        }
      }
      ++i;
    }
    return i;
  };
  for (size_t i = 0; i < n;) {
    const char c = s[i];
    if (c == '\n') {
      ++line;
      ++i;
      if (!open.empty() && open.back().kind == Open::Header) {  // unterminated header
        section = depth;
        open.pop_back();
      }
      if (open.empty()) {
        depth = section;
        in_key = true;
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      i = skip_string(i);
      continue;
    }
    if (c == '#') {
      while (i < n && s[i] != '\n') ++i;
      continue;
    }
    ++i;
    switch (c) {
      case '.':
        if (in_key) ++depth;
        break;
      case '=':
        in_key = false;
        break;
      case '[':
        if (in_key && open.empty()) {  // a table header, [[...]] an array of tables
          depth = 1;
          if (i < n && s[i] == '[') {
            ++i;
            ++depth;
          }
          open.push_back({Open::Header, depth});
        } else {
          open.push_back({Open::Array, ++depth});
          in_key = false;
        }
        break;
      case '{':
        open.push_back({Open::InlineTable, ++depth});
        in_key = true;
        break;
      case ',':
        if (!open.empty() && open.back().kind != Open::Header) {
          depth = open.back().base;
          in_key = open.back().kind == Open::InlineTable;
        }
        break;
      case ']':
      case '}':
        if (open.empty()) break;
        if (open.back().kind == Open::Header) {
          if (c == ']' && i < n && s[i] == ']') ++i;
          section = depth;
        } else {
          depth = open.back().base - 1;
        }
        open.pop_back();
        in_key = false;
        break;
      default: break;
    }
    if (depth > kMaxNesting) return line;
  }
  return std::nullopt;
}

Result<ModelConfigFile> parse_toml(std::string_view text) {
  if (auto line = line_nested_too_deep(text))
    return Error(fmt::format("document is too deeply nested: more than {} levels of tables, arrays or dotted keys "
                             "at line {}",
                             kMaxNesting, *line));
  try {
    toml::table root = toml::parse(text);
    return read_document(root);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return Error(fmt::format("{} at line {}, column {}", e.description(), at.line, at.column));
  } catch (const std::exception& e) {  // e.g. allocation failure on a hostile document
    return Error(e.what());
  }
}

// Checks

bool is_valid_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The weights are stored under this name inside the model's directory, and a
// configuration may come from the online catalogue: it must not reach outside.
bool is_safe_relative_path(std::string_view p) {
  if (p.empty() || p.front() == '/' || p.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  while (true) {
    size_t slash = p.find('/', start);
    std::string_view part = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// A Hub repository id: "owner/name" (or a bare "name"), each part of ASCII
// letters, digits, '.', '_' and '-', and neither "." nor "..". The id becomes
// part of a download address.
bool is_hub_repo_id(std::string_view id) {
  size_t slash = id.find('/');
  if (slash != std::string_view::npos && id.find('/', slash + 1) != std::string_view::npos) return false;
  auto part_ok = [](std::string_view part) {
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                c == '-';
      if (!ok) return false;
    }
    return true;
  };
  return slash == std::string_view::npos ? part_ok(id) : part_ok(id.substr(0, slash)) && part_ok(id.substr(slash + 1));
}

// File names travel in download addresses and log lines.
bool has_control_or_backslash(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '\\') return true;
  return false;
}

Result<void> check_repo(std::string_view repo, std::string_view key) {
  if (!is_hub_repo_id(repo))
    return Error(fmt::format("{} must be a Hub repository id: owner/name of letters, digits, '.', '_' or '-'", key));
  return ok();
}

Result<void> check_file(std::string_view file, std::string_view key) {
  if (!is_safe_relative_path(file))
    return Error(
        fmt::format("{} must be a relative path inside the repository, without empty, '.' or '..' parts", key));
  if (has_control_or_backslash(file))
    return Error(fmt::format("{} must not contain control characters or backslashes", key));
  return ok();
}

Result<void> validate(const ModelConfigFile& f) {
  if (f.schema != kSchemaVersion)
    return Error(fmt::format("unsupported schema version {} (this build supports {})", f.schema, kSchemaVersion));
  if (!is_valid_id(f.id))
    return Error(fmt::format(
        "id `{}` must be non-empty and use only lowercase letters, digits, '.', '_' or '-'", f.id));

  const std::array<std::pair<const std::string*, const char*>, 11> required_texts{{
      {&f.name, "`name` must not be empty"},
      {&f.prompts.chat_system, "[prompts] `chat_system` must not be empty"},
      {&f.prompts.character_designer, "[prompts] `character_designer` must not be empty"},
      {&f.prompts.scene_tagger, "[prompts] `scene_tagger` must not be empty"},
      {&f.prompts.action_tagger, "[prompts] `action_tagger` must not be empty"},
      {&f.prompts.scene_namer, "[prompts] `scene_namer` must not be empty"},
      {&f.llm.name, "[llm] `name` must not be empty"},
      {&f.llm.repo, "[llm] `repo` must not be empty"},
      {&f.llm.file, "[llm] `file` must not be empty"},
      {&f.llm.tokenizer_repo, "[llm] `tokenizer_repo` must not be empty"},
      {&f.image.name, "[image] `name` must not be empty"},
  }};
  for (const auto& [text, message] : required_texts) {
    if (is_blank(*text)) return Error(message);
  }
  TRY(check_repo(f.llm.repo, "[llm] `repo`"));
  TRY(check_file(f.llm.file, "[llm] `file`"));
  TRY(check_repo(f.llm.tokenizer_repo, "[llm] `tokenizer_repo`"));

  if (f.image.default_steps == 0) return Error("[image] `default_steps` must be > 0");
  if (f.image.width == 0 || f.image.height == 0) return Error("[image] `width` and `height` must be > 0");

  if (const auto* s = std::get_if<catalog::DiffusersRepo>(&f.image.source)) {
    if (is_blank(s->repo)) return Error("[image.source] `repo` must not be empty");
    TRY(check_repo(s->repo, "[image.source] `repo`"));
  } else if (const auto* s = std::get_if<catalog::ConvertRequired>(&f.image.source)) {
    if (is_blank(s->dir)) return Error("[image.source] `dir` must not be empty");
  } else if (const auto* s = std::get_if<catalog::FluxConvert>(&f.image.source)) {
    if (is_blank(s->transformer_file)) return Error("[image.source] `transformer_file` must not be empty");
    if (!s->transformer_repo.empty()) TRY(check_repo(s->transformer_repo, "[image.source] `transformer_repo`"));
    TRY(check_file(s->transformer_file, "[image.source] `transformer_file`"));
    if (s->quant != "q8_0" && s->quant != "q5_0" && s->quant != "q4_0")
      return Error("[image.source] `quant` must be one of q8_0, q5_0, q4_0");
  }
  return ok();
}

}  // namespace

Result<ModelConfigFile> parse_and_validate(std::string_view bytes) {
  if (!base::valid_utf8(bytes)) return Error("configuration is not valid UTF-8");
  auto parsed = parse_toml(bytes);
  if (!parsed) return std::move(parsed).error().context("parsing TOML configuration");
  TRY(validate(*parsed));
  return std::move(parsed).value();
}

}  // namespace fw::model_config
