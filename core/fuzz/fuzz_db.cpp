// libFuzzer target: any bytes opened as the story database open and migrate
// or fail with an error, and every read of a migrated file gives rows or an
// error.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/db.h"

namespace fs = std::filesystem;

namespace {
fs::path dir;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dir = fs::temp_directory_path() / ("fuzz-db-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(dir, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path path = dir / "fablewick.db";
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  auto db = fw::Db::open(path);
  if (!db || !(*db)->migrate()) return 0;
  auto characters = (*db)->list_characters();
  if (!characters) return 0;
  for (const auto& c : *characters) {
    (void)(*db)->get_character(c.id);
    auto scenes = (*db)->list_scenes(c.id);
    if (!scenes) continue;
    for (const auto& s : *scenes) {
      (void)(*db)->list_messages(s.id);
      (void)(*db)->list_entries(s.id);
      (void)(*db)->first_entry(s.id);
      (void)(*db)->latest_entry(s.id);
    }
  }
  // Writes go through the same checks.
  if (auto c = (*db)->create_character("A", "core", "looks", "cfg"); c) {
    if (auto s = (*db)->create_scene(c->id, "S", ""); s) {
      if (auto m = (*db)->add_message(s->id, fw::Role::User, "hi"); m)
        (void)(*db)->add_entry(s->id, m->id, "act", "in", "p", "/i.png");
    }
    (void)(*db)->delete_character(c->id);
  }
  return 0;
}
