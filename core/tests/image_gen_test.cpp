/*
 * Checks SDXL picture generation on a tiny generated model, at two levels. Most tests load a
 * synchronous Backend from the model directory, paint a PNG through it and then inspect the
 * progress values, the file or the error. The last one drives the asynchronous ImageGen on a
 * manual executor, where a gate decides which request paints. The fixture writes the model
 * directory once and its tests share it along with the folder for their pictures, so output names
 * must not clash between tests. The size arithmetic is tested on its own, without a model.
 */
#include "core/image_gen.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <numeric>

#include "async/async.h"
#include "picture/picture.h"
#include "tiny_image.h"

namespace {

namespace fs = std::filesystem;
using fw::ImageGen;
using fw::catalog::ImageModel;
namespace image_gen = fw::image_gen;

// One tiny SDXL directory for the whole suite (written once).
class ImageGenTest : public ::testing::Test {
 protected:
  // The process id in the folder name keeps test processes running at the same time apart, and the
  // removal clears what an earlier process with the same id may have left.
  static void SetUpTestSuite() {
    root_ = fs::temp_directory_path() / fmt::format("fw_image_gen_{}", ::getpid());
    fs::remove_all(root_);
    auto r = tiny_image::write_sdxl_dir(root_ / "tiny", tiny_image::SdxlSpec{});
    ASSERT_TRUE(r.ok()) << r.error().full();
  }
  static void TearDownTestSuite() { fs::remove_all(root_); }

  // The default 64 x 48 passes the multiple-of-8 check made at load. The step count that matters
  // in these tests is the one given to load: a load with 30 steps reports 30 progress values
  // although default_steps is 4.
  static ImageModel model(double guidance, uint64_t width = 64, uint64_t height = 48) {
    ImageModel m;
    m.id = "tiny-sdxl";
    m.name = "tiny";
    m.arch = fw::ImageArch::Sdxl;
    m.default_steps = 4;
    m.guidance_scale = guidance;
    m.width = width;
    m.height = height;
    return m;
  }
  static fs::path dir() { return root_ / "tiny"; }
  static fs::path out(const std::string& name) { return root_ / name; }

  // Runs the backend and returns the progress values it sent.
  static fw::Result<std::vector<float>> run(image_gen::Backend& b, const fs::path& path, uint64_t w, uint64_t h,
                                           const std::vector<fs::path>& baselines, float strength, uint64_t seed = 7) {
    auto [tx, rx] = async::channel<float>();
    image_gen::RunOptions options;
    options.seed = seed;
    TRY(b.run("a red fox in the snow", path, w, h, baselines, tx, strength, options));
    // The backend call above is synchronous, so its progress values are already queued and
    // draining without waiting gets them. If the run fails, TRY returns its error first and the
    // values are lost.
    std::vector<float> got;
    while (auto f = rx.try_recv()) got.push_back(*f);
    return got;
  }

