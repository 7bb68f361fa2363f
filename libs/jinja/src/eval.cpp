// The evaluator: walks the syntax tree with Jinja's scoping rules (each loop
// iteration, macro call and with-block gets its own scope; if-blocks do not).
#include <fmt/format.h>

#include <algorithm>

#include "internal.h"

namespace jinja::detail {

const Value* Scope::find(const std::string& name) const {
  for (const Scope* s = this; s; s = s->parent.get()) {
    auto it = s->vars.find(name);
    if (it != s->vars.end()) return &it->second;
  }
  return nullptr;
}

DepthGuard::DepthGuard(Renderer& r) : r(r) {
  if (++r.depth_ > r.limits_.max_depth) {
    --r.depth_;
    fail("maximum recursion depth exceeded");
  }
}

Renderer::~Renderer() {
  // Namespaces may hold themselves; emptying them breaks the cycles.
  for (auto& weak : namespaces_)
    if (auto ns = weak.lock()) *ns = Dict{};
}

std::shared_ptr<Dict> Renderer::new_namespace() {
  auto ns = make_container<Dict>();
  namespaces_.push_back(ns);
  charge(1);
  return ns;
}

void Renderer::charge(uint64_t units) {
  steps_ += units;
  if (steps_ > limits_.max_steps) fail("template exceeded its work limit");
}

void Renderer::check_size(size_t bytes) const {
  if (bytes > limits_.max_output) fail("string too long");
}

void Renderer::emit(std::string_view text) {
  if (out_.size() + text.size() > limits_.max_output) fail("output too large");
  out_ += text;
}

std::string Renderer::render(const Body& body, std::shared_ptr<Scope> globals) {
  root_ = std::make_shared<Scope>();
  root_->parent = std::move(globals);
  scope_ = root_;
  out_.clear();
  exec(body);
  return std::move(out_);
}

Value Renderer::lookup(const std::string& name) {
  if (const Value* v = scope_->find(name)) return *v;
  if (auto it = env_.globals_.find(name); it != env_.globals_.end()) return it->second;
  if (auto g = builtin_global(name)) return *g;
  return Undefined{fmt::format("'{}' is undefined", name)};
}

namespace {
// Rough work units for scanning a value once (comparisons, containment).
uint64_t scan_cost(const Value& v) {
  if (v.is_list()) return v.items().size() / 4;
  if (v.is_string()) return v.str().size() / 64;
  if (v.is_dict()) return v.dict().size() / 4;
  return 0;
}
}  // namespace

std::vector<Value> Renderer::iterate(const Value& v) {
  if (v.is_list()) {
    charge(v.items().size() / 8);
    return v.items();
  }
  if (v.is_string()) {
    std::vector<Value> chars;
    const std::string& s = v.str();
    for (size_t i = 0; i < s.size();) {
      size_t start = i;
      next_cp(s, i);
      chars.emplace_back(s.substr(start, i - start));
    }
    charge(chars.size() / 8);
    return chars;
  }
  if (v.is_dict()) {
    std::vector<Value> keys;
    for (const auto& [k, val] : v.dict().entries) keys.push_back(k);
    return keys;
  }
  if (v.is_undefined()) return {};
  fail(fmt::format("'{}' object is not iterable", type_name(v)));
}

// lookups

namespace {
Value bound_method(const Value& obj, const std::string& name) {
  return make_function(name, [obj, name](Renderer& r, const CallArgs& a) { return *call_method(r, obj, name, a); });
}

Value no_attribute(const Value& obj, const std::string& name) {
  return Undefined{fmt::format("'{} object' has no attribute '{}'", type_name(obj), name)};
}
}  // namespace

Value Renderer::getattr(const Value& obj, const std::string& name) {
  if (obj.is_undefined()) fail_undefined(obj);
  if (has_method(obj, name)) return bound_method(obj, name);
  if (obj.is_dict()) {
    if (const Value* v = obj.dict().find(Value(name))) return *v;
  } else if (obj.is_namespace()) {
    if (const Value* v = std::get<Namespace>(obj.data()).dict->find(Value(name))) return *v;
  }
  return no_attribute(obj, name);
}

Value Renderer::getitem(const Value& obj, const Value& key) {
  if (obj.is_undefined()) fail_undefined(obj);
  if (obj.is_list() && list_kind(obj) != ListKind::Iterator && key.is_number() && !key.is_float()) {
    const auto& items = obj.items();
    int64_t i = key.as_int();
    if (i < 0) i += int64_t(items.size());
    if (i >= 0 && i < int64_t(items.size())) return items[size_t(i)];
    return Undefined{fmt::format("{} object has no element {}", type_name(obj), key.as_int())};
  }
  if (obj.is_string() && key.is_number() && !key.is_float()) {
    auto offs = cp_offsets(obj.str());
    int64_t n = int64_t(offs.size()) - 1;
    int64_t i = key.as_int();
    if (i < 0) i += n;
    if (i >= 0 && i < n) return Value(obj.str().substr(offs[size_t(i)], offs[size_t(i) + 1] - offs[size_t(i)]));
    return Undefined{fmt::format("str object has no element {}", key.as_int())};
  }
  if (obj.is_dict()) {
    if (!key.is_list() && !key.is_dict()) {
      if (const Value* v = obj.dict().find(key)) return *v;
    }
  } else if (obj.is_namespace() && key.is_string()) {
    if (const Value* v = std::get<Namespace>(obj.data()).dict->find(key)) return *v;
  }
  if (key.is_string()) {
    if (has_method(obj, key.str())) return bound_method(obj, key.str());
    return no_attribute(obj, key.str());
  }
  return Undefined{fmt::format("'{} object' has no attribute '{}'", type_name(obj), to_str(key))};
}

namespace {
int64_t slice_index(const Value& v, const char* what) {
  if (!v.is_number() || v.is_float()) fail(fmt::format("slice {} must be an integer or None", what));
  return v.as_int();
}
}  // namespace

// expressions

CallArgs Renderer::eval_args(const std::vector<Arg>& args) {
  CallArgs out;
  for (const auto& a : args) {
    if (a.name.empty()) {
      out.positional.push_back(eval(*a.value));
    } else {
      out.named.emplace_back(a.name, eval(*a.value));
    }
  }
  return out;
}

Value Renderer::call(const Value& callee, const CallArgs& args, int line) {
  if (callee.is_undefined()) fail_undefined(callee);
  if (!callee.is_function()) fail(fmt::format("line {}: '{}' object is not callable", line, type_name(callee)));
  DepthGuard guard(*this);
  charge(1);
  const Function& fn = *std::get<FunctionRef>(callee.data()).fn;
  return fn.call(*this, args);
}

Value Renderer::eval_call(const CallExpr& c, int line, const Value* caller) {
  auto finish = [&](CallArgs args) {
    if (caller) args.named.emplace_back("caller", *caller);
    return args;
  };
  if (const auto* ga = std::get_if<GetAttr>(&c.callee->node)) {
    Value obj = eval(*ga->object);
    if (!obj.is_undefined() && has_method(obj, ga->attr)) {
      DepthGuard guard(*this);
      charge(1);
      return *call_method(*this, obj, ga->attr, finish(eval_args(c.args)));
    }
    Value fn = getattr(obj, ga->attr);
    return call(fn, finish(eval_args(c.args)), line);
  }
  Value fn = eval(*c.callee);
  return call(fn, finish(eval_args(c.args)), line);
}

Value Renderer::eval(const Expr& e) {
  DepthGuard guard(*this);
  struct V {
    Renderer& r;
    int line;
    Value operator()(const Literal& n) { return n.value; }
    Value operator()(const NameRef& n) { return r.lookup(n.name); }
    Value operator()(const GetAttr& n) { return r.getattr(r.eval(*n.object), n.attr); }
    Value operator()(const GetItem& n) {
      Value obj = r.eval(*n.object);
      return r.getitem(obj, r.eval(*n.index));
    }
    Value operator()(const SliceExpr& n) {
      Value obj = r.eval(*n.object);
      Value start = n.start ? r.eval(*n.start) : Value(nullptr);
      Value stop = n.stop ? r.eval(*n.stop) : Value(nullptr);
      Value step_v = n.step ? r.eval(*n.step) : Value(nullptr);
      if (obj.is_undefined()) fail_undefined(obj);
      bool is_str = obj.is_string();
      if (!is_str && !(obj.is_list() && list_kind(obj) != ListKind::Iterator))
        return Undefined{fmt::format("'{}' object is not subscriptable", type_name(obj))};
      std::vector<size_t> offs;
      int64_t len;
      if (is_str) {
        offs = cp_offsets(obj.str());
        len = int64_t(offs.size()) - 1;
      } else {
        len = int64_t(obj.items().size());
      }
      int64_t step = step_v.is_none() ? 1 : slice_index(step_v, "step");
      if (step == 0) fail("slice step cannot be zero");
      int64_t lo, hi;
      auto adjust = [&](const Value& v, int64_t dflt, int64_t min, int64_t max) {
        if (v.is_none()) return dflt;
        int64_t i = slice_index(v, "indices");
        if (i < 0) i += len;
        return std::clamp(i, min, max);
      };
      if (step > 0) {
        lo = adjust(start, 0, 0, len);
        hi = adjust(stop, len, 0, len);
      } else {
        lo = adjust(start, len - 1, -1, len - 1);
        hi = adjust(stop, -1, -1, len - 1);
      }
      std::vector<int64_t> picks;
      for (int64_t i = lo; step > 0 ? i < hi : i > hi; i += step) picks.push_back(i);
      r.charge(picks.size() / 8);
      if (is_str) {
        std::string out;
        const std::string& s = obj.str();
        if (step == 1 && !picks.empty()) {
          out = s.substr(offs[size_t(lo)], offs[size_t(hi)] - offs[size_t(lo)]);
        } else {
          for (int64_t i : picks) out.append(s, offs[size_t(i)], offs[size_t(i) + 1] - offs[size_t(i)]);
        }
        return make_str(std::move(out), obj.is_safe());
      }
      std::vector<Value> items;
      items.reserve(picks.size());
      for (int64_t i : picks) items.push_back(obj.items()[size_t(i)]);
      return make_list(std::move(items), list_kind(obj));
    }
    Value operator()(const CallExpr& n) { return r.eval_call(n, line, nullptr); }
    Value operator()(const FilterExpr& n) {
      Value input = r.eval(*n.input);
      return r.apply_filter(n.name, input, r.eval_args(n.args));
    }
    Value operator()(const TestExpr& n) {
      Value input = r.eval(*n.input);
      return Value(r.apply_test(n.name, input, r.eval_args(n.args)) != n.negated);
    }
    Value operator()(const UnaryExpr& n) {
      Value v = r.eval(*n.operand);
      if (n.op == UnOp::Not) return Value(!truthy(v));
      if (v.is_undefined()) fail_undefined(v);
      if (!v.is_number()) fail(fmt::format("bad operand type for unary {}: '{}'", n.op == UnOp::Neg ? '-' : '+',
                                           type_name(v)));
      if (n.op == UnOp::Pos) return v.is_float() ? v : Value(v.as_int());
      if (v.is_float()) return Value(-v.as_double());
      if (v.as_int() == INT64_MIN) fail("integer overflow");
      return Value(-v.as_int());
    }
    Value operator()(const BinaryExpr& n) {
      Value left = r.eval(*n.left);
      if (n.op == BinOp::And) return truthy(left) ? r.eval(*n.right) : left;
      if (n.op == BinOp::Or) return truthy(left) ? left : r.eval(*n.right);
      Value right = r.eval(*n.right);
      return binary_op(r, n.op, left, right);
    }
    Value operator()(const CompareExpr& n) {
      Value left = r.eval(*n.first);
      for (const auto& [op, expr] : n.rest) {
        Value right = r.eval(*expr);
        r.charge(scan_cost(left) + scan_cost(right));
        if (!compare(op, left, right)) return Value(false);
        left = std::move(right);
      }
      return Value(true);
    }
    Value operator()(const CondExpr& n) {
      if (truthy(r.eval(*n.cond))) return r.eval(*n.then);
      if (n.otherwise) return r.eval(*n.otherwise);
      return Undefined{fmt::format("the inline if-expression on line {} evaluated to false and no else section was defined.", line)};
    }
    Value operator()(const ListExpr& n) {
      std::vector<Value> items;
      items.reserve(n.items.size());
      for (const auto& item : n.items) items.push_back(r.eval(*item));
      return make_list(std::move(items), n.tuple ? ListKind::Tuple : ListKind::List);
    }
    Value operator()(const DictExpr& n) {
      Dict d;
      for (const auto& [k, v] : n.items) {
        Value key = r.eval(*k);
        if (key.is_list() || key.is_dict() || key.is_namespace())
          fail(fmt::format("unhashable type: '{}'", type_name(key)));
        d.set(std::move(key), r.eval(*v));
      }
      return Value(std::move(d));
    }
  };
  return std::visit(V{*this, e.line}, e.node);
}

Value Renderer::apply_filter(const std::string& name, const Value& input, const CallArgs& args) {
  charge(1);
  return call_filter(*this, name, input, args);
}

bool Renderer::apply_test(const std::string& name, const Value& input, const CallArgs& args) {
  charge(1 + scan_cost(input));
  for (const auto& a : args.positional) charge(scan_cost(a));
  return call_test(*this, name, input, args);
}

// statements

void Renderer::exec(const Body& body) {
  for (const auto& s : body) exec(s);
}

std::string Renderer::capture(const Body& body, std::shared_ptr<Scope> scope) {
  std::string saved_out = std::move(out_);
  auto saved_scope = std::move(scope_);
  out_.clear();
  scope_ = std::move(scope);
  exec(body);
  std::string result = std::move(out_);
  out_ = std::move(saved_out);
  scope_ = std::move(saved_scope);
  return result;
}

namespace {
std::shared_ptr<Scope> child_of(const std::shared_ptr<Scope>& parent) {
  auto s = std::make_shared<Scope>();
  s->parent = parent;
  return s;
}
}  // namespace

void Renderer::assign(const Target& t, const Value& v) {
  if (!t.attr.empty()) {
    Value ns = lookup(t.names[0]);
    if (!ns.is_namespace()) fail("cannot assign attribute on non-namespace object");
    std::get<Namespace>(ns.data()).dict->set(t.attr, v);
    return;
  }
  if (!t.tuple) {
    scope_->vars[t.names[0]] = v;
    return;
  }
  std::vector<Value> items = iterate(v);
  if (items.size() > t.names.size()) fail(fmt::format("too many values to unpack (expected {})", t.names.size()));
  if (items.size() < t.names.size())
    fail(fmt::format("not enough values to unpack (expected {}, got {})", t.names.size(), items.size()));
  for (size_t i = 0; i < items.size(); ++i) scope_->vars[t.names[i]] = items[i];
}

void Renderer::exec_for(const ForStmt& f) {
  std::vector<Value> items = iterate(eval(*f.iter));
  auto outer = scope_;
  if (f.cond) {
    std::vector<Value> kept;
    for (auto& item : items) {
      charge(1);
      scope_ = child_of(outer);
      assign(f.target, item);
      bool keep = truthy(eval(*f.cond));
      scope_ = outer;
      if (keep) kept.push_back(std::move(item));
    }
    items = std::move(kept);
  }
  if (items.empty()) {
    scope_ = child_of(outer);  // the else block's assignments stay inside it
    exec(f.otherwise);
    scope_ = outer;
    return;
  }
  const int64_t n = int64_t(items.size());
  // One loop object, advanced in place like Python's LoopContext.
  auto loop = make_container<Dict>();
  const char* keys[] = {"index", "index0", "revindex", "revindex0", "first", "last", "length", "depth", "depth0",
                        "previtem", "nextitem", "cycle", "changed"};
  for (const char* k : keys) loop->set(k, Value());
  auto& e = loop->entries;
  e[6].second = Value(n);
  e[7].second = Value(1);
  e[8].second = Value(0);
  auto index = std::make_shared<int64_t>(0);
  e[11].second = make_function("cycle", [index](Renderer&, const CallArgs& a) {
    if (a.positional.empty()) fail("no items for cycling given");
    return a.positional[size_t(*index) % a.positional.size()];
  });
  auto last_seen = std::make_shared<std::optional<std::vector<Value>>>();
  e[12].second = make_function("changed", [last_seen](Renderer&, const CallArgs& a) {
    bool changed = !*last_seen || last_seen->value().size() != a.positional.size() ||
                   !std::equal(a.positional.begin(), a.positional.end(), last_seen->value().begin(), equals);
    *last_seen = a.positional;
    return Value(changed);
  });
  const Value loop_value(DictRef{loop});
  for (int64_t i = 0; i < n; ++i) {
    charge(1);
    *index = i;
    e[0].second = Value(i + 1);
    e[1].second = Value(i);
    e[2].second = Value(n - i);
    e[3].second = Value(n - i - 1);
    e[4].second = Value(i == 0);
    e[5].second = Value(i == n - 1);
    e[9].second = i > 0 ? items[size_t(i - 1)] : Value(Undefined{"there is no previous item"});
    e[10].second = i + 1 < n ? items[size_t(i + 1)] : Value(Undefined{"there is no next item"});
    scope_ = child_of(outer);
    scope_->vars.emplace("loop", loop_value);
    assign(f.target, items[size_t(i)]);
    exec(f.body);
  }
  scope_ = outer;
}

Value Renderer::call_macro(const MacroDef& def, const std::weak_ptr<Scope>& closure, const CallArgs& args) {
  auto parent = closure.lock();
  auto scope = child_of(parent ? parent : root_);
  std::vector<bool> bound(def.params.size(), false);
  std::vector<Value> varargs;
  Dict kwargs;
  scope->vars["caller"] = Undefined{"'caller' is undefined"};
  for (size_t i = 0; i < args.positional.size(); ++i) {
    if (i < def.params.size()) {
      scope->vars[def.params[i].first] = args.positional[i];
      bound[i] = true;
    } else {
      varargs.push_back(args.positional[i]);
    }
  }
  for (const auto& [name, v] : args.named) {
    // By pointer: clang before 16 cannot capture a structured binding.
    auto it = std::find_if(def.params.begin(), def.params.end(),
                           [n = &name](const auto& p) { return p.first == *n; });
    if (it != def.params.end()) {
      size_t idx = size_t(it - def.params.begin());
      if (bound[idx]) fail(fmt::format("macro '{}' got multiple values for argument '{}'", def.name, name));
      scope->vars[name] = v;
      bound[idx] = true;
    } else if (name == "caller") {
      scope->vars["caller"] = v;
    } else {
      kwargs.set(name, v);
    }
  }
  scope->vars["varargs"] = Value(std::move(varargs));
  scope->vars["kwargs"] = Value(std::move(kwargs));
  auto saved = scope_;
  scope_ = scope;
  for (size_t i = 0; i < def.params.size(); ++i) {
    if (bound[i]) continue;
    const auto& [name, dflt] = def.params[i];
    scope->vars[name] = dflt ? eval(*dflt) : Value(Undefined{fmt::format("parameter '{}' was not provided", name)});
  }
  scope_ = saved;
  return make_str(capture(def.body, scope));
}

void Renderer::exec(const Stmt& s) {
  DepthGuard guard(*this);
  struct V {
    Renderer& r;
    int line;
    void operator()(const TextStmt& n) { r.emit(n.text); }
    void operator()(const OutputStmt& n) {
      Value v = r.eval(*n.expr);
      if (v.is_string()) {
        r.emit(v.str());
      } else {
        r.emit(to_str(v));
      }
    }
    void operator()(const IfStmt& n) {
      for (const auto& [cond, body] : n.branches) {
        if (truthy(r.eval(*cond))) {
          r.exec(body);
          return;
        }
      }
      r.exec(n.otherwise);
    }
    void operator()(const ForStmt& n) { r.exec_for(n); }
    void operator()(const SetStmt& n) { r.assign(n.target, r.eval(*n.value)); }
    void operator()(const SetBlockStmt& n) {
      Value v = make_str(r.capture(n.body, child_of(r.scope_)));
      for (const auto& f : n.filters) v = r.apply_filter(f.name, v, r.eval_args(f.args));
      r.scope_->vars[n.name] = v;
    }
    void operator()(const MacroStmt& n) {
      const MacroDef* def = n.def.get();
      std::weak_ptr<Scope> closure = r.scope_;
      r.scope_->vars[def->name] = make_function(def->name, [def, closure](Renderer& rr, const CallArgs& a) {
        return rr.call_macro(*def, closure, a);
      });
    }
    void operator()(const CallBlockStmt& n) {
      const MacroDef* def = n.caller.get();
      std::weak_ptr<Scope> closure = r.scope_;
      Value caller = make_function("caller", [def, closure](Renderer& rr, const CallArgs& a) {
        return rr.call_macro(*def, closure, a);
      });
      Value result = r.eval_call(std::get<CallExpr>(n.call->node), line, &caller);
      r.emit(to_str(result));
    }
    void operator()(const FilterBlockStmt& n) {
      Value v = make_str(r.capture(n.body, child_of(r.scope_)));
      for (const auto& f : n.filters) v = r.apply_filter(f.name, v, r.eval_args(f.args));
      r.emit(to_str(v));
    }
    void operator()(const WithStmt& n) {
      std::vector<Value> values;
      for (const auto& [name, expr] : n.assigns) values.push_back(r.eval(*expr));
      auto scope = child_of(r.scope_);
      for (size_t i = 0; i < values.size(); ++i) scope->vars[n.assigns[i].first] = values[i];
      auto saved = r.scope_;
      r.scope_ = scope;
      r.exec(n.body);
      r.scope_ = saved;
    }
  };
  std::visit(V{*this, s.line}, s.node);
}

}  // namespace jinja::detail
