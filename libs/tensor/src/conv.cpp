// 2-D convolution as an implicit matrix product: per image and group,
// out (O × positions) = W (O × C·KH·KW) · B, where B(k, p) is the input
// value under kernel tap k for output position p. W is packed once, when
// the weights are prepared; B is never unfolded whole: the product packs
// each panel of 32 positions straight from the image as it needs it, so the
// image stays in cache and no scratch the size of nine images exists. Bias,
// activation and a residual are applied to each block of output columns as
// soon as its sums are complete, while it is still in cache.
#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "kernels.h"
#include "simd.h"
#include "tensor/ops.h"
#include "tensor/thread_pool.h"

namespace tensor {
namespace {

struct Geometry {
  int64_t C = 0, H = 0, W = 0;    // input channels (of a group) and size
  int64_t up = 1;                 // nearest upsampling factor
  int64_t KH = 0, KW = 0, stride = 1, dilation = 1, pad_top = 0, pad_left = 0;
  int64_t OH = 0, OW = 0;
};

struct ConvB {
  const float* x;  // the group's first input channel
  Geometry g;
  kern::Isa isa;
};

// Output positions [n0, n1) as runs along output rows.
struct Run {
  int64_t t0, len;            // first position (from n0) and count
  int64_t row_base, col_base;  // upsampled input row and column of its first position, tap (0, 0)
};
int block_runs(const Geometry& g, int64_t n0, int64_t n1, std::vector<Run>& runs) {
  runs.clear();
  for (int64_t q = n0; q < n1;) {
    const int64_t oy = q / g.OW, ox = q % g.OW, len = std::min(g.OW - ox, n1 - q);
    runs.push_back({q - n0, len, oy * g.stride - g.pad_top, ox * g.stride - g.pad_left});
    q += len;
  }
  return static_cast<int>(runs.size());
}

int64_t div_up(int64_t a, int64_t b) { return b == 1 ? a : (a + b - 1) / b; }

// What tap (c, ky, kx) reads for a run: position j of the run takes
// row[(base + j·stride) / up] for j in [lo, hi), zero elsewhere; row is null
// when the whole run falls on padding.
struct Span {
  const float* row;
  int64_t base, lo, hi;
};
Span tap_span(const ConvB& cb, const Run& run, int64_t c, int64_t ky, int64_t kx) {
  const Geometry& g = cb.g;
  const int64_t iyu = run.row_base + ky * g.dilation;
  if (iyu < 0 || iyu >= g.H * g.up) return {nullptr, 0, 0, 0};
  const int64_t base = run.col_base + kx * g.dilation, wu = g.W * g.up;
  const int64_t lo = std::min(run.len, base >= 0 ? 0 : div_up(-base, g.stride));
  const int64_t hi = std::clamp<int64_t>(wu <= base ? 0 : div_up(wu - base, g.stride), lo, run.len);
  return {cb.x + (c * g.H + (g.up == 1 ? iyu : iyu / g.up)) * g.W, base, lo, hi};
}

// d[j - j0] for positions j in [j0, j1) of a span (j1 - j0 <= 32), a vector
// at a time: lanes outside [lo, hi) are masked off the loads (which then
// never touch their addresses).
__attribute__((target("avx512f,avx512bw,avx512vl,bmi2"))) void copy_span_avx512(const Span& s, int64_t stride,
                                                                                int64_t up, int64_t j0, int64_t j1,
                                                                                float* d) {
  for (int64_t j = j0; j < j1; j += 16) {
    const int64_t a = std::clamp<int64_t>(s.lo - j, 0, 16), b = std::clamp<int64_t>(std::min(s.hi, j1) - j, 0, 16);
    const auto valid = static_cast<__mmask16>(((1u << b) - 1) & ~((1u << a) - 1));
    __m512 v;
    if (up == 1 && stride == 1) {
      v = _mm512_maskz_loadu_ps(valid, s.row + s.base + j);
    } else if (up == 1 && stride == 2) {
      // Lanes 2i of 32 values: two loads, masked per source lane.
      const __mmask32 src = _pdep_u32(valid, 0x55555555u);
      const float* p = s.row + s.base + 2 * j;
      const __m512 lo = _mm512_maskz_loadu_ps(static_cast<__mmask16>(src), p);
      const __m512 hi = _mm512_maskz_loadu_ps(static_cast<__mmask16>(src >> 16), p + 16);
      v = _mm512_permutex2var_ps(lo, _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30), hi);
    } else if (up == 2 && stride == 1 && valid == 0xFFFF) {
      // Each source value twice: 8 or 9 values from where lane 0 reads.
      const int64_t first = s.base + j, count = (first + 15) / 2 - first / 2 + 1;
      const __m512 src = _mm512_maskz_loadu_ps(static_cast<__mmask16>((1u << count) - 1), s.row + first / 2);
      const __m512i idx = _mm512_srli_epi32(
          _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(first & 1)),
                           _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)),
          1);
      v = _mm512_permutexvar_ps(idx, src);
    } else {
      alignas(64) float tmp[16];
      for (int i = 0; i < 16; ++i) {
        const int64_t jj = j + i;
        tmp[i] = jj >= s.lo && jj < s.hi ? s.row[(s.base + jj * stride) / up] : 0.0f;
      }
      v = _mm512_load_ps(tmp);
    }
    _mm512_mask_storeu_ps(d + (j - j0), kern::tail_mask16(j1 - j), v);
  }
}

