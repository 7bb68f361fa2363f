#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "tensor/quant.h"
#include "tensor/tensor.h"

using namespace tensor;

namespace {

float bits_to_float(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

std::vector<float> random_values(size_t n, uint32_t seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(rng);
  return v;
}

}  // namespace

TEST(DType, BlockSizesMatchGguf) {
  struct Case { DType t; int64_t block; size_t bytes; uint32_t id; };
  const Case cases[] = {
      {DType::F32, 1, 4, 0},       {DType::F16, 1, 2, 1},      {DType::Q4_0, 32, 18, 2},   {DType::Q4_1, 32, 20, 3},
      {DType::Q5_0, 32, 22, 6},    {DType::Q5_1, 32, 24, 7},   {DType::Q8_0, 32, 34, 8},   {DType::Q2_K, 256, 84, 10},
      {DType::Q3_K, 256, 110, 11}, {DType::Q4_K, 256, 144, 12}, {DType::Q5_K, 256, 176, 13}, {DType::Q6_K, 256, 210, 14},
      {DType::Q8_K, 256, 292, 15}, {DType::BF16, 1, 2, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(name(c.t)));
    EXPECT_EQ(block_size(c.t), c.block);
    EXPECT_EQ(type_size(c.t), c.bytes);
    EXPECT_EQ(gguf_type_id(c.t), c.id);
    EXPECT_EQ(dtype_from_gguf(c.id), c.t);
    EXPECT_EQ(dtype_from_name(name(c.t)), c.t);
  }
  EXPECT_FALSE(dtype_from_gguf(4).has_value());  // removed from the format
  EXPECT_FALSE(gguf_type_id(DType::F8_E4M3).has_value());
}

TEST(Half, ConversionCases) {
  struct Case { float f; uint16_t h; };
  const Case cases[] = {
      {0.0f, 0x0000}, {-0.0f, 0x8000}, {1.0f, 0x3C00}, {-2.0f, 0xC000}, {65504.0f, 0x7BFF},
      {65519.0f, 0x7BFF},                       // below the rounding midpoint
      {65520.0f, 0x7C00},                       // rounds to infinity
      {5.9604644775390625e-8f, 0x0001},         // smallest subnormal
      {2.98023223876953125e-8f, 0x0000},        // half of it: tie to even (0)
      {8.940696716308594e-8f, 0x0002},          // 1.5 ulp: tie to even (2)
      {6.103515625e-5f, 0x0400},                // smallest normal
      {1.0f + 1.0f / 2048, 0x3C00},             // tie between 1 and 1+2^-10: even wins
      {1.0f + 3.0f / 2048, 0x3C02},             // tie rounds up to even
      {INFINITY, 0x7C00}, {-INFINITY, 0xFC00},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.f);
    EXPECT_EQ(f32_to_f16(c.f), c.h);
  }
  EXPECT_TRUE(std::isnan(f16_to_f32(f32_to_f16(NAN))));
  // Every finite half survives a round trip through f32.
  for (uint32_t h = 0; h < 0x10000; ++h) {
    if ((h & 0x7C00) == 0x7C00 && (h & 0x3FF)) continue;
    ASSERT_EQ(f32_to_f16(f16_to_f32(static_cast<uint16_t>(h))), h) << h;
  }
}

TEST(Half, Bf16AndFp8) {
  EXPECT_EQ(f32_to_bf16(1.0f), 0x3F80);
  EXPECT_EQ(f32_to_bf16(bits_to_float(0x3F808000)), 0x3F80);  // tie to even
  EXPECT_EQ(f32_to_bf16(bits_to_float(0x3F818000)), 0x3F82);  // tie to even, upwards
  EXPECT_EQ(f32_to_bf16(bits_to_float(0x3F808001)), 0x3F81);
  EXPECT_TRUE(std::isnan(bf16_to_f32(f32_to_bf16(NAN))));
  EXPECT_EQ(bf16_to_f32(0xC040), -3.0f);

  EXPECT_EQ(f8e4m3_to_f32(0x38), 1.0f);       // exponent 7 = bias
  EXPECT_EQ(f8e4m3_to_f32(0x7E), 448.0f);     // largest finite
  EXPECT_EQ(f8e4m3_to_f32(0x01), 0.001953125f);  // smallest subnormal 2^-9
  EXPECT_EQ(f8e4m3_to_f32(0xB8), -1.0f);
  EXPECT_TRUE(std::isnan(f8e4m3_to_f32(0x7F)));
}

