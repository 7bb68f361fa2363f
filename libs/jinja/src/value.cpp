// Values: Python's printing, equality, ordering, operators and JSON rules.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cwctype>
#include <locale.h>

#include "internal.h"

namespace jinja {

using namespace detail;

namespace detail {

void fail(std::string message) { throw RenderError{std::move(message)}; }

size_t cp_count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) next_cp(s, i);
  return n;
}

std::vector<size_t> cp_offsets(std::string_view s) {
  std::vector<size_t> offs;
  offs.reserve(s.size() + 1);
  for (size_t i = 0; i < s.size();) {
    offs.push_back(i);
    next_cp(s, i);
  }
  offs.push_back(s.size());
  return offs;
}

bool is_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || (cp >= 0x1c && cp <= 0x20) || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
         cp == 0x3000;
}

std::string_view lstrip_ws(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    if (!is_space(next_cp(s, j))) break;
    i = j;
  }
  return s.substr(i);
}

std::string_view rstrip_ws(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) >> 6) == 2) --start;
    size_t j = start;
    uint32_t cp = next_cp(s, j);
    if (j != end || !is_space(cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

namespace {
locale_t utf8_locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  return loc;
}
}  // namespace

uint32_t upper_cp(uint32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 32 : cp;
  locale_t loc = utf8_locale();
  return loc ? uint32_t(towupper_l(wint_t(cp), loc)) : cp;
}
uint32_t lower_cp(uint32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  locale_t loc = utf8_locale();
  return loc ? uint32_t(towlower_l(wint_t(cp), loc)) : cp;
}
bool is_alpha_cp(uint32_t cp) {
  if (cp < 0x80) return (cp | 32) >= 'a' && (cp | 32) <= 'z';
  locale_t loc = utf8_locale();
  return loc && iswalpha_l(wint_t(cp), loc);
}
bool is_alnum_cp(uint32_t cp) {
  if (cp < 0x80) return is_alpha_cp(cp) || (cp >= '0' && cp <= '9');
  locale_t loc = utf8_locale();
  return loc && iswalnum_l(wint_t(cp), loc);
}

std::string upper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = next_cp(s, i);
    if (cp == 0xdf) {
      out += "SS";  // Python's full case mapping of sharp s
      continue;
    }
    append_cp(out, upper_cp(cp));
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = next_cp(s, i);
    if (cp == 0x130) {
      out += "i\xcc\x87";  // capital I with dot lowers to two code points in Python
      continue;
    }
    append_cp(out, lower_cp(cp));
  }
  return out;
}

std::string format_float(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  // Shortest round-trip digits, then Python's layout: fixed for 1e-4 <= |d| < 1e16.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  size_t e = sci.find('e');
  std::string digits = sci.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  int exp = std::stoi(sci.substr(e + 1));
  std::string out = neg ? "-" : "";
  if (exp >= -4 && exp < 16) {
    if (exp < 0) {
      out += "0.";
      out.append(size_t(-exp - 1), '0');
      out += digits;
    } else if (size_t(exp) + 1 >= digits.size()) {
      out += digits;
      out.append(size_t(exp) + 1 - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, size_t(exp) + 1);
      out += '.';
      out += digits.substr(size_t(exp) + 1);
    }
  } else {
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', std::abs(exp));
  }
  return out;
}

std::string type_name(const Value& v) {
  struct V {
    std::string operator()(const Undefined&) const { return "Undefined"; }
    std::string operator()(const None&) const { return "NoneType"; }
    std::string operator()(bool) const { return "bool"; }
    std::string operator()(int64_t) const { return "int"; }
    std::string operator()(double) const { return "float"; }
    std::string operator()(const Str& s) const { return s.safe ? "Markup" : "str"; }
    std::string operator()(const List& l) const {
      return l.kind == ListKind::Tuple ? "tuple" : l.kind == ListKind::Iterator ? "generator" : "list";
    }
    std::string operator()(const DictRef&) const { return "dict"; }
    std::string operator()(const Namespace&) const { return "Namespace"; }
    std::string operator()(const FunctionRef&) const { return "function"; }
  };
  return std::visit(V{}, v.data());
}

Value make_list(std::vector<Value> items, ListKind kind) {
  return Value(List{make_container<const std::vector<Value>>(std::move(items)), kind});
}

