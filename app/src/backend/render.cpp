// Renders: one worker process per picture, one worker at a time.
#include <fmt/format.h>
#include <sys/stat.h>

#include "backend/backend.h"
#include "base/utf8.h"
#include "core/model_config.h"
#include "render_subprocess.h"

namespace fw {

namespace {
// The longest prefix of `text` of at most `max` bytes that ends on a
// character boundary.
std::string cut_utf8(std::string text, size_t max) {
  text.resize(base::utf8_floor(text, max));
  return text;
}
}  // namespace

async::Task<void> Backend::render_in_subprocess(std::string config_id, std::string prompt, std::filesystem::path out,
                                                std::vector<std::filesystem::path> baselines, bool portrait,
                                                RenderProgress progress) {
  catalog::ImageModelRef image = model_config::image_by_id(config_id);
  if (!image) co_return unknown_config(config_id);
  render_subprocess::RenderRequest request;
  request.model_id = config_id;
  request.steps = image->default_steps;
  request.guidance = image->guidance_scale;
  request.prompt = cut_utf8(std::move(prompt), kMaxRenderPrompt);
  request.out = out.string();
  for (const auto& b : baselines) request.baselines.push_back(b.string());
  request.portrait = portrait;

  // Held until the worker is gone and its picture checked.
  auto guard = co_await render_lock_.lock();
  auto rendered = co_await render_subprocess::spawn_render(std::move(request), std::move(progress), render_worker_);
  CO_TRY(std::move(rendered));
  struct stat meta;
  if (::stat(out.c_str(), &meta) != 0) co_return Error(fmt::format("render subprocess did not write {}", out.string()));
  co_return {};
}

}  // namespace fw
