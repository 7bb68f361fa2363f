// Small helpers the story flows share.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include "async/blocking.h"
#include "backend/backend.h"
#include "backend/internal.h"
#include "core/memory.h"
#include "core/model_config.h"
#include "window.h"

namespace fw {

Error unknown_config(const std::string& config_id) {
  if (config_id.empty()) return Error("This character has no model configuration, recreate it and pick one.");
  return Error(fmt::format("Configuration `{}` is not available, import it, or recreate this character.", config_id));
}

Result<catalog::Prompts> prompts_of(const std::string& config_id) {
  auto prompts = model_config::prompts_for(config_id);
  if (!prompts) return unknown_config(config_id);
  return *prompts;
}

Result<ImageArch> image_arch_of(const std::string& config_id) {
  auto image = model_config::image_by_id(config_id);
  if (!image) return unknown_config(config_id);
  return image->arch;
}

namespace {
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  size_t start = 0;
  for (size_t at; (at = text.find(from, start)) != std::string::npos; start = at + from.size()) {
    out.append(text, start, at - start);
    out.append(to);
  }
  out.append(text, start);
  text = std::move(out);
}
}  // namespace

std::string build_system_prompt(const std::string& chat_system, const Character& character) {
  std::string out = chat_system;
  replace_all(out, "{core}", character.core);
  replace_all(out, "{name}", character.name);
  replace_all(out, "{appearance}", character.appearance);
  return out;
}

namespace backend_internal {
async::Task<void> log_rss_off_thread(std::string label) {
  auto job = [label = std::move(label)] { log_rss(label); };
  auto done = co_await async::spawn_blocking(std::move(job));
  (void)done;  // a reading that failed is simply not logged
  co_return {};
}

std::chrono::milliseconds automation_piece_pause() {
  const char* automation = std::getenv(kAutomationEnv);
  const char* file = std::getenv(kPiecePauseEnv);
  if (!automation || std::string_view(automation) != "1" || !file) return {};
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  unsigned ms = 0;
  std::from_chars(line.data(), line.data() + line.size(), ms);
  return std::chrono::milliseconds(std::min(ms, 1000u));
}

}  // namespace backend_internal

}  // namespace fw