// Inputs chosen so the scale is exactly 1 show where every value lands.
TEST(Quantize, BlockLayoutsAreExact) {
  {  // Q4_0: d = max / -8 with max = -8; q = x + 8; element j low nibble, j+16 high.
    float x[32];
    for (int j = 0; j < 32; ++j) x[j] = static_cast<float>(j % 16 - 8);
    blocks::Q4_0 b;
    ASSERT_TRUE(quantize_row(DType::Q4_0, x, &b, 32));
    EXPECT_EQ(b.d, 0x3C00);
    for (int j = 0; j < 16; ++j) EXPECT_EQ(b.qs[j], (j) | (j << 4)) << j;
  }
  {  // Q5_0: d = max / -16 with max = -16; q = x + 16; fifth bits in qh.
    float x[32];
    for (int j = 0; j < 32; ++j) x[j] = static_cast<float>(j - 16);
    blocks::Q5_0 b;
    ASSERT_TRUE(quantize_row(DType::Q5_0, x, &b, 32));
    EXPECT_EQ(b.d, 0x3C00);
    uint32_t qh;
    std::memcpy(&qh, b.qh, 4);
    EXPECT_EQ(qh, 0xFFFF0000u);  // q = j: only elements 16..31 have the fifth bit
    for (int j = 0; j < 16; ++j) EXPECT_EQ(b.qs[j], (j & 0xF) | (((j + 16) & 0xF) << 4));
  }
  {  // Q8_0: d = amax / 127; rounding is half away from zero.
    float x[32] = {};
    x[0] = 127.0f, x[1] = 2.5f, x[2] = -2.5f, x[3] = -127.0f, x[4] = 0.49f;
    blocks::Q8_0 b;
    ASSERT_TRUE(quantize_row(DType::Q8_0, x, &b, 32));
    EXPECT_EQ(b.d, 0x3C00);
    EXPECT_EQ(b.qs[0], 127);
    EXPECT_EQ(b.qs[1], 3);
    EXPECT_EQ(b.qs[2], -3);
    EXPECT_EQ(b.qs[3], -127);
    EXPECT_EQ(b.qs[4], 0);
  }
  {  // A zero block: 0 / -8 is -0, stored as the half 0x8000 like the reference
    // quantizer does, with midpoint codes.
    float x[32] = {};
    blocks::Q4_0 b;
    ASSERT_TRUE(quantize_row(DType::Q4_0, x, &b, 32));
    EXPECT_EQ(b.d, 0x8000);
    for (int j = 0; j < 16; ++j) EXPECT_EQ(b.qs[j], 0x88);
  }
  EXPECT_FALSE(quantize_row(DType::Q4_K, nullptr, nullptr, 256));
  EXPECT_FALSE(quantize_row(DType::Q8_0, nullptr, nullptr, 31));
}

// Quantize then dequantize: the error per element stays under the bound the
// format allows, relative to the block's largest magnitude.
TEST(Quantize, RoundTripErrorBounds) {
  struct Case { DType t; float bound; };
  const Case cases[] = {
      {DType::Q8_0, 1.0f / 254 + 1.0f / 1024}, {DType::Q5_0, 1.0f / 16 + 1.0f / 512},
      {DType::Q5_1, 1.0f / 31 + 1.0f / 512},   {DType::Q4_0, 1.0f / 8 + 1.0f / 256},
      {DType::Q4_1, 1.0f / 15 + 1.0f / 256},   {DType::F16, 1.0f / 2048},
      {DType::BF16, 1.0f / 256},               {DType::Q8_K, 1.0f / 254 + 1e-6f},
  };
  const int64_t n = 4096;
  const auto x = random_values(n, 7, 3.0f);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(name(c.t)));
    std::vector<std::byte> q(row_bytes(c.t, n));
    ASSERT_TRUE(quantize_row(c.t, x.data(), q.data(), n));
    std::vector<float> y(n);
    dequantize_row(c.t, q.data(), y.data(), n);
    const int64_t bs = std::max<int64_t>(block_size(c.t), 32);
    for (int64_t b = 0; b < n / bs; ++b) {
      float amax = 0;
      for (int64_t j = 0; j < bs; ++j) amax = std::max(amax, std::fabs(x[b * bs + j]));
      for (int64_t j = 0; j < bs; ++j) {
        const int64_t i = b * bs + j;
        const float tol = block_size(c.t) == 1 ? std::fabs(x[i]) * c.bound : amax * c.bound;
        ASSERT_LE(std::fabs(x[i] - y[i]), tol) << "element " << i;
      }
    }
  }
}

