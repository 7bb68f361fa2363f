#include "ui/headless.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "base/html.h"
#include "ui/task.h"
#include "ui/runtime.h"

namespace ui {

using json = nlohmann::json;

const std::string* HNode::attr(std::string_view name) const {
  for (auto& [k, v] : attrs) {
    if (k == name) return &v;
  }
  return nullptr;
}

bool HNode::has_class(std::string_view c) const {
  const std::string* v = attr("class");
  if (!v) return false;
  size_t i = 0;
  while (i < v->size()) {
    size_t j = v->find(' ', i);
    if (j == std::string::npos) j = v->size();
    if (std::string_view(*v).substr(i, j - i) == c) return true;
    i = j + 1;
  }
  return false;
}

std::string HNode::text_content() const {
  if (tag == "#t") return text;
  std::string out;
  for (auto* c : children) out += c->text_content();
  return out;
}

namespace {
bool is_void(std::string_view tag) {
  static constexpr std::string_view kVoid[] = {"area", "base", "br", "col", "embed", "hr", "img",
                                              "input", "link", "meta", "source", "track", "wbr"};
  return std::find(std::begin(kVoid), std::end(kVoid), tag) != std::end(kVoid);
}
}  // namespace

std::string inner_markup(const HNode& n) {
  if (!n.inner.empty()) return n.inner;
  std::string out;
  for (auto* c : n.children) out += outer_markup(*c);
  return out;
}

std::string outer_markup(const HNode& n) {
  if (n.tag == "#t") return base::html_escape(n.text);
  if (n.tag == "#c") return {};
  std::string out = "<" + n.tag;
  for (auto& [k, v] : n.attrs) out += " " + k + "=\"" + base::html_escape(v) + "\"";
  out += ">";
  if (n.ns == 0 && is_void(n.tag)) return out;
  out += inner_markup(n);
  out += "</" + n.tag + ">";
  return out;
}

Headless::Headless(std::function<Element()> root, std::string path) {
  auto b = std::make_unique<HNode>();
  b->id = 1;
  b->tag = "body";
  body_ = b.get();
  nodes_.emplace(1, std::move(b));
  ex_ = std::make_unique<async::ManualExecutor>();
  rt_ = std::make_unique<Runtime>(std::move(root), std::move(path), [] {});
  rt_->set_executor(ex_->executor());
  apply(rt_->remount());
}

Headless::~Headless() {
  rt_.reset();  // abandons the tasks before their executor goes
}

void Headless::run_tasks() {
  do {
    ex_->run_until_idle();
    flush();
  } while (ex_->pending() > 0);
}

bool Headless::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  bool ok = ex_->run_until([&] {
    flush();
    return done();
  }, timeout);
  flush();
  return ok;
}

bool Headless::run_until_settled(std::chrono::milliseconds timeout) {
  return run_until([&] { return detail::tasks_in_flight() == 0 && ex_->pending() == 0; }, timeout);
}

void Headless::flush() {
  std::string p = rt_->flush();
  if (!p.empty()) apply(p);
}

HNode* Headless::node(uint32_t id) {
  auto it = nodes_.find(id);
  if (it == nodes_.end()) throw std::runtime_error("patch names an unknown node " + std::to_string(id));
  return it->second.get();
}

void Headless::forget(HNode* n) {
  for (auto* c : n->children) forget(c);
  nodes_.erase(n->id);
}

HNode* Headless::make(const void* spec_ptr) {
  const json& s = *static_cast<const json*>(spec_ptr);
  auto n = std::make_unique<HNode>();
  n->id = s.at(0).get<uint32_t>();
  n->tag = s.at(1).get<std::string>();
  if (n->tag == "#t") {
    n->text = s.at(2).get<std::string>();
  } else if (n->tag != "#c") {
    n->ns = s.at(2).get<int>();
    const json& a = s.at(3);
    for (size_t i = 0; i + 1 < a.size(); i += 2) n->attrs.emplace_back(a[i].get<std::string>(), a[i + 1].get<std::string>());
    n->mask = s.at(4).get<uint32_t>();
    if (s.at(5).is_string()) n->inner = s.at(5).get<std::string>();
    for (auto& c : s.at(6)) {
      HNode* child = make(&c);
      child->parent = n.get();
      n->children.push_back(child);
    }
  }
  HNode* raw = n.get();
  if (!nodes_.emplace(raw->id, std::move(n)).second) throw std::runtime_error("patch reuses a node id");
  return raw;
}

