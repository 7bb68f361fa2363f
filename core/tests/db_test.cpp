#include "core/db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <iterator>
#include <set>

#include "support/temp_env.h"

namespace fw {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Reads a whole query as "a|b|c" rows, straight from SQLite, for shape checks.
std::vector<std::string> rows(const fs::path& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(db_path.c_str(), &db);
  std::vector<std::string> out;
  sqlite3_exec(
      db, sql.c_str(),
      [](void* p, int n, char** vals, char**) {
        std::string row;
        for (int i = 0; i < n; ++i) row += (i ? "|" : "") + std::string(vals[i] ? vals[i] : "NULL");
        static_cast<std::vector<std::string>*>(p)->push_back(row);
        return 0;
      },
      &out, nullptr);
  sqlite3_close(db);
  return out;
}

std::vector<std::string> schema(const fs::path& p) {
  return rows(p, "SELECT type || ':' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name");
}

std::vector<std::string> columns(const fs::path& p, const std::string& table) {
  return rows(p, "SELECT name FROM pragma_table_info('" + table + "')");
}

struct DbFixture : ::testing::Test {
  TempDir dir;
  fs::path path = dir.path() / "fablewick.db";
  std::shared_ptr<Db> open_migrated() {
    auto db = Db::open(path);
    EXPECT_TRUE(db.ok()) << db.error().full();
    auto m = (*db)->migrate();
    EXPECT_TRUE(m.ok()) << m.error().full();
    return *db;
  }
  bool writable_by_another_connection() {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    bool ok = sqlite3_exec(db, "BEGIN IMMEDIATE; ROLLBACK;", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
  }
  // Builds an older file with raw SQL, before the application opens it.
  void seed(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_close(db);
  }
};

const std::vector<std::string> kFinalSchema = {
    "index:idx_entries_scene", "index:idx_messages_scene", "index:idx_scenes_character", "table:characters",
    "table:entries",           "table:messages",           "table:scenes"};

TEST_F(DbFixture, NewFileGetsFullSchemaAndSecondMigrationChangesNothing) {
  auto db = open_migrated();
  EXPECT_EQ(schema(path), kFinalSchema);
  EXPECT_EQ(columns(path, "characters"), (std::vector<std::string>{"id", "name", "core", "appearance", "portrait_path",
                                                                    "scene_path", "created_at", "config_id"}));
  EXPECT_EQ(columns(path, "entries"), (std::vector<std::string>{"id", "scene_id", "message_id", "action", "user_input",
                                                                 "prompt", "image_path", "created_at"}));
  EXPECT_EQ(rows(path, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  auto c = db->create_character("Ann", "core", "looks", "cfg");
  ASSERT_TRUE(c.ok());
  auto before = rows(path, "SELECT sql FROM sqlite_master ORDER BY name");
  ASSERT_TRUE(db->migrate().ok());
  EXPECT_EQ(rows(path, "SELECT sql FROM sqlite_master ORDER BY name"), before);
  EXPECT_EQ(db->list_characters()->size(), 1u);
}

TEST_F(DbFixture, UpgradesOldestLayoutKeepingEveryRow) {
  // Messages belonged to characters; no config_id, a greeting column, legacy tables.
  seed(R"sql(
    CREATE TABLE characters (id INTEGER PRIMARY KEY, name TEXT NOT NULL, core TEXT NOT NULL, appearance TEXT NOT NULL,
                             portrait_path TEXT, greeting TEXT, created_at INTEGER NOT NULL);
    CREATE TABLE scenes (id INTEGER PRIMARY KEY, character_id INTEGER NOT NULL REFERENCES characters(id) ON DELETE CASCADE,
                         name TEXT NOT NULL, created_at INTEGER NOT NULL);
    CREATE TABLE entries (id INTEGER PRIMARY KEY, scene_id INTEGER NOT NULL REFERENCES scenes(id) ON DELETE CASCADE,
                          action TEXT NOT NULL, prompt TEXT NOT NULL, image_path TEXT NOT NULL, created_at INTEGER NOT NULL);
    CREATE TABLE messages (id INTEGER PRIMARY KEY, character_id INTEGER NOT NULL, role TEXT NOT NULL,
                           content TEXT NOT NULL, created_at INTEGER NOT NULL);
    CREATE TABLE chats (x); CREATE TABLE facts (y);
    INSERT INTO characters VALUES (1, 'Ann', 'c1', 'a1', NULL, 'hello', 100);
    INSERT INTO characters VALUES (2, 'Bob', 'c2', 'a2', '/p.png', 'hi', 200);
    INSERT INTO characters VALUES (3, 'Cy', 'c3', 'a3', NULL, NULL, 300);
    INSERT INTO messages VALUES (10, 1, 'user', 'm10', 500), (11, 1, 'assistant', 'm11', 400), (12, 2, 'user', 'm12', 900);
  )sql");
  auto db = open_migrated();
  EXPECT_EQ(schema(path), kFinalSchema);
  EXPECT_EQ(columns(path, "characters"), (std::vector<std::string>{"id", "name", "core", "appearance", "portrait_path",
                                                                    "created_at", "scene_path", "config_id"}));
  EXPECT_EQ(columns(path, "messages"), (std::vector<std::string>{"id", "scene_id", "role", "content", "created_at"}));
  auto chars = *db->list_characters();
  ASSERT_EQ(chars.size(), 3u);
  EXPECT_EQ(chars[1], (Character{2, "Bob", "c2", "a2", "/p.png", std::nullopt, 200, ""}));
  // One "Scene 1" per character with messages, dated by its earliest message.
  auto s1 = *db->list_scenes(1);
  ASSERT_EQ(s1.size(), 1u);
  EXPECT_EQ(s1[0].name, "Scene 1");
  EXPECT_EQ(s1[0].created_at, 400);
  EXPECT_EQ(s1[0].prompt, "");
  EXPECT_EQ(db->list_scenes(2)->at(0).created_at, 900);
  EXPECT_TRUE(db->list_scenes(3)->empty());
  auto msgs = *db->list_messages(s1[0].id);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], (StoredMessage{10, s1[0].id, Role::User, "m10", 500}));
  EXPECT_EQ(msgs[1], (StoredMessage{11, s1[0].id, Role::Assistant, "m11", 400}));
  // Upgraded entries table takes message links.
  auto e = db->add_entry(s1[0].id, 11, "act", "in", "pr", "/i.png");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(db->latest_entry(s1[0].id)->value().message_id, 11);
  auto again = schema(path);
  ASSERT_TRUE(db->migrate().ok());
  EXPECT_EQ(schema(path), again);
  EXPECT_EQ(db->list_messages(s1[0].id)->size(), 2u);
}

TEST_F(DbFixture, MiddleLayoutWithScenesButNoNewColumns) {
  seed(R"sql(
    CREATE TABLE characters (id INTEGER PRIMARY KEY, name TEXT NOT NULL, core TEXT NOT NULL, appearance TEXT NOT NULL,
                             portrait_path TEXT, scene_path TEXT, created_at INTEGER NOT NULL);
    CREATE TABLE scenes (id INTEGER PRIMARY KEY, character_id INTEGER NOT NULL REFERENCES characters(id) ON DELETE CASCADE,
                         name TEXT NOT NULL, created_at INTEGER NOT NULL);
    CREATE TABLE messages (id INTEGER PRIMARY KEY, scene_id INTEGER NOT NULL REFERENCES scenes(id) ON DELETE CASCADE,
                           role TEXT NOT NULL, content TEXT NOT NULL, created_at INTEGER NOT NULL);
    CREATE TABLE entries (id INTEGER PRIMARY KEY, scene_id INTEGER NOT NULL REFERENCES scenes(id) ON DELETE CASCADE,
                          action TEXT NOT NULL, prompt TEXT NOT NULL, image_path TEXT NOT NULL, created_at INTEGER NOT NULL);
    INSERT INTO characters VALUES (1, 'Ann', 'c', 'a', NULL, '/s.png', 1);
    INSERT INTO scenes VALUES (5, 1, 'Beach', 2);
    INSERT INTO messages VALUES (7, 5, 'system', 'x', 3);
    INSERT INTO entries VALUES (9, 5, 'act', 'pr', '/e.png', 4);
  )sql");
  auto db = open_migrated();
  EXPECT_EQ(db->get_character(1)->value().scene_path, "/s.png");
  EXPECT_EQ(db->get_character(1)->value().config_id, "");
  EXPECT_EQ(db->get_scene(5)->value(), (Scene{5, 1, "Beach", "", 2}));
  EXPECT_EQ(db->list_messages(5)->at(0).role, Role::User);  // anything but "assistant"
  EXPECT_EQ(db->first_entry(5)->value(), (Entry{9, 5, std::nullopt, "act", "", "pr", "/e.png", 4}));
}

TEST_F(DbFixture, CascadesAndSetNull) {
  auto db = open_migrated();
  auto c = *db->create_character("Ann", "c", "a", "cfg");
  auto s = *db->create_scene(c.id, "Beach", "sunny");
  auto m = *db->add_message(s.id, Role::Assistant, "hello");
  auto opening = *db->add_entry(s.id, std::nullopt, "", "", "p0", "/0.png");
  auto e = *db->add_entry(s.id, m.id, "act", "hi", "p1", "/1.png");
  EXPECT_EQ(db->first_entry(s.id)->value(), opening);
  EXPECT_EQ(db->latest_entry(s.id)->value(), e);
  EXPECT_FALSE(db->list_entries(s.id)->at(0).message_id.has_value());

  ASSERT_TRUE(db->exec("DELETE FROM messages WHERE id = " + std::to_string(m.id)).ok());
  EXPECT_FALSE(db->latest_entry(s.id)->value().message_id.has_value());
  EXPECT_EQ(db->latest_entry(s.id)->value().id, e.id);

  auto s2 = *db->create_scene(c.id, "Forest", "");
  ASSERT_TRUE(db->add_message(s2.id, Role::User, "x").ok());
  ASSERT_TRUE(db->delete_scene(s.id).ok());
  EXPECT_TRUE(db->list_entries(s.id)->empty());
  EXPECT_FALSE(db->first_entry(s.id)->has_value());
  ASSERT_TRUE(db->delete_character(c.id).ok());
  EXPECT_TRUE(db->list_scenes(c.id)->empty());
  EXPECT_TRUE(db->list_messages(s2.id)->empty());
  EXPECT_TRUE(db->delete_character(12345).ok());  // missing row: success, no change
  // Foreign keys are enforced.
  auto orphan = db->create_scene(999, "x", "");
  ASSERT_FALSE(orphan.ok());
  EXPECT_EQ(orphan.error().message(), "inserting scene for character 999");
  EXPECT_NE(orphan.error().full().find("FOREIGN KEY"), std::string::npos);
}

TEST_F(DbFixture, RowIdsAreReusedAndDeleteAllResets) {
  auto db = open_migrated();
  auto a = *db->create_character("A", "", "", "");
  auto b = *db->create_character("B", "", "", "");
  EXPECT_EQ(b.id, a.id + 1);
  ASSERT_TRUE(db->delete_character(b.id).ok());
  EXPECT_EQ(db->create_character("C", "", "", "")->id, b.id);
  ASSERT_TRUE(db->set_portrait_path(a.id, "/a.png").ok());
  EXPECT_EQ(db->get_character(a.id)->value().portrait_path, "/a.png");
  auto names = std::set<std::string>();
  for (auto& c : *db->list_characters()) names.insert(c.name);
  EXPECT_EQ(names, (std::set<std::string>{"A", "C"}));

  auto s = *db->create_scene(a.id, "S", "");
  auto m = *db->add_message(s.id, Role::User, "x");
  ASSERT_TRUE(db->add_entry(s.id, m.id, "", "", "", "/e").ok());
  ASSERT_TRUE(db->delete_all().ok());
  EXPECT_EQ(schema(path), kFinalSchema);
  EXPECT_TRUE(db->list_characters()->empty());
  auto c = *db->create_character("D", "", "", "");
  EXPECT_EQ(c.id, 1);
  auto s2 = *db->create_scene(c.id, "S", "");
  EXPECT_EQ(s2.id, 1);
  EXPECT_EQ(db->add_message(s2.id, Role::User, "x")->id, 1);
  EXPECT_EQ(db->add_entry(s2.id, std::nullopt, "", "", "", "/e")->id, 1);
}

// Files another program or a newer version may have written. A read that
// cannot convert a row fails with the cause (never a shorter list); a
// migration that cannot finish, or a file it must not touch, leaves the file
// as it was and says what it found.
TEST_F(DbFixture, HostileFiles) {
  const std::string loose_characters =
      "CREATE TABLE characters (id INTEGER PRIMARY KEY, name, core, appearance, portrait_path, scene_path, "
      "created_at, config_id);";
  struct ReadCase {
    const char* what;
    std::string seed;
    std::string error;
  };
  const ReadCase reads[] = {
      {"NULL name", loose_characters + "INSERT INTO characters VALUES (1, NULL, 'c', 'a', NULL, NULL, 5, '');",
       "Invalid column type Null at index: 1, name: name"},
      {"time as text", loose_characters + "INSERT INTO characters VALUES (1, 'Al', 'c', 'a', NULL, NULL, 'noon', '');",
       "Invalid column type Text at index: 6, name: created_at"},
      {"blob for a path", loose_characters + "INSERT INTO characters VALUES (1, 'Al', 'c', 'a', x'00', NULL, 5, '');",
       "Invalid column type Blob at index: 4, name: portrait_path"},
      {"real for a text", loose_characters + "INSERT INTO characters VALUES (1, 'Al', 'c', 'a', NULL, NULL, 5, 1.5);",
       "Invalid column type Real at index: 7, name: config_id"},
  };
  for (const auto& c : reads) {
    fs::remove(path);
    seed(c.seed + "INSERT INTO characters VALUES (2, 'Bo', 'c', 'a', NULL, NULL, 6, '');");
    auto db = open_migrated();
    auto list = db->list_characters();
    ASSERT_FALSE(list.ok()) << c.what << " listed " << list->size();
    EXPECT_EQ(list.error().full(), "listing characters: " + c.error) << c.what;
    auto one = db->get_character(1);
    ASSERT_FALSE(one.ok()) << c.what;
    EXPECT_EQ(one.error().full(), "reading character 1: " + c.error) << c.what;
    EXPECT_TRUE(db->get_character(2).ok()) << c.what;  // the sound row still reads
  }
  fs::remove(path);
  seed("CREATE TABLE entries (id INTEGER PRIMARY KEY, scene_id INTEGER, message_id, action TEXT, user_input TEXT,"
       " prompt TEXT, image_path TEXT, created_at INTEGER);"
       "INSERT INTO entries VALUES (1, 3, 'first', '', '', 'p', '/i.png', 5);");
  auto entries = open_migrated()->list_entries(3);
  ASSERT_FALSE(entries.ok());
  EXPECT_EQ(entries.error().full(), "listing entries of scene 3: Invalid column type Text at index: 2, name: message_id");

  // What must fail to migrate, and leave the file as it was.
  const std::string old_layout = R"sql(
    CREATE TABLE characters (id INTEGER PRIMARY KEY, name TEXT NOT NULL, core TEXT NOT NULL, appearance TEXT NOT NULL,
                             portrait_path TEXT, greeting TEXT, created_at INTEGER NOT NULL);
    CREATE TABLE messages (id INTEGER PRIMARY KEY, character_id INTEGER NOT NULL, role TEXT NOT NULL,
                           content TEXT NOT NULL, created_at INTEGER NOT NULL);
    INSERT INTO characters VALUES (1, 'Ann', 'c1', 'a1', NULL, 'hello', 100);
    INSERT INTO messages VALUES (10, 1, 'user', 'm10', 500);
  )sql";
  struct MigrateCase {
    const char* what;
    std::string seed;
    std::string error;
  };
  const MigrateCase migrations[] = {
      {"characters is a view",
       "CREATE TABLE people (id INTEGER PRIMARY KEY, name TEXT); CREATE VIEW characters AS SELECT * FROM people;",
       "the story database holds a view named `characters` where a table belongs, and is left untouched"},
      {"scenes is an index", "CREATE TABLE t (x); CREATE INDEX Scenes ON t(x);",
       "the story database holds an index named `scenes` where a table belongs, and is left untouched"},
      {"characters of another shape", "CREATE TABLE characters (id INTEGER PRIMARY KEY, title TEXT, core TEXT);",
       "the story database's table `characters` has another shape (no `name`, `appearance`, `created_at`; it has "
       "`id`, `title`, `core`), and is left untouched"},
      {"messages of neither layout", "CREATE TABLE messages (id INTEGER PRIMARY KEY, role, content, created_at);",
       "the story database's table `messages` has another shape (no `scene_id`; it has `id`, `role`, `content`, "
       "`created_at`), and is left untouched"},
      // Fails at the last step, after tables were created and columns changed.
      {"conversion blocked halfway", old_layout + "CREATE TABLE messages_new (x);", "table messages_new already exists"},
  };
  for (const auto& c : migrations) {
    fs::remove(path);
    seed(c.seed);
    auto snapshot = [&] {
      auto s = rows(path, "SELECT type || ':' || name || ':' || sql FROM sqlite_master ORDER BY name");
      for (const char* t : {"characters", "messages"})
        for (auto& r : rows(path, std::string("SELECT * FROM ") + t)) s.push_back(r);
      s.push_back(rows(path, "PRAGMA user_version").at(0));
      return s;
    };
    auto before = snapshot();
    auto db = Db::open(path);
    ASSERT_TRUE(db.ok()) << c.what << ": " << db.error().full();
    auto m = (*db)->migrate();
    ASSERT_FALSE(m.ok()) << c.what;
    EXPECT_EQ(m.error().full(), c.error) << c.what;
    EXPECT_EQ(snapshot(), before) << c.what;
    EXPECT_TRUE(writable_by_another_connection()) << c.what << ": a transaction was left open";
  }

  // A file of a newer version is refused before anything writes to it.
  fs::remove(path);
  seed("CREATE TABLE characters (id INTEGER PRIMARY KEY, name TEXT NOT NULL); PRAGMA user_version = 7;");
  auto read_bytes = [&] {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string bytes = read_bytes();
  auto newer = Db::open(path);
  ASSERT_FALSE(newer.ok());
  EXPECT_EQ(newer.error().full(),
            "the story database was written by a newer version of fablewick (schema version 7; this version knows up "
            "to 1) and is left untouched");
  EXPECT_EQ(read_bytes(), bytes);
  EXPECT_FALSE(fs::exists(path.string() + "-wal"));
  // Written into the file by the migration, and accepted from then on.
  fs::remove(path);
  open_migrated();
  EXPECT_EQ(rows(path, "PRAGMA user_version"), std::vector<std::string>{"1"});
  EXPECT_TRUE(open_migrated()->list_characters().ok());
}

TEST_F(DbFixture, NotADatabaseFails) {
  std::ofstream(path) << std::string(4096, 'x');
  auto db = Db::open(path);
  bool failed = !db.ok() || !(*db)->migrate().ok();
  EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace fw
