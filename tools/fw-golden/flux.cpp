// Case "flux_transformer": one forward pass of the transformer, and the
// latent packing example beside it.
#include "golden.h"
#include "models/flux.h"
#include "tensor/safetensors.h"

namespace golden {

// Feeds the stored inputs through the transformer once and compares the result, with stage
// comparisons added by a probe on request. It then checks the packing helpers on their own small
// file, independently of the network's output. Mismatches are collected in c.checks, while load
// and model errors return at once.
Result<void> run_flux_transformer(Case& c) {
  const auto config = TRY(models::FluxConfig::from_json(c.config.dump()));
  const auto flux = TRY(models::FluxTransformer::load(TRY(models::WeightFile::open(c.dir / "transformer.safetensors")), config));
  const auto in = c.dir / "inputs.safetensors", inter = c.dir / "intermediates.safetensors";
  const double tol = c.tol(1e-5);

  std::optional<tensor::SafetensorsFile> stages;
  if (c.intermediates) stages = TRY(tensor::SafetensorsFile::open(inter));
  models::Probe probe;
  // Stages the file lacks are skipped. The lambda borrows stages, c and tol, so the probe must not
  // outlive this function.
  if (stages)
    probe = [&](std::string_view name, const Tensor& t) {
      if (stages->find(name)) c.check(std::string(name), t, *load(inter, name), tol);
    };
  const models::FluxInputs inputs{TRY(load(in, "img")),      TRY(load(in, "img_ids")), TRY(load(in, "txt")),
                                  TRY(load(in, "txt_ids")),  TRY(load(in, "timestep")), TRY(load(in, "y")),
                                  TRY(load(in, "guidance"))};
  c.check("out", TRY(flux.forward(inputs, probe)), TRY(load(c.dir / "outputs.safetensors", "out")), tol);

  // Packing is a permutation: exact.
  const auto pack = c.dir / "pack_example.safetensors";
  const Tensor latent = TRY(load(pack, "latent")), packed = TRY(load(pack, "packed"));
  c.check("pack", TRY(models::flux_pack(latent)), packed, 0);
  // Height and width come from the unpacked latent's dimensions 2 and 3. Tolerance 0 makes a
  // single misplaced unequal value fail.
  c.check("unpack", TRY(models::flux_unpack(packed, latent.dim(2), latent.dim(3))), latent, 0);
  c.check("pack_ids", models::flux_image_ids(latent.dim(2), latent.dim(3)), TRY(load(pack, "ids")), 0);
  c.check("golden_pack", TRY(models::flux_pack(TRY(load(pack, "golden_latent")))), TRY(load(pack, "golden_packed")), 0);
  return {};
}

}  // namespace golden
