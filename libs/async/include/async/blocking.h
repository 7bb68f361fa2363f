// Blocking work off the executors: a shared pool of threads that may block.
#pragma once

#include <fmt/format.h>

#include <string>

#include "async/task.h"

namespace async {

namespace detail {
// Runs the job on a pool thread. Threads are started on demand (a job never
// queues behind a long-running one) and retire after a while without work.
void submit_blocking(Job job);
size_t blocking_pool_threads();
}  // namespace detail

// Starts f() on the blocking pool at once and returns a handle to its result.
// Awaiting the handle resumes the awaiting task on its own executor. An
// exception escaping f becomes the handle's error (its what() text); a value
// f returns, even a base::Result, is passed through as the handle's value:
//
//   auto load_job = [dir] { return load(dir); };     // own statement: see async.h
//   auto joined = co_await async::spawn_blocking(std::move(load_job));
//   if (!joined) co_return base::Error(fmt::format("load task panicked: {}", joined.error()));
//   auto model = CO_TRY(std::move(*joined));
//
// Dropping the handle lets the job run on; nothing waits for it.
template <class F>
auto spawn_blocking(F&& f) -> JoinHandle<std::invoke_result_t<std::decay_t<F>&>> {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  auto state = std::make_shared<detail::JoinState<R>>();
  detail::submit_blocking([state, fn = std::forward<F>(f)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        state->set(base::Result<void>());
      } else {
        state->set(base::Result<R>(fn()));
      }
    } catch (...) {
      state->set(detail::exception_error(std::current_exception()));
    }
  });
  return JoinHandle<R>(std::move(state));
}

namespace detail {
template <class R>
struct Unwrapped {
  using type = R;
};
template <class T>
struct Unwrapped<base::Result<T>> {
  using type = T;
};
}  // namespace detail

// Runs f() on the blocking pool and awaits it. What f returns (a plain value
// or a base::Result, which is not wrapped again) is the task's result; a job
// that died (an exception escaped f) becomes the error "{what}: {reason}":
//
//   auto load_job = [dir] { return load(dir); };  // own statement: see async.h
//   auto model = co_await async::run_blocking("load task panicked", std::move(load_job));
template <class F, class R = std::invoke_result_t<F&>>
Task<typename detail::Unwrapped<R>::type> run_blocking(std::string what, F f) {
  auto job = spawn_blocking(std::move(f));
  auto joined = co_await std::move(job);
  if (!joined) co_return base::Error(fmt::format("{}: {}", what, joined.error()));
  if constexpr (std::is_void_v<R>) co_return {};
  else co_return std::move(*joined);
}

}  // namespace async
