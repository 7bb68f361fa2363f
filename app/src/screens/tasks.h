// Helpers for the work screens start in UI tasks.
#pragma once

#include <fmt/format.h>

#include <string>
#include <type_traits>
#include <utility>

#include "async/blocking.h"
#include "async/task.h"
#include "core/error.h"

namespace fw {

namespace detail {
template <class R>
struct ResultValue;
template <class T>
struct ResultValue<base::Result<T>> {
  using type = T;
};
}  // namespace detail

// Runs f() (which returns a Result<T>) on the blocking pool and resumes on
// the UI thread, so the window stays responsive however long f takes. A
// crash of the job comes back as an error.
template <class F, class T = typename detail::ResultValue<std::invoke_result_t<F&>>::type>
async::Task<T> off_thread(F f) {
  co_return co_await async::run_blocking("background task panicked", std::move(f));
}

}  // namespace fw
