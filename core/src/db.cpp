#include "core/db.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>

namespace fw {

namespace {

Error sqlite_error(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error(msg ? msg : sqlite3_errstr(rc));
}

// A prepared statement that finalizes itself.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : db_(db) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Result<void> prepared() const {
    if (rc_ != SQLITE_OK) return sqlite_error(db_, rc_);
    return ok();
  }
  void bind(int i, int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
  void bind(int i, const std::string& v) { sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); }
  void bind(int i, std::optional<int64_t> v) {
    if (v) bind(i, *v);
    else sqlite3_bind_null(stmt_, i);
  }
  // SQLITE_ROW -> true, SQLITE_DONE -> false.
  Result<bool> step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return sqlite_error(db_, rc);
  }

  // Values are taken only in the storage class their column holds in files
  // this program writes: SQLite would quietly read 'abc' as 0 or a number as
  // text, and a row of another program would pass for a different one.
  Result<int64_t> int_col(int i) const {
    if (sqlite3_column_type(stmt_, i) != SQLITE_INTEGER) return type_error(i);
    return static_cast<int64_t>(sqlite3_column_int64(stmt_, i));
  }
  Result<std::optional<int64_t>> opt_int_col(int i) const {
    if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::optional<int64_t>();
    return std::optional<int64_t>(TRY(int_col(i)));
  }
  Result<std::string> text_col(int i) const {
    if (sqlite3_column_type(stmt_, i) != SQLITE_TEXT) return type_error(i);
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, i))) : std::string();
  }
  Result<std::optional<std::string>> opt_text_col(int i) const {
    if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::optional<std::string>();
    return std::optional<std::string>(TRY(text_col(i)));
  }

 private:
  Error type_error(int i) const {
    static constexpr const char* kTypes[] = {"?", "Integer", "Real", "Text", "Blob", "Null"};
    const int type = sqlite3_column_type(stmt_, i);
    const char* name = sqlite3_column_name(stmt_, i);
    return Error(fmt::format("Invalid column type {} at index: {}, name: {}", kTypes[type >= 1 && type <= 5 ? type : 0],
                             i, name ? name : "?"));
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_;
};

constexpr const char* kCharacterCols =
    "SELECT id, name, core, appearance, portrait_path, scene_path, created_at, config_id FROM characters";
constexpr const char* kEntryCols =
    "SELECT id, scene_id, message_id, action, user_input, prompt, image_path, created_at FROM entries";

Result<Character> read_character(const Stmt& s) {
  Character c;
  c.id = TRY(s.int_col(0));
  c.name = TRY(s.text_col(1));
  c.core = TRY(s.text_col(2));
  c.appearance = TRY(s.text_col(3));
  c.portrait_path = TRY(s.opt_text_col(4));
  c.scene_path = TRY(s.opt_text_col(5));
  c.created_at = TRY(s.int_col(6));
  c.config_id = TRY(s.text_col(7));
  return c;
}

Result<Scene> read_scene(const Stmt& s) {
  Scene sc;
  sc.id = TRY(s.int_col(0));
  sc.character_id = TRY(s.int_col(1));
  sc.name = TRY(s.text_col(2));
  sc.prompt = TRY(s.text_col(3));
  sc.created_at = TRY(s.int_col(4));
  return sc;
}

Result<StoredMessage> read_message(const Stmt& s) {
  StoredMessage m;
  m.id = TRY(s.int_col(0));
  m.scene_id = TRY(s.int_col(1));
  m.role = role_from_text(TRY(s.text_col(2)));
  m.content = TRY(s.text_col(3));
  m.created_at = TRY(s.int_col(4));
  return m;
}

Result<Entry> read_entry(const Stmt& s) {
  Entry e;
  e.id = TRY(s.int_col(0));
  e.scene_id = TRY(s.int_col(1));
  e.message_id = TRY(s.opt_int_col(2));
  e.action = TRY(s.text_col(3));
  e.user_input = TRY(s.text_col(4));
  e.prompt = TRY(s.text_col(5));
  e.image_path = TRY(s.text_col(6));
  e.created_at = TRY(s.int_col(7));
  return e;
}

// Runs a query and maps every row; the first row that fails to convert fails the whole list.
template <class T, class Bind, class Read>
Result<std::vector<T>> query_all(sqlite3* db, const char* sql, Bind bind, Read read) {
  Stmt s(db, sql);
  TRY(s.prepared());
  bind(s);
  std::vector<T> out;
  while (TRY(s.step())) out.push_back(TRY(read(s)));
  return out;
}

