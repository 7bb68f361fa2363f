// The left column: characters newest first, the open character's scenes,
// and the deletions (each after a confirming click).
#include <fmt/format.h>

#include "core/log.h"
#include "screens/components/components.h"
#include "screens/reads.h"
#include "screens/route.h"
#include "screens/screens.h"

namespace fw {

using namespace ui::html;

namespace {

// The id of the character the page shows, and of its scene.
std::optional<int64_t> open_character(const Route& r) {
  // All three pages that belong to a character count, so its row stays selected and its scenes
  // stay listed while a scene is being created or played. Other pages give nullopt.
  if (auto* p = std::get_if<route::Profile>(&r)) return p->id;
  if (auto* n = std::get_if<route::NewScene>(&r)) return n->id;
  if (auto* c = std::get_if<route::Chat>(&r)) return c->id;
  return std::nullopt;
}
// Only a chat has a scene. Elsewhere the result is nullopt, which equals no id, so no scene row is
// marked as selected.
std::optional<int64_t> open_scene(const Route& r) {
  if (auto* c = std::get_if<route::Chat>(&r)) return c->scene_id;
  return std::nullopt;
}

// The trash button, or the check and cross while a deletion is confirmed.
ui::Element delete_controls(const ui::Signal<bool>& confirm, bool deleting, const char* class_, const char* title,
                            std::function<void()> confirmed) {
  // This is a plain function, not a component: confirm belongs to the calling row, and reading it
  // here makes that row render again when it changes.
  if (!confirm.get()) {
    return btn({.variant = Variant::Icon,
                .class_ = class_,
                .title = title,
                .icon = IconName::Trash,
                .onclick =
                    [confirm](ui::Event& e) {
                      // Keeps the click on the button from also being handled by elements around
                      // it.
                      e.stop_propagation();
                      confirm.set(true);
                    }});
  }
  return ui::fragment({btn({.variant = Variant::Icon,
                            .disabled = deleting,
                            .class_ = fmt::format("{} confirm", class_),
                            .title = "Confirm delete",
                            .icon = IconName::Check,
                            .onclick =
                                [confirmed = std::move(confirmed)](ui::Event& e) {
                                  e.stop_propagation();
                                  // confirm is left as it is; the deletion task closes it at the
                                  // end, so until then the check stays visible but disabled.
                                  confirmed();
                                }}),
                       btn({.variant = Variant::Icon,
                            .class_ = class_,
                            .title = "Cancel",
                            .icon = IconName::Close,
                            .onclick =
                                [confirm](ui::Event& e) {
                                  e.stop_propagation();
                                  // Only hides the two buttons. A deletion that is already running
                                  // goes on, and the caller's check of deleting stops a second one
                                  // from being started meanwhile.
                                  confirm.set(false);
                                }})});
}

struct SceneRowProps {
  SceneItem item;
  bool selected = false;
  bool operator==(const SceneRowProps&) const = default;
};

// Takes everything by value, because the coroutine may outlive the row that spawned it. The
// scene's copy still supplies character_id for the navigation after the scene itself is gone.
// deleting must already be set by the caller; it is cleared here on success and failure alike.
async::Task<void> delete_scene_task(BackendHandle backend, Scene scene, bool shown, Store store, ui::Navigator nav,
                                    ui::Signal<bool> deleting, ui::Signal<bool> confirm) {
  auto removed = co_await backend->delete_scene(scene.id);
  if (!removed) {
    log::app().warn("delete scene failed: {:#}", removed.error());
    store.notice.set(fmt::format("Couldn't delete the scene: {:#}", removed.error()));
  }
  // Leaves the scene's chat page for the character's profile before the bump below has the scene
  // lists read again.
  if (shown) navigate(nav, route::Profile{scene.character_id});
  // Also done after a failure, so the list shows what the backend still holds.
  bump(store.scene_revision);
  deleting.set(false);
  confirm.set(false);
  co_return {};
}

ui::Element SceneRow(const SceneRowProps& p) {
  Store store = use_store();
  BackendHandle backend = use_backend();
  ui::Navigator nav = ui::use_navigator();
  auto confirm = ui::use_state(false);
  auto deleting = ui::use_state(false);
  // Only a reference into the props, but the handlers below capture it by copy, so each has its
  // own Scene and doesn't depend on the props staying alive.
  const Scene& scene = p.item.scene;
  bool selected = p.selected;
  return div(cls(selected ? "scene-row selected" : "scene-row"),
             button(cls("scene-row-main"), attr("title", scene.name),
                    on_click([store, nav, scene] {
                      // Opening a scene hides the sidebar to make way for the chat; choosing a
                      // character leaves it open, so that a scene can be picked next.
                      store.sidebar_open.set(false);
                      navigate(nav, route::Chat{scene.character_id, scene.id});
                    }),
                    p.item.thumbnail ? portrait(p.item.thumbnail, "scene-thumb") : icon(IconName::Image, 14),
                    span(display_name(scene.name, "Untitled scene"))),
             delete_controls(confirm, deleting.get(), "scene-del", "Delete scene", [=] {
               // Reads the flag at the moment of the click, since the disabled state of the button
               // dates from the last render. Setting it before the spawn closes the gap for a
               // quick second click.
               if (deleting.peek()) return;
               deleting.set(true);
               ui::spawn(delete_scene_task(backend, scene, selected, store, nav, deleting, confirm));
             }));
}

struct SceneListProps {
  int64_t character_id = 0;
  bool operator==(const SceneListProps&) const = default;
};

ui::Element SceneList(const SceneListProps& p) {
  Store store = use_store();
  BackendHandle backend = use_backend();
  ui::Navigator nav = ui::use_navigator();
  Route r = use_route();
  // Either half of the key starts a new read: another character, or a bump of scene_revision.
  // Deleting a scene of character 7 turns (7, 3) into (7, 4).
  auto items = ui::use_resource(std::pair(p.character_id, store.scene_revision.get()), [=](auto key) {
    return reported(read_scene_items(backend, key.first), store, "the scenes");
  });
  std::vector<ui::Element> rows;
  if (items.get().ok()) {
    for (const auto& item : items.get().value()) {
      // Compares an optional with an id: it is true only when a chat is open and shows exactly
      // this scene.
      bool selected = open_scene(r) == item.scene.id;
      rows.push_back(ui::component(SceneRow, SceneRowProps{item, selected}).with_key(std::to_string(item.scene.id)));
    }
  } else if (items.get().ready()) {
    // Reached only when the read has finished and failed. While it is still running neither rows
    // nor an error appear, just the "New scene" button.
    rows.push_back(ui::html::p(cls("error small scene-error"), "Couldn't read the scenes."));
  }
  return div(cls("scene-list"), std::move(rows),
             button(cls("scene-row new"), on_click([nav, id = p.character_id] { navigate(nav, route::NewScene{id}); }),
                    icon(IconName::Feather, 14), span("New scene")));
}

struct CharacterRowProps {
  Character character;
  bool selected = false;
  bool operator==(const CharacterRowProps&) const = default;
};

// Follows the same course as deleting a scene, but characters have no revision counter: their list
// lives in the store, so it is refreshed there directly. The row's flags are cleared last,
// whatever the outcome.
async::Task<void> delete_character_task(BackendHandle backend, int64_t id, bool shown, Store store,
                                        ui::Navigator nav, ui::Signal<bool> deleting, ui::Signal<bool> confirm) {
  auto removed = co_await backend->delete_character(id);
  if (!removed) {
    log::app().warn("delete failed: {:#}", removed.error());
    store.notice.set(fmt::format("Couldn't delete the character: {:#}", removed.error()));
  }
  // Awaited before leaving the page, so the refresh of the list has ended by the time the home
  // page is asked for. Its result is dropped and does not change the steps below.
  auto refreshed = co_await refresh_characters(backend, store);
  (void)refreshed;
  // The home page needs no character id, unlike the profile, new-scene and chat pages, one of
  // which was open.
  if (shown) navigate(nav, route::Home{});
  deleting.set(false);
  confirm.set(false);
  co_return {};
}

ui::Element CharacterRow(const CharacterRowProps& p) {
  Store store = use_store();
  BackendHandle backend = use_backend();
  ui::Navigator nav = ui::use_navigator();
  auto confirm = ui::use_state(false);
  auto deleting = ui::use_state(false);
  const Character& c = p.character;
  bool selected = p.selected;
  // Copied out so that the handlers capture just the number, not the whole Character.
  int64_t id = c.id;
  // A fragment, because the scene list stands beside the row rather than inside it. It exists only
  // for the selected character, so scenes are read for one character at a time and its state goes
  // away when another is opened.
  return ui::fragment(
      {div(cls(selected ? "char-row selected" : "char-row"),
           button(cls("char-row-main"), attr("title", c.name), on_click([nav, id] { navigate(nav, route::Profile{id}); }),
                  portrait(c.portrait_path, "thumb"), span(cls("char-name"), display_name(c.name, "Unnamed"))),
           delete_controls(confirm, deleting.get(), "char-del", "Delete character", [=] {
             if (deleting.peek()) return;
             deleting.set(true);
             ui::spawn(delete_character_task(backend, id, selected, store, nav, deleting, confirm));
           })),
       selected ? ui::component(SceneList, SceneListProps{id}) : ui::none()});
}

}  // namespace

ui::Element Sidebar() {
  Store store = use_store();
  ui::Navigator nav = ui::use_navigator();
  // Reading the route subscribes the sidebar, so each navigation works out the selected character
  // afresh.
  std::optional<int64_t> open = open_character(use_route());
  std::vector<ui::Element> rows;
  for (const Character& c : store.characters.get()) {
    // Rows follow the order of the store's list; nothing is sorted here. The key ties a row's
    // confirm and deleting states to its character, so they don't slip to a neighbour when the
    // list changes.
    rows.push_back(ui::component(CharacterRow, CharacterRowProps{c, open == c.id}).with_key(std::to_string(c.id)));
  }
  return aside(cls("sidebar"),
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

}  // namespace fw
