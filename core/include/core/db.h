// The story store: one SQLite connection behind a lock. Every operation is one
// short statement (delete_all one batch); callers on async tasks call them directly.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/models.h"

struct sqlite3;

namespace fw {

class Db {
 public:
  // Written into the file ("PRAGMA user_version") by the migration. A newer
  // version that changes the schema raises it, so that this one refuses its
  // files instead of writing into a layout it does not know.
  static constexpr int64_t kSchemaVersion = 1;

  // Opens (creating when missing) with the connection settings: busy timeout,
  // foreign keys on, WAL journal. Does not migrate.
  static Result<std::shared_ptr<Db>> open(const std::filesystem::path& path);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Brings the file to the current schema in place, in one transaction: on
  // failure the file is as it was. Safe to run on every start. Refuses a file
  // of a newer schema version, or whose tables have another shape.
  Result<void> migrate();

  Result<std::vector<Character>> list_characters();
  Result<std::optional<Character>> get_character(int64_t id);
  Result<Character> create_character(const std::string& name, const std::string& core, const std::string& appearance,
                                     const std::string& config_id);
  Result<void> set_portrait_path(int64_t character_id, const std::string& path);
  Result<void> delete_character(int64_t id);

  Result<std::vector<Scene>> list_scenes(int64_t character_id);
  Result<std::optional<Scene>> get_scene(int64_t id);
  Result<Scene> create_scene(int64_t character_id, const std::string& name, const std::string& prompt);
  Result<void> delete_scene(int64_t id);

  Result<std::vector<StoredMessage>> list_messages(int64_t scene_id);
  Result<StoredMessage> add_message(int64_t scene_id, Role role, const std::string& content);

  Result<std::vector<Entry>> list_entries(int64_t scene_id);
  Result<std::optional<Entry>> first_entry(int64_t scene_id);
  Result<std::optional<Entry>> latest_entry(int64_t scene_id);
  Result<Entry> add_entry(int64_t scene_id, std::optional<int64_t> message_id, const std::string& action,
                          const std::string& user_input, const std::string& prompt, const std::string& image_path);

  Result<void> delete_all();

  // Runs raw SQL (one or more statements); for tests and fixtures.
  Result<void> exec(const std::string& sql);

 private:
  explicit Db(sqlite3* conn) : conn_(conn) {}
  Result<void> exec_locked(const char* sql);
  Result<void> migrate_locked();
  // The file's schema version; an error when it is newer than kSchemaVersion.
  Result<int64_t> schema_version_locked();
  Result<bool> has_column_locked(const char* table, const char* column);

  std::mutex mu_;
  sqlite3* conn_;
};

// Seconds since the epoch, 0 when the clock reads earlier.
int64_t unix_now();

}  // namespace fw
