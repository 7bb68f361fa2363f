// The registry of installed configurations, storage keys and the public
// catalogue (against a loopback HTTP server).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "base/stack.h"
#include "core/catalog.h"
#include "core/log.h"
#include "core/model_config.h"
#include "core/paths.h"
#include "core/remote_catalog.h"
#include "core/settings.h"
#include "support/config_doc.h"
#include "http_server.h"
#include "support/temp_env.h"

namespace fw {
namespace {

namespace fs = std::filesystem;
using catalog::ConvertRequired;
using catalog::DiffusersRepo;
using catalog::FluxConvert;
using catalog::ImageModel;
using catalog::LlmModel;
using testing::ConfigDoc;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}
void write_all(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::vector<std::string> ids_of(const std::vector<catalog::ConfigMeta>& metas) {
  std::vector<std::string> out;
  for (const auto& m : metas) out.push_back(m.id);
  return out;
}

// Storage keys
// Expected values computed separately (a few lines of Python over the same
// FNV-1a definition), not by this code.

LlmModel llm(std::string repo, std::string file, std::string tok) {
  LlmModel m;
  m.repo = std::move(repo);
  m.file = std::move(file);
  m.tokenizer_repo = std::move(tok);
  return m;
}
ImageModel image(catalog::ImageSource source) {
  ImageModel m;
  m.source = std::move(source);
  return m;
}

TEST(StorageKeys, KnownVectors) {
  EXPECT_EQ(llm("a", "b", "c").storage_key(), "db0b4c9b6b5040f8");
  EXPECT_EQ(llm("ab", "", "c").storage_key(), "729461aa6c3c1840");  // the zero bytes separate the texts
  EXPECT_EQ(llm("", "", "").storage_key(), "49d53ea1feef78e8");
  EXPECT_EQ(llm("bartowski/Meta-Llama-3.1-8B-Instruct-GGUF", "Meta-Llama-3.1-8B-Instruct-Q4_K_M.gguf",
                "unsloth/Meta-Llama-3.1-8B-Instruct")
                .storage_key(),
            "c7ce8b595c3dc656");
  EXPECT_EQ(image(DiffusersRepo{"x"}).storage_key(), "bbcd062ce83bc090");
  EXPECT_EQ(image(DiffusersRepo{"stabilityai/stable-diffusion-xl-base-1.0"}).storage_key(), "91959b842ef49c04");
  EXPECT_EQ(image(DiffusersRepo{"org/repo16100"}).storage_key(), "002c2076f296254b");  // leading zeros kept
  EXPECT_EQ(image(DiffusersRepo{"\u00e9"}).storage_key(), "5a57b74e9e8fa348");       // UTF-8 bytes
  EXPECT_EQ(image(DiffusersRepo{""}).storage_key(), "7edd8dbbd6295548");             // the start state itself
  // Same first text, different kinds: different keys.
  EXPECT_EQ(image(ConvertRequired{"x", "notes differ"}).storage_key(), "8b5b1ba53e41b94e");
  EXPECT_EQ(image(FluxConvert{"x", "", "", "n"}).storage_key(), "aa840c30d40f9e14");
  EXPECT_EQ(image(FluxConvert{"black-forest-labs/FLUX.1-schnell", "flux1-schnell.safetensors", "q8_0", ""})
                .storage_key(),
            "97aa5a9f640e1fca");
}

TEST(StorageKeys, OnlyTheWeightSourceCounts) {
  LlmModel a = llm("r", "f", "t");
  LlmModel b = a;
  b.id = "other";
  b.name = "Other name";
  b.arch = LlmArch::Mistral;
  b.chat_template = ChatTemplateKind::Mistral;
  EXPECT_EQ(a.storage_key(), b.storage_key());
  b.file = "g";
  EXPECT_NE(a.storage_key(), b.storage_key());

  ImageModel i = image(FluxConvert{"r", "f", "q8_0", "a"});
  ImageModel j = i;
  j.id = "x";
  j.name = "y";
  j.default_steps = 4;
  j.arch = ImageArch::Sdxl;
  j.source = FluxConvert{"r", "f", "q8_0", "other notes"};
  EXPECT_EQ(i.storage_key(), j.storage_key());
  j.source = FluxConvert{"r", "f", "q4_0", "a"};
  EXPECT_NE(i.storage_key(), j.storage_key());
}

// Registry

// A fresh data home with the process registry reloaded from it; left empty.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    configs_ = *paths::configs_dir();
    model_config::reload();
  }
  void TearDown() override {
    fs::remove_all(configs_);
    model_config::reload();
  }
  fs::path models() const { return home_.data_dir() / "models"; }

