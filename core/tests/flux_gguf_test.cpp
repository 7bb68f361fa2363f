// The FLUX transformer and T5 read from GGUF files made by our own converter
// compute the reference networks.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include "core/flux_prep.h"
#include "models/flux.h"
#include "models/t5.h"
#include "support/temp_env.h"
#include "tensor/gguf.h"
#include "tensor/safetensors.h"

namespace fs = std::filesystem;
using tensor::Tensor;

namespace {

const fs::path kGoldens = fs::path(TEST_SOURCE_DIR) / "tests/data/goldens";

// A tensor of a reference file; floats as F32, integers as stored.
Tensor golden(const char* file, const char* name) {
  auto st = tensor::SafetensorsFile::open(kGoldens / file);
  EXPECT_TRUE(st) << st.error().full();
  const Tensor t = *st->tensor(name);
  return tensor::is_float(t.dtype()) ? t.to(tensor::DType::F32).value().contiguous() : t.contiguous();
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// max|a − b| / max|b|
double rel_err(const Tensor& a, const Tensor& b) {
  EXPECT_EQ(a.shape(), b.shape());
  const auto x = a.to_f32_vector(), y = b.to_f32_vector();
  double diff = 0, mag = 0;
  for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
    diff = std::max(diff, std::fabs(double(x[i]) - y[i]));
    mag = std::max(mag, std::fabs(double(y[i])));
  }
  return diff / mag;
}

std::shared_ptr<const models::WeightFile> convert(const fs::path& target, const char* source, const char* quant,
                                                  std::vector<std::string> keep) {
  auto r = fw::flux_prep::quantize_to_gguf(kGoldens / source, target, quant, {"model.diffusion_model."}, keep,
                                           [](size_t, size_t) {});
  EXPECT_TRUE(r) << r.error().full();
  auto f = models::WeightFile::open(target);
  EXPECT_TRUE(f) << f.error().full();
  return *f;
}

base::Result<Tensor> run_flux(const std::shared_ptr<const models::WeightFile>& file) {
  const auto config = TRY(models::FluxConfig::from_json(slurp(kGoldens / "flux_transformer/config.json")));
  const auto flux = TRY(models::FluxTransformer::load(file, config));
  const char* in = "flux_transformer/inputs.safetensors";
  return flux.forward({golden(in, "img"), golden(in, "img_ids"), golden(in, "txt"), golden(in, "txt_ids"),
                       golden(in, "timestep"), golden(in, "y"), golden(in, "guidance")});
}

// The golden weights are F32 and not F16-exact, so an F16 file is a
// slightly different network: it must compute exactly what our own forward
// computes on the same weights rounded to F16 (within the golden tolerance),
// and stay near the reference within a bound set by the rounding. Bounds, as
// max|ours − ref| / max|ref|:
//  - F16: 2 · 2⁻¹¹, twice F16's unit roundoff on each weight (measured 2.6e-4);
//  - Q8_0: 2 · (1/254 + 1/254): each quantized product rounds its weights and
//    its activations to blocks of 32 with a step of max/127, at most 1/254 of
//    the block maximum each; twice for the products in series along the
//    residual stream (measured 6.5e-3). The T5 encoder's bounds are the same
//    (measured 4.6e-4 and 4.7e-3).
constexpr double kF16Bound = 2.0 / 2048, kQ8Bound = 2.0 * (2.0 / 254);

// A copy of a safetensors file with every tensor rounded to F16.
void round_to_f16(const fs::path& source, const fs::path& target) {
  auto st = tensor::SafetensorsFile::open(source);
  ASSERT_TRUE(st);
  std::vector<tensor::SafetensorsEntry> entries;
  for (const auto& n : st->names()) entries.push_back({n, (*st->tensor(n)).to(tensor::DType::F16).value()});
  ASSERT_TRUE(tensor::write_safetensors(target, entries));
}

TEST(FluxGguf, TransformerFromTheConverterComputesTheReference) {
  fw::testing::TempDir tmp;
  const Tensor want = golden("flux_transformer/outputs.safetensors", "out");
  const char* source = "flux_transformer/transformer.safetensors";
  const double tol = 1e-5;  // the golden's

  auto f16 = run_flux(convert(tmp.path() / "f16.gguf", source, "f16", {}));
  ASSERT_TRUE(f16) << f16.error().full();
  round_to_f16(kGoldens / source, tmp.path() / "f16.safetensors");
  auto same_weights = run_flux(*models::WeightFile::open(tmp.path() / "f16.safetensors"));
  ASSERT_TRUE(same_weights) << same_weights.error().full();
  EXPECT_LE(rel_err(*f16, *same_weights), tol);
  EXPECT_LE(rel_err(*f16, want), kF16Bound);

  auto q8_file = convert(tmp.path() / "q8.gguf", source, "q8_0", {});
  EXPECT_EQ(q8_file->raw("double_blocks.0.img_mlp.2.weight")->dtype(), tensor::DType::Q8_0);
  auto q8 = run_flux(q8_file);
  ASSERT_TRUE(q8) << q8.error().full();
  EXPECT_LE(rel_err(*q8, want), kQ8Bound);
}

TEST(FluxGguf, T5FromTheConverterComputesTheReference) {
  fw::testing::TempDir tmp;
  const auto config = models::T5Config::from_json(slurp(kGoldens / "t5_encoder/t5_config.json"));
  ASSERT_TRUE(config);
  const Tensor ids = golden("t5_encoder/inputs.safetensors", "input_ids");
  const Tensor want = golden("t5_encoder/outputs.safetensors", "last_hidden_state");
  auto run = [&](std::shared_ptr<const models::WeightFile> file) -> base::Result<Tensor> {
    return TRY(models::T5Encoder::load(std::move(file), *config)).forward(ids);
  };
  const std::vector<std::string> keep = {"shared.", "encoder."};
  auto f16 = run(convert(tmp.path() / "f16.gguf", "t5_encoder/t5.safetensors", "F16", keep));
  ASSERT_TRUE(f16) << f16.error().full();
  round_to_f16(kGoldens / "t5_encoder/t5.safetensors", tmp.path() / "f16.safetensors");
  auto same_weights = run(*models::WeightFile::open(tmp.path() / "f16.safetensors"));
  ASSERT_TRUE(same_weights);
  EXPECT_LE(rel_err(*f16, *same_weights), 2e-5);
  EXPECT_LE(rel_err(*f16, want), kF16Bound);

  auto q8_file = convert(tmp.path() / "q8.gguf", "t5_encoder/t5.safetensors", "q8_0", keep);
  EXPECT_EQ(q8_file->raw("encoder.block.1.layer.0.SelfAttention.q.weight")->dtype(), tensor::DType::Q8_0);
  EXPECT_EQ(q8_file->raw("shared.weight")->dtype(), tensor::DType::F16);
  auto q8 = run(q8_file);
  ASSERT_TRUE(q8) << q8.error().full();
  EXPECT_LE(rel_err(*q8, want), kQ8Bound);
}

// A file missing a tensor, holding one of the wrong shape or type, or cut
// short gives an error naming the file (and the tensor), never a crash.
TEST(FluxGguf, BrokenTransformerFilesAreClearErrors) {
  fw::testing::TempDir tmp;
  const fs::path good = tmp.path() / "good.gguf";
  auto file = convert(good, "flux_transformer/transformer.safetensors", "q8_0", {});
  auto rewrite = [&](const char* name, const std::function<void(std::vector<tensor::GgufTensorEntry>&)>& edit) {
    std::vector<tensor::GgufTensorEntry> entries;
    for (const auto& n : file->names()) entries.push_back({n, *file->raw(n)});
    edit(entries);
    const fs::path p = tmp.path() / name;
    EXPECT_TRUE(tensor::write_gguf_file(p, {}, entries));
    return p;
  };
  auto find = [](std::vector<tensor::GgufTensorEntry>& e, const std::string& n) -> tensor::GgufTensorEntry& {
    return *std::find_if(e.begin(), e.end(), [&](const auto& x) { return x.name == n; });
  };
  struct Case {
    fs::path path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {rewrite("missing.gguf",
               [&](auto& e) { std::erase_if(e, [](const auto& x) { return x.name == "txt_in.weight"; }); }),
       "missing.gguf: tensor `txt_in.weight`"},
      {rewrite("shape.gguf",
               [&](auto& e) {
                 auto& t = find(e, "single_blocks.1.linear2.bias");
                 t.tensor = Tensor::zeros({40}, tensor::DType::F16);
               }),
       "shape.gguf: tensor `single_blocks.1.linear2.bias` has shape [40]"},
      {rewrite("type.gguf",
               [&](auto& e) {
                 auto& t = find(e, "double_blocks.0.txt_attn.norm.key_norm.scale");
                 t.tensor = Tensor::zeros({16}, tensor::DType::I32);
               }),
       "type.gguf: tensor `double_blocks.0.txt_attn.norm.key_norm.scale`"},
  };
  for (const auto& c : cases) {
    auto f = models::WeightFile::open(c.path);
    ASSERT_TRUE(f) << f.error().full();
    auto t = models::FluxTransformer::load(*f, models::FluxConfig::from_json(R"({"axes_dim": [4, 6, 6]})").value());
    ASSERT_FALSE(t) << c.path;
    EXPECT_NE(t.error().full().find(c.message), std::string::npos) << t.error().full();
  }
  // A conversion killed while writing leaves a short file.
  const auto size = fs::file_size(good);
  for (uint64_t keep : {uint64_t{10}, size / 2, size - 1}) {
    fs::copy_file(good, tmp.path() / "cut.gguf", fs::copy_options::overwrite_existing);
    fs::resize_file(tmp.path() / "cut.gguf", keep);
    auto f = models::WeightFile::open(tmp.path() / "cut.gguf");
    ASSERT_FALSE(f) << keep;
    EXPECT_NE(f.error().full().find("cut.gguf"), std::string::npos) << f.error().full();
  }
}

}  // namespace
