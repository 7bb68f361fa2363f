// Prepared weight layouts on tiny generated models: loads from the file
// compute exactly what a load without it computes, and a file that does not
// match is replaced, never trusted.
#include "core/prepared_layout.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "../../tools/tiny-llm/tiny_llm.h"
#include "support/temp_env.h"

namespace fw {
namespace {

namespace fs = std::filesystem;
using quantized_llm::Interleaver;
using quantized_llm::ModelWeights;
using tensor::DType;

const std::vector<uint32_t> kPrompt = {1, 5, 9, 2, 7, 3, 11, 4};

struct Loaded {
  std::vector<float> logits;
  bool interleaved = false;  // the first layer's query matrix read interleaved
};

Loaded run(const fs::path& model, const fs::path& layout) {
  auto g = tensor::GgufFile::open(model).value();
  Interleaver interleaver;
  if (!layout.empty())
    interleaver = prepared_layout::interleaver(
        layout, prepared_layout::source_identity("key", model, g.data_offset()).value());
  auto m = ModelWeights::from_gguf(g, g, Device::Cpu, interleaver).value();
  quantized_llm::Session s(m, 64);
  return {m.forward(s, kPrompt, 0).value(), m.layers()[0].attn_q.interleaved()};
}

std::string read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
void write_all(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
ino_t inode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

tiny_llm::Spec k_quant() {
  tiny_llm::Spec k;  // K-quants need rows of 256
  k.hidden = 256, k.ff = 256, k.heads = 4, k.kv_heads = 2, k.layers = 1;
  k.dtype = DType::Q4_K;
  return k;
}

TEST(PreparedLayout, LoadsFromTheFileComputeWhatALoadWithoutItComputes) {
  tiny_llm::Spec tied;  // the embedding table doubles as the output matrix
  tied.dtype = tied.embd_dtype = DType::Q8_0;
  tied.output_weight = false;
  tiny_llm::Spec moe;
  moe.experts = 4, moe.experts_used = 2;
  const std::pair<const char*, tiny_llm::Spec> cases[] = {
      {"f32", tiny_llm::Spec{}}, {"q4_k", k_quant()}, {"q8_0 tied", tied}, {"experts", moe}};
  for (const auto& [name, spec] : cases) {
    SCOPED_TRACE(name);
    testing::TempDir d;
    const fs::path model = d.path() / "m.gguf", layout = d.path() / "m.layout";
    ASSERT_TRUE(tiny_llm::write_model(model, spec).ok());
    const Loaded want = run(model, {});
    ASSERT_TRUE(want.interleaved);

    const Loaded writing = run(model, layout);
    ASSERT_TRUE(fs::exists(layout));
    const ino_t written = inode(layout);
    const Loaded mapped = run(model, layout);
    EXPECT_EQ(inode(layout), written);  // read, not written again
    EXPECT_TRUE(writing.interleaved && mapped.interleaved);
    EXPECT_EQ(writing.logits, want.logits);
    EXPECT_EQ(mapped.logits, want.logits);
  }
}

TEST(PreparedLayout, AFileThatDoesNotMatchIsReplaced) {
  testing::TempDir d;
  const fs::path model = d.path() / "m.gguf", layout = d.path() / "m.layout";
  ASSERT_TRUE(tiny_llm::write_model(model, k_quant()).ok());
  const auto want = run(model, {}).logits;
  run(model, layout);
  const std::string good = read_all(layout);
  uint32_t id_len = 0;
  std::memcpy(&id_len, good.data() + 12, 4);
  const size_t table = 16 + id_len + 8;  // magic, version, identity, count

  const auto flip = [&](size_t at) { return [&, at] { auto b = good; b[at] ^= 0x01; write_all(layout, b); }; };
  const std::pair<const char*, std::function<void()>> damages[] = {
      {"not a prepared layout", [&] { write_all(layout, "hello"); }},
      {"empty", [&] { write_all(layout, ""); }},
      {"another format version", flip(8)},
      {"another identity", flip(17)},
      {"another matrix shape", flip(table + 8)},
      {"cut short", [&] { write_all(layout, good.substr(0, good.size() - 1)); }},
      {"longer", [&] { write_all(layout, good + "x"); }},
      {"a directory", [&] { fs::remove(layout), fs::create_directory(layout); }},
  };
  for (const auto& [what, apply] : damages) {
    SCOPED_TRACE(what);
    apply();
    const Loaded got = run(model, layout);
    EXPECT_EQ(got.logits, want);
    EXPECT_TRUE(got.interleaved);
    EXPECT_EQ(read_all(layout), good);  // removed and written anew
  }

  // New weights in the model file (same size and header): the old layout
  // would give the old model's answers.
  tiny_llm::Spec other = k_quant();
  other.seed = 99;
  const auto before = fs::last_write_time(model);
  ASSERT_TRUE(tiny_llm::write_model(model, other).ok());
  fs::last_write_time(model, before + std::chrono::seconds(1));
  const auto want_other = run(model, {}).logits;
  ASSERT_NE(want_other, want);
  EXPECT_EQ(run(model, layout).logits, want_other);
  EXPECT_NE(read_all(layout), good);

  // A cache that cannot be written: the weights are laid out in memory.
  const Loaded unwritable = run(model, d.path() / "missing" / "m.layout");
  EXPECT_EQ(unwritable.logits, want_other);
  EXPECT_TRUE(unwritable.interleaved);
}

TEST(PreparedLayout, TrimKeepsTheNewestWithinTheBounds) {
  testing::TempDir d;
  const auto now = fs::file_time_type::clock::now();
  const auto file = [&](const std::string& name, std::chrono::minutes age, uint64_t bytes = 10) {
    const fs::path p = d.path() / name;
    std::ofstream(p) << "x";
    fs::resize_file(p, bytes);  // sparse: the bounds count apparent sizes
    fs::last_write_time(p, now - age);
    return p;
  };
  const auto kept = file("oldest.layout", std::chrono::minutes(50));
  for (int i = 0; i < 4; ++i) file(fmt::format("m{}.layout", i), std::chrono::minutes(10 * i));
  file("m9.layout.tmp.123", std::chrono::minutes(120));
  file("m8.layout.tmp.456", std::chrono::minutes(5));  // a write still going on
  file("notes.txt", std::chrono::minutes(500));
  prepared_layout::trim(d.path(), kept);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(d.path())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"oldest.layout", "m0.layout", "m1.layout", "m8.layout.tmp.456", "notes.txt"}));

  // The byte bound: two large files fit, a third does not.
  const uint64_t big = prepared_layout::kMaxTotalBytes / 2 - 1;
  for (const auto& e : fs::directory_iterator(d.path())) fs::remove(e.path());
  for (int i = 0; i < 3; ++i) file(fmt::format("b{}.layout", i), std::chrono::minutes(i), big);
  prepared_layout::trim(d.path());
  EXPECT_TRUE(fs::exists(d.path() / "b0.layout") && fs::exists(d.path() / "b1.layout"));
  EXPECT_FALSE(fs::exists(d.path() / "b2.layout"));
}

}  // namespace
}  // namespace fw
