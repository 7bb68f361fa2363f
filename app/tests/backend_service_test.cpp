// The backend's chat-model cache, deletions and the helpers the flows share.
#include <gtest/gtest.h>

#include "app_support.h"
#include "async/async.h"
#include "backend/backend.h"
#include "core/settings.h"

namespace fw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(BackendHelpers, UnknownConfigAndSystemPrompt) {
  EXPECT_EQ(unknown_config("").full(), "This character has no model configuration, recreate it and pick one.");
  EXPECT_EQ(unknown_config("noir").full(),
            "Configuration `noir` is not available, import it, or recreate this character.");

  // The rows pin the order of the passes: the core goes in first, then the name, then the
  // appearance. In the third row, filling the appearance before the name would turn "{name} /
  // {appearance}" into "{core} / {core}" instead of "{core} / {name}".
  struct Case {
    std::string tmpl;
    Character c;
    std::string want;
  } cases[] = {
      {"You are {name}. {core} Looks: {appearance}. {name}!", {.name = "Ada", .core = "calm", .appearance = "tall"},
       "You are Ada. calm Looks: tall. Ada!"},
      // The core's own placeholders are filled by the later passes...
      {"{core}", {.name = "Ada", .core = "I am {name}, {appearance}", .appearance = "tall"}, "I am Ada, tall"},
      // ...but a placeholder inside the name or the appearance stays as written.
      {"{name} / {appearance}", {.name = "{core}", .core = "calm", .appearance = "{name}"}, "{core} / {name}"},
      {"no placeholders", {.name = "Ada"}, "no placeholders"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_system_prompt(c.tmpl, c.c), c.want) << c.tmpl;
}

// Each test gets a fresh fixture with its own data directory and backend. The configuration
// registry is reached through free functions and outlives a fixture, so it is reloaded both before
// and after a test to keep one test's configurations out of the next.
class BackendService : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registry is reread before the backend exists, so the backend starts from this test's
    // data directory.
    model_config::reload();
    backend_ = Backend::create().value();
  }
  void TearDown() override {
    std::error_code ec;
    // The error code overload keeps a folder that is missing or cannot be removed from throwing
    // out of the teardown. The reload below then finds no configurations.
    fs::remove_all(paths::configs_dir().value(), ec);
    model_config::reload();
  }
  // A configuration whose chat model is `repo` (the storage key follows the repo).
  void install(const std::string& id, const std::string& repo) {
    // `set` takes the value as it is to appear in the document, so a string has to be quoted
    // first.
    testing::install_config(testing::ConfigDoc(id).set("llm", "repo", testing::ConfigDoc::quote(repo)));
  }

  // Member order matters: the directory and the endpoint are in place before SetUp creates the
  // backend, and the fixture's hold on the backend is released before either is undone.
  testing::TempDataHome home_;
  testing::ScopedEnv hub_{"HF_ENDPOINT", "http://127.0.0.1:9"};  // nothing listens: no download succeeds
  std::shared_ptr<Backend> backend_;
};

TEST_F(BackendService, HelpersLookTheConfigurationUp) {
  install("cfg", "org/a");
  EXPECT_EQ(prompts_of("cfg")->chat_system, "prompt chat_system");
  EXPECT_EQ(*image_arch_of("cfg"), ImageArch::Sdxl);
  // Comparing the full texts ties both lookups to the same error that `unknown_config` builds, for
  // an unknown id as well as an empty one.
  EXPECT_EQ(prompts_of("nope").error().full(), unknown_config("nope").full());
  EXPECT_EQ(image_arch_of("").error().full(), unknown_config("").full());
}

TEST_F(BackendService, ConcurrentCallersShareOneLoad) {
  install("cfg", "org/a");
  testing::place_tiny_llm("cfg");
  testing::LogCapture logs;
  async::ManualExecutor ex;
  async::Scope scope(ex.executor());
  // Both requests are spawned before `run_until` drives the executor, so neither caller waits for
  // the other's result before asking.
  auto a = scope.spawn(backend_->llm_for("cfg"));
  auto b = scope.spawn(backend_->llm_for("cfg"));
  ASSERT_TRUE(ex.run_until([&] { return a.done() && b.done(); }, 30s));
  auto la = *a.try_take();
  auto lb = *b.try_take();
  ASSERT_TRUE(la.ok()) << la.error().full();
  ASSERT_TRUE(lb.ok()) << lb.error().full();
  EXPECT_EQ(la->get(), lb->get());
  // Equal pointers alone would not rule out a second load whose result was thrown away; a single
  // "loaded" line does.
  EXPECT_EQ(logs.lines_with("rss[llm:loaded]").size(), 1u);
}

