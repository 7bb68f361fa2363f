// Small types shared by the network headers.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "tensor/tensor.h"

namespace models {

template <class T>
using Result = base::Result<T>;

enum class Activation {
  QuickGelu,  // x · sigmoid(1.702 x)
  Gelu,       // exact, with erf
  GeluTanh,   // tanh approximation ("gelu_new", "gelu_pytorch_tanh")
  Silu,
};
// Receives a network's stage outputs by name (for comparing with a reference
// run stage by stage); may be empty.
using Probe = std::function<void(std::string_view stage, const tensor::Tensor& value)>;

// From the names configuration files use ("quick_gelu", "gelu", "gelu_new", "silu", ...).
std::optional<Activation> activation_from_name(std::string_view name);

}  // namespace models
