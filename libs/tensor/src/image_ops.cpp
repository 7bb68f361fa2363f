// Nearest-neighbour upsampling for the image networks.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "tensor/ops.h"
#include "tensor/thread_pool.h"

namespace tensor {

Result<Tensor> upsample_nearest2d(const Tensor& x0, int64_t out_h, int64_t out_w) {
  if (x0.rank() != 4 || out_h < 1 || out_w < 1)
    return Error(fmt::format("upsample_nearest2d: input {} must be 4-D and the size positive", shape_str(x0.shape())));
  const int64_t N = x0.dim(0), C = x0.dim(1), H = x0.dim(2), W = x0.dim(3);
  const Tensor x = to_f32(x0);
  Tensor out = Tensor::empty({N, C, out_h, out_w});
  std::vector<int64_t> sx(static_cast<size_t>(out_w));
  for (int64_t j = 0; j < out_w; ++j) sx[j] = std::min(W - 1, j * W / out_w);
  parallel_for(N * C, 1, [&](int64_t s, int64_t e) {
    for (int64_t nc = s; nc < e; ++nc) {
      const float* src = x.data<float>() + nc * H * W;
      float* dst = out.data_mut<float>() + nc * out_h * out_w;
      for (int64_t i = 0; i < out_h; ++i) {
        const float* row = src + std::min(H - 1, i * H / out_h) * W;
        for (int64_t j = 0; j < out_w; ++j) dst[i * out_w + j] = row[sx[j]];
      }
    }
  });
  return out;
}

}  // namespace tensor
