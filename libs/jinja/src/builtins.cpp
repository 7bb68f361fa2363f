// Jinja's built-in filters, tests and global functions, and the Python
// methods of str, dict and list values that templates call.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <unordered_map>

#include "internal.h"

namespace jinja::detail {

namespace {

using Args = CallArgs;

// helpers

std::string str_arg(const Value* v, std::string dflt) { return v ? to_str(*v) : dflt; }

int64_t int_arg(const Value* v, int64_t dflt, const char* what) {
  if (!v || v->is_none()) return dflt;
  if (!v->is_number() || v->is_float()) fail(fmt::format("{} must be an integer, not {}", what, type_name(*v)));
  return v->as_int();
}

bool bool_arg(const Value* v, bool dflt) { return v ? truthy(*v) : dflt; }

const std::string& need_str(const Value& v, const char* what) {
  if (!v.is_string()) {
    if (v.is_undefined()) fail_undefined(v);
    fail(fmt::format("{} expected a string, not {}", what, type_name(v)));
  }
  return v.str();
}

// Keeps Markup-ness through string filters, as Jinja does.
Value like(const Value& input, std::string s) { return make_str(std::move(s), input.is_safe()); }

std::string strip_chars(std::string_view s, const Value* chars, bool left, bool right) {
  if (!chars || chars->is_none()) {
    if (left) s = lstrip_ws(s);
    if (right) s = rstrip_ws(s);
    return std::string(s);
  }
  std::vector<uint32_t> set;
  const std::string& cs = need_str(*chars, "strip()");
  for (size_t i = 0; i < cs.size();) set.push_back(next_cp(cs, i));
  auto in_set = [&](uint32_t cp) { return std::find(set.begin(), set.end(), cp) != set.end(); };
  auto offs = cp_offsets(s);
  size_t n = offs.size() - 1, lo = 0, hi = n;
  auto cp_at = [&](size_t k) {
    size_t i = offs[k];
    return next_cp(s, i);
  };
  if (left)
    while (lo < hi && in_set(cp_at(lo))) ++lo;
  if (right)
    while (hi > lo && in_set(cp_at(hi - 1))) --hi;
  return std::string(s.substr(offs[lo], offs[hi] - offs[lo]));
}

std::string replace_all(const std::string& s, const std::string& old, const std::string& rep, int64_t count,
                        Renderer& r) {
  std::string out;
  if (count < 0) count = INT64_MAX;
  if (old.empty()) {
    // Python inserts the replacement around every code point.
    int64_t done = 0;
    for (size_t i = 0; i < s.size();) {
      if (done < count) {
        out += rep;
        ++done;
      }
      size_t start = i;
      next_cp(s, i);
      out.append(s, start, i - start);
      r.check_size(out.size());
    }
    if (done < count) out += rep;
    return out;
  }
  size_t pos = 0;
  int64_t done = 0;
  while (done < count) {
    size_t hit = s.find(old, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out += rep;
    r.check_size(out.size());
    pos = hit + old.size();
    ++done;
  }
  out.append(s, pos, std::string::npos);
  r.charge(out.size() / 64);
  return out;
}

std::vector<std::string> split_lines(const std::string& s, bool keepends) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    size_t at = i;
    uint32_t cp = next_cp(s, i);
    bool brk = cp == '\n' || cp == '\r' || cp == 0x0b || cp == 0x0c || cp == 0x1c || cp == 0x1d || cp == 0x1e ||
               cp == 0x85 || cp == 0x2028 || cp == 0x2029;
    if (!brk) continue;
    if (cp == '\r' && i < s.size() && s[i] == '\n') ++i;
    lines.push_back(s.substr(start, (keepends ? i : at) - start));
    start = i;
  }
  if (start < s.size()) lines.push_back(s.substr(start));
  return lines;
}

std::vector<Value> split(const std::string& s, const Value* sep, int64_t maxsplit) {
  std::vector<Value> parts;
  if (maxsplit < 0) maxsplit = INT64_MAX;
  if (!sep || sep->is_none()) {
    // Runs of whitespace; leading and trailing whitespace ignored.
    size_t i = 0;
    int64_t splits = 0;
    auto skip_ws = [&] {
      while (i < s.size()) {
        size_t j = i;
        if (!is_space(next_cp(s, j))) break;
        i = j;
      }
    };
    skip_ws();
    while (i < s.size()) {
      if (splits >= maxsplit) {
        parts.emplace_back(s.substr(i));  // the rest keeps its trailing whitespace
        break;
      }
      size_t start = i;
      while (i < s.size()) {
        size_t j = i;
        if (is_space(next_cp(s, j))) break;
        i = j;
      }
      parts.emplace_back(s.substr(start, i - start));
      ++splits;
      skip_ws();
    }
    return parts;
  }
  const std::string& d = need_str(*sep, "split()");
  if (d.empty()) fail("empty separator");
  size_t pos = 0;
  int64_t splits = 0;
  while (splits < maxsplit) {
    size_t hit = s.find(d, pos);
    if (hit == std::string::npos) break;
    parts.emplace_back(s.substr(pos, hit - pos));
    pos = hit + d.size();
    ++splits;
  }
  parts.emplace_back(s.substr(pos));
  return parts;
}

std::string capitalize(const std::string& s) {
  std::string out;
  bool first = true;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = next_cp(s, i);
    if (first) {
      std::string one;
      append_cp(one, cp);
      out += upper(one);
      first = false;
    } else {
      std::string one;
      append_cp(one, cp);
      out += lower(one);
    }
  }
  return out;
}

// Python's str.title(): a letter after a non-letter is upper-cased, others lowered.
std::string py_title(const std::string& s) {
  std::string out;
  bool prev_cased = false;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = next_cp(s, i);
    std::string one;
    append_cp(one, cp);
    bool cased = is_alpha_cp(cp);
    out += cased ? (prev_cased ? lower(one) : upper(one)) : one;
    prev_cased = cased;
  }
  return out;
}

