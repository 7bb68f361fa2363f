// Recursive-descent parser with Jinja's operator precedence:
// inline if < or < and < not < comparisons < + - < ~ < * / // % < ** < unary,
// then filters and tests, then attribute, subscript and call.
#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>

#include "base/excerpt.h"
#include "internal.h"

namespace jinja::detail {

namespace {

class Parser {
 public:
  Parser(const std::vector<Token>& toks, const Limits& limits) : toks_(toks), max_depth_(limits.max_depth) {}

  Body parse_template() {
    Body body = parse_body({});
    if (peek().kind != Tok::End) error("unexpected token");
    return body;
  }

 private:
  struct Nest {
    Parser& p;
    explicit Nest(Parser& p) : p(p) {
      if (++p.depth_ > p.max_depth_) p.error("template nesting too deep");
    }
    ~Nest() { --p.depth_; }
  };

  // The evaluator and the destructor recurse along an expression, and a
  // chain such as 1+1+... or x|f|f|... is built here without recursion, so
  // the height of every node is bounded here, whatever the length of the text.
  template <class T>
  ExprPtr make(T node, int line) {
    auto e = std::make_unique<Expr>();
    e->node = std::move(node);
    e->line = line;
    for_each_child(*e, [&](const Expr& child) { e->height = std::max(e->height, child.height + 1); });
    if (e->height > max_depth_) error("expression nesting too deep");
    return e;
  }

  const Token& peek(size_t ahead = 0) const {
    size_t i = std::min(pos_ + ahead, toks_.size() - 1);
    return toks_[i];
  }
  const Token& next() {
    const Token& t = peek();
    if (pos_ < toks_.size() - 1) ++pos_;
    return t;
  }
  bool is_op(std::string_view op, size_t ahead = 0) const {
    return peek(ahead).kind == Tok::Op && peek(ahead).text == op;
  }
  bool is_name(std::string_view name, size_t ahead = 0) const {
    return peek(ahead).kind == Tok::Name && peek(ahead).text == name;
  }
  bool skip_op(std::string_view op) {
    if (!is_op(op)) return false;
    next();
    return true;
  }
  bool skip_name(std::string_view name) {
    if (!is_name(name)) return false;
    next();
    return true;
  }
  [[noreturn]] void error(const std::string& msg) const {
    const Token& t = peek();
    std::string near = t.kind == Tok::End ? "end of template"
                       : t.kind == Tok::BlockEnd ? "end of statement block"
                       : t.kind == Tok::VarEnd ? "end of print statement"
                       : "'" + base::excerpt(t.text) + "'";
    fail(fmt::format("line {}: {} (at {})", t.line, msg, near));
  }
  void expect_op(std::string_view op) {
    if (!skip_op(op)) error(fmt::format("expected '{}'", op));
  }
  std::string expect_name() {
    if (peek().kind != Tok::Name) error("expected a name");
    return next().text;
  }
  void expect(Tok kind, const char* what) {
    if (peek().kind != kind) error(fmt::format("expected {}", what));
    next();
  }
  void expect_block_end() { expect(Tok::BlockEnd, "end of statement block"); }

  // Statements until a block tag whose name is one of `ends` (not consumed).
  Body parse_body(std::initializer_list<std::string_view> ends) {
    Nest nest(*this);
    Body body;
    while (true) {
      const Token& t = peek();
      switch (t.kind) {
        case Tok::Text: {
          Stmt s;
          s.node = TextStmt{t.text};
          s.line = t.line;
          body.push_back(std::move(s));
          next();
          break;
        }
        case Tok::VarBegin: {
          next();
          int line = peek().line;
          ExprPtr e = parse_tuple();
          expect(Tok::VarEnd, "end of print statement");
          Stmt s;
          s.node = OutputStmt{std::move(e)};
          s.line = line;
          body.push_back(std::move(s));
          break;
        }
        case Tok::BlockBegin: {
          const Token& name = peek(1);
          if (name.kind == Tok::Name)
            for (auto end : ends)
              if (name.text == end) return body;
          next();
          body.push_back(parse_statement());
          break;
        }
        case Tok::End:
          if (ends.size() > 0) {
            std::string list;
            for (auto e : ends) list += (list.empty() ? "'" : " or '") + std::string(e) + "'";
            error("unexpected end of template, expected " + list);
          }
          return body;
        default: error("unexpected token");
      }
    }
  }