  static inline fs::path root_;
};

TEST(ImageGenSizes, PortraitAndLandscapeAndStartIndex) {
  struct Case {
    uint64_t w, h;
    std::pair<uint64_t, uint64_t> portrait, landscape;
  };
  // A portrait is a square of the smaller side, and a landscape puts the larger side first, so 768
  // x 1024 gives 768 x 768 and 1024 x 768. A square model size stays as it is for both.
  for (const Case& c : {Case{1024, 768, {768, 768}, {1024, 768}}, Case{768, 1024, {768, 768}, {1024, 768}},
                        Case{1024, 1024, {1024, 1024}, {1024, 1024}}}) {
    EXPECT_EQ(image_gen::portrait(c.w, c.h), c.portrait) << c.w << "x" << c.h;
    EXPECT_EQ(image_gen::landscape(c.w, c.h), c.landscape) << c.w << "x" << c.h;
  }
  // round(n · (1 − strength)), at most n − 1.
  EXPECT_EQ(image_gen::start_index(30, image_gen::kSceneStrength), 9u);
  EXPECT_EQ(image_gen::start_index(30, 1.0f), 0u);
  // Strength 0 gives round(4 · 1) = 4, which the cap lowers to 3, so one step is still run.
  EXPECT_EQ(image_gen::start_index(4, 0.0f), 3u);
  EXPECT_EQ(image_gen::start_index(1, image_gen::kSceneStrength), 0u);
}

TEST_F(ImageGenTest, ProgressFractionsWithAndWithoutBaselines) {
  auto b = image_gen::Backend::load(model(0.0), dir(), 30, 0.0);
  ASSERT_TRUE(b.ok()) << b.error().full();
  const fs::path first = out("first.png"), second = out("second.png");
  auto plain = run(*b, first, 64, 48, {}, 1.0f);
  ASSERT_TRUE(plain.ok()) << plain.error().full();
  ASSERT_EQ(plain->size(), 30u);
  // Values are compared exactly: each one is the number of finished steps over the total, from
  // 1/30 up to 30/30, with no value for the start.
  for (size_t i = 0; i < 30; ++i) EXPECT_EQ((*plain)[i], static_cast<float>(i + 1) / 30.0f);

  // Two baselines (one of another size, fitted on the way): 21 steps from index 9.
  const picture::Image wide = picture::Image::blank(96, 40);
  ASSERT_TRUE(picture::write_png(out("wide.png"), wide).ok());
  // The first baseline is the picture painted by the plain run above, so that run has to come
  // first.
  auto scene = run(*b, second, 64, 48, {first, out("wide.png")}, image_gen::kSceneStrength);
  ASSERT_TRUE(scene.ok()) << scene.error().full();
  ASSERT_EQ(scene->size(), 21u);
  // The fraction counts only the steps that are run, 30 − 9 = 21, so a scene also ends at exactly
  // 1 instead of starting part of the way in.
  for (size_t i = 0; i < 21; ++i) EXPECT_EQ((*scene)[i], static_cast<float>(i + 1) / 21.0f);
  EXPECT_EQ(scene->back(), 1.0f);

  auto img = picture::read_png(second);
  ASSERT_TRUE(img.ok()) << img.error().full();
  EXPECT_EQ(img->width, 64);
  EXPECT_EQ(img->height, 48);
}

// Guidance picks the preset; the negative prompt is encoded only when
// guidance is on (one that cannot be tokenized shows when it is).
TEST_F(ImageGenTest, GuidanceChoosesPresetAndNegativePrompt) {
  struct Case {
    double guidance;
    const char* preset;
    bool guided;
  };
  // Guidance 1.0 is the boundary case: it already selects the base preset but does not yet turn
  // guidance on.
  for (const Case& c : {Case{0.0, "turbo", false}, Case{1.0, "base", false}, Case{5.0, "base", true}}) {
    ImageModel m = model(c.guidance);
    // The bytes 0xFF and 0xFE never occur in valid UTF-8. Cases without guidance must still paint,
    // which proves that this prompt was not encoded for them.
    m.negative_prompt = "\xff\xfe not text";
    auto b = image_gen::Backend::load(m, dir(), 2, c.guidance);
    ASSERT_TRUE(b.ok()) << b.error().full();
    EXPECT_EQ(b->preset_name(), c.preset) << c.guidance;
    EXPECT_EQ(b->uses_guidance(), c.guided) << c.guidance;
    EXPECT_FLOAT_EQ(b->vae_scale(), 0.13025f);
    // A name per case keeps the existence checks below from seeing a picture painted by another
    // case.
    const fs::path p = out(fmt::format("guided_{}.png", c.guidance));
    auto r = run(*b, p, 64, 48, {}, 1.0f);
    if (c.guided) {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().full().find("tokenizing CLIP prompt"), std::string::npos) << r.error().full();
      EXPECT_FALSE(fs::exists(p));
    } else {
      EXPECT_TRUE(r.ok()) << r.error().full();
      EXPECT_TRUE(fs::exists(p));
    }
  }
}