// Jinja's title filter: words begin after whitespace, '-', '(', '{', '[' or '<'.
std::string jinja_title(const std::string& s) {
  std::string out;
  bool at_start = true;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = next_cp(s, i);
    std::string one;
    append_cp(one, cp);
    bool sep = is_space(cp) || cp == '-' || cp == '(' || cp == '{' || cp == '[' || cp == '<';
    if (sep) {
      out += one;
      at_start = true;
    } else {
      out += at_start ? upper(one) : lower(one);
      at_start = false;
    }
  }
  return out;
}

std::string indent(const std::string& s, const Value* width, bool first, bool blank) {
  std::string ind;
  if (width && width->is_string()) {
    ind = width->str();
  } else {
    int64_t w = int_arg(width, 4, "width");
    if (w > 4096) fail("indent width too large");
    ind = std::string(size_t(std::max<int64_t>(0, w)), ' ');
  }
  std::vector<std::string> lines = split_lines(s + "\n", false);
  std::string rv;
  if (blank) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) rv.append("\n").append(ind);
      rv += lines[i];
    }
  } else {
    rv = lines.empty() ? "" : lines[0];
    for (size_t i = 1; i < lines.size(); ++i) {
      rv += '\n';
      if (!lines[i].empty()) rv += ind;
      rv += lines[i];
    }
  }
  if (first) rv = ind + rv;
  return rv;
}

// Jinja's attribute getter: "a.b.0" walks items and attributes.
Value get_path(Renderer& r, const Value& v, const Value& attribute) {
  if (!attribute.is_string()) return r.getitem(v, attribute);
  Value cur = v;
  const std::string& path = attribute.str();
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    std::string part = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    bool digits = !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    cur = digits ? r.getitem(cur, Value(int64_t(std::stoll(part)))) : r.getitem(cur, Value(part));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return cur;
}

// Sort key: strings fold case unless case_sensitive.
Value sort_key(const Value& v, bool case_sensitive) {
  if (!case_sensitive && v.is_string()) return Value(lower(v.str()));
  return v;
}

std::vector<Value> sorted(std::vector<Value> items, bool reverse, std::function<Value(const Value&)> key) {
  std::vector<std::pair<Value, Value>> keyed;
  keyed.reserve(items.size());
  for (auto& v : items) keyed.emplace_back(key(v), std::move(v));
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    return reverse ? py_compare(b.first, a.first) < 0 : py_compare(a.first, b.first) < 0;
  });
  std::vector<Value> out;
  out.reserve(keyed.size());
  for (auto& [k, v] : keyed) out.push_back(std::move(v));
  return out;
}

CallArgs rest_args(const Args& a, size_t from) {
  CallArgs out;
  for (size_t i = from; i < a.positional.size(); ++i) out.positional.push_back(a.positional[i]);
  out.named = a.named;
  return out;
}

Value select_or_reject(Renderer& r, const Value& input, const Args& a, bool attr, bool select) {
  std::vector<Value> out;
  Value attribute;
  size_t next = 0;
  if (attr) {
    if (a.positional.empty()) fail("missing parameter for attribute name");
    attribute = a.positional[0];
    next = 1;
  }
  std::string test;
  bool has_test = next < a.positional.size();
  if (has_test) test = to_str(a.positional[next]);
  CallArgs targs = rest_args(a, next + 1);
  for (const auto& item : r.iterate(input)) {
    r.charge(1);
    Value v = attr ? get_path(r, item, attribute) : item;
    bool ok = has_test ? r.apply_test(test, v, targs) : truthy(v);
    if (ok == select) out.push_back(item);
  }
  return make_list(std::move(out), ListKind::Iterator);
}

Value int_filter(const Value& v, const Value* dflt) {
  Value fallback = dflt ? *dflt : Value(int64_t{0});
  if (v.is_number()) {
    if (v.is_float()) {
      double d = v.as_double();
      if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return fallback;
      return Value(int64_t(std::trunc(d)));
    }
    return Value(v.as_int());
  }
  if (v.is_string()) {
    std::string s(lstrip_ws(rstrip_ws(v.str())));
    s.erase(std::remove(s.begin(), s.end(), '_'), s.end());
    if (s.empty()) return fallback;
    char* end = nullptr;
    errno = 0;
    long long i = std::strtoll(s.c_str(), &end, 10);
    if (*end == '\0' && errno == 0) return Value(int64_t(i));
    double d = std::strtod(s.c_str(), &end);
    if (*end == '\0' && std::isfinite(d) && std::fabs(d) < 9.2e18) return Value(int64_t(std::trunc(d)));
    return fallback;
  }
  return fallback;
}

Value float_filter(const Value& v, const Value* dflt) {
  Value fallback = dflt ? *dflt : Value(0.0);
  if (v.is_number()) return Value(v.as_double());
  if (v.is_string()) {
    std::string s(lstrip_ws(rstrip_ws(v.str())));
    if (s.empty()) return fallback;
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    if (*end == '\0') return Value(d);
  }
  return fallback;
}

// Python's round(): halves go to the even neighbour.
double py_round(double x, int64_t ndigits) {
  if (!std::isfinite(x)) return x;
  if (ndigits == 0) return std::nearbyint(x);
  if (ndigits > 0 && ndigits < 300) {
    // printf rounds the exact binary value, as Python's round does.
    return std::strtod(fmt::format("{:.{}f}", x, int(ndigits)).c_str(), nullptr);
  }
  double m = std::pow(10.0, double(ndigits));
  double y = x * m;
  if (!std::isfinite(y)) return x;
  return std::nearbyint(y) / m;
}

// str.format with "{}", "{0}" and "{name}" fields (no format specs).
std::string str_format(const std::string& f, const Args& a) {
  std::string out;
  size_t auto_idx = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c == '{') {
      if (i + 1 < f.size() && f[i + 1] == '{') {
        out += '{';
        ++i;
        continue;
      }
      size_t close = f.find('}', i);
      if (close == std::string::npos) fail("Single '{' encountered in format string");
      std::string field = f.substr(i + 1, close - i - 1);
      if (field.find_first_of(":!") != std::string::npos) fail("format specs are not supported");
      const Value* v = nullptr;
      if (field.empty()) {
        if (auto_idx >= a.positional.size()) fail("Replacement index out of range for positional args tuple");
        v = &a.positional[auto_idx++];
      } else if (std::all_of(field.begin(), field.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
        size_t idx = size_t(std::stoul(field));
        if (idx >= a.positional.size()) fail("Replacement index out of range for positional args tuple");
        v = &a.positional[idx];
      } else {
        for (const auto& [n, val] : a.named)
          if (n == field) v = &val;
        if (!v) fail(fmt::format("KeyError: '{}'", field));
      }
      out += to_str(*v);
      i = close;
    } else if (c == '}') {
      if (i + 1 < f.size() && f[i + 1] == '}') ++i;
      else fail("Single '}' encountered in format string");
      out += '}';
    } else {
      out += c;
    }
  }
  return out;
}

