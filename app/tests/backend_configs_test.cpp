// The backend's configuration operations, end to end against a loopback
// catalogue server.
#include <gtest/gtest.h>

#include <filesystem>

#include "backend/backend.h"
#include "core/model_config.h"
#include "core/paths.h"
#include "support/config_doc.h"
#include "http_server.h"
#include "support/temp_env.h"

namespace fw {
namespace {

namespace fs = std::filesystem;

// Exercises listing, importing and removing configurations through a Backend whose catalogue
// address is overridden by an environment variable. Each test gets its own fixture, registers
// canned replies on the local server, then drives the backend's tasks to completion with block_on
// and compares results or the full error text.
class BackendConfigs : public ::testing::Test {
 protected:
  void SetUp() override {
    // Members are constructed before SetUp runs, so the registry is reread with home_ and
    // endpoint_ already in place.
    model_config::reload();
    auto created = Backend::create();
    ASSERT_TRUE(created.ok()) << created.error().full();
    backend_ = *created;
  }
  void TearDown() override {
    // Members outlive TearDown, so the reload after this deletion finds no files and the
    // process-wide registry carries nothing into the next test.
    fs::remove_all(*paths::configs_dir());
    model_config::reload();
  }

  testing::TempDataHome home_;
  testing::HttpServer server_;
  // Must stay below server_: members initialise in declaration order, and this one calls
  // server_.url().
  testing::ScopedEnv endpoint_{remote_catalog::kEndpointEnv, server_.url("/contents/configs")};
  std::shared_ptr<Backend> backend_;
};

TEST_F(BackendConfigs, ListsImportsAndRemoves) {
  const std::string file = testing::ConfigDoc("from-catalogue").text();
  server_.route("/raw/from-catalogue.toml", {.status = 200, .body = file});
  // Three entries go in and two come out: the "dir" entry is dropped, ".toml" is stripped, and
  // "z", though first here, sorts last. No route serves z.toml, which makes its later import fail
  // with 404.
  server_.route("/contents/configs",
                {.status = 200,
                 .body = R"([{"name": "z.toml", "type": "file", "download_url": ")" + server_.url("/raw/z.toml") +
                         R"("}, {"name": "from-catalogue.toml", "type": "file", "download_url": ")" +
                         server_.url("/raw/from-catalogue.toml") + R"("}, {"name": "docs", "type": "dir"}])"});

  auto list = async::block_on(backend_->list_remote_configs());
  ASSERT_TRUE(list.ok()) << list.error().full();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "from-catalogue");
  EXPECT_EQ((*list)[1].name, "z");

  auto meta = async::block_on(backend_->import_remote_config((*list)[0].download_url));
  ASSERT_TRUE(meta.ok()) << meta.error().full();
  EXPECT_EQ(meta->id, "from-catalogue");
  EXPECT_TRUE(fs::exists(*paths::config_file_path("from-catalogue")));

  // A missing file is an error naming the status; nothing is installed.
  auto missing = async::block_on(backend_->import_remote_config((*list)[1].download_url));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().full(), "HTTP status 404 for url (" + server_.url("/raw/z.toml") + ")");

  auto removed = async::block_on(backend_->remove_config("from-catalogue"));
  ASSERT_TRUE(removed.ok()) << removed.error().full();
  EXPECT_TRUE(model_config::configs().empty());
  auto again = async::block_on(backend_->remove_config("from-catalogue"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().full(), "no configuration with id `from-catalogue`");
}

TEST_F(BackendConfigs, ListingErrorsReachTheCaller) {
  server_.route("/contents/configs", {.status = 403, .body = R"({"message": "API rate limit exceeded"})"});
  auto list = async::block_on(backend_->list_remote_configs());
  ASSERT_FALSE(list.ok());
  // Only the status and URL are reported; the message in the JSON body does not appear.
  EXPECT_EQ(list.error().full(), "HTTP status 403 for url (" + server_.url("/contents/configs") + ")");
}

}  // namespace
}  // namespace fw
