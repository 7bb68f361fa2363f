#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <random>

#include "ui/headless.h"
#include "ui/runtime.h"
#include "async/channel.h"
#include "ui/ui.h"

using namespace ui::html;
using ui::Element;
using ui::Headless;
using ui::Signal;

namespace {

// diffing

struct Row {
  int id;
  std::string label;
  bool operator==(const Row&) const = default;
};

Element RowView(const Row& r) { return li(cls(r.id % 2 ? "odd" : "even"), r.label); }

struct ListProps {
  Signal<std::vector<Row>> rows;
  bool keyed = true;
  bool operator==(const ListProps&) const = default;
};

Element List(const ListProps& p) {
  std::vector<Element> items;
  for (auto& r : p.rows.get()) {
    auto e = ui::component(RowView, r);
    items.push_back(p.keyed ? std::move(e).with_key(std::to_string(r.id)) : std::move(e));
  }
  return ul(span("head"), std::move(items), span("tail"));
}

std::string fresh_markup(std::vector<Row> rows, bool keyed) {
  Signal<std::vector<Row>> s(std::move(rows));
  Headless h([=] { return ui::component(List, ListProps{s, keyed}); });
  return h.markup();
}

TEST(Diff, RandomListEditsMatchAFreshRender) {
  std::mt19937 rng(7);
  for (bool keyed : {true, false}) {
    Signal<std::vector<Row>> rows(std::vector<Row>{});
    Headless h([=] { return ui::component(List, ListProps{rows, keyed}); });
    int next = 0;
    for (int step = 0; step < 300; ++step) {
      auto v = rows.peek();
      switch (rng() % 5) {
        case 0:
          for (int k = rng() % 4; k >= 0; --k)
            v.insert(v.begin() + (v.empty() ? 0 : rng() % (v.size() + 1)), Row{next, "r" + std::to_string(next)}), ++next;
          break;
        case 1:
          if (!v.empty()) v.erase(v.begin() + rng() % v.size());
          break;
        case 2: std::shuffle(v.begin(), v.end(), rng); break;
        case 3:
          if (!v.empty()) v[rng() % v.size()].label += "!";
          break;
        case 4:
          if (v.size() > 2) std::reverse(v.begin() + 1, v.end());
          break;
      }
      rows.set(v);
      ASSERT_EQ(h.markup(), fresh_markup(v, keyed)) << "step " << step << " keyed " << keyed;
    }
  }
}

TEST(Diff, ChangingOneRowOfAThousandSendsOneSmallPatch) {
  std::vector<Row> v;
  for (int i = 0; i < 1000; ++i) v.push_back({i, "row " + std::to_string(i)});
  Signal<std::vector<Row>> rows(v);
  Headless h([=] { return ui::component(List, ListProps{rows, true}); });
  size_t before = h.patch_count();
  v[500].label = "changed";
  rows.set(v);
  h.flush();
  EXPECT_EQ(h.patch_count(), before + 1);
  EXPECT_EQ(nlohmann::json::parse(h.last_patch()).size(), 1u) << h.last_patch();
  EXPECT_NE(h.last_patch().find("changed"), std::string::npos);
  EXPECT_LT(h.last_patch().size(), 40u);
}

TEST(Diff, SwitchingBetweenNothingAndAnElementKeepsSiblingsInPlace) {
  Signal<bool> on(false);
  Headless h([=] { return div(span("a"), on.get() ? p("mid") : ui::none(), span("b")); });
  EXPECT_EQ(h.markup(), "<div><span>a</span><span>b</span></div>");
  on.set(true);
  EXPECT_EQ(h.markup(), "<div><span>a</span><p>mid</p><span>b</span></div>");
  on.set(false);
  EXPECT_EQ(h.markup(), "<div><span>a</span><span>b</span></div>");
}

// escaping

TEST(Escaping, TextsAndAttributesAreNeverMarkup) {
  const std::string evil = "<img src=x onerror=alert(1)>";
  Signal<std::string> name(evil);
  Headless h([=] {
    return div(attr("title", name.get() + "\"'&"), attr("onclick", "alert(1)"), span(name.get()));
  });
  EXPECT_EQ(h.markup(),
            "<div title=\"&lt;img src=x onerror=alert(1)&gt;&#34;&#39;&amp;\">"
            "<span>&lt;img src=x onerror=alert(1)&gt;</span></div>");
  EXPECT_EQ(h.find("img"), nullptr);
  // The patch carries it as data: a text node's text, not markup.
  name.set(evil + "2");
  h.flush();
  auto ops = nlohmann::json::parse(h.last_patch());
  bool text_op = false;
  for (auto& op : ops) text_op |= op[0] == "t" && op[2] == evil + "2";
  EXPECT_TRUE(text_op) << h.last_patch();
}

// events

TEST(Events, BubbleOutwardsUntilAHandlerStopsThem) {
  auto log = std::make_shared<std::vector<std::string>>();
  Signal<bool> stop(false);
  Headless h([=] {
    return div(on_click([=] { log->push_back("outer"); }),
               div(on_click([=](ui::Event& e) {
                     log->push_back("inner");
                     if (stop.peek()) e.stop_propagation();
                   }),
                   button(cls("b"), "x")));
  });
  h.click("button.b");
  EXPECT_EQ(*log, (std::vector<std::string>{"inner", "outer"}));
  log->clear();
  stop.set(true);
  h.click("button.b");
  EXPECT_EQ(*log, (std::vector<std::string>{"inner"}));
}

TEST(Events, CarryValuesAndKeysAndSkipDisabledControls) {
  Signal<std::string> text("");
  Signal<std::string> key("");
  auto clicks = std::make_shared<int>(0);
  Headless h([=] {
    return div(input(value(text.get()), on_input([=](ui::Event& e) { text.set(e.value); }),
                     on_keydown([=](ui::Event& e) { key.set(e.key); })),
               button(disabled(true), on_click([=] { ++*clicks; }), "off"), span(cls("echo"), text.get()));
  });
  h.input("input", "hello");
  h.keydown("input", "Enter");
  EXPECT_EQ(h.find("span.echo")->text_content(), "hello");
  EXPECT_EQ(key.peek(), "Enter");
  EXPECT_FALSE(h.click("button"));
  EXPECT_EQ(*clicks, 0);
}

TEST(Messages, MalformedOrUnknownOnesAreIgnored) {
  auto clicks = std::make_shared<int>(0);
  Headless h([=] { return button(on_click([=] { ++*clicks; }), "b"); });
  uint32_t id = h.find("button")->id;
  for (std::string m : {"", "not json", "[]", "42", "{}", R"({"k":5})", R"({"k":"ev"})",
                        R"({"k":"ev","type":"click","h":"1"})", R"({"k":"ev","type":"hover","h":[ID]})",
                        R"({"k":"ev","type":"click","h":[999999, -1, "x", 1.5]})", R"({"k":"nav","path":7})",
                        R"({"k":"nav","path":"no-slash"})", R"({"k":"unknown"})"}) {
    if (auto p = m.find("ID"); p != std::string::npos) m.replace(p, 2, std::to_string(id));
    h.post(m);
  }
  EXPECT_EQ(*clicks, 0);
  EXPECT_EQ(h.location(), "/");
  h.post(R"({"k":"ev","type":"click","h":[)" + std::to_string(id) + "]}");
  EXPECT_EQ(*clicks, 1);
}

// components

struct CounterProps {
  std::string label;
  bool operator==(const CounterProps&) const = default;
};
int g_counter_renders = 0;
Element Counter(const CounterProps& p) {
  ++g_counter_renders;
  auto n = ui::use_state(0);
  return button(cls(p.label), on_click([=] { n.update([](int& v) { ++v; }); }),
                p.label + ":" + std::to_string(n.get()));
}

TEST(Components, KeepStatePerKeyAndSkipEqualProps) {
  Signal<std::string> key("a");
  Signal<int> unrelated(0);
  Headless h([=] {
    return div(span(std::to_string(unrelated.get())),
               ui::component(Counter, CounterProps{"c"}).with_key(key.get()));
  });
  h.click("button.c");
  h.click("button.c");
  EXPECT_EQ(h.find("button")->text_content(), "c:2");
  int renders = g_counter_renders;
  unrelated.set(1);  // parent re-renders with equal props: the counter does not
  EXPECT_EQ(h.find("button")->text_content(), "c:2");
  EXPECT_EQ(g_counter_renders, renders);
  key.set("b");  // a new identity starts afresh
  EXPECT_EQ(h.find("button")->text_content(), "c:0");
}

struct Theme {
  std::string name;
};
Element ThemeName() { return span(ui::use_context<Theme>().name); }

TEST(Components, ContextEffectsAndCleanup) {
  auto log = std::make_shared<std::vector<std::string>>();
  Signal<int> n(1);
  Signal<bool> shown(true);
  struct ChildProps {
    std::shared_ptr<std::vector<std::string>> log;
    Signal<int> n;
  };
  static auto child = +[](const ChildProps& p) -> Element {
    auto log = p.log;
    auto n = p.n;
    ui::use_effect([=] { log->push_back("effect " + std::to_string(n.get())); });
    ui::on_cleanup([=] { log->push_back("cleanup"); });
    return ui::component(ThemeName);
  };
  Headless h([=] {
    ui::provide_context(Theme{"dark"});
    return div(shown.get() ? ui::component(child, ChildProps{log, n}) : ui::none());
  });
  EXPECT_EQ(h.markup(), "<div><span>dark</span></div>");
  EXPECT_EQ(*log, (std::vector<std::string>{"effect 1"}));
  n.set(2);
  h.flush();
  EXPECT_EQ(log->back(), "effect 2");
  shown.set(false);
  h.flush();
  EXPECT_EQ(log->back(), "cleanup");
  n.set(3);  // the effect is gone with its component
  h.flush();
  EXPECT_EQ(log->back(), "cleanup");
}

TEST(Components, TrustedMarkupIsSetAsInnerContent) {
  Headless h([] { return svg(attr("viewBox", "0 0 24 24"), ui::TrustedHtml("<path d=\"M1 1\"/>")); });
  EXPECT_EQ(h.markup(), "<svg viewBox=\"0 0 24 24\"><path d=\"M1 1\"/></svg>");
}

// router

TEST(Router, PatternsMatchExactly) {
  struct Case {
    const char* pattern;
    const char* path;
    bool ok;
  } cases[] = {
      {"/", "/", true},
      {"/", "/x", false},
      {"/create", "/create", true},
      {"/create", "/create/", true},
      {"/create", "/create/x", false},
      {"/character/:id", "/character/3", true},
      {"/character/:id", "/character", false},
      {"/character/:id", "/character/3/edit", false},
      {"/:..segments", "/", true},
      {"/:..segments", "/a/b", true},
  };
  for (auto& c : cases) EXPECT_EQ(ui::PathPattern(c.pattern).match(c.path).has_value(), c.ok) << c.pattern << " " << c.path;
  auto m = ui::PathPattern("/character/:id/scene/:scene_id").match("/character/5/scene/9");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m->param("id"), "5");
  EXPECT_EQ(*m->param("scene_id"), "9");
  EXPECT_EQ(ui::PathPattern("/:..rest").match("/a%20b/c")->rest, (std::vector<std::string>{"a b", "c"}));
  EXPECT_EQ(ui::join_path({"a b", "c/d", "<x>"}), "/a%20b/c%2Fd/%3Cx%3E");
  EXPECT_EQ(ui::join_path({}), "/");
}

