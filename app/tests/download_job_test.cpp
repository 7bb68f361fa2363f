// The download job and the backend's readiness listing, with installed
// configurations in a temporary data home.
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "async/task.h"
#include "backend/backend.h"
#include "core/download.h"
#include "core/model_config.h"
#include "core/paths.h"
#include "download_job.h"
#include "support/config_doc.h"
#include "support/temp_env.h"

namespace fw {
namespace {

namespace fs = std::filesystem;
using testing::ConfigDoc;

// Tests download requests and readiness listings against configurations installed in a temporary
// data home, with files laid on disk by hand in place of successful transfers. The fixture
// re-reads the configurations and builds a backend; a test then installs configurations, places
// some of their files, and either feeds the job or asks the backend what is ready. What the job
// publishes passes through callbacks into a recorder, whose vectors keep the order for the
// assertions. Installing has to come before placing, because the folders are derived from the
// installed entry's storage key.
void write_file(const fs::path& p, std::string_view bytes) {
  // The stream is a temporary, so the file is closed when the statement ends. Truncation lets a
  // later call with "" turn a full file into an empty one.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
}

// Records everything the job publishes.
struct Recorder {
  std::vector<std::optional<DownloadTriple>> progress;
  std::vector<std::string> notices;
  uint32_t revision = 0;
  // The callbacks hold a pointer to this recorder, so it must stay in place and outlive the job.
  // The tests therefore declare it before the scope that runs the job.
  DownloadSink sink() {
    return {.set_progress = [this](std::optional<DownloadTriple> t) { progress.push_back(std::move(t)); },
            .set_notice = [this](std::string n) { notices.push_back(std::move(n)); },
            .get_revision = [this] { return revision; },
            .set_revision = [this](uint32_t v) { revision = v; }};
  }
};

// Inside fw, a plain testing:: finds the project's own helper namespace; the leading :: is what
// reaches GoogleTest and GoogleMock.
class DownloadJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model_config::reload();
    auto created = Backend::create();
    ASSERT_TRUE(created.ok()) << created.error().full();
    backend_ = *created;
  }
  void TearDown() override { model_config::reload(); }

  // A failed assertion leaves only this helper, not the calling test, which carries on with its
  // next statement.
  void install(const ConfigDoc& doc) {
    auto meta = model_config::import_config(doc.text());
    ASSERT_TRUE(meta.ok()) << meta.error().full();
  }
  // Places every file of the configuration's two models.
  void place_all(const std::string& id) {
    // The lookup is used unchecked, so the id must already be installed. Each file gets at least
    // one byte, since an empty one would read as not downloaded.
    auto llm = model_config::llm_by_id(id);
    fs::path llm_dir = *paths::llm_model_dir(llm->storage_key());
    write_file(llm_dir / llm->file, "gguf");
    write_file(llm_dir / "tokenizer.json", "{}");
    auto image = model_config::image_by_id(id);
    fs::path image_dir = *paths::image_model_dir(image->storage_key());
    for (const auto& f : download::diffusers_files()) write_file(image_dir / f, "weights");
  }

  testing::TempDataHome home_;
  // Nothing listens there: a test that reached the network would fail.
  testing::ScopedEnv endpoint_{"HF_ENDPOINT", "http://127.0.0.1:1"};
  std::shared_ptr<Backend> backend_;
};

TEST_F(DownloadJobTest, RequestsRunInOrderAndEveryOneRaisesTheRevision) {
  install(ConfigDoc("ready"));
  place_all("ready");
  Recorder rec;
  rec.revision = 4294967295u;

  async::ManualExecutor ex;
  async::Scope scope(ex.executor());
  {
    auto requests = start_download_job(scope, backend_, rec.sink());
    ASSERT_TRUE(requests.send({"ready"}));
    ASSERT_TRUE(requests.send({"missing-id"}));
  }  // the last sender is gone: the job ends after both requests
  ASSERT_TRUE(ex.run_until([&] { return scope.live_tasks() == 0; }, std::chrono::seconds(20)));

  // Eight present files, each reported once as done = total under the
  // configuration's id, then cleared; the unknown id only clears.
  ASSERT_EQ(rec.progress.size(), 10u);
  for (size_t i = 0; i < 8; ++i) {
    ASSERT_TRUE(rec.progress[i]);
    EXPECT_EQ(rec.progress[i]->config_id, "ready");
    EXPECT_EQ(rec.progress[i]->total, rec.progress[i]->done);
    EXPECT_FALSE(rec.progress[i]->step.empty()) << "each report names its file";
  }
  EXPECT_EQ(rec.progress[8], std::nullopt);
  EXPECT_EQ(rec.progress[9], std::nullopt);
  EXPECT_THAT(rec.notices, ::testing::ElementsAre("Download failed: unknown config id: missing-id"));
  EXPECT_EQ(rec.revision, 1u);  // 4294967295 + 2, wrapped
}

