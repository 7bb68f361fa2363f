#include "tensor/thread_pool.h"
#include "tensor/runtime.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tensor {
namespace {

thread_local bool t_in_pool_work = false;

// Denormal floats (a softmax of widely spread scores makes them) cost a
// microcode assist per operation on x86; flushing them to zero changes
// results only below 1.2e-38. Pool threads always flush; a caller flushes
// while it works on a job.
#if defined(__x86_64__) || defined(__i386__)
constexpr unsigned kFlushDenormals = 0x8040;  // MXCSR FTZ | DAZ
struct FlushDenormals {
  unsigned saved = __builtin_ia32_stmxcsr();
  FlushDenormals() { __builtin_ia32_ldmxcsr(saved | kFlushDenormals); }
  ~FlushDenormals() { __builtin_ia32_ldmxcsr(saved); }
};
#else
struct FlushDenormals {};
#endif

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Workers spin for a short while after each job, so the back-to-back jobs of
// a decode step start without a futex wake-up, then sleep on a condition
// variable. A helper joins a job only while the job is open; the caller
// closes it after its own share and waits just for the helpers that joined,
// never for one that is still waking up.
//
// A job's chunks are dealt out as one contiguous run per participant, so a
// thread streaming weights reads on from where it stopped and its prefetches
// land in its own next chunk; one that runs out takes chunks from the
// others' runs (and takes the run of a helper that never came).
class Pool {
 public:
  explicit Pool(int size) : size_(size), active_(size), runs_(new Run[static_cast<size_t>(size)]) {
    for (int i = 1; i < size_; ++i)
      workers_.emplace_back([this] {
        [[maybe_unused]] FlushDenormals flush;
        worker();
      });
  }
  ~Pool() {
    stop_.store(true);
    {
      std::lock_guard lk(mu_);
    }
    cv_.notify_all();
    for (auto& t : workers_) t.join();
  }

  int size() const { return size_; }
  int active() const { return active_.load(std::memory_order_relaxed); }
  void set_active(int n) { active_.store(std::clamp(n, 1, size_), std::memory_order_relaxed); }

  void run(int64_t n, int64_t chunk, detail::RangeFn fn, void* ctx) {
    [[maybe_unused]] FlushDenormals flush;
    std::unique_lock busy(run_mu_, std::try_to_lock);
    const int helpers = active() - 1;
    if (!busy.owns_lock() || t_in_pool_work || helpers <= 0 || n <= chunk) {
      fn(ctx, 0, n);
      return;
    }
    fn_ = fn;
    ctx_ = ctx;
    n_ = n;
    chunk_ = chunk;
    max_helpers_ = helpers;
    parts_ = helpers + 1;
    const int64_t chunks = (n + chunk - 1) / chunk;
    for (int p = 0; p < parts_; ++p) {
      runs_[p].next.store(chunks * p / parts_, std::memory_order_relaxed);
      runs_[p].end = chunks * (p + 1) / parts_;
    }
    joined_.store(0, std::memory_order_release);  // opens the job
    generation_.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) {
      { std::lock_guard lk(mu_); }
      cv_.notify_all();
    }
    work(0);
    // Close the job; helpers that joined are running and finish soon.
    int j = joined_.fetch_or(kClosed, std::memory_order_acq_rel) & ~kClosed;
    while (j > 0) {
      cpu_relax();
      j = (joined_.load(std::memory_order_acquire) & ~kClosed) - done_.load(std::memory_order_acquire);
    }
    done_.store(0, std::memory_order_relaxed);
  }

 private:
  static constexpr int kClosed = 1 << 30;

  // Runs chunks of its own run, then of the others' in turn.
  void work(int own) {
    const bool was = t_in_pool_work;
    t_in_pool_work = true;
    for (int i = 0; i < parts_; ++i) {
      Run& r = runs_[(own + i) % parts_];
      for (;;) {
        const int64_t c = r.next.fetch_add(1, std::memory_order_relaxed);
        if (c >= r.end) break;
        fn_(ctx_, c * chunk_, std::min(n_, (c + 1) * chunk_));
      }
    }
    t_in_pool_work = was;
  }

