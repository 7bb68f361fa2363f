/*
 * Checks where the program keeps its files, how settings are saved and read back, how memory use
 * is parsed and shown, and how log filters are applied. The path functions read environment
 * variables at each call and create folders as they go, so these tests point the variables at
 * temporary folders first. The settings tests rest on that, since the settings file is found
 * through the same paths. The environment and the loggers belong to the whole process, so these
 * tests must not run side by side in threads.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "core/log.h"
#include "core/memory.h"
#include "core/paths.h"
#include "core/settings.h"
#include "support/temp_env.h"

namespace fw {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDataHome;
using testing::TempDir;

TEST(Paths, LayoutUnderDataHome) {
  TempDataHome home;
  const fs::path data = home.data_dir();
  EXPECT_EQ(*paths::data_dir(), data);
  EXPECT_EQ(*paths::db_path(), data / "fablewick.db");
  EXPECT_EQ(*paths::settings_path(), data / "settings.json");
  EXPECT_EQ(*paths::config_file_path("abc"), data / "configs" / "abc.toml");
  EXPECT_TRUE(fs::is_directory(data / "configs"));
  // The first number names the folder and the other two the file. Without a message number the
  // name ends in `initial`.
  EXPECT_EQ(*paths::entry_image_path(3, 12, 40), data / "scenes" / "3" / "scene12_msg40.png");
  EXPECT_EQ(*paths::entry_image_path(3, 12, std::nullopt), data / "scenes" / "3" / "scene12_initial.png");
  // A negative id is used as it stands, minus sign included.
  EXPECT_EQ(*paths::portrait_path(-7), data / "scenes" / "-7" / "portrait.png");
  EXPECT_TRUE(fs::is_directory(data / "scenes" / "-7"));
  EXPECT_EQ(*paths::llm_model_dir("k1"), data / "models" / "llm" / "k1");
  // Must stay ahead of the image_model_dir call below: it shows that asking for the llm folder
  // does not create the image one.
  EXPECT_TRUE(fs::is_directory(data / "models" / "image") == false);
  EXPECT_EQ(*paths::image_model_dir("k2"), data / "models" / "image" / "k2");
  EXPECT_TRUE(fs::is_directory(data / "models" / "image" / "k2"));
}

// Relative XDG values are ignored, as if unset, and the usual folders under HOME are used.
TEST(Paths, RelativeXdgFallsBackToHome) {
  TempDir home;
  ScopedEnv xdg("XDG_DATA_HOME", "relative/dir");
  ScopedEnv cache("XDG_CACHE_HOME", "relative/cache");
  ScopedEnv h("HOME", home.path().string());
  EXPECT_EQ(*paths::data_dir(), home.path() / ".local" / "share" / "fablewick");
  EXPECT_EQ(*paths::cache_dir(), home.path() / ".cache" / "fablewick");
}

TEST(Paths, CacheHome) {
  TempDir cache;
  ScopedEnv xdg("XDG_CACHE_HOME", cache.path().string());
  EXPECT_EQ(*paths::llm_snapshot_dir("k1"), cache.path() / "fablewick" / "llm-sessions" / "k1");
  EXPECT_TRUE(fs::is_directory(cache.path() / "fablewick" / "llm-sessions" / "k1"));
  // With both variables unset there is nothing left to build a cache path from. `none` is
  // destroyed before `xdg`, which set the same variable, as locals go in reverse order.
  ScopedEnv h("HOME", std::nullopt);
  ScopedEnv none("XDG_CACHE_HOME", std::nullopt);
  EXPECT_EQ(paths::cache_dir().error().full(), "could not determine a home/cache directory for this platform");
}

TEST(Paths, NoHomeIsAnError) {
  ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  ScopedEnv h("HOME", std::nullopt);
  auto dir = paths::data_dir();
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().full(), "could not determine a home/app-data directory for this platform");
}

TEST(Paths, DataDirThatCannotBeCreated) {
  TempDir tmp;
  fs::path blocker = tmp.path() / "file";
  // The temporary stream closes at the end of this statement. With a regular file in the way,
  // creating a folder below it must fail, whatever rights the user has.
  std::ofstream(blocker) << "x";
  ScopedEnv xdg("XDG_DATA_HOME", blocker.string());
  auto dir = paths::data_dir();
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message(), "creating data dir " + (blocker / "fablewick").string());
  EXPECT_EQ(dir.error().chain().size(), 2u);
  // Errors of data_dir pass through unchanged.
  EXPECT_EQ(paths::scenes_dir(1).error(), dir.error());
}

TEST(Paths, ModelsDirOverride) {
  TempDataHome home;
  TempDir models;
  {
    // The override stands for the models folder itself, so `llm/key` comes directly below it. Each
    // block ends the life of its override before the next begins.
    ScopedEnv over("FABLEWICK_MODELS_DIR", models.path().string());
    EXPECT_EQ(*paths::models_dir(), models.path());
    EXPECT_EQ(*paths::llm_model_dir("key"), models.path() / "llm" / "key");
    EXPECT_TRUE(fs::is_directory(models.path() / "llm" / "key"));
  }
  {
    // A missing directory is ignored and never created.
    fs::path missing = models.path() / "missing";
    ScopedEnv over("FABLEWICK_MODELS_DIR", missing.string());
    EXPECT_EQ(*paths::models_dir(), home.data_dir() / "models");
    EXPECT_FALSE(fs::exists(missing));
  }
  {
    // A path that exists but is not a directory is passed over like one that does not exist.
    fs::path file = models.path() / "regular";
    std::ofstream(file) << "x";
    ScopedEnv over("FABLEWICK_MODELS_DIR", file.string());
    EXPECT_EQ(*paths::models_dir(), home.data_dir() / "models");
  }
}

// Writes raw text without going through Settings::save, so broken files can be tried. Needs a live
// TempDataHome, or it would write to the real settings file.
void write_settings(const std::string& text) {
  std::ofstream(*paths::settings_path(), std::ios::trunc) << text;
}

TEST(Settings, FallbacksToDefault) {
  TempDataHome home;
  EXPECT_EQ(Settings::load_or_default(), Settings{});  // no file
  // One bad field, such as a negative or quoted `image_steps`, discards the whole file, and so
  // does text after the closing brace.
  for (const char* text : {"{\"active_config_id\":null,\"image_steps\":null,\"image_guidance\":null}", "{}", "{broken",
                           "[]", "{\"image_steps\":-1}", "{\"image_steps\":\"4\"}", "{} trailing"}) {
    write_settings(text);
    EXPECT_EQ(Settings::load_or_default(), Settings{}) << text;
  }
}

TEST(Settings, SaveThenLoadKeepsValuesAndKeyOrder) {
  TempDataHome home;
  Settings s{"cfg", 30, 7.5};
  ASSERT_TRUE(s.save().ok());
  std::ifstream in(*paths::settings_path());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Pins the exact bytes: key order, two-space indent and no final newline. Parsing below accepts
  // a final newline all the same.
  EXPECT_EQ(text, "{\n  \"active_config_id\": \"cfg\",\n  \"image_steps\": 30,\n  \"image_guidance\": 7.5\n}");
  auto parsed = Settings::parse(text + "\n");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(*parsed, s);
  // An integer is read as a float, unknown keys are ignored and absent keys stay unset.
  write_settings("{\"image_guidance\": 3, \"unknown\": [1,2]}");
  EXPECT_EQ(Settings::load_or_default(), (Settings{std::nullopt, std::nullopt, 3.0}));
}

TEST(Settings, SaveFailureNamesTheFile) {
  TempDataHome home;
  fs::create_directories(*paths::settings_path());  // a directory where the file should be
  auto saved = Settings{}.save();
  ASSERT_FALSE(saved.ok());
  // Only the top message is compared, since the cause below it comes from the system.
  EXPECT_EQ(saved.error().message(), "writing settings to " + paths::settings_path()->string());
}

TEST(Memory, RssParsingAndLine) {
  struct Case {
    const char* out;
    // Input is in KiB and the result in bytes: 3145728 * 1024 = 3221225472. Blanks around the
    // number and a leading plus are accepted; a sign of minus, a second number, or a value beyond
    // 64 bits gives nullopt.
    std::optional<uint64_t> bytes;
  } cases[] = {{"3145728\n", 3221225472ull}, {"  12 ", 12288}, {"+5", 5120}, {"", std::nullopt}, {"\n", std::nullopt},
               {"12a", std::nullopt},        {"-5", std::nullopt}, {"1 2", std::nullopt}, {"99999999999999999999", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_rss_kib(c.out), c.bytes) << c.out;
  // 3221225472 / 2^30 = 3, printed with two decimals.
  EXPECT_EQ(rss_line("reply:done", 3221225472ull), "rss[reply:done] = 3.00 GiB");
  EXPECT_EQ(rss_line("llm:loaded", 1610612736ull), "rss[llm:loaded] = 1.50 GiB");
  auto own = resident_bytes();
  ASSERT_TRUE(own.has_value());
  // The real figure varies from run to run, so only a floor of 1 MiB is checked.
  EXPECT_GT(*own, 1024u * 1024u);
}

TEST(Logging, FilterParsing) {
  auto def = log::parse_filter(log::kDefaultFilter);
  ASSERT_TRUE(def);
  EXPECT_EQ(def->level_for("fablewick"), spdlog::level::debug);
  EXPECT_EQ(def->level_for("fablewick_core"), spdlog::level::debug);
  EXPECT_EQ(def->level_for("other"), spdlog::level::info);
  // The bare level applies to names without an entry of their own. The entry for `fablewick_core`
  // does not reach the shorter `fablewick`, which gets warn.
  auto custom = log::parse_filter("warn,fablewick_core=trace");
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->level_for("fablewick"), spdlog::level::warn);
  EXPECT_EQ(custom->level_for("fablewick_core"), spdlog::level::trace);
  // One bad part spoils the whole filter: `info` alone is valid, but not beside `fablewick=shout`.
  for (const char* bad : {"", "loud", "fablewick=", "=debug", "info,fablewick=shout"})
    EXPECT_FALSE(log::parse_filter(bad)) << bad;
}

TEST(Logging, UnparsableEnvironmentFallsBackToDefault) {
  ScopedEnv env(log::kFilterEnv, "not a filter!");
  ASSERT_TRUE(log::install().ok());
  EXPECT_EQ(log::core().level(), spdlog::level::debug);
  EXPECT_EQ(log::app().level(), spdlog::level::debug);
  // A second install() reads the variable again and replaces the levels set by the first.
  ScopedEnv env2(log::kFilterEnv, "error");
  ASSERT_TRUE(log::install().ok());
  EXPECT_EQ(log::core().level(), spdlog::level::err);
}

}  // namespace
}  // namespace fw
