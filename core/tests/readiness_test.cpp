// Readiness of model directories and their preparation, against a fake Hub.
#include <cstring>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_hub.h"
#include "async/task.h"
#include "core/download.h"
#include "core/paths.h"
#include "support/files.h"
#include "support/temp_env.h"

namespace fw::download {
namespace {

namespace fs = std::filesystem;
using fakehub::FakeHub;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using testing::Report;
using testing::slurp;
using testing::write_file;

// A safetensors file of F32 tensors, each given by name and shape.
std::string safetensors(const std::vector<std::pair<std::string, std::vector<int64_t>>>& tensors) {
  // Builds the safetensors layout by hand: an 8-byte header length, the JSON header, then the raw
  // tensor bytes. The length and the floats are copied in host byte order, which matches the
  // little-endian format only on a little-endian host.
  nlohmann::json header = nlohmann::json::object();
  std::string data;
  for (const auto& [name, shape] : tensors) {
    // Starts at 1 so that the product over the dimensions is the element count: {4, 32} gives 128
    // floats, 512 bytes.
    int64_t n = 1;
    for (auto d : shape) n *= d;
    size_t begin = data.size();
    for (int64_t i = 0; i < n; ++i) {
      // The values cycle through 97 steps from -0.3 to 0.66, so the data is the same on each run
      // and has both signs.
      float v = 0.01f * float(i % 97) - 0.3f;
      data.append(reinterpret_cast<const char*>(&v), sizeof v);
    }
    // Offsets count from the start of the data section, not of the file. With shapes {4, 32} and
    // {2, 32} they are [0, 512] and [512, 768]. The JSON object sorts its keys by name, so the
    // offsets, not the header order, tie a name to its bytes.
    header[name] = {{"dtype", "F32"}, {"shape", shape}, {"data_offsets", {begin, data.size()}}};
  }
  std::string h = header.dump();
  uint64_t len = h.size();
  std::string out(reinterpret_cast<const char*>(&len), 8);
  return out + h + data;
}

// Gives each test its own data home and a fake Hub that downloads reach through HF_ENDPOINT. The
// member order matters: the hub is built from the served directory and the endpoint from the hub's
// address, and destruction runs the other way round. Tests place files in the hub or in the model
// directory, run an ensure function to completion, then check the files, the requests the hub saw
// and the progress reports. Requests and reports pile up over a whole test unless it clears them.
class ReadinessTest : public ::testing::Test {
 protected:
  testing::TempDataHome home;
  testing::TempDir served;
  FakeHub hub{served.path()};
  testing::ScopedEnv endpoint{"HF_ENDPOINT", hub.base_url()};
  std::vector<Report> reports;
  // Captures the fixture, so reports keeps the order in which the calls arrive; tests rely on its
  // first and last entries.
  Progress progress = [this](std::string label, uint64_t done, std::optional<uint64_t> total) {
    reports.push_back({std::move(label), done, total});
  };

  // Flattens each request to repo@revision:file, in arrival order, so one comparison checks the
  // source, the revision and the sequence.
  std::vector<std::string> requested() const {
    std::vector<std::string> out;
    for (const auto& r : hub.requests()) out.push_back(r.repo + "@" + r.revision + ":" + r.file);
    return out;
  }

