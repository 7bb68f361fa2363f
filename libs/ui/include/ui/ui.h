// The UI library in one include: signals, elements, components and hooks,
// the router, UI tasks. Hosts add ui/webview.h (the window) or
// ui/headless.h (tests and benchmarks).
//
//   using namespace ui::html;
//   struct GreetProps { std::string name; bool operator==(const GreetProps&) const = default; };
//
//   ui::Element Greet(const GreetProps& p) {
//     auto count = ui::use_state(0);                       // local state
//     auto nav = ui::use_navigator();                      // router
//     auto theme = ui::use_context<Theme>();               // shared context
//     return div(cls(theme.name),
//                p(fmt::format("Hello {} ({})", p.name, count.get())),   // escaped text
//                button(on_click([=] { count.update([](int& n) { ++n; }); }), "+1"),
//                button(on_click([=] { ui::spawn(save(count.peek())); }), "Save"),  // UI task
//                ui::link("/settings", "Settings"),
//                button(on_click([=] { nav.push("/"); }), "Home"));
//   }
//   ... ui::component(Greet, GreetProps{"Ada"}).with_key("ada") ...
//
// A component re-renders when a signal it read during its last render
// changes, or when its parent passes props that differ (props without
// operator== always count as different). The framework diffs the new tree
// against the last one and sends only the changes to the page.
#pragma once

#include "ui/component.h"
#include "ui/element.h"
#include "ui/resource.h"
#include "ui/router.h"
#include "ui/signal.h"
#include "ui/task.h"