bool str_test(const std::string& s, const std::function<bool(uint32_t)>& pred) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size();)
    if (!pred(next_cp(s, i))) return false;
  return true;
}

bool has_cased(const std::string& s, bool want_upper) {
  bool any = false;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = next_cp(s, i);
    if (!is_alpha_cp(cp)) continue;
    bool up = lower_cp(cp) != cp;
    bool low = upper_cp(cp) != cp;
    if (!up && !low) continue;
    if (want_upper ? low : up) return false;
    any = true;
  }
  return any;
}

Value length_of(const Value& v) {
  if (v.is_string()) return Value(int64_t(cp_count(v.str())));
  if (v.is_list() && list_kind(v) != ListKind::Iterator) return Value(int64_t(v.items().size()));
  if (v.is_dict()) return Value(int64_t(v.dict().size()));
  if (v.is_undefined()) return Value(int64_t{0});
  fail(fmt::format("object of type '{}' has no len()", type_name(v)));
}

// filters

using FilterFn = std::function<Value(Renderer&, const Value&, const Args&)>;

const std::unordered_map<std::string, FilterFn>& filters() {
  static const std::unordered_map<std::string, FilterFn> table = [] {
    std::unordered_map<std::string, FilterFn> t;
    t["abs"] = [](Renderer&, const Value& v, const Args&) -> Value {
      if (v.is_float()) return Value(std::fabs(v.as_double()));
      if (v.is_number()) {
        if (v.as_int() == INT64_MIN) fail("integer overflow");
        return Value(v.as_int() < 0 ? -v.as_int() : v.as_int());
      }
      if (v.is_undefined()) fail_undefined(v);
      fail(fmt::format("bad operand type for abs(): '{}'", type_name(v)));
    };
    t["attr"] = [](Renderer& r, const Value& v, const Args& a) {
      const Value* name = arg(a, 0, "name");
      if (!name) fail("attr() missing name");
      if (v.is_dict()) {  // getattr only: dict items are not attributes
        if (has_method(v, to_str(*name))) return r.getattr(v, to_str(*name));
        return Value(Undefined{fmt::format("'dict object' has no attribute '{}'", to_str(*name))});
      }
      return r.getattr(v, to_str(*name));
    };
    t["batch"] = [](Renderer& r, const Value& v, const Args& a) {
      int64_t n = int_arg(arg(a, 0, "linecount"), 0, "linecount");
      if (n <= 0) fail("batch size must be positive");
      const Value* fill = arg(a, 1, "fill_with");
      std::vector<Value> out, cur;
      for (const auto& item : r.iterate(v)) {
        cur.push_back(item);
        if (int64_t(cur.size()) == n) out.push_back(Value(std::move(cur))), cur.clear();
      }
      if (!cur.empty()) {
        if (fill && !fill->is_none())
          while (int64_t(cur.size()) < n) cur.push_back(*fill);
        out.push_back(Value(std::move(cur)));
      }
      return make_list(std::move(out), ListKind::Iterator);
    };
    t["capitalize"] = [](Renderer&, const Value& v, const Args&) { return like(v, capitalize(to_str(v))); };
    t["center"] = [](Renderer& r, const Value& v, const Args& a) {
      std::string s = to_str(v);
      int64_t width = int_arg(arg(a, 0, "width"), 80, "width");
      int64_t len = int64_t(cp_count(s));
      if (width <= len) return Value(s);
      r.check_size(size_t(width));
      int64_t marg = width - len;
      int64_t left = marg / 2 + (marg & width & 1);
      return Value(std::string(size_t(left), ' ') + s + std::string(size_t(marg - left), ' '));
    };
    t["default"] = [](Renderer&, const Value& v, const Args& a) {
      const Value* dflt = arg(a, 0, "default_value");
      bool boolean = bool_arg(arg(a, 1, "boolean"), false);
      if (v.is_undefined() || (boolean && !truthy(v))) return dflt ? *dflt : Value("");
      return v;
    };
    t["d"] = t["default"];
    t["dictsort"] = [](Renderer& r, const Value& v, const Args& a) {
      if (!v.is_dict()) fail("dictsort expects a mapping");
      bool cs = bool_arg(arg(a, 0, "case_sensitive"), false);
      std::string by = str_arg(arg(a, 1, "by"), "key");
      bool reverse = bool_arg(arg(a, 2, "reverse"), false);
      if (by != "key" && by != "value") fail("You can only sort by either \"key\" or \"value\"");
      std::vector<Value> pairs;
      for (const auto& [k, val] : v.dict().entries) pairs.push_back(Value::tuple({k, val}));
      r.charge(pairs.size());
      size_t pos = by == "key" ? 0 : 1;
      return make_list(sorted(std::move(pairs), reverse, [&](const Value& p) { return sort_key(p.items()[pos], cs); }));
    };
    t["escape"] = [](Renderer&, const Value& v, const Args&) {
      if (v.is_safe()) return v;
      return make_str(html_escape(to_str(v)), true);
    };
    t["e"] = t["escape"];
    t["forceescape"] = [](Renderer&, const Value& v, const Args&) { return make_str(html_escape(to_str(v)), true); };
    t["first"] = [](Renderer& r, const Value& v, const Args&) {
      auto items = r.iterate(v);
      if (items.empty()) return Value(Undefined{"No first item, sequence was empty."});
      return items.front();
    };
    t["last"] = [](Renderer& r, const Value& v, const Args&) {
      if (v.is_list() && list_kind(v) == ListKind::Iterator) fail("'generator' object is not reversible");
      auto items = r.iterate(v);
      if (items.empty()) return Value(Undefined{"No last item, sequence was empty."});
      return items.back();
    };
    t["float"] = [](Renderer&, const Value& v, const Args& a) { return float_filter(v, arg(a, 0, "default")); };
    t["format"] = [](Renderer& r, const Value& v, const Args& a) {
      Value args = Value::tuple(a.positional);
      return binary_op(r, BinOp::Mod, make_str(to_str(v), v.is_safe()), args);
    };
    t["indent"] = [](Renderer& r, const Value& v, const Args& a) {
      std::string s = indent(to_str(v), arg(a, 0, "width"), bool_arg(arg(a, 1, "first"), false),
                             bool_arg(arg(a, 2, "blank"), false));
      r.check_size(s.size());
      return like(v, std::move(s));
    };
    t["int"] = [](Renderer&, const Value& v, const Args& a) { return int_filter(v, arg(a, 0, "default")); };
    t["items"] = [](Renderer&, const Value& v, const Args&) {
      if (v.is_undefined()) return make_list({}, ListKind::Iterator);
      if (!v.is_dict()) fail("Can only get item pairs from a mapping.");
      std::vector<Value> pairs;
      for (const auto& [k, val] : v.dict().entries) pairs.push_back(Value::tuple({k, val}));
      return make_list(std::move(pairs), ListKind::Iterator);
    };
    t["join"] = [](Renderer& r, const Value& v, const Args& a) {
      std::string sep = str_arg(arg(a, 0, "d"), "");
      const Value* attribute = arg(a, 1, "attribute");
      std::string out;
      bool first = true;
      for (const auto& item : r.iterate(v)) {
        if (!first) out += sep;
        first = false;
        out += to_str(attribute ? get_path(r, item, *attribute) : item);
        r.check_size(out.size());
      }
      r.charge(out.size() / 64);
      return Value(std::move(out));
    };
    t["length"] = [](Renderer&, const Value& v, const Args&) { return length_of(v); };
    t["count"] = t["length"];
    t["list"] = [](Renderer& r, const Value& v, const Args&) { return Value(r.iterate(v)); };
    t["lower"] = [](Renderer&, const Value& v, const Args&) { return like(v, lower(to_str(v))); };
    t["upper"] = [](Renderer&, const Value& v, const Args&) { return like(v, upper(to_str(v))); };
    t["map"] = [](Renderer& r, const Value& v, const Args& a) {
      std::vector<Value> out;
      const Value* attribute = nullptr;
      for (const auto& [n, val] : a.named)
        if (n == "attribute") attribute = &val;
      auto items = r.iterate(v);
      if (attribute) {
        const Value* dflt = nullptr;
        for (const auto& [n, val] : a.named)
          if (n == "default") dflt = &val;
        for (const auto& item : items) {
          r.charge(1);
          Value got = get_path(r, item, *attribute);
          out.push_back(got.is_undefined() && dflt ? *dflt : got);
        }
      } else {
        if (a.positional.empty()) fail("map requires a filter argument");
        std::string name = to_str(a.positional[0]);
        CallArgs fargs = rest_args(a, 1);
        for (const auto& item : items) out.push_back(r.apply_filter(name, item, fargs));
      }
      return make_list(std::move(out), ListKind::Iterator);
    };
    t["max"] = [](Renderer& r, const Value& v, const Args& a) {
      bool cs = bool_arg(arg(a, 0, "case_sensitive"), false);
      const Value* attribute = arg(a, 1, "attribute");
      auto items = r.iterate(v);
      if (items.empty()) return Value(Undefined{"No aggregated item, sequence was empty."});
      auto key = [&](const Value& x) { return sort_key(attribute ? get_path(r, x, *attribute) : x, cs); };
      size_t best = 0;
      for (size_t i = 1; i < items.size(); ++i)
        if (py_compare(key(items[i]), key(items[best])) > 0) best = i;
      return items[best];
    };
    t["min"] = [](Renderer& r, const Value& v, const Args& a) {
      bool cs = bool_arg(arg(a, 0, "case_sensitive"), false);
      const Value* attribute = arg(a, 1, "attribute");
      auto items = r.iterate(v);
      if (items.empty()) return Value(Undefined{"No aggregated item, sequence was empty."});
      auto key = [&](const Value& x) { return sort_key(attribute ? get_path(r, x, *attribute) : x, cs); };
      size_t best = 0;
      for (size_t i = 1; i < items.size(); ++i)
        if (py_compare(key(items[i]), key(items[best])) < 0) best = i;
      return items[best];
    };
    t["reject"] = [](Renderer& r, const Value& v, const Args& a) { return select_or_reject(r, v, a, false, false); };
    t["rejectattr"] = [](Renderer& r, const Value& v, const Args& a) { return select_or_reject(r, v, a, true, false); };
    t["select"] = [](Renderer& r, const Value& v, const Args& a) { return select_or_reject(r, v, a, false, true); };
    t["selectattr"] = [](Renderer& r, const Value& v, const Args& a) { return select_or_reject(r, v, a, true, true); };
    t["replace"] = [](Renderer& r, const Value& v, const Args& a) {
      const Value* old = arg(a, 0, "old");
      const Value* rep = arg(a, 1, "new");
      if (!old || !rep) fail("replace() missing arguments");
      int64_t count = int_arg(arg(a, 2, "count"), -1, "count");
      return Value(replace_all(to_str(v), to_str(*old), to_str(*rep), count, r));
    };
    t["reverse"] = [](Renderer& r, const Value& v, const Args&) {
      if (v.is_string()) {
        auto offs = cp_offsets(v.str());
        std::string out;
        for (size_t k = offs.size() - 1; k > 0; --k) out.append(v.str(), offs[k - 1], offs[k] - offs[k - 1]);
        return like(v, std::move(out));
      }
      auto items = r.iterate(v);
      std::reverse(items.begin(), items.end());
      return make_list(std::move(items), ListKind::Iterator);
    };
    t["round"] = [](Renderer&, const Value& v, const Args& a) {
      int64_t precision = int_arg(arg(a, 0, "precision"), 0, "precision");
      std::string method = str_arg(arg(a, 1, "method"), "common");
      if (!v.is_number()) fail(fmt::format("type {} doesn't define __round__ method", type_name(v)));
      double x = v.as_double();
      if (method == "common") return Value(py_round(x, precision));
      double m = std::pow(10.0, double(precision));
      if (method == "ceil") return Value(std::ceil(x * m) / m);
      if (method == "floor") return Value(std::floor(x * m) / m);
      fail("method must be common, ceil or floor");
    };
    t["safe"] = [](Renderer&, const Value& v, const Args&) { return make_str(to_str(v), true); };
    t["sort"] = [](Renderer& r, const Value& v, const Args& a) {
      bool reverse = bool_arg(arg(a, 0, "reverse"), false);
      bool cs = bool_arg(arg(a, 1, "case_sensitive"), false);
      const Value* attribute = arg(a, 2, "attribute");
      auto items = r.iterate(v);
      r.charge(items.size());
      return make_list(sorted(std::move(items), reverse, [&](const Value& x) {
        return sort_key(attribute ? get_path(r, x, *attribute) : x, cs);
      }));
    };
    t["string"] = [](Renderer&, const Value& v, const Args&) { return v.is_string() ? v : Value(to_str(v)); };
    t["sum"] = [](Renderer& r, const Value& v, const Args& a) {
      const Value* attribute = arg(a, 0, "attribute");
      Value total = arg(a, 1, "start") ? *arg(a, 1, "start") : Value(int64_t{0});
      for (const auto& item : r.iterate(v))
        total = binary_op(r, BinOp::Add, total, attribute ? get_path(r, item, *attribute) : item);
      return total;
    };
    t["title"] = [](Renderer&, const Value& v, const Args&) { return like(v, jinja_title(to_str(v))); };
    t["tojson"] = [](Renderer& r, const Value& v, const Args& a) {
      const Value* ind = arg(a, 0, "indent");
      int indent = -1;
      if (ind && !ind->is_none()) indent = int(std::clamp<int64_t>(int_arg(ind, 0, "indent"), 0, 64));
      auto json = to_json(v, indent);
      if (!json) fail(json.error().message());
      r.check_size(json->size());
      r.charge(json->size() / 64);
      return make_str(std::move(*json), true);
    };
    t["trim"] = [](Renderer&, const Value& v, const Args& a) {
      return like(v, strip_chars(to_str(v), arg(a, 0, "chars"), true, true));
    };
    t["truncate"] = [](Renderer&, const Value& v, const Args& a) {
      std::string s = to_str(v);
      int64_t length = int_arg(arg(a, 0, "length"), 255, "length");
      bool killwords = bool_arg(arg(a, 1, "killwords"), false);
      std::string end = str_arg(arg(a, 2, "end"), "...");
      int64_t leeway = int_arg(arg(a, 3, "leeway"), 5, "leeway");
      if (length < int64_t(cp_count(end)))
        fail(fmt::format("expected length >= {}, got {}", cp_count(end), length));
      if (leeway < 0) fail(fmt::format("expected leeway >= 0, got {}", leeway));
      auto offs = cp_offsets(s);
      int64_t n = int64_t(offs.size()) - 1;
      if (n <= length + leeway) return Value(s);
      int64_t keep = std::min(length - int64_t(cp_count(end)), n);
      std::string head = s.substr(0, offs[size_t(keep)]);
      if (!killwords) {
        size_t space = head.rfind(' ');
        if (space != std::string::npos) head.resize(space);
      }
      return Value(head + end);
    };
    t["unique"] = [](Renderer& r, const Value& v, const Args& a) {
      bool cs = bool_arg(arg(a, 0, "case_sensitive"), false);
      const Value* attribute = arg(a, 1, "attribute");
      std::vector<Value> out, seen;
      for (const auto& item : r.iterate(v)) {
        Value key = sort_key(attribute ? get_path(r, item, *attribute) : item, cs);
        r.charge(seen.size() / 16 + 1);
        if (std::any_of(seen.begin(), seen.end(), [&](const Value& s) { return equals(s, key); })) continue;
        seen.push_back(key);
        out.push_back(item);
      }
      return make_list(std::move(out), ListKind::Iterator);
    };
    t["wordcount"] = [](Renderer&, const Value& v, const Args&) {
      std::string s = to_str(v);
      int64_t n = 0;
      bool in_word = false;
      for (size_t i = 0; i < s.size();) {
        uint32_t cp = next_cp(s, i);
        bool w = is_alnum_cp(cp) || cp == '_';
        if (w && !in_word) ++n;
        in_word = w;
      }
      return Value(n);
    };
    return t;
  }();
  return table;
}