  testing::TempDataHome home_;
  fs::path configs_;
};

TEST_F(RegistryTest, EmptyDirectory) {
  EXPECT_TRUE(model_config::configs().empty());
  EXPECT_TRUE(model_config::load_errors().empty());
  EXPECT_EQ(model_config::llm_by_id("x"), nullptr);
}

TEST_F(RegistryTest, LoadsInListingOrderAndRecordsProblems) {
  write_all(configs_ / "one.toml", ConfigDoc("alpha").text());
  write_all(configs_ / "two.toml", ConfigDoc("beta").text());
  write_all(configs_ / "three.toml", ConfigDoc("alpha").set("", "name", "\"Second alpha\"").text());
  write_all(configs_ / "broken.toml", "id = \n");
  write_all(configs_ / "latin1.toml", "# caf\xe9\n" + ConfigDoc("gamma").text());
  write_all(configs_ / "bad\xff.toml", "id = \"Bad\"\n");  // a file name that is not UTF-8
  fs::create_directory(configs_ / "folder.toml");
  ASSERT_EQ(mkfifo((configs_ / "pipe.toml").c_str(), 0600), 0);  // must not hang the load
  write_all(configs_ / "upper.TOML", ConfigDoc("upper").text());  // the extension is case-sensitive
  write_all(configs_ / ".toml", ConfigDoc("hidden").text());      // no extension at all
  write_all(configs_ / "notes.txt", "x");
  write_all(configs_ / "alpha.toml.tmp", ConfigDoc("tmp").text());

  // Expected: the directory's own listing order, not sorted.
  std::vector<std::string> expected_ids, expected_errors;
  bool alpha_seen = false;
  std::string alpha_name;  // of the file listed first
  for (const auto& e : fs::directory_iterator(configs_)) {
    std::string n = e.path().filename().string();
    if (n == "one.toml" || n == "three.toml") {
      if (!alpha_seen) {
        expected_ids.push_back("alpha");
        alpha_name = n == "one.toml" ? "Test configuration" : "Second alpha";
      } else expected_errors.push_back(n + ": duplicate id `alpha`, skipped");
      alpha_seen = true;
    } else if (n == "two.toml") {
      expected_ids.push_back("beta");
    } else if (n == "broken.toml") {
      expected_errors.push_back("broken.toml: parsing TOML configuration: ");  // prefix; the reader's text follows
    } else if (n == "latin1.toml") {
      expected_errors.push_back("latin1.toml: configuration is not valid UTF-8");
    } else if (n == "bad\xff.toml") {
      expected_errors.push_back("bad\uFFFD.toml: parsing TOML configuration: ");
    } else if (n == "pipe.toml") {
      expected_errors.push_back("pipe.toml: parsing TOML configuration: missing key `id`");
    } else if (n == "folder.toml") {
      expected_errors.push_back("folder.toml: Is a directory (os error 21)");
    }
  }
  model_config::reload();
  EXPECT_EQ(ids_of(model_config::configs()), expected_ids);
  auto errors = model_config::load_errors();
  ASSERT_EQ(errors.size(), expected_errors.size()) << ::testing::PrintToString(errors);
  for (size_t i = 0; i < errors.size(); ++i)
    EXPECT_EQ(errors[i].substr(0, expected_errors[i].size()), expected_errors[i]) << errors[i];
  // The first file with an id wins.
  for (const auto& m : model_config::configs()) {
    if (m.id == "alpha") {
      EXPECT_EQ(m.name, alpha_name);
    }
  }
}

