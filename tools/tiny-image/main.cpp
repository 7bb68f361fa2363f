// fw-tiny-image: writes random-weight SDXL or FLUX.1 models (see tiny_image.h).
//
//   fw-tiny-image sdxl --dir DIR [--published]        a prepared SDXL directory (--published: the
//                                                     published SDXL shapes, about 7 GB, for benchmarks)
//   fw-tiny-image sdxl --hub ROOT --repo ORG/NAME [--variants both|fp16|fp32]
//   fw-tiny-image flux --dir DIR                      FLUX sources placed by hand (then scripts/prepare_flux_model)
//   fw-tiny-image flux --hub ROOT --repo ORG/NAME --file NAME
//   fw-tiny-image flux-dev-gguf --out FILE [--quant q4_0|q5_0|q8_0]
//                                                     a random transformer.gguf of FLUX.1-dev's shapes (benchmarks)
//   common: [--seed N]
//
// A hub folder is served by fake-hub --root ROOT.
#include <cstdio>
#include <string>

#include "tiny_image.h"
#include "tool_args.h"

namespace {

constexpr const char* kUsage =
    "usage: fw-tiny-image sdxl --dir DIR [--published] [--seed N]\n"
    "       fw-tiny-image sdxl --hub ROOT --repo ORG/NAME [--variants both|fp16|fp32] [--seed N]\n"
    "       fw-tiny-image flux --dir DIR [--seed N]\n"
    "       fw-tiny-image flux --hub ROOT --repo ORG/NAME --file NAME [--seed N]\n"
    "       fw-tiny-image flux-dev-gguf --out FILE [--quant q4_0|q5_0|q8_0] [--seed N]\n";

}  // namespace

int main(int argc, char** argv) {
  const tool_args::Args args(argc, argv, kUsage);
  if (argc < 2) args.fail("missing kind (sdxl, flux or flux-dev-gguf)");
  const std::string kind = argv[1];
  if (kind != "sdxl" && kind != "flux" && kind != "flux-dev-gguf") args.fail("unknown kind " + kind);
  std::string dir, hub, repo, file, variants = "both", out, quant = "q4_0";
  uint64_t seed = 0;
  bool seeded = false, published = false;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--published") published = true;
    else if (a == "--dir") dir = args.value(i);
    else if (a == "--hub") hub = args.value(i);
    else if (a == "--repo") repo = args.value(i);
    else if (a == "--file") file = args.value(i);
    else if (a == "--variants") variants = args.value(i);
    else if (a == "--out") out = args.value(i);
    else if (a == "--quant") quant = args.value(i);
    else if (a == "--seed") seed = args.integer<uint64_t>(i), seeded = true;
    else args.fail("unknown argument " + a);
  }
  if (kind == "flux-dev-gguf") {
    if (out.empty()) args.fail("flux-dev-gguf needs --out FILE");
    const auto q = tensor::dtype_from_name(quant == "q4_0" ? "Q4_0" : quant == "q5_0" ? "Q5_0" : quant == "q8_0" ? "Q8_0" : "");
    if (!q) args.fail("--quant takes q4_0, q5_0 or q8_0");
    auto r = tiny_image::write_flux_gguf(out, tiny_image::flux_dev(), tiny_image::kFluxDevContext,
                                         tiny_image::kFluxDevPooled, *q, seeded ? seed : 17);
    if (!r) {
      std::fprintf(stderr, "fw-tiny-image: %s\n", r.error().full().c_str());
      return 1;
    }
    std::printf("wrote %s\n", out.c_str());
    return 0;
  }
  if (dir.empty() == hub.empty()) args.fail("give either --dir or --hub");
  if (published && (kind != "sdxl" || dir.empty())) args.fail("--published is for sdxl --dir");
  if (!hub.empty() && repo.empty()) args.fail("--hub needs --repo");

  base::Result<void> r;
  if (kind == "sdxl") {
    tiny_image::SdxlSpec spec = published ? tiny_image::SdxlSpec::published() : tiny_image::SdxlSpec{};
    if (seeded) spec.seed = seed;
    if (!dir.empty()) {
      r = tiny_image::write_sdxl_dir(dir, spec);
    } else {
      tiny_image::Variants which = tiny_image::Variants::Both;
      if (variants == "fp16") which = tiny_image::Variants::HalfOnly;
      else if (variants == "fp32") which = tiny_image::Variants::FullOnly;
      else if (variants != "both") args.fail("--variants takes both, fp16 or fp32");
      r = tiny_image::write_sdxl_hub(hub, repo, spec, which);
    }
  } else {
    tiny_image::FluxSpec spec;
    if (seeded) spec.seed = seed;
    if (!dir.empty()) {
      r = tiny_image::write_flux_sources(dir, spec);
    } else {
      if (file.empty()) args.fail("flux --hub needs --file");
      r = tiny_image::write_flux_hub(hub, repo, file, spec);
    }
  }
  if (!r) {
    std::fprintf(stderr, "fw-tiny-image: %s\n", r.error().full().c_str());
    return 1;
  }
  std::printf("wrote a tiny %s model to %s\n", kind.c_str(), (dir.empty() ? hub : dir).c_str());
  return 0;
}