TEST_F(ImageGenTest, LoadAndRunErrorsNameTheirCause) {
  // A directory without the VAE: the files before it load, then the check fails.
  const fs::path partial = out("partial");
  fs::create_directories(partial);
  for (const char* f : {"text_encoder.safetensors", "text_encoder_2.safetensors", "tokenizer.json", "tokenizer_2.json",
                        "unet.safetensors"})
    fs::copy_file(dir() / f, partial / f);
  auto missing = image_gen::Backend::load(model(0.0), partial, 4, 0.0);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().full(),
            fmt::format("image model `tiny` is missing {} (run the download first)", (partial / "vae.safetensors").string()));

  // A VAE file in the UNet's place.
  fs::copy_file(dir() / "vae.safetensors", partial / "vae.safetensors");
  // The VAE is now in its own place too, so the missing-file check passes and the load gets as far
  // as the UNet. Without overwrite_existing the copy would throw, because unet.safetensors is
  // already there.
  fs::copy_file(dir() / "vae.safetensors", partial / "unet.safetensors", fs::copy_options::overwrite_existing);
  auto wrong = image_gen::Backend::load(model(0.0), partial, 4, 0.0);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "loading UNet") << wrong.error().full();

  // Sizes SDXL cannot paint are refused at load.
  auto odd = image_gen::Backend::load(model(0.0, 1020, 768), dir(), 4, 0.0);
  // Only the width is at fault: 1020 / 8 = 127.5, while 768 = 8 · 96.
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().full(),
            "image model `tiny` is 1020 x 768 pixels; an SDXL model needs a width and height that are multiples of 8");

  // A baseline that cannot be opened fails the scene and writes nothing.
  auto b = image_gen::Backend::load(model(0.0), dir(), 4, 0.0);
  ASSERT_TRUE(b.ok()) << b.error().full();
  const fs::path p = out("no_baseline.png"), gone = out("gone.png");
  auto r = run(*b, p, 64, 48, {gone}, image_gen::kSceneStrength);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), fmt::format("opening baseline image {}", gone.string()));
  EXPECT_FALSE(fs::exists(p));
}

// Prompts of any kind paint: empty, longer than 77 tokens, markup and
// control characters.
TEST_F(ImageGenTest, AnyPromptPaints) {
  auto b = image_gen::Backend::load(model(0.0), dir(), 1, 0.0);
  ASSERT_TRUE(b.ok()) << b.error().full();
  std::string long_prompt;
  for (int i = 0; i < 200; ++i) long_prompt += "tree ";
  int n = 0;
  for (const std::string& prompt : {std::string(), long_prompt, std::string("<b>\"hi\"</b>\t\x01\x7f{{x}}")}) {
    // Nothing reads the progress here, but rx stays in scope so that the channel has a receiver
    // during the run.
    auto [tx, rx] = async::channel<float>();
    const fs::path p = out(fmt::format("prompt_{}.png", n++));
    auto r = b->run(prompt, p, 64, 48, {}, tx, 1.0f, {});
    EXPECT_TRUE(r.ok()) << r.error().full();
    EXPECT_TRUE(fs::exists(p));
  }
}

// With a fixed seed the picture is the same as when it was first painted
// here, within a small tolerance: numerical regressions show.
TEST_F(ImageGenTest, FixedSeedReproducesStoredPicture) {
  // Guidance 5.0 takes the guided path, so the stored numbers cover the negative prompt's part of
  // the calculation as well.
  auto b = image_gen::Backend::load(model(5.0), dir(), 3, 5.0);
  ASSERT_TRUE(b.ok()) << b.error().full();
  const fs::path p = out("seeded.png");
  ASSERT_TRUE(run(*b, p, 64, 48, {}, 1.0f, 1234).ok());
  auto img = picture::read_png(p);
  ASSERT_TRUE(img.ok()) << img.error().full();
  // Per-channel means and a few pixels of the stored run.
  double mean[3] = {0, 0, 0};
  // Pixels are interleaved, three values each, so i % 3 is the channel. At 64 x 48 there are 9216
  // values, or 3072 per channel, which is the divisor below.
  for (size_t i = 0; i < img->pixels.size(); ++i) mean[i % 3] += img->pixels[i];
  for (double& m : mean) m /= static_cast<double>(img->pixels.size() / 3);
  const double want_mean[3] = {132.86, 120.84, 127.38};
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(mean[c], want_mean[c], 0.5) << "channel " << c;
  // The coordinates are paired by index, not crossed: (0, 0), (17, 11), (40, 30) and (63, 47), the
  // first and last being opposite corners. Each row of want belongs to the pair with the same
  // index.
  const int xs[] = {0, 17, 40, 63}, ys[] = {0, 11, 30, 47};
  const int want[4][3] = {{98, 126, 130}, {212, 92, 149}, {93, 255, 194}, {152, 108, 124}};
  for (int i = 0; i < 4; ++i)
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(img->at(xs[i], ys[i])[c], want[i][c], 2) << "pixel " << i << " channel " << c;
}