namespace {
void detach(HNode* n) {
  if (!n->parent) return;
  auto& sib = n->parent->children;
  sib.erase(std::find(sib.begin(), sib.end(), n));
  n->parent = nullptr;
}
void put_before(HNode* parent, HNode* before, HNode* n) {
  detach(n);
  auto& sib = parent->children;
  auto it = before ? std::find(sib.begin(), sib.end(), before) : sib.end();
  if (before && it == sib.end()) throw std::runtime_error("insert reference is not a child of the parent");
  sib.insert(it, n);
  n->parent = parent;
}
void put_after(HNode* ref, HNode* n) {
  HNode* parent = ref->parent;
  if (!parent) throw std::runtime_error("insert after a detached node");
  detach(n);
  auto& sib = parent->children;
  sib.insert(std::find(sib.begin(), sib.end(), ref) + 1, n);
  n->parent = parent;
}
}  // namespace

void Headless::apply(std::string_view patch) {
  json ops = json::parse(patch);
  ++patches_;
  last_patch_ = std::string(patch);
  for (auto& op : ops) {
    const std::string& k = op.at(0).get_ref<const std::string&>();
    if (k == "c") {
      HNode* parent = node(op.at(1).get<uint32_t>());
      uint32_t before = op.at(2).get<uint32_t>();
      HNode* ref = before ? node(before) : nullptr;
      put_before(ref ? ref->parent : parent, ref, make(&op.at(3)));
    } else if (k == "A") {
      put_after(node(op.at(1).get<uint32_t>()), make(&op.at(2)));
    } else if (k == "m") {
      HNode* parent = node(op.at(1).get<uint32_t>());
      uint32_t before = op.at(2).get<uint32_t>();
      HNode* ref = before ? node(before) : nullptr;
      put_before(ref ? ref->parent : parent, ref, node(op.at(3).get<uint32_t>()));
    } else if (k == "M") {
      put_after(node(op.at(1).get<uint32_t>()), node(op.at(2).get<uint32_t>()));
    } else if (k == "r") {
      HNode* n = node(op.at(1).get<uint32_t>());
      detach(n);
      forget(n);
    } else if (k == "s" || k == "d") {
      HNode* n = node(op.at(1).get<uint32_t>());
      std::string name = op.at(2).get<std::string>();
      auto it = std::find_if(n->attrs.begin(), n->attrs.end(), [&](auto& a) { return a.first == name; });
      if (k == "d") {
        if (it != n->attrs.end()) n->attrs.erase(it);
      } else if (it != n->attrs.end()) {
        it->second = op.at(3).get<std::string>();
      } else {
        n->attrs.emplace_back(name, op.at(3).get<std::string>());
      }
    } else if (k == "t") {
      node(op.at(1).get<uint32_t>())->text = op.at(2).get<std::string>();
    } else if (k == "h") {
      HNode* n = node(op.at(1).get<uint32_t>());
      for (auto* c : std::vector<HNode*>(n->children)) {
        detach(c);
        forget(c);
      }
      n->inner = op.at(2).get<std::string>();
    } else if (k == "l") {
      node(op.at(1).get<uint32_t>())->mask = op.at(2).get<uint32_t>();
    } else if (k == "u") {
      // The location itself lives in the runtime; nothing to mirror here.
    } else if (k == "R") {
      for (auto* c : std::vector<HNode*>(body_->children)) {
        detach(c);
        forget(c);
      }
    } else {
      throw std::runtime_error("unknown patch op " + k);
    }
  }
}

std::string Headless::markup() {
  flush();
  return inner_markup(*body_);
}

std::string Headless::markup(std::string_view selector) {
  HNode* n = find(selector);
  return n ? outer_markup(*n) : std::string();
}

// Selectors

namespace {
struct Step {
  std::string tag;
  std::vector<std::string> classes;
  std::vector<std::pair<std::string, std::optional<std::string>>> attrs;
};

std::vector<Step> parse_selector(std::string_view sel) {
  std::vector<Step> steps;
  size_t i = 0;
  while (i < sel.size()) {
    while (i < sel.size() && sel[i] == ' ') ++i;
    if (i >= sel.size()) break;
    Step st;
    auto ident = [&] {
      size_t j = i;
      while (j < sel.size() && sel[j] != '.' && sel[j] != '[' && sel[j] != ' ') ++j;
      std::string s(sel.substr(i, j - i));
      i = j;
      return s;
    };
    st.tag = ident();
    while (i < sel.size() && sel[i] != ' ') {
      if (sel[i] == '.') {
        ++i;
        st.classes.push_back(ident());
      } else if (sel[i] == '[') {
        size_t close = sel.find(']', i);
        std::string_view body = sel.substr(i + 1, close - i - 1);
        i = close + 1;
        size_t eq = body.find('=');
        if (eq == std::string_view::npos) {
          st.attrs.emplace_back(std::string(body), std::nullopt);
        } else {
          std::string v(body.substr(eq + 1));
          if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'')) v = v.substr(1, v.size() - 2);
          st.attrs.emplace_back(std::string(body.substr(0, eq)), v);
        }
      } else {
        ++i;
      }
    }
    steps.push_back(std::move(st));
  }
  return steps;
}

