// Cases "clip_text" (SDXL's two text encoders) and "t5_encoder".
#include <fstream>
#include <sstream>

#include "golden.h"
#include "models/clip.h"
#include "models/t5.h"

namespace golden {
namespace {

// Runs the text encoders on stored token ids and compares their final outputs, plus every hidden
// state when intermediates are requested. The CLIP case loops over up to two encoders that share
// the input and output files and are told apart by prefix; the T5 case handles one. read_text
// serves T5, whose config is a separate file handed to the parser as raw text.
Result<std::string> read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  if (!in) return base::Error(fmt::format("cannot open {}", p.string()));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

Result<void> run_clip_text(Case& c) {
  const auto inputs = c.dir / "inputs.safetensors", outputs = c.dir / "outputs.safetensors";
  const auto inter = c.dir / "intermediates.safetensors";
  const double tol = c.tol(1e-5);
  // te1 <- text_encoder.safetensors with config["text_encoder"], input_ids_1; te2 likewise.
  for (int i = 1; i <= 2; ++i) {
    // For i = 2 this gives the key "text_encoder_2", the weights "text_encoder_2.safetensors" and
    // the prefix "te2.".
    const std::string key = i == 1 ? "text_encoder" : "text_encoder_2", p = fmt::format("te{}.", i);
    // An encoder without a config entry is skipped, so a folder may hold just one of them.
    if (!c.config.contains(key)) continue;
    const auto config = TRY(models::ClipTextConfig::from_json(c.config[key].dump()));
    auto file = TRY(models::WeightFile::open(c.dir / (key + ".safetensors")));
    const auto enc = TRY(models::ClipTextEncoder::load(file, config));
    const auto o = TRY(enc.forward(TRY(load(inputs, fmt::format("input_ids_{}", i)))));
    c.check(p + "last_hidden_state", o.last_hidden_state, TRY(load(outputs, p + "last_hidden_state")), tol);
    c.check(p + "penultimate_hidden_state", o.penultimate, TRY(load(outputs, p + "penultimate_hidden_state")), tol);
    // With a projection the reference keeps text_embeds among the outputs and the pooled state
    // among the intermediates, so the latter is compared only on request. Without one, the pooled
    // state is itself an output.
    if (enc.has_projection()) {
      c.check(p + "text_embeds", o.text_embeds, TRY(load(outputs, p + "text_embeds")), tol);
      if (c.intermediates) c.check(p + "pooler_output", o.pooled, TRY(load(inter, p + "pooler_output")), tol);
    } else {
      c.check(p + "pooler_output", o.pooled, TRY(load(outputs, p + "pooler_output")), tol);
    }
    if (c.intermediates)
      for (size_t h = 0; h < o.hidden_states.size(); ++h) {
        const std::string name = fmt::format("{}hidden_states.{}", p, h);
        c.check(name, o.hidden_states[h], TRY(load(inter, name)), tol);
      }
  }
  return {};
}

Result<void> run_t5_encoder(Case& c) {
  // The network is built from t5_config.json, yet config.json must still exist, because run()
  // reads it before any runner starts.
  const auto config = TRY(models::T5Config::from_json(TRY(read_text(c.dir / "t5_config.json"))));
  auto file = TRY(models::WeightFile::open(c.dir / "t5.safetensors"));
  const auto enc = TRY(models::T5Encoder::load(file, config));
  // Collected on every run but compared only when intermediates are requested. The index in the
  // vector is the number in the stored name.
  std::vector<Tensor> hidden;
  const Tensor out = TRY(enc.forward(TRY(load(c.dir / "inputs.safetensors", "input_ids")), &hidden));
  const double tol = c.tol(2e-5);
  c.check("last_hidden_state", out, TRY(load(c.dir / "outputs.safetensors", "last_hidden_state")), tol);
  if (c.intermediates)
    for (size_t h = 0; h < hidden.size(); ++h) {
      const std::string name = fmt::format("hidden_states.{}", h);
      c.check(name, hidden[h], TRY(load(c.dir / "intermediates.safetensors", name)), tol);
    }
  return {};
}

}  // namespace golden
