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
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "async/sync.h"
#include "async/task.h"
#include "core/catalog.h"
#include "core/chat_template.h"
#include "core/db.h"
#include "core/download.h"
#include "core/error.h"
#include "core/llm.h"
#include "core/models.h"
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

// What a running character or scene generation is doing.
struct GenProgress {
  // The chat model writes (the character sheet, the scene set-up).
  struct Writing {
    bool operator==(const Writing&) const = default;
  };
  // The render worker paints; fraction of denoising steps done, 0 to 1.
  struct Painting {
    float fraction = 0;
    bool operator==(const Painting&) const = default;
  };
  std::variant<Writing, Painting> stage;
  bool operator==(const GenProgress&) const = default;
};
using GenProgressSink = std::function<void(GenProgress)>;

// A stored character and, when its portrait failed, why ("{:#}").
struct CreatedCharacter {
  Character character;
  std::optional<std::string> portrait_error;
};

// What a turn shows while it runs. Each callback runs on the turn's task;
// any may be empty.
struct TurnEvents {
  // The player's message (id 0 and time 0 when it could not be stored).
  std::function<void(const StoredMessage&)> on_player_message;
  // Each piece of the reply, as soon as the model produces it.
  std::function<void(const std::string&)> on_piece;
  // The finished reply as stored (or unsaved); the composer is free from here.
  std::function<void(const StoredMessage&)> on_reply;
  // The backdrop's render fraction; none when no render is in progress.
  std::function<void(std::optional<float>)> on_render;
  // The turn's new backdrop.
  std::function<void(const Entry&)> on_entry;
};

// What one turn stored.
struct TurnResult {
  StoredMessage player;
  StoredMessage reply;
  std::optional<Entry> entry;
};

// The turn sends the model at most this many messages, the newest ones.
inline constexpr size_t kConversationWindow = 40;

class Backend {
 public:
  // Opens and migrates the story store; the registry loads itself on first use.
  static Result<std::shared_ptr<Backend>> create();
  // Same, with the database at an explicit path and other engine constants (tests).
  // Both remove the pictures no story row names (remove_unreferenced_pictures).
  static Result<std::shared_ptr<Backend>> create_at(const std::filesystem::path& db_path, Config config = {});

  const std::shared_ptr<Db>& db() const { return db_; }
  const Config& config() const { return *config_; }

  // ---- Chat-model cache (backend/llm_cache.cpp) -----------------------------
  // The chat model of configuration `config_id`, downloaded and loaded when
  // the cache does not hold it under the same storage key (the new model then
  // takes the place of the one cached before). Concurrent callers are served
  // one after another, so a model is fetched and loaded once. Unknown id:
  // unknown_config; on any failure the cache keeps what it held.
  async::Task<std::shared_ptr<Llm>> llm_for(std::string config_id);
  // Empties the cache, keeping the model's conversation caches as snapshots;
  // the model's memory goes when its last user lets go.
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

  // ---- Characters (backend/characters.cpp) ----------------------------------
  // Expands `brief` into a character sheet with configuration `config_id`'s
  // chat model, stores the character, then paints its portrait. A failed
  // portrait is not an error: the character is returned with the reason.
  // Progress: Writing, then Painting(0) and the render's fractions.
  async::Task<CreatedCharacter> create_character(std::string brief, std::string config_id, GenProgressSink progress);
  // Paints the character's portrait and stores its path.
  async::Task<void> generate_portrait(Character character, GenProgressSink progress);

  // ---- Scenes and turns (backend/scenes.cpp, backend/turn.cpp) --------------
  // Names and describes a new scene of the character from the player's
  // setting (fallbacks when the model fails), stores it and paints its
  // opening backdrop (a failed backdrop is logged; the scene stays).
  // Progress: Writing, then Painting(0) and the render's fractions.
  async::Task<Scene> create_scene(int64_t character_id, std::string setting, GenProgressSink progress);
  // Paints and stores the scene's opening backdrop; nothing when the scene
  // already has an entry or no longer exists.
  async::Task<std::optional<Entry>> generate_initial_entry(int64_t scene_id, RenderProgress progress);
  // The character's answer to the conversation, streamed piece by piece.
  // `options` name the conversation whose cache the model continues and
  // carry the player's stop (a stopped reply is the text written so far).
  async::Task<std::string> reply(Character character, std::vector<ChatTurn> conversation, Llm::OnPiece on_piece,
                                 Llm::ChatOptions options = {});
  // Paints the backdrop of a turn whose reply holds actions (text between
  // asterisks) and stores it as an entry; nothing when there are none.
  // Without `message_id` (the reply could not be stored) the picture gets a
  // name of its own, never the opening picture's.
  async::Task<std::optional<Entry>> advance_scene(Character character, int64_t scene_id,
                                                  std::optional<int64_t> message_id, std::string player_text,
                                                  std::string reply, RenderProgress progress);
  // One turn as the stage plays it: stores the player's text, streams the
  // reply to the last kConversationWindow messages of `history` and the new
  // one, stores it, then paints the turn's backdrop when the reply holds
  // actions. `history` is the stage's message list before this turn. Store
  // and generation failures do not end the turn (a failed reply becomes
  // "[error: {:#}]"); a failed backdrop is logged and leaves no entry. A
  // stop requested through `stop` ends the reply within one token; the text
  // written so far is the reply, stored and painted like any other.
  async::Task<TurnResult> play_turn(Character character, int64_t scene_id, std::vector<StoredMessage> history,
                                    std::string text, TurnEvents events, std::stop_token stop = {});

  // ---- Deletions (backend/deletions.cpp) ------------------------------------
  // Rows first, then files; file failures are ignored, a store failure is
  // returned (and removes no file).
  // The scene with its messages and entries, then the entries' pictures,
  // then its conversation caches (in memory and their snapshots).
  async::Task<void> delete_scene(int64_t scene_id);
  // The character with its scenes, then its picture folder and portrait,
  // then their conversation caches.
  async::Task<void> delete_character(int64_t character_id);
  // Every story row, then the pictures, the model weights, the configurations
  // and the settings file; reloads the (now empty) registry, drops every
  // conversation cache and snapshot and empties the chat-model cache. With
  // FABLEWICK_MODELS_DIR only the weight folders of the installed
  // configurations go; the user's other files there stay.
  async::Task<void> delete_all_data();
  // Removes the files in the characters' picture folders that no row names
  // (a portrait or an entry), and folders left empty: a run that ended
  // between painting a picture and storing its row, or between deleting
  // rows and their files, leaves them. Runs at start, before any render; a
  // store that cannot be read removes nothing. Returns how many files went.
  size_t remove_unreferenced_pictures();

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

  // Drops the conversation caches the scope covers, in memory and on disk.
  async::Task<void> forget_conversations(kv_snapshot::Scope scope);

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
// The last kConversationWindow messages (all when fewer), oldest first, as
// the chat model reads them.
std::vector<ChatTurn> conversation_window(const std::vector<StoredMessage>& messages);

}  // namespace fw
