#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tensor/gguf.h"
#include "tensor/quant.h"

using namespace tensor;
namespace fs = std::filesystem;

namespace {

// Little-endian byte builder for hand-made (and broken) files.
struct Bytes {
  std::vector<uint8_t> b;
  template <class T>
  Bytes& put(T v) {
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    b.insert(b.end(), p, p + sizeof(T));
    return *this;
  }
  Bytes& str(const std::string& s) {
    put<uint64_t>(s.size());
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Bytes& pad_to(size_t align) {
    while (b.size() % align) b.push_back(0);
    return *this;
  }
  Bytes& zeros(size_t n) {
    b.insert(b.end(), n, 0);
    return *this;
  }
};

Result<GgufFile> parse(const std::vector<uint8_t>& bytes) {
  return GgufFile::parse(Storage::copy_of(bytes.data(), bytes.size()));
}

std::vector<uint8_t> write_to_memory(const std::vector<std::pair<std::string, GgufValue>>& meta,
                                     const std::vector<GgufTensorEntry>& tensors, GgufWriteOptions opt = {}) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* f = open_memstream(&buf, &len);
  auto r = write_gguf(f, meta, tensors, opt);
  std::fclose(f);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().full());
  std::vector<uint8_t> out(buf, buf + len);
  std::free(buf);
  return out;
}

Tensor random_bytes_tensor(DType t, Shape shape, uint32_t seed) {
  Tensor x = Tensor::zeros(shape, t);
  std::mt19937 rng(seed);
  auto* p = reinterpret_cast<uint8_t*>(x.raw_mut());
  for (size_t i = 0; i < x.nbytes(); ++i) p[i] = static_cast<uint8_t>(rng());
  return x;
}

// A valid file with one F32 tensor "t" of 4 elements, for mutation cases.
Bytes one_tensor_file(uint64_t offset = 0, uint32_t type = 0, uint64_t dim = 4) {
  Bytes f;
  f.put<uint32_t>(0x46554747).put<uint32_t>(3).put<uint64_t>(1).put<uint64_t>(1);
  f.str("k").put<uint32_t>(4).put<uint32_t>(7);
  f.str("t").put<uint32_t>(1).put<uint64_t>(dim).put<uint32_t>(type).put<uint64_t>(offset);
  f.pad_to(32).zeros(16);
  return f;
}

}  // namespace

TEST(Gguf, WriteThenReadBackEveryValueTypeAndTensor) {
  GgufArray nested{GgufValueType::ARRAY,
                   {GgufValue(GgufArray{GgufValueType::U32, {uint32_t{1}, uint32_t{2}}}),
                    GgufValue(GgufArray{GgufValueType::STRING, {"a", ""}})}};
  const std::vector<std::pair<std::string, GgufValue>> meta = {
      {"u8", uint8_t{200}},        {"i8", int8_t{-5}},           {"u16", uint16_t{60000}},
      {"i16", int16_t{-30000}},    {"u32", uint32_t{4000000000u}}, {"i32", int32_t{-7}},
      {"f32", 1.5f},               {"bool", true},               {"str", "héllo"},
      {"u64", uint64_t{1} << 40},  {"i64", int64_t{-1} << 40},   {"f64", 2.25},
      {"arr", GgufArray{GgufValueType::F32, {0.5f, -1.0f}}},     {"nested", nested},
      {"empty", GgufArray{GgufValueType::STRING, {}}},
  };
  std::vector<float> vals(3 * 64);
  for (size_t i = 0; i < vals.size(); ++i) vals[i] = static_cast<float>(i) * 0.5f;
  const Tensor f32 = Tensor::from_f32(vals, {3, 64});
  const std::vector<GgufTensorEntry> tensors = {
      {"a.f32", f32},
      {"b.f16", f32.to(DType::F16).value()},
      {"c.q4_0", f32.to(DType::Q4_0).value()},
      {"d.q4_k", random_bytes_tensor(DType::Q4_K, {2, 512}, 1)},
      {"e.transposed", f32.transpose(0, 1).value()},  // written packed
      {"f.vector", Tensor::from_f32(vals, {5})},
  };
  for (uint32_t version : {2u, 3u}) {
    for (uint64_t align : {32u, 64u}) {
      SCOPED_TRACE(fmt::format("v{} align {}", version, align));
      const auto bytes = write_to_memory(meta, tensors, {version, align});
      auto file = parse(bytes);
      ASSERT_TRUE(file.ok()) << file.error().full();
      EXPECT_EQ(file->version(), version);
      EXPECT_EQ(file->alignment(), align);
      EXPECT_EQ(file->data_offset() % align, 0u);
      // The alignment key is added first when it is not the default.
      const auto& m = file->metadata();
      ASSERT_EQ(m.size(), meta.size() + (align != 32 ? 1 : 0));
      for (size_t i = 0; i < meta.size(); ++i) {
        EXPECT_EQ(m[i + (align != 32)].first, meta[i].first);
        EXPECT_EQ(m[i + (align != 32)].second, meta[i].second) << meta[i].first;
      }
      ASSERT_EQ(file->tensors().size(), tensors.size());
      for (const auto& e : tensors) {
        SCOPED_TRACE(e.name);
        Tensor t = file->tensor(e.name).value();
        EXPECT_EQ(t.shape(), e.tensor.shape());
        EXPECT_EQ(t.dtype(), e.tensor.dtype());
        const Tensor want = e.tensor.contiguous();
        ASSERT_EQ(t.nbytes(), want.nbytes());
        EXPECT_EQ(std::memcmp(t.raw(), want.raw(), t.nbytes()), 0);
        EXPECT_EQ((file->data_offset() + file->find_tensor(e.name)->offset) % align, 0u);
      }
    }
  }
}