TEST_F(DownloadJobTest, FailedTransferShowsTheWholeErrorAndKeepsCompletedFiles) {
  install(ConfigDoc("partial"));
  auto llm = model_config::llm_by_id("partial");
  fs::path llm_dir = *paths::llm_model_dir(llm->storage_key());
  write_file(llm_dir / llm->file, "gguf");

  Recorder rec;
  // A failed transfer is not a failed task: the result is still ok, and the error reaches the user
  // through the notice. The chat model file is already in place, so the request breaks on a later
  // file, yet progress is cleared and the revision still rises by one.
  auto done = async::block_on(run_download_request(backend_, {"partial"}, rec.sink()));
  ASSERT_TRUE(done.ok());
  ASSERT_EQ(rec.notices.size(), 1u);
  EXPECT_THAT(rec.notices[0], ::testing::StartsWith("Download failed: request for http://127.0.0.1:1/org/llm/"));
  EXPECT_EQ(rec.progress.back(), std::nullopt);
  EXPECT_EQ(rec.revision, 1u);
  EXPECT_TRUE(download::file_present(llm_dir / llm->file));
}

TEST_F(DownloadJobTest, ConfigsReportReadinessAndManualSteps) {
  install(ConfigDoc("ready"));
  place_all("ready");
  install(ConfigDoc("fresh").set("llm", "repo", "\"org/other-GGUF\""));
  install(ConfigDoc("local").source(
      {{"kind", "\"convert_required\""}, {"dir", "\"my-sdxl\""}, {"notes", "\"Convert it yourself.\""}}));
  install(ConfigDoc("flux-by-hand")
              .set("image", "arch", "\"flux\"")
              .source({{"kind", "\"flux_convert\""},
                       {"transformer_file", "\"flux1-dev.safetensors\""},
                       {"quant", "\"q8_0\""}}));
  install(ConfigDoc("flux-hub")
              .set("image", "arch", "\"flux\"")
              .source({{"kind", "\"flux_convert\""},
                       {"transformer_repo", "\"org/flux\""},
                       {"transformer_file", "\"flux1-dev.safetensors\""},
                       {"quant", "\"q4_0\""}}));
  // The hand-converted directory, complete; its chat model is the one of "ready".
  for (const char* sub : {"unet", "vae", "text_encoder", "text_encoder_2"})
    fs::create_directories(*paths::models_dir() / "my-sdxl" / sub);

  struct Want {
    std::string id;
    bool downloaded, manual;
  };
  // "fresh" names another chat repository, so the files placed for "ready" do not count for it.
  // "local" needs manual work but is complete, because its four subfolders exist and its chat
  // model is shared. The two flux entries differ in transformer_repo: without one the user must
  // supply the file by hand, with one it can be fetched.
  std::vector<Want> want = {{"ready", true, false},
                            {"fresh", false, false},
                            {"local", true, true},
                            {"flux-by-hand", false, true},
                            {"flux-hub", false, false}};
  // The comparison goes by index, so it also checks that the listing keeps the order of
  // installation.
  auto got = backend_->configs();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].id, want[i].id);
    EXPECT_EQ(got[i].name, "Test configuration");
    EXPECT_EQ(got[i].downloaded, want[i].downloaded) << want[i].id;
    EXPECT_EQ(got[i].needs_manual_conversion, want[i].manual) << want[i].id;
  }

  // One empty file is enough to read as not downloaded.
  auto llm = model_config::llm_by_id("ready");
  write_file(*paths::llm_model_dir(llm->storage_key()) / "tokenizer.json", "");
  EXPECT_FALSE(backend_->configs()[0].downloaded);
}

}  // namespace
}  // namespace fw