// A file built to exhaust the TOML reader's stack costs only its own entry:
// the others load, and every recorded problem is also logged at WARN.
TEST_F(RegistryTest, HostileFileIsRecordedAndLoggedAndTheRestLoad) {
  std::string header = "[a";
  for (int i = 0; i < 50000; ++i) header += ".a";
  write_all(configs_ / "deep.toml", header + "]\n");
  write_all(configs_ / "good.toml", ConfigDoc("good").text());
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
  log::core().sinks().push_back(sink);
  base::run_with_stack(256 << 10, [] { model_config::reload(); });
  log::core().sinks().pop_back();

  EXPECT_EQ(ids_of(model_config::configs()), std::vector<std::string>{"good"});
  auto errors = model_config::load_errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("deep.toml: parsing TOML configuration: document is too deeply nested", 0), 0u)
      << errors[0];
  auto logged = sink->last_raw();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, spdlog::level::warn);
  EXPECT_EQ(std::string(logged[0].payload.begin(), logged[0].payload.end()), "loading configurations: " + errors[0]);
}

TEST_F(RegistryTest, UnreadableFileIsAnError) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  write_all(configs_ / "locked.toml", ConfigDoc("locked").text());
  chmod((configs_ / "locked.toml").c_str(), 0);
  model_config::reload();
  EXPECT_TRUE(model_config::configs().empty());
  EXPECT_EQ(model_config::load_errors(), std::vector<std::string>{"locked.toml: Permission denied (os error 13)"});
}

TEST_F(RegistryTest, LookupsAndRecords) {
  ConfigDoc d("cfg");
  d.set("image", "guidance_scale", "0").source({{"kind", "\"flux_convert\""}, {"transformer_file", "\"t.sft\""},
                                                 {"quant", "\"q5_0\""}});
  write_all(configs_ / "cfg.toml", d.text());
  model_config::reload();
  auto l = model_config::llm_by_id("cfg");
  auto i = model_config::image_by_id("cfg");
  auto p = model_config::prompts_for("cfg");
  ASSERT_TRUE(l && i && p);
  EXPECT_EQ(l->id, "cfg");
  EXPECT_EQ(l->file, "llm-Q4_K_M.gguf");
  EXPECT_EQ(i->id, "cfg");
  EXPECT_EQ(i->source.index(), 2u);
  EXPECT_EQ(i->width, 1024u);
  EXPECT_EQ(p->scene_namer, "prompt scene_namer");
  // Every meta copy shares the one Prompts record.
  EXPECT_EQ(model_config::configs()[0].prompts.get(), p.get());
  EXPECT_EQ(model_config::llm_by_id("CFG"), nullptr);  // exact, case-sensitive
  EXPECT_EQ(model_config::image_by_id("cf"), nullptr);
  EXPECT_EQ(model_config::prompts_for(""), nullptr);
}

TEST_F(RegistryTest, ImportWritesExactBytesAndListsLast) {
  write_all(configs_ / "first.toml", ConfigDoc("first").text());
  model_config::reload();
  const std::string bytes = "# hand-written, kept as is\n" + ConfigDoc("second").text() + "\n\n";
  auto meta = model_config::import_config(bytes);
  ASSERT_TRUE(meta.ok()) << meta.error().full();
  EXPECT_EQ(meta->id, "second");
  EXPECT_EQ(meta->name, "Test configuration");
  EXPECT_EQ(read_all(configs_ / "second.toml"), bytes);
  EXPECT_FALSE(fs::exists(configs_ / "second.toml.tmp"));
  EXPECT_EQ(ids_of(model_config::configs()), (std::vector<std::string>{"first", "second"}));
  EXPECT_NE(model_config::llm_by_id("second"), nullptr);
}

TEST_F(RegistryTest, ImportFailuresChangeNothing) {
  const std::string original = ConfigDoc("taken").text();
  write_all(configs_ / "taken.toml", original);
  model_config::reload();

  auto dup = model_config::import_config(ConfigDoc("taken").set("", "name", "\"New\"").text());
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().full(), "a configuration with id `taken` already exists, remove it first");
  EXPECT_EQ(read_all(configs_ / "taken.toml"), original);

  auto invalid = model_config::import_config(ConfigDoc("fresh").set("image", "width", "0").text());
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().full(), "[image] `width` and `height` must be > 0");
  EXPECT_FALSE(fs::exists(configs_ / "fresh.toml"));

  // The target cannot be written: a directory stands where the file goes.
  fs::create_directories(configs_ / "blocked.toml" / "inside");
  auto blocked = model_config::import_config(ConfigDoc("blocked").text());
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message(), "writing config to " + (configs_ / "blocked.toml").string());
  EXPECT_EQ(blocked.error().chain().size(), 2u);

  EXPECT_EQ(ids_of(model_config::configs()), std::vector<std::string>{"taken"});
}

