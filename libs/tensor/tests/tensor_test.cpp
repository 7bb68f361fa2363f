#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tensor/arena.h"
#include "tensor/tensor.h"

using namespace tensor;

namespace {
Tensor iota(Shape shape) {
  std::vector<float> v(static_cast<size_t>(shape_numel(shape)));
  std::iota(v.begin(), v.end(), 0.0f);
  return Tensor::from_f32(v, shape);
}
}  // namespace

TEST(Tensor, ViewsShareStorageAndIndexCorrectly) {
  const Tensor x = iota({2, 3, 4});
  EXPECT_TRUE(x.is_contiguous());

  const Tensor n = x.narrow(1, 1, 2).value();  // [2, 2, 4]
  EXPECT_EQ(n.storage(), x.storage());
  EXPECT_FALSE(n.is_contiguous());
  EXPECT_EQ(n.to_f32_vector(), (std::vector<float>{4, 5, 6, 7, 8, 9, 10, 11, 16, 17, 18, 19, 20, 21, 22, 23}));

  const Tensor t = x.transpose(0, 2).value();  // [4, 3, 2]
  EXPECT_EQ(t.shape(), (Shape{4, 3, 2}));
  EXPECT_EQ(t.to_f32_vector()[1], 12.0f);  // t[0,0,1] = x[1,0,0]
  EXPECT_EQ(t.contiguous().to_f32_vector(), t.to_f32_vector());
  EXPECT_TRUE(t.contiguous().is_contiguous());

  const Tensor a = x.at(0, 1).value();  // x[1]
  EXPECT_EQ(a.shape(), (Shape{3, 4}));
  EXPECT_EQ(a.to_f32_vector()[0], 12.0f);

  const Tensor p = x.permute({2, 0, 1}).value();
  EXPECT_EQ(p.shape(), (Shape{4, 2, 3}));
  EXPECT_EQ(p.to_f32_vector()[3], 12.0f);  // p[0,1,0] = x[1,0,0]

  const Tensor u = x.unsqueeze(1).value().squeeze(1).value();
  EXPECT_EQ(u.shape(), x.shape());

  const Tensor b = Tensor::from_f32(std::vector<float>{1, 2}, {2, 1}).broadcast_to({3, 2, 4}).value();
  EXPECT_EQ(b.to_f32_vector()[4], 2.0f);
  EXPECT_EQ(b.strides()[0], 0);

  // A clone never shares storage, even of a packed tensor.
  EXPECT_NE(x.clone().storage(), x.storage());
}

TEST(Tensor, ReshapeViewsOrCopies) {
  const Tensor x = iota({2, 6});
  const Tensor r = x.reshape({3, -1}).value();
  EXPECT_EQ(r.shape(), (Shape{3, 4}));
  EXPECT_EQ(r.storage(), x.storage());
  const Tensor t = x.transpose(0, 1).value().reshape({12}).value();  // must copy
  EXPECT_EQ(t.to_f32_vector()[1], 6.0f);
  EXPECT_FALSE(x.reshape({5, -1}).ok());
  EXPECT_FALSE(x.reshape({-1, -1}).ok());
  EXPECT_FALSE(x.reshape({13}).ok());
}

TEST(Tensor, RangeErrors) {
  const Tensor x = iota({4, 8});
  EXPECT_EQ(x.narrow(0, 3, 2).error().message(), "narrow: range 3..5 is out of bounds for dimension 0 of shape [4, 8]");
  EXPECT_FALSE(x.narrow(5, 0, 1).ok());
  EXPECT_FALSE(x.narrow(0, -1, 1).ok());
  EXPECT_FALSE(x.transpose(0, 2).ok());
  EXPECT_FALSE(x.broadcast_to({3, 8}).ok());
  EXPECT_FALSE(x.permute({0, 0}).ok());
  EXPECT_FALSE(x.squeeze(0).ok());
}

TEST(Tensor, QuantizedRowsStayWhole) {
  const Tensor q = iota({4, 64}).to(DType::Q8_0).value();
  const Tensor rows = q.narrow(0, 1, 2).value();
  EXPECT_EQ(rows.raw(), q.raw() + row_bytes(DType::Q8_0, 64));
  EXPECT_NEAR(rows.to_f32_vector()[0], 64.0f, 0.5f);
  const Tensor half = q.narrow(1, 32, 32).value();
  EXPECT_NEAR(half.to_f32_vector()[0], 32.0f, 0.5f);
  EXPECT_FALSE(q.narrow(1, 8, 8).ok());
  EXPECT_FALSE(q.transpose(0, 1).ok());
  EXPECT_FALSE(q.reshape({512, 0}).ok());
  EXPECT_EQ(q.reshape({2, 128}).value().shape(), (Shape{2, 128}));
  EXPECT_EQ(half.contiguous().nbytes(), 4 * row_bytes(DType::Q8_0, 32));
}

TEST(Storage, AllocationsAreZeroedAndAlignedAtEverySize) {
  // Small ones come from the heap, large ones are mapped on a huge-page boundary.
  for (const size_t n : {size_t{1}, size_t{4096}, (size_t{2} << 20) - 1, size_t{2} << 20, (size_t{5} << 20) + 3}) {
    SCOPED_TRACE(n);
    auto s = Storage::allocate(n);
    ASSERT_EQ(s->size(), n);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(s->data()) % 64, 0u);
    EXPECT_FALSE(s->is_mapped());
    EXPECT_EQ(std::count(s->data(), s->data() + n, std::byte{0}), static_cast<std::ptrdiff_t>(n));
    s->data()[n - 1] = std::byte{1};  // every byte is writable
  }
}

