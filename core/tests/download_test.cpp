// Hub file downloads against a fake Hub on 127.0.0.1.
#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_hub.h"
#include "async/task.h"
#include "core/download.h"
#include "support/files.h"
#include "support/temp_env.h"

namespace fw::download {
namespace {

namespace fs = std::filesystem;
using fakehub::Behavior;
using fakehub::FakeHub;
using ::testing::HasSubstr;

using testing::Report;
using testing::slurp;
using testing::write_file;
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + i % 26);
  return s;
}

class DownloadTest : public ::testing::Test {
 protected:
  testing::TempDir served;
  testing::TempDir out;
  FakeHub hub{served.path()};
  testing::ScopedEnv endpoint{"HF_ENDPOINT", hub.base_url()};
  std::vector<Report> reports;
  Progress progress = [this](std::string label, uint64_t done, std::optional<uint64_t> total) {
    reports.push_back({std::move(label), done, total});
  };

  Result<void> get(const std::string& repo, const std::string& file, const fs::path& dest,
                   const std::string& revision = "main") {
    return async::block_on(download_hf_file_rev(repo, file, revision, dest, progress));
  }
};

TEST(DownloadNames, PartPathLabelAndUrl) {
  struct Case {
    fs::path dest;
    fs::path part;
    std::string label;
  };
  for (const auto& c : std::vector<Case>{
           {"/m/img/vae.safetensors", "/m/img/vae.part", "vae.safetensors"},
           {"dir/tokenizer.json", "dir/tokenizer.part", "tokenizer.json"},
           {"dir/noext", "dir/noext.part", "noext"},
           {"dir/a.tar.gz", "dir/a.tar.part", "a.tar.gz"},
           {"dir/bad\xff.json", "dir/bad\xff.part", "bad\xEF\xBF\xBD.json"},
       }) {
    EXPECT_EQ(part_path(c.dest), c.part) << c.dest;
    EXPECT_EQ(label_for(c.dest), c.label) << c.dest;
  }
  EXPECT_EQ(label_for("/"), "");

  {
    testing::ScopedEnv env("HF_ENDPOINT", std::nullopt);
    EXPECT_EQ(hf_file_url("google/t5-v1_1-xxl", "config.json", "refs/pr/2"),
              "https://huggingface.co/google/t5-v1_1-xxl/resolve/refs%2Fpr%2F2/config.json");
  }
  testing::ScopedEnv env("HF_ENDPOINT", "http://127.0.0.1:9/hub/");
  EXPECT_EQ(hf_file_url("org/m", "unet/diffusion_pytorch_model.fp16.safetensors", "main"),
            "http://127.0.0.1:9/hub/org/m/resolve/main/unet/diffusion_pytorch_model.fp16.safetensors");
  // Whatever a configuration holds stays a name inside its part of the address.
  EXPECT_EQ(hf_file_url("o/m", "d i/%2e%2e/a?b#c\\d\n\u00e9.gguf", "v~1.0_x-y"),
            "http://127.0.0.1:9/hub/o/m/resolve/v~1.0_x-y/d%20i/%252e%252e/a%3Fb%23c%5Cd%0A%C3%A9.gguf");
}

TEST(DownloadNames, FilePresentNeedsANonEmptyFile) {
  testing::TempDir dir;
  write_file(dir.path() / "full", "x");
  write_file(dir.path() / "empty", "");
  fs::create_symlink(dir.path() / "full", dir.path() / "link");
  fs::create_symlink(dir.path() / "gone", dir.path() / "dangling");
  EXPECT_TRUE(file_present(dir.path() / "full"));
  EXPECT_TRUE(file_present(dir.path() / "link"));
  EXPECT_FALSE(file_present(dir.path() / "empty"));
  EXPECT_FALSE(file_present(dir.path() / "dangling"));
  EXPECT_FALSE(file_present(dir.path() / "missing"));
}