void free_container(void* p, void (*destroy)(void*)) {
  // A list of plain pointers: nothing here needs destroying when a thread or
  // the process ends, whatever is freed then.
  struct Pending {
    void* p;
    void (*destroy)(void*);
    Pending* next;
  };
  thread_local bool freeing = false;
  thread_local Pending* pending = nullptr;
  if (freeing) {
    pending = new Pending{p, destroy, pending};
    return;
  }
  freeing = true;
  destroy(p);
  while (pending) {
    Pending* next = pending;
    pending = next->next;
    next->destroy(next->p);
    delete next;
  }
  freeing = false;
}
ListKind list_kind(const Value& v) { return std::get<List>(v.data()).kind; }
Value make_str(std::string s, bool safe) { return Value(std::move(s), safe); }
Value make_function(std::string name, std::function<Value(Renderer&, const CallArgs&)> fn) {
  return Value(FunctionRef{std::make_shared<const Function>(Function{std::move(name), std::move(fn)})});
}

void fail_undefined(const Value& v) {
  const auto& u = std::get<Undefined>(v.data());
  fail(u.hint.empty() ? "value is undefined" : u.hint);
}

const Value* arg(const CallArgs& a, size_t index, std::string_view name) {
  if (index < a.positional.size()) return &a.positional[index];
  for (const auto& [n, v] : a.named)
    if (n == name) return &v;
  return nullptr;
}

}  // namespace detail

// Dict

const Value* Dict::find(const Value& key) const {
  if (key.is_string()) {
    auto it = by_string_.find(key.str());
    return it == by_string_.end() ? nullptr : &entries[it->second].second;
  }
  for (const auto& [k, v] : entries)
    if (!k.is_string() && equals(k, key)) return &v;
  return nullptr;
}

void Dict::set(Value key, Value value) {
  if (key.is_string()) {
    auto [it, inserted] = by_string_.emplace(key.str(), entries.size());
    if (!inserted) {
      entries[it->second].second = std::move(value);
      return;
    }
    entries.emplace_back(std::move(key), std::move(value));
    return;
  }
  for (auto& [k, v] : entries) {
    if (!k.is_string() && equals(k, key)) {
      v = std::move(value);
      return;
    }
  }
  entries.emplace_back(std::move(key), std::move(value));
}

// conversions

base::Result<Value> Value::from_json(const nlohmann::ordered_json& j, int max_depth) {
  if (max_depth <= 0) return base::Error("JSON nesting too deep");
  switch (j.type()) {
    case nlohmann::ordered_json::value_t::null: return Value(nullptr);
    case nlohmann::ordered_json::value_t::boolean: return Value(j.get<bool>());
    case nlohmann::ordered_json::value_t::number_integer: return Value(j.get<int64_t>());
    case nlohmann::ordered_json::value_t::number_unsigned: {
      auto u = j.get<uint64_t>();
      if (u <= uint64_t(INT64_MAX)) return Value(int64_t(u));
      return Value(double(u));
    }
    case nlohmann::ordered_json::value_t::number_float: return Value(j.get<double>());
    case nlohmann::ordered_json::value_t::string: return Value(j.get<std::string>());
    case nlohmann::ordered_json::value_t::array: {
      std::vector<Value> items;
      items.reserve(j.size());
      for (const auto& e : j) items.push_back(TRY(from_json(e, max_depth - 1)));
      return Value(std::move(items));
    }
    case nlohmann::ordered_json::value_t::object: {
      Dict d;
      for (const auto& [k, e] : j.items()) d.set(k, TRY(from_json(e, max_depth - 1)));
      return Value(std::move(d));
    }
    default: return base::Error("unsupported JSON value");
  }
}

bool truthy(const Value& v) {
  struct V {
    bool operator()(const Undefined&) const { return false; }
    bool operator()(const None&) const { return false; }
    bool operator()(bool b) const { return b; }
    bool operator()(int64_t i) const { return i != 0; }
    bool operator()(double d) const { return d != 0; }
    bool operator()(const Str& s) const { return !s.text->empty(); }
    bool operator()(const List& l) const { return l.kind == ListKind::Iterator || !l.items->empty(); }
    bool operator()(const DictRef& d) const { return d.dict->size() > 0; }
    bool operator()(const Namespace&) const { return true; }
    bool operator()(const FunctionRef&) const { return true; }
  };
  return std::visit(V{}, v.data());
}

