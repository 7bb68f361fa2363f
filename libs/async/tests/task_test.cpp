#include "async/async.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using namespace std::chrono_literals;

async::Task<int> answer() { co_return 42; }

async::Task<int> failing() { co_return base::Error("boom"); }

async::Task<int> add_one(async::Task<int> inner) {
  auto r = co_await std::move(inner);
  int v = CO_TRY(std::move(r));
  co_return v + 1;
}

async::Task<int> doubled(async::Task<int> inner) {
  int v = co_await async::unwrap(co_await std::move(inner));
  co_return v * 2;
}

async::Task<int> throws() {
  co_await async::yield_now();
  throw std::runtime_error("exploded");
}

TEST(Task, ResultsErrorsAndExceptionsPropagate) {
  EXPECT_EQ(*async::block_on(add_one(answer())), 43);
  EXPECT_EQ(*async::block_on(doubled(answer())), 84);
  for (auto* make : {+[] { return add_one(failing()); }, +[] { return doubled(failing()); }}) {
    auto r = async::block_on(make());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "boom");
  }
  auto r = async::block_on(add_one(throws()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "exploded");
}

async::Task<int> count_down(int n) {
  int total = 0;
  for (int i = 0; i < n; ++i) total += *co_await answer() > 0;
  co_return total;
}

TEST(Task, LongChainsOfSynchronousAwaitsDoNotGrowTheStack) {
  EXPECT_EQ(*async::block_on(count_down(1'000'000)), 1'000'000);
}

// Records when it dies, to observe that an abandoned task's locals go.
struct Witness {
  std::vector<std::string>* log;
  std::string name;
  ~Witness() { log->push_back(name + " destroyed"); }
};

async::Task<void> waits_then_logs(std::vector<std::string>* log, const async::Notify* go) {
  Witness w{log, "outer"};
  log->push_back("started");
  auto inner = [](std::vector<std::string>* log, const async::Notify* go) -> async::Task<void> {
    Witness w{log, "inner"};
    co_await go->notified();
    log->push_back("inner resumed");
    co_return {};
  };
  auto r = co_await inner(log, go);
  log->push_back("after wait");
  co_return r;
}

TEST(Scope, DroppingTheOwnerAbandonsTasksAtTheirWait) {
  async::ManualExecutor ex;
  std::vector<std::string> log;
  async::Notify go;
  std::optional<async::JoinHandle<void>> handle;
  {
    async::Scope scope(ex.executor());
    handle = scope.spawn(waits_then_logs(&log, &go));
    EXPECT_TRUE(log.empty());  // spawned tasks start on the executor's next turn
    ex.run_until_idle();
    EXPECT_EQ(scope.live_tasks(), 1u);
  }
  EXPECT_EQ(log, (std::vector<std::string>{"started", "inner destroyed", "outer destroyed"}));
  go.notify_all();
  ex.run_until_idle();
  EXPECT_EQ(log.size(), 3u);  // the remaining steps never ran
  auto r = handle->try_take();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->error().message(), "task abandoned");
}

TEST(Scope, FinishedTasksLeaveTheScopeAndHandTheirResult) {
  async::ManualExecutor ex;
  async::Scope scope(ex.executor());
  auto h = scope.spawn(add_one(answer()));
  EXPECT_FALSE(h.done());
  ex.run_until_idle();
  EXPECT_EQ(scope.live_tasks(), 0u);
  EXPECT_EQ(**h.try_take(), 43);
}

// A task whose step drops its own owner (a screen closing itself) finishes
// that step but nothing after its next wait.
TEST(Scope, TaskThatDropsItsOwnScopeStopsAtItsNextWait) {
  async::ManualExecutor ex;
  std::vector<std::string> log;
  auto scope = std::make_unique<async::Scope>(ex.executor());
  auto body = [](std::unique_ptr<async::Scope>* owner, std::vector<std::string>* log) -> async::Task<void> {
    Witness w{log, "local"};
    owner->reset();
    log->push_back("same step");
    co_await async::yield_now();
    log->push_back("next step");
    co_return {};
  };
  (void)scope->spawn(body(&scope, &log));
  ex.run_until_idle();
  EXPECT_EQ(log, (std::vector<std::string>{"same step", "local destroyed"}));
}

TEST(Scope, TasksOfOneExecutorInterleaveAtTheirWaits) {
  async::ManualExecutor ex;
  async::Scope scope(ex.executor());
  std::vector<int> order;
  auto worker = [](int id, std::vector<int>* order) -> async::Task<void> {
    for (int i = 0; i < 3; ++i) {
      order->push_back(id);
      co_await async::yield_now();
    }
    co_return {};
  };
  (void)scope.spawn(worker(1, &order));
  (void)scope.spawn(worker(2, &order));
  ex.run_until_idle();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 1, 2, 1, 2}));
}

