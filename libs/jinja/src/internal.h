// Internals shared by the lexer, parser and evaluator.
//
// Inside the library a failure is thrown as RenderError and caught at the
// public entry points, which turn it into a base::Error; nothing is thrown
// out of the library.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/html.h"
#include "base/utf8.h"
#include "jinja/jinja.h"
#include "jinja/value.h"

namespace jinja::detail {

struct RenderError {
  std::string message;
};
[[noreturn]] void fail(std::string message);

class Renderer;

}  // namespace jinja::detail

namespace jinja {

// A callable value: built-in functions, bound methods, macros, caller().
struct Function {
  std::string name;
  std::function<Value(detail::Renderer&, const CallArgs&)> call;
};

}  // namespace jinja

namespace jinja::detail {

// text helpers (UTF-8, Python string rules)
// Decodes one code point at s[i] and advances i; a bad byte reads as itself.
inline uint32_t next_cp(std::string_view s, size_t& i) {
  const base::Utf8Char c = base::decode_utf8(s, i);
  i += c.len;
  return c.valid ? uint32_t(c.code) : static_cast<unsigned char>(s[i - 1]);
}
inline void append_cp(std::string& out, uint32_t cp) { base::append_utf8(out, cp); }
size_t cp_count(std::string_view s);
// Byte offsets of every code point start, plus s.size() at the end.
std::vector<size_t> cp_offsets(std::string_view s);
bool is_space(uint32_t cp);  // Python's str.isspace
std::string_view lstrip_ws(std::string_view s);
std::string_view rstrip_ws(std::string_view s);
std::string upper(std::string_view s);
std::string lower(std::string_view s);
uint32_t upper_cp(uint32_t cp);
uint32_t lower_cp(uint32_t cp);
bool is_alpha_cp(uint32_t cp);
bool is_alnum_cp(uint32_t cp);
using base::html_escape;
std::string format_float(double d);  // Python's repr(float)
std::string type_name(const Value& v);  // Python's type name, for messages

Value make_list(std::vector<Value> items, ListKind kind = ListKind::List);
ListKind list_kind(const Value& v);
Value make_str(std::string s, bool safe = false);
Value make_function(std::string name, std::function<Value(Renderer&, const CallArgs&)> fn);

// syntax tree
struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct Arg {
  std::string name;  // empty for a positional argument
  ExprPtr value;
};
struct Literal { Value value; };
struct NameRef { std::string name; };
struct GetAttr { ExprPtr object; std::string attr; };
struct GetItem { ExprPtr object; ExprPtr index; };
struct SliceExpr { ExprPtr object, start, stop, step; };
struct CallExpr { ExprPtr callee; std::vector<Arg> args; };
struct FilterExpr { ExprPtr input; std::string name; std::vector<Arg> args; };
struct TestExpr { ExprPtr input; std::string name; std::vector<Arg> args; bool negated = false; };
enum class UnOp { Neg, Pos, Not };
struct UnaryExpr { UnOp op; ExprPtr operand; };
enum class BinOp { Add, Sub, Mul, Div, FloorDiv, Mod, Pow, Concat, And, Or };
struct BinaryExpr { BinOp op; ExprPtr left, right; };
enum class CmpOp { Eq, Ne, Lt, Le, Gt, Ge, In, NotIn };
struct CompareExpr { ExprPtr first; std::vector<std::pair<CmpOp, ExprPtr>> rest; };
struct CondExpr { ExprPtr cond, then, otherwise; };
struct ListExpr { std::vector<ExprPtr> items; bool tuple = false; };
struct DictExpr { std::vector<std::pair<ExprPtr, ExprPtr>> items; };

struct Expr {
  std::variant<Literal, NameRef, GetAttr, GetItem, SliceExpr, CallExpr, FilterExpr, TestExpr, UnaryExpr,
               BinaryExpr, CompareExpr, CondExpr, ListExpr, DictExpr>
      node;
  int line = 0;
  int height = 1;  // nodes on the longest path down from here (the parser bounds it)
};

// Calls f on each direct sub-expression of e.
template <class F>
void for_each_child(const Expr& e, F&& f) {
  auto one = [&](const ExprPtr& p) {
    if (p) f(*p);
  };
  auto args = [&](const std::vector<Arg>& a) {
    for (const auto& x : a) one(x.value);
  };
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, GetAttr>) {
          one(n.object);
        } else if constexpr (std::is_same_v<T, GetItem>) {
          one(n.object), one(n.index);
        } else if constexpr (std::is_same_v<T, SliceExpr>) {
          one(n.object), one(n.start), one(n.stop), one(n.step);
        } else if constexpr (std::is_same_v<T, CallExpr>) {
          one(n.callee), args(n.args);
        } else if constexpr (std::is_same_v<T, FilterExpr> || std::is_same_v<T, TestExpr>) {
          one(n.input), args(n.args);
        } else if constexpr (std::is_same_v<T, UnaryExpr>) {
          one(n.operand);
        } else if constexpr (std::is_same_v<T, BinaryExpr>) {
          one(n.left), one(n.right);
        } else if constexpr (std::is_same_v<T, CompareExpr>) {
          one(n.first);
          for (const auto& r : n.rest) one(r.second);
        } else if constexpr (std::is_same_v<T, CondExpr>) {
          one(n.cond), one(n.then), one(n.otherwise);
        } else if constexpr (std::is_same_v<T, ListExpr>) {
          for (const auto& i : n.items) one(i);
        } else if constexpr (std::is_same_v<T, DictExpr>) {
          for (const auto& [k, v] : n.items) one(k), one(v);
        }
      },
      e.node);
}