namespace {

constexpr int kMaxPrintDepth = 200;  // a namespace can contain itself

bool printable(uint32_t cp) {
  if (cp < 0x20 || cp == 0x7f) return false;
  if (cp < 0x7f) return true;
  if (cp <= 0xa0 || cp == 0xad) return false;
  if ((cp >= 0x600 && cp <= 0x605) || cp == 0x61c || cp == 0x6dd || cp == 0x70f || cp == 0x1680 || cp == 0x180e)
    return false;
  if ((cp >= 0x2000 && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202f) || (cp >= 0x205f && cp <= 0x206f))
    return false;
  if (cp == 0x3000 || (cp >= 0xd800 && cp <= 0xf8ff) || cp == 0xfeff || (cp >= 0xfff9 && cp <= 0xfffb)) return false;
  if (cp == 0xfffe || cp == 0xffff || cp >= 0xf0000 || (cp >= 0xe0000 && cp <= 0xe0fff)) return false;
  return true;
}

std::string repr_string(std::string_view s) {
  bool has_single = s.find('\'') != std::string_view::npos;
  bool has_double = s.find('"') != std::string_view::npos;
  char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = next_cp(s, i);
    if (cp == uint32_t(quote) || cp == '\\') {
      out += '\\';
      out += char(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (printable(cp)) {
      append_cp(out, cp);
    } else if (cp <= 0xff) {
      out += fmt::format("\\x{:02x}", cp);
    } else if (cp <= 0xffff) {
      out += fmt::format("\\u{:04x}", cp);
    } else {
      out += fmt::format("\\U{:08x}", cp);
    }
  }
  out += quote;
  return out;
}

void write_repr(std::string& out, const Value& v, int depth);

void write_items(std::string& out, const Value& v, int depth) {
  const auto& l = std::get<List>(v.data());
  if (l.kind == ListKind::Iterator) {
    out += "<generator object>";
    return;
  }
  bool tuple = l.kind == ListKind::Tuple;
  out += tuple ? '(' : '[';
  bool first = true;
  for (const auto& item : *l.items) {
    if (!first) out += ", ";
    first = false;
    write_repr(out, item, depth + 1);
  }
  if (tuple && l.items->size() == 1) out += ',';
  out += tuple ? ')' : ']';
}

void write_dict(std::string& out, const Dict& d, int depth) {
  out += '{';
  bool first = true;
  for (const auto& [k, val] : d.entries) {
    if (!first) out += ", ";
    first = false;
    write_repr(out, k, depth + 1);
    out += ": ";
    write_repr(out, val, depth + 1);
  }
  out += '}';
}

void write_str(std::string& out, const Value& v, int depth, bool as_repr) {
  if (depth > kMaxPrintDepth) {
    out += "...";
    return;
  }
  struct V {
    std::string& out;
    int depth;
    bool as_repr;
    void operator()(const Undefined&) const {
      if (as_repr) out += "Undefined";
    }
    void operator()(const None&) const { out += "None"; }
    void operator()(bool b) const { out += b ? "True" : "False"; }
    void operator()(int64_t i) const { out += fmt::format("{}", i); }
    void operator()(double d) const { out += format_float(d); }
    void operator()(const Str& s) const {
      if (!as_repr) {
        out += *s.text;
      } else if (s.safe) {
        out += "Markup(" + repr_string(*s.text) + ")";
      } else {
        out += repr_string(*s.text);
      }
    }
    void operator()(const List&) const {}
    void operator()(const DictRef& d) const { write_dict(out, *d.dict, depth); }
    void operator()(const Namespace& n) const {
      out += "<Namespace ";
      write_dict(out, *n.dict, depth);
      out += '>';
    }
    void operator()(const FunctionRef& f) const { out += "<function " + f.fn->name + ">"; }
  };
  if (v.is_list()) {
    write_items(out, v, depth);
    return;
  }
  std::visit(V{out, depth, as_repr}, v.data());
}

void write_repr(std::string& out, const Value& v, int depth) { write_str(out, v, depth, true); }

}  // namespace

std::string to_str(const Value& v) {
  if (v.is_string()) return v.str();
  std::string out;
  write_str(out, v, 0, false);
  return out;
}

std::string repr(const Value& v) {
  std::string out;
  write_str(out, v, 0, true);
  return out;
}

namespace {
bool equals_at(const Value& a, const Value& b, int depth) {
  if (depth > kMaxPrintDepth) fail("maximum recursion depth exceeded in comparison");
  if (a.is_number() && b.is_number()) {
    if (a.is_float() || b.is_float()) return a.as_double() == b.as_double();
    return a.as_int() == b.as_int();
  }
  if (a.data().index() != b.data().index()) return false;
  if (a.is_undefined() || a.is_none()) return true;
  if (a.is_string()) return a.str() == b.str();
  if (a.is_list()) {
    if (list_kind(a) == ListKind::Iterator || list_kind(b) == ListKind::Iterator)
      return std::get<List>(a.data()).items == std::get<List>(b.data()).items;
    if ((list_kind(a) == ListKind::Tuple) != (list_kind(b) == ListKind::Tuple)) return false;
    const auto& x = a.items();
    const auto& y = b.items();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
      if (!equals_at(x[i], y[i], depth + 1)) return false;
    return true;
  }
  if (a.is_dict()) {
    const auto& x = a.dict();
    const auto& y = b.dict();
    if (x.size() != y.size()) return false;
    for (const auto& [k, v] : x.entries) {
      const Value* other = y.find(k);
      if (!other || !equals_at(v, *other, depth + 1)) return false;
    }
    return true;
  }
  if (a.is_namespace()) return std::get<Namespace>(a.data()).dict == std::get<Namespace>(b.data()).dict;
  if (a.is_function()) return std::get<FunctionRef>(a.data()).fn == std::get<FunctionRef>(b.data()).fn;
  return false;
}
}  // namespace

bool equals(const Value& a, const Value& b) { return equals_at(a, b, 0); }

// JSON

namespace {

void json_string(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = next_cp(s, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      // HTML-safe forms, as Jinja's tojson writes them.
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case '\'': out += "\\u0027"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7f && cp < 0x10000)) {
          out += fmt::format("\\u{:04x}", cp);
        } else if (cp >= 0x10000) {
          uint32_t v = cp - 0x10000;
          out += fmt::format("\\u{:04x}\\u{:04x}", 0xd800 + (v >> 10), 0xdc00 + (v & 0x3ff));
        } else {
          out += char(cp);
        }
    }
  }
  out += '"';
}