TEST_F(DownloadTest, StreamsIntoANewDirectoryReportingEveryChunk) {
  std::string body = pattern(10000);
  hub.place("org/model", "unet/w.safetensors", body);
  hub.set_default({.chunk_size = 4000, .delay = std::chrono::milliseconds(20)});
  fs::path dest = out.path() / "a" / "b" / "unet.safetensors";

  ASSERT_TRUE(get("org/model", "unet/w.safetensors", dest));

  EXPECT_EQ(slurp(dest), body);
  EXPECT_FALSE(fs::exists(out.path() / "a" / "b" / "unet.part"));
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports.front(), (Report{"unet.safetensors", 0, 10000}));
  EXPECT_EQ(reports.back(), (Report{"unet.safetensors", 10000, 10000}));
  for (size_t i = 1; i < reports.size(); ++i) EXPECT_GT(reports[i].done, reports[i - 1].done);
  ASSERT_EQ(hub.requests().size(), 1u);
  EXPECT_EQ(hub.requests()[0].target, "/org/model/resolve/main/unet/w.safetensors");
}

TEST_F(DownloadTest, PresentFileIsReportedOnceAndEmptyOneIsFetchedAgain) {
  fs::path dest = out.path() / "model.gguf";
  write_file(dest, "12345");
  ASSERT_TRUE(get("org/model", "model.gguf", dest));
  EXPECT_EQ(reports, (std::vector<Report>{{"model.gguf", 5, 5}}));
  EXPECT_TRUE(hub.requests().empty());

  hub.place("org/model", "model.gguf", "fresh bytes");
  write_file(dest, "");
  ASSERT_TRUE(get("org/model", "model.gguf", dest));
  EXPECT_EQ(slurp(dest), "fresh bytes");
  EXPECT_EQ(hub.requests().size(), 1u);
}

TEST_F(DownloadTest, RevisionSlashesAreEscapedButRepoAndFileSlashesAreNot) {
  hub.place("google/t5-v1_1-xxl", "sub/config.json", "{}", "refs/pr/2");
  ASSERT_TRUE(get("google/t5-v1_1-xxl", "sub/config.json", out.path() / "t5_config.json", "refs/pr/2"));
  ASSERT_EQ(hub.requests().size(), 1u);
  EXPECT_EQ(hub.requests()[0].target, "/google/t5-v1_1-xxl/resolve/refs%2Fpr%2F2/sub/config.json");
  EXPECT_EQ(slurp(out.path() / "t5_config.json"), "{}");
}

TEST_F(DownloadTest, ChunkedBodyReportsNoTotal) {
  std::string body = pattern(5000);
  hub.place("org/model", "tokenizer.json", body);
  hub.set_default({.chunked = true, .chunk_size = 1000});
  ASSERT_TRUE(get("org/model", "tokenizer.json", out.path() / "tokenizer.json"));
  EXPECT_EQ(slurp(out.path() / "tokenizer.json"), body);
  ASSERT_FALSE(reports.empty());
  for (const auto& r : reports) EXPECT_EQ(r.total, std::nullopt);
  EXPECT_EQ(reports.back().done, 5000u);
}

TEST_F(DownloadTest, ErrorStatusLeavesNoFileBehind) {
  fs::path dest = out.path() / "m" / "vae.safetensors";
  auto r = get("org/model", "vae/missing.safetensors", dest);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("HTTP status 404 Not Found"));
  EXPECT_THAT(r.error().message(), HasSubstr("/org/model/resolve/main/vae/missing.safetensors"));
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(fs::exists(part_path(dest)));
  EXPECT_TRUE(reports.empty());
}

TEST_F(DownloadTest, CutBodyLeavesThePartFileAndTheNextTryStartsOver) {
  std::string body = pattern(3000);
  hub.place("org/model", "vae.safetensors", body);
  hub.set_rule("org/model/vae.safetensors", {.cut_after = 1234});
  fs::path dest = out.path() / "vae.safetensors";

  auto r = get("org/model", "vae.safetensors", dest);
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_EQ(slurp(out.path() / "vae.part"), body.substr(0, 1234));

  hub.clear_rules();
  reports.clear();
  ASSERT_TRUE(get("org/model", "vae.safetensors", dest));
  EXPECT_EQ(slurp(dest), body);
  EXPECT_FALSE(fs::exists(out.path() / "vae.part"));
  EXPECT_EQ(reports.front().done, 0u);
}

