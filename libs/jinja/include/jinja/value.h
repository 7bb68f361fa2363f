// Values a template works with: Python's types as Jinja sees them.
//
// Strings, lists and dicts are shared and immutable once built, so copying a
// Value is cheap; a namespace() object is the one mutable container.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace jinja {

class Value;
struct Dict;
struct Function;

namespace detail {
// Frees p with destroy, or, when called while another container is being
// freed, queues it for the outermost call to free after that one. A value
// nested a million levels deep (a template can build one in a loop) is then
// freed one level at a time instead of by recursion.
void free_container(void* p, void (*destroy)(void*));

// Lists, dicts and namespaces are allocated here so that they are freed that way.
template <class T, class... Args>
std::shared_ptr<T> make_container(Args&&... args) {
  return std::shared_ptr<T>(new T(std::forward<Args>(args)...), [](T* p) {
    detail::free_container(const_cast<std::remove_const_t<T>*>(p),
                           [](void* q) { delete static_cast<std::remove_const_t<T>*>(q); });
  });
}
}  // namespace detail

struct Undefined {
  std::string hint;  // why it is undefined, for the error when it is used
};
struct None {};
struct Str {
  std::shared_ptr<const std::string> text;
  bool safe = false;  // Python's Markup: concatenation with it escapes the other side
};
// A list, a tuple, or a one-way iterator such as Python's generators (always
// truthy, no length, not subscriptable).
enum class ListKind { List, Tuple, Iterator };
struct List {
  std::shared_ptr<const std::vector<Value>> items;
  ListKind kind = ListKind::List;
};
struct DictRef {
  std::shared_ptr<const Dict> dict;
};
struct Namespace {
  std::shared_ptr<Dict> dict;
};
struct FunctionRef {
  std::shared_ptr<const Function> fn;
};

class Value {
 public:
  using Data = std::variant<Undefined, None, bool, int64_t, double, Str, List, DictRef, Namespace, FunctionRef>;

  Value() = default;  // undefined
  Value(Undefined u) : data_(std::move(u)) {}  // NOLINT
  Value(None) : data_(None{}) {}  // NOLINT
  Value(std::nullptr_t) : data_(None{}) {}  // NOLINT
  Value(bool b) : data_(b) {}  // NOLINT
  Value(int i) : data_(int64_t{i}) {}  // NOLINT
  Value(int64_t i) : data_(i) {}  // NOLINT
  Value(long long i) : data_(int64_t(i)) {}  // NOLINT
  Value(double d) : data_(d) {}  // NOLINT
  Value(std::string s, bool safe = false)  // NOLINT
      : data_(Str{std::make_shared<const std::string>(std::move(s)), safe}) {}
  Value(const char* s) : Value(std::string(s)) {}  // NOLINT
  Value(std::string_view s) : Value(std::string(s)) {}  // NOLINT
  Value(std::vector<Value> items)  // NOLINT
      : data_(List{detail::make_container<const std::vector<Value>>(std::move(items))}) {}
  Value(Dict dict);  // NOLINT
  Value(Str s) : data_(std::move(s)) {}  // NOLINT
  Value(List l) : data_(std::move(l)) {}  // NOLINT
  Value(DictRef d) : data_(std::move(d)) {}  // NOLINT
  Value(Namespace n) : data_(std::move(n)) {}  // NOLINT
  Value(FunctionRef f) : data_(std::move(f)) {}  // NOLINT

  static Value tuple(std::vector<Value> items) {
    return Value(List{detail::make_container<const std::vector<Value>>(std::move(items)), ListKind::Tuple});
  }
  // JSON as Python's json.load gives it: objects keep their key order.
  // Fails on nesting deeper than max_depth.
  static base::Result<Value> from_json(const nlohmann::ordered_json& j, int max_depth = 256);

  const Data& data() const { return data_; }
  bool is_undefined() const { return std::holds_alternative<Undefined>(data_); }
  bool is_none() const { return std::holds_alternative<None>(data_); }
  bool is_bool() const { return std::holds_alternative<bool>(data_); }
  bool is_int() const { return std::holds_alternative<int64_t>(data_); }
  bool is_float() const { return std::holds_alternative<double>(data_); }
  bool is_number() const { return is_int() || is_float() || is_bool(); }
  bool is_string() const { return std::holds_alternative<Str>(data_); }
  bool is_list() const { return std::holds_alternative<List>(data_); }
  bool is_dict() const { return std::holds_alternative<DictRef>(data_); }
  bool is_namespace() const { return std::holds_alternative<Namespace>(data_); }
  bool is_function() const { return std::holds_alternative<FunctionRef>(data_); }
  bool is_safe() const { return is_string() && std::get<Str>(data_).safe; }

  // Only valid for the matching kind.
  const std::string& str() const { return *std::get<Str>(data_).text; }
  const std::vector<Value>& items() const { return *std::get<List>(data_).items; }
  const Dict& dict() const { return *std::get<DictRef>(data_).dict; }
  int64_t as_int() const { return is_bool() ? int64_t{std::get<bool>(data_)} : std::get<int64_t>(data_); }
  double as_double() const { return is_float() ? std::get<double>(data_) : double(as_int()); }

 private:
  Data data_;
};

// An insertion-ordered mapping, like a Python dict.
struct Dict {
  std::vector<std::pair<Value, Value>> entries;

  const Value* find(const Value& key) const;
  void set(Value key, Value value);
  void set(const char* key, Value value) { set(Value(key), std::move(value)); }
  void set(const std::string& key, Value value) { set(Value(key), std::move(value)); }
  size_t size() const { return entries.size(); }

 private:
  std::unordered_map<std::string, size_t> by_string_;  // index of string keys
};

inline Value::Value(Dict dict) : data_(DictRef{detail::make_container<const Dict>(std::move(dict))}) {}

// Arguments of a call: positional first, then name=value pairs.
struct CallArgs {
  std::vector<Value> positional;
  std::vector<std::pair<std::string, Value>> named;
};

// A function a host adds to the environment; an error fails the rendering.
using NativeFunction = std::function<base::Result<Value>(const CallArgs&)>;

// Python's truthiness.
bool truthy(const Value& v);
// Python's str(): what {{ v }} prints. Undefined prints as "".
std::string to_str(const Value& v);
// Python's repr(), as str() shows the items of a list or dict.
std::string repr(const Value& v);
// Python's == (1 == 1.0 == True).
bool equals(const Value& a, const Value& b);
// Jinja's tojson: json.dumps(sort_keys=True) with <, >, & and ' escaped.
// indent < 0 means one line. Fails on values JSON cannot hold.
base::Result<std::string> to_json(const Value& v, int indent = -1);

}  // namespace jinja
