#include "async/task.h"

#include <algorithm>
#include <deque>
#include <typeinfo>

namespace async {

// Manual executor

struct ManualExecutor::Queue {
  mutable std::mutex m;
  std::condition_variable cv;
  std::deque<Job> jobs;
  bool closed = false;
};

ManualExecutor::ManualExecutor() : queue_(std::make_shared<Queue>()) {
  auto core = std::make_shared<detail::ExecutorCore>();
  std::weak_ptr<Queue> weak = queue_;
  core->post = [weak](Job job) {
    auto q = weak.lock();
    if (!q) return;
    std::lock_guard lk(q->m);
    if (q->closed) return;
    q->jobs.push_back(std::move(job));
    q->cv.notify_all();
  };
  executor_ = Executor(std::move(core));
}

ManualExecutor::~ManualExecutor() {
  std::deque<Job> dropped;
  {
    std::lock_guard lk(queue_->m);
    queue_->closed = true;
    dropped.swap(queue_->jobs);
  }
  // Dropped outside the lock: a job's captures may post on destruction.
}

bool ManualExecutor::run_one() {
  Job job;
  {
    std::lock_guard lk(queue_->m);
    if (queue_->jobs.empty()) return false;
    job = std::move(queue_->jobs.front());
    queue_->jobs.pop_front();
  }
  job();
  return true;
}

size_t ManualExecutor::run_until_idle() {
  size_t n = 0;
  while (run_one()) ++n;
  return n;
}

bool ManualExecutor::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;  // checked after every job: producers may never let the queue run dry
    if (run_one()) continue;
    std::unique_lock lk(queue_->m);
    if (!queue_->cv.wait_until(lk, deadline, [&] { return !queue_->jobs.empty(); })) {
      lk.unlock();
      return done();
    }
  }
}

size_t ManualExecutor::pending() const {
  std::lock_guard lk(queue_->m);
  return queue_->jobs.size();
}

// Task roots

void Waker::wake() const {
  if (!s_ || s_->fired.exchange(true, std::memory_order_acq_rel)) return;
  auto s = s_;
  auto& ex = s->root->executor;
  ex.post([s] { s->root->run(s->handle, &s->dead); });
}

namespace detail {

void TaskRoot::run(std::coroutine_handle<> handle, const bool* dead) {
  auto keep = shared_from_this();
  std::unique_lock lk(run_mutex);
  if (!frame || (dead && *dead)) return;
  if (abandon_requested.load(std::memory_order_acquire)) {
    destroy_frame_locked();
    return;
  }
  running_on.store(std::this_thread::get_id());
  handle.resume();
  running_on.store(std::thread::id());
  if (promise->completed) {
    finish_locked();
  } else if (abandon_requested.load(std::memory_order_acquire)) {
    destroy_frame_locked();
  }
}

void TaskRoot::finish_locked() {
  auto f = std::exchange(frame, {});
  if (on_complete) on_complete();
  on_abandon = nullptr;
  on_complete = nullptr;
  running_on.store(std::this_thread::get_id());
  f.destroy();
  running_on.store(std::thread::id());
  if (auto s = scope.lock()) s->remove(this);
}

void TaskRoot::destroy_frame_locked() {
  auto f = std::exchange(frame, {});
  if (!f) return;
  // The frame's locals may drop scopes or guards; mark ourselves running so
  // that a nested abandon() of this root does not wait for itself.
  running_on.store(std::this_thread::get_id());
  f.destroy();
  running_on.store(std::thread::id());
  auto notify = std::exchange(on_abandon, nullptr);
  on_complete = nullptr;
  if (notify) notify();
  if (auto s = scope.lock()) s->remove(this);
}

void TaskRoot::abandon() {
  auto keep = shared_from_this();
  abandon_requested.store(true, std::memory_order_release);
  // Running right now on this thread: run() destroys the frame once the
  // current step reaches its next wait.
  if (running_on.load() == std::this_thread::get_id()) return;
  std::lock_guard lk(run_mutex);
  destroy_frame_locked();
}

void start_root(const std::shared_ptr<TaskRoot>& root) {
  auto s = std::make_shared<Suspension>();
  s->root = root;
  s->handle = root->frame;
  Waker(std::move(s)).wake();
}

void ScopeState::remove(const TaskRoot* root) {
  std::shared_ptr<TaskRoot> dropped;  // released outside the lock
  std::lock_guard lk(m);
  auto it = std::find_if(roots.begin(), roots.end(), [&](auto& r) { return r.get() == root; });
  if (it != roots.end()) {
    dropped = std::move(*it);
    roots.erase(it);
  }
}

base::Error exception_error(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return base::Error(ex.what());
  } catch (...) {
    return base::Error("unknown exception");
  }
}

}  // namespace detail

// Scope

Scope::Scope(Executor executor) : state_(std::make_shared<detail::ScopeState>()) {
  state_->executor = std::move(executor);
}

Scope::~Scope() {
  if (state_) abandon_all();
}

Scope& Scope::operator=(Scope&& o) noexcept {
  if (this != &o) {
    if (state_) abandon_all();
    state_ = std::move(o.state_);
  }
  return *this;
}

void Scope::abandon_all() {
  std::vector<std::shared_ptr<detail::TaskRoot>> roots;
  {
    std::lock_guard lk(state_->m);
    roots.swap(state_->roots);
  }
  for (auto& r : roots) r->abandon();
}

size_t Scope::live_tasks() const {
  std::lock_guard lk(state_->m);
  return state_->roots.size();
}

}  // namespace async