TEST(Gguf, TypedLookups) {
  const auto bytes = write_to_memory({{"n", uint32_t{7}}, {"eps", 1e-5f}, {"name", "llama"}, {"wide", uint64_t{3}}}, {});
  auto file = parse(bytes).value();
  EXPECT_EQ(file.get_u32("n").value(), 7u);
  EXPECT_FLOAT_EQ(file.get_f32("eps").value(), 1e-5f);
  EXPECT_EQ(file.get_string("name").value(), "llama");
  EXPECT_EQ(file.get_u32("missing").error().message(), "cannot find missing in metadata");
  // Another type is not silently converted.
  EXPECT_EQ(file.get_u32("wide").error().full(), "wide: expected a u32 value, found u64");
  EXPECT_EQ(file.tensor("nope").error().message(), "cannot find tensor nope");
}

TEST(Gguf, OpensAndMapsAFile) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("gguf_test_{}", ::getpid());
  fs::create_directories(dir);
  const std::vector<float> v = {1, 2, 3, 4};
  ASSERT_TRUE(write_gguf_file(dir / "x.gguf", {}, {{"w", Tensor::from_f32(v, {2, 2})}}, {2}).ok());
  auto file = GgufFile::open(dir / "x.gguf");
  ASSERT_TRUE(file.ok()) << file.error().full();
  Tensor w = file->tensor("w").value();
  EXPECT_TRUE(w.storage()->is_mapped());
  EXPECT_EQ(w.to_f32_vector(), v);
  auto missing = GgufFile::open(dir / "none.gguf");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().full().find("none.gguf"), std::string::npos);
  fs::remove_all(dir);
}