TEST_F(DownloadTest, CandidatesFallBackInOrderAndKeepTheLastError) {
  fs::path dest = out.path() / "unet.safetensors";
  hub.place("org/sdxl", "unet/full.safetensors", "full precision");
  auto try_files = [&](std::vector<std::string> candidates) {
    return async::block_on(download_hf_file_try("org/sdxl", std::move(candidates), dest, progress));
  };

  ASSERT_TRUE(try_files({"unet/half.safetensors", "unet/full.safetensors"}));
  EXPECT_EQ(slurp(dest), "full precision");
  ASSERT_EQ(hub.requests().size(), 2u);
  EXPECT_EQ(hub.requests()[0].file, "unet/half.safetensors");

  fs::remove(dest);
  hub.set_rule("org/sdxl/unet/b.safetensors", {.status = 500});
  auto both = try_files({"unet/a.safetensors", "unet/b.safetensors"});
  ASSERT_FALSE(both);
  EXPECT_THAT(both.error().message(), HasSubstr("500"));

  auto none = try_files({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no candidate files configured for " + dest.string());
}

TEST_F(DownloadTest, HostileServersGiveClearErrors) {
  hub.place("org/m", "f.bin", "0123456789");
  fs::path dest = out.path() / "f.bin";

  hub.set_rule("org/m/loop.bin", {.status = 302, .location = "/org/m/resolve/main/loop.bin"});
  auto loop = get("org/m", "loop.bin", dest);
  ASSERT_FALSE(loop);
  EXPECT_THAT(loop.error().message(), HasSubstr("redirect"));

  hub.set_rule("org/m/ftp.bin", {.status = 302, .location = "ftp://127.0.0.1/f.bin"});
  auto ftp = get("org/m", "ftp.bin", dest);
  ASSERT_FALSE(ftp);
  EXPECT_THAT(ftp.error().message(), HasSubstr("only http and https"));

  hub.set_rule("org/m/moved.bin", {.status = 307, .location = hub.base_url() + "/org/m/resolve/main/f.bin"});
  ASSERT_TRUE(get("org/m", "moved.bin", out.path() / "moved.bin"));
  EXPECT_EQ(slurp(out.path() / "moved.bin"), "0123456789");

  hub.set_rule("org/m/f.bin", {.content_length = "1000000000000000000"});
  auto huge = get("org/m", "f.bin", dest);
  ASSERT_FALSE(huge);
  EXPECT_THAT(huge.error().message(), HasSubstr("not enough disk space"));
  for (const char* bad : {"123456789012345678901234567890", "12abc"}) {
    hub.set_rule("org/m/f.bin", {.content_length = bad});
    auto invalid = get("org/m", "f.bin", dest);
    ASSERT_FALSE(invalid) << bad;
    EXPECT_THAT(invalid.error().message(), HasSubstr("invalid Content-Length")) << bad;
  }

  hub.set_rule("org/m/f.bin", {.content_length = "4"});
  ASSERT_TRUE(get("org/m", "f.bin", dest));
  EXPECT_EQ(slurp(dest), "0123");

  EXPECT_FALSE(fs::exists(out.path() / "f.part"));
}

TEST_F(DownloadTest, WriteErrorIsTheFileSystemErrorAndKeepsThePartFile) {
  hub.place("org/m", "big.bin", pattern(20000));
  fs::path dest = out.path() / "big.bin";
  // A file-size limit makes writes fail past 4096 bytes, as a full disk would.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = 4096;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto r = get("org/m", "big.bin", dest);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "File too large (os error 27)");
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_TRUE(fs::exists(out.path() / "big.part"));
}

TEST_F(DownloadTest, DroppingTheTaskStopsTheTransferAndKeepsThePartFile) {
  hub.place("org/m", "slow.bin", pattern(200 * 1000));
  hub.set_default({.chunk_size = 1000, .delay = std::chrono::milliseconds(20)});
  fs::path dest = out.path() / "slow.bin";
  fs::path part = out.path() / "slow.part";

  async::ManualExecutor ex;
  {
    async::Scope scope(ex.executor());
    auto handle = scope.spawn(download_hf_file("org/m", "slow.bin", dest, progress));
    ASSERT_TRUE(ex.run_until([&] { return reports.size() >= 3; }, std::chrono::seconds(10)));
  }  // dropped here
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto size_after_drop = fs::file_size(part);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(fs::file_size(part), size_after_drop);
  EXPECT_LT(size_after_drop, 200u * 1000u);
  EXPECT_FALSE(fs::exists(dest));
}

}  // namespace
}  // namespace fw::download
