// Opens a new scene with a character: the person describes where it opens,
// the story engine names it, describes it, stores it and paints its backdrop.
#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"
#include "screens/components/components.h"
#include "screens/reads.h"
#include "screens/route.h"
#include "screens/screens.h"

namespace fw {

using namespace ui::html;

namespace {

// Runs one scene creation from the click to the new page. The caller has already set `progress`,
// which locks the form, so this task has to clear it on success and on failure alike.
async::Task<void> create_scene_task(BackendHandle backend, int64_t character_id, std::string setting, Store store,
                                    ui::Navigator nav, ui::Signal<std::string> typed,
                                    ui::Signal<std::optional<GenProgress>> progress,
                                    ui::Signal<std::optional<std::string>> error) {
  GenProgressSink sink = [progress](GenProgress p) { progress.set(std::move(p)); };
  auto scene = co_await backend->create_scene(character_id, std::move(setting), std::move(sink));
  // Cleared before the result is looked at, so that a failed attempt gives the buttons back.
  progress.set(std::nullopt);
  if (!scene) {
    log::app().warn("create_scene failed: {:#}", scene.error());
    // The typed text stays in place on this path, so the person can press the button again without
    // writing the setting anew.
    error.set(fmt::format("{:#}", scene.error()));
    co_return {};
  }
  typed.set(std::string());
  // ProfilePanel reads its scenes under a key that holds this revision, so the bump makes its list
  // include the new scene.
  bump(store.scene_revision);
  navigate(nav, route::Chat{character_id, scene->id});
  store.sidebar_open.set(false);
  co_return {};
}

}  // namespace

ui::Element NewScenePanel(const NewScenePanelProps& props) {
  Store store = use_store();
  BackendHandle backend = use_backend();
  ui::Navigator nav = ui::use_navigator();
  auto setting = ui::use_state(std::string());
  auto progress = ui::use_state<std::optional<GenProgress>>(std::nullopt);
  auto error = ui::use_state<std::optional<std::string>>(std::nullopt);
  // Keyed by the character's id, so another id reads again. The handles are captured by value
  // because the read may finish after this call has returned.
  auto character = ui::use_resource(props.id, [=](int64_t id) {
    return reported(read_character(backend, id), store, "the character");
  });
  const auto& c = character.get();
  if (!c.ready()) return div(cls("picker"));
  if (!c.ok()) return div(cls("welcome"), p(cls("error"), "Couldn't read this character."));
  // The read worked but found no such character, which is a different case from the failed read
  // above.
  if (!c.value()) return div(cls("welcome"), p("Character not found."));
  const std::string& name = c.value()->name;
  int64_t id = props.id;

  // `progress` doubles as the running flag: any value, even one without a fraction, means a
  // creation is under way.
  bool running = progress.get().has_value();
  // Trimmed first, so a brief of spaces and line breaks alone keeps the button disabled.
  bool empty = text::trim(setting.get()).empty();
  return div(
      cls("picker"), h2(fmt::format("New scene with {}", name)),
      p(cls("muted"), fmt::format("Each scene is its own conversation in its own setting. Describe where this one "
                                  "opens; the backdrop then shifts as {} acts.",
                                  name)),
      div(cls("scene-new"),
          textarea(cls("brief"),
                   placeholder("Describe the opening scene, e.g. a rain-slicked rooftop at midnight, neon glow below"),
                   value(setting.get()), on_input([setting](ui::Event& e) { setting.set(e.value); })),
          div(cls("scene-new-actions"),
              btn({.variant = Variant::Primary,
                   .disabled = empty || running,
                   .icon = IconName::Feather,
                   .onclick =
                       [=](ui::Event&) {
                         // Takes its own trimmed copy of the text as it is at the click, not as it
                         // was when the button was drawn.
                         std::string text(text::trim(setting.peek()));
                         if (text.empty() || progress.peek()) return;
                         error.set(std::nullopt);
                         // Set before the task is spawned, so a second click returns at the check
                         // above even if the task has not begun to run.
                         progress.set(GenProgress{GenProgress::Writing{}});
                         ui::spawn(create_scene_task(backend, id, text, store, nav, setting, progress, error));
                       },
                   .children = running ? "Generating…" : "Start scene"}),
              running ? ui::none()
                      : btn({.variant = Variant::Ghost,
                             .class_ = "small",
                             .onclick = [nav, id](ui::Event&) { navigate(nav, route::Profile{id}); },
                             .children = "Cancel"})),
          gen_progress(progress.get(), false, "Setting the scene…", "Painting the backdrop…"),
          error.get() ? p(cls("error"), fmt::format("The scene could not be created: {}", *error.get())) : ui::none()));
}

}  // namespace fw