// tests

using TestFn = std::function<bool(Renderer&, const Value&, const Args&)>;

const Value& test_arg(const Args& a, const char* test) {
  if (a.positional.empty() && a.named.empty()) fail(fmt::format("test '{}' needs an argument", test));
  return a.positional.empty() ? a.named[0].second : a.positional[0];
}

const std::unordered_map<std::string, TestFn>& tests() {
  static const std::unordered_map<std::string, TestFn> table = [] {
    std::unordered_map<std::string, TestFn> t;
    t["boolean"] = [](Renderer&, const Value& v, const Args&) { return v.is_bool(); };
    t["callable"] = [](Renderer&, const Value& v, const Args&) { return v.is_function(); };
    t["defined"] = [](Renderer&, const Value& v, const Args&) { return !v.is_undefined(); };
    t["undefined"] = [](Renderer&, const Value& v, const Args&) { return v.is_undefined(); };
    t["divisibleby"] = [](Renderer& r, const Value& v, const Args& a) {
      Value m = binary_op(r, BinOp::Mod, v, test_arg(a, "divisibleby"));
      return m.as_double() == 0;
    };
    t["eq"] = [](Renderer&, const Value& v, const Args& a) { return equals(v, test_arg(a, "eq")); };
    t["equalto"] = t["eq"];
    t["=="] = t["eq"];
    t["ne"] = [](Renderer&, const Value& v, const Args& a) { return !equals(v, test_arg(a, "ne")); };
    t["!="] = t["ne"];
    t["lt"] = [](Renderer&, const Value& v, const Args& a) { return py_compare(v, test_arg(a, "lt")) < 0; };
    t["lessthan"] = t["lt"];
    t["<"] = t["lt"];
    t["le"] = [](Renderer&, const Value& v, const Args& a) { return py_compare(v, test_arg(a, "le")) <= 0; };
    t["<="] = t["le"];
    t["gt"] = [](Renderer&, const Value& v, const Args& a) { return py_compare(v, test_arg(a, "gt")) > 0; };
    t["greaterthan"] = t["gt"];
    t[">"] = t["gt"];
    t["ge"] = [](Renderer&, const Value& v, const Args& a) { return py_compare(v, test_arg(a, "ge")) >= 0; };
    t[">="] = t["ge"];
    t["escaped"] = [](Renderer&, const Value& v, const Args&) { return v.is_safe(); };
    t["even"] = [](Renderer&, const Value& v, const Args&) {
      if (!v.is_number() || v.is_float()) fail("even test needs an integer");
      return v.as_int() % 2 == 0;
    };
    t["odd"] = [](Renderer&, const Value& v, const Args&) {
      if (!v.is_number() || v.is_float()) fail("odd test needs an integer");
      return v.as_int() % 2 != 0;
    };
    t["false"] = [](Renderer&, const Value& v, const Args&) { return v.is_bool() && !std::get<bool>(v.data()); };
    t["true"] = [](Renderer&, const Value& v, const Args&) { return v.is_bool() && std::get<bool>(v.data()); };
    t["float"] = [](Renderer&, const Value& v, const Args&) { return v.is_float(); };
    t["integer"] = [](Renderer&, const Value& v, const Args&) { return v.is_int(); };
    t["number"] = [](Renderer&, const Value& v, const Args&) { return v.is_number(); };
    t["in"] = [](Renderer&, const Value& v, const Args& a) { return contains(test_arg(a, "in"), v); };
    t["iterable"] = [](Renderer&, const Value& v, const Args&) {
      return v.is_string() || v.is_list() || v.is_dict() || v.is_undefined();
    };
    t["sequence"] = [](Renderer&, const Value& v, const Args&) {
      return v.is_string() || (v.is_list() && list_kind(v) != ListKind::Iterator) || v.is_dict() || v.is_undefined();
    };
    t["mapping"] = [](Renderer&, const Value& v, const Args&) { return v.is_dict(); };
    t["none"] = [](Renderer&, const Value& v, const Args&) { return v.is_none(); };
    t["string"] = [](Renderer&, const Value& v, const Args&) { return v.is_string(); };
    t["lower"] = [](Renderer&, const Value& v, const Args&) { return v.is_string() && has_cased(v.str(), false); };
    t["upper"] = [](Renderer&, const Value& v, const Args&) { return v.is_string() && has_cased(v.str(), true); };
    t["sameas"] = [](Renderer&, const Value& v, const Args& a) {
      const Value& o = test_arg(a, "sameas");
      if (v.is_none() || v.is_bool() || v.is_undefined()) return v.data().index() == o.data().index() && equals(v, o);
      if (v.is_namespace() && o.is_namespace())
        return std::get<Namespace>(v.data()).dict == std::get<Namespace>(o.data()).dict;
      return false;
    };
    t["filter"] = [](Renderer&, const Value& v, const Args&) {
      return v.is_string() && filters().count(v.str()) > 0;
    };
    return t;
  }();
  return table;
}

