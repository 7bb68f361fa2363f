// Cases "schedulers" (DDIM, Euler ancestral) and "flux_schedule".
#include <cmath>
#include <fstream>

#include "golden.h"
#include "models/schedulers.h"

namespace golden {
namespace {

// Timesteps are integers and must match exactly; sigmas and factors are
// float32 values that may differ in the last place.
constexpr double kExact = 0.0, kFloat = 1e-6, kStep = 1e-5;

// Wraps plain numbers as a one-dimensional tensor, so that schedule tables go through the same
// comparison as network outputs. JSON numbers are narrowed to float first, which puts both sides
// at the same precision.
Tensor vec(const std::vector<float>& v) { return Tensor::from_f32(v, {static_cast<int64_t>(v.size())}); }
Tensor vec(const nlohmann::json& j) { return vec(j.get<std::vector<float>>()); }
Tensor one(float v) { return vec(std::vector<float>{v}); }

// A file that cannot be opened reads as empty input, which is not valid JSON, so it ends in the
// same error.
Result<nlohmann::json> read_json(const std::filesystem::path& p) {
  std::ifstream in(p);
  auto j = nlohmann::json::parse(in, nullptr, false);
  if (j.is_discarded()) return base::Error(fmt::format("cannot read {}", p.string()));
  return j;
}

// Sample k of a stacked (n, …) tensor.
Result<Tensor> row(const Tensor& t, int64_t k) { return TRY(t.at(0, k)).contiguous(); }

// Checks one scheduler type against every run in the JSON, where each key is a step count. The
// tables come first, then the single steps, then add_noise. Names are built as kind, count and
// item, such as "ddim.20.timesteps" for key "20", and the tensor file uses the same prefixes.
// do_step hides the differing step signatures of the schedulers.
template <class Sched, class StepFn>
Result<void> run_kind(Case& c, const std::string& kind, const nlohmann::json& runs, const std::filesystem::path& file,
                      StepFn&& do_step) {
  const double step_tol = c.tol(kStep);
  const auto betas = models::sdxl_betas();
  c.check(kind + ".alphas_cumprod", vec(models::alphas_cumprod(betas)), TRY(load(file, kind + ".alphas_cumprod")), kFloat);
  for (const auto& [n_text, run] : runs.items()) {
    const int64_t n = std::stoll(n_text);
    const std::string p = kind + "." + n_text;
    Sched s(betas, n);
    std::vector<float> ts(s.timesteps().begin(), s.timesteps().end());
    c.check(p + ".timesteps", vec(ts), vec(run["timesteps"]), kExact);
    c.check(p + ".init_noise_sigma", one(s.init_noise_sigma()), one(run["init_noise_sigma"].template get<float>()), kFloat);
    // The branch is discarded at compile time for other types, so they need no sigmas() member.
    if constexpr (std::is_same_v<Sched, models::EulerAncestral>)
      c.check(p + ".sigmas", vec(s.sigmas()), vec(run["sigmas"]), kFloat);
    // Scaling a tensor that holds 1.0 returns the factor itself, which can then be compared with
    // the stored list.
    std::vector<float> factors;
    for (size_t k = 0; k < s.timesteps().size(); ++k)
      factors.push_back(s.scale_model_input(Tensor::full({1}, 1.0f), k).template data<float>()[0]);
    c.check(p + ".scale_model_input", vec(factors), vec(run["scale_model_input_factor"]), kFloat);

    // Every step from the reference's own input sample.
    const Tensor samples = TRY(load(file, p + ".samples")), outs = TRY(load(file, p + ".model_outputs"));
    const Tensor x0s = TRY(load(file, p + ".pred_original"));
    // Starting each step from a stored sample keeps an error in one step out of the next. Only the
    // largest error over all steps is recorded, as one line per quantity.
    double worst_prev = 0, worst_x0 = 0;
    for (int64_t k = 0; k < n; ++k) {
      models::StepResult r = TRY(do_step(s, file, p, k, TRY(row(outs, k)), TRY(row(samples, k))));
      // The expected result of step k is the input of step k + 1, so samples needs n + 1 rows:
      // with n = 3, step 2 is compared with row 3.
      worst_prev = std::max(worst_prev, max_rel_err(r.prev_sample, TRY(row(samples, k + 1))));
      worst_x0 = std::max(worst_x0, max_rel_err(r.pred_original, TRY(row(x0s, k))));
    }
    c.checks.push_back({p + ".step", worst_prev, step_tol});
    c.checks.push_back({p + ".pred_original", worst_x0, step_tol});

    const Tensor original = TRY(load(file, "original")), noise = TRY(load(file, "noise"));
    for (const auto& [k_text, t] : run["add_noise_timesteps"].items()) {
      const size_t k = std::stoul(k_text);
      const std::string name = p + ".add_noise.k" + k_text;
      // The range test must come first, since it guards the index after it. A wrong timestep is
      // recorded as an infinite error, which fails the case but lets the remaining entries run.
      if (k >= s.timesteps().size() || static_cast<float>(s.timesteps()[k]) != t.template get<float>()) {
        c.checks.push_back({name + ".timestep", INFINITY, kExact});
        continue;
      }
      c.check(name, TRY(s.add_noise(original, noise, k)), TRY(load(file, name)), step_tol);
    }
  }
  return {};
}

}  // namespace

Result<void> run_schedulers(Case& c) {
  const nlohmann::json sched = TRY(read_json(c.dir / "schedules.json"));
  const auto file = c.dir / "tensors.safetensors";
  // The lambda leaves the file and prefix unused, because this step takes no noise.
  TRY(run_kind<models::Ddim>(c, "ddim", sched["ddim"]["runs"], file,
                             [](const models::Ddim& s, auto&, auto&, int64_t k, const Tensor& eps, const Tensor& x) {
                               return s.step(eps, static_cast<size_t>(k), x);
                             }));
  TRY(run_kind<models::EulerAncestral>(
      c, "euler_a", sched["euler_a"]["runs"], file,
      [](const models::EulerAncestral& s, const std::filesystem::path& f, const std::string& p, int64_t k,
         const Tensor& eps, const Tensor& x) -> Result<models::StepResult> {
        // Row k of the stored noise replaces a random draw, so the ancestral step can be compared
        // with the reference.
        const Tensor noise = TRY(row(TRY(load(f, p + ".step_noise")), k));
        return s.step_with_noise(eps, static_cast<size_t>(k), x, noise);
      }));
  return {};
}

Result<void> run_flux_schedule(Case& c) {
  const nlohmann::json sched = TRY(read_json(c.dir / "schedule.json"));
  models::FluxShift shift;
  // A key absent from the config keeps the default that FluxShift already holds.
  shift.base_shift = c.config.value("base_shift", shift.base_shift);
  shift.max_shift = c.config.value("max_shift", shift.max_shift);
  // Values lie in [0, 1] and every list holds 1.0, so the relative error is the absolute one.
  for (const auto& [len_text, s] : sched["schedules"].items()) {
    // The outer key is the length and the inner key the step count, so "1024" and "4" give the
    // check "schedule.1024.4".
    const int64_t len = std::stoll(len_text);
    c.check("mu." + len_text, one(static_cast<float>(models::flux_mu(len, shift))), one(s["mu"].get<float>()),
            c.tol(1e-6));
    for (const auto& [n_text, ts] : s["steps"].items())
      c.check("schedule." + len_text + "." + n_text, vec(models::flux_schedule(std::stoll(n_text), len, shift)), vec(ts),
              c.tol(1e-6));
  }
  return {};
}

}  // namespace golden