void copy_span(const Span& s, int64_t stride, int64_t up, int64_t j0, int64_t j1, float* d) {
  for (int64_t j = j0; j < j1; ++j) d[j - j0] = j >= s.lo && j < s.hi ? s.row[(s.base + j * stride) / up] : 0.0f;
}

// A run under one tap at stride 1 without upsampling (most convolutions):
// position j takes src[j] for j in [lo, hi), zero elsewhere; position j goes
// to lane (t0 + j) % kNR of panel (t0 + j) / kNR, whose row is `row_k` plus
// that panel times `panel_floats`. Vectors of 16 that lie inside need no
// masks.
__attribute__((target("avx512f,avx512bw,avx512vl"))) void copy_run_avx512(const float* src, int64_t lo, int64_t hi,
                                                                          int64_t len, int64_t t0, float* row_k,
                                                                          int64_t panel_floats) {
  for (int64_t j = 0; j < len;) {
    const int64_t t = t0 + j, n = std::min<int64_t>(16 - t % 16, len - j);
    float* d = row_k + t / kern::kNR * panel_floats + t % kern::kNR;
    if (n == 16 && j >= lo && j + 16 <= hi) {
      _mm512_storeu_ps(d, _mm512_loadu_ps(src + j));
    } else {
      const int64_t a = std::clamp<int64_t>(lo - j, 0, n), b = std::clamp<int64_t>(hi - j, a, n);
      const auto valid = static_cast<__mmask16>(((1u << b) - 1) & ~((1u << a) - 1));
      _mm512_mask_storeu_ps(d, kern::tail_mask16(n), _mm512_maskz_loadu_ps(valid, src + j));
    }
    j += n;
  }
}

// The same with AVX2, 8 lanes at a time (masked loads and stores do not
// touch the masked-off addresses either).
__attribute__((target("avx2"))) void copy_run_avx2(const float* src, int64_t lo, int64_t hi, int64_t len, int64_t t0,
                                                  float* row_k, int64_t panel_floats) {
  const __m256i iota = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  for (int64_t j = 0; j < len;) {
    const int64_t t = t0 + j, n = std::min<int64_t>(8 - t % 8, len - j);
    float* d = row_k + t / kern::kNR * panel_floats + t % kern::kNR;
    if (n == 8 && j >= lo && j + 8 <= hi) {
      _mm256_storeu_ps(d, _mm256_loadu_ps(src + j));
    } else {
      const int64_t a = std::clamp<int64_t>(lo - j, 0, n), b = std::clamp<int64_t>(hi - j, a, n);
      const __m256i valid = _mm256_and_si256(_mm256_cmpgt_epi32(iota, _mm256_set1_epi32(static_cast<int>(a) - 1)),
                                             _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(b)), iota));
      const __m256i out = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)), iota);
      _mm256_maskstore_ps(d, out, _mm256_maskload_ps(src + j, valid));
    }
    j += n;
  }
}

// Calls f(c, ky, kx) for taps k0, k0 + 1, … (kc of them).
template <class F>
void for_taps(const Geometry& g, int64_t k0, int64_t kc, F&& f) {
  const int64_t taps = g.KH * g.KW;
  int64_t c = k0 / taps, ky = k0 % taps / g.KW, kx = k0 % g.KW;
  for (int64_t k = 0; k < kc; ++k) {
    f(k, c, ky, kx);
    if (++kx == g.KW) {
      kx = 0;
      if (++ky == g.KH) ky = 0, ++c;
    }
  }
}

