#include "ui/runtime.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "context.h"
#include "internal.h"
#include "ui/component.h"
#include "ui/router.h"
#include "ui/task.h"

namespace ui {

using detail::Anchor;
using detail::Instance;
using detail::MNode;
using detail::Observer;
using json = nlohmann::json;

namespace detail {

Current& current() {
  thread_local Current c;
  return c;
}

Instance* current_instance() { return current().inst; }

int& tasks_in_flight() {
  thread_local int n = 0;
  return n;
}

[[noreturn]] static void fatal(const char* what) {
  std::fprintf(stderr, "ui: %s\n", what);
  std::abort();
}

std::shared_ptr<void>& hook_slot(std::type_index type) {
  Current& c = current();
  if (!c.rendering || !c.inst) fatal("a use_* hook was called outside a component's render");
  Instance& inst = *c.inst;
  if (inst.cursor < inst.hooks.size()) {
    auto& h = inst.hooks[inst.cursor++];
    if (h.first != type) fatal("hooks were called in a different order than on the previous render");
    return h.second;
  }
  inst.hooks.emplace_back(type, nullptr);
  ++inst.cursor;
  return inst.hooks.back().second;
}

void provide(std::type_index type, std::shared_ptr<void> value) {
  Instance* inst = current().inst;
  if (!inst) fatal("provide_context outside a component");
  for (auto& [t, v] : inst->contexts) {
    if (t == type) {
      v = std::move(value);
      return;
    }
  }
  inst->contexts.emplace_back(type, std::move(value));
}

std::shared_ptr<void> find_context(std::type_index type) {
  for (Instance* i = current().inst; i; i = i->parent) {
    for (auto& [t, v] : i->contexts) {
      if (t == type) return v;
    }
  }
  return nullptr;
}

static async::Scope* scope_for(Instance* inst) {
  if (!inst || !inst->alive || !inst->rt->executor) return nullptr;
  if (!inst->scope) inst->scope.emplace(inst->rt->executor);
  return &*inst->scope;
}

async::Scope* current_scope() { return scope_for(current().inst); }

async::Scope* scope_of(const std::weak_ptr<Instance>& w) {
  auto inst = w.lock();
  return scope_for(inst.get());
}

std::weak_ptr<Instance> current_owner() {
  Instance* i = current().inst;
  return i ? i->self : std::weak_ptr<Instance>();
}

}  // namespace detail

Spawner use_spawner() {
  Spawner s;
  s.owner_ = detail::current_owner();
  return s;
}

void detail_missing_context(const char* type) {
  std::fprintf(stderr, "ui: no context of type %s was provided above this component\n", type);
  std::abort();
}

namespace {
struct EffectTag {};
struct CleanupTag {};
constexpr int kMaxFlushRounds = 1000;
}  // namespace

void use_effect(std::function<void()> fn) {
  auto& slot = detail::hook_slot(typeid(EffectTag));
  if (slot) {
    // Later renders refresh the closure (it may capture new props) without running it.
    static_cast<Observer*>(slot.get())->effect = std::move(fn);
    return;
  }
  auto& c = detail::current();
  auto o = std::make_shared<Observer>();
  o->kind = Observer::Kind::Effect;
  o->rt = c.rt;
  o->instance = c.inst;
  o->effect = std::move(fn);
  c.inst->effects.push_back(o);
  slot = o;
  c.rt->mark_dirty(o);
}

void on_cleanup(std::function<void()> fn) {
  auto& slot = detail::hook_slot(typeid(CleanupTag));
  if (slot) return;
  slot = std::make_shared<int>(0);
  detail::current().inst->cleanups.push_back(std::move(fn));
}

// Scheduling

void RuntimeImpl::want_flush() {
  if (flush_requested) return;
  flush_requested = true;
  if (request_flush) request_flush();
}

void RuntimeImpl::mark_dirty(const std::shared_ptr<Observer>& o) {
  if (o->queued) return;
  o->queued = true;
  (o->kind == Observer::Kind::Render ? dirty : dirty_effects).push_back(o);
  want_flush();
}

void RuntimeImpl::render_instance(Instance& inst) {
  inst.observer->queued = false;
  ++inst.observer->epoch;
  Element e;
  {
    detail::Scope scope({this, &inst, &inst.observer, true});
    inst.cursor = 0;
    e = inst.call.render(inst.call.props.get());
  }
  if (!inst.mounted) {
    inst.mounted = true;
    inst.content = build(std::move(e), &inst, inst.parent_dom);
  } else {
    reconcile(inst.content, std::move(e), &inst, inst.parent_dom);
  }
}

void RuntimeImpl::run_effects() {
  auto list = std::move(dirty_effects);
  dirty_effects.clear();
  for (auto& w : list) {
    auto o = w.lock();
    if (!o || !o->queued || !o->instance || !o->instance->alive) continue;
    o->queued = false;
    ++o->epoch;
    detail::Scope scope({this, o->instance, &o, false});
    auto fn = o->effect;  // the effect may replace itself by re-rendering
    fn();
  }
}

std::string RuntimeImpl::take_ops() {
  for (uint32_t id : pending_removals) ops.push_back(json::array({"r", id}));
  pending_removals.clear();
  if (ops.empty()) return {};
  std::string out = ops.dump(-1, ' ', false, json::error_handler_t::replace);
  ops = json::array();
  return out;
}

// Building and diffing

namespace {

const MNode& first_dom(const MNode& n) {
  switch (n.kind) {
    case MNode::Kind::Comp: return first_dom(n.inst->content);
    case MNode::Kind::Fragment: return first_dom(n.children.front());
    default: return n;
  }
}
const MNode& last_dom(const MNode& n) {
  switch (n.kind) {
    case MNode::Kind::Comp: return last_dom(n.inst->content);
    case MNode::Kind::Fragment: return last_dom(n.children.back());
    default: return n;
  }
}
void dom_roots(const MNode& n, std::vector<const MNode*>& out) {
  switch (n.kind) {
    case MNode::Kind::Comp: dom_roots(n.inst->content, out); break;
    case MNode::Kind::Fragment:
      for (auto& c : n.children) dom_roots(c, out);
      break;
    default: out.push_back(&n);
  }
}

MNode::Kind kind_of(const Element& e) {
  switch (e.v.index()) {
    case 0: return MNode::Kind::Empty;
    case 1: return MNode::Kind::Text;
    case 2: return MNode::Kind::Node;
    case 3: return MNode::Kind::Comp;
    default: return MNode::Kind::Fragment;
  }
}

const std::string& key_of(const Element& e) {
  static const std::string none;
  if (auto* n = std::get_if<Element::Node>(&e.v)) return n->key;
  if (auto* c = std::get_if<ComponentCall>(&e.v)) return c->key;
  return none;
}

// Same key and same kind of thing: the old node can become the new one in place.
bool compatible(const MNode& m, const Element& e) {
  if (m.kind != kind_of(e) || m.key != key_of(e)) return false;
  if (auto* n = std::get_if<Element::Node>(&e.v)) return n->tag == m.text && n->ns == m.ns;
  if (auto* c = std::get_if<ComponentCall>(&e.v)) return c->type == m.inst->call.type;
  return true;
}

uint32_t mask_of(const std::vector<Listener>& ls) {
  uint32_t m = 0;
  for (auto& l : ls) m |= 1u << static_cast<unsigned>(l.type);
  return m;
}

// Positions (indices into `seq`) of one longest strictly increasing subsequence
// of the non-negative values.
std::vector<bool> lis_keep(const std::vector<int>& seq) {
  std::vector<int> tails, tails_idx, prev(seq.size(), -1);
  for (int i = 0; i < static_cast<int>(seq.size()); ++i) {
    if (seq[i] < 0) continue;
    auto it = std::lower_bound(tails.begin(), tails.end(), seq[i]);
    int pos = static_cast<int>(it - tails.begin());
    if (it == tails.end()) {
      tails.push_back(seq[i]);
      tails_idx.push_back(i);
    } else {
      *it = seq[i];
      tails_idx[pos] = i;
    }
    prev[i] = pos > 0 ? tails_idx[pos - 1] : -1;
  }
  std::vector<bool> keep(seq.size(), false);
  for (int i = tails_idx.empty() ? -1 : tails_idx.back(); i >= 0; i = prev[i]) keep[i] = true;
  return keep;
}

}  // namespace

void RuntimeImpl::set_listeners(uint32_t id, Instance* owner, std::vector<Listener>&& ls, uint32_t& mask,
                                bool emit) {
  uint32_t m = mask_of(ls);
  if (ls.empty()) {
    if (mask) listeners.erase(id);
  } else {
    auto& entry = listeners[id];
    entry.owner = owner;
    entry.fn = {};
    for (auto& l : ls) entry.fn[static_cast<size_t>(l.type)] = std::move(l.fn);
  }
  if (emit && m != mask) ops.push_back(json::array({"l", id, m}));
  mask = m;
}

MNode RuntimeImpl::build(Element&& e, Instance* owner, uint32_t parent_dom) {
  MNode m;
  m.kind = kind_of(e);
  switch (m.kind) {
    case MNode::Kind::Empty: m.id = next_id++; break;
    case MNode::Kind::Text:
      m.id = next_id++;
      m.text = std::move(std::get<Element::Text>(e.v).text);
      break;
    case MNode::Kind::Node: {
      auto& n = std::get<Element::Node>(e.v);
      m.id = next_id++;
      m.text = std::move(n.tag);
      m.ns = n.ns;
      m.key = std::move(n.key);
      m.attrs = std::move(n.attrs);
      m.inner_html = n.inner_html;
      set_listeners(m.id, owner, std::move(n.listeners), m.mask, false);
      if (!m.inner_html) {
        m.children.reserve(n.children.size());
        for (auto& c : n.children) m.children.push_back(build(std::move(c), owner, m.id));
      }
      break;
    }
    case MNode::Kind::Comp: {
      auto inst = std::make_shared<Instance>();
      inst->rt = this;
      inst->parent = owner;
      inst->depth = owner ? owner->depth + 1 : 0;
      inst->call = std::move(std::get<ComponentCall>(e.v));
      inst->parent_dom = parent_dom;
      inst->observer = std::make_shared<Observer>();
      inst->observer->rt = this;
      inst->observer->instance = inst.get();
      inst->self = inst;
      m.key = inst->call.key;
      m.inst = inst;
      render_instance(*inst);
      break;
    }
    case MNode::Kind::Fragment: {
      auto& f = std::get<Element::Fragment>(e.v);
      if (f.children.empty()) f.children.emplace_back();  // keeps a place in the page
      for (auto& c : f.children) m.children.push_back(build(std::move(c), owner, parent_dom));
      break;
    }
  }
  return m;
}

json RuntimeImpl::spec(const MNode& n) const {
  switch (n.kind) {
    case MNode::Kind::Empty: return json::array({n.id, "#c"});
    case MNode::Kind::Text: return json::array({n.id, "#t", n.text});
    default: break;
  }
  json attrs = json::array();
  for (auto& a : n.attrs) {
    attrs.push_back(a.name);
    attrs.push_back(a.value);
  }
  json kids = json::array();
  if (!n.inner_html) {
    std::vector<const MNode*> roots;
    for (auto& c : n.children) dom_roots(c, roots);
    for (auto* r : roots) kids.push_back(spec(*r));
  }
  return json::array({n.id, n.text, n.ns == Ns::Svg ? 1 : 0, std::move(attrs), n.mask,
                      n.inner_html ? json(n.inner_html) : json(nullptr), std::move(kids)});
}

void RuntimeImpl::insert(const MNode& n, Anchor& at) {
  std::vector<const MNode*> roots;
  dom_roots(n, roots);
  for (auto* r : roots) {
    if (at.kind == Anchor::After) {
      ops.push_back(json::array({"A", at.ref, spec(*r)}));
      at.ref = r->id;
    } else {
      ops.push_back(json::array({"c", at.parent, at.kind == Anchor::Before ? at.ref : 0, spec(*r)}));
    }
  }
}

void RuntimeImpl::move(const MNode& n, Anchor& at) {
  std::vector<const MNode*> roots;
  dom_roots(n, roots);
  for (auto* r : roots) {
    if (at.kind == Anchor::After) {
      ops.push_back(json::array({"M", at.ref, r->id}));
      at.ref = r->id;
    } else {
      ops.push_back(json::array({"m", at.parent, at.kind == Anchor::Before ? at.ref : 0, r->id}));
    }
  }
}

void RuntimeImpl::unmount(MNode& n) {
  switch (n.kind) {
    case MNode::Kind::Node:
      if (n.mask) listeners.erase(n.id);
      for (auto& c : n.children) unmount(c);
      break;
    case MNode::Kind::Fragment:
      for (auto& c : n.children) unmount(c);
      break;
    case MNode::Kind::Comp: {
      auto inst = std::move(n.inst);
      unmount(inst->content);
      inst->alive = false;
      inst->observer->instance = nullptr;
      for (auto& e : inst->effects) e->instance = nullptr;
      {
        detail::Scope scope({this, inst.get(), nullptr, false});
        for (auto it = inst->cleanups.rbegin(); it != inst->cleanups.rend(); ++it) (*it)();
      }
      inst->cleanups.clear();
      // Dropping the hooks drops what they own, task scopes included: the
      // component's tasks are abandoned here.
      inst->scope.reset();
      auto hooks = std::move(inst->hooks);
      hooks.clear();
      inst->contexts.clear();
      break;
    }
    default: break;
  }
}

void RuntimeImpl::remove(MNode& n) {
  std::vector<const MNode*> roots;
  dom_roots(n, roots);
  for (auto* r : roots) pending_removals.push_back(r->id);
  unmount(n);
}

void RuntimeImpl::patch_node(MNode& old, Element::Node&& e, Instance* owner) {
  if (old.attrs != e.attrs) {
    for (auto& a : e.attrs) {
      auto it = std::find_if(old.attrs.begin(), old.attrs.end(), [&](const Attr& o) { return o.name == a.name; });
      if (it == old.attrs.end() || it->value != a.value) ops.push_back(json::array({"s", old.id, a.name, a.value}));
    }
    for (auto& o : old.attrs) {
      bool kept = std::any_of(e.attrs.begin(), e.attrs.end(), [&](const Attr& a) { return a.name == o.name; });
      if (!kept) ops.push_back(json::array({"d", old.id, o.name}));
    }
    old.attrs = std::move(e.attrs);
  }
  set_listeners(old.id, owner, std::move(e.listeners), old.mask, true);
  bool same_html = old.inner_html == e.inner_html ||
                   (old.inner_html && e.inner_html && std::strcmp(old.inner_html, e.inner_html) == 0);
  if (!same_html) {
    for (auto& c : old.children) remove(c);
    old.children.clear();
    old.inner_html = e.inner_html;
    ops.push_back(json::array({"h", old.id, e.inner_html ? e.inner_html : ""}));
    if (!e.inner_html) {
      Anchor at{Anchor::Append, old.id, 0};
      for (auto& c : e.children) {
        old.children.push_back(build(std::move(c), owner, old.id));
        insert(old.children.back(), at);
      }
    }
    return;
  }
  if (old.inner_html) return;
  diff_children(old.children, std::move(e.children), owner, old.id, Anchor{Anchor::Append, old.id, 0});
}

void RuntimeImpl::reconcile(MNode& old, Element&& e, Instance* owner, uint32_t parent_dom) {
  if (compatible(old, e)) {
    switch (old.kind) {
      case MNode::Kind::Empty: return;
      case MNode::Kind::Text: {
        auto& t = std::get<Element::Text>(e.v).text;
        if (t != old.text) {
          ops.push_back(json::array({"t", old.id, t}));
          old.text = std::move(t);
        }
        return;
      }
      case MNode::Kind::Node: patch_node(old, std::move(std::get<Element::Node>(e.v)), owner); return;
      case MNode::Kind::Comp: {
        auto& call = std::get<ComponentCall>(e.v);
        Instance& inst = *old.inst;
        bool same = inst.call.props_equal && inst.call.props_equal(inst.call.props.get(), call.props.get());
        if (same && !inst.observer->queued) return;
        if (!same) inst.call = std::move(call);
        render_instance(inst);
        return;
      }
      case MNode::Kind::Fragment: {
        auto& f = std::get<Element::Fragment>(e.v);
        if (f.children.empty()) f.children.emplace_back();
        Anchor end{Anchor::After, parent_dom, last_dom(old).id};
        diff_children(old.children, std::move(f.children), owner, parent_dom, end);
        return;
      }
    }
  }
  MNode fresh = build(std::move(e), owner, parent_dom);
  Anchor at{Anchor::Before, parent_dom, first_dom(old).id};
  insert(fresh, at);
  remove(old);
  old = std::move(fresh);
}

void RuntimeImpl::diff_children(std::vector<MNode>& old, std::vector<Element>&& neu, Instance* owner,
                                uint32_t parent_dom, Anchor end) {
  size_t os = 0, ns = 0, oe = old.size(), ne = neu.size();
  // Common prefix and suffix stay where they are.
  while (os < oe && ns < ne && compatible(old[os], neu[ns])) {
    reconcile(old[os], std::move(neu[ns]), owner, parent_dom);
    ++os, ++ns;
  }
  while (os < oe && ns < ne && compatible(old[oe - 1], neu[ne - 1])) {
    reconcile(old[oe - 1], std::move(neu[ne - 1]), owner, parent_dom);
    --oe, --ne;
  }
  if (os == oe && ns == ne) return;

  std::vector<MNode> out(neu.size());
  for (size_t i = 0; i < os; ++i) out[i] = std::move(old[i]);
  for (size_t i = ne, j = oe; i < neu.size(); ++i, ++j) out[i] = std::move(old[j]);

  // Match the middle: keyed children by key, unkeyed ones in order.
  std::unordered_map<std::string_view, size_t> by_key;
  std::vector<size_t> unkeyed;
  for (size_t j = os; j < oe; ++j) {
    if (old[j].key.empty()) unkeyed.push_back(j);
    else by_key.emplace(old[j].key, j);
  }
  std::vector<int> src(ne - ns, -1);
  std::vector<bool> used(oe - os, false);
  size_t next_unkeyed = 0;
  for (size_t i = ns; i < ne; ++i) {
    const std::string& k = key_of(neu[i]);
    size_t j = SIZE_MAX;
    if (!k.empty()) {
      auto it = by_key.find(k);
      if (it != by_key.end()) j = it->second;
    } else if (next_unkeyed < unkeyed.size()) {
      j = unkeyed[next_unkeyed++];
    }
    if (j != SIZE_MAX && !used[j - os] && compatible(old[j], neu[i])) {
      used[j - os] = true;
      src[i - ns] = static_cast<int>(j - os);
    }
  }
  // Patch the matched ones where they stand, drop the rest.
  for (size_t i = ns; i < ne; ++i) {
    if (src[i - ns] < 0) continue;
    MNode& m = old[os + src[i - ns]];
    reconcile(m, std::move(neu[i]), owner, parent_dom);
    out[i] = std::move(m);
  }
  for (size_t j = os; j < oe; ++j) {
    if (!used[j - os]) remove(old[j]);
  }
  // Place from the end: what is in the longest run of kept order stays.
  std::vector<bool> keep = lis_keep(src);
  Anchor at = ne < out.size() ? Anchor{Anchor::Before, parent_dom, first_dom(out[ne]).id} : end;
  for (size_t i = ne; i-- > ns;) {
    if (src[i - ns] < 0) {
      out[i] = build(std::move(neu[i]), owner, parent_dom);
      Anchor a = at;
      insert(out[i], a);
    } else if (!keep[i - ns]) {
      Anchor a = at;
      move(out[i], a);
    }
    at = Anchor{Anchor::Before, parent_dom, first_dom(out[i]).id};
  }
  old = std::move(out);
}

// Router state

void detail::RouterState::push(const std::string& path) {
  if (!rt) return;
  rt->ops.push_back(json::array({"u", path}));
  location.set(path);
  rt->want_flush();
}

void Navigator::push(const std::string& path) const {
  if (auto s = s_.lock()) s->push(path);
}

static detail::RouterState& current_router() {
  RuntimeImpl* rt = detail::current().rt;
  if (!rt) detail::fatal("router used outside a component");
  return *rt->router;
}

Signal<std::string> use_location() { return current_router().location; }

Navigator use_navigator() {
  RuntimeImpl* rt = detail::current().rt;
  if (!rt) detail::fatal("router used outside a component");
  return Navigator(rt->router);
}

Listener detail::link_listener(std::string path) {
  Navigator nav = use_navigator();
  return on_click([nav, path = std::move(path)] { nav.push(path); });
}

// Runtime

Runtime::Runtime(std::function<Element()> root, std::string initial_path, std::function<void()> request_flush)
    : impl_(std::make_unique<RuntimeImpl>()) {
  impl_->root_fn = std::move(root);
  impl_->request_flush = std::move(request_flush);
  impl_->router = std::make_shared<detail::RouterState>();
  impl_->router->rt = impl_.get();
  impl_->router->location = Signal<std::string>(std::move(initial_path));
}

Runtime::~Runtime() {
  if (impl_->root) {
    MNode holder;
    holder.kind = MNode::Kind::Comp;
    holder.inst = std::move(impl_->root);
    impl_->unmount(holder);
  }
  impl_->router->rt = nullptr;
}

std::string Runtime::flush() {
  RuntimeImpl& rt = *impl_;
  rt.flush_requested = true;  // writes during the flush are handled by this loop
  for (int round = 0; round < kMaxFlushRounds && (!rt.dirty.empty() || !rt.dirty_effects.empty()); ++round) {
    auto list = std::move(rt.dirty);
    rt.dirty.clear();
    std::vector<std::shared_ptr<Observer>> live;
    for (auto& w : list) {
      if (auto o = w.lock(); o && o->queued && o->instance && o->instance->alive) live.push_back(std::move(o));
    }
    // Parents first: re-rendering a parent re-renders or drops its children.
    std::stable_sort(live.begin(), live.end(),
                     [](const auto& a, const auto& b) { return a->instance->depth < b->instance->depth; });
    for (auto& o : live) {
      if (o->queued && o->instance && o->instance->alive) rt.render_instance(*o->instance);
    }
    rt.run_effects();
    if (round == kMaxFlushRounds - 1) std::fprintf(stderr, "ui: updates did not settle; a signal is written during every render\n");
  }
  rt.flush_requested = false;
  return rt.take_ops();
}

std::string Runtime::remount() {
  RuntimeImpl& rt = *impl_;
  if (!rt.root) {
    auto inst = std::make_shared<Instance>();
    inst->rt = &rt;
    inst->parent_dom = 1;
    inst->call.props = std::shared_ptr<const void>(&rt, [](const void*) {});
    inst->call.render = [](const void* p) { return static_cast<const RuntimeImpl*>(p)->root_fn(); };
    inst->observer = std::make_shared<Observer>();
    inst->observer->rt = &rt;
    inst->observer->instance = inst.get();
    inst->self = inst;
    rt.root = inst;
    rt.render_instance(*inst);
  }
  flush();
  rt.ops = json::array();
  rt.pending_removals.clear();
  rt.ops.push_back(json::array({"R"}));
  Anchor at{Anchor::Append, 1, 0};
  rt.insert(rt.root->content, at);
  return rt.take_ops();
}

MessageResult Runtime::handle_message(std::string_view text) {
  RuntimeImpl& rt = *impl_;
  json msg = json::parse(text, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) return MessageResult::Ignored;
  auto k = msg.find("k");
  if (k == msg.end() || !k->is_string()) return MessageResult::Ignored;
  const std::string& kind = k->get_ref<const std::string&>();
  if (kind == "ready" || kind == "nav") {
    auto p = msg.find("path");
    if (p == msg.end() || !p->is_string()) return MessageResult::Ignored;
    std::string path = p->get<std::string>();
    if (path.empty() || path[0] != '/') return MessageResult::Ignored;
    if (path != rt.router->location.peek()) rt.router->location.set(path);
    return kind == "ready" ? MessageResult::Ready : MessageResult::Handled;
  }
  if (kind != "ev") return MessageResult::Ignored;
  auto t = msg.find("type");
  auto h = msg.find("h");
  if (t == msg.end() || !t->is_string() || h == msg.end() || !h->is_array() || h->size() > 4096)
    return MessageResult::Ignored;
  Event ev;
  const std::string& tn = t->get_ref<const std::string&>();
  if (tn == "click") ev.type = EventType::Click;
  else if (tn == "input") ev.type = EventType::Input;
  else if (tn == "change") ev.type = EventType::Change;
  else if (tn == "keydown") ev.type = EventType::KeyDown;
  else return MessageResult::Ignored;
  if (auto v = msg.find("value"); v != msg.end() && v->is_string()) ev.value = v->get<std::string>();
  if (auto v = msg.find("key"); v != msg.end() && v->is_string()) ev.key = v->get<std::string>();
  bool any = false;
  for (auto& id_json : *h) {
    if (!id_json.is_number_unsigned()) continue;
    auto it = rt.listeners.find(id_json.get<uint32_t>());
    if (it == rt.listeners.end()) continue;
    Handler fn = it->second.fn[static_cast<size_t>(ev.type)];
    if (!fn) continue;
    any = true;
    detail::Scope scope({&rt, it->second.owner, nullptr, false});
    try {
      fn(ev);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "ui: %s handler threw: %s\n", tn.c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "ui: %s handler threw\n", tn.c_str());
    }
    if (ev.stopped) break;
  }
  return any ? MessageResult::Handled : MessageResult::Ignored;
}

void Runtime::set_executor(async::Executor ex) { impl_->executor = std::move(ex); }

std::string Runtime::location() const { return impl_->router->location.peek(); }

bool Runtime::dirty() const { return !impl_->dirty.empty() || !impl_->dirty_effects.empty(); }

}  // namespace ui
