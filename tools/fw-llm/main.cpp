// fw-llm: loads a GGUF Llama model and runs it.
//
//   fw-llm --model M.gguf --tokenizer tokenizer.json --prompt "Hello" --logits 5
//   fw-llm --model M.gguf --prompt-ids "1 2 3" --greedy 8
//   fw-llm --model M.gguf --bench [--n-prompt 512] [--n-gen 64] [--threads 2]
//   fw-llm --model M.gguf --bench-resume [--n-prompt 3000] [--n-new 40]
//
// --logits K prints the K largest logits of the last position as "id value"
// lines; --greedy N prints N greedily chosen ids on one line; --bench prints
// prompt and decode tokens/s beside the read bandwidth measured in the same
// run and the decode bound it sets (bandwidth ÷ weight bytes per token);
// decode runs in rounds, each after a bandwidth reading, and both are medians.
// Decoding starts after the n-prompt positions, so runs with a short and a
// long prompt show what a long history costs each step.
//
// --bench-resume measures the first token of a conversation's next turn
// after the model was unloaded: a history of n-prompt ids is run and its
// cache snapshotted (in a temporary directory), then twice a fresh load
// takes the history plus n-new ids: once reading the snapshot back, once
// running everything again. Every time includes loading the model: with
// the decode layout from the prepared file the first load wrote, and once
// (with the snapshot) built in memory as a load without that file does.
// --layout FILE makes the other modes load as the application does, with
// the prepared layout in FILE.
#include <immintrin.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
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

#include "core/kernel_env.h"
#include "core/kv_snapshot.h"
#include "core/llm.h"
#include "core/prepared_layout.h"
#include "core/quantized_llm.h"
#include "tensor/tensor.h"
#include "tensor/thread_pool.h"
#include "tokenizer/tokenizer.h"
#include "tool_args.h"

namespace {

using Clock = std::chrono::steady_clock;
using fw::quantized_llm::ModelWeights;
using fw::quantized_llm::Session;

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

std::vector<uint32_t> random_ids(const ModelWeights& model, int n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint32_t> p(static_cast<size_t>(n));
  for (auto& v : p) v = rng() % static_cast<uint32_t>(model.vocab_size());
  return p;
}

// With a layout path, the weights' decode layout comes from that prepared
// file (written by the first load), as the application loads them.
ModelWeights load_model(const std::string& path, const std::filesystem::path& layout = {}) {
  auto file = tensor::GgufFile::open(path);
  if (!file) die(file.error().full());
  fw::quantized_llm::Interleaver interleaver;
  if (!layout.empty()) {
    auto id = fw::prepared_layout::source_identity("fw-llm", path, file->data_offset());
    if (!id) die(id.error().full());
    interleaver = fw::prepared_layout::interleaver(layout, *id);
  }
  auto model = ModelWeights::from_gguf(*file, *file, fw::Device::Cpu, interleaver);
  if (!model) die(model.error().full());
  return std::move(model).value();
}

int bench_resume_main(const std::string& model_path, int n_prompt, int n_new) {
  constexpr size_t kContext = 8192;
  const fw::kv_snapshot::ConversationTag tag{1, 1};
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("fw-llm-resume-{}", ::getpid());
  std::filesystem::create_directories(dir / "model");
  const fw::kv_snapshot::Store store(dir / "model", "bench");
  const auto layout = dir / "model.layout";
  std::vector<uint32_t> turn;
  {
    const auto t0 = Clock::now();
    ModelWeights model = load_model(model_path, layout);
    fmt::print("first load, writing the prepared layout: {:.2f} s\n", seconds_since(t0));
    const auto history = random_ids(model, n_prompt, 1);
    turn = history;
    const auto more = random_ids(model, n_new, 2);
    turn.insert(turn.end(), more.begin(), more.end());
    Session s(model, kContext);
    auto t = Clock::now();
    if (auto r = model.forward(s, history, 0); !r) die(r.error().full());
    const double history_s = seconds_since(t);
    t = Clock::now();
    if (auto r = store.save(tag, s); !r) die(r.error().full());
    std::error_code ec;
    fmt::print("history of {} positions: {:.1f} s; snapshot {:.2f} GiB written in {:.2f} s\n", n_prompt, history_s,
               std::filesystem::file_size(store.path(tag), ec) / 1073741824.0, seconds_since(t));
  }
  // The next turn after an unload: load, take what the snapshot holds, run
  // the rest, first token.
  auto next_turn = [&](bool snapshot, bool prepared) {
    const auto t0 = Clock::now();
    ModelWeights model = load_model(model_path, prepared ? layout : std::filesystem::path());
    const double load_s = seconds_since(t0);
    Session s(model, kContext);
    const size_t restored = snapshot ? store.restore(tag, turn, s) : 0;
    const double restore_s = seconds_since(t0) - load_s;
    const size_t from = std::min(restored, turn.size() - 1);
    auto logits = model.forward(s, std::span(turn).subspan(from), from);
    if (!logits) die(logits.error().full());
    (void)argmax(*logits);
    const double total = seconds_since(t0);
    fmt::print("| {} | {} | {:.2f} | {:.2f} | {} | {:.2f} | {:.2f} |\n", snapshot ? "snapshot" : "full re-read",
               prepared ? "prepared file" : "built in memory", load_s, restore_s, turn.size() - from,
               total - load_s - restore_s, total);
  };
  fmt::print("| next turn ({} + {} positions) | weight layout | load s | snapshot read s | positions run | run s | "
             "first token s |\n",
             n_prompt, n_new);
  next_turn(true, true);
  next_turn(true, false);
  next_turn(false, true);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}

}  // namespace

