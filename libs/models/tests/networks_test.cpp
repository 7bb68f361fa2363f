// Loading and running the networks on the small reference weights of
// tests/data/goldens (their numerical agreement is fw-golden's job).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>

#include "models/autoencoder.h"
#include "models/clip.h"
#include "models/t5.h"
#include "tensor/ops.h"
#include "tensor/safetensors.h"

namespace fs = std::filesystem;
using namespace models;
using tensor::DType;
using tensor::Tensor;

namespace {

const fs::path kGoldens = fs::path(TEST_SOURCE_DIR) / "tests/data/goldens";

fs::path temp_dir() {
  fs::path d = fs::temp_directory_path() / ("models_test_" + std::to_string(::getpid()));
  fs::create_directories(d);
  return d;
}

// A copy of a reference weight file with `edit` applied to its tensor list.
template <class Edit>
fs::path edited(const fs::path& src, const std::string& out_name, Edit&& edit) {
  auto st = tensor::SafetensorsFile::open(src);
  EXPECT_TRUE(st.ok());
  std::vector<tensor::SafetensorsEntry> entries;
  for (const auto& n : st->names()) entries.push_back({n, *st->tensor(n)});
  edit(entries);
  const fs::path p = temp_dir() / out_name;
  EXPECT_TRUE(tensor::write_safetensors(p, entries).ok());
  return p;
}

tensor::SafetensorsEntry* find(std::vector<tensor::SafetensorsEntry>& e, const std::string& name) {
  for (auto& x : e)
    if (x.name == name) return &x;
  ADD_FAILURE() << "no tensor " << name;
  return &e[0];
}

double rel_err(const Tensor& a, const Tensor& b) {
  const auto va = a.to_f32_vector(), vb = b.to_f32_vector();
  EXPECT_EQ(va.size(), vb.size());
  double d = 0, m = 0;
  for (size_t i = 0; i < va.size() && i < vb.size(); ++i) d = std::max(d, std::fabs(double(va[i]) - vb[i])), m = std::max(m, std::fabs(double(vb[i])));
  return d / m;
}

ClipTextEncoder clip1(const fs::path& p) {
  auto cfg = ClipTextConfig::vit_l14();
  cfg.heads = 4;
  auto e = ClipTextEncoder::load(*WeightFile::open(p), cfg);
  EXPECT_TRUE(e.ok()) << e.error().full();
  return *e;
}

}  // namespace

TEST(Weights, BadFilesNameTheFileAndTheTensor) {
  const fs::path te = kGoldens / "clip_text/text_encoder.safetensors";
  const std::string k1 = "text_model.encoder.layers.1.self_attn.k_proj.weight";
  const std::string fc2 = "text_model.encoder.layers.0.mlp.fc2.weight";
  const std::string fin = "text_model.final_layer_norm.weight";
  struct Case {
    fs::path file;
    std::string tensor, expect;
  } cases[] = {
      {edited(te, "missing.safetensors", [&](auto& e) { std::erase_if(e, [&](auto& x) { return x.name == k1; }); }), k1,
       "is missing"},
      {edited(te, "shape.safetensors", [&](auto& e) { find(e, fc2)->tensor = *find(e, fc2)->tensor.transpose(0, 1); }),
       fc2, "has shape [64, 32], expected [32, 64]"},
      {edited(te, "dtype.safetensors", [&](auto& e) { find(e, fin)->tensor = *find(e, fin)->tensor.to(DType::I32); }),
       fin, "has dtype I32"},
  };
  for (const auto& c : cases) {
    auto cfg = ClipTextConfig::vit_l14();
    cfg.heads = 4;
    auto r = ClipTextEncoder::load(*WeightFile::open(c.file), cfg);
    ASSERT_FALSE(r.ok()) << c.file;
    const std::string msg = r.error().full();
    EXPECT_NE(msg.find(c.file.string()), std::string::npos) << msg;
    EXPECT_NE(msg.find("`" + c.tensor + "`"), std::string::npos) << msg;
    EXPECT_NE(msg.find(c.expect), std::string::npos) << msg;
  }
  // Truncated: the header's ranges run past the end.
  const fs::path cut = temp_dir() / "cut.safetensors";
  fs::copy_file(te, cut, fs::copy_options::overwrite_existing);
  fs::resize_file(cut, fs::file_size(te) - 100);
  auto r = WeightFile::open(cut);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().full().find(cut.string()), std::string::npos) << r.error().full();
  // A FIFO in a weight file's place fails at once instead of blocking the open.
  const fs::path fifo = temp_dir() / "fifo.safetensors";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto from_fifo = WeightFile::open(fifo);
  ASSERT_FALSE(from_fifo.ok());
  EXPECT_EQ(from_fifo.error().full(), fifo.string() + " is not a regular file");

  // Head counts that do not divide the width, and missing autoencoder parts.
  auto cfg = ClipTextConfig::vit_l14();
  cfg.heads = 5;
  auto heads = ClipTextEncoder::load(*WeightFile::open(te), cfg);
  ASSERT_FALSE(heads.ok());
  EXPECT_NE(heads.error().full().find("5 heads"), std::string::npos);
  const fs::path vae = edited(kGoldens / "sdxl_vae/vae.safetensors", "vae.safetensors", [](auto& e) {
    std::erase_if(e, [](auto& x) { return x.name == "decoder.conv_out.weight"; });
  });
  auto ae = Autoencoder::load(*WeightFile::open(vae), AutoencoderConfig{8});
  ASSERT_FALSE(ae.ok());
  EXPECT_NE(ae.error().full().find("`decoder.conv_out.weight` is missing"), std::string::npos) << ae.error().full();
  fs::remove_all(temp_dir());
}