TEST_F(BackendService, ADifferentModelReplacesTheCachedOneAndFailuresKeepIt) {
  install("a", "org/a");
  install("b", "org/b");
  install("a-too", "org/a");  // same chat model as "a"
  // No model files are placed for this repo, so loading it needs a download, which fails.
  install("unfetchable", "org/nowhere");
  testing::place_tiny_llm("a");
  testing::place_tiny_llm("b");
  std::string key_a = model_config::llm_by_id("a")->storage_key();

  // Only a weak pointer is kept: the returned shared pointer dies with this statement, leaving the
  // cache as the owner. Holding a shared pointer here would make the `expired()` check further
  // down fail.
  std::weak_ptr<Llm> first = async::block_on(backend_->llm_for("a")).value();
  EXPECT_FALSE(first.expired());
  // The cache goes by storage key, not by configuration id: "a-too" has another id but the same
  // repo, so it gets the very same object.
  EXPECT_EQ(async::block_on(backend_->llm_for("a-too")).value().get(), first.lock().get());

  auto failed = async::block_on(backend_->llm_for("unfetchable"));
  ASSERT_FALSE(failed.ok());
  // The key is an optional inside the result, so a cache emptied by the failed load would compare
  // unequal here too.
  EXPECT_EQ(*async::block_on(backend_->cached_llm_key()), key_a);
  auto unknown = async::block_on(backend_->llm_for("nope"));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().full(), unknown_config("nope").full());

  auto second = async::block_on(backend_->llm_for("b"));
  ASSERT_TRUE(second.ok()) << second.error().full();
  EXPECT_TRUE(first.expired());  // dropped from the cache, and nobody else held it
  EXPECT_EQ(*async::block_on(backend_->cached_llm_key()), model_config::llm_by_id("b")->storage_key());
}

TEST_F(BackendService, UnloadLogsOnlyWhenAModelWasCached) {
  install("cfg", "org/a");
  testing::place_tiny_llm("cfg");
  testing::LogCapture logs;
  // Unloading an empty cache is a success, not an error. The bare "rss[" prefix also catches any
  // other memory line.
  ASSERT_TRUE(async::block_on(backend_->unload_llm()).ok());
  EXPECT_TRUE(logs.lines_with("rss[").empty());

  std::shared_ptr<Llm> held = async::block_on(backend_->llm_for("cfg")).value();
  ASSERT_TRUE(async::block_on(backend_->unload_llm()).ok());
  EXPECT_EQ(logs.lines_with("rss[llm:unloaded]").size(), 1u);
  EXPECT_FALSE(async::block_on(backend_->cached_llm_key()).value());
  // A holder keeps its model: the cache only lets go of it.
  EXPECT_EQ(held.use_count(), 1);
}

TEST_F(BackendService, RemovingAConfigurationReleasesItsModelUnlessShared) {
  install("a", "org/a");
  install("a-too", "org/a");
  testing::place_tiny_llm("a");
  // The path is worked out now because the lookup by "a" has nothing to find once that
  // configuration is removed.
  const fs::path layout = paths::llm_layout_path(model_config::llm_by_id("a")->storage_key()).value();
  ASSERT_TRUE(async::block_on(backend_->llm_for("a")).ok());
  ASSERT_TRUE(fs::exists(layout));  // the model's prepared weight layout
  ASSERT_TRUE(async::block_on(backend_->remove_config("a")).ok());
  EXPECT_TRUE(async::block_on(backend_->cached_llm_key()).value());  // "a-too" still uses it
  EXPECT_TRUE(fs::exists(layout));
  // This was the last configuration with the key of org/a, so now the cached model and its layout
  // go together.
  ASSERT_TRUE(async::block_on(backend_->remove_config("a-too")).ok());
  EXPECT_FALSE(async::block_on(backend_->cached_llm_key()).value());
  EXPECT_FALSE(fs::exists(layout));
}

// deletions