constexpr const char* kUsage =
    "usage: fw-llm --model M.gguf (--tokenizer tokenizer.json --prompt TEXT | --prompt-ids \"1 2 3\")\n"
    "              [--logits K] [--greedy N] [--threads N] [--layout FILE]\n"
    "       fw-llm --model M.gguf --bench [--n-prompt N] [--n-gen N] [--threads N] [--layout FILE]\n"
    "       fw-llm --model M.gguf --bench-resume [--n-prompt N] [--n-new N] [--threads N]\n";

int main(int argc, char** argv) {
  fw::apply_kernel_env();
  std::string model_path, tok_path, prompt, layout;
  std::vector<uint32_t> ids;
  bool have_ids = false, bench = false, bench_resume = false;
  int logits_k = 0, greedy_n = 0, n_prompt = -1, n_gen = 64, n_new = 40, threads = 0;
  const tool_args::Args args(argc, argv, kUsage);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--model") model_path = args.value(i);
    else if (a == "--tokenizer") tok_path = args.value(i);
    else if (a == "--prompt") prompt = args.value(i);
    else if (a == "--prompt-ids") {
      const std::string list = args.value(i);
      std::istringstream in(list);
      std::string word;
      while (in >> word) {
        uint32_t v = 0;
        const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
        if (ec != std::errc() || end != word.data() + word.size())
          args.fail("--prompt-ids expects token ids separated by spaces, not \"" + word + "\"");
        ids.push_back(v);
      }
      have_ids = true;
    } else if (a == "--logits") logits_k = args.integer<int>(i, 0);
    else if (a == "--greedy") greedy_n = args.integer<int>(i, 0);
    else if (a == "--bench") bench = true;
    else if (a == "--bench-resume") bench_resume = true;
    else if (a == "--layout") layout = args.value(i);
    else if (a == "--n-new") n_new = args.integer<int>(i, 1, 32768);
    else if (a == "--n-prompt") n_prompt = args.integer<int>(i, 1, 32768);
    else if (a == "--n-gen") n_gen = args.integer<int>(i, 1, 32768);
    else if (a == "--threads") threads = args.integer<int>(i, 0, 1024);
    else args.fail("unknown argument " + a);
  }
  if (model_path.empty()) args.fail("--model is required");
  if (threads > 0) tensor::set_num_threads(threads);
  if (n_prompt < 0) n_prompt = bench_resume ? 3000 : 512;
  if (bench_resume) return bench_resume_main(model_path, n_prompt, n_new);

  const auto t_load = Clock::now();
  ModelWeights model = load_model(model_path, layout);
  const double load_s = seconds_since(t_load);

  Session session;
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
    std::error_code ec;
    const auto fsize = std::filesystem::file_size(model_path, ec);
    const auto p = random_ids(model, n_prompt, 1);
    const double rss = rss_gib();
    session = Session(model, static_cast<size_t>(n_prompt + n_gen));
    // Warm-up, then prompt processing.
    if (!model.forward(session, std::span(p).first(std::min<size_t>(8, p.size())), 0)) die("warm-up");
    auto t = Clock::now();
    auto logits = model.forward(session, p, 0);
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
        auto l = model.forward(session, std::span(&next, 1), static_cast<size_t>(n_prompt + done));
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
    fmt::print("model {}  threads {}  load {:.2f} s  file {:.2f} GiB  rss after load {:.2f} GiB (file + 10 % = {:.2f} "
               "GiB)\n",
               model_path, tensor::num_threads(), load_s, fsize / 1073741824.0, rss, fsize * 1.1 / 1073741824.0);
    fmt::print("| weights/token MiB | pp{} t/s | tg{} t/s | read GB/s | decode bound t/s | tg / bound |\n", n_prompt,
               n_gen);
    fmt::print("| {:.1f} | {:.2f} | {:.2f} | {:.1f} | {:.2f} | {:.0f} % |\n", wbytes / 1048576.0, pp, tg, bw, bound,
               100.0 * tg / bound);
    return 0;
  }

  if (ids.empty()) die("empty prompt");
  session = Session(model, ids.size() + static_cast<size_t>(std::max(greedy_n, 1)));
  auto logits = model.forward(session, ids, 0);
  if (!logits) die(logits.error().full());
  if (auto finite = fw::check_logits_finite(*logits, ids.size() - 1); !finite) die(finite.error().full());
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
      auto l = model.forward(session, std::span(&next, 1), ids.size() + static_cast<size_t>(i));
      if (!l) die(l.error().full());
      if (auto finite = fw::check_logits_finite(*l, ids.size() + static_cast<size_t>(i)); !finite)
        die(finite.error().full());
      next = argmax(*l);
    }
    fmt::print("{}\n", fmt::join(out, " "));
  }
  return 0;
}