TEST(Gguf, BlockTensorsOffTheBlockGridViewTheMapping) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("gguf_view_test_{}", ::getpid());
  fs::create_directories(dir);
  std::vector<float> vals(2 * 256);
  for (size_t i = 0; i < vals.size(); ++i) vals[i] = std::sin(static_cast<float>(i));
  const Tensor f32 = Tensor::from_f32(vals, {2, 256});
  // The F32 tensor first moves the others 2 KiB along: not a whole number of
  // 18- or 144-byte blocks.
  const std::vector<GgufTensorEntry> entries = {
      {"pad", f32},
      {"q4_0", f32.to(DType::Q4_0).value()},
      {"q4_k", random_bytes_tensor(DType::Q4_K, {2, 256}, 7)},
  };
  ASSERT_TRUE(write_gguf_file(dir / "v.gguf", {}, entries).ok());

  auto mapping = Storage::map_file(dir / "v.gguf").value();
  const std::byte* begin = mapping->data();
  const std::byte* end = begin + mapping->size();
  std::vector<std::pair<Tensor, Tensor>> block_views;  // (view, what was written)
  {
    const GgufFile file = GgufFile::parse(mapping).value();
    for (const auto& e : entries) {
      SCOPED_TRACE(e.name);
      const size_t at = file.data_offset() + file.find_tensor(e.name)->offset;
      Tensor t = file.tensor(e.name).value();
      EXPECT_EQ(t.raw(), begin + at);
      EXPECT_TRUE(t.raw() + t.nbytes() <= end);
      EXPECT_TRUE(t.storage()->is_mapped());
      EXPECT_EQ(t.to_f32_vector(), e.tensor.to_f32_vector());
      if (is_quantized(e.tensor.dtype())) {
        ASSERT_NE(at % type_size(e.tensor.dtype()), 0u);
        block_views.emplace_back(std::move(t), e.tensor);
      }
    }
  }
  // With the file and the plain tensor gone, the block views alone keep the mapping alive.
  mapping.reset();
  for (const auto& [view, written] : block_views) EXPECT_EQ(view.to_f32_vector(), written.to_f32_vector());
  fs::remove_all(dir);
}

