// The blocks an Arena holds, shared with the storages it lends them to.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

#include "tensor/tensor.h"

namespace tensor::detail {

class ArenaPool : public std::enable_shared_from_this<ArenaPool> {
 public:
  // The pool of the calling thread's innermost ArenaScope, or null.
  static ArenaPool* current();
  static void set_current(ArenaPool* pool);

  // A storage of `bytes` on an idle block that fits, or on a new one.
  std::shared_ptr<Storage> lend(size_t bytes);
  void give_back(std::shared_ptr<Storage> block);
  void release_idle();
  size_t bytes_held() const;
  size_t peak_bytes() const;

 private:
  mutable std::mutex mu_;
  std::multimap<size_t, std::shared_ptr<Storage>> idle_;  // by size
  size_t held_ = 0, peak_ = 0;
};

}  // namespace tensor::detail