// methods

using MethodFn = std::function<Value(Renderer&, const Value&, const Args&)>;

const std::unordered_map<std::string, MethodFn>& str_methods() {
  static const std::unordered_map<std::string, MethodFn> table = [] {
    std::unordered_map<std::string, MethodFn> t;
    t["strip"] = [](Renderer&, const Value& s, const Args& a) { return like(s, strip_chars(s.str(), arg(a, 0, "chars"), true, true)); };
    t["lstrip"] = [](Renderer&, const Value& s, const Args& a) { return like(s, strip_chars(s.str(), arg(a, 0, "chars"), true, false)); };
    t["rstrip"] = [](Renderer&, const Value& s, const Args& a) { return like(s, strip_chars(s.str(), arg(a, 0, "chars"), false, true)); };
    t["upper"] = [](Renderer&, const Value& s, const Args&) { return like(s, upper(s.str())); };
    t["lower"] = [](Renderer&, const Value& s, const Args&) { return like(s, lower(s.str())); };
    t["title"] = [](Renderer&, const Value& s, const Args&) { return like(s, py_title(s.str())); };
    t["capitalize"] = [](Renderer&, const Value& s, const Args&) { return like(s, capitalize(s.str())); };
    t["split"] = [](Renderer& r, const Value& s, const Args& a) {
      auto parts = split(s.str(), arg(a, 0, "sep"), int_arg(arg(a, 1, "maxsplit"), -1, "maxsplit"));
      r.charge(parts.size() / 8);
      return Value(std::move(parts));
    };
    t["rsplit"] = [](Renderer& r, const Value& s, const Args& a) {
      int64_t maxsplit = int_arg(arg(a, 1, "maxsplit"), -1, "maxsplit");
      const Value* sep = arg(a, 0, "sep");
      if (maxsplit < 0) return Value(split(s.str(), sep, -1));
      const std::string& str = s.str();
      if (!sep || sep->is_none()) {
        // Words from the right; the rest keeps its leading whitespace.
        auto offs = cp_offsets(str);
        auto space_at = [&](size_t k) {
          size_t i = offs[k];
          return is_space(next_cp(str, i));
        };
        std::vector<Value> parts;
        size_t k = offs.size() - 1;
        int64_t splits = 0;
        while (true) {
          while (k > 0 && space_at(k - 1)) --k;
          if (k == 0) break;
          if (splits >= maxsplit) {
            parts.emplace_back(str.substr(0, offs[k]));
            break;
          }
          size_t end = k;
          while (k > 0 && !space_at(k - 1)) --k;
          parts.emplace_back(str.substr(offs[k], offs[end] - offs[k]));
          ++splits;
        }
        std::reverse(parts.begin(), parts.end());
        return Value(std::move(parts));
      }
      // Split from the right with a separator.
      const std::string& d = need_str(*sep, "rsplit()");
      if (d.empty()) fail("empty separator");
      std::vector<Value> parts;
      size_t end = str.size();
      int64_t splits = 0;
      while (splits < maxsplit) {
        size_t hit = end >= d.size() ? str.rfind(d, end - d.size()) : std::string::npos;
        if (hit == std::string::npos) break;
        parts.emplace_back(str.substr(hit + d.size(), end - hit - d.size()));
        end = hit;
        ++splits;
      }
      parts.emplace_back(str.substr(0, end));
      std::reverse(parts.begin(), parts.end());
      r.charge(parts.size() / 8);
      return Value(std::move(parts));
    };
    t["splitlines"] = [](Renderer&, const Value& s, const Args& a) {
      std::vector<Value> out;
      for (auto& l : split_lines(s.str(), bool_arg(arg(a, 0, "keepends"), false))) out.emplace_back(std::move(l));
      return Value(std::move(out));
    };
    auto affix = [](bool starts) {
      return [starts](Renderer&, const Value& s, const Args& a) {
        const Value* p = arg(a, 0, "prefix");
        if (!p) fail("startswith() takes at least 1 argument");
        std::vector<Value> options = p->is_list() ? p->items() : std::vector<Value>{*p};
        for (const auto& o : options) {
          const std::string& x = need_str(o, starts ? "startswith()" : "endswith()");
          const std::string& str = s.str();
          if (x.size() <= str.size() &&
              (starts ? str.compare(0, x.size(), x) == 0 : str.compare(str.size() - x.size(), x.size(), x) == 0))
            return Value(true);
        }
        return Value(false);
      };
    };
    t["startswith"] = affix(true);
    t["endswith"] = affix(false);
    t["replace"] = [](Renderer& r, const Value& s, const Args& a) {
      const Value* old = arg(a, 0, "old");
      const Value* rep = arg(a, 1, "new");
      if (!old || !rep) fail("replace() takes at least 2 arguments");
      return like(s, replace_all(s.str(), need_str(*old, "replace()"), need_str(*rep, "replace()"),
                                 int_arg(arg(a, 2, "count"), -1, "count"), r));
    };
    t["format"] = [](Renderer&, const Value& s, const Args& a) { return Value(str_format(s.str(), a)); };
    auto finder = [](bool reverse, bool raise) {
      return [reverse, raise](Renderer&, const Value& s, const Args& a) {
        const Value* sub = arg(a, 0, "sub");
        if (!sub) fail("find() takes at least 1 argument");
        const std::string& x = need_str(*sub, "find()");
        size_t hit = reverse ? s.str().rfind(x) : s.str().find(x);
        if (hit == std::string::npos) {
          if (raise) fail("substring not found");
          return Value(int64_t{-1});
        }
        return Value(int64_t(cp_count(std::string_view(s.str()).substr(0, hit))));
      };
    };
    t["find"] = finder(false, false);
    t["rfind"] = finder(true, false);
    t["index"] = finder(false, true);
    t["count"] = [](Renderer&, const Value& s, const Args& a) {
      const Value* sub = arg(a, 0, "sub");
      if (!sub) fail("count() takes at least 1 argument");
      const std::string& x = need_str(*sub, "count()");
      if (x.empty()) return Value(int64_t(cp_count(s.str()) + 1));
      int64_t n = 0;
      for (size_t p = s.str().find(x); p != std::string::npos; p = s.str().find(x, p + x.size())) ++n;
      return Value(n);
    };
    t["join"] = [](Renderer& r, const Value& s, const Args& a) {
      const Value* items = arg(a, 0, "iterable");
      if (!items) fail("join() takes exactly one argument");
      std::string out;
      bool first = true;
      for (const auto& item : r.iterate(*items)) {
        if (!first) out += s.str();
        first = false;
        out += need_str(item, "join()");
        r.check_size(out.size());
      }
      return Value(std::move(out));
    };
    t["isdigit"] = [](Renderer&, const Value& s, const Args&) {
      return Value(str_test(s.str(), [](uint32_t c) { return c >= '0' && c <= '9'; }));
    };
    t["isnumeric"] = t["isdigit"];
    t["isdecimal"] = t["isdigit"];
    t["isalpha"] = [](Renderer&, const Value& s, const Args&) { return Value(str_test(s.str(), is_alpha_cp)); };
    t["isalnum"] = [](Renderer&, const Value& s, const Args&) { return Value(str_test(s.str(), is_alnum_cp)); };
    t["isspace"] = [](Renderer&, const Value& s, const Args&) { return Value(str_test(s.str(), is_space)); };
    t["isupper"] = [](Renderer&, const Value& s, const Args&) { return Value(has_cased(s.str(), true)); };
    t["islower"] = [](Renderer&, const Value& s, const Args&) { return Value(has_cased(s.str(), false)); };
    auto pad = [](int which) {
      return [which](Renderer& r, const Value& s, const Args& a) {
        int64_t width = int_arg(arg(a, 0, "width"), 0, "width");
        std::string fill = str_arg(arg(a, 1, "fillchar"), " ");
        if (cp_count(fill) != 1) fail("The fill character must be exactly one character long");
        int64_t len = int64_t(cp_count(s.str()));
        if (width <= len) return s;
        r.check_size(size_t(width) * fill.size());
        int64_t marg = width - len, left = which == 0 ? 0 : which == 1 ? marg : marg / 2 + (marg & width & 1);
        std::string out;
        for (int64_t i = 0; i < left; ++i) out += fill;
        out += s.str();
        for (int64_t i = 0; i < marg - left; ++i) out += fill;
        return Value(out);
      };
    };
    t["ljust"] = pad(0);
    t["rjust"] = pad(1);
    t["center"] = pad(2);
    t["zfill"] = [](Renderer& r, const Value& s, const Args& a) {
      int64_t width = int_arg(arg(a, 0, "width"), 0, "width");
      int64_t len = int64_t(cp_count(s.str()));
      if (width <= len) return s;
      r.check_size(size_t(width));
      std::string str = s.str();
      size_t sign = (!str.empty() && (str[0] == '+' || str[0] == '-')) ? 1 : 0;
      str.insert(sign, std::string(size_t(width - len), '0'));
      return Value(str);
    };
    return t;
  }();
  return table;
}

