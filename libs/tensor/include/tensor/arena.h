// Reusable activation memory for forward passes.
//
//   tensor::Arena arena;                 // kept by the model, lives across passes
//   {
//     tensor::ArenaScope use(arena);     // this thread's new tensors come from it
//     Tensor y = TRY(model.forward(x));
//   }
//
// While a scope is open, every tensor an op creates on that thread (through
// Tensor::empty) takes a block the arena holds instead of a fresh mapping
// that the system must fault in and zero page by page. A block returns to
// the arena when the last tensor using it goes, whatever thread drops it, so
// a pass that repeats the previous one's sizes allocates nothing new. Blocks
// still in use when the arena goes are freed with their last tensor.
// Allocations under 2 MiB are left to the heap, which recycles them itself.
#pragma once

#include <cstddef>
#include <memory>

namespace tensor {

namespace detail {
class ArenaPool;
}

class Arena {
 public:
  Arena();
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // Bytes of the blocks it holds (in use or idle), and the most it ever held.
  size_t bytes_held() const;
  size_t peak_bytes() const;
  // Frees the idle blocks (those no tensor uses).
  void release_idle();

 private:
  friend class ArenaScope;
  std::shared_ptr<detail::ArenaPool> pool_;
};

// Makes `arena` the source of the calling thread's new activations until the
// scope ends; scopes nest, the innermost wins.
class ArenaScope {
 public:
  explicit ArenaScope(Arena& arena);
  ~ArenaScope();
  ArenaScope(const ArenaScope&) = delete;
  ArenaScope& operator=(const ArenaScope&) = delete;

 private:
  detail::ArenaPool* previous_;
};

}  // namespace tensor