// Q4_0 and Q8_0 blocks of random codes and scales (normal, subnormal and
// negative): the decoder gives exactly (q − 8) · d and q · d.
TEST(Dequantize, LegacyBlocksExactly) {
  std::mt19937 rng(5);
  const uint16_t scales[] = {0x3c00, 0x0001, 0x03ff, 0x8400, 0x2e66, 0xc123};
  const int64_t nb = 24, n = nb * 32;
  std::vector<blocks::Q4_0> q4(nb);
  std::vector<blocks::Q8_0> q8(nb);
  for (int64_t i = 0; i < nb; ++i) {
    q4[i].d = q8[i].d = scales[i % 6];
    for (auto& v : q4[i].qs) v = static_cast<uint8_t>(rng());
    for (auto& v : q8[i].qs) v = static_cast<int8_t>(rng());
  }
  std::vector<float> y4(n), y8(n);
  dequantize_row(DType::Q4_0, q4.data(), y4.data(), n);
  dequantize_row(DType::Q8_0, q8.data(), y8.data(), n);
  for (int64_t i = 0; i < nb; ++i) {
    const float d = f16_to_f32(scales[i % 6]);
    for (int j = 0; j < 16; ++j) {
      ASSERT_EQ(y4[i * 32 + j], static_cast<float>((q4[i].qs[j] & 15) - 8) * d) << i << ", " << j;
      ASSERT_EQ(y4[i * 32 + 16 + j], static_cast<float>((q4[i].qs[j] >> 4) - 8) * d) << i << ", " << j;
    }
    for (int j = 0; j < 32; ++j) ASSERT_EQ(y8[i * 32 + j], static_cast<float>(q8[i].qs[j]) * d) << i << ", " << j;
  }
}

// K-quant blocks built by hand from the format description: the decoder must
// give scale · q − min for every element.
TEST(Dequantize, Q4KBlock) {
  blocks::Q4_K b{};
  b.d = f32_to_f16(0.5f);
  b.dmin = f32_to_f16(0.25f);
  uint8_t sc[8], mn[8];
  for (int j = 0; j < 8; ++j) sc[j] = static_cast<uint8_t>(10 + 6 * j), mn[j] = static_cast<uint8_t>(63 - 5 * j);
  for (int j = 0; j < 4; ++j) {
    b.scales[j] = static_cast<uint8_t>((sc[j] & 63) | ((sc[j + 4] >> 4) << 6));
    b.scales[j + 4] = static_cast<uint8_t>((mn[j] & 63) | ((mn[j + 4] >> 4) << 6));
    b.scales[j + 8] = static_cast<uint8_t>((sc[j + 4] & 0xF) | ((mn[j + 4] & 0xF) << 4));
  }
  // Sub-block s holds q = (s + l) % 16; s even in low nibbles, odd in high.
  for (int p = 0; p < 4; ++p)
    for (int l = 0; l < 32; ++l)
      b.qs[32 * p + l] = static_cast<uint8_t>(((2 * p + l) % 16) | (((2 * p + 1 + l) % 16) << 4));
  float y[256];
  dequantize_row(DType::Q4_K, &b, y, 256);
  for (int s = 0; s < 8; ++s)
    for (int l = 0; l < 32; ++l)
      ASSERT_FLOAT_EQ(y[32 * s + l], 0.5f * sc[s] * ((s + l) % 16) - 0.25f * mn[s]) << s << " " << l;
}

TEST(Dequantize, Q6KBlock) {
  blocks::Q6_K b{};
  b.d = f32_to_f16(0.125f);
  for (int g = 0; g < 16; ++g) b.scales[g] = static_cast<int8_t>(g * 9 - 70);
  // Element e has q = (e * 7) % 64; its low 4 bits and high 2 bits are spread
  // over ql and qh by 128-element halves and 32-element quarters.
  for (int e = 0; e < 256; ++e) {
    const int q = (e * 7) % 64;
    const int h = e / 128, quarter = (e % 128) / 32, l = e % 32;
    uint8_t& low = b.ql[64 * h + l + (quarter & 1) * 32];
    low = static_cast<uint8_t>(low | ((q & 0xF) << (quarter >= 2 ? 4 : 0)));
    b.qh[32 * h + l] = static_cast<uint8_t>(b.qh[32 * h + l] | ((q >> 4) << (2 * quarter)));
  }
  float y[256];
  dequantize_row(DType::Q6_K, &b, y, 256);
  for (int e = 0; e < 256; ++e)
    ASSERT_FLOAT_EQ(y[e], 0.125f * b.scales[e / 16] * ((e * 7) % 64 - 32)) << e;
}

TEST(Dequantize, TensorConversions) {
  const auto x = random_values(512, 3);
  Tensor t = Tensor::from_f32(x, {2, 256});
  for (DType d : {DType::F16, DType::BF16, DType::Q8_0, DType::Q4_0, DType::Q8_K}) {
    SCOPED_TRACE(std::string(name(d)));
    Tensor q = t.to(d).value();
    EXPECT_EQ(q.dtype(), d);
    EXPECT_EQ(q.nbytes(), 2 * row_bytes(d, 256));
    const auto back = q.to(DType::F32).value().to_f32_vector();
    for (size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(back[i], x[i], 0.5f);
  }
  EXPECT_FALSE(Tensor::from_f32(x, {16, 32}).to(DType::Q4_K).ok());
  EXPECT_FALSE(Tensor::from_f32(x, {32, 16}).to(DType::Q8_0).ok());  // rows of 16 are not blocks
}