const std::unordered_map<std::string, MethodFn>& dict_methods() {
  static const std::unordered_map<std::string, MethodFn> table = [] {
    std::unordered_map<std::string, MethodFn> t;
    t["items"] = [](Renderer&, const Value& d, const Args&) {
      std::vector<Value> pairs;
      for (const auto& [k, v] : d.dict().entries) pairs.push_back(Value::tuple({k, v}));
      return Value(std::move(pairs));
    };
    t["keys"] = [](Renderer&, const Value& d, const Args&) {
      std::vector<Value> keys;
      for (const auto& [k, v] : d.dict().entries) keys.push_back(k);
      return Value(std::move(keys));
    };
    t["values"] = [](Renderer&, const Value& d, const Args&) {
      std::vector<Value> vals;
      for (const auto& [k, v] : d.dict().entries) vals.push_back(v);
      return Value(std::move(vals));
    };
    t["get"] = [](Renderer&, const Value& d, const Args& a) {
      const Value* key = arg(a, 0, "key");
      if (!key) fail("get expected at least 1 argument");
      if (key->is_list() || key->is_dict()) fail(fmt::format("unhashable type: '{}'", type_name(*key)));
      const Value* v = d.dict().find(*key);
      if (v) return *v;
      const Value* dflt = arg(a, 1, "default");
      return dflt ? *dflt : Value(nullptr);
    };
    t["copy"] = [](Renderer&, const Value& d, const Args&) { return Value(Dict(d.dict())); };
    return t;
  }();
  return table;
}