template <class T, class Bind, class Read>
Result<std::optional<T>> query_one(sqlite3* db, const char* sql, Bind bind, Read read) {
  Stmt s(db, sql);
  TRY(s.prepared());
  bind(s);
  if (!TRY(s.step())) return std::optional<T>();
  return std::optional<T>(TRY(read(s)));
}

template <class Bind>
Result<void> execute(sqlite3* db, const char* sql, Bind bind) {
  Stmt s(db, sql);
  TRY(s.prepared());
  bind(s);
  TRY(s.step());
  return ok();
}

// Tables and indexes of the current schema, minus `messages` (handled separately).
constexpr const char* kBaseSchema = R"sql(
CREATE TABLE IF NOT EXISTS characters (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  core TEXT NOT NULL,
  appearance TEXT NOT NULL,
  portrait_path TEXT,
  scene_path TEXT,
  created_at INTEGER NOT NULL,
  config_id TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS scenes (
  id INTEGER PRIMARY KEY,
  character_id INTEGER NOT NULL REFERENCES characters(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  prompt TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_scenes_character ON scenes(character_id);
CREATE TABLE IF NOT EXISTS entries (
  id INTEGER PRIMARY KEY,
  scene_id INTEGER NOT NULL REFERENCES scenes(id) ON DELETE CASCADE,
  message_id INTEGER REFERENCES messages(id) ON DELETE SET NULL,
  action TEXT NOT NULL,
  user_input TEXT NOT NULL DEFAULT '',
  prompt TEXT NOT NULL,
  image_path TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_entries_scene ON entries(scene_id);
DROP TABLE IF EXISTS chats;
DROP TABLE IF EXISTS facts;
)sql";

constexpr const char* kCreateMessages = R"sql(
CREATE TABLE messages (
  id INTEGER PRIMARY KEY,
  scene_id INTEGER NOT NULL REFERENCES scenes(id) ON DELETE CASCADE,
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_messages_scene ON messages(scene_id);
)sql";

// Older files kept messages per character; give each such character one scene.
constexpr const char* kConvertMessages = R"sql(
INSERT INTO scenes (character_id, name, created_at)
  SELECT character_id, 'Scene 1', MIN(created_at) FROM messages GROUP BY character_id;
CREATE TABLE messages_new (
  id INTEGER PRIMARY KEY,
  scene_id INTEGER NOT NULL REFERENCES scenes(id) ON DELETE CASCADE,
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
INSERT INTO messages_new (id, scene_id, role, content, created_at)
  SELECT m.id, s.id, m.role, m.content, m.created_at FROM messages m JOIN scenes s ON s.character_id = m.character_id;
DROP TABLE messages;
ALTER TABLE messages_new RENAME TO messages;
CREATE INDEX IF NOT EXISTS idx_messages_scene ON messages(scene_id);
)sql";

}  // namespace

int64_t unix_now() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<int64_t>(secs);
}

Result<std::shared_ptr<Db>> Db::open(const std::filesystem::path& path) {
  sqlite3* conn = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &conn, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error err = sqlite_error(conn, rc);
    sqlite3_close(conn);
    return std::move(err).context(fmt::format("opening sqlite db at {}", path.string()));
  }
  sqlite3_extended_result_codes(conn, 1);
  sqlite3_busy_timeout(conn, 5000);
  std::shared_ptr<Db> db(new Db(conn));
  TRY(db->exec("PRAGMA foreign_keys = ON"));
  {
    std::lock_guard lock(db->mu_);
    // Before the journal mode is set, which writes to the file: a file of a
    // newer version stays exactly as it is. A non-database file fails here.
    TRY(db->schema_version_locked());
    // journal_mode answers with a row.
    Stmt s(conn, "PRAGMA journal_mode = WAL");
    TRY(s.prepared());
    TRY(s.step());
  }
  return db;
}

Db::~Db() { sqlite3_close(conn_); }

Result<void> Db::exec_locked(const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(conn_, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    Error e(err ? err : sqlite3_errstr(rc));
    sqlite3_free(err);
    return e;
  }
  return ok();
}

