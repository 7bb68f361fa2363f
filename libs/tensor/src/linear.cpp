// x · Wᵀ with W in its stored type, and the batched fp32 matmul.
//
// Few rows (decoding): each activation row is quantized once (Q8-style
// blocks for block types) and dotted with every weight row by integer
// kernels; this path is bound by reading the weights. Many rows (prompts,
// images): block types with a many-row kernel stay on integer kernels that
// take several activation rows per pass over 16 interleaved weight rows;
// float weights and the other types are expanded panel by panel to fp32 and
// fed to the matrix product, where the expansion is amortised over the rows.
#include <cpuid.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "kernels.h"
#include "tensor/ops.h"
#include "tensor/thread_pool.h"

namespace tensor::kern {

ActFormat act_format(DType w) {
  switch (w) {
    case DType::Q4_0:
    case DType::Q4_1:
    case DType::Q5_0:
    case DType::Q5_1:
    case DType::Q8_0: return ActFormat::A8;
    case DType::Q2_K:
    case DType::Q3_K:
    case DType::Q4_K:
    case DType::Q5_K:
    case DType::Q6_K:
    case DType::Q8_K: return ActFormat::Q8K;
    default: return ActFormat::F32;
  }
}

size_t act_row_bytes(ActFormat f, int64_t k) {
  switch (f) {
    case ActFormat::A8: return static_cast<size_t>(k / 32) * sizeof(A8);
    case ActFormat::Q8K: return static_cast<size_t>(k / 256) * sizeof(blocks::Q8_K);
    case ActFormat::F32: return static_cast<size_t>(k) * 4;
  }
  return 0;
}

void quantize_act_row(ActFormat f, const float* x, void* out, int64_t k) {
  switch (f) {
    case ActFormat::F32: std::memcpy(out, x, static_cast<size_t>(k) * 4); break;
    case ActFormat::Q8K: quantize_row(DType::Q8_K, x, out, k); break;
    case ActFormat::A8: {
      auto* y = static_cast<A8*>(out);
      for (int64_t b = 0; b < k / 32; ++b, x += 32) {
        float amax = 0.0f;
        for (int j = 0; j < 32; ++j) amax = std::max(amax, std::fabs(x[j]));
        const float d = amax / 127.0f;
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        int sum = 0;
        for (int j = 0; j < 32; ++j) {
          const int q = static_cast<int>(std::nearbyint(x[j] * id));
          y[b].qs[j] = static_cast<int8_t>(q);
          sum += q;
        }
        y[b].d = d;
        y[b].sum = sum;
      }
      break;
    }
  }
}

void quantize_act_row(ActFormat f, const float* x, void* out, int64_t k, Isa isa) {
  if (isa == Isa::Avx512 && detected_isa() == Isa::Avx512 && quantize_act_avx512(f, x, out, k)) return;
  quantize_act_row(f, x, out, k);
}

namespace {

// Reference: expand both sides to fp32 and sum in double. Every SIMD kernel
// is compared with this one.
void dot_rows_ref(DType wt, const std::byte* w, size_t stride, int64_t rows, const void* act, int64_t k,
                  float* out) {
  std::vector<float> wf(static_cast<size_t>(k)), af(static_cast<size_t>(k));
  const ActFormat f = act_format(wt);
  if (f == ActFormat::F32) {
    std::memcpy(af.data(), act, static_cast<size_t>(k) * 4);
  } else if (f == ActFormat::Q8K) {
    dequantize_row(DType::Q8_K, act, af.data(), k);
  } else {
    const A8* a = static_cast<const A8*>(act);
    for (int64_t b = 0; b < k / 32; ++b)
      for (int j = 0; j < 32; ++j) af[b * 32 + j] = a[b].d * static_cast<float>(a[b].qs[j]);
  }
  for (int64_t r = 0; r < rows; ++r) {
    dequantize_row(wt, w + r * static_cast<int64_t>(stride), wf.data(), k);
    double s = 0;
    for (int64_t i = 0; i < k; ++i) s += static_cast<double>(wf[i]) * af[i];
    out[r] = static_cast<float>(s);
  }
}

template <DType T>
void dot_rows_ref_t(const std::byte* w, size_t stride, int64_t rows, const void* act, int64_t k, float* out) {
  dot_rows_ref(T, w, stride, rows, act, k, out);
}

}  // namespace

DotRowsFn dot_rows_scalar(DType w) {
  switch (w) {
#define TENSOR_CASE(T) \
  case DType::T: return &dot_rows_ref_t<DType::T>;
    TENSOR_CASE(F32) TENSOR_CASE(F16) TENSOR_CASE(BF16) TENSOR_CASE(Q4_0) TENSOR_CASE(Q4_1) TENSOR_CASE(Q5_0)
    TENSOR_CASE(Q5_1) TENSOR_CASE(Q8_0) TENSOR_CASE(Q2_K) TENSOR_CASE(Q3_K) TENSOR_CASE(Q4_K) TENSOR_CASE(Q5_K)
    TENSOR_CASE(Q6_K) TENSOR_CASE(Q8_K)
#undef TENSOR_CASE
    default: return nullptr;
  }
}

namespace {
// Not every compiler's __builtin_cpu_supports knows "f16c"; ask CPUID.
bool has_f16c() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __get_cpuid(1, &a, &b, &c, &d) != 0 && (c & bit_F16C) != 0;
}

Isa hardware_isa() {
  static const Isa isa = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni") && has_f16c())
      return Isa::Avx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && has_f16c()) return Isa::Avx2;
    return Isa::Scalar;
  }();
  return isa;
}
}  // namespace