  // Consumes "{% name" of a closing or middle tag.
  void expect_tag(std::string_view name) {
    expect(Tok::BlockBegin, "a block tag");
    if (!skip_name(name)) error(fmt::format("expected '{}'", name));
  }

  Stmt parse_statement() {
    Nest nest(*this);
    const Token& t = peek();
    if (t.kind != Tok::Name) error("expected a statement name");
    std::string kw = t.text;
    int line = t.line;
    next();
    Stmt s;
    s.line = line;
    if (kw == "if") {
      IfStmt node;
      ExprPtr cond = parse_tuple(false);
      expect_block_end();
      while (true) {
        Body b = parse_body({"elif", "else", "endif"});
        node.branches.emplace_back(std::move(cond), std::move(b));
        expect(Tok::BlockBegin, "a block tag");
        std::string which = next().text;
        if (which == "elif") {
          cond = parse_tuple(false);
          expect_block_end();
          continue;
        }
        if (which == "else") {
          expect_block_end();
          node.otherwise = parse_body({"endif"});
          expect_tag("endif");
        }
        expect_block_end();
        break;
      }
      s.node = std::move(node);
    } else if (kw == "for") {
      ForStmt node;
      node.target = parse_target(false);
      if (!skip_name("in")) error("expected 'in'");
      node.iter = parse_tuple(false, true);
      if (skip_name("if")) node.cond = parse_expression();
      if (is_name("recursive")) error("recursive loops are not supported");
      expect_block_end();
      node.body = parse_body({"endfor", "else"});
      expect(Tok::BlockBegin, "a block tag");
      if (next().text == "else") {
        expect_block_end();
        node.otherwise = parse_body({"endfor"});
        expect_tag("endfor");
      }
      expect_block_end();
      s.node = std::move(node);
    } else if (kw == "set") {
      Target target = parse_target(true);
      if (skip_op("=")) {
        SetStmt node{std::move(target), parse_tuple()};
        expect_block_end();
        s.node = std::move(node);
      } else {
        if (target.tuple || !target.attr.empty()) error("expected '='");
        SetBlockStmt node;
        node.name = target.names[0];
        while (skip_op("|")) node.filters.push_back(parse_filter_spec());
        expect_block_end();
        node.body = parse_body({"endset"});
        expect_tag("endset");
        expect_block_end();
        s.node = std::move(node);
      }
    } else if (kw == "macro") {
      auto def = std::make_unique<MacroDef>();
      def->name = expect_name();
      parse_params(*def);
      expect_block_end();
      def->body = parse_body({"endmacro"});
      expect_tag("endmacro");
      if (peek().kind == Tok::Name) next();  // optional macro name
      expect_block_end();
      s.node = MacroStmt{std::move(def)};
    } else if (kw == "call") {
      auto def = std::make_unique<MacroDef>();
      def->name = "caller";
      if (is_op("(")) parse_params(*def);
      ExprPtr call = parse_expression();
      if (!std::holds_alternative<CallExpr>(call->node)) error("expected call");
      expect_block_end();
      def->body = parse_body({"endcall"});
      expect_tag("endcall");
      expect_block_end();
      s.node = CallBlockStmt{std::move(def), std::move(call)};
    } else if (kw == "filter") {
      FilterBlockStmt node;
      node.filters.push_back(parse_filter_spec());
      while (skip_op("|")) node.filters.push_back(parse_filter_spec());
      expect_block_end();
      node.body = parse_body({"endfilter"});
      expect_tag("endfilter");
      expect_block_end();
      s.node = std::move(node);
    } else if (kw == "with") {
      WithStmt node;
      while (peek().kind != Tok::BlockEnd) {
        if (!node.assigns.empty()) expect_op(",");
        std::string name = expect_name();
        expect_op("=");
        node.assigns.emplace_back(name, parse_expression());
      }
      expect_block_end();
      node.body = parse_body({"endwith"});
      expect_tag("endwith");
      expect_block_end();
      s.node = std::move(node);
    } else {
      pos_--;
      error(fmt::format("encountered unknown tag '{}'", base::excerpt(kw)));
    }
    return s;
  }