TEST_F(RegistryTest, ConcurrentImportsOfOneIdInstallItOnce) {
  std::atomic<int> succeeded{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] { succeeded += model_config::import_config(ConfigDoc("race").text()).ok(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(succeeded, 1);
  EXPECT_EQ(ids_of(model_config::configs()), std::vector<std::string>{"race"});
}

// Two configurations share one chat model; the image models differ.
TEST_F(RegistryTest, RemovalDeletesWeightsNoOtherConfigurationUses) {
  ASSERT_TRUE(model_config::import_config(ConfigDoc("one").set("image.source", "repo", "\"org/sdxl-a\"").text()).ok());
  ASSERT_TRUE(model_config::import_config(ConfigDoc("two")
                                              .set("llm", "name", "\"Renamed\"")
                                              .set("llm", "arch", "\"mistral\"")
                                              .set("image.source", "repo", "\"org/sdxl-b\"")
                                              .text())
                  .ok());
  const std::string llm_key = model_config::llm_by_id("one")->storage_key();
  ASSERT_EQ(llm_key, model_config::llm_by_id("two")->storage_key());
  const fs::path llm_dir = *paths::llm_model_dir(llm_key);
  const fs::path image_one = *paths::image_model_dir(model_config::image_by_id("one")->storage_key());
  const fs::path image_two = *paths::image_model_dir(model_config::image_by_id("two")->storage_key());
  ASSERT_NE(image_one, image_two);
  write_all(llm_dir / "model.gguf", "weights");
  write_all(image_one / "unet.safetensors", "weights");

  ASSERT_TRUE(model_config::remove_config("one").ok());
  EXPECT_FALSE(fs::exists(configs_ / "one.toml"));
  EXPECT_TRUE(fs::exists(llm_dir / "model.gguf"));  // still used by "two"
  EXPECT_FALSE(fs::exists(image_one));
  EXPECT_TRUE(fs::exists(image_two));
  EXPECT_EQ(ids_of(model_config::configs()), std::vector<std::string>{"two"});

  ASSERT_TRUE(model_config::remove_config("two").ok());
  EXPECT_FALSE(fs::exists(llm_dir));
  EXPECT_FALSE(fs::exists(image_two));
  EXPECT_TRUE(fs::exists(models() / "llm"));  // only the key's directory goes

  auto again = model_config::remove_config("two");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().full(), "no configuration with id `two`");
}

TEST_F(RegistryTest, RemovalKeepsTheUsersOwnDirectoryAndHonoursTheModelsOverride) {
  testing::TempDir override_dir;
  testing::ScopedEnv env("FABLEWICK_MODELS_DIR", override_dir.path().string());
  ASSERT_TRUE(model_config::import_config(
                  ConfigDoc("manual").source({{"kind", "\"convert_required\""}, {"dir", "\"my-pipeline\""}}).text())
                  .ok());
  fs::create_directories(override_dir.path() / "my-pipeline" / "unet");
  const fs::path llm_dir = *paths::llm_model_dir(model_config::llm_by_id("manual")->storage_key());
  ASSERT_EQ(llm_dir.parent_path().parent_path(), override_dir.path());

  ASSERT_TRUE(model_config::remove_config("manual").ok());
  EXPECT_TRUE(fs::is_directory(override_dir.path() / "my-pipeline" / "unet"));
  EXPECT_FALSE(fs::exists(llm_dir));
}

TEST_F(RegistryTest, RemovalOfAFileNamedOtherwiseIsUndoneByReload) {
  write_all(configs_ / "custom-name.toml", ConfigDoc("real-id").text());
  model_config::reload();
  ASSERT_TRUE(model_config::remove_config("real-id").ok());
  EXPECT_TRUE(model_config::configs().empty());
  EXPECT_TRUE(fs::exists(configs_ / "custom-name.toml"));
  model_config::reload();
  EXPECT_EQ(ids_of(model_config::configs()), std::vector<std::string>{"real-id"});
}

TEST_F(RegistryTest, FileThatCannotBeDeletedIsReportedAfterUnlinking) {
  ASSERT_TRUE(model_config::import_config(ConfigDoc("stuck").text()).ok());
  const fs::path llm_dir = *paths::llm_model_dir(model_config::llm_by_id("stuck")->storage_key());
  fs::remove(configs_ / "stuck.toml");
  fs::create_directories(configs_ / "stuck.toml" / "x");  // unlink() refuses a directory

  auto removed = model_config::remove_config("stuck");
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().message(), "removing config file " + (configs_ / "stuck.toml").string());
  EXPECT_TRUE(model_config::configs().empty());  // already unlinked
  EXPECT_TRUE(fs::exists(llm_dir));              // weights kept: later steps skipped
}

