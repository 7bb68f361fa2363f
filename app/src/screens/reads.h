// The reads the screens show, each run off the UI thread in a task and
// handed to a resource (ui/resource.h). A failed read is an error, never an
// empty list; `reported` also puts it in the notice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "async/task.h"
#include "screens/store.h"

namespace fw {

// A scene with the picture of its first beat (none when it has none, or
// when that read failed: the scene still lists, with the icon).
struct SceneItem {
  Scene scene;
  std::optional<std::string> thumbnail;
  bool operator==(const SceneItem&) const = default;
};

async::Task<std::vector<SceneItem>> read_scene_items(BackendHandle backend, int64_t character_id);
async::Task<std::optional<Character>> read_character(BackendHandle backend, int64_t id);
async::Task<std::vector<Character>> read_characters(BackendHandle backend);
// Every installed configuration with the readiness of its weights (file probes).
async::Task<std::vector<ModelStatus>> read_statuses(BackendHandle backend);

// Passes `read` through; on failure the notice says "Couldn't read {what}: {:#}".
template <class T>
async::Task<T> reported(async::Task<T> read, Store store, const char* what) {
  auto r = co_await std::move(read);
  if (!r) store.notice.set(fmt::format("Couldn't read {}: {:#}", what, r.error()));
  co_return r;
}

// Replaces the shared character list with a fresh read; a failed read keeps
// the list and says so in the notice.
async::Task<void> refresh_characters(BackendHandle backend, Store store);

}  // namespace fw