  // The weights and the tokenizer come from two different repos, so a request sent to the wrong
  // one shows up in requested().
  static catalog::LlmModel llm() {
    catalog::LlmModel m;
    m.id = "cfg";
    m.name = "Chat";
    m.repo = "org/llm-gguf";
    m.file = "chat.Q4_0.gguf";
    m.tokenizer_repo = "org/llm";
    return m;
  }
  static catalog::ImageModel image(catalog::ImageSource source) {
    catalog::ImageModel m;
    m.id = "cfg";
    m.name = "Painter";
    m.source = std::move(source);
    return m;
  }
  static fs::path dir_of(const catalog::ImageModel& m) { return *paths::image_model_dir(m.storage_key()); }
};

// One file is complete and the other is empty, so readiness must fail and only the empty one may
// be fetched.
TEST_F(ReadinessTest, ChatModelFetchesOnlyWhatIsMissing) {
  auto m = llm();
  fs::path dir = *paths::llm_model_dir(m.storage_key());
  // Eight bytes are enough here: a file that is not empty counts as present, and its length comes
  // back below as the report 8 of 8.
  write_file(dir / "chat.Q4_0.gguf", "GGUF....");
  write_file(dir / "tokenizer.json", "");
  EXPECT_FALSE(llm_is_downloaded(m));

  hub.place("org/llm", "tokenizer.json", std::string(3000, 't'));
  // Sends the 3000 bytes in three delayed pieces, which leaves room for reports in between. How
  // many arrive is not fixed, so the test asks for at least three and checks only the first two
  // and the last.
  hub.set_default({.chunk_size = 1000, .delay = std::chrono::milliseconds(10)});
  auto got = async::block_on(ensure_llm_model(m, progress));
  ASSERT_TRUE(got) << got.error().full();
  EXPECT_EQ(*got, dir);
  EXPECT_TRUE(llm_is_downloaded(m));

  EXPECT_THAT(requested(), ElementsAre("org/llm@main:tokenizer.json"));
  ASSERT_GE(reports.size(), 3u);
  EXPECT_EQ(reports[0], (Report{"chat.Q4_0.gguf", 8, 8}));
  EXPECT_EQ(reports[1], (Report{"tokenizer.json", 0, 3000}));
  EXPECT_EQ(reports.back(), (Report{"tokenizer.json", 3000, 3000}));

  // A failure is returned as it is and keeps what was complete.
  fs::remove(dir / "tokenizer.json");
  // The tokenizer had to be removed first; with it in place nothing would be requested and the 404
  // never met.
  hub.set_rule("org/llm/tokenizer.json", {.status = 404});
  auto failed = async::block_on(ensure_llm_model(m, progress));
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().full(), HasSubstr("404"));
  EXPECT_TRUE(file_present(dir / "chat.Q4_0.gguf"));
}

TEST_F(ReadinessTest, DiffusersRepoFallsBackToFullPrecisionAndFixedTokenizers) {
  auto m = image(catalog::DiffusersRepo{"org/sdxl"});
  for (const char* f : {"text_encoder/model.safetensors", "text_encoder_2/model.safetensors",
                        "unet/diffusion_pytorch_model.safetensors", "vae/diffusion_pytorch_model.safetensors"})
    hub.place("org/sdxl", f, std::string("weights of ") + f);
  // A decoy: the tokenizers must come from the two CLIP repos even when the model's own repo has a
  // file of that name.
  hub.place("org/sdxl", "tokenizer.json", "not this one");
  hub.place(kClipLRepo, "tokenizer.json", "clip-l tokenizer");
  hub.place(kClipBigGRepo, "tokenizer.json", "clip-bigg tokenizer");
  EXPECT_FALSE(image_is_downloaded(m));

  auto got = async::block_on(ensure_image_model(m, progress));
  ASSERT_TRUE(got) << got.error().full();
  fs::path dir = dir_of(m);
  EXPECT_EQ(*got, dir);
  // The exact order shows that the files are handled one after another, and that the
  // full-precision name is asked for only after the fp16 one was not found.
  EXPECT_THAT(requested(),
              ElementsAre("org/sdxl@main:text_encoder/model.fp16.safetensors",
                          "org/sdxl@main:text_encoder/model.safetensors",
                          "org/sdxl@main:text_encoder_2/model.fp16.safetensors",
                          "org/sdxl@main:text_encoder_2/model.safetensors",
                          "org/sdxl@main:unet/diffusion_pytorch_model.fp16.safetensors",
                          "org/sdxl@main:unet/diffusion_pytorch_model.safetensors",
                          "org/sdxl@main:vae/diffusion_pytorch_model.fp16.safetensors",
                          "org/sdxl@main:vae/diffusion_pytorch_model.safetensors",
                          std::string(kClipLRepo) + "@main:tokenizer.json",
                          std::string(kClipBigGRepo) + "@main:tokenizer.json"));
  EXPECT_EQ(slurp(dir / "unet.safetensors"), "weights of unet/diffusion_pytorch_model.safetensors");
  EXPECT_EQ(slurp(dir / "tokenizer.json"), "clip-l tokenizer");
  EXPECT_EQ(slurp(dir / "tokenizer_2.json"), "clip-bigg tokenizer");
  EXPECT_TRUE(image_is_downloaded(m));

  // Complete: no traffic, one report per file with done = total = its length.
  hub.clear_requests();
  // Without this the reports of the first download would still be there and the count of six, four
  // weight files and two tokenizers, would not hold.
  reports.clear();
  ASSERT_TRUE(async::block_on(ensure_image_model(m, progress)));
  EXPECT_TRUE(hub.requests().empty());
  ASSERT_EQ(reports.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(reports[i].label, diffusers_files()[i]);
    EXPECT_EQ(reports[i].done, fs::file_size(dir / diffusers_files()[i]));
    EXPECT_EQ(reports[i].total, reports[i].done);
  }

  // Any empty file makes the model not ready.
  write_file(dir / "vae.safetensors", "");
  EXPECT_FALSE(image_is_downloaded(m));
}

TEST_F(ReadinessTest, ConvertRequiredNeedsTheUsersDirectory) {
  auto m = image(catalog::ConvertRequired{"sdxl-local", "Convert it yourself."});
  fs::path dir = *paths::models_dir() / "sdxl-local";

  auto missing = async::block_on(ensure_image_model(m, progress));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Image model `Painter` needs a local diffusers-layout directory at " + dir.string() +
                ", which is missing or incomplete. Convert it yourself.");
  EXPECT_FALSE(image_is_downloaded(m));