struct JsonWriter {
  int indent;
  std::string out;

  void newline(int level) {
    out += '\n';
    out.append(size_t(indent) * size_t(level), ' ');
  }

  base::Result<void> write(const Value& v, int level) {
    if (level > kMaxPrintDepth) return base::Error("maximum recursion depth exceeded while encoding JSON");
    if (v.is_none()) {
      out += "null";
    } else if (v.is_bool()) {
      out += std::get<bool>(v.data()) ? "true" : "false";
    } else if (v.is_int()) {
      out += fmt::format("{}", v.as_int());
    } else if (v.is_float()) {
      double d = v.as_double();
      out += std::isnan(d) ? "NaN" : std::isinf(d) ? (d < 0 ? "-Infinity" : "Infinity") : format_float(d);
    } else if (v.is_string()) {
      json_string(out, v.str());
    } else if (v.is_list() && list_kind(v) != ListKind::Iterator) {
      const auto& items = v.items();
      if (items.empty()) {
        out += "[]";
        return {};
      }
      out += '[';
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += indent >= 0 ? "," : ", ";
        if (indent >= 0) newline(level + 1);
        TRY(write(items[i], level + 1));
      }
      if (indent >= 0) newline(level);
      out += ']';
    } else if (v.is_dict()) {
      return write_dict(v.dict(), level);
    } else {
      return base::Error(fmt::format("Object of type {} is not JSON serializable", type_name(v)));
    }
    return {};
  }

  base::Result<void> write_dict(const Dict& d, int level) {
    if (d.size() == 0) {
      out += "{}";
      return {};
    }
    // sort_keys=True: all keys must be mutually ordered.
    std::vector<const std::pair<Value, Value>*> entries;
    for (const auto& e : d.entries) entries.push_back(&e);
    bool all_str = std::all_of(entries.begin(), entries.end(), [](auto* e) { return e->first.is_string(); });
    bool all_num = std::all_of(entries.begin(), entries.end(), [](auto* e) { return e->first.is_number(); });
    if (!all_str && !all_num) return base::Error("'<' not supported between dict keys of different types");
    std::stable_sort(entries.begin(), entries.end(), [&](auto* a, auto* b) {
      if (all_str) return a->first.str() < b->first.str();
      return a->first.as_double() < b->first.as_double();
    });
    out += '{';
    bool first = true;
    for (auto* e : entries) {
      if (!first) out += indent >= 0 ? "," : ", ";
      first = false;
      if (indent >= 0) newline(level + 1);
      const Value& k = e->first;
      if (k.is_string()) {
        json_string(out, k.str());
      } else if (k.is_bool()) {
        out += std::get<bool>(k.data()) ? "\"true\"" : "\"false\"";
      } else {
        out += '"' + to_str(k) + '"';
      }
      out += ": ";
      TRY(write(e->second, level + 1));
    }
    if (indent >= 0) newline(level);
    out += '}';
    return {};
  }
};

}  // namespace

