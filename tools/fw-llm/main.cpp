// fw-llm: loads a GGUF Llama model and runs it.
//
//   fw-llm --model M.gguf --tokenizer tokenizer.json --prompt "Hello" --logits 5
//   fw-llm --model M.gguf --prompt-ids "1 2 3" --greedy 8
//   fw-llm --model M.gguf --bench [--n-prompt 512] [--n-gen 64] [--threads 2]
//
// --logits K prints the K largest logits of the last position as "id value"
// lines; --greedy N prints N greedily chosen ids on one line; --bench prints
// prompt and decode tokens/s beside the read bandwidth measured in the same
// run and the decode bound it sets (bandwidth ÷ weight bytes per token);
// decode runs in rounds, each after a bandwidth reading, and both are medians.
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/quantized_llm.h"
#include "tensor/tensor.h"
#include "tensor/thread_pool.h"
#include "tokenizer/tokenizer.h"

namespace {

using Clock = std::chrono::steady_clock;
using fw::quantized_llm::ModelWeights;

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "fw-llm: %s\n", msg.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

uint32_t argmax(const std::vector<float>& v) {
  return static_cast<uint32_t>(std::max_element(v.begin(), v.end()) - v.begin());
}

double rss_gib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / (1024.0 * 1024.0);
  return 0;
}

