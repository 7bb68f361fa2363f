// The one service object through which every screen reaches the story store,
// the configurations, the chat model and the render worker. Screens hold it
// through a shared pointer and call it from their UI tasks; every operation
// that waits (a model load, a generation, a render) is an async::Task, so the
// window never blocks. Dropping a task abandons the operation at its next
// wait: a render worker is then killed and reaped, a generation stops.
//
// Two asynchronous locks, never held together: the chat-model cache (at most
// one loaded Llm) and the render lock (at most one render worker). Every flow
// unloads the chat model before it asks for the render lock.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/sync.h"
#include "async/task.h"
#include "core/catalog.h"
#include "core/db.h"
#include "core/download.h"
#include "core/error.h"
#include "core/llm.h"
#include "core/model_enums.h"
#include "core/remote_catalog.h"
#include "core/settings.h"

namespace fw {

// ---- Model downloads (backend/downloads.cpp) --------------------------------
// One installed configuration as the settings screen lists it.
struct ModelStatus {
  std::string id;
  std::string name;
  std::string author;
  std::string description;
  // Both models are installed and every file they need is present.
  bool downloaded = false;
  // The image weights must be placed by hand (a convert_required source, or a
  // FLUX source without "transformer_repo").
  bool needs_manual_conversion = false;
  bool operator==(const ModelStatus&) const = default;
};
// ---- end of model downloads ---------------------------------------------------

// Render progress: the fraction of denoising steps done, 0 to 1.
using RenderProgress = std::function<void(float)>;

class Backend {
 public:
  // Opens and migrates the story store; the registry loads itself on first use.
  static Result<std::shared_ptr<Backend>> create();
  // Same, with the database at an explicit path and other engine constants (tests).
  static Result<std::shared_ptr<Backend>> create_at(const std::filesystem::path& db_path, Config config = {});

  const std::shared_ptr<Db>& db() const { return db_; }
  const Config& config() const { return *config_; }

  // ---- Chat-model cache (backend/llm_cache.cpp) -----------------------------
  // The chat model of configuration `config_id`, downloaded and loaded when
  // the cache does not hold it under the same storage key (a different one
  // is dropped from the cache first). Concurrent callers are served one after
  // another, so a model is fetched and loaded once. Unknown id: unknown_config.
  async::Task<std::shared_ptr<Llm>> llm_for(std::string config_id);
  // Empties the cache; the model's memory goes when its last user lets go.
  async::Task<void> unload_llm();
  // The storage key of the cached model, if any (for tests and diagnostics).
  async::Task<std::optional<std::string>> cached_llm_key();

  // ---- Renders (backend/render.cpp) -----------------------------------------
  // Paints one picture in a render worker with configuration `config_id`'s
  // image model, holding the render lock while the worker lives. Succeeds
  // only when `out` exists afterwards ("render subprocess did not write {}").
  // Prompts longer than kMaxRenderPrompt bytes are cut (no text encoder
  // reads that far, and the command line could not carry them).
  async::Task<void> render_in_subprocess(std::string config_id, std::string prompt, std::filesystem::path out,
                                         std::vector<std::filesystem::path> baselines, bool portrait,
                                         RenderProgress progress);
  static constexpr size_t kMaxRenderPrompt = 64 * 1024;
  // Starts `exe` as the render worker instead of this executable (tests).
  void set_render_worker(std::filesystem::path exe) { render_worker_ = std::move(exe); }

  // ---- Deletions (backend/deletions.cpp) ------------------------------------
  // The scene's entry pictures, then the scene with its messages and entries.
  // File failures are ignored; a store failure is returned.
  Result<void> delete_scene(int64_t scene_id);
  // The character's picture folder and portrait, then the character with its
  // scenes. File failures are ignored; a store failure is returned.
  Result<void> delete_character(int64_t character_id);
  // Every story row, then the pictures, the model weights, the configurations
  // and the settings file; reloads the (now empty) registry and empties the
  // chat-model cache. With FABLEWICK_MODELS_DIR only the weight folders of the
  // installed configurations go; the user's other files there stay.
  async::Task<void> delete_all_data();

  // ---- Model configurations (backend/configs.cpp) ---------------------------
  // The published configurations of the public catalogue, sorted by name.
  async::Task<std::vector<remote_catalog::RemoteConfig>> list_remote_configs() const;
  // Fetches one published configuration file and installs it.
  async::Task<catalog::ConfigMeta> import_remote_config(std::string download_url) const;
  // Uninstalls a configuration with the weights only it used, and lets go of
  // the cached chat model when no remaining configuration shares it.
  async::Task<void> remove_config(std::string id);
  // Empties the chat-model cache when it holds the model of `storage_key`.
  async::Task<void> release_cached_llm(std::string storage_key);
  // ---- end of model configurations ------------------------------------------

  // ---- Model downloads (backend/downloads.cpp) ------------------------------
  // Makes the chat model, then the image model of configuration `id` ready
  // (download::ensure_llm_model, ensure_image_model). Unknown id:
  // "unknown config id: {id}"; other errors come back unchanged. `progress`
  // must outlive the task.
  async::Task<void> download_config(std::string id, download::Progress& progress) const;
  // A ModelStatus per installed configuration, in registry order. Synchronous
  // file probes, cheap enough to run on every config_revision change.
  std::vector<ModelStatus> configs() const;
  // ---- end of model downloads -----------------------------------------------

 private:
  Backend() = default;

  struct CachedLlm {
    std::string storage_key;
    std::shared_ptr<Llm> llm;
  };

  std::shared_ptr<Db> db_;
  std::shared_ptr<const Config> config_;
  async::Locked<std::optional<CachedLlm>> llm_;
  async::Mutex render_lock_;
  std::optional<std::filesystem::path> render_worker_;
};

// Opens the database at `path`, applies the connection settings and migrates.
Result<std::shared_ptr<Db>> open_story_db(const std::filesystem::path& path);

// ---- Helpers the story flows share (backend/helpers.cpp) ----------------------
// The prompt texts of configuration `config_id`, or unknown_config.
Result<catalog::Prompts> prompts_of(const std::string& config_id);
// The image architecture of configuration `config_id`, or unknown_config.
Result<ImageArch> image_arch_of(const std::string& config_id);
// The error for a configuration that is not installed: an empty id (a
// character from before configurations) asks to recreate the character.
Error unknown_config(const std::string& config_id);
// Fills "{core}", then "{name}", then "{appearance}" (every occurrence, each
// pass over the result of the previous one).
std::string build_system_prompt(const std::string& chat_system, const Character& character);

}  // namespace fw