base::Result<std::string> to_json(const Value& v, int indent) {
  JsonWriter w{indent, {}};
  try {
    TRY(w.write(v, 0));
  } catch (const RenderError& e) {
    return base::Error(e.message);
  }
  return std::move(w.out);
}

// operators

namespace detail {

namespace {

template <class Op>
int64_t checked(Op op, int64_t a, int64_t b) {
  int64_t v;
  if (op(a, b, &v)) fail("integer overflow");
  return v;
}
bool add_ovf(int64_t a, int64_t b, int64_t* v) { return __builtin_add_overflow(a, b, v); }
bool sub_ovf(int64_t a, int64_t b, int64_t* v) { return __builtin_sub_overflow(a, b, v); }
bool mul_ovf(int64_t a, int64_t b, int64_t* v) { return __builtin_mul_overflow(a, b, v); }

int64_t py_floordiv(int64_t a, int64_t b) {
  if (b == 0) fail("integer division or modulo by zero");
  if (a == INT64_MIN && b == -1) fail("integer overflow");
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int64_t py_mod(int64_t a, int64_t b) {
  if (b == 0) fail("integer division or modulo by zero");
  if (b == -1) return 0;
  int64_t m = a % b;
  if (m != 0 && ((m < 0) != (b < 0))) m += b;
  return m;
}

double py_fmod(double a, double b) {
  if (b == 0) fail("float modulo");
  double m = std::fmod(a, b);
  if (m != 0 && ((m < 0) != (b < 0))) m += b;
  return m;
}

Value repeat(Renderer& r, const Value& seq, int64_t n) {
  if (n <= 0) return seq.is_string() ? make_str("", seq.is_safe()) : make_list({}, list_kind(seq));
  if (seq.is_string()) {
    const std::string& s = seq.str();
    if (!s.empty() && uint64_t(n) > r.limits().max_output / s.size()) fail("string too long");
    r.charge(s.size() * uint64_t(n) / 64);
    std::string out;
    out.reserve(s.size() * size_t(n));
    for (int64_t i = 0; i < n; ++i) out += s;
    return make_str(std::move(out), seq.is_safe());
  }
  const auto& items = seq.items();
  if (!items.empty() && uint64_t(n) > r.limits().max_items / items.size()) fail("list too long");
  r.charge(items.size() * uint64_t(n));
  std::vector<Value> out;
  out.reserve(items.size() * size_t(n));
  for (int64_t i = 0; i < n; ++i) out.insert(out.end(), items.begin(), items.end());
  return make_list(std::move(out), list_kind(seq));
}

// Python's "%" string formatting, for the common conversions.
std::string percent_format(const std::string& fmt_str, const Value& args_value) {
  std::vector<Value> args;
  if (args_value.is_list() && list_kind(args_value) == ListKind::Tuple) {
    args = args_value.items();
  } else {
    args.push_back(args_value);
  }
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < fmt_str.size(); ++i) {
    char c = fmt_str[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (++i >= fmt_str.size()) fail("incomplete format");
    std::string spec;
    while (i < fmt_str.size() && std::string_view("-+ #0123456789.").find(fmt_str[i]) != std::string_view::npos)
      spec += fmt_str[i++];
    if (i >= fmt_str.size()) fail("incomplete format");
    char conv = fmt_str[i];
    if (conv == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) fail("not enough arguments for format string");
    const Value& a = args[next++];
    std::string piece;
    switch (conv) {
      case 's': piece = to_str(a); break;
      case 'r': piece = repr(a); break;
      case 'd':
      case 'i':
        if (!a.is_number()) fail(fmt::format("%{} format: a real number is required, not {}", conv, type_name(a)));
        piece = fmt::format("{}", a.is_float() ? int64_t(std::trunc(a.as_double())) : a.as_int());
        break;
      case 'f':
      case 'F': {
        if (!a.is_number()) fail(fmt::format("must be real number, not {}", type_name(a)));
        int prec = 6;
        if (auto dot = spec.find('.'); dot != std::string::npos) prec = std::atoi(spec.c_str() + dot + 1);
        if (prec > 1000) fail("format precision too large");
        piece = fmt::format("{:.{}f}", a.as_double(), prec);
        break;
      }
      default: fail(fmt::format("unsupported format character '{}'", conv));
    }
    // Width, for the simple "%5s" / "%-5s" forms.
    std::string width_digits;
    for (char ch : spec) {
      if (ch == '.') break;
      if (ch >= '0' && ch <= '9') width_digits += ch;
    }
    if (width_digits.size() > 7) fail("format width too large");
    size_t width = width_digits.empty() ? 0 : size_t(std::atoi(width_digits.c_str()));
    size_t len = cp_count(piece);
    if (len < width) {
      bool left = spec.find('-') != std::string::npos;
      piece = left ? piece + std::string(width - len, ' ') : std::string(width - len, ' ') + piece;
    }
    out += piece;
  }
  if (next < args.size() && !(args.size() == 1 && args[0].is_dict()))
    fail("not all arguments converted during string formatting");
  return out;
}

[[noreturn]] void unsupported(const char* op, const Value& a, const Value& b) {
  if (a.is_undefined()) fail_undefined(a);
  if (b.is_undefined()) fail_undefined(b);
  fail(fmt::format("unsupported operand type(s) for {}: '{}' and '{}'", op, type_name(a), type_name(b)));
}

}  // namespace

Value binary_op(Renderer& r, BinOp op, const Value& a, const Value& b) {
  bool nums = a.is_number() && b.is_number();
  bool floats = nums && (a.is_float() || b.is_float());
  switch (op) {
    case BinOp::Add: {
      if (nums) {
        if (floats) return a.as_double() + b.as_double();
        return checked(add_ovf, a.as_int(), b.as_int());
      }
      if (a.is_string() && b.is_string()) {
        // Markup escapes the plain side.
        bool safe = a.is_safe() || b.is_safe();
        std::string left = safe && !a.is_safe() ? html_escape(a.str()) : a.str();
        std::string right = safe && !b.is_safe() ? html_escape(b.str()) : b.str();
        r.check_size(left.size() + right.size());
        r.charge((left.size() + right.size()) / 64);
        return make_str(left + right, safe);
      }
      if (a.is_list() && b.is_list() && list_kind(a) != ListKind::Iterator && list_kind(a) == list_kind(b)) {
        std::vector<Value> items = a.items();
        if (items.size() + b.items().size() > r.limits().max_items) fail("list too long");
        items.insert(items.end(), b.items().begin(), b.items().end());
        r.charge(items.size() / 8);
        return make_list(std::move(items), list_kind(a));
      }
      if (a.is_string() || b.is_string()) {
        if (a.is_undefined()) fail_undefined(a);
        if (b.is_undefined()) fail_undefined(b);
        fail(a.is_string() ? fmt::format("can only concatenate str (not \"{}\") to str", type_name(b))
                           : fmt::format("unsupported operand type(s) for +: '{}' and 'str'", type_name(a)));
      }
      unsupported("+", a, b);
    }
    case BinOp::Sub: {
      if (!nums) unsupported("-", a, b);
      if (floats) return a.as_double() - b.as_double();
      return checked(sub_ovf, a.as_int(), b.as_int());
    }
    case BinOp::Mul: {
      if (nums) {
        if (floats) return a.as_double() * b.as_double();
        return checked(mul_ovf, a.as_int(), b.as_int());
      }
      bool a_seq = a.is_string() || (a.is_list() && list_kind(a) != ListKind::Iterator);
      bool b_seq = b.is_string() || (b.is_list() && list_kind(b) != ListKind::Iterator);
      if (a_seq && b.is_number() && !b.is_float()) return repeat(r, a, b.as_int());
      if (b_seq && a.is_number() && !a.is_float()) return repeat(r, b, a.as_int());
      unsupported("*", a, b);
    }
    case BinOp::Div: {
      if (!nums) unsupported("/", a, b);
      if (b.as_double() == 0) fail("division by zero");
      return a.as_double() / b.as_double();
    }
    case BinOp::FloorDiv: {
      if (!nums) unsupported("//", a, b);
      if (floats) {
        if (b.as_double() == 0) fail("float floor division by zero");
        return std::floor(a.as_double() / b.as_double());
      }
      return py_floordiv(a.as_int(), b.as_int());
    }
    case BinOp::Mod: {
      if (a.is_string()) return make_str(percent_format(a.str(), b), a.is_safe());
      if (!nums) unsupported("%", a, b);
      if (floats) return py_fmod(a.as_double(), b.as_double());
      return py_mod(a.as_int(), b.as_int());
    }
    case BinOp::Pow: {
      if (!nums) unsupported("** or pow()", a, b);
      if (!floats && b.as_int() >= 0) {
        int64_t base = a.as_int(), result = 1;
        for (int64_t e = b.as_int(); e > 0; --e) {
          if (__builtin_mul_overflow(result, base, &result)) fail("integer overflow");
          if (result == 0 || result == 1) break;
          if (result == -1) {
            result = (e % 2 == 1) ? -1 : 1;
            break;
          }
        }
        return result;
      }
      if (a.as_double() == 0 && b.as_double() < 0) fail("0.0 cannot be raised to a negative power");
      return std::pow(a.as_double(), b.as_double());
    }
    case BinOp::Concat: {
      std::string s = to_str(a) + to_str(b);
      r.check_size(s.size());
      r.charge(s.size() / 64);
      return make_str(std::move(s));
    }
    case BinOp::And:
    case BinOp::Or: break;  // short-circuit: handled by the evaluator
  }
  fail("bad operator");
}

int py_compare(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_float() || b.is_float()) {
      double x = a.as_double(), y = b.as_double();
      return x < y ? -1 : x > y ? 1 : 0;
    }
    int64_t x = a.as_int(), y = b.as_int();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.is_string() && b.is_string()) {
    int c = a.str().compare(b.str());  // byte order of UTF-8 is code point order
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  if (a.is_list() && b.is_list() && list_kind(a) != ListKind::Iterator && list_kind(a) == list_kind(b)) {
    const auto& x = a.items();
    const auto& y = b.items();
    for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
      if (equals(x[i], y[i])) continue;
      return py_compare(x[i], y[i]);
    }
    return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
  }
  if (a.is_undefined()) fail_undefined(a);
  if (b.is_undefined()) fail_undefined(b);
  fail(fmt::format("'<' not supported between instances of '{}' and '{}'", type_name(a), type_name(b)));
}

