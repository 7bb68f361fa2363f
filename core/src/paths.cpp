/*
 * Resolves where the program keeps its files and creates the directories involved. Two roots, data
 * and cache, come from XDG variables or HOME, and the other paths are built on top of them, except
 * that the models directory can be redirected by an environment variable. Functions returning a
 * directory make sure it exists first; those returning a file path create only its parent. Nothing
 * is remembered between calls, so each call reads the environment and touches the filesystem
 * again, and a failure travels up through TRY.
 */
#include "core/paths.h"

#include <fmt/format.h>
#include <fmt/std.h>

#include <cstdlib>
#include <system_error>

namespace fw::paths {

namespace {

// mkdir -p; an existing directory is success.
Result<void> ensure_dir(const fs::path& dir, const char* what) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    // create_directories reports an error when the path exists as a directory
    // only on some libstdc++ versions; double-check before failing.
    std::error_code ec2;
    if (fs::is_directory(dir, ec2)) return ok();
    return Error(ec.message()).context(fmt::format("creating {} {}", what, dir.string()));
  }
  return ok();
}

// A variable set to the empty string counts as unset, so callers need only a null check.
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

// An XDG base directory: $var when it holds an absolute path, else
// $HOME/fallback; empty when neither exists.
fs::path xdg_base(const char* var, const fs::path& fallback) {
  // A relative value is skipped, so XDG_DATA_HOME=data yields $HOME/.local/share and the result
  // does not depend on the working directory.
  if (const char* xdg = env(var); xdg && fs::path(xdg).is_absolute()) return xdg;
  if (const char* home = env("HOME")) return fs::path(home) / fallback;
  return {};
}

}  // namespace

Result<fs::path> data_dir() {
  const fs::path base = xdg_base("XDG_DATA_HOME", fs::path(".local") / "share");
  if (base.empty()) return Error("could not determine a home/app-data directory for this platform");
  fs::path dir = base / "fablewick";
  TRY(ensure_dir(dir, "data dir"));
  return dir;
}

Result<fs::path> cache_dir() {
  const fs::path base = xdg_base("XDG_CACHE_HOME", ".cache");
  if (base.empty()) return Error("could not determine a home/cache directory for this platform");
  fs::path dir = base / "fablewick";
  TRY(ensure_dir(dir, "cache dir"));
  return dir;
}

Result<fs::path> llm_snapshots_dir() {
  fs::path dir = TRY(cache_dir()) / "llm-sessions";
  TRY(ensure_dir(dir, "snapshot dir"));
  return dir;
}

Result<fs::path> llm_snapshot_dir(const std::string& key) {
  fs::path dir = TRY(llm_snapshots_dir()) / key;
  TRY(ensure_dir(dir, "snapshot dir"));
  return dir;
}

Result<fs::path> llm_layouts_dir() {
  fs::path dir = TRY(cache_dir()) / "llm-layouts";
  TRY(ensure_dir(dir, "layout dir"));
  return dir;
}

// The suffix has to stay the one prepared_layout::trim looks for; otherwise old layouts in this
// directory would not be counted or removed.
Result<fs::path> llm_layout_path(const std::string& key) { return TRY(llm_layouts_dir()) / (key + ".layout"); }

Result<fs::path> db_path() { return TRY(data_dir()) / "fablewick.db"; }
Result<fs::path> settings_path() { return TRY(data_dir()) / "settings.json"; }

Result<fs::path> configs_dir() {
  fs::path dir = TRY(data_dir()) / "configs";
  TRY(ensure_dir(dir, "configs dir"));
  return dir;
}

Result<fs::path> config_file_path(const std::string& id) { return TRY(configs_dir()) / (id + ".toml"); }

Result<fs::path> models_dir() {
  // The override applies only if it already names a directory. It is not created, and a wrong
  // value falls back silently to the data directory.
  if (const char* over = env("FABLEWICK_MODELS_DIR")) {
    std::error_code ec;
    if (fs::is_directory(over, ec)) return fs::path(over);
  }
  fs::path dir = TRY(data_dir()) / "models";
  TRY(ensure_dir(dir, "models dir"));
  return dir;
}

Result<fs::path> llm_model_dir(const std::string& key) {
  fs::path dir = TRY(models_dir()) / "llm" / key;
  TRY(ensure_dir(dir, "llm model dir"));
  return dir;
}

Result<fs::path> image_model_dir(const std::string& key) {
  fs::path dir = TRY(models_dir()) / "image" / key;
  TRY(ensure_dir(dir, "image model dir"));
  return dir;
}

Result<fs::path> scenes_dir(int64_t character_id) {
  fs::path dir = TRY(data_dir()) / "scenes" / std::to_string(character_id);
  TRY(ensure_dir(dir, "scenes dir"));
  return dir;
}

Result<fs::path> portrait_path(int64_t character_id) { return TRY(scenes_dir(character_id)) / "portrait.png"; }

Result<fs::path> entry_image_path(int64_t character_id, int64_t scene_id, std::optional<int64_t> message_id) {
  fs::path dir = TRY(scenes_dir(character_id));
  // Scene 7 with message 42 gives scene7_msg42.png; without a message it gives scene7_initial.png.
  if (message_id) return dir / fmt::format("scene{}_msg{}.png", scene_id, *message_id);
  return dir / fmt::format("scene{}_initial.png", scene_id);
}

// With no message id to use, the millisecond timestamp tells images of the same scene apart.
Result<fs::path> unsaved_turn_image_path(int64_t character_id, int64_t scene_id, int64_t unix_ms) {
  return TRY(scenes_dir(character_id)) / fmt::format("scene{}_at{}.png", scene_id, unix_ms);
}

}  // namespace fw::paths