TEST_F(RegistryTest, ReferencesOutliveRemovalAndReload) {
  ASSERT_TRUE(model_config::import_config(ConfigDoc("kept").text()).ok());
  catalog::LlmModelRef l = model_config::llm_by_id("kept");
  catalog::ImageModelRef i = model_config::image_by_id("kept");
  catalog::PromptsRef p = model_config::prompts_for("kept");
  auto meta = model_config::configs().at(0);
  ASSERT_TRUE(model_config::remove_config("kept").ok());
  model_config::reload();
  EXPECT_EQ(model_config::llm_by_id("kept"), nullptr);
  EXPECT_EQ(l->repo, "org/llm-GGUF");
  EXPECT_EQ(i->name, "Test image");
  EXPECT_EQ(p->chat_system, "prompt chat_system");
  EXPECT_EQ(meta.prompts->action_tagger, "prompt action_tagger");
}

TEST_F(RegistryTest, SettingsForgetAnUninstalledActiveConfiguration) {
  ASSERT_TRUE(model_config::import_config(ConfigDoc("installed").text()).ok());
  for (const auto& [id, kept] : {std::pair{"installed", true}, std::pair{"gone", false}}) {
    write_all(*paths::settings_path(),
              fmt::format("{{\"active_config_id\": \"{}\", \"image_steps\": 9, \"image_guidance\": 2.5}}", id));
    Settings s = Settings::load_or_default();
    EXPECT_EQ(s.active_config_id, kept ? std::optional<std::string>(id) : std::nullopt) << id;
    EXPECT_EQ(s.image_steps, 9u);
    EXPECT_EQ(s.image_guidance, 2.5);
  }
}

// Public catalogue

class RemoteCatalogTest : public RegistryTest {
 protected:
  std::string listing_url() const { return server_.url("/repos/fablewick/fablewick/contents/configs"); }
  testing::HttpServer server_;
};

std::string entry(const std::string& name, const std::string& type, const std::string& url_json) {
  return fmt::format(R"({{"name": "{}", "path": "configs/{}", "sha": "0", "size": 10, "type": "{}", "download_url": {}}})",
                     name, name, type, url_json);
}

TEST_F(RemoteCatalogTest, ListingKeepsTomlFilesWithAnAddressSortedByBytes) {
  const std::string body = "[" +
                           entry("old", "dir", "null") + "," + entry("README.md", "file", "\"http://h/README.md\"") +
                           "," + entry("b.toml", "file", "\"http://h/b1\"") + "," +
                           entry("A.toml", "file", "\"http://h/A\"") + "," + entry("x.toml", "file", "null") + "," +
                           entry("y.TOML", "file", "\"http://h/y\"") + "," + entry("a.toml.toml", "file", "\"http://h/a\"") +
                           "," + entry(".toml", "file", "\"http://h/dot\"") + "," +
                           entry("z.toml", "symlink", "\"http://h/z\"") + "," + entry("b.toml", "file", "\"http://h/b2\"") +
                           "," + R"({"name": "w.toml", "type": "file"})" + "]";
  server_.route("/repos/fablewick/fablewick/contents/configs", {.status = 200, .body = body});
  auto list = remote_catalog::list(listing_url());
  ASSERT_TRUE(list.ok()) << list.error().full();
  const std::vector<remote_catalog::RemoteConfig> expected = {
      {"", "http://h/dot"}, {"A", "http://h/A"}, {"a", "http://h/a"}, {"b", "http://h/b1"}, {"b", "http://h/b2"}};
  EXPECT_EQ(*list, expected);

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("User-Agent"), "fablewick");
  EXPECT_EQ(requests[0].header("Accept"), "application/vnd.github+json");
  EXPECT_FALSE(requests[0].has_header("Authorization"));
}