const std::unordered_map<std::string, MethodFn>& list_methods() {
  static const std::unordered_map<std::string, MethodFn> table = [] {
    std::unordered_map<std::string, MethodFn> t;
    t["count"] = [](Renderer&, const Value& l, const Args& a) {
      const Value* x = arg(a, 0, "value");
      if (!x) fail("count() takes exactly one argument");
      return Value(int64_t(std::count_if(l.items().begin(), l.items().end(), [&](const Value& v) { return equals(v, *x); })));
    };
    t["index"] = [](Renderer&, const Value& l, const Args& a) {
      const Value* x = arg(a, 0, "value");
      if (!x) fail("index() takes at least 1 argument");
      for (size_t i = 0; i < l.items().size(); ++i)
        if (equals(l.items()[i], *x)) return Value(int64_t(i));
      fail(fmt::format("{} is not in list", repr(*x)));
    };
    return t;
  }();
  return table;
}

const std::unordered_map<std::string, MethodFn>* methods_of(const Value& v) {
  if (v.is_string()) return &str_methods();
  if (v.is_dict()) return &dict_methods();
  if (v.is_list() && list_kind(v) != ListKind::Iterator) return &list_methods();
  return nullptr;
}

}  // namespace

Value call_filter(Renderer& r, const std::string& name, const Value& input, const CallArgs& args) {
  auto it = filters().find(name);
  if (it == filters().end()) fail(fmt::format("No filter named '{}'.", name));
  return it->second(r, input, args);
}

