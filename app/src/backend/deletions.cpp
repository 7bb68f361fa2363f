// Deleting scenes, characters and everything. Rows go first: a deletion cut
// short (a crash) then leaves at most pictures no row names, which the next
// start removes, never a row whose pictures are gone. Files that cannot be
// removed are left.
#include <fmt/format.h>

#include <set>

#include "async/blocking.h"
#include "backend/backend.h"
#include "core/log.h"
#include "core/model_config.h"
#include "core/paths.h"

namespace fw {

namespace fs = std::filesystem;

namespace {

// Removes a picture named by the store only when it lies in the picture
// folders: a row that another tool changed must not delete the user's files.
void remove_picture(const std::string& path) {
  if (path.empty()) return;
  auto data = paths::data_dir();
  if (!data) return;
  std::error_code ec;
  fs::path root = fs::weakly_canonical(*data / "scenes", ec);
  if (ec) return;
  fs::path file(path);
  fs::path dir = fs::weakly_canonical(file.parent_path(), ec);
  if (ec || !file.has_filename()) return;
  auto [r, d] = std::mismatch(root.begin(), root.end(), dir.begin(), dir.end());
  if (r != root.end()) return;
  fs::remove(dir / file.filename(), ec);
}

// The pictures, the weights we downloaded, the configurations and the
// settings file; failures are ignored.
void remove_files_of_all_data() {
  std::error_code ec;
  auto data = paths::data_dir();
  if (data) fs::remove_all(*data / "scenes", ec);
  if (auto models = paths::models_dir()) {
    if (data && *models == *data / "models") {
      fs::remove_all(*models, ec);
    } else {
      // A folder the user named: only the weight folders our keys name are ours.
      for (const auto& meta : model_config::configs()) {
        if (auto llm = model_config::llm_by_id(meta.id)) fs::remove_all(*models / "llm" / llm->storage_key(), ec);
        if (auto image = model_config::image_by_id(meta.id))
          fs::remove_all(*models / "image" / image->storage_key(), ec);
      }
      fs::remove(*models / "llm", ec);  // only when empty
      fs::remove(*models / "image", ec);
    }
  }
  if (auto configs = paths::configs_dir()) fs::remove_all(*configs, ec);
  if (auto layouts = paths::llm_layouts_dir()) fs::remove_all(*layouts, ec);
  if (auto settings = paths::settings_path()) fs::remove(*settings, ec);
}

// A picture as "{character folder}/{file}": rows keep absolute paths, and a
// data folder that was moved (a new XDG_DATA_HOME) must not lose its files.
std::string picture_key(const fs::path& p) {
  const fs::path n = p.lexically_normal();
  return (n.parent_path().filename() / n.filename()).string();
}

// Every picture the store names, or none when it cannot be read.
std::optional<std::set<std::string>> named_pictures(Db& db) {
  std::set<std::string> named;
  auto name = [&](const std::optional<std::string>& p) {
    if (p && !p->empty()) named.insert(picture_key(*p));
  };
  auto characters = db.list_characters();
  if (!characters) return std::nullopt;
  for (const auto& c : *characters) {
    name(c.portrait_path);
    name(c.scene_path);
    auto scenes = db.list_scenes(c.id);
    if (!scenes) return std::nullopt;
    for (const auto& s : *scenes) {
      auto entries = db.list_entries(s.id);
      if (!entries) return std::nullopt;
      for (const auto& e : *entries) name(e.image_path);
    }
  }
  return named;
}

}  // namespace

size_t Backend::remove_unreferenced_pictures() {
  auto data = paths::data_dir();
  if (!data) return 0;
  std::error_code ec;
  if (!fs::is_directory(*data / "scenes", ec)) return 0;
  auto named = named_pictures(*db_);
  if (!named) return 0;
  size_t removed = 0;
  for (const auto& folder : fs::directory_iterator(*data / "scenes", ec)) {
    if (!folder.is_directory(ec) || folder.is_symlink(ec)) continue;
    std::vector<fs::path> unnamed;
    for (const auto& file : fs::directory_iterator(folder.path(), ec))
      if (!file.is_directory(ec) && !named->count(picture_key(file.path())))
        unnamed.push_back(file.path());
    for (const auto& file : unnamed) removed += fs::remove(file, ec);
    fs::remove(folder.path(), ec);  // only when empty
  }
  if (removed) log::app().info("removed {} picture files that no story row names", removed);
  return removed;
}

// The rows and the pictures go without a wait between them: a render that
// finishes meanwhile either stored its entry before (and its picture is
// listed) or finds its scene gone (and removes its picture itself).
async::Task<void> Backend::delete_scene(int64_t scene_id) {
  auto entries = db_->list_entries(scene_id);
  CO_TRY(db_->delete_scene(scene_id));
  if (entries)
    for (const auto& e : *entries) remove_picture(e.image_path);
  co_await forget_conversations(kv_snapshot::Scope::scene(scene_id));
  co_return {};
}

async::Task<void> Backend::delete_character(int64_t character_id) {
  auto character = db_->get_character(character_id);
  CO_TRY(db_->delete_character(character_id));
  if (auto dir = paths::scenes_dir(character_id)) {
    std::error_code ec;
    fs::remove_all(*dir, ec);
  }
  if (character && *character && (*character)->portrait_path) remove_picture(*(*character)->portrait_path);
  co_await forget_conversations(kv_snapshot::Scope::character(character_id));
  co_return {};
}

async::Task<void> Backend::delete_all_data() {
  CO_TRY(db_->delete_all());

  // Weight folders can hold many gigabytes: removed on the blocking pool.
  auto remove = [] { remove_files_of_all_data(); };
  auto removed = co_await async::spawn_blocking(std::move(remove));
  (void)removed;  // file failures are ignored

  model_config::reload();
  co_await forget_conversations(kv_snapshot::Scope::all());
  {
    auto cache = co_await async::unwrap(co_await llm_.lock());
    cache->reset();
  }
  co_return {};
}

}  // namespace fw
