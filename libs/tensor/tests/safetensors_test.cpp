#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tensor/quant.h"
#include "tensor/safetensors.h"

using namespace tensor;

namespace {

// Pads the header with spaces to a multiple of 8 bytes, as writers do.
std::vector<uint8_t> make_file(std::string header, const std::vector<uint8_t>& data) {
  while (header.size() % 8) header += ' ';
  std::vector<uint8_t> out(8);
  const uint64_t n = header.size();
  std::memcpy(out.data(), &n, 8);
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Result<SafetensorsFile> parse(const std::vector<uint8_t>& bytes) {
  return SafetensorsFile::parse(Storage::copy_of(bytes.data(), bytes.size()));
}

template <class T>
void append(std::vector<uint8_t>& d, T v) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  d.insert(d.end(), p, p + sizeof(T));
}

}  // namespace

TEST(Safetensors, ReadsEachDtype) {
  std::vector<uint8_t> data;
  for (float v : {1.0f, -2.0f, 0.5f, 3.0f}) append(data, v);                   // F32 [2,2] at 0..16
  for (float v : {1.5f, -0.25f}) append(data, f32_to_f16(v));                   // F16 [2] at 16..20
  for (float v : {2.0f, -3.0f}) append(data, f32_to_bf16(v));                   // BF16 [2] at 20..24
  data.push_back(0x38), data.push_back(0xB8);                                   // F8_E4M3 [2] at 24..26
  for (int64_t v : {int64_t{5}, int64_t{-1}}) append(data, v);                 // I64 [2] at 26..42
  data.push_back(1);                                                            // BOOL [1] at 42..43
  const std::string header = R"({"__metadata__":{"format":"pt"},
    "w.f32":{"dtype":"F32","shape":[2,2],"data_offsets":[0,16]},
    "a.f16":{"dtype":"F16","shape":[2],"data_offsets":[16,20]},
    "b.bf16":{"dtype":"BF16","shape":[2],"data_offsets":[20,24]},
    "c.f8":{"dtype":"F8_E4M3","shape":[2],"data_offsets":[24,26]},
    "ids":{"dtype":"I64","shape":[2],"data_offsets":[26,42]},
    "flag":{"dtype":"BOOL","shape":[1],"data_offsets":[42,43]},
    "empty":{"dtype":"F32","shape":[0,3],"data_offsets":[43,43]}})";
  auto f = parse(make_file(header, data));
  ASSERT_TRUE(f.ok()) << f.error().full();
  EXPECT_EQ(f->names(), (std::vector<std::string>{"a.f16", "b.bf16", "c.f8", "empty", "flag", "ids", "w.f32"}));
  EXPECT_EQ(f->metadata().at("format"), "pt");
  EXPECT_EQ(f->tensor("w.f32")->shape(), (Shape{2, 2}));
  EXPECT_EQ(f->tensor("w.f32")->to_f32_vector(), (std::vector<float>{1, -2, 0.5f, 3}));
  EXPECT_EQ(f->tensor("a.f16")->to_f32_vector(), (std::vector<float>{1.5f, -0.25f}));
  EXPECT_EQ(f->tensor("b.bf16")->to_f32_vector(), (std::vector<float>{2, -3}));
  EXPECT_EQ(f->tensor("c.f8")->to_f32_vector(), (std::vector<float>{1, -1}));
  // Odd offset: the I64 data is copied to an aligned buffer, values intact.
  EXPECT_EQ(f->tensor("ids")->to_i64_vector(), (std::vector<int64_t>{5, -1}));
  EXPECT_EQ(f->tensor("empty")->numel(), 0);
  EXPECT_EQ(f->tensor("flag").error().full(), "tensor flag: unsupported dtype BOOL");
  EXPECT_EQ(f->tensor("none").error().full(), "cannot find tensor none");
}