// Panels [p0, p0 + np) of B for taps [k0, k0 + kc): position t of the block
// under tap k goes to panel t / kNR, row k, lane t % kNR.
void pack_conv(const void* ctx, int64_t p0, int64_t np, int64_t k0, int64_t kc, int64_t N, float* p) {
  const ConvB& cb = *static_cast<const ConvB*>(ctx);
  const Geometry& g = cb.g;
  constexpr int64_t NR = kern::kNR;
  const int64_t n0 = p0 * NR, n1 = std::min(N, (p0 + np) * NR);
  thread_local std::vector<Run> runs;
  const int nruns = block_runs(g, n0, n1, runs);
  const bool wide = cb.isa == kern::Isa::Avx512;
  // The last panel's lanes past the last position stay zero.
  if (n1 - n0 < np * NR) {
    float* last = p + (np - 1) * NR * kc;
    for (int64_t k = 0; k < kc; ++k) std::fill(last + k * NR + (n1 - n0) % NR, last + (k + 1) * NR, 0.0f);
  }
  const bool plain = cb.isa != kern::Isa::Scalar && g.stride == 1 && g.up == 1;
  for_taps(g, k0, kc, [&](int64_t k, int64_t c, int64_t ky, int64_t kx) {
    for (int r = 0; r < nruns; ++r) {
      const Run& run = runs[r];
      const Span s = tap_span(cb, run, c, ky, kx);
      if (plain && s.row != nullptr) {
        (wide ? copy_run_avx512 : copy_run_avx2)(s.row + s.base, s.lo, s.hi, run.len, run.t0, p + k * NR, NR * kc);
        continue;
      }
      // The run in pieces that stay inside one panel.
      for (int64_t j = 0; j < run.len;) {
        const int64_t t = run.t0 + j, piece = std::min(run.len - j, NR - t % NR);
        float* d = p + t / NR * NR * kc + k * NR + t % NR;
        if (s.row == nullptr) std::fill(d, d + piece, 0.0f);
        else if (wide) copy_span_avx512(s, g.stride, g.up, j, j + piece, d);
        else copy_span(s, g.stride, g.up, j, j + piece, d);
        j += piece;
      }
    }
  });
}

// The lines pack_conv reads for the same panels.
void conv_source(const void* ctx, int64_t p0, int64_t np, int64_t k0, int64_t kc, int64_t N,
                 std::vector<kern::FetchRun>& out) {
  const ConvB& cb = *static_cast<const ConvB*>(ctx);
  const Geometry& g = cb.g;
  const int64_t n0 = p0 * kern::kNR, n1 = std::min(N, (p0 + np) * kern::kNR);
  thread_local std::vector<Run> runs;
  const int nruns = block_runs(g, n0, n1, runs);
  for_taps(g, k0, kc, [&](int64_t, int64_t c, int64_t ky, int64_t kx) {
    for (int r = 0; r < nruns; ++r) {
      const Span s = tap_span(cb, runs[r], c, ky, kx);
      if (s.row == nullptr || s.hi <= s.lo) continue;
      const int64_t first = (s.base + s.lo * g.stride) / g.up, last = (s.base + (s.hi - 1) * g.stride) / g.up;
      kern::add_fetch_run(s.row + first, (last - first + 1) * 4, out);
    }
  });
}

struct ConvOut {
  float* y;  // the group's first output channel
  int64_t channels, positions;
  const float* bias;      // or null
  const float* residual;  // same layout as y, or null
  Act act;
  kern::Isa isa;
};

void conv_epilogue(const void* ctx, int64_t n0, int64_t n1) {
  const ConvOut& o = *static_cast<const ConvOut*>(ctx);
  if (o.bias == nullptr && o.act == Act::None && o.residual == nullptr) return;
  const float zero = 0.0f;
  for (int64_t ch = 0; ch < o.channels; ++ch) {
    float* row = o.y + ch * o.positions + n0;
    if (o.bias != nullptr || o.act != Act::None)
      kern::bias_act_row(o.act, row, o.bias != nullptr ? o.bias + ch : &zero, 0, row, n1 - n0, o.isa);
    if (o.residual != nullptr)
      kern::binary_row(kern::Bin::Add, row, 1, o.residual + ch * o.positions + n0, 1, row, n1 - n0, o.isa);
  }
}

}  // namespace