Isa detected_isa() {
  switch (runtime_isa_cap()) {
    case IsaCap::Best: return hardware_isa();
    case IsaCap::Avx2:
    case IsaCap::Avx2NoVnni: return std::min(hardware_isa(), Isa::Avx2);
    case IsaCap::Scalar: return Isa::Scalar;
  }
  return Isa::Scalar;
}

bool avx_vnni() {
  static const bool hardware = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid_count(7, 1, &a, &b, &c, &d) != 0 && (a & (1u << 4)) != 0;
  }();
  return hardware && runtime_isa_cap() != IsaCap::Avx2NoVnni;
}

DotRowsFn dot_rows_kernel(DType w, Isa isa) {
  if (isa > detected_isa()) isa = detected_isa();
  if (isa == Isa::Avx512)
    if (auto f = dot_rows_avx512(w)) return f;
  if (isa >= Isa::Avx2)
    if (auto f = dot_rows_avx2(w)) return f;
  return dot_rows_scalar(w);
}

DotRowsFn dot_rows_kernel(DType w) { return dot_rows_kernel(w, detected_isa()); }

DotX16ManyFn dot_x16_many_kernel(DType t, Isa isa) {
  if (isa > detected_isa()) isa = detected_isa();
  if (isa == Isa::Avx512) return dot_x16_many_avx512(t);
  if (isa == Isa::Avx2) return dot_x16_many_avx2(t, avx_vnni());
  return nullptr;
}

DotX16Fn dot_x16_kernel(DType t, Isa isa) {
  if (isa > detected_isa()) isa = detected_isa();
  if (isa == Isa::Avx512)
    if (auto f = dot_x16_avx512(t)) return f;
  if (isa >= Isa::Avx2) return dot_x16_avx2(t, avx_vnni());
  return nullptr;
}

}  // namespace tensor::kern