TEST(Router, LinksAndBackForward) {
  Headless h([] {
    auto loc = ui::use_location();
    return div(span(cls("at"), loc.get()), ui::link("/b", "to b"));
  });
  EXPECT_EQ(h.find("span.at")->text_content(), "/");
  h.click("a");
  EXPECT_EQ(h.location(), "/b");
  EXPECT_EQ(h.find("span.at")->text_content(), "/b");
  EXPECT_EQ(h.markup("a"), "<a href=\"/b\">to b</a>");
  h.navigate("/");
  EXPECT_EQ(h.find("span.at")->text_content(), "/");
}

TEST(Runtime, AFreshPageGetsTheWholeTreeAgain) {
  Signal<int> n(0);
  Headless h([=] { return p(std::to_string(n.get())); });
  n.set(5);
  EXPECT_EQ(h.markup(), "<p>5</p>");
  h.post(R"({"k":"ready","path":"/"})");
  EXPECT_EQ(h.markup(), "<p>5</p>");
}

}  // namespace

namespace {

async::Task<void> count_up(async::Receiver<int> rx, ui::Signal<int> seen) {
  while (auto v = co_await rx.recv()) seen.set(*v);
  co_return {};
}

struct TaskProps {
  std::shared_ptr<async::Receiver<int>> rx;
  ui::Signal<int> seen;
};
Element Listener(const TaskProps& p) {
  ui::use_effect([p] { ui::spawn(count_up(std::move(*p.rx), p.seen)); });
  return span(std::to_string(p.seen.get()));
}

TEST(Tasks, WriteBackOnTheUiThreadAndStopWhenTheirComponentLeaves) {
  auto [tx, rx] = async::channel<int>();
  auto rxp = std::make_shared<async::Receiver<int>>(std::move(rx));
  Signal<int> seen(0);
  Signal<bool> shown(true);
  Headless h([=] { return div(shown.get() ? ui::component(Listener, TaskProps{rxp, seen}) : ui::none()); });
  h.run_tasks();
  tx.send(4);
  h.run_tasks();
  EXPECT_EQ(h.markup(), "<div><span>4</span></div>");
  shown.set(false);
  h.run_tasks();
  // The task was abandoned with its component: its receiver is gone.
  EXPECT_FALSE(tx.send(5));
  EXPECT_EQ(seen.peek(), 4);
}

}  // namespace

