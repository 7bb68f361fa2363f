// The app's screens on the headless renderer, with a data directory, a
// backend and a store of their own, a catalogue server, the download job's
// channel and a file dialog that answers what the test says.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app_support.h"
#include "core/model_config.h"
#include "core/paths.h"
#include "screens/app.h"
#include "support/config_doc.h"
#include "support/files.h"
#include "http_server.h"
#include "support/temp_env.h"
#include "test_time.h"
#include "ui/headless.h"

namespace fw {

class ScreensTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model_config::reload();
    auto created = Backend::create();
    ASSERT_TRUE(created.ok()) << created.error().full();
    backend_ = *created;
    backend_->set_render_worker(testing::FakeWorker::exe());
    store_ = make_store(*backend_);
    auto [tx, rx] = async::channel<DownloadRequest>();
    downloads_ = std::move(tx);
    requests_ = std::make_shared<async::Receiver<DownloadRequest>>(std::move(rx));
    catalogue_.route("/contents/configs", {.status = 200, .body = "[]"});
  }
  void TearDown() override {
    page_.reset();
    backend_.reset();
    model_config::reload();
  }

  // The shell at `path`, as App provides it, after its tasks (unless `wait` is false).
  ui::Headless& open(std::string path, bool wait = true) {
    page_.reset();
    auto b = backend_;
    auto s = store_;
    auto d = downloads_;
    auto answer = answer_;
    page_ = std::make_unique<ui::Headless>(
        [=] {
          ui::provide_context(b);
          ui::provide_context(s);
          ui::provide_context(d);
          ui::provide_context(ChooseFile([answer](ui::FileDialogOptions opts) -> async::Task<std::optional<std::string>> {
            answer->asked.push_back(opts.title + " | " + opts.filter_name + " | " + opts.patterns.at(0));
            co_return answer->path;
          }));
          return ui::component(AppShell);
        },
        std::move(path));
    if (wait) settle();
    return *page_;
  }
  // The text of the first match, or a note that there is none.
  std::string text_of(std::string_view selector) {
    auto* n = page_->find(selector);
    return n ? n->text_content() : "<nothing matches " + std::string(selector) + ">";
  }
  // Runs the page's tasks until everything it shows has loaded.
  void settle() {
    ASSERT_TRUE(page_->run_until_settled(test_time::scaled(std::chrono::seconds(10)))) << "the page kept loading";
  }

  void install(const testing::ConfigDoc& doc) {
    auto meta = model_config::import_config(doc.text());
    ASSERT_TRUE(meta.ok()) << meta.error().full();
    bump(store_.config_revision);
  }
  Character add_character(const std::string& name) {
    auto c = backend_->db()->create_character(name, "core of " + name, "looks of " + name, "test-config");
    EXPECT_TRUE(c.ok());
    store_.characters.set(*backend_->db()->list_characters());
    return *c;
  }
  Scene add_scene(int64_t character_id, const std::string& name) {
    auto s = backend_->db()->create_scene(character_id, name, "a place");
    EXPECT_TRUE(s.ok());
    return *s;
  }
  // A small picture file in the character's picture directory.
  std::string picture(int64_t character_id, const std::string& name) {
    auto path = *paths::scenes_dir(character_id) / name;
    testing::write_file(path, std::string("\x89PNG\r\n\x1a\n", 8));
    return path.string();
  }

  struct Answer {
    std::optional<std::string> path;    // what the dialog answers; none: cancelled
    std::vector<std::string> asked;     // "title | filter | pattern" per dialog shown
  };

  testing::TempDataHome home_;
  // Pictures are painted by the fake worker; without a script of the test's
  // own it fails at once (no test paints by accident).
  testing::FakeWorker worker_{"exit 1"};
  testing::HttpServer catalogue_;
  testing::ScopedEnv catalogue_url_{remote_catalog::kEndpointEnv, catalogue_.url("/contents/configs")};
  std::shared_ptr<Backend> backend_;
  Store store_;
  DownloadSender downloads_;
  std::shared_ptr<async::Receiver<DownloadRequest>> requests_;
  std::shared_ptr<Answer> answer_ = std::make_shared<Answer>();
  std::unique_ptr<ui::Headless> page_;
};

}  // namespace fw