struct Stmt;
using Body = std::vector<Stmt>;

struct Target {
  std::vector<std::string> names;
  bool tuple = false;
  std::string attr;  // `set ns.attr = ...`: names[0] is the namespace
};
struct MacroDef {
  std::string name;
  std::vector<std::pair<std::string, ExprPtr>> params;  // default may be null
  Body body;
};
struct TextStmt { std::string text; };
struct OutputStmt { ExprPtr expr; };
struct IfStmt { std::vector<std::pair<ExprPtr, Body>> branches; Body otherwise; };
struct ForStmt { Target target; ExprPtr iter; ExprPtr cond; Body body; Body otherwise; };
struct SetStmt { Target target; ExprPtr value; };
struct SetBlockStmt { std::string name; std::vector<FilterExpr> filters; Body body; };
struct MacroStmt { std::unique_ptr<MacroDef> def; };
struct CallBlockStmt { std::unique_ptr<MacroDef> caller; ExprPtr call; };
struct FilterBlockStmt { std::vector<FilterExpr> filters; Body body; };
struct WithStmt { std::vector<std::pair<std::string, ExprPtr>> assigns; Body body; };

struct Stmt {
  std::variant<TextStmt, OutputStmt, IfStmt, ForStmt, SetStmt, SetBlockStmt, MacroStmt, CallBlockStmt,
               FilterBlockStmt, WithStmt>
      node;
  int line = 0;
};

// lexer
enum class Tok { Text, VarBegin, VarEnd, BlockBegin, BlockEnd, Name, String, Int, Float, Op, End };
struct Token {
  Tok kind;
  std::string text;  // for String: the unescaped value
  int line = 1;
};
std::vector<Token> lex(std::string_view source);  // throws RenderError
Body parse(const std::vector<Token>& tokens, const Limits& limits);  // throws RenderError

// evaluation
struct Scope {
  std::unordered_map<std::string, Value> vars;
  std::shared_ptr<Scope> parent;
  const Value* find(const std::string& name) const;
};

class Renderer {
 public:
  Renderer(const Environment& env, const Limits& limits) : env_(env), limits_(limits) {}
  ~Renderer();
  std::string render(const Body& body, std::shared_ptr<Scope> globals);

  Value eval(const Expr& e);
  Value call(const Value& callee, const CallArgs& args, int line = 0);
  Value getattr(const Value& obj, const std::string& name);
  Value getitem(const Value& obj, const Value& key);
  Value apply_filter(const std::string& name, const Value& input, const CallArgs& args);
  bool apply_test(const std::string& name, const Value& input, const CallArgs& args);
  std::vector<Value> iterate(const Value& v);
  void charge(uint64_t units);  // counts work against the step limit
  void check_size(size_t bytes) const;
  const Limits& limits() const { return limits_; }
  std::shared_ptr<Dict> new_namespace();
  Value call_macro(const MacroDef& def, const std::weak_ptr<Scope>& closure, const CallArgs& args);

 private:
  friend struct DepthGuard;
  void exec(const Body& body);
  void exec(const Stmt& s);
  void exec_for(const ForStmt& f);
  void assign(const Target& t, const Value& v);
  std::string capture(const Body& body, std::shared_ptr<Scope> scope);
  Value eval_call(const CallExpr& c, int line, const Value* caller);
  CallArgs eval_args(const std::vector<Arg>& args);
  Value lookup(const std::string& name);
  void emit(std::string_view text);

  const Environment& env_;
  Limits limits_;
  std::string out_;
  std::shared_ptr<Scope> scope_;
  std::shared_ptr<Scope> root_;
  uint64_t steps_ = 0;
  int depth_ = 0;
  std::vector<std::weak_ptr<Dict>> namespaces_;
};

struct DepthGuard {
  Renderer& r;
  explicit DepthGuard(Renderer& r);
  ~DepthGuard() { --r.depth_; }
};

// built-ins (builtins.cpp)
Value call_filter(Renderer& r, const std::string& name, const Value& input, const CallArgs& args);
bool call_test(Renderer& r, const std::string& name, const Value& input, const CallArgs& args);
// A method of a str, dict or list value; nullopt when the type has no such method.
std::optional<Value> call_method(Renderer& r, const Value& obj, const std::string& name, const CallArgs& args);
bool has_method(const Value& obj, const std::string& name);
// The global functions every template sees (range, namespace, dict).
std::optional<Value> builtin_global(const std::string& name);

// Python operators (value.cpp).
Value binary_op(Renderer& r, BinOp op, const Value& a, const Value& b);
bool compare(CmpOp op, const Value& a, const Value& b);
bool contains(const Value& container, const Value& item);
int py_compare(const Value& a, const Value& b);  // <0, 0, >0; fails on mixed types
[[noreturn]] void fail_undefined(const Value& v);

// Argument access for built-ins: positional index or name, else nullptr.
const Value* arg(const CallArgs& a, size_t index, std::string_view name);

}  // namespace jinja::detail