  void parse_params(MacroDef& def) {
    expect_op("(");
    while (!skip_op(")")) {
      if (!def.params.empty()) expect_op(",");
      if (skip_op(")")) break;
      std::string name = expect_name();
      ExprPtr dflt;
      if (skip_op("=")) dflt = parse_expression();
      def.params.emplace_back(std::move(name), std::move(dflt));
    }
  }

  // for-loop and set targets: a name, names separated by commas (optionally
  // parenthesised), or for set, ns.attr.
  Target parse_target(bool allow_attr) {
    Target t;
    bool paren = skip_op("(");
    t.names.push_back(expect_name());
    if (allow_attr && !paren && is_op(".")) {
      next();
      t.attr = expect_name();
      return t;
    }
    while (skip_op(",")) {
      t.tuple = true;
      if (peek().kind != Tok::Name) break;
      t.names.push_back(expect_name());
    }
    if (paren) {
      expect_op(")");
      t.tuple = true;
    }
    return t;
  }

  FilterExpr parse_filter_spec() {
    FilterExpr f;
    f.name = expect_name();
    while (is_op(".")) {
      next();
      f.name += "." + expect_name();
    }
    if (is_op("(")) f.args = parse_call_args();
    return f;
  }

  // expression [, expression]* ; a trailing comma or any comma makes a tuple.
  ExprPtr parse_tuple(bool with_condexpr = true, bool stop_at_if = false) {
    int line = peek().line;
    std::vector<ExprPtr> items;
    bool comma = false;
    while (true) {
      if (!items.empty()) {
        if (!skip_op(",")) break;
        comma = true;
      }
      if (peek().kind == Tok::VarEnd || peek().kind == Tok::BlockEnd || (stop_at_if && is_name("if"))) break;
      items.push_back(with_condexpr ? parse_expression() : parse_or());
    }
    if (!comma) {
      if (items.empty()) error("expected an expression");
      return std::move(items[0]);
    }
    return make(ListExpr{std::move(items), true}, line);
  }

  ExprPtr parse_expression() {
    Nest nest(*this);
    ExprPtr e = parse_or();
    while (is_name("if")) {
      int line = next().line;
      ExprPtr cond = parse_or();
      ExprPtr otherwise;
      if (skip_name("else")) otherwise = parse_expression();
      e = make(CondExpr{std::move(cond), std::move(e), std::move(otherwise)}, line);
    }
    return e;
  }

  ExprPtr parse_or() {
    ExprPtr left = parse_and();
    while (is_name("or")) {
      int line = next().line;
      left = make(BinaryExpr{BinOp::Or, std::move(left), parse_and()}, line);
    }
    return left;
  }

  ExprPtr parse_and() {
    ExprPtr left = parse_not();
    while (is_name("and")) {
      int line = next().line;
      left = make(BinaryExpr{BinOp::And, std::move(left), parse_not()}, line);
    }
    return left;
  }

  ExprPtr parse_not() {
    Nest nest(*this);
    if (is_name("not")) {
      int line = next().line;
      return make(UnaryExpr{UnOp::Not, parse_not()}, line);
    }
    return parse_compare();
  }

  ExprPtr parse_compare() {
    int line = peek().line;
    ExprPtr first = parse_math1();
    std::vector<std::pair<CmpOp, ExprPtr>> rest;
    while (true) {
      CmpOp op;
      if (is_op("==")) op = CmpOp::Eq;
      else if (is_op("!=")) op = CmpOp::Ne;
      else if (is_op("<")) op = CmpOp::Lt;
      else if (is_op("<=")) op = CmpOp::Le;
      else if (is_op(">")) op = CmpOp::Gt;
      else if (is_op(">=")) op = CmpOp::Ge;
      else if (is_name("in")) op = CmpOp::In;
      else if (is_name("not") && is_name("in", 1)) {
        next();
        op = CmpOp::NotIn;
      } else break;
      next();
      rest.emplace_back(op, parse_math1());
    }
    if (rest.empty()) return first;
    return make(CompareExpr{std::move(first), std::move(rest)}, line);
  }

