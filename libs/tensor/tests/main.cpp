// The suite runs once on the best kernels of this CPU and again, with
// --isa-cap=avx2 or --isa-cap=avx2-novnni, on those of smaller CPUs.
#include <gtest/gtest.h>

#include <cstdio>
#include <string_view>

#include "tensor/runtime.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto cap = arg.starts_with("--isa-cap=") ? tensor::parse_isa_cap(arg.substr(10)) : std::nullopt;
    if (!cap) {
      std::fprintf(stderr, "unknown argument %s (expected --isa-cap=avx2|avx2-novnni|scalar)\n", argv[i]);
      return 2;
    }
    tensor::set_runtime_options({.isa_cap = *cap});
  }
  return RUN_ALL_TESTS();
}
