// The route table: every page of the window and its path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ui/ui.h"

namespace fw {

namespace route {
struct Home {
  bool operator==(const Home&) const = default;
};
struct Create {
  bool operator==(const Create&) const = default;
};
struct Settings {
  bool operator==(const Settings&) const = default;
};
struct Profile {
  int64_t id = 0;
  bool operator==(const Profile&) const = default;
};
struct NewScene {
  int64_t id = 0;
  bool operator==(const NewScene&) const = default;
};
struct Chat {
  int64_t id = 0;
  int64_t scene_id = 0;
  bool operator==(const Chat&) const = default;
};
struct PageNotFound {
  std::vector<std::string> segments;
  bool operator==(const PageNotFound&) const = default;
};
}  // namespace route

// In declaration order; the first that matches wins, PageNotFound takes the rest.
using Route = std::variant<route::Home, route::Create, route::Settings, route::Profile, route::NewScene, route::Chat,
                           route::PageNotFound>;

Route parse_route(std::string_view path);
// "/", "/create", "/settings", "/character/{id}", "/character/{id}/new-scene",
// "/character/{id}/scene/{scene_id}"; PageNotFound: each segment after "/"
// (percent-encoded where a path needs it).
std::string print_route(const Route& r);

// The current route; reading it subscribes.
Route use_route();
// Pushes `r` through the router.
void navigate(const ui::Navigator& nav, const Route& r);

// A router link to `r`.
template <class... A>
ui::Element route_link(const Route& r, A&&... args) {
  return ui::link(print_route(r), std::forward<A>(args)...);
}

}  // namespace fw