namespace tensor {

namespace {
// From this many rows on, expanding W for the GEMM beats the integer dot
// kernels that take one activation row at a time (crossovers measured at
// 4096×4096, 2 threads).
int64_t gemm_min_rows(const WeightRef& w) {
  // Weights with a many-row integer kernel stay on it at any row count:
  // unpacked once for several activation rows, the codes feed VNNI products
  // at two to three times the fp32 FMA rate (maddubs pairs on AVX2 without
  // VNNI: 1.4-1.9 times).
  if (kern::dot_x16_many_kernel(w.dtype, kern::detected_isa()) != nullptr) return std::numeric_limits<int64_t>::max();
  if (kern::detected_isa() != kern::Isa::Avx512) return 16;
  switch (kern::act_format(w.dtype)) {
    case kern::ActFormat::A8: return 48;
    case kern::ActFormat::Q8K: return 64;
    default: return 16;
  }
}

// Rows (or 16-row groups) per grab of the pool: runs of about 64 KB of
// weights, so that a thread's prefetch 4 KB ahead lands in its own next rows
// (taken a group at a time, the start of every group was a cold miss), and
// still four grabs per thread for balance; never fewer than `least` (small
// products are not worth splitting).
int64_t stream_chunk(int64_t units, int64_t unit_bytes, int64_t least) {
  const int64_t per_thread = units / (4 * static_cast<int64_t>(num_threads()));
  return std::max(least, std::min<int64_t>((int64_t{64} << 10) / std::max<int64_t>(unit_bytes, 1) + 1, per_thread));
}

Result<void> check_target(const LinearTarget& t, int64_t k) {
  const WeightRef& w = t.w;
  if (w.cols != k)
    return Error(fmt::format("linear: input width {} does not match weight [{}, {}]", k, w.rows, w.cols));
  if (kern::dot_rows_scalar(w.dtype) == nullptr)
    return Error(fmt::format("linear: weights of type {} are not supported", name(w.dtype)));
  if (k % block_size(w.dtype) != 0)
    return Error(fmt::format("linear: width {} is not a whole number of {} blocks", k, name(w.dtype)));
  if (w.rows > 0 && (w.data == nullptr || w.row_stride < row_bytes(w.dtype, k)))
    return Error("linear: weight rows overlap or are missing");
  if (w.rows > 0 && t.y == nullptr) return Error("linear: no output buffer");
  if (w.interleaved != nullptr &&
      (kern::x16_group_bytes(w.dtype) == 0 || kern::dot_x16_kernel(w.dtype, kern::detected_isa()) == nullptr))
    return Error(fmt::format("linear: {} weights cannot be interleaved here", name(w.dtype)));
  return {};
}

// Row-major weights meet this many activation rows or more on the many-row
// kernels too, interleaved a chunk of groups at a time on the way: per
// 16-row group at K = 4096 that takes 5-15 us, against 15-30 us for the
// products of 64 rows, and the row-major kernels take one row at a time.
constexpr int64_t kRegroupRows = 16;

// The integer path (few rows, or any number on the many-row kernels):
// quantize each activation row once per format, then one pool pass over the
// rows of every target together.
void linear_dot(const float* x, int64_t m, int64_t k, std::span<const LinearTarget> targets, kern::Isa isa) {
  const kern::ActFormat formats[] = {kern::ActFormat::F32, kern::ActFormat::A8, kern::ActFormat::Q8K};
  std::vector<std::byte> act[3];
  size_t arb[3] = {};
  for (const auto& t : targets) {
    const int f = static_cast<int>(kern::act_format(t.w.dtype));
    if (!act[f].empty() || t.w.rows == 0) continue;
    arb[f] = kern::act_row_bytes(formats[f], k);
    act[f].resize(arb[f] * static_cast<size_t>(m));
    // Many rows now stay on this path: quantized on every thread.
    parallel_for(m, 16, [&](int64_t b, int64_t e) {
      for (int64_t r = b; r < e; ++r)
        kern::quantize_act_row(formats[f], x + r * k, act[f].data() + r * arb[f], k, isa);
    });
  }
  // Interleaved targets (and row-major ones regrouped on the way) go in
  // groups of 16 rows, all of them in one pass.
  const auto grouped = [&](const WeightRef& w) {
    return w.interleaved != nullptr ||
           (m >= kRegroupRows && kern::dot_x16_many_kernel(w.dtype, kern::detected_isa()) != nullptr);
  };
  std::vector<int64_t> first_group(targets.size() + 1, 0);
  for (size_t i = 0; i < targets.size(); ++i)
    first_group[i + 1] = first_group[i] + (grouped(targets[i].w) ? (targets[i].w.rows + 15) / 16 : 0);
  if (first_group.back() > 0) {
    int64_t gbytes = 0;
    for (const auto& t : targets)
      if (grouped(t.w))
        gbytes = std::max<int64_t>(gbytes, k / block_size(t.w.dtype) * static_cast<int64_t>(kern::x16_group_bytes(t.w.dtype)));
    // A chunk is two stream grabs, read side by side: its first and second
    // halves go through the kernel in pairs of groups.
    parallel_chunks(first_group.back(), 2 * stream_chunk(first_group.back(), gbytes, 1), [&](int64_t b, int64_t e) {
      for (size_t i = 0; i < targets.size(); ++i) {
        const int64_t lo = std::max(b, first_group[i]), hi = std::min(e, first_group[i + 1]);
        if (lo >= hi) continue;
        const LinearTarget& t = targets[i];
        const int f = static_cast<int>(kern::act_format(t.w.dtype));
        const int64_t nb = k / block_size(t.w.dtype);
        const int64_t gstride = nb * static_cast<int64_t>(kern::x16_group_bytes(t.w.dtype));
        const kern::DotX16Fn dot = kern::dot_x16_kernel(t.w.dtype, kern::detected_isa());
        const int64_t g0 = lo - first_group[i], n = hi - lo, half = (n + 1) / 2;
        const kern::DotX16ManyFn many = m > 1 ? kern::dot_x16_many_kernel(t.w.dtype, kern::detected_isa()) : nullptr;
        if (many != nullptr) {
          // The chunk's groups, regrouped here when the weights are row-major.
          const std::byte* groups = nullptr;
          if (t.w.interleaved != nullptr) {
            groups = t.w.interleaved + g0 * gstride;
          } else {
            thread_local std::vector<std::byte> regrouped;
            regrouped.resize(static_cast<size_t>(n * gstride));
            kern::interleave_groups(t.w, g0, g0 + n, regrouped.data());
            groups = regrouped.data();
          }
          // Blocks of activation rows stay in L2 while the chunk's groups
          // pass them, up to eight rows to a kernel call.
          constexpr int64_t kRowBlock = 64;
          for (int64_t r0 = 0; r0 < m; r0 += kRowBlock)
            for (int64_t g = g0; g < g0 + n; ++g) {
              const std::byte* group = groups + (g - g0) * gstride;
              const int64_t real = std::min<int64_t>(16, t.w.rows - g * 16);
              for (int64_t r = r0; r < std::min(m, r0 + kRowBlock); r += kern::kManyRows) {
                const int count = static_cast<int>(std::min<int64_t>(kern::kManyRows, m - r));
                const std::byte* a = act[f].data() + r * arb[f];
                float* y = t.y + r * t.ldy + g * 16;
                if (real == 16) {
                  many(group, nb, a, arb[f], count, y, t.ldy);
                  continue;
                }
                // A padded last group: only its real rows are written.
                float last[kern::kManyRows * 16];
                many(group, nb, a, arb[f], count, last, 16);
                for (int q = 0; q < count; ++q) std::copy(last + q * 16, last + q * 16 + real, y + q * t.ldy);
              }
            }
          continue;
        }
        for (int64_t j = 0; j < half; ++j) {
          const int64_t g[2] = {g0 + j, g0 + half + j};
          const int count = half + j < n ? 2 : 1;
          const std::byte* groups[2] = {t.w.interleaved + g[0] * gstride, t.w.interleaved + g[1] * gstride};
          for (int64_t r = 0; r < m; ++r) {
            float* y = t.y + r * t.ldy;
            // The last group may be padded past the rows: its sums go
            // through a buffer so that only the real rows are written.
            float last[16];
            float* out[2] = {y + g[0] * 16, y + g[1] * 16};
            for (int q = 0; q < count; ++q)
              if (g[q] * 16 + 16 > t.w.rows) out[q] = last;
            dot(groups, count, nb, act[f].data() + r * arb[f], out);
            for (int q = 0; q < count; ++q)
              if (out[q] == last) std::copy(last, last + (t.w.rows - g[q] * 16), y + g[q] * 16);
          }
        }
      }
    });
  }
  std::vector<int64_t> first(targets.size() + 1, 0);
  std::vector<kern::DotRowsFn> dots(targets.size());
  for (size_t i = 0; i < targets.size(); ++i) {
    first[i + 1] = first[i] + (grouped(targets[i].w) ? 0 : targets[i].w.rows);
    dots[i] = kern::dot_rows_kernel(targets[i].w.dtype, isa);
  }
  if (first.back() == 0) return;
  int64_t row_stride = 0;
  for (const auto& t : targets)
    if (!grouped(t.w)) row_stride = std::max<int64_t>(row_stride, static_cast<int64_t>(t.w.row_stride));
  // At least 64 rows to a chunk: the row-major kernels lay the activation
  // out afresh on every call, which at 16 rows took a sixth of the time.
  parallel_chunks(first.back(), stream_chunk(first.back(), row_stride, 64), [&](int64_t b, int64_t e) {
    float tmp[256];
    for (size_t i = 0; i < targets.size(); ++i) {
      const int64_t lo = std::max(b, first[i]), hi = std::min(e, first[i + 1]);
      if (lo >= hi) continue;
      const LinearTarget& t = targets[i];
      const int f = static_cast<int>(kern::act_format(t.w.dtype));
      const std::byte* wp = t.w.data + (lo - first[i]) * static_cast<int64_t>(t.w.row_stride);
      for (int64_t r0 = lo; r0 < hi; r0 += 256) {
        const int64_t n = std::min<int64_t>(256, hi - r0);
        const std::byte* w = wp + (r0 - lo) * static_cast<int64_t>(t.w.row_stride);
        for (int64_t r = 0; r < m; ++r) {
          // Weight rows of one chunk stay in cache across the activation rows.
          float* y = t.y + r * t.ldy + (r0 - first[i]);
          if (m == 1) {
            dots[i](w, t.w.row_stride, n, act[f].data(), k, y);
          } else {
            dots[i](w, t.w.row_stride, n, act[f].data() + r * arb[f], k, tmp);
            std::copy(tmp, tmp + n, y);
          }
        }
      }
    }
  });
}

}  // namespace

Result<void> linear_into(const float* x, int64_t m, int64_t k, std::span<const LinearTarget> targets) {
  if (m < 0 || k < 0) return Error("linear: negative size");
  for (const auto& t : targets) TRY(check_target(t, k));
  if (m == 0 || targets.empty()) return {};
  const kern::Isa isa = kern::detected_isa();
  // Each target takes the path that suits its type at this many rows.
  std::vector<LinearTarget> few;
  for (const auto& t : targets) {
    if (t.w.rows == 0) continue;
    if (m >= gemm_min_rows(t.w))
      kern::sgemm_weight(m, t.w.rows, k, x, k, t.w.dtype, t.w.data, t.w.row_stride, t.y, t.ldy, isa, t.w.interleaved);
    else
      few.push_back(t);
  }
  if (!few.empty()) linear_dot(x, m, k, few, isa);
  return {};
}

void gemm_f32(int64_t m, int64_t n, int64_t k, const float* a, int64_t lda, const float* b, int64_t bk, int64_t bn,
              float* c, int64_t ldc) {
  kern::sgemm(m, n, k, a, lda, kern::GemmB{b, bk, bn}, c, ldc, kern::detected_isa());
}

Result<Tensor> linear(const Tensor& x, const Tensor& w, const Tensor& bias, Act act) {
  if (w.rank() != 2) return Error(fmt::format("linear: weight must be 2-D, got {}", shape_str(w.shape())));
  const int64_t N = w.dim(0), K = w.dim(1);
  if (x.rank() == 0 || x.dim(-1) != K)
    return Error(fmt::format("linear: input {} does not match weight {}", shape_str(x.shape()), shape_str(w.shape())));
  if (kern::dot_rows_scalar(w.dtype()) == nullptr)
    return Error(fmt::format("linear: weights of type {} are not supported", name(w.dtype())));
  if (w.strides()[1] != 1 && K > 1) return Error("linear: weight rows must be contiguous");
  if (bias.defined() && bias.numel() != N)
    return Error(fmt::format("linear: bias {} does not match weight {}", shape_str(bias.shape()), shape_str(w.shape())));
  const Tensor xf = to_f32(x);
  const int64_t M = xf.numel() / std::max<int64_t>(K, 1);
  Shape out_shape = x.shape();
  out_shape.back() = N;
  Tensor out = K == 0 ? Tensor::zeros(out_shape) : Tensor::empty(out_shape);
  if (M == 0 || N == 0) return out;
  const LinearTarget t{{w.dtype(), w.raw(), N, K, row_bytes(w.dtype(), w.strides()[0])}, out.data_mut<float>(), N};
  TRY(linear_into(xf.data<float>(), M, K, std::span(&t, 1)));
  if (bias.defined() || act != Act::None) {
    const Tensor b = bias.defined() ? to_f32(bias) : Tensor::zeros({1});
    const int64_t sb = bias.defined() ? 1 : 0;
    float* y = out.data_mut<float>();
    const kern::Isa isa = kern::detected_isa();
    parallel_for(M, std::max<int64_t>(1, 16384 / N), [&](int64_t s, int64_t e) {
      for (int64_t r = s; r < e; ++r) kern::bias_act_row(act, y + r * N, b.data<float>(), sb, y + r * N, N, isa);
    });
  }
  return out;
}

Result<Tensor> matmul(const Tensor& a0, const Tensor& b0) {
  if (a0.rank() < 2 || b0.rank() < 2)
    return Error(fmt::format("matmul: operands must be at least 2-D, got {} and {}", shape_str(a0.shape()),
                             shape_str(b0.shape())));
  const int64_t M = a0.dim(-2), K = a0.dim(-1), N = b0.dim(-1);
  if (b0.dim(-2) != K)
    return Error(fmt::format("matmul: shapes {} and {} do not match", shape_str(a0.shape()), shape_str(b0.shape())));
  // Broadcast the batch dimensions.
  Shape ba(a0.shape().begin(), a0.shape().end() - 2), bb(b0.shape().begin(), b0.shape().end() - 2);
  const size_t rb = std::max(ba.size(), bb.size());
  Shape batch(rb, 1);
  for (size_t i = 0; i < rb; ++i) {
    const int64_t da = i + ba.size() >= rb ? ba[i + ba.size() - rb] : 1;
    const int64_t db = i + bb.size() >= rb ? bb[i + bb.size() - rb] : 1;
    if (da != db && da != 1 && db != 1)
      return Error(fmt::format("matmul: batch dimensions of {} and {} do not broadcast", shape_str(a0.shape()),
                               shape_str(b0.shape())));
    batch[i] = std::max(da, db);
  }
  Shape sa = batch, sb = batch;
  sa.push_back(M), sa.push_back(K), sb.push_back(K), sb.push_back(N);
  Tensor a = TRY(to_f32(a0).broadcast_to(sa));
  Tensor b = b0.dtype() == DType::F32 ? b0 : to_f32(b0);
  b = TRY(b.broadcast_to(sb));
  // A needs packed rows; B may be K×N or N×K in memory.
  if (a.strides().back() != 1 || (M > 1 && a.strides()[a.rank() - 2] != K)) {
    a = a.contiguous();
  }
  const int64_t bks = b.strides()[b.rank() - 2], bns = b.strides().back();
  if (!(bns == 1 || bks == 1)) b = b.contiguous();

  Shape out_shape = batch;
  out_shape.push_back(M), out_shape.push_back(N);
  Tensor out = Tensor::zeros(out_shape);
  const int64_t nbatch = shape_numel(batch);
  if (nbatch == 0 || M == 0 || N == 0) return out;
  const int r = static_cast<int>(batch.size());
  auto offset_of = [&](const Tensor& t, int64_t bi) {
    int64_t off = 0;
    for (int d = r - 1; d >= 0; --d) {
      off += (bi % batch[d]) * t.strides()[d];
      bi /= batch[d];
    }
    return off;
  };
  const float* ap = a.data<float>();
  const float* bp = b.data<float>();
  float* cp = out.data_mut<float>();
  const int64_t lda = M > 1 ? a.strides()[a.rank() - 2] : K;
  const kern::GemmB gb{nullptr, b.strides()[b.rank() - 2], b.strides().back()};
  const kern::Isa isa = kern::detected_isa();
  auto one = [&](int64_t bi) {
    kern::GemmB g = gb;
    g.b = bp + offset_of(b, bi);
    kern::sgemm(M, N, K, ap + offset_of(a, bi), lda, g, cp + bi * M * N, N, isa);
  };
  if (nbatch == 1) {
    one(0);
  } else {
    // Parallel over the batch; sgemm itself then runs on the calling worker.
    parallel_for(nbatch, 1, [&](int64_t s, int64_t e) {
      for (int64_t bi = s; bi < e; ++bi) one(bi);
    });
  }
  return out;
}

}  // namespace tensor
