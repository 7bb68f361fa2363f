// Stand-ins for the screens that arrive with their own pieces of work
// (sidebar, character screens, new-scene panel, scene stage, settings).
// Each one is deleted from here when its real module lands.
#include <fmt/format.h>

#include "screens/components/components.h"
#include "screens/route.h"
#include "screens/screens.h"
#include "screens/store.h"

namespace fw {

using namespace ui::html;

// Draws the shared character list from the store, so a list replaced by refresh_characters shows
// up here without a read of its own. Rows and buttons only navigate or change the store.
ui::Element Sidebar() {
  Store store = use_store();
  ui::Navigator nav = ui::use_navigator();
  std::vector<ui::Element> rows;
  for (const Character& c : store.characters.get()) {
    // Keyed by id, so a row stays tied to its character when the list changes order.
    rows.push_back(div(cls("char-row"), key(std::to_string(c.id)),
                       div(cls("char-row-main"), on_click([nav, id = c.id] { navigate(nav, route::Profile{id}); }),
                           portrait(c.portrait_path, "thumb"), span(cls("char-name"), c.name))));
  }
  return aside(
      cls("sidebar"),
      div(cls("sidebar-head"),
          div(cls("sidebar-title"), h1("fablewick"),
              btn({.variant = Variant::Icon,
                   .title = "Hide characters",
                   .icon = IconName::ChevronLeft,
                   .onclick = [store](ui::Event&) { store.sidebar_open.set(false); }})),
          div(cls("sidebar-actions"),
              btn({.variant = Variant::Ghost,
                   .icon = IconName::Feather,
                   .onclick = [nav](ui::Event&) { navigate(nav, route::Create{}); },
                   .children = "New character"}),
              btn({.variant = Variant::Ghost,
                   .icon = IconName::Sliders,
                   .onclick = [nav](ui::Event&) { navigate(nav, route::Settings{}); },
                   .children = "Settings"}))),
      div(cls("char-list"), rows.empty() ? p(cls("muted empty"), "No characters yet.") : ui::none(),
          std::move(rows)));
}

ui::Element Create() { return div(cls("create"), h2("Create a character")); }

ui::Element SettingsPanel() { return div(cls("settings"), h2("Model configurations")); }

ui::Element ProfilePanel(const ProfilePanelProps& p) {
  auto c = use_backend()->db()->get_character(p.id);
  // The result has two layers: the read may fail, or it may succeed and find no character. Both
  // show the same text. The parameter p hides the paragraph function, hence the full ui::html::p.
  if (!c || !*c) return div(cls("welcome"), ui::html::p("Character not found."));
  return div(cls("profile-page"), div(cls("profile-meta"), h2((*c)->name)));
}

ui::Element NewScenePanel(const NewScenePanelProps& p) {
  auto c = use_backend()->db()->get_character(p.id);
  // When the read fails or finds no character, the name is left empty and the heading still shows.
  return div(cls("picker"), h2(fmt::format("New scene with {}", c && *c ? (*c)->name : std::string())));
}

// Ignores its props, so every scene gets this same text.
ui::Element ChatPanel(const ChatPanelProps&) { return div(cls("welcome"), p("Scene not found.")); }

}  // namespace fw