TEST(Blocking, ResultsComeBackOnTheAwaitingExecutorsThread) {
  async::ManualExecutor ex;
  auto body = []() -> async::Task<std::pair<std::thread::id, std::thread::id>> {
    auto job = async::spawn_blocking([] { return std::this_thread::get_id(); });
    auto worker = co_await job;
    co_return std::pair{*worker, std::this_thread::get_id()};
  };
  auto r = ex.block_on(body());
  ASSERT_TRUE(r.ok());
  EXPECT_NE(r->first, std::this_thread::get_id());
  EXPECT_EQ(r->second, std::this_thread::get_id());
}

TEST(Blocking, ExceptionsBecomeErrorsAndInnerResultsPassThrough) {
  auto body = []() -> async::Task<std::string> {
    auto died = co_await async::spawn_blocking([]() -> int { throw std::runtime_error("index out of range"); });
    auto failed = co_await async::spawn_blocking([] { return base::Result<int>(base::Error("bad file")); });
    auto fine = co_await async::spawn_blocking([] {});
    if (died.ok() || !failed.ok() || failed->ok() || !fine.ok()) co_return base::Error("unexpected");
    co_return fmt::format("generation task panicked: {} / {}", died.error(), failed->error());
  };
  EXPECT_EQ(*async::block_on(body()), "generation task panicked: index out of range / bad file");
}

TEST(Blocking, RunBlockingUnwrapsInnerResultsAndNamesADeadJob) {
  auto body = []() -> async::Task<std::string> {
    auto value = [] { return 7; };
    auto failed = [] { return base::Result<int>(base::Error("bad file")); };
    auto died = []() -> base::Result<int> { throw std::runtime_error("index out of range"); };
    auto a = co_await async::run_blocking("load task panicked", std::move(value));
    auto b = co_await async::run_blocking("load task panicked", std::move(failed));
    auto c = co_await async::run_blocking("load task panicked", std::move(died));
    if (!a || b || c) co_return base::Error("unexpected");
    co_return fmt::format("{} / {} / {}", *a, b.error(), c.error());
  };
  EXPECT_EQ(*async::block_on(body()), "7 / bad file / load task panicked: index out of range");
}

TEST(Blocking, SlowJobsDoNotQueueBehindEachOther) {
  // Two jobs that each wait for the other would deadlock on a fixed pool of one.
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  auto meet = [&] {
    std::unique_lock lk(m);
    ++arrived;
    cv.notify_all();
    return cv.wait_for(lk, 10s, [&] { return arrived == 2; });
  };
  auto a = async::spawn_blocking(meet);
  auto b = async::spawn_blocking(meet);
  EXPECT_TRUE(*a.wait());
  EXPECT_TRUE(*b.wait());
}

TEST(Blocking, PlainThreadsCanBlockOnAsyncWork) {
  auto job = async::spawn_blocking([] { return async::block_on(add_one(answer())); });
  auto r = job.wait();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(**r, 43);
}

TEST(Time, SleepWaitsAtLeastItsDuration) {
  auto body = []() -> async::Task<std::chrono::steady_clock::duration> {
    auto start = std::chrono::steady_clock::now();
    co_await async::sleep(30ms);
    co_return std::chrono::steady_clock::now() - start;
  };
  auto r = async::block_on(body());
  EXPECT_GE(*r, 30ms);
}

TEST(Time, TimersFireInDeadlineOrder) {
  async::ManualExecutor ex;
  async::Scope scope(ex.executor());
  std::vector<int> order;
  // Deadlines from one start, so that how late each task first runs (a
  // loaded machine, a sanitizer) cannot reorder them.
  auto start = std::chrono::steady_clock::now();
  auto sleeper = [](std::chrono::steady_clock::time_point start, int ms, std::vector<int>* order) -> async::Task<void> {
    co_await async::sleep_until(start + std::chrono::milliseconds(ms));
    order->push_back(ms);
    co_return {};
  };
  auto c = scope.spawn(sleeper(start, 300, &order));
  auto a = scope.spawn(sleeper(start, 100, &order));
  auto b = scope.spawn(sleeper(start, 200, &order));
  ASSERT_TRUE(ex.run_until([&] { return c.done() && a.done() && b.done(); }, 10s));
  EXPECT_EQ(order, (std::vector<int>{100, 200, 300}));
}

}  // namespace