  ExprPtr parse_math1() {
    ExprPtr left = parse_concat();
    while (is_op("+") || is_op("-")) {
      BinOp op = next().text == "+" ? BinOp::Add : BinOp::Sub;
      int line = peek().line;
      left = make(BinaryExpr{op, std::move(left), parse_concat()}, line);
    }
    return left;
  }

  ExprPtr parse_concat() {
    ExprPtr left = parse_math2();
    while (is_op("~")) {
      int line = next().line;
      left = make(BinaryExpr{BinOp::Concat, std::move(left), parse_math2()}, line);
    }
    return left;
  }

  ExprPtr parse_math2() {
    ExprPtr left = parse_pow();
    while (is_op("*") || is_op("/") || is_op("//") || is_op("%")) {
      const std::string& t = next().text;
      BinOp op = t == "*" ? BinOp::Mul : t == "/" ? BinOp::Div : t == "//" ? BinOp::FloorDiv : BinOp::Mod;
      int line = peek().line;
      left = make(BinaryExpr{op, std::move(left), parse_pow()}, line);
    }
    return left;
  }

  ExprPtr parse_pow() {
    ExprPtr left = parse_unary();
    while (is_op("**")) {
      int line = next().line;
      left = make(BinaryExpr{BinOp::Pow, std::move(left), parse_unary()}, line);
    }
    return left;
  }

  ExprPtr parse_unary(bool with_filter = true) {
    Nest nest(*this);
    int line = peek().line;
    ExprPtr node;
    if (is_op("-")) {
      next();
      node = make(UnaryExpr{UnOp::Neg, parse_unary(false)}, line);
    } else if (is_op("+")) {
      next();
      node = make(UnaryExpr{UnOp::Pos, parse_unary(false)}, line);
    } else {
      node = parse_primary();
    }
    node = parse_postfix(std::move(node));
    if (with_filter) node = parse_filter_expr(std::move(node));
    return node;
  }

  ExprPtr parse_primary() {
    Nest nest(*this);
    const Token& t = peek();
    int line = t.line;
    switch (t.kind) {
      case Tok::Name: {
        std::string n = next().text;
        if (n == "true" || n == "True") return make(Literal{Value(true)}, line);
        if (n == "false" || n == "False") return make(Literal{Value(false)}, line);
        if (n == "none" || n == "None") return make(Literal{Value(nullptr)}, line);
        return make(NameRef{n}, line);
      }
      case Tok::String: {
        std::string s = next().text;
        while (peek().kind == Tok::String) s += next().text;
        return make(Literal{Value(std::move(s))}, line);
      }
      case Tok::Int: {
        std::string digits = next().text;
        int64_t v = 0;
        for (char c : digits) {
          if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, c - '0', &v))
            fail(fmt::format("line {}: integer literal too large", line));
        }
        return make(Literal{Value(v)}, line);
      }
      case Tok::Float: return make(Literal{Value(std::strtod(next().text.c_str(), nullptr))}, line);
      case Tok::Op:
        if (t.text == "(") {
          next();
          if (skip_op(")")) return make(ListExpr{{}, true}, line);
          ExprPtr inner = parse_tuple_in_parens(line);
          expect_op(")");
          return inner;
        }
        if (t.text == "[") {
          next();
          std::vector<ExprPtr> items;
          while (!skip_op("]")) {
            if (!items.empty()) expect_op(",");
            if (skip_op("]")) break;
            items.push_back(parse_expression());
          }
          return make(ListExpr{std::move(items), false}, line);
        }
        if (t.text == "{") {
          next();
          DictExpr d;
          while (!skip_op("}")) {
            if (!d.items.empty()) expect_op(",");
            if (skip_op("}")) break;
            ExprPtr k = parse_expression();
            expect_op(":");
            d.items.emplace_back(std::move(k), parse_expression());
          }
          return make(std::move(d), line);
        }
        break;
      default: break;
    }
    error("unexpected token in expression");
  }

