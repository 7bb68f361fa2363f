// The real executable as render worker, painting with a tiny SDXL model: the
// parent sees the worker's progress, gets the picture, and keeps none of the
// image model's memory; the story flows paint their pictures with it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app_support.h"
#include "async/async.h"
#include "backend/backend.h"
#include "core/memory.h"
#include "render_subprocess.h"
#include "tiny_image.h"

namespace fw {
namespace {

namespace fs = std::filesystem;

// Width and height from a PNG's header.
std::pair<uint32_t, uint32_t> png_size(const fs::path& path) {
  // A PNG opens with an 8-byte signature, a 4-byte chunk length and the name IHDR, then width at
  // byte 16 and height at byte 20, so 24 bytes are enough. Shorter or foreign content gives {0,
  // 0}, which matches no expected size.
  std::string head = testing::slurp(path).substr(0, 24);
  if (head.size() < 24 || head.substr(0, 8) != "\x89PNG\r\n\x1a\n") return {0, 0};
  auto be32 = [&](size_t at) {
    uint32_t v = 0;
    // PNG numbers are big-endian: 00 00 00 40 becomes 64. Without the cast to unsigned char, a
    // byte of 128 or more would sign-extend where char is signed and spoil the higher bits.
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(head[at + i]);
    return v;
  };
  return {be32(16), be32(20)};
}

// True for fractions that start above 0, rise strictly and end at exactly 1: {0.25, 0.5, 1}
// passes, {0.5, 0.5, 1} fails. The empty case returns first, because front() and back() need an
// element.
bool increasing_to_one(const std::vector<float>& f) {
  if (f.empty() || f.back() != 1.0f) return false;
  for (size_t i = 1; i < f.size(); ++i)
    if (!(f[i] > f[i - 1])) return false;
  return f.front() > 0.0f;
}

class RealWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    // home_ is already constructed when SetUp runs, so the reload looks in the new data home.
    model_config::reload();
    testing::install_config(testing::ConfigDoc("tiny")
                                .set("image", "width", "64")
                                .set("image", "height", "48")
                                .set("image", "default_steps", "4")
                                .set("image", "guidance_scale", "0"));
    image_dir_ = paths::image_model_dir(model_config::image_by_id("tiny")->storage_key()).value();
    auto written = tiny_image::write_sdxl_dir(image_dir_, {});
    ASSERT_TRUE(written.ok()) << written.error().full();
    backend_ = Backend::create_at(paths::db_path().value(), Config{.context_len = 512}).value();
    backend_->set_render_worker(FABLEWICK_EXE);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form does not throw when the directory cannot be removed; the reload after it
    // must see the configurations gone.
    fs::remove_all(paths::configs_dir().value(), ec);
    model_config::reload();
  }

  // Members are destroyed in reverse order, so the backend goes before the data home that holds
  // its database.
  testing::TempDataHome home_;
  testing::ScopedEnv hub_{"HF_ENDPOINT", "http://127.0.0.1:9"};  // everything is in place: no download
  fs::path image_dir_;
  std::shared_ptr<Backend> backend_;
};

TEST_F(RealWorker, PaintsAPortraitThenABackdropFromIt) {
  fs::path portrait = paths::portrait_path(1).value();
  std::vector<float> fractions;
  auto painted = async::block_on(backend_->render_in_subprocess("tiny", "a lighthouse at dusk", portrait, {}, true,
                                                                 [&](float f) { fractions.push_back(f); }));
  ASSERT_TRUE(painted.ok()) << painted.error().full();
  EXPECT_EQ(fractions.size(), 4u);
  EXPECT_TRUE(increasing_to_one(fractions)) << ::testing::PrintToString(fractions);
  // The portrait is a 48 by 48 square although the configuration says 64 by 48; the backdrop below
  // uses the full size.
  EXPECT_EQ(png_size(portrait), (std::pair<uint32_t, uint32_t>{48, 48}));

  // A backdrop that continues from the portrait skips the first of its 4 steps.
  fs::path backdrop = paths::entry_image_path(1, 1, 2).value();
  fractions.clear();
  painted = async::block_on(backend_->render_in_subprocess("tiny", "the lighthouse at night", backdrop, {portrait},
                                                            false, [&](float f) { fractions.push_back(f); }));
  ASSERT_TRUE(painted.ok()) << painted.error().full();
  EXPECT_EQ(fractions.size(), 3u);
  EXPECT_TRUE(increasing_to_one(fractions)) << ::testing::PrintToString(fractions);
  EXPECT_EQ(png_size(backdrop), (std::pair<uint32_t, uint32_t>{64, 48}));
}

// A prompt of a megabyte (more than one command-line argument carries, so
// handed to the worker's entry directly) is cut by the text encoders.
TEST_F(RealWorker, AMegabytePromptPaints) {
  render_subprocess::RenderRequest request{"tiny", 2, 0, "", paths::portrait_path(1).value().string(), {}, true};
  while (request.prompt.size() < (1u << 20)) request.prompt += "a lighthouse, 木村, <b>dusk</b>\n";
  ::testing::internal::CaptureStdout();
  // run_to_status runs within the test process, so the progress lines land on its own standard
  // output and have to be captured there.
  EXPECT_EQ(render_subprocess::run_to_status(render_subprocess::to_json(request)), 0);
  std::istringstream out(::testing::internal::GetCapturedStdout());
  std::vector<float> fractions;
  for (std::string line; std::getline(out, line);)
    if (auto f = render_subprocess::parse_progress_line(line)) fractions.push_back(*f);
  EXPECT_EQ(fractions, (std::vector<float>{0.5f, 1.0f}));
  EXPECT_EQ(png_size(request.out), (std::pair<uint32_t, uint32_t>{48, 48}));
}

