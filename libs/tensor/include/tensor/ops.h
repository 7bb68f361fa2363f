// Tensor operations. Activations are F32: inputs of another float dtype are
// converted first, results are always packed F32 tensors. Shape mismatches
// are returned as errors naming the shapes.
//
// Element-wise binary ops broadcast like numpy: shapes are aligned at the
// right and dimensions of size 1 stretch.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "tensor/tensor.h"

namespace tensor {

// Activation functions, for the ops that apply one on the way (fused).
enum class Act {
  None,
  Silu,       // x · sigmoid(x)
  Gelu,       // tanh approximation ("gelu_new", "gelu_pytorch_tanh")
  GeluErf,    // exact, with erf
  QuickGelu,  // x · sigmoid(1.702 x)
};

// ---- element-wise (vectorised, on the thread pool)
Result<Tensor> add(const Tensor& a, const Tensor& b);
Result<Tensor> sub(const Tensor& a, const Tensor& b);
Result<Tensor> mul(const Tensor& a, const Tensor& b);
Result<Tensor> div(const Tensor& a, const Tensor& b);
Tensor add_scalar(const Tensor& x, float v);
Tensor mul_scalar(const Tensor& x, float v);
Tensor activation(const Tensor& x, Act act);
Tensor silu(const Tensor& x);      // activation(x, Act::Silu)
Tensor gelu(const Tensor& x);      // tanh approximation
Tensor gelu_erf(const Tensor& x);  // exact, with erf
Tensor sigmoid(const Tensor& x);
Tensor exp(const Tensor& x);
Tensor neg(const Tensor& x);
Tensor sqrt(const Tensor& x);
Tensor tanh(const Tensor& x);
Tensor to_f32(const Tensor& x);  // packed F32 copy (or x itself when already packed F32)

// act(x + bias) in one pass; bias broadcasts to x (undefined: none).
Result<Tensor> bias_act(const Tensor& x, const Tensor& bias, Act act);
// act(gate) · up, shapes equal: the gated feed-forward (T5's wi_0/wi_1, SwiGLU).
Result<Tensor> gated(const Tensor& gate, const Tensor& up, Act act);
// x (…, 2F) split in halves along the last dimension, (value, gate):
// value · act(gate) -> (…, F). GEGLU with Act::GeluErf.
Result<Tensor> glu(const Tensor& x, Act act);
// x · (1 + scale) + shift; scale and shift broadcast to x (adaptive norms).
Result<Tensor> modulate(const Tensor& x, const Tensor& shift, const Tensor& scale);

// `where(cond, a, b)`: a where cond is non-zero, else b; all three broadcast together.
Result<Tensor> where(const Tensor& cond, const Tensor& on_true, const Tensor& on_false);
// x where mask is zero, `value` where it is non-zero; the mask broadcasts to x.
Result<Tensor> masked_fill(const Tensor& x, const Tensor& mask, float value);

// ---- reductions and normalisation over the last dimension
Tensor softmax_last_dim(const Tensor& x);
Tensor sum_last_dim(const Tensor& x);  // keeps the dimension with size 1
Tensor max_last_dim(const Tensor& x);  // keeps the dimension with size 1
// x / sqrt(mean(x²) + eps) · weight; weight has the size of the last dimension.
Result<Tensor> rms_norm(const Tensor& x, const Tensor& weight, float eps);
// (x − mean) / sqrt(var + eps) · weight + bias; weight and bias may be undefined.
Result<Tensor> layer_norm(const Tensor& x, const Tensor& weight, const Tensor& bias, float eps);

// ---- products
// Batched a (…, M, K) · b (…, K, N) -> (…, M, N); batch dims broadcast. Either
// operand may be a transposed view: `matmul(q, k.transpose(-1, -2))` copies nothing.
Result<Tensor> matmul(const Tensor& a, const Tensor& b);
// act(x (…, K) · wᵀ + bias) for a weight w (N, K) kept in its stored dtype
// (F32, F16, BF16 or any block type) and a bias (N) or undefined -> (…, N).
// The linear layer of the model code.
Result<Tensor> linear(const Tensor& x, const Tensor& w, const Tensor& bias = {}, Act act = Act::None);

// ---- the same products on raw buffers, for model code that keeps its own
// activations and reads weights in place from a file mapping.

// A weight matrix in its stored dtype: `rows` rows of `cols` elements, each
// row `row_stride` bytes after the previous one.
struct WeightRef {
  DType dtype = DType::F32;
  const std::byte* data = nullptr;
  int64_t rows = 0, cols = 0;
  size_t row_stride = 0;
  // The same matrix from interleave_rows, or null. When set, it is read
  // instead of `data`, which may then be released.
  const std::byte* interleaved = nullptr;
};

// Weights (every GGUF block type, F32, F16, BF16) re-laid out for the
// products (AVX2 or AVX-512): rows in groups of 16, so one vector holds the
// same block position (or element) of 16 rows: scales and sums per lane, no
// per-row reductions; many-row products expand a group straight into panel
// order, with no transpose. Empty when the CPU or the matrix does not suit
// (rows not a multiple of 16, no AVX2).
struct InterleavedWeight {
  std::shared_ptr<Storage> bytes;
  size_t size = 0;
  bool empty() const { return size == 0; }
  const std::byte* data() const { return bytes ? bytes->data() : nullptr; }
};
InterleavedWeight interleave_rows(const WeightRef& w);
// The same layout built piecewise, e.g. straight into a file: bytes of one
// group of 16 rows (0 when interleave_rows would give nothing), the number
// of groups, and groups [g0, g1) written to `out` (group g0 first).
size_t interleaved_group_bytes(const WeightRef& w);
inline int64_t interleaved_groups(const WeightRef& w) { return (w.rows + 15) / 16; }
void interleave_row_groups(const WeightRef& w, int64_t g0, int64_t g1, std::byte* out);
// One product of a fused call: y (m × w.rows, rows `ldy` floats apart) = x · wᵀ.
struct LinearTarget {
  WeightRef w;
  float* y = nullptr;
  int64_t ldy = 0;
};
// x (m × k, packed F32) times each target's weights. All targets read the
// same activations, so those are converted once and one pass of the thread
// pool covers every weight (the query/key/value or gate/up projections).
Result<void> linear_into(const float* x, int64_t m, int64_t k, std::span<const LinearTarget> targets);
// C (m × n, rows `ldc` apart) = A (m × k, rows `lda` apart) · B, where
// B(i, j) = b[i * bk + j * bn]: B may be stored k×n or n×k (bk == 1, as for
// q · kᵀ). Called from inside a pool task it runs on that thread alone.
void gemm_f32(int64_t m, int64_t n, int64_t k, const float* a, int64_t lda, const float* b, int64_t bk, int64_t bn,
              float* c, int64_t ldc);

// ---- exponentials over raw float rows, vectorised (within 2 ulp of std::exp)
// x[i] ← exp(scale · x[i] − shift) for i < n; returns the sum of the results.
float exp_affine(float* x, int64_t n, float scale, float shift);
// x ← softmax(scale · x) in place. Entries at −∞ are not visible and get no
// weight, whatever the scale; a row with none visible becomes zeros.
void softmax_row(float* x, int64_t n, float scale = 1.0f);
// g[i] ← silu(g[i]) · u[i]: the gated feed-forward activation.
void silu_mul(float* g, const float* u, int64_t n);

// ---- shape and indexing
Result<Tensor> concat(const std::vector<Tensor>& parts, int dim);
// Rows `ids` (U32, I32 or I64, any shape) of a table (R, H) of any dtype,
// dequantized: shape ids.shape + [H]. The embedding lookup.
Result<Tensor> embedding(const Tensor& table, const Tensor& ids);
// Entries `ids` (1-D integers) along `dim`: the gather of rows, columns, ...
Result<Tensor> index_select(const Tensor& x, const Tensor& ids, int dim);
// A copy of dst with src's slices added at `ids` along `dim` (scatter-add;
// repeated ids accumulate). src has dst's shape except ids.size() along dim.
Result<Tensor> index_add(const Tensor& dst, const Tensor& ids, const Tensor& src, int dim);

// ---- rotary embedding, interleaved form
// x (…, T, D) with D even; cos and sin (T, D/2) for the T positions of x.
// Each pair (x[2i], x[2i+1]) is rotated by the angle whose cos/sin are at [t, i].
Result<Tensor> rope_interleaved(const Tensor& x, const Tensor& cos, const Tensor& sin);

// ---- attention
struct AttentionOptions {
  float scale = 1.0f;  // applied to q · kᵀ
  // Query i sees key j only when j <= i + (Tk − Tq): the last query sees
  // every key (a prompt continuing a cache).
  bool causal = false;
  // Broadcastable to (…, Tq, Tk) when defined: a mask (non-zero = not
  // seen) and an additive bias, added to the scaled scores (T5's relative
  // position bias; −∞ also hides a key).
  Tensor mask;
  Tensor bias;
};
// softmax(q · kᵀ · scale + bias) · v over the last two dimensions: q (…, Tq, D),
// k (…, Tk, D), v (…, Tk, Dv), leading dimensions equal; any layout whose
// last dimension is contiguous (transposed head views are read in place).
// Works through blocks of queries and keys with a running softmax, so no
// matrix of Tq × Tk scores exists at once. A query that sees no key gets zeros.
Result<Tensor> attention(const Tensor& q, const Tensor& k, const Tensor& v, const AttentionOptions& options = {});
// The same over heads packed in the last dimension, as the projections give
// them: q (B, Tq, H·D), k (B, Tk, H·D), v (B, Tk, H·Dv) -> (B, Tq, H·Dv).
// Masks and biases broadcast to (B, H, Tq, Tk).
Result<Tensor> multi_head_attention(const Tensor& q, const Tensor& k, const Tensor& v, int64_t heads,
                                    const AttentionOptions& options = {});
// Causal attention of `heads` query heads that share one key/value head, as a
// decoder runs it against its cache. Keys and values are half-precision rows
// of d elements, packed, for positions 0 … first+positions−1; the queries
// stand at positions first … first+positions−1, and the one at first+p sees
// keys 0 … first+p. Query (p, h) is the d floats at q + p·ldq + h·d; its
// output goes to out + p·ldo + h·d: softmax(scale · q kᵀ) v. Called from
// inside a pool task it runs on that thread alone.
void attention_f16_cache(const float* q, int64_t positions, int64_t heads, int64_t ldq, int64_t first,
                         const uint16_t* k, const uint16_t* v, int64_t d, float scale, float* out, int64_t ldo);

// ---- image networks (NCHW, F32 activations)
struct Conv2dOptions {
  int64_t stride = 1;
  int64_t padding = 0;       // every side…
  int64_t padding_end = -1;  // …except bottom and right when this is set (≥ 0)
  int64_t dilation = 1;
  int64_t groups = 1;
  // Nearest-neighbour upsampling of the input by this factor first, without
  // making the larger image (the decoder's upsamplers).
  int64_t upsample = 1;
  Act act = Act::None;  // applied after the bias
  // Added to the result (after the activation) when defined: the shape of
  // the output, as a residual connection's.
  Tensor residual;
};
// A convolution's weights prepared once for the products: laid out as the
// kernels read them, in the stored float type (F16 and BF16 stay half-size;
// other types become F32). Keep it with the model; it is immutable.
struct Conv2dWeight {
  int64_t out_channels = 0, in_channels = 0, kh = 0, kw = 0, groups = 1;
  DType dtype = DType::F32;          // of the packed values
  std::shared_ptr<Storage> packed;   // per group, in tiles
  std::vector<float> bias;           // empty when none
  bool defined() const { return packed != nullptr; }
};
// weight (O, C/groups, KH, KW) of any float dtype, bias (O) or undefined.
Result<Conv2dWeight> prepare_conv2d(const Tensor& weight, const Tensor& bias, int64_t groups = 1);
// x (N, C, H, W) -> (N, O, OH, OW): an implicit product (the image is read
// in tiles as the products need it, never unfolded whole).
Result<Tensor> conv2d(const Tensor& x, const Conv2dWeight& weight, const Conv2dOptions& options = {});
// The same, preparing the weights on the way (for one-off calls).
Result<Tensor> conv2d(const Tensor& x, const Tensor& weight, const Tensor& bias, const Conv2dOptions& options = {});
// x (N, C, …): normalised over each group of C/groups channels and all
// trailing positions, then scaled per channel and activated; weight and
// bias (C) may be undefined.
Result<Tensor> group_norm(const Tensor& x, int64_t groups, const Tensor& weight, const Tensor& bias, float eps,
                          Act act = Act::None);
// The same over x itself (contiguous F32), for a tensor nothing reads
// afterwards: the pass needs no second buffer of its size.
Result<void> group_norm_in_place(Tensor& x, int64_t groups, const Tensor& weight, const Tensor& bias, float eps,
                                 Act act = Act::None);
// x (N, C, H, W) -> (N, C, out_h, out_w), each output taking the nearest input
// at or before its position (the usual "nearest" upsampling).
Result<Tensor> upsample_nearest2d(const Tensor& x, int64_t out_h, int64_t out_w);

}  // namespace tensor
