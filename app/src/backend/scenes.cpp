// Scenes: opening one (name, description, opening backdrop), the character's
// replies, and the backdrops of turns with actions.
#include <fmt/format.h>

#include <chrono>

#include "backend/backend.h"
#include "backend/internal.h"
#include "core/log.h"
#include "core/model_config.h"
#include "core/paths.h"
#include "core/scene_gen.h"
#include "core/text.h"

namespace fw {

using backend_internal::log_rss_off_thread;
using backend_internal::report;

namespace {

// A picture whose row could not be stored (its scene was deleted while it was
// painted, say) would be an orphan that nothing ever deletes.
Error drop_picture(const std::filesystem::path& path, Error why) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  return why;
}

// Milliseconds since the Unix epoch; advance_scene puts them in the picture name of a turn that
// has no message id.
int64_t unix_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Name and description are settled first, then the row is stored, then the opening backdrop is
// painted. An error before the row is stored leaves no scene behind; a failed backdrop is only
// logged, and the scene is returned without one.
async::Task<Scene> Backend::create_scene(int64_t character_id, std::string setting, GenProgressSink progress) {
  size_t count = CO_TRY(db_->list_scenes(character_id)).size();
  std::optional<Character> character = CO_TRY(db_->get_character(character_id));
  if (!character) co_return Error(fmt::format("character {} not found", character_id));
  report(progress, {GenProgress::Writing{}});

  catalog::Prompts prompts = CO_TRY(prompts_of(character->config_id));
  const std::string trimmed(text::trim(setting));
  std::string name;
  std::string description;
  {
    // The inner block drops this shared_ptr before generate_initial_entry unloads the chat model.
    // Held any longer, it would keep the model's memory in use while the worker paints.
    std::shared_ptr<Llm> llm = co_await async::unwrap(co_await llm_for(character->config_id));
    if (!trimmed.empty()) {
      // A failed completion is no error here: the name stays empty and the fallback below the
      // block supplies one.
      auto named = co_await llm->complete(prompts.scene_namer, fmt::format("Brief: {}", trimmed));
      if (named) name = scene_gen::clean_scene_name(*named);
      auto described = co_await llm->complete(prompts.scene_tagger, fmt::format("Setting: {}", trimmed));
      std::optional<std::string> line;
      if (described) line = scene_gen::clean_tag_line(*described);
      // Without a usable tag line the trimmed setting itself becomes the description. A blank
      // setting skips both completions and leaves the description empty.
      description = line ? *line : trimmed;
    }
  }  // this operation's hold on the chat model ends here
  // The count was read before this scene's row existed, so a character with two scenes gets number
  // 3 here.
  if (name.empty()) name = scene_gen::scene_name(setting, count + 1);

  // The row has to come before the painting, because both the picture's path and its entry need
  // the scene's id.
  Scene scene = CO_TRY(db_->create_scene(character_id, name, description));
  report(progress, {GenProgress::Painting{0.0f}});
  RenderProgress on_fraction = [progress](float f) { report(progress, {GenProgress::Painting{f}}); };
  auto opened = co_await generate_initial_entry(scene.id, std::move(on_fraction));
  if (!opened) log::app().warn("initial backdrop render failed: {:#}", opened.error());
  co_return scene;
}

// Gives the new entry, or nullopt when there is nothing to paint: the scene already has an entry,
// or the scene or its character no longer exists. Failed lookups, an unknown configuration and a
// failed render are errors.
async::Task<std::optional<Entry>> Backend::generate_initial_entry(int64_t scene_id, RenderProgress progress) {
  // Keeps a second call from painting another opening backdrop over a scene that has begun.
  if (CO_TRY(db_->latest_entry(scene_id))) co_return std::optional<Entry>();
  std::optional<Scene> scene = CO_TRY(db_->get_scene(scene_id));
  if (!scene) co_return std::optional<Entry>();
  std::optional<Character> character = CO_TRY(db_->get_character(scene->character_id));
  if (!character) co_return std::optional<Entry>();

  catalog::ImageModelRef image = model_config::image_by_id(character->config_id);
  if (!image) co_return unknown_config(character->config_id);
  catalog::Prompts prompts = CO_TRY(prompts_of(character->config_id));
  std::string prompt =
      scene_gen::initial_scene_prompt(character->appearance, scene->prompt, image->arch, prompts.scene_prefix);
  std::filesystem::path path = CO_TRY(paths::entry_image_path(character->id, scene->id, std::nullopt));

  co_await unload_llm();  // the worker gets the chat model's memory
  auto rendered = co_await render_in_subprocess(character->config_id, prompt, path, {}, false, std::move(progress));
  CO_TRY(std::move(rendered));
  // Stored only after the render succeeded, so that the row points at a finished picture. No
  // message, reply or player text belongs to an opening backdrop, hence the nullopt and the two
  // empty strings.
  auto entry = db_->add_entry(scene->id, std::nullopt, "", "", prompt, path.string());
  if (!entry) co_return drop_picture(path, std::move(entry).error());
  co_return std::optional<Entry>(std::move(entry).value());
}

// Streams the answer piece by piece through on_piece and also returns it whole. The result is
// handed on unchecked, so a failed generation is logged like a finished one and its error reaches
// play_turn.
async::Task<std::string> Backend::reply(Character character, std::vector<ChatTurn> conversation,
                                        Llm::OnPiece on_piece, Llm::ChatOptions options) {
  catalog::Prompts prompts = CO_TRY(prompts_of(character.config_id));
  std::string system = build_system_prompt(prompts.chat_system, character);
  auto got = co_await llm_for(character.config_id);
  // This hold lasts until the task ends. play_turn awaits the reply to its end before it calls
  // advance_scene, which unloads the model.
  std::shared_ptr<Llm> llm = CO_TRY(std::move(got));
  auto generated = co_await llm->stream_chat(std::move(system), std::move(conversation), std::move(on_piece),
                                             std::move(options));
  co_await log_rss_off_thread("reply:done");
  co_return generated;
}

// Paints the backdrop of one turn from the actions found in the reply. Without actions it gives
// nullopt before it touches the database or a model.
async::Task<std::optional<Entry>> Backend::advance_scene(Character character, int64_t scene_id,
                                                         std::optional<int64_t> message_id, std::string player_text,
                                                         std::string reply, RenderProgress progress) {
  const std::string actions(text::trim(scene_gen::extract_actions(reply)));
  if (actions.empty()) co_return std::optional<Entry>();
  co_await log_rss_off_thread("advance:start");

  std::optional<Scene> scene = CO_TRY(db_->get_scene(scene_id));
  const std::string description = scene ? scene->prompt : std::string();
  catalog::ImageModelRef image = model_config::image_by_id(character.config_id);
  catalog::PromptsRef prompts = model_config::prompts_for(character.config_id);
  if (!image || !prompts) co_return unknown_config(character.config_id);

  // The raw actions are the fallback: they stay when the chat model cannot be loaded, when tagging
  // fails and when it yields nothing. A missing tagger therefore costs prompt quality, not the
  // picture.
  std::string action = actions;
  {
    auto llm = co_await llm_for(character.config_id);
    if (llm) {
      auto tagged = co_await scene_gen::tag_action(std::move(llm).value(), prompts->action_tagger, player_text, reply);
      if (tagged && *tagged) action = **tagged;
    }
  }  // this operation's hold on the chat model ends here
  std::string prompt =
      scene_gen::action_scene_prompt(character.appearance, action, description, image->arch, prompts->scene_prefix);
  // A turn whose reply could not be stored has no message id to name its picture after, so the
  // current time takes its place.
  auto named = message_id ? paths::entry_image_path(character.id, scene_id, message_id)
                          : paths::unsaved_turn_image_path(character.id, scene_id, unix_millis());
  std::filesystem::path path = CO_TRY(std::move(named));

  co_await unload_llm();  // the worker gets the chat model's memory
  auto rendered = co_await render_in_subprocess(character.config_id, prompt, path, {}, false, std::move(progress));
  CO_TRY(std::move(rendered));
  co_await log_rss_off_thread("advance:after-render");
  auto entry =
      db_->add_entry(scene_id, message_id, scene_gen::strip_actions(reply), player_text, prompt, path.string());
  // The picture is already on disk at this point; a refused row must take the file with it.
  if (!entry) co_return drop_picture(path, std::move(entry).error());
  co_return std::optional<Entry>(std::move(entry).value());
}

}  // namespace fw