// A character, its first scene and a turn with actions, every picture
// painted by the real worker from the tiny models.
TEST_F(RealWorker, ACharacterItsSceneAndATurnPaintEndToEnd) {
  // Every answer is "* cat* cat…" to the token cap: no sheet sections, a
  // reply full of actions.
  tiny_llm::Spec actions;
  auto id = [](const std::string& t) { return tiny_llm::token_id(t).value(); };
  actions.favour_token = id("<|eot_id|>");
  // After a newline comes *, after that cat, then * again; the loop never reaches the favoured end
  // token, so the token cap ends the answer.
  actions.successors = {{id("\n"), id("*")}, {id("*"), id(" cat")}, {id(" cat"), id("*")}};
  testing::place_tiny_llm("tiny", actions);

  std::vector<GenProgress> progress;
  auto made = async::block_on(
      backend_->create_character("a lighthouse keeper", "tiny", [&](GenProgress p) { progress.push_back(p); }));
  ASSERT_TRUE(made.ok()) << made.error().full();
  // A failed portrait does not fail create_character; it is reported beside the character, so it
  // needs a check of its own.
  ASSERT_FALSE(made->portrait_error) << *made->portrait_error;
  const Character& c = made->character;
  EXPECT_EQ(c.name, "a lighthouse keeper");
  ASSERT_TRUE(c.portrait_path);
  EXPECT_EQ(png_size(*c.portrait_path), (std::pair<uint32_t, uint32_t>{48, 48}));
  std::vector<float> fractions;
  ASSERT_GE(progress.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<GenProgress::Writing>(progress[0].stage));
  for (size_t i = 1; i < progress.size(); ++i)
    fractions.push_back(std::get<GenProgress::Painting>(progress[i].stage).fraction);
  // Painting is announced with 0 before any step is done. That entry is removed because
  // increasing_to_one wants a first value above 0.
  EXPECT_EQ(fractions.front(), 0.0f);
  fractions.erase(fractions.begin());
  EXPECT_TRUE(increasing_to_one(fractions)) << ::testing::PrintToString(fractions);

  auto scene = async::block_on(backend_->create_scene(c.id, "", nullptr));
  ASSERT_TRUE(scene.ok()) << scene.error().full();
  EXPECT_EQ(scene->name, "Scene 1");
  // The opening picture is already stored before any turn is played. value() unwraps the Result,
  // and the optional inside still has to be tested.
  auto opening = backend_->db()->latest_entry(scene->id).value();
  ASSERT_TRUE(opening);
  EXPECT_EQ(png_size(opening->image_path), (std::pair<uint32_t, uint32_t>{64, 48}));

  auto turn = async::block_on(backend_->play_turn(c, scene->id, {}, "*waves* Hello!", {}));
  ASSERT_TRUE(turn.ok()) << turn.error().full();
  ASSERT_TRUE(turn->entry) << turn->reply.content;
  EXPECT_EQ(turn->entry->image_path, paths::entry_image_path(c.id, scene->id, turn->reply.id).value().string());
  EXPECT_EQ(png_size(turn->entry->image_path), (std::pair<uint32_t, uint32_t>{64, 48}));
  // The player's line and the reply; the opening adds an entry but no message.
  EXPECT_EQ(backend_->db()->list_messages(scene->id).value().size(), 2u);
  EXPECT_EQ(backend_->db()->list_entries(scene->id).value().size(), 2u);
}

TEST_F(RealWorker, TheWindowProcessKeepsNoneOfThePaintersMemory) {
  testing::place_tiny_llm("tiny");
  // The rows go straight into the database so that nothing is painted or generated before memory
  // is first measured.
  Character c = backend_->db()->create_character("Ada", "calm", "tall", "tiny").value();
  Scene s = backend_->db()->create_scene(c.id, "s", "").value();
  StoredMessage reply = backend_->db()->add_message(s.id, Role::Assistant, "*waves*").value();
  testing::LogCapture logs;
  std::optional<uint64_t> before = resident_bytes();
  ASSERT_TRUE(before);
  auto painted = async::block_on(backend_->advance_scene(c, s.id, reply.id, "Hi", reply.content, nullptr));
  ASSERT_TRUE(painted.ok()) << painted.error().full();
  ASSERT_TRUE(*painted);
  EXPECT_EQ(png_size((*painted)->image_path), (std::pair<uint32_t, uint32_t>{64, 48}));
  std::optional<uint64_t> after = resident_bytes();
  ASSERT_TRUE(after);
  // 50u << 20 is 50 MiB, or 52,428,800 bytes, allowed for the process's own growth during the
  // turn.
  EXPECT_LT(*after, *before + (50u << 20)) << *before << " -> " << *after;
  EXPECT_EQ(logs.lines_with("rss[advance:start]").size(), 1u);
  EXPECT_EQ(logs.lines_with("rss[advance:after-render]").size(), 1u);

  // Nothing of the image model was ever mapped here.
  std::ifstream maps("/proc/self/maps");
  // Linux lists every mapping with its file path here, so weights still mapped would show their
  // directory even if few of their pages were resident.
  for (std::string line; std::getline(maps, line);)
    EXPECT_EQ(line.find(image_dir_.string()), std::string::npos) << line;
}

}  // namespace
}  // namespace fw