Result<void> Db::exec(const std::string& sql) {
  std::lock_guard lock(mu_);
  return exec_locked(sql.c_str());
}

Result<bool> Db::has_column_locked(const char* table, const char* column) {
  Stmt s(conn_, "SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
  TRY(s.prepared());
  s.bind(1, std::string(table));
  s.bind(2, std::string(column));
  return TRY(s.step());
}

Result<int64_t> Db::schema_version_locked() {
  Stmt s(conn_, "PRAGMA user_version");
  TRY(s.prepared());
  TRY(s.step());
  const int64_t version = TRY(s.int_col(0));
  if (version > kSchemaVersion)
    return Error(fmt::format("the story database was written by a newer version of fablewick (schema version {}; "
                             "this version knows up to {}) and is left untouched",
                             version, kSchemaVersion));
  return version;
}

namespace {

// The columns the steps of the migration build on (the later ones they add).
struct Shape {
  const char* table;
  std::vector<const char*> columns;
};
const Shape kBaseShapes[] = {
    {"characters", {"id", "name", "core", "appearance", "created_at"}},
    {"scenes", {"id", "character_id", "name", "created_at"}},
    {"entries", {"id", "scene_id", "action", "prompt", "image_path", "created_at"}},
    {"messages", {"id", "role", "content", "created_at"}},  // and scene_id, or character_id in the oldest layout
};

std::string backquoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "`" : ", `") + n + "`";
  return out;
}

// Refuses, before anything is changed, a file whose story tables are not
// tables or lack columns the steps rely on, saying what it found.
Result<void> check_shape(sqlite3* conn) {
  for (const auto& shape : kBaseShapes) {
    Stmt kind(conn, "SELECT type FROM sqlite_master WHERE name = ?1 COLLATE NOCASE");
    TRY(kind.prepared());
    kind.bind(1, std::string(shape.table));
    if (!TRY(kind.step())) continue;  // missing: the migration creates it
    const std::string type = TRY(kind.text_col(0));
    if (type != "table")
      return Error(fmt::format("the story database holds {} {} named `{}` where a table belongs, and is left untouched",
                               type == "index" ? "an" : "a", type, shape.table));

    std::vector<std::string> found;
    Stmt cols(conn, "SELECT name FROM pragma_table_info(?1)");
    TRY(cols.prepared());
    cols.bind(1, std::string(shape.table));
    while (TRY(cols.step())) found.push_back(TRY(cols.text_col(0)));
    auto has = [&](const char* c) { return std::find(found.begin(), found.end(), c) != found.end(); };
    std::vector<std::string> missing;
    for (const char* c : shape.columns)
      if (!has(c)) missing.emplace_back(c);
    if (std::string_view(shape.table) == "messages" && !has("scene_id") && !has("character_id"))
      missing.emplace_back("scene_id");
    if (!missing.empty())
      return Error(fmt::format("the story database's table `{}` has another shape (no {}; it has {}), and is left "
                               "untouched",
                               shape.table, backquoted_list(missing), backquoted_list(found)));
  }
  return ok();
}

}  // namespace

Result<void> Db::migrate() {
  std::lock_guard lock(mu_);
  // One transaction: a file is brought up to date completely or not at all.
  TRY(exec_locked("BEGIN IMMEDIATE"));
  auto done = migrate_locked();
  if (!done) {
    if (!sqlite3_get_autocommit(conn_)) (void)exec_locked("ROLLBACK");
    return done;
  }
  if (auto committed = exec_locked("COMMIT"); !committed) {
    if (!sqlite3_get_autocommit(conn_)) (void)exec_locked("ROLLBACK");
    return committed;
  }
  return ok();
}