  ExprPtr parse_tuple_in_parens(int line) {
    std::vector<ExprPtr> items;
    items.push_back(parse_expression());
    if (!is_op(",")) return std::move(items[0]);
    while (skip_op(",")) {
      if (is_op(")")) break;
      items.push_back(parse_expression());
    }
    return make(ListExpr{std::move(items), true}, line);
  }

  ExprPtr parse_postfix(ExprPtr node) {
    while (true) {
      int line = peek().line;
      if (is_op(".")) {
        next();
        const Token& t = peek();
        if (t.kind == Tok::Name) {
          node = make(GetAttr{std::move(node), next().text}, line);
        } else if (t.kind == Tok::Int) {
          node = make(GetItem{std::move(node), make(Literal{Value(int64_t(std::stoll(next().text)))}, line)}, line);
        } else {
          error("expected attribute name");
        }
      } else if (is_op("[")) {
        next();
        node = parse_subscript(std::move(node), line);
      } else if (is_op("(")) {
        node = make(CallExpr{std::move(node), parse_call_args()}, line);
      } else {
        return node;
      }
    }
  }

  ExprPtr parse_subscript(ExprPtr obj, int line) {
    ExprPtr parts[3];
    int idx = 0;
    bool slice = false;
    while (!is_op("]")) {
      if (is_op(":")) {
        next();
        slice = true;
        if (++idx > 2) error("invalid slice");
        continue;
      }
      if (parts[idx]) error("expected ']'");
      parts[idx] = parse_expression();
    }
    next();
    if (!slice) {
      if (!parts[0]) error("expected subscript");
      return make(GetItem{std::move(obj), std::move(parts[0])}, line);
    }
    return make(SliceExpr{std::move(obj), std::move(parts[0]), std::move(parts[1]), std::move(parts[2])}, line);
  }

  std::vector<Arg> parse_call_args() {
    expect_op("(");
    std::vector<Arg> args;
    while (!skip_op(")")) {
      if (!args.empty()) expect_op(",");
      if (skip_op(")")) break;
      if (is_op("*") || is_op("**")) error("star arguments are not supported");
      if (peek().kind == Tok::Name && is_op("=", 1)) {
        std::string name = next().text;
        next();
        args.push_back(Arg{std::move(name), parse_expression()});
      } else {
        bool had_named = !args.empty() && !args.back().name.empty();
        if (had_named) error("positional argument after keyword argument");
        args.push_back(Arg{"", parse_expression()});
      }
    }
    return args;
  }

  ExprPtr parse_filter_expr(ExprPtr node) {
    while (true) {
      int line = peek().line;
      if (is_op("|")) {
        next();
        FilterExpr f = parse_filter_spec();
        f.input = std::move(node);
        node = make(std::move(f), line);
      } else if (is_name("is")) {
        next();
        TestExpr t;
        t.negated = skip_name("not");
        t.name = expect_name();
        while (is_op(".")) {
          next();
          t.name += "." + expect_name();
        }
        const Token& n = peek();
        if (is_op("(")) {
          t.args = parse_call_args();
        } else if ((n.kind == Tok::Name && n.text != "else" && n.text != "or" && n.text != "and" &&
                    n.text != "if" && n.text != "is" && n.text != "in" && n.text != "not") ||
                   n.kind == Tok::String || n.kind == Tok::Int || n.kind == Tok::Float || is_op("[") ||
                   is_op("{")) {
          // `x is divisibleby 3`: one argument without parentheses.
          ExprPtr a = parse_primary();
          a = parse_postfix(std::move(a));
          t.args.push_back(Arg{"", std::move(a)});
        }
        t.input = std::move(node);
        node = make(std::move(t), line);
      } else if (is_op("(")) {
        node = make(CallExpr{std::move(node), parse_call_args()}, line);
      } else {
        return node;
      }
    }
  }

  const std::vector<Token>& toks_;
  size_t pos_ = 0;
  int depth_ = 0;
  int max_depth_;
};

}  // namespace

Body parse(const std::vector<Token>& tokens, const Limits& limits) { return Parser(tokens, limits).parse_template(); }

}  // namespace jinja::detail
