// The tiny models carry the published names and shapes, load into our
// networks, and go through the real download and conversion path.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include "../../core/tests/support/temp_env.h"
#include "fake_hub.h"
#include "async/task.h"
#include "core/download.h"
#include "core/paths.h"
#include "models/autoencoder.h"
#include "models/clip.h"
#include "models/flux.h"
#include "models/t5.h"
#include "tiny_image.h"
#include "tokenizer/tokenizer.h"

namespace {

namespace fs = std::filesystem;
using tensor::Shape;
using tensor::Tensor;

// TEST_SOURCE_DIR has to be defined by the build as a string literal; the reference paths in the
// cases below are relative to this folder.
const fs::path kGoldens = fs::path(TEST_SOURCE_DIR) / "tests/data/goldens";

// Maps each tensor name of a weight file to its shape and leaves out dtypes, so files of different
// precision or quantization can compare equal. A file that doesn't open records a non-fatal
// failure and gives an empty map. Shapes are copied out, so nothing refers to the file after the
// return.
std::map<std::string, Shape> layout(const fs::path& p) {
  auto f = models::WeightFile::open(p);
  EXPECT_TRUE(f) << f.error().full();
  std::map<std::string, Shape> out;
  if (f)
    for (const auto& n : (*f)->names()) out[n] = *(*f)->shape_of(n);
  return out;
}

// A file that can't be opened gives an empty string, and no failure is recorded here.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// False at the first NaN or infinity. A tensor without elements passes, so shapes need their own
// checks.
bool finite(const Tensor& t) {
  for (float v : t.to_f32_vector())
    if (!std::isfinite(v)) return false;
  return true;
}

// Written at the sizes of the reference folders, every network has exactly
// the reference file's tensor names and shapes (T5 adds its decoder and
// lm_head, which the reference encoder file leaves out).
TEST(TinyImage, NamesAndShapesAreThePublishedOnes) {
  fw::testing::TempDir tmp;
  using tiny_image::NetworkFile;
  struct Case {
    // Also decides which extra tensors are tolerated: the check at the end of the loop looks for a
    // path starting with "t5".
    const char* reference;
    std::function<base::Result<void>(const NetworkFile&)> write;
  };
  // The shapes are filled by position, so reordering the fields of the shape structs silently
  // changes these cases. {1000, 32, 3, 64, 77, 0}, for instance, is vocab 1000, width 32, 3
  // layers, ff 64, 77 positions and no projection.
  const std::vector<Case> cases = {
      {"clip_text/text_encoder.safetensors",
       [](const NetworkFile& f) { return tiny_image::write_clip_text(f, {1000, 32, 3, 64, 77, 0}); }},
      {"clip_text/text_encoder_2.safetensors",
       [](const NetworkFile& f) { return tiny_image::write_clip_text(f, {1000, 48, 3, 96, 77, 40}); }},
      {"sdxl_unet/unet.safetensors",
       [](const NetworkFile& f) {
         // Three levels of 16, 32 and 32 channels with 0, 2 and 3 transformer blocks, 2 layers per
         // block and time ids 8 wide; then the context width 32 and the pooled width 16.
         return tiny_image::write_sdxl_unet(f, {{16, 32, 32}, {0, 2, 3}, 2, 8}, 32, 16);
       }},
      {"sdxl_vae/vae.safetensors",
       [](const NetworkFile& f) { return tiny_image::write_sdxl_vae(f, {{16, 32, 32}, 2, 4}); }},
      {"flux_ae/ae.safetensors", [](const NetworkFile& f) { return tiny_image::write_flux_ae(f, {{32, 64}, 1, 16}); }},
      {"t5_encoder/t5.safetensors",
       [](const NetworkFile& f) { return tiny_image::write_t5(f, {1000, 32, 8, 4, 64, 3, 1}); }},
      {"flux_transformer/transformer.safetensors",
       [](const NetworkFile& f) { return tiny_image::write_flux_transformer(f, {3, 16, 2, 2, 4}, 32, 24); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    // Each case overwrites the same file, so its layout must be read before the next case writes.
    const fs::path ours = tmp.path() / "w.safetensors";
    auto r = c.write({ours});
    ASSERT_TRUE(r) << r.error().full();
    auto want = layout(kGoldens / c.reference), got = layout(ours);
    // An empty reference would let the loop below pass without comparing anything.
    ASSERT_FALSE(want.empty());
    for (const auto& [name, shape] : want) {
      auto it = got.find(name);
      if (it == got.end()) {
        ADD_FAILURE() << "missing " << name;
        continue;
      }
      EXPECT_EQ(it->second, shape) << name;
      // Erasing what was matched leaves only the extras in `got`. This comes after the shape
      // check, so a tensor of the wrong shape is reported once and not again as an extra.
      got.erase(it);
    }
    for (const auto& [name, shape] : got)
      EXPECT_TRUE(std::string_view(c.reference).starts_with("t5") &&
                  (name.starts_with("decoder.") || name == "lm_head.weight"))
          << "extra " << name;
  }
}

// CLIP's tokenizer lower-cases, wraps in its start and end tokens (49406,
// 49407, which the bigG encoder pools at) and decodes back; T5's appends
// </s> and knows its sentinels.
TEST(TinyImage, TokenizersBehaveLikeThePublishedOnes) {
  auto clip = tokenizer::Tokenizer::from_json(tiny_image::clip_tokenizer_json());
  ASSERT_TRUE(clip) << clip.error().full();
  auto ids = clip->encode("A Portrait of a Knight, smiling!", true);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->front(), 49406u);
  EXPECT_EQ(ids->back(), 49407u);
  EXPECT_EQ(*ids, *clip->encode("a portrait of a knight, smiling!", true));
  // Each "</w>" decodes to a space, so punctuation, being a word of its own, comes back with a
  // space before it. The start and end tokens are skipped.
  EXPECT_EQ(*clip->decode(*ids, true), "a portrait of a knight , smiling !");
  EXPECT_EQ(*clip->token_to_id("!"), 0u);  // the bigG pipeline's pad token

  auto t5 = tokenizer::Tokenizer::from_json(tiny_image::t5_tokenizer_json());
  ASSERT_TRUE(t5) << t5.error().full();
  auto t = t5->encode("a red   dragon <extra_id_0>", true);
  ASSERT_TRUE(t);
  // The run of spaces collapses to one word break, which leaves "a", "red", "dragon", the sentinel
  // at index 3 and the appended "</s>" with id 1.
  ASSERT_EQ(t->size(), 5u);
  EXPECT_EQ(t->back(), 1u);
  EXPECT_EQ((*t)[3], *t5->token_to_id("<extra_id_0>"));
  EXPECT_EQ(*t5->decode(*t, true), "a red dragon");
  // Token ids index the embedding's rows, so even a sentinel's id must stay below the row count.
  EXPECT_LT(*t5->token_to_id("<extra_id_0>"), tiny_image::t5_vocab());
}

// A tiny SDXL directory's encoders and VAE load with the pipeline's presets
// and the served repository downloads into the same files; the FLUX sources,
// served by the fake Hub, are downloaded and converted by the real
// preparation and load from its GGUF files.
TEST(TinyImage, ModelsLoadThroughTheRealPaths) {
  fw::testing::TempDir tmp;
  const fs::path sdxl = tmp.path() / "sdxl";
  ASSERT_TRUE(tiny_image::write_sdxl_dir(sdxl, {}));
  auto tok = tokenizer::Tokenizer::from_file(sdxl / "tokenizer_2.json");
  ASSERT_TRUE(tok);
  const std::vector<uint32_t> ids = *tok->encode("a cat in the rain", true);
  // The presets fix the head counts, and the default widths are multiples of them: 48 / 12 = 4 and
  // 40 / 20 = 2 per head.
  for (auto [file, config] : {std::pair{"text_encoder.safetensors", models::ClipTextConfig::vit_l14()},
                              std::pair{"text_encoder_2.safetensors", models::ClipTextConfig::vit_bigg14()}}) {
    auto enc = models::ClipTextEncoder::load(*models::WeightFile::open(sdxl / file), config);
    ASSERT_TRUE(enc) << enc.error().full();
    auto out = enc->forward(ids);
    ASSERT_TRUE(out) << out.error().full();
    EXPECT_TRUE(finite(out->penultimate));
    // Pooled at the end-of-text token, the last position.
    auto last = out->last_hidden_state.narrow(1, static_cast<int64_t>(ids.size()) - 1, 1);
    // For the second encoder this also shows that `pooled` is taken before the projection: it has
    // the width of 40, not the 32 of text_projection.
    EXPECT_EQ(out->pooled.to_f32_vector(), last->contiguous().to_f32_vector());
  }
  auto vae = models::Autoencoder::load(*models::WeightFile::open(sdxl / "vae.safetensors"),
                                       models::AutoencoderConfig::sdxl());
  ASSERT_TRUE(vae) << vae.error().full();
  // Four levels have three downsamplings between them, 2 × 2 × 2 = 8.
  EXPECT_EQ(vae->factor(), 8);
  // Height and width differ so that swapping them would show: 3 × 8 = 24 and 5 × 8 = 40.
  auto picture = vae->decode(Tensor::full({1, 4, 3, 5}, 0.5f));
  ASSERT_TRUE(picture) << picture.error().full();
  EXPECT_EQ(picture->shape(), (Shape{1, 3, 24, 40}));
  EXPECT_TRUE(finite(*picture));

  fw::testing::TempDataHome home;
  fw::testing::TempDir served;
  fw::fakehub::FakeHub hub(served.path());
  // Must be set before the first download below. Locals are destroyed in reverse order, so this
  // goes before the hub whose address it holds, and the hub before the folder it serves.
  fw::testing::ScopedEnv endpoint("HF_ENDPOINT", hub.base_url());
  fw::download::Progress ignore = [](std::string, uint64_t, std::optional<uint64_t>) {};
  // With only the half-precision files on offer, the download has to find its weights under the
  // variant names.
  ASSERT_TRUE(tiny_image::write_sdxl_hub(served.path(), "tiny/sdxl", {}, tiny_image::Variants::HalfOnly));
  fw::catalog::ImageModel served_sdxl;
  served_sdxl.id = "tiny-sdxl";
  served_sdxl.source = fw::catalog::DiffusersRepo{"tiny/sdxl"};
  auto sdxl_dir = async::block_on(fw::download::ensure_image_model(served_sdxl, ignore));
  ASSERT_TRUE(sdxl_dir) << sdxl_dir.error().full();
  EXPECT_TRUE(fw::download::image_is_downloaded(served_sdxl));
  // Both sides come from the default spec, so names and shapes must agree exactly.
  EXPECT_EQ(layout(*sdxl_dir / "unet.safetensors"), layout(sdxl / "unet.safetensors"));

  ASSERT_TRUE(tiny_image::write_flux_hub(served.path(), "tiny/flux", "flux1-dev.sft", {}));
  fw::catalog::ImageModel flux;
  flux.id = "tiny";
  flux.name = "Tiny FLUX";
  flux.arch = fw::ImageArch::Flux;
  // The repository and file name must match those given to write_flux_hub above. "q8_0" is the
  // type that the dtype checks on both GGUF files expect.
  flux.source = fw::catalog::FluxConvert{"tiny/flux", "flux1-dev.sft", "q8_0", ""};
  auto dir = async::block_on(fw::download::ensure_image_model(flux, ignore));
  ASSERT_TRUE(dir) << dir.error().full();
  EXPECT_TRUE(fw::download::image_is_downloaded(flux));

  auto t5_config = models::T5Config::from_json(slurp(*dir / "t5_config.json"));
  ASSERT_TRUE(t5_config) << t5_config.error().full();
  auto t5_file = models::WeightFile::open(*dir / "t5xxl.gguf");
  ASSERT_TRUE(t5_file);
  // raw() shows the tensor as stored, which proves that the text encoder was quantized too and not
  // just the transformer.
  EXPECT_EQ((*t5_file)->raw("encoder.block.0.layer.1.DenseReluDense.wi_0.weight")->dtype(), tensor::DType::Q8_0);
  auto t5 = models::T5Encoder::load(*t5_file, *t5_config);
  ASSERT_TRUE(t5) << t5.error().full();
  auto t5_tok = tokenizer::Tokenizer::from_file(*dir / "t5_tokenizer.json");
  ASSERT_TRUE(t5_tok);
  // Kept beyond this check: these hidden states are the text input of the transformer below.
  auto h = t5->forward(*t5_tok->encode("a knight in the snow", true));
  ASSERT_TRUE(h) << h.error().full();
  EXPECT_TRUE(finite(*h));

  auto clip = models::ClipTextEncoder::load(*models::WeightFile::open(*dir / "clip_l.safetensors"),
                                            models::ClipTextConfig::vit_l14());
  ASSERT_TRUE(clip) << clip.error().full();
  auto ae = models::Autoencoder::load(*models::WeightFile::open(*dir / "ae.safetensors"),
                                      models::AutoencoderConfig::flux());
  ASSERT_TRUE(ae) << ae.error().full();
  EXPECT_EQ(ae->latent_channels(), 16);
  auto ae_picture = ae->decode(Tensor::full({1, 16, 2, 3}, 0.1f));
  ASSERT_TRUE(ae_picture) << ae_picture.error().full();
  // Again eight times the latents: 2 × 8 = 16 and 3 × 8 = 24.
  EXPECT_EQ(ae_picture->shape(), (Shape{1, 3, 16, 24}));
  auto transformer = models::WeightFile::open(*dir / "transformer.gguf");
  ASSERT_TRUE(transformer);
  EXPECT_EQ((*transformer)->raw("double_blocks.1.img_attn.qkv.weight")->dtype(), tensor::DType::Q8_0);
  auto flux_net = models::FluxTransformer::load(*transformer, models::FluxConfig::dev());
  ASSERT_TRUE(flux_net) << flux_net.error().full();
  // The transformer's input widths must be those of the encoders feeding it, by default 64 from T5
  // and 48 from CLIP.
  EXPECT_EQ(flux_net->context_dim(), t5->width());
  EXPECT_EQ(flux_net->pooled_dim(), clip->width());
  // Packing folds each 2 × 2 patch of latents into one token: 4 × 2 latents with 16 channels
  // become 2 tokens of 16 × 4 = 64 values, hence the velocity's shape {1, 2, 64}. The image ids
  // take the same 4 and 2, and the text ids the token count of `h`, so that every token has its
  // position.
  const models::FluxInputs in{*models::flux_pack(Tensor::full({1, 16, 4, 2}, 0.3f)),
                              models::flux_image_ids(4, 2),
                              *h,
                              models::flux_text_ids(h->dim(1)),
                              Tensor::full({1}, 0.5f),
                              Tensor::full({1, clip->width()}, 0.2f),
                              Tensor::full({1}, 3.5f)};
  auto velocity = flux_net->forward(in);
  ASSERT_TRUE(velocity) << velocity.error().full();
  EXPECT_EQ(velocity->shape(), (Shape{1, 2, 64}));
  EXPECT_TRUE(finite(*velocity));

  // The benchmark's directly quantized file has the converter's layout.
  ASSERT_TRUE(tiny_image::write_flux_gguf(tmp.path() / "q4.gguf", {}, t5->width(), clip->width(), tensor::DType::Q4_0));
  auto q4 = models::WeightFile::open(tmp.path() / "q4.gguf");
  ASSERT_TRUE(q4);
  // Equal although one file is Q4_0 and the other Q8_0, since layout() ignores dtypes. It relies
  // on the default FluxShape and on passing the widths of the loaded encoders.
  EXPECT_EQ(layout(tmp.path() / "q4.gguf"), layout(*dir / "transformer.gguf"));
  EXPECT_EQ((*q4)->raw("single_blocks.0.linear1.weight")->dtype(), tensor::DType::Q4_0);
  auto q4_net = models::FluxTransformer::load(*q4, models::FluxConfig::dev());
  ASSERT_TRUE(q4_net) << q4_net.error().full();
  auto q4_velocity = q4_net->forward(in);
  ASSERT_TRUE(q4_velocity) << q4_velocity.error().full();
  // The blocks are random, so the values can't be compared with the converted model's; being
  // finite is all that is asked.
  EXPECT_TRUE(finite(*q4_velocity));
  // The conversion removes its downloaded source once the GGUF is written.
  EXPECT_FALSE(fs::exists(*dir / "source_transformer.safetensors"));
}

}  // namespace