bool matches(const HNode& n, const Step& s) {
  if (n.tag == "#t" || n.tag == "#c") return false;
  if (!s.tag.empty() && s.tag != n.tag) return false;
  for (auto& c : s.classes) {
    if (!n.has_class(c)) return false;
  }
  for (auto& [k, v] : s.attrs) {
    const std::string* a = n.attr(k);
    if (!a || (v && *a != *v)) return false;
  }
  return true;
}

bool matches_path(const HNode& n, const std::vector<Step>& steps) {
  if (steps.empty() || !matches(n, steps.back())) return false;
  int k = static_cast<int>(steps.size()) - 2;
  for (const HNode* p = n.parent; p && k >= 0; p = p->parent) {
    if (matches(*p, steps[k])) --k;
  }
  return k < 0;
}

void collect(HNode* n, const std::vector<Step>& steps, std::vector<HNode*>& out, bool first) {
  for (auto* c : n->children) {
    if (first && !out.empty()) return;
    if (matches_path(*c, steps)) out.push_back(c);
    collect(c, steps, out, first);
  }
}
}  // namespace

HNode* Headless::find(std::string_view selector) {
  flush();
  std::vector<HNode*> out;
  collect(body_, parse_selector(selector), out, true);
  return out.empty() ? nullptr : out.front();
}

std::vector<HNode*> Headless::find_all(std::string_view selector) {
  flush();
  std::vector<HNode*> out;
  collect(body_, parse_selector(selector), out, false);
  return out;
}

HNode* Headless::find_text(std::string_view tag, std::string_view text) {
  for (HNode* n : find_all(tag)) {
    if (n->text_content() == text) return n;
  }
  return nullptr;
}

// Events

bool Headless::dispatch(HNode* n, EventType type, std::string value, std::string key) {
  if (!n) return false;
  if (type == EventType::Click) {
    // Disabled form controls get no clicks, nor do their ancestors from them.
    for (const HNode* p = n; p; p = p->parent) {
      if ((p->tag == "button" || p->tag == "input" || p->tag == "select" || p->tag == "textarea") && p->attr("disabled"))
        return false;
    }
  }
  if (type == EventType::Input || type == EventType::Change) {
    // The page's control now holds what was typed or chosen.
    auto it = std::find_if(n->attrs.begin(), n->attrs.end(), [](auto& a) { return a.first == "value"; });
    if (it != n->attrs.end()) it->second = value;
  }
  json h = json::array();
  uint32_t bit = 1u << static_cast<unsigned>(type);
  for (const HNode* p = n; p; p = p->parent) {
    if (p->mask & bit) h.push_back(p->id);
  }
  json msg = {{"k", "ev"}, {"type", event_name(type)}, {"h", h}, {"value", value}, {"key", key}};
  rt_->handle_message(msg.dump());
  flush();
  return true;
}

bool Headless::click(HNode* n) { return dispatch(n, EventType::Click, "", ""); }
bool Headless::click(std::string_view s) { return click(find(s)); }
bool Headless::input(std::string_view s, std::string v) { return dispatch(find(s), EventType::Input, std::move(v), ""); }
bool Headless::change(std::string_view s, std::string v) { return dispatch(find(s), EventType::Change, std::move(v), ""); }
bool Headless::keydown(std::string_view s, std::string k) { return dispatch(find(s), EventType::KeyDown, "", std::move(k)); }

void Headless::post(std::string_view message) {
  if (rt_->handle_message(message) == MessageResult::Ready) {
    for (auto* c : std::vector<HNode*>(body_->children)) {
      detach(c);
      forget(c);
    }
    apply(rt_->remount());
  }
  flush();
}

void Headless::navigate(std::string path) {
  json msg = {{"k", "nav"}, {"path", path}};
  post(msg.dump());
}

std::string Headless::location() {
  flush();
  return rt_->location();
}

}  // namespace ui
