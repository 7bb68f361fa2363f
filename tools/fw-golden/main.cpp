// fw-golden DIR [--intermediates]
//
// Runs the case named in DIR/manifest.json on DIR's inputs and weights, with
// the network configured from DIR/config.json, and prints one line per output:
//   NAME max_rel_err tolerance ok|FAIL
// (error relative to the largest reference magnitude). Exit status 1 when any
// output fails, 2 when the case cannot be run.
#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>

#include "core/kernel_env.h"
#include "golden.h"
#include "tensor/safetensors.h"

namespace golden {

// Runs one case from its folder and turns the collected comparisons into output lines and an exit
// status. main fills a Case from the arguments, run() adds the manifest, config and tolerance and
// picks the runner by name, and the runner appends to checks through load() and check(). The
// verdict is reached only at the end, in main.
double max_rel_err(const Tensor& ours, const Tensor& ref) {
  // Besides reporting the mismatch, this guarantees that a and b have equal length in the loop
  // below.
  if (ours.shape() != ref.shape()) return INFINITY;
  const std::vector<float> a = ours.to_f32_vector(), b = ref.to_f32_vector();
  double diff = 0, mag = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = std::fabs(static_cast<double>(a[i]) - b[i]);
    // std::max(diff, NaN) would return diff and hide the NaN, so it is turned into infinity, which
    // later maxima keep.
    diff = std::isnan(d) ? INFINITY : std::max(diff, d);
    mag = std::max(mag, std::fabs(static_cast<double>(b[i])));
  }
  // Reference {2, -4} against {2, -3.9} gives 0.1 / 4 = 0.025. An all-zero reference has no scale,
  // so the absolute difference is returned.
  return mag > 0 ? diff / mag : diff;
}

void Case::check(std::string name, const Tensor& ours, const Tensor& ref, double tolerance) {
  checks.push_back({std::move(name), max_rel_err(ours, ref), tolerance});
}

// Opens the file anew on each call. Non-float tensors keep their own type; other float types are
// converted to F32.
Result<Tensor> load(const std::filesystem::path& file, std::string_view name) {
  auto st = TRY(tensor::SafetensorsFile::open(file));
  Tensor t = TRY(st.tensor(name));
  if (t.dtype() == tensor::DType::F32) return t.contiguous();
  if (tensor::is_float(t.dtype())) return TRY(t.to(tensor::DType::F32));
  return t.contiguous();
}

namespace {

Result<nlohmann::json> read_json(const std::filesystem::path& p) {
  std::ifstream in(p);
  if (!in) return base::Error(fmt::format("cannot open {}", p.string()));
  auto j = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return base::Error(fmt::format("{} is not valid JSON", p.string()));
  return j;
}

using Runner = Result<void> (*)(Case&);
const std::map<std::string, Runner>& runners() {
  static const std::map<std::string, Runner> r = {
      {"schedulers", run_schedulers},
      {"flux_schedule", run_flux_schedule},
      {"clip_text", run_clip_text},
      {"t5_encoder", run_t5_encoder},
      {"sdxl_vae", run_autoencoder},
      {"flux_ae", run_autoencoder},
      {"flux_transformer", run_flux_transformer},
      {"sdxl_unet", run_sdxl_unet},
  };
  return r;
}

Result<void> run(Case& c) {
  c.manifest = TRY(read_json(c.dir / "manifest.json"));
  c.config = TRY(read_json(c.dir / "config.json"));
  if (!c.manifest.contains("case") || !c.manifest["case"].is_string())
    return base::Error(fmt::format("{} names no case", (c.dir / "manifest.json").string()));
  // Must be set before the runner starts, because runners read it through tol().
  if (c.manifest.contains("suggested_rel_tol") && c.manifest["suggested_rel_tol"].is_number())
    c.suggested_tol = c.manifest["suggested_rel_tol"].get<double>();
  const std::string name = c.manifest["case"];
  auto it = runners().find(name);
  if (it == runners().end()) return base::Error(fmt::format("no runner for case `{}`", name));
  return it->second(c).context(fmt::format("case {}", name));
}

}  // namespace
}  // namespace golden

int main(int argc, char** argv) {
  fw::apply_kernel_env();
  golden::Case c;
  for (int i = 1; i < argc; ++i) {
    // Any other argument is taken as the directory. A second one clears dir and ends the loop,
    // which leads to the usage text.
    if (std::strcmp(argv[i], "--intermediates") == 0) c.intermediates = true;
    else if (c.dir.empty()) c.dir = argv[i];
    else c.dir.clear(), i = argc;
  }
  if (c.dir.empty()) {
    fmt::print(stderr, "usage: fw-golden DIR [--intermediates]\n");
    return 2;
  }
  auto r = golden::run(c);
  bool failed = false;
  // Printed before the error is looked at, so comparisons made before a runner stopped still
  // appear.
  for (const auto& k : c.checks) {
    // A NaN error, as from infinity divided by infinity, compares false and so fails.
    const bool ok = k.max_rel_err <= k.tolerance;
    failed = failed || !ok;
    fmt::print("{} {:.3e} {:.3e} {}\n", k.name, k.max_rel_err, k.tolerance, ok ? "ok" : "FAIL");
  }
  if (!r) {
    fmt::print(stderr, "fw-golden: {:#}\n", r.error());
    return 2;
  }
  return failed ? 1 : 0;
}