TEST(Safetensors, RejectsHostileFiles) {
  const std::vector<uint8_t> d8(8, 0);
  struct Case { std::string name; std::vector<uint8_t> bytes; std::string part; };
  std::vector<Case> cases = {
      {"too short", {1, 2, 3}, "too short"},
      {"not json", make_file("{nope", d8), "not valid JSON"},
      {"not an object", make_file("[1,2]", d8), "not a JSON object"},
      {"range past end", make_file(R"({"x":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}})", d8), "outside"},
      {"size mismatch", make_file(R"({"x":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", d8), "does not match"},
      {"reversed range", make_file(R"({"x":{"dtype":"F32","shape":[0],"data_offsets":[8,0]}})", d8), "outside"},
      {"negative dim", make_file(R"({"x":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})", d8), "non-negative"},
      {"huge dims", make_file(R"({"x":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,4]}})", d8),
       "too large"},
      {"unknown dtype", make_file(R"({"x":{"dtype":"F4","shape":[1],"data_offsets":[0,1]}})", d8), "unknown dtype"},
      {"overlap", make_file(R"({"x":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},
                               "y":{"dtype":"F32","shape":[1],"data_offsets":[2,6]}})", d8), "overlap"},
      {"missing offsets", make_file(R"({"x":{"dtype":"F32","shape":[1]}})", d8), "data_offsets"},
      {"metadata not strings", make_file(R"({"__metadata__":{"a":1}})", d8), "not a string"},
  };
  {  // a header length past the file end
    auto b = make_file("{}", d8);
    const uint64_t big = 1000;
    std::memcpy(b.data(), &big, 8);
    cases.push_back({"header past end", b, "runs past the end"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse(c.bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().full().find(c.part), std::string::npos) << r.error().full();
  }
}

TEST(Safetensors, OpensFromDisk) {
  namespace fs = std::filesystem;
  const fs::path p = fs::temp_directory_path() / fmt::format("st_test_{}.safetensors", ::getpid());
  std::vector<uint8_t> data;
  for (float v : {1.0f, 2.0f}) append(data, v);
  const auto bytes = make_file(R"({"x":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", data);
  std::FILE* f = std::fopen(p.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  auto st = SafetensorsFile::open(p);
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->tensor("x")->storage()->is_mapped());
  EXPECT_EQ(st->tensor("x")->to_f32_vector(), (std::vector<float>{1, 2}));
  fs::remove(p);
  EXPECT_NE(SafetensorsFile::open(p).error().full().find("opening"), std::string::npos);
}

TEST(Safetensors, WritesWhatItReads) {
  namespace fs = std::filesystem;
  const fs::path p = fs::temp_directory_path() / fmt::format("st_write_{}.safetensors", ::getpid());
  const std::vector<float> av = {1, -2, 3.5f, 4, 5, 6}, hv = {0.5f, -1.5f};
  const Tensor a = Tensor::from_f32(av, {2, 3});
  const Tensor h = *Tensor::from_f32(hv, {2}).to(DType::F16);
  const Tensor t = *a.transpose(0, 1);  // written packed
  ASSERT_TRUE(write_safetensors(p, {{"a", a}, {"h", h}, {"t", t}, {"e", Tensor::zeros({0, 2})}}, {{"k", "v"}}).ok());
  auto st = SafetensorsFile::open(p);
  ASSERT_TRUE(st.ok()) << st.error().full();
  EXPECT_EQ(st->metadata().at("k"), "v");
  EXPECT_EQ(st->tensor("a")->to_f32_vector(), a.to_f32_vector());
  EXPECT_EQ(st->tensor("h")->dtype(), DType::F16);
  EXPECT_EQ(st->tensor("h")->to_f32_vector(), (std::vector<float>{0.5f, -1.5f}));
  EXPECT_EQ(st->tensor("t")->shape(), (Shape{3, 2}));
  EXPECT_EQ(st->tensor("t")->to_f32_vector(), t.contiguous().to_f32_vector());
  EXPECT_EQ(st->tensor("e")->numel(), 0);
  // Block types have no safetensors name; a failed write leaves nothing behind.
  const Tensor q = *Tensor::zeros({1, 32}).to(DType::Q8_0);
  EXPECT_FALSE(write_safetensors(p.string() + ".q", {{"q", q}}).ok());
  EXPECT_FALSE(fs::exists(p.string() + ".q"));
  EXPECT_FALSE(fs::exists(p.string() + ".q.tmp"));
  fs::remove(p);
}
