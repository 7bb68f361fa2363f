// UI tasks: asynchronous work owned by the component that started it.
//
//   ui::Element Page() {
//     auto status = ui::use_state(std::string("…"));
//     return html::button(html::on_click([=] {
//       ui::spawn([](ui::Signal<std::string> status) -> async::Task<void> {
//         auto r = co_await async::spawn_blocking([] { return slow(); });
//         status.set(*r);       // runs on the UI thread, re-renders Page
//         co_return {};
//       }(status));
//     }), status.get());
//   }
//
// Tasks run on the UI thread's executor. When the owning component leaves
// the page, its tasks are abandoned at their next wait: the rest never runs.
// A coroutine's parameters are copied into it; pass handles by value.
#pragma once

#include <memory>
#include <utility>

#include "async/task.h"

namespace ui {

namespace detail {
struct Instance;
// The scope of the component running now (render, handler or effect); null outside one.
async::Scope* current_scope();
async::Scope* scope_of(const std::weak_ptr<Instance>& inst);
std::weak_ptr<Instance> current_owner();

// UI tasks started on this thread and not yet finished or abandoned (tests
// wait for them: Headless::run_until_settled).
int& tasks_in_flight();
class TaskCount {
 public:
  TaskCount() { ++tasks_in_flight(); }
  TaskCount(TaskCount&& o) noexcept : live_(std::exchange(o.live_, false)) {}
  TaskCount(const TaskCount&) = delete;
  TaskCount& operator=(const TaskCount&) = delete;
  ~TaskCount() {
    if (live_) --tasks_in_flight();
  }

 private:
  bool live_ = true;
};
// The task, counted for as long as its frame lives.
template <class T>
async::Task<T> counted(async::Task<T> task, TaskCount) {
  auto result = co_await std::move(task);
  co_return result;
}
}  // namespace detail

// Starts `task` owned by the current component. Outside any component the
// task is dropped (nothing owns it).
template <class T>
void spawn(async::Task<T> task) {
  if (auto* s = detail::current_scope()) (void)s->spawn(detail::counted(std::move(task), detail::TaskCount()));
}

// The task scope of the component running now (its render, handlers and
// effects), for APIs that spawn into a scope themselves; null outside a
// component or when the host has no executor.
inline async::Scope* component_scope() { return detail::current_scope(); }

// A handle that starts tasks owned by the component it was taken from, for
// code that runs later (inside another task). Does nothing once that
// component has left the page.
class Spawner {
 public:
  Spawner() = default;
  template <class T>
  void spawn(async::Task<T> task) const {
    if (auto* s = detail::scope_of(owner_)) (void)s->spawn(detail::counted(std::move(task), detail::TaskCount()));
  }

 private:
  friend Spawner use_spawner();
  std::weak_ptr<detail::Instance> owner_;
};
Spawner use_spawner();

}  // namespace ui