// Read bandwidth over a buffer much larger than the caches, with the pool's threads.
__attribute__((target("avx2"))) double read_bandwidth_gbs() {
  // 1 GiB of uint64, or four times the last-level cache if that is more.
  const size_t n =
      std::max<size_t>(size_t{1} << 27, 4 * static_cast<size_t>(tensor::last_level_cache_bytes()) / 8) / 512 * 512;
  // Allocated like the weights (on huge pages where the system allows).
  static const auto storage = [n] {
    auto s = tensor::Storage::allocate(n * sizeof(uint64_t));
    std::fill_n(reinterpret_cast<uint64_t*>(s->data()), n, uint64_t{1});
    return s;
  }();
  const uint64_t* buf = reinterpret_cast<const uint64_t*>(storage->data());
  // Software prefetch into L2 as the decode kernels use it, at the distance
  // that reads fastest now, so the bound is the best plain reading, not one
  // the kernels can beat.
  double best = 0;
  for (const int64_t ahead : {1024, 2048, 4096}) {
    std::vector<double> reps;
    for (int rep = 0; rep < 3; ++rep) {
      std::vector<uint64_t> partial(64, 0);
      const auto t = Clock::now();
      tensor::parallel_for(static_cast<int64_t>(n), static_cast<int64_t>(n / 64), [&](int64_t b, int64_t e) {
        uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
        for (int64_t i = b; i + 8 <= e; i += 8) {
          _mm_prefetch(reinterpret_cast<const char*>(&buf[static_cast<size_t>(i)]) + ahead, _MM_HINT_T1);
          s0 += buf[i] + buf[i + 4], s1 += buf[i + 1] + buf[i + 5], s2 += buf[i + 2] + buf[i + 6],
              s3 += buf[i + 3] + buf[i + 7];
        }
        partial[static_cast<size_t>(b / static_cast<int64_t>(n / 64))] = s0 + s1 + s2 + s3;
      });
      const double s = seconds_since(t);
      if (std::accumulate(partial.begin(), partial.end(), uint64_t{0}) != n) die("bandwidth check failed");
      reps.push_back(static_cast<double>(n * 8) / s / 1e9);
    }
    std::sort(reps.begin(), reps.end());
    best = std::max(best, reps[1]);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::string model_path, tok_path, prompt;
  std::vector<uint32_t> ids;
  bool have_ids = false, bench = false;
  int logits_k = 0, greedy_n = 0, n_prompt = 512, n_gen = 64, threads = 0;
  auto need = [&](int& i) -> std::string {
    if (i + 1 >= argc) die("missing value after " + std::string(argv[i]));
    return argv[++i];
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--model") model_path = need(i);
    else if (a == "--tokenizer") tok_path = need(i);
    else if (a == "--prompt") prompt = need(i);
    else if (a == "--prompt-ids") {
      std::istringstream in(need(i));
      uint64_t v;
      while (in >> v) ids.push_back(static_cast<uint32_t>(v));
      have_ids = true;
    } else if (a == "--logits") logits_k = std::stoi(need(i));
    else if (a == "--greedy") greedy_n = std::stoi(need(i));
    else if (a == "--bench") bench = true;
    else if (a == "--n-prompt") n_prompt = std::stoi(need(i));
    else if (a == "--n-gen") n_gen = std::stoi(need(i));
    else if (a == "--threads") threads = std::stoi(need(i));
    else die("unknown argument " + a);
  }
  if (model_path.empty()) die("--model is required");
  if (threads > 0) tensor::set_num_threads(threads);

  const auto t_load = Clock::now();
  auto file = tensor::GgufFile::open(model_path);
  if (!file) die(file.error().full());
  auto model_r = ModelWeights::from_gguf(*file, *file, fw::Device::Cpu);
  if (!model_r) die(model_r.error().full());
  ModelWeights model = std::move(model_r).value();
  const double load_s = seconds_since(t_load);

  if (!have_ids && !bench) {
    if (tok_path.empty()) die("--tokenizer is required unless the prompt is given as ids");
    auto tok = tokenizer::Tokenizer::from_file(tok_path);
    if (!tok) die(tok.error().full());
    auto enc = tok->encode(prompt, false);
    if (!enc) die(enc.error().full());
    ids = std::move(enc).value();
  }

  if (bench) {
    const uint64_t wbytes = model.weight_bytes();
    const uint64_t embd_bytes = static_cast<uint64_t>(model.vocab_size()) * model.hidden_size() * 4;
    std::error_code ec;
    const auto fsize = std::filesystem::file_size(model_path, ec);
    std::mt19937 rng(1);
    std::vector<uint32_t> p(static_cast<size_t>(n_prompt));
    for (auto& v : p) v = rng() % static_cast<uint32_t>(model.vocab_size());
    const double rss = rss_gib();
    // Warm-up, then prompt processing.
    if (!model.forward(std::vector<uint32_t>(p.begin(), p.begin() + std::min<size_t>(8, p.size())), 0)) die("warm-up");
    auto t = Clock::now();
    auto logits = model.forward(p, 0);
    if (!logits) die(logits.error().full());
    const double pp = n_prompt / seconds_since(t);
    // Decode: one token per call over the growing cache, in rounds with a
    // bandwidth reading before each, so that both see the same neighbours
    // on a shared machine; the medians are reported.
    uint32_t next = argmax(*logits);
    const int rounds = std::max(1, std::min(8, n_gen / 4));
    std::vector<double> tgs, bws;
    int done = 0;
    for (int r = 0; r < rounds; ++r) {
      bws.push_back(read_bandwidth_gbs());
      const int count = (n_gen - done) / (rounds - r);
      t = Clock::now();
      for (int i = 0; i < count; ++i, ++done) {
        auto l = model.forward(std::vector<uint32_t>{next}, static_cast<size_t>(n_prompt + done));
        if (!l) die(l.error().full());
        next = argmax(*l);
      }
      if (count > 0) tgs.push_back(count / seconds_since(t));
    }
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v.empty() ? 0.0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    const double tg = median(tgs), bw = median(bws);
    const double bound = bw * 1e9 / static_cast<double>(wbytes);
    fmt::print("model {}  threads {}  load {:.2f} s  file {:.2f} GiB  rss after load {:.2f} GiB (file + f32 embeddings "
               "{:.2f} GiB)\n",
               model_path, tensor::num_threads(), load_s, fsize / 1073741824.0, rss,
               (fsize + embd_bytes) / 1073741824.0);
    fmt::print("| weights/token MiB | pp{} t/s | tg{} t/s | read GB/s | decode bound t/s | tg / bound |\n", n_prompt,
               n_gen);
    fmt::print("| {:.1f} | {:.2f} | {:.2f} | {:.1f} | {:.2f} | {:.0f} % |\n", wbytes / 1048576.0, pp, tg, bw, bound,
               100.0 * tg / bound);
    return 0;
  }

  if (ids.empty()) die("empty prompt");
  auto logits = model.forward(ids, 0);
  if (!logits) die(logits.error().full());
  if (logits_k > 0) {
    std::vector<uint32_t> order(logits->size());
    std::iota(order.begin(), order.end(), 0u);
    const size_t k = std::min<size_t>(static_cast<size_t>(logits_k), order.size());
    std::partial_sort(order.begin(), order.begin() + k, order.end(),
                      [&](uint32_t a, uint32_t b) { return (*logits)[a] > (*logits)[b]; });
    for (size_t i = 0; i < k; ++i) fmt::print("{} {}\n", order[i], (*logits)[order[i]]);
  }
  if (greedy_n > 0) {
    std::vector<uint32_t> out;
    uint32_t next = argmax(*logits);
    for (int i = 0; i < greedy_n; ++i) {
      out.push_back(next);
      if (i + 1 == greedy_n) break;
      auto l = model.forward(std::vector<uint32_t>{next}, ids.size() + static_cast<size_t>(i));
      if (!l) die(l.error().full());
      next = argmax(*l);
    }
    fmt::print("{}\n", fmt::join(out, " "));
  }
  return 0;
}