TEST(Storage, SparseAllocationsAreResidentOnlyWhereWritten) {
  // One byte written every 2 MiB of 64 MiB: on huge pages all of it would be
  // resident, here one small page each.
  constexpr size_t kBytes = size_t{64} << 20, kStride = size_t{2} << 20;
  auto s = Storage::allocate_sparse(kBytes);
  ASSERT_EQ(s->size(), kBytes);
  for (size_t at = 0; at < kBytes; at += kStride) {
    EXPECT_EQ(s->data()[at + 100], std::byte{0});
    s->data()[at + 100] = std::byte{1};
  }
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> resident(kBytes / page);
  ASSERT_EQ(mincore(s->data(), kBytes, resident.data()), 0);
  const auto pages =
      static_cast<size_t>(std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return r & 1; }));
  EXPECT_GE(pages, kBytes / kStride);
  EXPECT_LE(pages * page, size_t{1} << 20) << pages << " pages resident";
  EXPECT_EQ(Storage::allocate_sparse(0)->size(), 0u);
}

TEST(Tensor, FromStorageChecksBounds) {
  auto s = Storage::allocate(64);
  EXPECT_TRUE(Tensor::from_storage(s, 0, DType::F32, {16}).ok());
  EXPECT_FALSE(Tensor::from_storage(s, 4, DType::F32, {16}).ok());
  EXPECT_FALSE(Tensor::from_storage(s, 128, DType::F32, {1}).ok());
  EXPECT_FALSE(Tensor::from_storage(s, 0, DType::Q4_0, {16}).ok());  // not a whole block
  EXPECT_FALSE(Tensor::from_storage(s, 0, DType::F32, {int64_t{1} << 40, int64_t{1} << 40}).ok());
}

TEST(Tensor, FromStorageViewsBlockDataOffTheBlockGridAndCopiesMisalignedData) {
  struct Case { DType dtype; size_t offset; bool view; };
  const Case cases[] = {
      {DType::Q4_0, 36, true},   // two whole 18-byte blocks in: plain element offset
      {DType::Q4_0, 10, true},   // between block boundaries: a slice
      {DType::Q8_0, 16, true},
      {DType::Q8_K, 4, true},
      {DType::Q4_0, 7, false},   // odd: the f16 scales would be misaligned
      {DType::Q8_K, 6, false},   // its f32 scale needs 4
      {DType::F32, 2, false},
  };
  const Tensor src = iota({2, 256});
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} at {}", name(c.dtype), c.offset));
    const Tensor q = src.to(c.dtype).value();
    auto s = Storage::allocate(c.offset + q.nbytes() + 8);
    std::memcpy(s->data() + c.offset, q.raw(), q.nbytes());
    const Tensor t = Tensor::from_storage(s, c.offset, c.dtype, q.shape()).value();
    EXPECT_EQ(t.raw() == s->data() + c.offset, c.view);
    EXPECT_EQ(t.to_f32_vector(), q.to_f32_vector());
  }
  auto s = Storage::allocate(64);
  EXPECT_THROW(Storage::slice(s, 60, 8), std::out_of_range);
}

TEST(Arena, PassesReuseBlocksThatEveryViewHasLeft) {
  constexpr int64_t kBig = int64_t{1} << 20;  // 4 MiB of floats
  Tensor survivor;
  {
    Arena arena;
    const std::byte* first = nullptr;
    for (int pass = 0; pass < 3; ++pass) {
      ArenaScope use(arena);
      Tensor a = Tensor::empty({kBig}), b = Tensor::empty({3, kBig});
      Tensor small = Tensor::empty({1000});  // left to the heap
      a.data_mut<float>()[kBig - 1] = 1.0f;
      if (pass == 0) first = a.raw();
      EXPECT_EQ(a.raw(), first) << pass;  // the same block again
    }
    EXPECT_EQ(arena.bytes_held(), size_t{16} << 20);
    EXPECT_EQ(arena.peak_bytes(), size_t{16} << 20);

    ArenaScope use(arena);
    Tensor a = Tensor::empty({kBig});
    // A slice keeps the block: the next tensor of that size must not get it.
    auto slice = Storage::slice(a.storage(), 64, 1024);
    const std::byte* held = a.raw();
    a = Tensor();
    EXPECT_NE(Tensor::empty({kBig}).raw(), held);
    slice.reset();
    // Dropped on another thread, a block still goes back.
    Tensor c = Tensor::empty({2, kBig});
    const std::byte* c_block = c.raw();
    std::thread([c = std::move(c)]() mutable { c = Tensor(); }).join();
    EXPECT_EQ(Tensor::empty({2, kBig}).raw(), c_block);
    survivor = Tensor::empty({kBig});
    survivor.data_mut<float>()[0] = 3.0f;
  }
  // A tensor outlives its arena: its block stays until the tensor goes.
  EXPECT_EQ(survivor.data<float>()[0], 3.0f);
}