Result<void> Db::migrate_locked() {
  const int64_t version = TRY(schema_version_locked());
  TRY(check_shape(conn_));
  TRY(exec_locked(kBaseSchema));
  struct AddColumn {
    const char* table;
    const char* column;
    const char* sql;
  };
  static const AddColumn kAdds[] = {
      {"characters", "scene_path", "ALTER TABLE characters ADD COLUMN scene_path TEXT"},
      {"scenes", "prompt", "ALTER TABLE scenes ADD COLUMN prompt TEXT NOT NULL DEFAULT ''"},
      {"entries", "user_input", "ALTER TABLE entries ADD COLUMN user_input TEXT NOT NULL DEFAULT ''"},
      {"entries", "message_id", "ALTER TABLE entries ADD COLUMN message_id INTEGER REFERENCES messages(id) ON DELETE SET NULL"},
      {"characters", "config_id", "ALTER TABLE characters ADD COLUMN config_id TEXT NOT NULL DEFAULT ''"},
  };
  for (const auto& add : kAdds)
    if (!TRY(has_column_locked(add.table, add.column))) TRY(exec_locked(add.sql));
  if (TRY(has_column_locked("characters", "greeting"))) TRY(exec_locked("ALTER TABLE characters DROP COLUMN greeting"));

  std::vector<std::string> message_cols;
  {
    Stmt s(conn_, "SELECT name FROM pragma_table_info('messages')");
    TRY(s.prepared());
    while (TRY(s.step())) message_cols.push_back(TRY(s.text_col(0)));
  }
  if (message_cols.empty()) {
    TRY(exec_locked(kCreateMessages));
  } else if (std::find(message_cols.begin(), message_cols.end(), "scene_id") == message_cols.end()) {
    TRY(exec_locked(kConvertMessages));
  }
  if (version < kSchemaVersion) TRY(exec_locked(fmt::format("PRAGMA user_version = {}", kSchemaVersion).c_str()));
  return ok();
}

Result<std::vector<Character>> Db::list_characters() {
  std::lock_guard lock(mu_);
  static const std::string sql = std::string(kCharacterCols) + " ORDER BY created_at DESC";
  return query_all<Character>(conn_, sql.c_str(), [](Stmt&) {}, read_character).context("listing characters");
}

Result<std::optional<Character>> Db::get_character(int64_t id) {
  std::lock_guard lock(mu_);
  static const std::string sql = std::string(kCharacterCols) + " WHERE id = ?1";
  return query_one<Character>(conn_, sql.c_str(), [&](Stmt& s) { s.bind(1, id); }, read_character)
      .context(fmt::format("reading character {}", id));
}

Result<Character> Db::create_character(const std::string& name, const std::string& core, const std::string& appearance,
                                       const std::string& config_id) {
  std::lock_guard lock(mu_);
  int64_t now = unix_now();
  TRY(execute(conn_, "INSERT INTO characters (name, core, appearance, created_at, config_id) VALUES (?1, ?2, ?3, ?4, ?5)",
              [&](Stmt& s) {
                s.bind(1, name);
                s.bind(2, core);
                s.bind(3, appearance);
                s.bind(4, now);
                s.bind(5, config_id);
              }).context("inserting character"));
  return Character{sqlite3_last_insert_rowid(conn_), name, core, appearance, std::nullopt, std::nullopt, now, config_id};
}

Result<void> Db::set_portrait_path(int64_t character_id, const std::string& path) {
  std::lock_guard lock(mu_);
  return execute(conn_, "UPDATE characters SET portrait_path = ?1 WHERE id = ?2", [&](Stmt& s) {
           s.bind(1, path);
           s.bind(2, character_id);
         }).context(fmt::format("updating the portrait of character {}", character_id));
}

Result<void> Db::delete_character(int64_t id) {
  std::lock_guard lock(mu_);
  return execute(conn_, "DELETE FROM characters WHERE id = ?1", [&](Stmt& s) { s.bind(1, id); })
      .context(fmt::format("deleting character {}", id));
}

Result<std::vector<Scene>> Db::list_scenes(int64_t character_id) {
  std::lock_guard lock(mu_);
  return query_all<Scene>(
      conn_, "SELECT id, character_id, name, prompt, created_at FROM scenes WHERE character_id = ?1 ORDER BY id ASC",
      [&](Stmt& s) { s.bind(1, character_id); }, read_scene)
      .context(fmt::format("listing scenes of character {}", character_id));
}

Result<std::optional<Scene>> Db::get_scene(int64_t id) {
  std::lock_guard lock(mu_);
  return query_one<Scene>(conn_, "SELECT id, character_id, name, prompt, created_at FROM scenes WHERE id = ?1",
                          [&](Stmt& s) { s.bind(1, id); }, read_scene)
      .context(fmt::format("reading scene {}", id));
}

