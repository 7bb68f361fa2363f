/*
 * Recycles memory blocks so that repeated passes reuse them instead of allocating again. An
 * ArenaScope makes one arena's pool current for its thread and puts the previous one back when it
 * ends, so scopes nest and must end in reverse order. A lent block is held by the slice cut from
 * it; give_back puts it in the idle map, where the next lend looks first.
 */
#include "tensor/arena.h"

#include "arena_pool.h"

namespace tensor {
namespace detail {
namespace {
thread_local ArenaPool* t_current = nullptr;
constexpr size_t kBlockGrain = size_t{2} << 20;  // huge-page multiples
}  // namespace

ArenaPool* ArenaPool::current() { return t_current; }
void ArenaPool::set_current(ArenaPool* pool) { t_current = pool; }

std::shared_ptr<Storage> ArenaPool::lend(size_t bytes) {
  std::shared_ptr<Storage> block;
  {
    std::lock_guard lk(mu_);
    // The smallest idle block that holds it, unless that would waste more
    // than half of it: a pass repeats its sizes, so exact fits are the rule.
    if (auto it = idle_.lower_bound(bytes); it != idle_.end() && it->first / 2 <= bytes) {
      block = std::move(it->second);
      idle_.erase(it);
    }
  }
  if (!block) {
    // Allocated outside the lock, so other threads can lend meanwhile. A 3 MiB request gets a 4
    // MiB block.
    block = Storage::allocate((bytes + kBlockGrain - 1) / kBlockGrain * kBlockGrain);
    std::lock_guard lk(mu_);
    held_ += block->size();
    peak_ = std::max(peak_, held_);
  }
  auto s = Storage::slice(block, 0, bytes);
  s->pool_ = weak_from_this();
  s->lent_ = true;
  return s;
}

void ArenaPool::give_back(std::shared_ptr<Storage> block) {
  std::lock_guard lk(mu_);
  // Read before the move: the order in which arguments are evaluated is unspecified.
  const size_t size = block->size();
  idle_.emplace(size, std::move(block));
}

void ArenaPool::release_idle() {
  // Declared before the lock, so the blocks are freed after the mutex is released.
  std::multimap<size_t, std::shared_ptr<Storage>> gone;
  std::lock_guard lk(mu_);
  for (const auto& [size, block] : idle_) held_ -= size;
  gone.swap(idle_);
}

size_t ArenaPool::bytes_held() const {
  std::lock_guard lk(mu_);
  return held_;
}

size_t ArenaPool::peak_bytes() const {
  std::lock_guard lk(mu_);
  return peak_;
}

}  // namespace detail

Arena::Arena() : pool_(std::make_shared<detail::ArenaPool>()) {}
Arena::~Arena() = default;
size_t Arena::bytes_held() const { return pool_->bytes_held(); }
size_t Arena::peak_bytes() const { return pool_->peak_bytes(); }
void Arena::release_idle() { pool_->release_idle(); }

ArenaScope::ArenaScope(Arena& arena) : previous_(detail::ArenaPool::current()) {
  detail::ArenaPool::set_current(arena.pool_.get());
}
ArenaScope::~ArenaScope() { detail::ArenaPool::set_current(previous_); }

}  // namespace tensor