bool call_test(Renderer& r, const std::string& name, const Value& input, const CallArgs& args) {
  auto it = tests().find(name);
  if (it == tests().end() || name == "test") {
    if (name == "test" && input.is_string()) return tests().count(input.str()) > 0;
    fail(fmt::format("No test named '{}'.", name));
  }
  return it->second(r, input, args);
}

bool has_method(const Value& obj, const std::string& name) {
  const auto* table = methods_of(obj);
  return table && table->count(name) > 0;
}

std::optional<Value> call_method(Renderer& r, const Value& obj, const std::string& name, const CallArgs& args) {
  const auto* table = methods_of(obj);
  if (!table) return std::nullopt;
  auto it = table->find(name);
  if (it == table->end()) return std::nullopt;
  return it->second(r, obj, args);
}

std::optional<Value> builtin_global(const std::string& name) {
  static const std::unordered_map<std::string, Value> globals = [] {
    std::unordered_map<std::string, Value> g;
    g["range"] = make_function("range", [](Renderer& r, const CallArgs& a) {
      if (a.positional.empty() || a.positional.size() > 3) fail("range expected 1 to 3 arguments");
      for (const auto& v : a.positional)
        if (!v.is_number() || v.is_float())
          fail(fmt::format("'{}' object cannot be interpreted as an integer", type_name(v)));
      int64_t start = 0, stop, step = 1;
      if (a.positional.size() == 1) {
        stop = a.positional[0].as_int();
      } else {
        start = a.positional[0].as_int();
        stop = a.positional[1].as_int();
        if (a.positional.size() == 3) step = a.positional[2].as_int();
      }
      if (step == 0) fail("range() arg 3 must not be zero");
      std::vector<Value> out;
      int64_t i = start;
      while (step > 0 ? i < stop : i > stop) {
        if (out.size() >= r.limits().max_items) fail("range too large");
        out.emplace_back(i);
        if (__builtin_add_overflow(i, step, &i)) break;
      }
      r.charge(out.size() / 8);
      return make_list(std::move(out));
    });
    g["namespace"] = make_function("namespace", [](Renderer& r, const CallArgs& a) {
      auto ns = r.new_namespace();
      for (const auto& p : a.positional) {
        if (!p.is_dict()) fail("namespace() positional argument must be a mapping");
        for (const auto& [k, v] : p.dict().entries) ns->set(k, v);
      }
      for (const auto& [k, v] : a.named) ns->set(k, v);
      return Value(Namespace{ns});
    });
    g["dict"] = make_function("dict", [](Renderer&, const CallArgs& a) {
      Dict d;
      for (const auto& p : a.positional) {
        if (!p.is_dict()) fail("dict() positional argument must be a mapping");
        for (const auto& [k, v] : p.dict().entries) d.set(k, v);
      }
      for (const auto& [k, v] : a.named) d.set(k, v);
      return Value(std::move(d));
    });
    return g;
  }();
  auto it = globals.find(name);
  if (it == globals.end()) return std::nullopt;
  return it->second;
}

}  // namespace jinja::detail