Result<Scene> Db::create_scene(int64_t character_id, const std::string& name, const std::string& prompt) {
  std::lock_guard lock(mu_);
  int64_t now = unix_now();
  TRY(execute(conn_, "INSERT INTO scenes (character_id, name, prompt, created_at) VALUES (?1, ?2, ?3, ?4)", [&](Stmt& s) {
    s.bind(1, character_id);
    s.bind(2, name);
    s.bind(3, prompt);
    s.bind(4, now);
  }).context(fmt::format("inserting scene for character {}", character_id)));
  return Scene{sqlite3_last_insert_rowid(conn_), character_id, name, prompt, now};
}

Result<void> Db::delete_scene(int64_t id) {
  std::lock_guard lock(mu_);
  return execute(conn_, "DELETE FROM scenes WHERE id = ?1", [&](Stmt& s) { s.bind(1, id); })
      .context(fmt::format("deleting scene {}", id));
}

Result<std::vector<StoredMessage>> Db::list_messages(int64_t scene_id) {
  std::lock_guard lock(mu_);
  return query_all<StoredMessage>(
      conn_, "SELECT id, scene_id, role, content, created_at FROM messages WHERE scene_id = ?1 ORDER BY id ASC",
      [&](Stmt& s) { s.bind(1, scene_id); }, read_message)
      .context(fmt::format("listing messages of scene {}", scene_id));
}

Result<StoredMessage> Db::add_message(int64_t scene_id, Role role, const std::string& content) {
  std::lock_guard lock(mu_);
  int64_t now = unix_now();
  TRY(execute(conn_, "INSERT INTO messages (scene_id, role, content, created_at) VALUES (?1, ?2, ?3, ?4)", [&](Stmt& s) {
    s.bind(1, scene_id);
    s.bind(2, std::string(role_text(role)));
    s.bind(3, content);
    s.bind(4, now);
  }).context(fmt::format("inserting message into scene {}", scene_id)));
  return StoredMessage{sqlite3_last_insert_rowid(conn_), scene_id, role, content, now};
}

Result<std::vector<Entry>> Db::list_entries(int64_t scene_id) {
  std::lock_guard lock(mu_);
  static const std::string sql = std::string(kEntryCols) + " WHERE scene_id = ?1 ORDER BY id ASC";
  return query_all<Entry>(conn_, sql.c_str(), [&](Stmt& s) { s.bind(1, scene_id); }, read_entry)
      .context(fmt::format("listing entries of scene {}", scene_id));
}

Result<std::optional<Entry>> Db::first_entry(int64_t scene_id) {
  std::lock_guard lock(mu_);
  static const std::string sql = std::string(kEntryCols) + " WHERE scene_id = ?1 ORDER BY id ASC LIMIT 1";
  return query_one<Entry>(conn_, sql.c_str(), [&](Stmt& s) { s.bind(1, scene_id); }, read_entry)
      .context(fmt::format("reading the first entry of scene {}", scene_id));
}

Result<std::optional<Entry>> Db::latest_entry(int64_t scene_id) {
  std::lock_guard lock(mu_);
  static const std::string sql = std::string(kEntryCols) + " WHERE scene_id = ?1 ORDER BY id DESC LIMIT 1";
  return query_one<Entry>(conn_, sql.c_str(), [&](Stmt& s) { s.bind(1, scene_id); }, read_entry)
      .context(fmt::format("reading the latest entry of scene {}", scene_id));
}

Result<Entry> Db::add_entry(int64_t scene_id, std::optional<int64_t> message_id, const std::string& action,
                            const std::string& user_input, const std::string& prompt, const std::string& image_path) {
  std::lock_guard lock(mu_);
  int64_t now = unix_now();
  TRY(execute(conn_,
              "INSERT INTO entries (scene_id, message_id, action, user_input, prompt, image_path, created_at) "
              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
              [&](Stmt& s) {
                s.bind(1, scene_id);
                s.bind(2, message_id);
                s.bind(3, action);
                s.bind(4, user_input);
                s.bind(5, prompt);
                s.bind(6, image_path);
                s.bind(7, now);
              }).context(fmt::format("inserting entry into scene {}", scene_id)));
  return Entry{sqlite3_last_insert_rowid(conn_), scene_id, message_id, action, user_input, prompt, image_path, now};
}

Result<void> Db::delete_all() {
  std::lock_guard lock(mu_);
  return exec_locked("DELETE FROM entries; DELETE FROM messages; DELETE FROM scenes; DELETE FROM characters;")
      .context("deleting every entry, message, scene and character");
}

}  // namespace fw
