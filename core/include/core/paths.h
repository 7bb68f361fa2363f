// Every file location the application owns. Directories are created on demand
// here, so no caller ever creates one itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"

namespace fw::paths {

namespace fs = std::filesystem;

Result<fs::path> data_dir();
Result<fs::path> db_path();
Result<fs::path> settings_path();
Result<fs::path> configs_dir();
Result<fs::path> config_file_path(const std::string& id);
// FABLEWICK_MODELS_DIR when it names an existing directory (never created), else data_dir/models.
Result<fs::path> models_dir();
Result<fs::path> llm_model_dir(const std::string& key);
Result<fs::path> image_model_dir(const std::string& key);
Result<fs::path> scenes_dir(int64_t character_id);
Result<fs::path> portrait_path(int64_t character_id);
Result<fs::path> entry_image_path(int64_t character_id, int64_t scene_id, std::optional<int64_t> message_id);
// The picture of a turn whose reply could not be stored, named by the time of
// the turn ("scene{}_at{unix ms}.png"), so that it never replaces the opening one.
Result<fs::path> unsaved_turn_image_path(int64_t character_id, int64_t scene_id, int64_t unix_ms);

// Files that can be rebuilt, under the XDG cache home ($XDG_CACHE_HOME when
// absolute, else ~/.cache) / "fablewick".
Result<fs::path> cache_dir();
// Conversation cache snapshots of the chat models (see kv_snapshot.h): one
// directory per model storage key under llm_snapshots_dir.
Result<fs::path> llm_snapshots_dir();
Result<fs::path> llm_snapshot_dir(const std::string& key);
// Prepared weight layouts of the chat models (see prepared_layout.h): one
// file per model storage key, "{key}.layout", in llm_layouts_dir.
Result<fs::path> llm_layouts_dir();
Result<fs::path> llm_layout_path(const std::string& key);

}  // namespace fw::paths
