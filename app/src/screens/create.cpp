// The form that turns a short brief into a character.
#include <fmt/format.h>

#include "core/text.h"
#include "screens/components/components.h"
#include "screens/reads.h"
#include "screens/route.h"
#include "screens/screens.h"

namespace fw {

using namespace ui::html;

namespace {

// Runs one generation from click to result. The strings come by value because the task outlives
// the click handler that starts it; the signals are how it reports back to the form.
async::Task<void> create_character_task(BackendHandle backend, std::string brief, std::string config_id, Store store,
                                        ui::Navigator nav, ui::Signal<std::optional<GenProgress>> progress,
                                        ui::Signal<std::optional<std::string>> error, ui::Signal<bool> generating) {
  // Set before the backend is called, so the form shows the writing text without waiting for a
  // first report.
  progress.set(GenProgress{GenProgress::Writing{}});
  GenProgressSink sink = [progress](GenProgress p) { progress.set(std::move(p)); };
  auto created = co_await backend->create_character(std::move(brief), std::move(config_id), std::move(sink));
  if (created) {
    // Awaited before navigating, so the shared list has been read again by the time the profile
    // opens. A failed refresh puts up its own notice and does not hold back the navigation.
    auto refreshed = co_await refresh_characters(backend, store);
    (void)refreshed;
    // Nothing is awaited after this point. Leaving the form can end the tasks its button started,
    // so a step that suspends here might never resume.
    navigate(nav, route::Profile{created->character.id});
    // The character exists even when its portrait failed, so this goes to the notice, which
    // outlasts the form, and not to the form's error line.
    if (created->portrait_error) {
      store.notice.set(
          fmt::format("Character created, but the portrait couldn't be generated: {}", *created->portrait_error));
    }
  } else {
    error.set(fmt::format("{:#}", created.error()));
  }
  // Success and failure both end here. gen_progress draws its block while either progress or
  // generating is set, so both have to be cleared for it to disappear.
  progress.set(std::nullopt);
  generating.set(false);
  co_return {};
}

}  // namespace

// Holds the form's state and starts the generation task. The configuration in use is worked out
// afresh on each render from the installed list and the person's pick, and the generating flag
// both disables the controls and guards the click.
ui::Element Create() {
  Store store = use_store();
  BackendHandle backend = use_backend();
  ui::Navigator nav = ui::use_navigator();
  auto brief = ui::use_state(std::string());
  auto generating = ui::use_state(false);
  auto progress = ui::use_state<std::optional<GenProgress>>(std::nullopt);
  auto error = ui::use_state<std::optional<std::string>>(std::nullopt);
  auto chosen = ui::use_state(std::string());  // the person's pick; empty: the first configuration
  // Keyed on the revision, so the list is read again when the revision changes.
  auto configs = ui::use_resource(store.config_revision.get(),
                                  [=](uint32_t) { return reported(read_statuses(backend), store, "the configurations"); });

  // Stays empty while the read is pending or has failed; then nothing is selected and a click does
  // nothing.
  std::vector<ModelStatus> installed;
  if (configs.get().ok()) installed = configs.get().value();
  // The pick while it is installed, else the first configuration.
  std::string selected;
  // With a and b installed and b picked, b is used. If b is removed, a takes over, but the pick is
  // kept, so b is selected again should it come back.
  for (const auto& c : installed) {
    if (c.id == chosen.get()) selected = c.id;
  }
  if (selected.empty() && !installed.empty()) selected = installed.front().id;
  // Points into installed, so it is good for this render only and that vector must not change
  // after the loop.
  const ModelStatus* selected_status = nullptr;
  for (const auto& c : installed) {
    if (c.id == selected) selected_status = &c;
  }

  std::vector<ui::Element> options;
  for (const auto& c : installed) options.push_back(option(attr("value", c.id), c.name).with_key(c.id));

  bool busy = generating.get();
  return div(
      cls("create"), h2("Create a character"),
      p(cls("muted"), "Describe them in a sentence or two. The model fills in the rest and paints a portrait."),
      textarea(cls("brief"), placeholder("e.g. a sardonic deep-space salvager with a soft spot for strays"),
               value(brief.get()), on_input([brief](ui::Event& e) { brief.set(e.value); })),
      label(cls("field-label"), "Configuration"),
      select(cls("config-select"), value(selected), disabled(busy),
             on_change([chosen](ui::Event& e) { chosen.set(e.value); }), std::move(options)),
      p(cls("muted small"), "This character will always use the selected configuration's chat and image models."),
      // Model files not here yet are fetched before the first word, without a bar of their own.
      selected_status && !selected_status->downloaded && !selected_status->needs_manual_conversion
          ? p(cls("muted small hint"),
              "Its models are not downloaded yet; they are fetched first, which can take a while. Settings shows "
              "that download with its progress.")
          : ui::none(),
      btn({.variant = Variant::Primary,
           .disabled = busy,
           .onclick =
               [=](ui::Event&) {
                 std::string text(text::trim(brief.peek()));
                 // The generating flag is read at click time, which stops a second click that
                 // arrives before the disabled button has been drawn.
                 if (text.empty() || selected.empty() || generating.peek()) return;
                 // Set before the spawn, so the guard above is closed by the time the task exists.
                 generating.set(true);
                 error.set(std::nullopt);
                 ui::spawn(create_character_task(backend, text, selected, store, nav, progress, error, generating));
               },
           .children = busy ? "Generating…" : "Generate character"}),
      gen_progress(progress.get(), busy, "Writing the character…", "Painting the portrait…"),
      error.get() ? p(cls("error"), *error.get()) : ui::none());
}

}  // namespace fw
