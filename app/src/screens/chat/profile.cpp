// A character's profile: portrait, appearance, persona and its scenes.
#include <fmt/format.h>

#include "screens/chat/chat.h"
#include "screens/components/components.h"
#include "screens/reads.h"
#include "screens/route.h"
#include "screens/screens.h"

namespace fw {

using namespace ui::html;

namespace {

// Shared by the profile page and the sheet over the stage, so a change here shows in both.
ui::Element meta(const Character& c) {
  return div(cls("profile-meta"), h2(display_name(c.name, "Unnamed")), h4("Appearance"), p(c.appearance),
             h4("Persona"), p(cls("muted"), c.core));
}

// What one read of the page yields. An empty `character` means that the id is unknown, and
// `scenes` is then empty too.
struct ProfileData {
  std::optional<Character> character;
  std::vector<SceneItem> scenes;
};

// Reads the character first and its scenes second. There are three outcomes: an error, a success
// without a character, and a success with both parts.
async::Task<ProfileData> read_profile(BackendHandle backend, int64_t id) {
  auto character = co_await read_character(backend, id);
  if (!character) co_return std::move(character).error();
  ProfileData data{std::move(*character), {}};
  // An unknown id is no error: the panel turns it into "Character not found.", and the scene list
  // is not read.
  if (!data.character) co_return data;
  auto scenes = co_await read_scene_items(backend, id);
  // Failing to list the scenes fails the whole read; otherwise the page would claim "No scenes
  // yet" for a character that may have some.
  if (!scenes) co_return std::move(scenes).error();
  data.scenes = std::move(*scenes);
  co_return data;
}

}  // namespace

ui::Element ProfilePanel(const ProfilePanelProps& props) {
  Store store = use_store();
  BackendHandle backend = use_backend();
  ui::Navigator nav = ui::use_navigator();
  // The revision is in the key only to force a new read when it changes, as after
  // create_scene_task; the read itself uses just the id.
  auto data = ui::use_resource(std::pair(props.id, store.scene_revision.get()), [=](auto key) {
    return reported(read_profile(backend, key.first), store, "the character");
  });
  const auto& d = data.get();
  if (!d.ready()) return div(cls("profile-page"));  // a moment: the store is being read
  if (!d.ok()) return div(cls("welcome"), p(cls("error"), "Couldn't read this character."));
  if (!d.value().character) return div(cls("welcome"), p("Character not found."));
  const Character& c = *d.value().character;
  // Copied out so that the click handlers hold a number and not a reference into the resource's
  // data, which a later read can replace.
  int64_t id = c.id;

  ui::Element scenes;
  if (d.value().scenes.empty()) {
    scenes = p(cls("muted"), fmt::format("No scenes yet. Start one to begin chatting with {}.", c.name));
  } else {
    std::vector<ui::Element> cards;
    for (const auto& item : d.value().scenes) {
      const Scene& s = item.scene;
      // The scene's id as key ties each card to its scene when a new read adds or reorders
      // entries.
      cards.push_back(button(cls("scene-card"), key(std::to_string(s.id)), attr("title", s.name),
                             on_click([store, nav, id, sid = s.id] {
                               store.sidebar_open.set(false);
                               navigate(nav, route::Chat{id, sid});
                             }),
                             item.thumbnail ? portrait(item.thumbnail, "scene-card-thumb") : icon(IconName::Image, 18),
                             span(display_name(s.name, "Untitled scene"))));
    }
    scenes = div(cls("scene-grid"), std::move(cards));
  }
  return div(cls("profile-page"),
             div(cls("profile-hero"), portrait(c.portrait_path, "portrait-full"), meta(c)),
             div(cls("profile-scenes"),
                 div(cls("profile-scenes-head"), h3("Scenes"),
                     btn({.variant = Variant::Primary,
                          .class_ = "small",
                          .icon = IconName::Feather,
                          .onclick = [nav, id](ui::Event&) { navigate(nav, route::NewScene{id}); },
                          .children = "New scene"})),
                 std::move(scenes)));
}

// Closes in two ways, by the button or by a click on the overlay around the sheet. The sheet stops
// its own clicks from rising to the overlay; without that, a click on the text would close it.
ui::Element ProfileModal(const ProfileModalProps& p) {
  // A copy of the signal still shares the caller's value, so setting it here is what takes the
  // sheet off the screen in VnTopBar.
  auto open = p.open;
  return div(cls("modal-overlay"), on_click([open] { open.set(false); }),
             div(cls("profile-sheet"), attr("role", "dialog"), attr("aria-label", p.character.name),
                 on_click([](ui::Event& e) { e.stop_propagation(); }),
                 btn({.variant = Variant::Ghost,
                      .class_ = "sheet-close",
                      .icon = IconName::Close,
                      .onclick = [open](ui::Event&) { open.set(false); },
                      .children = "Close"}),
                 portrait(p.character.portrait_path, "portrait-full"), meta(p.character)));
}

}  // namespace fw