// The front: a portrait at the square size; of two waiting scene requests
// only the newer paints.
TEST_F(ImageGenTest, FrontPaintsPortraitsAndSupersedesOlderScenes) {
  async::ManualExecutor ex;
  ImageModel m = model(0.0, 64, 48);
  m.prompt_prefix = "photo, ";
  auto loaded = ex.block_on(ImageGen::load(m, dir(), 2, 0.0));
  ASSERT_TRUE(loaded.ok()) << loaded.error().full();
  ImageGen gen = std::move(*loaded);

  auto [tx, rx] = async::channel<float>();
  const fs::path portrait = out("portrait.png");
  auto painted = ex.block_on(gen.generate_portrait("a knight", portrait, tx));
  ASSERT_TRUE(painted.ok()) << painted.error().full();
  auto img = picture::read_png(portrait);
  ASSERT_TRUE(img.ok()) << img.error().full();
  // The model is 64 x 48, so the portrait's square side is 48.
  EXPECT_EQ(img->width, 48);
  EXPECT_EQ(img->height, 48);

  // Hold the gate, queue scene A then scene B, let go: A gives up, B paints.
  async::Scope scope(ex.executor());
  auto holder = ex.block_on(gen.gate().enter_priority());
  ASSERT_TRUE(holder.ok());
  // Moving the guard into an optional lets the test release the gate at a chosen moment, with
  // reset(), instead of at the end of the scope.
  std::optional<async::MutexGuard> guard = std::move(*holder);
  const fs::path a = out("scene_a.png"), b = out("scene_b.png");
  auto [txa, rxa] = async::channel<float>();
  auto [txb, rxb] = async::channel<float>();
  auto ja = scope.spawn(gen.generate_scene("first", a, {}, txa));
  // Running until idle before B is spawned makes sure that A is already waiting at the gate, so
  // which request is the newer one does not depend on scheduling.
  ex.run_until_idle();
  auto jb = scope.spawn(gen.generate_scene("second", b, {}, txb));
  ex.run_until_idle();
  guard.reset();
  std::optional<fw::Result<void>> ra, rb;
  // The coroutine reaches its captures through the lambda object, so the lambda is kept in a named
  // variable; a temporary would be gone before the task resumes.
  auto wait_a = [&]() -> async::Task<void> {
    ra = co_await std::move(ja);
    co_return {};
  };
  auto wait_b = [&]() -> async::Task<void> {
    rb = co_await std::move(jb);
    co_return {};
  };
  auto ta = wait_a();
  auto tb = wait_b();
  scope.spawn(std::move(ta));
  scope.spawn(std::move(tb));
  // The time limit turns a request that never finishes into a failure instead of a hang, and the
  // assertion guards the dereferences of ra and rb below.
  ASSERT_TRUE(ex.run_until([&] { return ra.has_value() && rb.has_value(); }, std::chrono::seconds(60)));
  // Being superseded counts as success, so A's result alone does not show that it gave up. The
  // absent file and the empty progress channel do.
  EXPECT_TRUE(ra->ok()) << ra->error().full();
  EXPECT_TRUE(rb->ok()) << rb->error().full();
  EXPECT_FALSE(fs::exists(a));
  EXPECT_TRUE(fs::exists(b));
  EXPECT_FALSE(rxa.try_recv().has_value());
  EXPECT_TRUE(rxb.try_recv().has_value());
}

}  // namespace