TEST(Clip, PoolsAtTheConfiguredPositionAndRejectsBadIds) {
  const ClipTextEncoder enc = clip1(kGoldens / "clip_text/text_encoder.safetensors");
  struct Case {
    std::vector<uint32_t> ids;
    ClipPooling pooling;
    int64_t eos;
    int64_t pos;
  } cases[] = {
      {{998, 5, 999, 7, 999}, ClipPooling::LargestId, 999, 2},  // first of equal maxima
      {{998, 5, 7, 999, 999}, ClipPooling::FirstEos, 999, 3},
      {{998, 5, 999, 7, 6}, ClipPooling::FirstEos, 7, 3},
      {{998, 5, 6}, ClipPooling::FirstEos, 999, 0},  // no end-of-text
  };
  for (const auto& c : cases) {
    auto cfg = enc.config();
    cfg.pooling = c.pooling, cfg.eos_token_id = c.eos;
    const ClipTextEncoder e = *ClipTextEncoder::load(*WeightFile::open(kGoldens / "clip_text/text_encoder.safetensors"), cfg);
    const auto o = *e.forward(c.ids);
    EXPECT_EQ(o.pooled.to_f32_vector(), (*(*o.last_hidden_state.at(0, 0)).at(0, c.pos)).to_f32_vector()) << c.pos;
    EXPECT_FALSE(o.text_embeds.defined());
  }
  EXPECT_FALSE(enc.forward(std::vector<uint32_t>{1, 1000}).ok());           // outside the vocabulary
  EXPECT_FALSE(enc.forward(std::vector<uint32_t>(78, 1)).ok());             // more than 77 positions
  EXPECT_FALSE(enc.forward(std::vector<uint32_t>{}).ok());
}

TEST(Clip, HalfPrecisionWeightsStayHalfAndAgree) {
  const fs::path src = kGoldens / "clip_text/text_encoder.safetensors";
  const fs::path half = edited(src, "half.safetensors", [](auto& e) {
    for (auto& x : e) x.tensor = *x.tensor.to(DType::F16);
  });
  std::vector<uint32_t> ids = {998, 17, 4, 300, 999, 999};
  const auto full = *clip1(src).forward(ids);
  const auto h = *clip1(half).forward(ids);
  EXPECT_LT(rel_err(h.penultimate, full.penultimate), 5e-3);
  EXPECT_LT(rel_err(h.pooled, full.pooled), 5e-3);
  auto file = *WeightFile::open(half);
  EXPECT_EQ(file->raw("text_model.encoder.layers.0.mlp.fc1.weight")->dtype(), DType::F16);
  fs::remove_all(temp_dir());
}

TEST(Autoencoder, TiledDecodeMatchesTheWholeOne) {
  const auto ae = *Autoencoder::load(*WeightFile::open(kGoldens / "sdxl_vae/vae.safetensors"), AutoencoderConfig{8});
  ASSERT_EQ(ae.factor(), 4);
  NoiseGenerator g(3);
  const Tensor latent = g.randn({1, 4, 18, 26});
  const Tensor whole = *ae.decode(latent);
  // One tile covering everything is the plain decode.
  EXPECT_EQ(ae.decode_tiled(latent, {26, 8})->to_f32_vector(), whole.to_f32_vector());
  // Overlapping tiles, split as SDXL's at 1024 x 1024 (the steps before the
  // last upsampler whole, a tile about half the side). In the tiled steps
  // each tile's group norms take their statistics over the tile alone, so
  // the picture departs from the whole decode: here about 0.5 % of the
  // largest value on average and 10 % at the worst pixel. A tile placed one
  // pixel off gives 4 % and 60 %; the bounds sit between the two.
  const Tensor big = g.randn({1, 4, 40, 56});
  const auto b = ae.decode(big)->to_f32_vector();
  for (const TileOptions t : {TileOptions{24, 4, 2 << 20}, TileOptions{20, 8, 2 << 20}}) {
    const auto a = ae.decode_tiled(big, t)->to_f32_vector();
    ASSERT_EQ(a.size(), b.size());
    double worst = 0, sum = 0, mag = 0;
    for (size_t i = 0; i < a.size(); ++i) {
      worst = std::max(worst, std::fabs(double(a[i]) - b[i])), sum += std::fabs(double(a[i]) - b[i]);
      mag = std::max(mag, std::fabs(double(b[i])));
    }
    EXPECT_LE(sum / double(a.size()) / mag, 0.015) << t.tile << "/" << t.overlap;
    EXPECT_LE(worst / mag, 0.25) << t.tile << "/" << t.overlap;
  }
  for (const TileOptions t : {TileOptions{0, 0}, TileOptions{8, 8}, TileOptions{8, -1}})
    EXPECT_FALSE(ae.decode_tiled(latent, t).ok()) << t.tile << "/" << t.overlap;
  EXPECT_FALSE(ae.decode(g.randn({1, 3, 4, 4})).ok());
}