  // Joins the open job if it still wants helpers; returns the helper's run
  // (1, 2, …) or 0.
  int join() {
    int v = joined_.load(std::memory_order_acquire);
    while ((v & kClosed) == 0 && v < max_helpers_.load(std::memory_order_relaxed)) {
      if (joined_.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel)) return v + 1;
    }
    return 0;
  }

  void worker() {
    uint64_t seen = generation_.load();
    for (;;) {
      // Spin first (up to 200 µs), then sleep.
      uint64_t g = generation_.load(std::memory_order_acquire);
      const auto spin_until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
      for (int spin = 1; g == seen && !stop_.load(std::memory_order_relaxed); ++spin) {
        cpu_relax();
        g = generation_.load(std::memory_order_acquire);
        if (spin % 64 == 0 && std::chrono::steady_clock::now() > spin_until) break;
      }
      if (g == seen) {
        std::unique_lock lk(mu_);
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        cv_.wait(lk, [&] { return stop_.load() || generation_.load(std::memory_order_seq_cst) != seen; });
        sleepers_.fetch_sub(1, std::memory_order_relaxed);
        g = generation_.load(std::memory_order_acquire);
      }
      if (stop_.load()) return;
      seen = g;
      if (const int run = join(); run > 0) {
        work(run);
        done_.fetch_add(1, std::memory_order_release);
      }
    }
  }

  const int size_;
  std::atomic<int> active_;
  std::vector<std::thread> workers_;
  std::mutex run_mu_;  // one job at a time
  std::mutex mu_;      // only for sleeping
  std::condition_variable cv_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> generation_{0};
  std::atomic<int> sleepers_{0};
  std::atomic<int> joined_{kClosed};  // helpers in the current job, | kClosed once closed
  std::atomic<int> done_{0};          // helpers of the current job that finished
  std::atomic<int> max_helpers_{0};
  detail::RangeFn fn_ = nullptr;
  void* ctx_ = nullptr;
  int64_t n_ = 0, chunk_ = 1;
  int parts_ = 1;
  struct alignas(64) Run {
    std::atomic<int64_t> next{0};  // chunk index
    int64_t end = 0;
  };
  std::unique_ptr<Run[]> runs_;
};

int default_threads() {
  if (const int n = runtime_options().threads; n > 0) return std::min(n, 256);
  return std::max(1u, std::thread::hardware_concurrency());
}

Pool& pool() {
  static Pool p(default_threads());
  return p;
}

}  // namespace

int64_t last_level_cache_bytes() {
  int64_t best = 0;
  for (int name : {_SC_LEVEL2_CACHE_SIZE, _SC_LEVEL3_CACHE_SIZE, _SC_LEVEL4_CACHE_SIZE})
    best = std::max<int64_t>(best, sysconf(name));
  return best;
}

int num_threads() { return pool().active(); }
void set_num_threads(int n) { pool().set_active(n); }

namespace detail {
void parallel_for_impl(int64_t n, int64_t min_chunk, RangeFn fn, void* ctx) {
  if (n <= 0) return;
  Pool& p = pool();
  const int threads = p.active();
  min_chunk = std::max<int64_t>(min_chunk, 1);
  // A few chunks per thread balance uneven progress without much overhead.
  const int64_t chunk = std::max(min_chunk, (n + threads * 4 - 1) / (threads * 4));
  p.run(n, chunk, fn, ctx);
}
void parallel_chunks_impl(int64_t n, int64_t chunk, RangeFn fn, void* ctx) {
  if (n > 0) pool().run(n, std::max<int64_t>(chunk, 1), fn, ctx);
}
}  // namespace detail

}  // namespace tensor
