// The FLUX pipeline on a tiny model prepared by the real path: served by the
// fake Hub, downloaded, converted to GGUF, sources deleted.
#include <gtest/gtest.h>

#include <fstream>

#include "fake_hub.h"
#include "async/async.h"
#include "core/download.h"
#include "core/image_gen.h"
#include "picture/picture.h"
#include "support/files.h"
#include "support/temp_env.h"
#include "tiny_image.h"

namespace {

namespace fs = std::filesystem;
using fw::catalog::ImageModel;
namespace image_gen = fw::image_gen;

class FluxPipelineTest : public ::testing::Test {
 protected:
  // One prepared directory for the suite (downloading and converting once).
  static void SetUpTestSuite() {
    home_ = new fw::testing::TempDataHome;
    fw::testing::TempDir served;
    fw::fakehub::FakeHub hub(served.path());
    fw::testing::ScopedEnv endpoint("HF_ENDPOINT", hub.base_url());
    ASSERT_TRUE(tiny_image::write_flux_hub(served.path(), "tiny/flux", "flux1-dev.sft", {}));
    fw::download::Progress ignore = [](std::string, uint64_t, std::optional<uint64_t>) {};
    auto dir = async::block_on(fw::download::ensure_image_model(model(), ignore));
    ASSERT_TRUE(dir) << dir.error().full();
    dir_ = *dir;
  }
  static void TearDownTestSuite() { delete home_; }

  static ImageModel model() {
    ImageModel m;
    m.id = "tiny-flux";
    m.name = "Tiny FLUX";
    m.arch = fw::ImageArch::Flux;
    m.source = fw::catalog::FluxConvert{"tiny/flux", "flux1-dev.sft", "q4_0", ""};
    m.width = 40;
    m.height = 24;
    return m;
  }

  // Runs the backend; the progress values it sent.
  static fw::Result<std::vector<float>> run(image_gen::Backend& b, const fs::path& out, uint64_t w, uint64_t h,
                                           const std::vector<fs::path>& baselines, float strength) {
    auto [tx, rx] = async::channel<float>();
    image_gen::RunOptions options;
    options.seed = 5;
    TRY(b.run("a knight in the snow", out, w, h, baselines, tx, strength, options));
    std::vector<float> got;
    while (auto f = rx.try_recv()) got.push_back(*f);
    return got;
  }

  static inline fw::testing::TempDataHome* home_ = nullptr;
  static inline fs::path dir_;
};

// A preparation killed after a conversion's rename, before its source was
// removed: the next readiness check drops the source, fetching nothing.
TEST_F(FluxPipelineTest, AConvertedModelLosesItsLeftoverSources) {
  for (const char* f : {"source_transformer.safetensors", "source_t5xxl.safetensors"})
    fw::testing::write_file(dir_ / f, "left over");
  fw::testing::ScopedEnv endpoint("HF_ENDPOINT", "http://127.0.0.1:9");
  fw::download::Progress ignore = [](std::string, uint64_t, std::optional<uint64_t>) {};
  auto dir = async::block_on(fw::download::ensure_image_model(model(), ignore));
  ASSERT_TRUE(dir) << dir.error().full();
  EXPECT_FALSE(fs::exists(dir_ / "source_transformer.safetensors"));
  EXPECT_FALSE(fs::exists(dir_ / "source_t5xxl.safetensors"));
}

TEST_F(FluxPipelineTest, PaintsAtTheNextMultipleOf16WithTheProgressOfEachStep) {
  EXPECT_FALSE(fs::exists(dir_ / "source_transformer.safetensors"));
  EXPECT_FALSE(fs::exists(dir_ / "source_t5xxl.safetensors"));
  fw::testing::TempDir tmp;
  auto four = image_gen::Backend::load(model(), dir_, 4, 3.5);
  ASSERT_TRUE(four) << four.error().full();
  const fs::path first = tmp.path() / "first.png";
  auto plain = run(*four, first, 40, 24, {}, 1.0f);
  ASSERT_TRUE(plain) << plain.error().full();
  EXPECT_EQ(*plain, (std::vector<float>{0.25f, 0.5f, 0.75f, 1.0f}));
  auto img = picture::read_png(first);
  ASSERT_TRUE(img) << img.error().full();
  EXPECT_EQ(img->width, 48);
  EXPECT_EQ(img->height, 32);

  // 5 timesteps: start at round(5 · 0.3) = 2, 2 steps.
  auto scene = run(*four, tmp.path() / "scene.png", 40, 24, {first, first}, image_gen::kSceneStrength);
  ASSERT_TRUE(scene) << scene.error().full();
  EXPECT_EQ(*scene, (std::vector<float>{0.5f, 1.0f}));

  // 2 timesteps: the start index is capped at 0 and the one step runs.
  auto one = image_gen::Backend::load(model(), dir_, 1, 3.5);
  ASSERT_TRUE(one) << one.error().full();
  auto single = run(*one, tmp.path() / "one.png", 40, 24, {first}, image_gen::kSceneStrength);
  ASSERT_TRUE(single) << single.error().full();
  EXPECT_EQ(*single, (std::vector<float>{1.0f}));

  // A failed painting writes nothing.
  auto failed = run(*one, tmp.path() / "none.png", 40, 24, {tmp.path() / "missing.png"}, image_gen::kSceneStrength);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().full().find("opening baseline image " + (tmp.path() / "missing.png").string()),
            std::string::npos)
      << failed.error().full();
  EXPECT_FALSE(fs::exists(tmp.path() / "none.png"));
}

TEST_F(FluxPipelineTest, MissingOrBrokenFilesAreClearErrors) {
  fw::testing::TempDir tmp;
  const fs::path dir = tmp.path() / "copy";
  fs::copy(dir_, dir);
  fs::remove(dir / "t5_config.json");
  auto missing = image_gen::Backend::load(model(), dir, 4, 3.5);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full(), "Flux model `Tiny FLUX` is missing " + (dir / "t5_config.json").string() +
                                        " (run scripts/prepare_flux_model)");

  struct Case {
    std::string config, message;
  };
  for (const Case& c : {Case{"{not json", "parsing T5 config: " + (dir / "t5_config.json").string()},
                        Case{R"({"d_kv": 16, "d_model": 64})", "missing \"num_heads\""}}) {
    std::ofstream(dir / "t5_config.json") << c.config;
    auto broken = image_gen::Backend::load(model(), dir, 4, 3.5);
    ASSERT_FALSE(broken) << c.config;
    EXPECT_NE(broken.error().full().find(c.message), std::string::npos) << broken.error().full();
  }
  fs::copy_file(dir_ / "t5_config.json", dir / "t5_config.json", fs::copy_options::overwrite_existing);
  fs::resize_file(dir / "transformer.gguf", fs::file_size(dir / "transformer.gguf") / 2);
  auto cut = image_gen::Backend::load(model(), dir, 4, 3.5);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().full().rfind("loading Flux transformer GGUF: ", 0), 0u) << cut.error().full();
  EXPECT_NE(cut.error().full().find((dir / "transformer.gguf").string()), std::string::npos);
}

}  // namespace
