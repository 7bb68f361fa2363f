// Cases "sdxl_vae" and "flux_ae": encode (mean, std, log-variance, sample)
// and decode, raw and through the latent scale.
#include "golden.h"
#include "models/autoencoder.h"
#include "tensor/safetensors.h"

namespace golden {

// Checks an autoencoder in both directions: the stored image is encoded and its distribution
// compared, then a separately stored latent is decoded, so an encoder error cannot spoil the
// decoder's result. A mismatch only adds a failing entry to c.checks and the run goes on, while a
// file or tensor that cannot be loaded ends it through TRY. Both passes share one probe for the
// optional stage comparison.
Result<void> run_autoencoder(Case& c) {
  // flux_ae keeps the diffusers config under "diffusers" beside the original parameters.
  const nlohmann::json& dj = c.config.contains("diffusers") ? c.config["diffusers"] : c.config;
  const auto config = TRY(models::AutoencoderConfig::from_json(dj.dump()));
  const std::string weights = c.manifest["files"].contains("ae.safetensors") ? "ae.safetensors" : "vae.safetensors";
  const auto ae = TRY(models::Autoencoder::load(TRY(models::WeightFile::open(c.dir / weights)), config));
  const auto in = c.dir / "inputs.safetensors", out = c.dir / "outputs.safetensors";
  const double tol = c.tol(3e-5);

  // Stage outputs against the reference's hooks, when asked.
  std::optional<tensor::SafetensorsFile> inter;
  if (c.intermediates) inter = TRY(tensor::SafetensorsFile::open(c.dir / "intermediates.safetensors"));
  models::Probe probe;
  if (inter)
    probe = [&](std::string_view name, const Tensor& t) {
      if (inter->find(name)) c.check(std::string(name), t, *load(c.dir / "intermediates.safetensors", name), tol);
    };
  // Non-const operator[] inserts null for a missing key and contains() on null is false, so a
  // manifest without these shapes skips the optional outputs instead of failing.
  const auto has = [&](const char* name) { return c.manifest["shapes"]["outputs.safetensors"].contains(name); };

  const models::LatentDistribution d = TRY(ae.encode(TRY(load(in, "image")), probe));
  c.check("latent_mean", d.mean, TRY(load(out, "latent_mean")), tol);
  c.check("latent_logvar", d.logvar, TRY(load(out, "latent_logvar")), tol);
  if (has("latent_std")) c.check("latent_std", d.std(), TRY(load(out, "latent_std")), tol);
  // The noise is read from the inputs instead of drawn, which makes the sample repeatable.
  if (has("latent_sample"))
    c.check("latent_sample", TRY(d.sample_with(TRY(load(in, "sample_noise")))), TRY(load(out, "latent_sample")), tol);
  if (has("latent_scaled")) c.check("latent_scaled", ae.to_scaled(d.mean), TRY(load(out, "latent_scaled")), tol);

  const Tensor latent = TRY(load(in, "latent"));
  c.check("decoded", TRY(ae.decode(latent, probe)), TRY(load(out, "decoded")), tol);
  // No probe here: it would add the decoder stages a second time, computed from a different
  // latent.
  if (has("decoded_from_scaled"))
    c.check("decoded_from_scaled", TRY(ae.decode(ae.from_scaled(latent))), TRY(load(out, "decoded_from_scaled")), tol);
  return {};
}

}  // namespace golden
