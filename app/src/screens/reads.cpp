/*
 * Wraps the backend's blocking reads in tasks: each read is packed into a lambda that owns what it
 * needs and is handed to off_thread. The screens await the results, and refresh_characters goes
 * one step further by writing its result into the shared store.
 */
#include "screens/reads.h"

#include "screens/tasks.h"

namespace fw {

async::Task<std::vector<SceneItem>> read_scene_items(BackendHandle backend, int64_t character_id) {
  // Captures the database handle and the id by value, since it runs on another thread.
  auto read = [db = backend->db(), character_id]() -> Result<std::vector<SceneItem>> {
    auto scenes = db->list_scenes(character_id);
    if (!scenes) return std::move(scenes).error();
    std::vector<SceneItem> items;
    items.reserve(scenes->size());
    for (auto& s : *scenes) {
      auto first = db->first_entry(s.id);
      std::optional<std::string> thumb;
      if (first && *first) thumb = (*first)->image_path;
      // The scene is moved away here, so its id has to be used before this line.
      items.push_back({std::move(s), std::move(thumb)});
    }
    return items;
  };
  co_return co_await off_thread(std::move(read));
}

async::Task<std::optional<Character>> read_character(BackendHandle backend, int64_t id) {
  auto read = [db = backend->db(), id] { return db->get_character(id); };
  co_return co_await off_thread(std::move(read));
}

async::Task<std::vector<Character>> read_characters(BackendHandle backend) {
  auto read = [db = backend->db()] { return db->list_characters(); };
  co_return co_await off_thread(std::move(read));
}

async::Task<std::vector<ModelStatus>> read_statuses(BackendHandle backend) {
  // configs() reports no error of its own; the wrapping gives off_thread a Result as in the other
  // reads.
  auto read = [backend] { return Result<std::vector<ModelStatus>>(backend->configs()); };
  co_return co_await off_thread(std::move(read));
}

async::Task<void> refresh_characters(BackendHandle backend, Store store) {
  auto characters = co_await read_characters(backend);
  if (characters) {
    store.characters.set(std::move(*characters));
  } else {
    store.notice.set(fmt::format("Couldn't read the characters: {:#}", characters.error()));
  }
  co_return {};
}

}  // namespace fw
