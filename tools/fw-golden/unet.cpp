// Case "sdxl_unet": one noise prediction with the added text-and-time
// conditioning, and the stage outputs of the reference's hooks.
#include "golden.h"
#include "models/sdxl_unet.h"
#include "tensor/safetensors.h"

namespace golden {

Result<void> run_sdxl_unet(Case& c) {
  const auto config = TRY(models::SdxlUnetConfig::from_json(c.config.dump()));
  const auto unet = TRY(models::SdxlUnet::load(TRY(models::WeightFile::open(c.dir / "unet.safetensors")), config));
  const auto in = c.dir / "inputs.safetensors", inter_path = c.dir / "intermediates.safetensors";
  const double tol = c.tol(2e-5);

  std::optional<tensor::SafetensorsFile> inter;
  if (c.intermediates) inter = TRY(tensor::SafetensorsFile::open(inter_path));
  models::Probe probe;
  // With no intermediates the probe stays empty and only the final prediction is compared.
  // Otherwise a tensor the network reports is checked when the file holds one of the same name,
  // and other names pass without a check. The lambda refers to inter, inter_path, c and tol on
  // this frame, so it must not be kept past this call.
  if (inter)
    probe = [&](std::string_view name, const Tensor& t) {
      if (inter->find(name)) c.check(std::string(name), t, *load(inter_path, name), tol);
    };

  const models::UnetConditioning cond{TRY(load(in, "encoder_hidden_states")), TRY(load(in, "text_embeds")),
                                      TRY(load(in, "time_ids"))};
  // item() turns the stored timestep tensor into the plain float that forward takes.
  const float t = TRY(TRY(load(in, "timestep")).item());
  const Tensor out = TRY(unet.forward(TRY(load(in, "sample")), t, cond, probe));
  c.check("noise_pred", out, TRY(load(c.dir / "outputs.safetensors", "noise_pred")), tol);
  return {};
}

}  // namespace golden
