// Running a function on a thread with a stack of a chosen size.
//
//   base::run_with_stack(256 << 10, [&] { result = parse(untrusted); });
//
// Readers of outside input promise bounded stack use; tests hold them to it
// by running them on a stack far smaller than the main thread's.
#pragma once

#include <cstddef>
#include <functional>

namespace base {

// Runs fn on a new thread with a stack of `bytes` (at least the system
// minimum) and waits for it to finish.
void run_with_stack(size_t bytes, const std::function<void()>& fn);

}  // namespace base