TEST_F(BackendService, DeletingACharacterOrSceneToleratesMissingPictures) {
  Db& db = *backend_->db();
  Character c = db.create_character("Ada", "", "", "").value();
  // No picture folder at all.
  ASSERT_FALSE(fs::exists(home_.data_dir() / "scenes" / std::to_string(c.id)));
  ASSERT_TRUE(async::block_on(backend_->delete_character(c.id)).ok());
  EXPECT_FALSE(db.get_character(c.id).value());
  EXPECT_FALSE(fs::exists(home_.data_dir() / "scenes" / std::to_string(c.id)));

  Character d = db.create_character("Bo", "", "", "").value();
  Scene s = db.create_scene(d.id, "s", "").value();
  fs::path kept = paths::entry_image_path(d.id, s.id, std::nullopt).value();
  // This path is only stored in a row and never written, so the deletion meets a picture that is
  // already gone.
  fs::path removed_by_hand = paths::entry_image_path(d.id, s.id, 7).value();
  testing::write_file(kept, "png");
  fs::path users_file = home_.dir.path() / "important.txt";
  testing::write_file(users_file, "mine");
  ASSERT_TRUE(db.add_entry(s.id, std::nullopt, "", "", "p", kept.string()).ok());
  ASSERT_TRUE(db.add_entry(s.id, std::nullopt, "", "", "p", removed_by_hand.string()).ok());
  // A row another tool pointed elsewhere: its file is not ours to delete.
  ASSERT_TRUE(db.add_entry(s.id, std::nullopt, "", "", "p", users_file.string()).ok());
  // One deletion meets all three cases: a picture that exists, one that is missing and one outside
  // the picture folders. None of them may make it fail.
  ASSERT_TRUE(async::block_on(backend_->delete_scene(s.id)).ok());
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_TRUE(fs::exists(users_file));
  EXPECT_FALSE(db.get_scene(s.id).value());
  EXPECT_TRUE(db.get_character(d.id).value());

  // The portrait named by the row goes with the character; a row naming a
  // file outside the picture folders leaves that file.
  Character e = db.create_character("Cy", "", "", "").value();
  ASSERT_TRUE(db.set_portrait_path(e.id, users_file.string()).ok());
  ASSERT_TRUE(async::block_on(backend_->delete_character(e.id)).ok());
  EXPECT_TRUE(fs::exists(users_file));
}

TEST_F(BackendService, DeleteAllDataRemovesOnlyWhatIsOurs) {
  testing::TempDir models;
  // Declared after `models`, so the variable is restored before the directory it points to is
  // removed.
  testing::ScopedEnv override_env("FABLEWICK_MODELS_DIR", models.path().string());
  install("cfg", "org/a");
  testing::place_tiny_llm("cfg");
  // Both keys are read up front, since the deletion empties the registry they come from.
  std::string llm_key = model_config::llm_by_id("cfg")->storage_key();
  std::string image_key = model_config::image_by_id("cfg")->storage_key();
  testing::write_file(models.path() / "image" / image_key / "unet.safetensors", "w");
  testing::write_file(models.path() / "my-notes.txt", "the user's");
  // No configuration has "hand-made" as its storage key, which is what marks this folder as the
  // user's.
  testing::write_file(models.path() / "llm" / "hand-made" / "model.gguf", "the user's");
  Db& db = *backend_->db();
  Character c = db.create_character("Ada", "", "", "cfg").value();
  testing::write_file(paths::portrait_path(c.id).value(), "png");
  // Saved so that settings.json exists; otherwise the check that it is gone would prove nothing.
  ASSERT_TRUE(Settings{.active_config_id = "cfg"}.save().ok());
  ASSERT_TRUE(async::block_on(backend_->llm_for("cfg")).ok());
  ASSERT_TRUE(fs::exists(paths::llm_layout_path(llm_key).value()));

  ASSERT_TRUE(async::block_on(backend_->delete_all_data()).ok());
  EXPECT_FALSE(fs::exists(home_.cache_dir() / "llm-layouts"));
  // The same `Db` reference is used after the wipe: the rows are gone, but the store must still
  // answer queries.
  EXPECT_TRUE(db.list_characters().value().empty());
  EXPECT_FALSE(fs::exists(home_.data_dir() / "scenes"));
  EXPECT_FALSE(fs::exists(models.path() / "llm" / llm_key));
  // The image folder held nothing but our model and goes entirely, while "llm" has to stay for the
  // sake of "hand-made".
  EXPECT_FALSE(fs::exists(models.path() / "image"));
  EXPECT_TRUE(fs::exists(models.path() / "my-notes.txt"));
  EXPECT_TRUE(fs::exists(models.path() / "llm" / "hand-made" / "model.gguf"));
  EXPECT_TRUE(fs::is_empty(home_.data_dir() / "configs"));  // made anew by the reload
  EXPECT_FALSE(fs::exists(home_.data_dir() / "settings.json"));
  EXPECT_TRUE(model_config::configs().empty());
  EXPECT_FALSE(async::block_on(backend_->cached_llm_key()).value());
}

TEST_F(BackendService, DeleteAllDataRemovesTheWholeModelsFolderOfTheDataDirectory) {
  install("cfg", "org/a");
  testing::place_tiny_llm("cfg");
  // Unlike in the test above, no override is set, so the models folder lies inside the data
  // directory and even a file no configuration knows goes with it.
  testing::write_file(home_.data_dir() / "models" / "stray.bin", "x");
  ASSERT_TRUE(async::block_on(backend_->delete_all_data()).ok());
  EXPECT_FALSE(fs::exists(home_.data_dir() / "models"));
  // The database file itself stays; deleting all data empties its tables instead.
  EXPECT_TRUE(fs::exists(home_.data_dir() / "fablewick.db"));
}

}  // namespace
}  // namespace fw
