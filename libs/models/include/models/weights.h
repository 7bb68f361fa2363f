// Weight files of the published networks (safetensors or GGUF), read in place
// from a memory mapping, with every lookup checked against the role the
// network gives it.
//
//   auto file = TRY(models::WeightFile::open(dir / "vae.safetensors"));
//   models::Weights w(file, "decoder.");
//   Tensor k = TRY(w.get("conv_in.weight", {512, 4, 3, 3}));
//
// Errors name the file and the tensor: "vae.safetensors: tensor
// `decoder.conv_in.weight` has shape [4, 4, 3, 3], expected [512, 4, 3, 3]".
// Tensors keep their stored dtype (F16 stays F16); only float dtypes are
// accepted unless a lookup allows block-quantized matrices.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tensor/tensor.h"

namespace models {

using tensor::DType;
using tensor::Shape;
using tensor::Tensor;
template <class T>
using Result = base::Result<T>;

class WeightFile {
 public:
  // By content: GGUF magic, else safetensors. Errors name the path.
  static Result<std::shared_ptr<const WeightFile>> open(const std::filesystem::path& path);

  const std::filesystem::path& path() const { return path_; }
  bool contains(std::string_view name) const;
  // Stored shape, or nullopt when absent.
  std::optional<Shape> shape_of(std::string_view name) const;
  // Every tensor name, sorted.
  const std::vector<std::string>& names() const;
  // The stored tensor, unchecked except for presence and readability.
  Result<Tensor> raw(std::string_view name) const;

  struct Impl;

 private:
  std::filesystem::path path_;
  std::shared_ptr<const Impl> impl_;
};

enum class Quantized { No, Allowed };

// A view of a WeightFile under a name prefix ("text_model.encoder.layers.3.").
class Weights {
 public:
  Weights() = default;
  Weights(std::shared_ptr<const WeightFile> file, std::string prefix = "")
      : file_(std::move(file)), prefix_(std::move(prefix)) {}

  Weights sub(std::string_view more) const { return Weights(file_, prefix_ + std::string(more)); }
  const std::string& prefix() const { return prefix_; }
  const WeightFile& file() const { return *file_; }

  bool contains(std::string_view name) const { return file_->contains(prefix_ + std::string(name)); }
  // Stored shape or an error naming the missing tensor.
  Result<Shape> shape_of(std::string_view name) const;
  // The tensor, checked for exactly `shape` (dims < 0 match any size) and a
  // float dtype (or a block type when allowed). A stored shape with extra
  // trailing 1s (a 1×1 convolution kernel for a linear layer) is viewed as `shape`.
  Result<Tensor> get(std::string_view name, const Shape& shape, Quantized q = Quantized::No) const;
  // The first of several names that is present (older and newer spellings).
  Result<Tensor> get_any(std::initializer_list<std::string_view> names, const Shape& shape,
                         Quantized q = Quantized::No) const;
  // Error for a tensor of this view: "{file}: tensor `{prefix}{name}` {what}".
  base::Error error(std::string_view name, std::string_view what) const;

 private:
  std::shared_ptr<const WeightFile> file_;
  std::string prefix_;
};

// Counts the numbered children present: "layers.0.", "layers.1.", ... under
// the view, stopping at the first index for which no name starts with it.
int64_t count_numbered(const Weights& w, std::string_view stem);

}  // namespace models