  // One subdirectory is enough for ensure_image_model to return the directory, while
  // image_is_downloaded still says no: the two checks differ in strictness.
  fs::create_directories(dir / "unet");
  auto got = async::block_on(ensure_image_model(m, progress));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, dir);
  EXPECT_FALSE(image_is_downloaded(m));

  // Empty directories satisfy the readiness check for this source; no weight files are needed
  // inside them.
  for (const char* sub : {"vae", "text_encoder", "text_encoder_2"}) fs::create_directories(dir / sub);
  EXPECT_TRUE(image_is_downloaded(m));
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_TRUE(reports.empty());
}

class FluxTest : public ReadinessTest {
 protected:
  // The decoder tensor is there to be dropped in the conversion. The T5 weights and config are
  // placed under kT5Revision, the other files under the default revision.
  void SetUp() override {
    hub.place(kT5Repo, "model.safetensors",
              safetensors({{"shared.weight", {4, 32}},
                           {"encoder.block.0.layer.0.SelfAttention.q.weight", {2, 32}},
                           {"decoder.block.0.layer.0.SelfAttention.q.weight", {2, 32}}}),
              kT5Revision);
    hub.place(kT5Repo, "config.json", "{\"d_model\": 32}", kT5Revision);
    hub.place(kT5TokenizerRepo, "t5-v1_1-xxl.tokenizer.json", "t5 tokenizer");
    hub.place(kClipLRepo, "model.safetensors", "clip weights");
    hub.place(kClipLRepo, "tokenizer.json", "clip tokenizer");
    hub.place(kFluxAeRepo, "ae.safetensors", "autoencoder");
  }
  // With repo and file left empty there is nothing to download the transformer from, so the user
  // has to put it in the model directory.
  catalog::ImageModel by_hand() { return image(catalog::FluxConvert{"", "", "q8_0", "Copy the weights."}); }
  static std::string transformer_source() {
    // Two names carry the prefix that conversion strips and one does not. Rows of 32 fill one Q8_0
    // block, while the shapes {2} and {3, 5} do not divide into such blocks.
    return safetensors({{"model.diffusion_model.img_in.weight", {2, 32}},
                        {"model.diffusion_model.img_in.bias", {2}},
                        {"time_in.weight", {3, 5}}});
  }
};