TEST_F(RemoteCatalogTest, ListingFailures) {
  struct Case {
    int status;
    std::string body;
    std::string message;   // outermost message
    std::string in_cause;  // part of the full chain
  };
  const Case cases[] = {
      {403, R"({"message": "API rate limit exceeded"})", "HTTP status 403 for url (" + listing_url() + ")", ""},
      {404, R"({"message": "Not Found"})", "HTTP status 404 for url (" + listing_url() + ")", ""},
      {200, R"({"name": "a.toml", "type": "file"})", "error decoding response body", "found object"},
      {200, "not json", "error decoding response body", "parse error"},
      {200, R"([{"type": "file", "download_url": null}])", "error decoding response body", "missing field `name`"},
      {200, R"([{"name": "a.toml", "type": 3}])", "error decoding response body", "`type`"},
      {200, R"([{"name": "a.toml", "type": "file", "download_url": 5}])", "error decoding response body", "`download_url`"},
  };
  for (const auto& c : cases) {
    server_.route("/repos/fablewick/fablewick/contents/configs", {.status = c.status, .body = c.body});
    auto list = remote_catalog::list(listing_url());
    ASSERT_FALSE(list.ok()) << c.body;
    EXPECT_EQ(list.error().message(), c.message) << c.body;
    EXPECT_NE(list.error().full().find(c.in_cause), std::string::npos) << list.error().full();
  }
  // No entry qualifies: an empty list, not an error.
  server_.route("/repos/fablewick/fablewick/contents/configs", {.status = 200, .body = "[]"});
  auto empty = remote_catalog::list(listing_url());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST_F(RemoteCatalogTest, TransportFailureNamesTheAddress) {
  std::string url;
  {
    testing::HttpServer closed;
    url = closed.url("/configs");
  }  // nothing listens there any more
  auto list = remote_catalog::list(url);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().message(), "error sending request for url (" + url + ")");
  // Only http and https are followed.
  auto file = remote_catalog::import("file:///etc/passwd");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().message(), "error sending request for url (file:///etc/passwd)");
}

TEST_F(RemoteCatalogTest, EndpointIsBuiltInUnlessOverridden) {
  {
    testing::ScopedEnv env(remote_catalog::kEndpointEnv, std::nullopt);
    EXPECT_EQ(remote_catalog::endpoint(), "https://api.github.com/repos/fablewick/fablewick/contents/configs");
  }
  testing::ScopedEnv env(remote_catalog::kEndpointEnv, listing_url());
  EXPECT_EQ(remote_catalog::endpoint(), listing_url());
}

TEST_F(RemoteCatalogTest, ImportInstallsTheBodyAsReceived) {
  const std::string bytes = "# published\r\n" + ConfigDoc("published").text();
  server_.route("/raw/published.toml", {.status = 200, .body = bytes});
  server_.route("/raw/moved.toml", {.status = 302, .headers = {{"Location", "/raw/published.toml"}}});
  auto meta = remote_catalog::import(server_.url("/raw/moved.toml"));  // redirects are followed
  ASSERT_TRUE(meta.ok()) << meta.error().full();
  EXPECT_EQ(meta->id, "published");
  EXPECT_EQ(read_all(configs_ / "published.toml"), bytes);
  EXPECT_EQ(ids_of(model_config::configs()), std::vector<std::string>{"published"});

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path, "/raw/published.toml");
  EXPECT_EQ(requests[1].header("User-Agent"), "fablewick");
  EXPECT_FALSE(requests[1].has_header("Accept"));

  // The same file again: its id is installed now.
  auto again = remote_catalog::import(server_.url("/raw/published.toml"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().full(), "a configuration with id `published` already exists, remove it first");
  EXPECT_EQ(read_all(configs_ / "published.toml"), bytes);
}

TEST_F(RemoteCatalogTest, ImportFailuresWriteNothing) {
  server_.route("/raw/invalid.toml", {.status = 200, .body = ConfigDoc("invalid").set("", "id", "\"Bad Id\"").text()});
  auto invalid = remote_catalog::import(server_.url("/raw/invalid.toml"));
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().full(),
            "id `Bad Id` must be non-empty and use only lowercase letters, digits, '.', '_' or '-'");

  auto missing = remote_catalog::import(server_.url("/raw/missing.toml"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().full(), "HTTP status 404 for url (" + server_.url("/raw/missing.toml") + ")");

  EXPECT_TRUE(fs::is_empty(configs_));
  EXPECT_TRUE(model_config::configs().empty());
}

}  // namespace
}  // namespace fw
