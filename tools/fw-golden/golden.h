// fw-golden: runs one reference-output folder (inputs, weights, config.json,
// manifest.json naming the case) through our networks and compares.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tensor/tensor.h"

namespace golden {

using tensor::Tensor;
template <class T>
using Result = base::Result<T>;

struct Check {
  std::string name;
  double max_rel_err = 0;  // max|ours − ref| / max|ref|
  double tolerance = 0;
};

struct Case {
  std::filesystem::path dir;
  nlohmann::json config;    // config.json
  nlohmann::json manifest;  // manifest.json
  std::optional<double> suggested_tol;
  bool intermediates = false;  // also compare the stages of intermediates.safetensors
  std::vector<Check> checks;

  // The manifest's tolerance, or `fallback` for folders that state none.
  double tol(double fallback) const { return suggested_tol.value_or(fallback); }
  void check(std::string name, const Tensor& ours, const Tensor& ref, double tolerance);
};

// A tensor of a safetensors file in the folder, as packed F32.
Result<Tensor> load(const std::filesystem::path& file, std::string_view name);
// max|a − b| / max|b|, or +inf when the shapes differ.
double max_rel_err(const Tensor& ours, const Tensor& ref);

Result<void> run_schedulers(Case& c);
Result<void> run_flux_schedule(Case& c);
Result<void> run_clip_text(Case& c);
Result<void> run_t5_encoder(Case& c);
Result<void> run_autoencoder(Case& c);
Result<void> run_flux_transformer(Case& c);
Result<void> run_sdxl_unet(Case& c);

}  // namespace golden