#include "../src/page.h"

namespace {

TEST(Page, LoadsOnlyItsOwnScriptAndNothingFromOutside) {
  std::string doc = ui::page::document("a <b> & c");
  EXPECT_NE(doc.find("<title>a &lt;b&gt; &amp; c</title>"), std::string::npos);
  EXPECT_NE(doc.find("http-equiv=\"Content-Security-Policy\""), std::string::npos);
  std::string csp = ui::page::csp();
  for (const char* d : {"default-src 'none'", "script-src 'self'", "img-src data:", "connect-src 'none'",
                        "base-uri 'none'", "form-action 'none'"})
    EXPECT_NE(csp.find(d), std::string::npos) << d;
  EXPECT_NE(csp.find("img-src data: app:;"), std::string::npos) << "pictures come from the window's own files";
  EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
  // The background is there before any script runs; only a colour gets in.
  EXPECT_NE(ui::page::document("t", "#0B0B0D").find("<style>html{background:#0B0B0D}</style>"), std::string::npos);
  std::string hostile = ui::page::document("t", "red}</style><script>alert(1)</script>");
  EXPECT_EQ(hostile.find("<script>alert"), std::string::npos);
  EXPECT_NE(hostile.find("<style>html{background:redstylescriptalert(1)script}</style>"), std::string::npos);
  EXPECT_EQ(csp.find("http"), std::string::npos);
  // The script never parses page text as markup except in the trusted slots.
  std::string_view js = ui::page::script();
  size_t uses = 0;
  for (size_t p = js.find("innerHTML"); p != std::string_view::npos; p = js.find("innerHTML", p + 1)) ++uses;
  EXPECT_EQ(uses, 2u);
}

}  // namespace