TEST(Gguf, RejectsHostileFiles) {
  ASSERT_TRUE(parse(one_tensor_file().b).ok());
  struct Case { std::string name; std::vector<uint8_t> bytes; std::string error_part; };
  std::vector<Case> cases;
  {
    auto f = one_tensor_file();
    f.b[0] = 'X';
    cases.push_back({"bad magic", f.b, "bad magic"});
  }
  {
    auto f = one_tensor_file();
    f.b[4] = 1;
    cases.push_back({"version 1", f.b, "unsupported GGUF version 1"});
  }
  {
    Bytes f;
    f.put<uint32_t>(0x46554747).put<uint32_t>(3).put<uint64_t>(~uint64_t{0}).put<uint64_t>(0);
    cases.push_back({"huge tensor count", f.b, "tensor count"});
  }
  {
    Bytes f;
    f.put<uint32_t>(0x46554747).put<uint32_t>(3).put<uint64_t>(0).put<uint64_t>(1);
    f.str("a").put<uint32_t>(9).put<uint32_t>(0).put<uint64_t>(uint64_t{1} << 60);
    cases.push_back({"huge array", f.b, "does not fit"});
  }
  {
    Bytes f;
    f.put<uint32_t>(0x46554747).put<uint32_t>(3).put<uint64_t>(0).put<uint64_t>(1);
    f.str("a").put<uint32_t>(8).put<uint64_t>(1000).zeros(10);
    cases.push_back({"string past end", f.b, "truncated"});
  }
  {
    Bytes f;
    f.put<uint32_t>(0x46554747).put<uint32_t>(3).put<uint64_t>(0).put<uint64_t>(1);
    f.str("a").put<uint32_t>(13).put<uint32_t>(0);
    cases.push_back({"unknown value type", f.b, "unknown value type 13"});
  }
  {
    Bytes f;
    f.put<uint32_t>(0x46554747).put<uint32_t>(3).put<uint64_t>(0).put<uint64_t>(1);
    f.str("a").put<uint32_t>(7).put<uint8_t>(2);
    cases.push_back({"bool 2", f.b, "invalid bool"});
  }
  {
    Bytes f;
    f.put<uint32_t>(0x46554747).put<uint32_t>(3).put<uint64_t>(0).put<uint64_t>(1);
    f.str("a");
    for (int i = 0; i < 40; ++i) f.put<uint32_t>(9).put<uint64_t>(1);
    f.put<uint32_t>(0).put<uint64_t>(0);
    // type 9 once for the value, then nested array headers
    Bytes g;
    g.put<uint32_t>(0x46554747).put<uint32_t>(3).put<uint64_t>(0).put<uint64_t>(1);
    g.str("a").put<uint32_t>(9);
    for (int i = 0; i < 40; ++i) g.put<uint32_t>(9).put<uint64_t>(1);
    g.put<uint32_t>(4).put<uint64_t>(0);
    cases.push_back({"deep nesting", g.b, "nested too deeply"});
  }
  cases.push_back({"unknown tensor type", one_tensor_file(0, 99).b, "unsupported tensor type 99"});
  cases.push_back({"offset past end", one_tensor_file(64).b, "past the end"});
  cases.push_back({"misaligned offset", one_tensor_file(4).b, "not aligned"});
  cases.push_back({"huge dims", one_tensor_file(0, 0, uint64_t{1} << 62).b, "too large"});
  cases.push_back({"partial block", one_tensor_file(0, 2, 16).b, "whole number"});
  {
    Bytes f;
    f.put<uint32_t>(0x46554747).put<uint32_t>(3).put<uint64_t>(2).put<uint64_t>(0);
    f.str("a").put<uint32_t>(1).put<uint64_t>(8).put<uint32_t>(0).put<uint64_t>(0);
    f.str("b").put<uint32_t>(1).put<uint64_t>(8).put<uint32_t>(0).put<uint64_t>(0);
    f.pad_to(32).zeros(64);
    cases.push_back({"overlapping tensors", f.b, "overlap"});
  }
  {
    Bytes f;
    f.put<uint32_t>(0x46554747).put<uint32_t>(3).put<uint64_t>(2).put<uint64_t>(0);
    f.str("a").put<uint32_t>(1).put<uint64_t>(8).put<uint32_t>(0).put<uint64_t>(0);
    f.str("a").put<uint32_t>(1).put<uint64_t>(8).put<uint32_t>(0).put<uint64_t>(32);
    f.pad_to(32).zeros(64);
    cases.push_back({"duplicate tensor", f.b, "duplicate tensor name a"});
  }
  {
    Bytes f;
    f.put<uint32_t>(0x46554747).put<uint32_t>(3).put<uint64_t>(0).put<uint64_t>(1);
    f.str("general.alignment").put<uint32_t>(4).put<uint32_t>(24);
    cases.push_back({"alignment not a power of two", f.b, "power of two"});
  }
  {
    Bytes f;
    f.put<uint32_t>(0x46554747).put<uint32_t>(3).put<uint64_t>(1).put<uint64_t>(0);
    f.str("t").put<uint32_t>(9).zeros(100);
    cases.push_back({"too many dims", f.b, "dimensions"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse(c.bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().full().find(c.error_part), std::string::npos) << r.error().full();
  }
}

TEST(Gguf, EveryTruncationIsAnError) {
  GgufArray arr{GgufValueType::STRING, {"x", "yy"}};
  const auto bytes = write_to_memory({{"a", arr}, {"b", 1.0}},
                                     {{"w", Tensor::from_f32(std::vector<float>(64, 1.0f), {2, 32}).to(DType::Q8_0).value()}});
  const auto whole = parse(bytes).value();
  const size_t end = whole.data_offset() + whole.tensors()[0].offset + whole.tensors()[0].nbytes;
  // Cutting anywhere inside the header or the data must fail cleanly (only
  // the trailing alignment padding may go).
  for (size_t n = 0; n < end; ++n) {
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(n));
    ASSERT_FALSE(parse(cut).ok()) << "length " << n;
  }
}

TEST(Gguf, WriterRefusesBadInput) {
  std::FILE* f = std::tmpfile();
  EXPECT_FALSE(write_gguf(f, {}, {}, {4, 32}).ok());
  EXPECT_FALSE(write_gguf(f, {}, {}, {3, 48}).ok());
  EXPECT_FALSE(write_gguf(f, {{"arr", GgufArray{GgufValueType::U32, {1.0f}}}}, {}).ok());  // mixed array
  EXPECT_FALSE(write_gguf(f, {}, {{"u", Tensor::from_u32(std::vector<uint32_t>{1}, {1})}}).ok());
  std::fclose(f);
}