bool contains(const Value& container, const Value& item) {
  if (container.is_string()) {
    if (!item.is_string()) {
      if (item.is_undefined()) fail_undefined(item);
      fail(fmt::format("'in <string>' requires string as left operand, not {}", type_name(item)));
    }
    return container.str().find(item.str()) != std::string::npos;
  }
  if (container.is_list()) {
    for (const auto& v : container.items())
      if (equals(v, item)) return true;
    return false;
  }
  if (container.is_dict()) return container.dict().find(item) != nullptr;
  if (container.is_undefined()) return false;  // Jinja's Undefined iterates as empty
  fail(fmt::format("argument of type '{}' is not iterable", type_name(container)));
}

bool compare(CmpOp op, const Value& a, const Value& b) {
  switch (op) {
    case CmpOp::Eq: return equals(a, b);
    case CmpOp::Ne: return !equals(a, b);
    case CmpOp::Lt: return py_compare(a, b) < 0;
    case CmpOp::Le: return py_compare(a, b) <= 0;
    case CmpOp::Gt: return py_compare(a, b) > 0;
    case CmpOp::Ge: return py_compare(a, b) >= 0;
    case CmpOp::In: return contains(b, a);
    case CmpOp::NotIn: return !contains(b, a);
  }
  return false;
}

}  // namespace detail

}  // namespace jinja
