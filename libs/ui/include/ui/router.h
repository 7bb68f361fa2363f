// The router: the current path as a signal, navigation, links and path
// patterns.
//
//   static const ui::PathPattern kItem("/album/:id/photo/:photo_id");
//   if (auto m = kItem.match(path)) { m->param("id") ... }
//   auto nav = ui::use_navigator();  nav.push("/settings");
//   ui::link("/", "Go home")         // <a href="/">Go home</a>, navigates on click
//
// The location lives in the page's history: the window mirrors pushes into
// the address and reports back/forward, so the page's own back works.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/element.h"
#include "ui/signal.h"

namespace ui {

// Splits a path into its segments: "/a/b%20c" gives {"a", "b c"}.
// Empty segments (doubled or trailing slashes) are dropped; %XX is decoded.
std::vector<std::string> split_path(std::string_view path);
// Joins segments back: each preceded by "/", characters outside
// [A-Za-z0-9-._~!$&'()*+,;=:@] percent-encoded; no segments gives "/".
std::string join_path(const std::vector<std::string>& segments);

struct PathMatch {
  std::vector<std::pair<std::string, std::string>> params;
  std::vector<std::string> rest;  // what a ":..name" segment took
  const std::string* param(std::string_view name) const;
};

// "/", "/create", "/album/:id", "/:..segments". Static segments match
// exactly, ":name" takes one segment, a final ":..name" takes all that remain.
// Without a rest segment, segments left over do not match.
class PathPattern {
 public:
  explicit PathPattern(std::string_view pattern);
  std::optional<PathMatch> match(std::string_view path) const;

 private:
  struct Seg {
    enum Kind { Static, Param, Rest } kind;
    std::string text;
  };
  std::vector<Seg> segs_;
};

namespace detail {
struct RouterState;
}

// Programmatic navigation; a cheap handle that tasks may keep.
class Navigator {
 public:
  Navigator() = default;
  explicit Navigator(std::weak_ptr<detail::RouterState> s) : s_(std::move(s)) {}
  // Goes to `path` and adds it to the history.
  void push(const std::string& path) const;

 private:
  std::weak_ptr<detail::RouterState> s_;
};

// The current path; reading it subscribes.
Signal<std::string> use_location();
Navigator use_navigator();

// An <a href=path> whose click navigates inside the app.
template <class... A>
Element link(std::string path, A&&... args);

namespace detail {
Listener link_listener(std::string path);
}

template <class... A>
Element link(std::string path, A&&... args) {
  auto l = detail::link_listener(path);
  return h("a", attr("href", std::move(path)), std::move(l), std::forward<A>(args)...);
}

}  // namespace ui