TEST_F(FluxTest, HandPlacedTransformerIsConvertedAndRemoved) {
  auto m = by_hand();
  fs::path dir = dir_of(m);

  auto missing = async::block_on(ensure_image_model(m, progress));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Flux model `Painter`: Copy the weights. (expected at " +
                                           (dir / "source_transformer.safetensors").string() + ")");

  write_file(dir / "source_transformer.safetensors", transformer_source());
  auto got = async::block_on(ensure_image_model(m, progress));
  ASSERT_TRUE(got) << got.error().full();
  EXPECT_EQ(*got, dir);
  EXPECT_TRUE(image_is_downloaded(m));
  EXPECT_FALSE(fs::exists(dir / "source_transformer.safetensors"));
  EXPECT_FALSE(fs::exists(dir / "source_t5xxl.safetensors"));
  for (const char* leftover : {"transformer.part", "t5xxl.part"}) EXPECT_FALSE(fs::exists(dir / leftover));

  // Requests were not cleared after the failed call, so this is the first request of the whole
  // test.
  EXPECT_EQ(requested()[0], std::string(kT5Repo) + "@refs/pr/2:model.safetensors");
  // The slashes inside the revision are percent-encoded, which keeps refs/pr/2 a single path
  // segment.
  EXPECT_EQ(hub.requests()[0].target, "/google/t5-v1_1-xxl/resolve/refs%2Fpr%2F2/model.safetensors");
  EXPECT_EQ(slurp(dir / "t5_tokenizer.json"), "t5 tokenizer");
  EXPECT_EQ(slurp(dir / "ae.safetensors"), "autoencoder");

  std::string transformer = slurp(dir / "transformer.gguf");
  EXPECT_EQ(transformer.substr(0, 4), "GGUF");
  EXPECT_THAT(transformer, HasSubstr("img_in.weight"));
  EXPECT_THAT(transformer, Not(HasSubstr("model.diffusion_model.")));
  std::string t5 = slurp(dir / "t5xxl.gguf");
  EXPECT_THAT(t5, HasSubstr("shared.weight"));
  EXPECT_THAT(t5, Not(HasSubstr("decoder.")));

  // Picks the conversion reports out of the download reports. The transformer comes first and T5
  // last, and T5 ends at 3 of 3 although its decoder tensor is not written: the total counts the
  // tensors of the source.
  std::vector<Report> conversions;
  for (const auto& r : reports)
    if (r.label.find("(quantizing)") != std::string::npos) conversions.push_back(r);
  ASSERT_FALSE(conversions.empty());
  EXPECT_EQ(conversions.front(), (Report{"transformer.gguf (quantizing)", 1, 3}));
  EXPECT_EQ(conversions.back(), (Report{"t5xxl.gguf (quantizing)", 3, 3}));
}

TEST_F(FluxTest, OnlyTheMissingT5IsFetchedAndConverted) {
  auto m = image(catalog::FluxConvert{"org/flux", "flux1.safetensors", "q4_0", ""});
  fs::path dir = dir_of(m);
  // Any content that is not empty marks the transformer as done, so its source must not be
  // requested and these bytes must survive unchanged.
  write_file(dir / "transformer.gguf", "already converted");

  auto got = async::block_on(ensure_image_model(m, progress));
  ASSERT_TRUE(got) << got.error().full();
  EXPECT_EQ(hub.count("org/flux/flux1.safetensors"), 0u);
  EXPECT_EQ(hub.count(std::string(kT5Repo) + "/model.safetensors"), 1u);
  EXPECT_EQ(slurp(dir / "transformer.gguf"), "already converted");
  EXPECT_EQ(slurp(dir / "t5xxl.gguf").substr(0, 4), "GGUF");
  EXPECT_FALSE(fs::exists(dir / "source_t5xxl.safetensors"));
  EXPECT_TRUE(image_is_downloaded(m));
}

TEST_F(FluxTest, FailedConversionKeepsTheSourceAndLeavesNothingThatLooksReady) {
  auto m = by_hand();
  fs::path dir = dir_of(m);
  write_file(dir / "source_transformer.safetensors", "this is not a safetensors file");

  // The T5 source is already on disk when the transformer conversion fails, so a retry need not
  // download it again. The hand-placed file must stay too, since this model has no repo to fetch
  // it from.
  auto got = async::block_on(ensure_image_model(m, progress));
  ASSERT_FALSE(got);
  EXPECT_TRUE(file_present(dir / "source_transformer.safetensors"));
  EXPECT_FALSE(file_present(dir / "transformer.gguf"));
  EXPECT_FALSE(image_is_downloaded(m));
  // The downloaded T5 source is kept for the next attempt.
  EXPECT_TRUE(file_present(dir / "source_t5xxl.safetensors"));
}

}  // namespace
}  // namespace fw::download
