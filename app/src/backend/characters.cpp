// Character creation: the designer model writes the sheet, the store keeps
// the character, the render worker paints its portrait.
#include <fmt/format.h>

#include "backend/backend.h"
#include "backend/internal.h"
#include "core/character_gen.h"
#include "core/log.h"
#include "core/model_config.h"
#include "core/paths.h"
#include "core/scene_gen.h"

namespace fw {

using backend_internal::report;

async::Task<CreatedCharacter> Backend::create_character(std::string brief, std::string config_id,
                                                        GenProgressSink progress) {
  if (!model_config::llm_by_id(config_id)) co_return Error(fmt::format("unknown config id: {}", config_id));
  report(progress, {GenProgress::Writing{}});
  catalog::Prompts prompts = CO_TRY(prompts_of(config_id));

  CharacterDraft draft;
  {
    std::shared_ptr<Llm> llm = co_await async::unwrap(co_await llm_for(config_id));
    std::string answer =
        co_await async::unwrap(co_await llm->complete(prompts.character_designer, fmt::format("Brief: {}", brief)));
    draft = character_gen::parse_draft(answer, brief);
  }  // this operation's hold on the chat model ends here

  Character stored = CO_TRY(db_->create_character(draft.name, draft.core, draft.appearance, config_id));
  report(progress, {GenProgress::Painting{0.0f}});
  std::optional<std::string> portrait_error;
  auto painted = co_await generate_portrait(stored, progress);
  if (!painted) {
    portrait_error = fmt::format("{:#}", painted.error());
    log::app().warn("portrait generation failed: {}", *portrait_error);
  }

  auto reread = db_->get_character(stored.id);
  if (!reread) co_return std::move(reread).error();
  if (*reread) stored = std::move(**reread);
  co_return CreatedCharacter{std::move(stored), std::move(portrait_error)};
}

async::Task<void> Backend::generate_portrait(Character character, GenProgressSink progress) {
  catalog::ImageModelRef image = model_config::image_by_id(character.config_id);
  catalog::PromptsRef prompts = model_config::prompts_for(character.config_id);
  if (!image || !prompts) co_return unknown_config(character.config_id);
  std::string prompt =
      scene_gen::portrait_prompt(character.appearance, image->arch, prompts->portrait_prefix, prompts->portrait_suffix);
  std::filesystem::path path = CO_TRY(paths::portrait_path(character.id));

  co_await unload_llm();  // the worker gets the chat model's memory
  RenderProgress on_fraction = [progress](float f) { report(progress, {GenProgress::Painting{f}}); };
  auto rendered = co_await render_in_subprocess(character.config_id, std::move(prompt), path, {}, true,
                                                std::move(on_fraction));
  CO_TRY(std::move(rendered));
  CO_TRY(db_->set_portrait_path(character.id, path.string()));
  co_return {};
}

}  // namespace fw
