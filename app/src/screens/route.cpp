/*
 * Converts between address paths and typed routes. parse_route tries the patterns in turn and
 * print_route writes the path back, so the two must change together. Components read the current
 * route through use_route and move with navigate, which prints the route and pushes it.
 */
#include "screens/route.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>

namespace fw {

namespace {
// A signed 64-bit decimal, the whole text (an optional leading '+').
std::optional<int64_t> parse_i64(const std::string& s) {
  std::string_view v = s;
  // from_chars takes a minus but no plus, so one plus is dropped: "+5" gives 5. "+-5" keeps its
  // plus and is refused.
  if (v.size() > 1 && v[0] == '+' && v[1] != '-') v.remove_prefix(1);
  int64_t out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // The end check refuses trailing text such as "12a", and a number beyond 64 bits fails through
  // ec.
  if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return std::nullopt;
  return out;
}

// parse_route refers to these by position, so reordering the table changes what it returns. The
// index must be 0 to 5.
const ui::PathPattern& pattern(int i) {
  static const ui::PathPattern p[] = {
      ui::PathPattern("/"),
      ui::PathPattern("/create"),
      ui::PathPattern("/settings"),
      ui::PathPattern("/character/:id"),
      ui::PathPattern("/character/:id/new-scene"),
      ui::PathPattern("/character/:id/scene/:scene_id"),
  };
  return p[i];
}
}  // namespace

// A path of the right shape with a bad id, such as /character/abc, falls through to PageNotFound.
Route parse_route(std::string_view path) {
  if (pattern(0).match(path)) return route::Home{};
  if (pattern(1).match(path)) return route::Create{};
  if (pattern(2).match(path)) return route::Settings{};
  if (auto m = pattern(3).match(path)) {
    if (auto id = parse_i64(*m->param("id"))) return route::Profile{*id};
  }
  if (auto m = pattern(4).match(path)) {
    if (auto id = parse_i64(*m->param("id"))) return route::NewScene{*id};
  }
  if (auto m = pattern(5).match(path)) {
    auto id = parse_i64(*m->param("id"));
    auto scene = parse_i64(*m->param("scene_id"));
    if (id && scene) return route::Chat{*id, *scene};
  }
  return route::PageNotFound{ui::split_path(path)};
}

std::string print_route(const Route& r) {
  struct Printer {
    std::string operator()(const route::Home&) const { return "/"; }
    std::string operator()(const route::Create&) const { return "/create"; }
    std::string operator()(const route::Settings&) const { return "/settings"; }
    std::string operator()(const route::Profile& p) const { return fmt::format("/character/{}", p.id); }
    std::string operator()(const route::NewScene& p) const { return fmt::format("/character/{}/new-scene", p.id); }
    std::string operator()(const route::Chat& p) const {
      return fmt::format("/character/{}/scene/{}", p.id, p.scene_id);
    }
    std::string operator()(const route::PageNotFound& p) const {
      // No segments gives an empty string, which navigate turns into "/".
      return p.segments.empty() ? std::string() : ui::join_path(p.segments);
    }
  };
  return std::visit(Printer{}, r);
}

Route use_route() { return parse_route(ui::use_location().get()); }

void navigate(const ui::Navigator& nav, const Route& r) {
  std::string path = print_route(r);
  nav.push(path.empty() ? "/" : path);
}

}  // namespace fw