Result<Conv2dWeight> prepare_conv2d(const Tensor& weight, const Tensor& bias, int64_t groups) {
  if (weight.rank() != 4)
    return Error(fmt::format("conv2d: weight {} must be 4-D", shape_str(weight.shape())));
  const int64_t O = weight.dim(0), CG = weight.dim(1), KH = weight.dim(2), KW = weight.dim(3);
  if (groups < 1 || O % groups != 0 || O == 0 || CG == 0 || KH == 0 || KW == 0)
    return Error(fmt::format("conv2d: weight {} does not split into {} groups", shape_str(weight.shape()), groups));
  if (bias.defined() && bias.numel() != O)
    return Error(fmt::format("conv2d: bias {} does not match {} output channels", shape_str(bias.shape()), O));
  const Tensor w = to_f32(weight);
  Conv2dWeight cw;
  cw.out_channels = O, cw.in_channels = CG * groups, cw.kh = KH, cw.kw = KW, cw.groups = groups;
  cw.dtype = weight.dtype() == DType::F16 || weight.dtype() == DType::BF16 ? weight.dtype() : DType::F32;
  const int64_t OG = O / groups, KK = CG * KH * KW;
  const auto per_group = static_cast<int64_t>(kern::packed_a_floats(OG, KK));
  const Tensor f32 = Tensor::zeros({groups, per_group});  // kept: not from an arena
  for (int64_t g = 0; g < groups; ++g)
    kern::pack_a(OG, KK, w.data<float>() + g * OG * KK, KK, f32.data_mut<float>() + g * per_group, kern::detected_isa());
  // Half-precision values convert back exactly (padding lanes are copies or zeros).
  cw.packed = cw.dtype == DType::F32 ? f32.storage() : TRY(f32.to(cw.dtype)).storage();
  if (bias.defined()) cw.bias = bias.to_f32_vector();
  return cw;
}

namespace kern {
Result<Tensor> conv2d_at(const Tensor& x0, const Conv2dWeight& w, const Conv2dOptions& o, Isa isa) {
  if (!w.defined()) return Error("conv2d: weights not prepared");
  if (x0.rank() != 4 || x0.dim(1) != w.in_channels)
    return Error(fmt::format("conv2d: input {} does not match weights [{}, {}, {}, {}]", shape_str(x0.shape()),
                             w.out_channels, w.in_channels / w.groups, w.kh, w.kw));
  if (o.stride < 1 || o.dilation < 1 || o.padding < 0 || o.padding_end < -1 || o.upsample < 1 || o.groups != w.groups)
    return Error(fmt::format("conv2d: bad options (stride {}, padding {}/{}, dilation {}, upsample {}, groups {} for "
                             "weights of {})", o.stride, o.padding, o.padding_end, o.dilation, o.upsample, o.groups,
                             w.groups));
  const int64_t N = x0.dim(0), H = x0.dim(2), W = x0.dim(3), O = w.out_channels;
  const int64_t pad_end = o.padding_end >= 0 ? o.padding_end : o.padding;
  const int64_t span_h = H * o.upsample + o.padding + pad_end - o.dilation * (w.kh - 1) - 1;
  const int64_t span_w = W * o.upsample + o.padding + pad_end - o.dilation * (w.kw - 1) - 1;
  if (span_h < 0 || span_w < 0)
    return Error(fmt::format("conv2d: input {} is smaller than the kernel", shape_str(x0.shape())));
  const int64_t OH = span_h / o.stride + 1, OW = span_w / o.stride + 1, P = OH * OW;
  if (o.residual.defined() && o.residual.shape() != Shape{N, O, OH, OW})
    return Error(fmt::format("conv2d: residual {} differs from the output [{}, {}, {}, {}]",
                             shape_str(o.residual.shape()), N, O, OH, OW));
  const Tensor x = to_f32(x0);
  const Tensor residual = o.residual.defined() ? to_f32(o.residual) : Tensor();
  Tensor out = Tensor::empty({N, O, OH, OW});
  const int64_t CG = w.in_channels / w.groups, OG = O / w.groups, KK = CG * w.kh * w.kw;
  const auto per_group = static_cast<int64_t>(packed_a_floats(OG, KK));
  const int64_t es = w.dtype == DType::F32 ? 4 : 2;
  Geometry geo{CG, H, W, o.upsample, w.kh, w.kw, o.stride, o.dilation, o.padding, o.padding, OH, OW};
  for (int64_t n = 0; n < N; ++n)
    for (int64_t g = 0; g < w.groups; ++g) {
      const ConvB cb{x.data<float>() + (n * w.in_channels + g * CG) * H * W, geo, isa};
      const int64_t first = (n * O + g * OG) * P;
      const ConvOut co{out.data_mut<float>() + first, OG, P, w.bias.empty() ? nullptr : w.bias.data() + g * OG,
                       residual.defined() ? residual.data<float>() + first : nullptr, o.act, isa};
      sgemm_packed(OG, P, KK, w.packed->data() + g * per_group * es, w.dtype, &pack_conv, &conv_source, &cb, co.y,
                   P, &conv_epilogue, &co, isa);
    }
  return out;
}
}  // namespace kern

Result<Tensor> conv2d(const Tensor& x, const Conv2dWeight& w, const Conv2dOptions& options) {
  return kern::conv2d_at(x, w, options, kern::detected_isa());
}

Result<Tensor> conv2d(const Tensor& x, const Tensor& weight, const Tensor& bias, const Conv2dOptions& options) {
  const Conv2dWeight w = TRY(prepare_conv2d(weight, bias, options.groups));
  return conv2d(x, w, options);
}

}  // namespace tensor
