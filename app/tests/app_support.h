// Helpers for the backend tests: captured log lines, a fake render worker,
// installed configurations and a tiny chat model placed where llm_for finds it.
#pragma once

#include <signal.h>
#include <spdlog/sinks/ostream_sink.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../tools/tiny-llm/tiny_llm.h"
#include "core/log.h"
#include "core/model_config.h"
#include "core/paths.h"
#include "support/config_doc.h"
#include "support/files.h"
#include "support/temp_env.h"

namespace fw::testing {

// Collects what both loggers write while it lives, one "LEVEL target: message" per line.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_pattern("%l %n: %v");
    for (auto* l : {&log::core(), &log::app()}) {
      l->sinks().push_back(sink_);
      old_levels_.push_back(l->level());
      l->set_level(spdlog::level::trace);
    }
  }
  ~LogCapture() {
    size_t i = 0;
    for (auto* l : {&log::core(), &log::app()}) {
      std::erase(l->sinks(), sink_);
      l->set_level(old_levels_[i++]);
    }
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Lines containing `needle`.
  std::vector<std::string> lines_with(const std::string& needle) const {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  std::vector<spdlog::level::level_enum> old_levels_;
};

// The fake render worker's script and log folder (see fake_render_worker.cpp).
class FakeWorker {
 public:
  explicit FakeWorker(std::string script = "say PROGRESS 0.5;say PROGRESS 1;write;exit 0")
      : script_env_("FW_FAKE_WORKER_SCRIPT", std::move(script)), log_env_("FW_FAKE_WORKER_LOG", log_.path().string()) {}
  static std::filesystem::path exe() { return FAKE_RENDER_WORKER; }
  void set_script(const std::string& script) { setenv("FW_FAKE_WORKER_SCRIPT", script.c_str(), 1); }

  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(slurp(log_.path() / "requests.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  std::string raw_requests() const { return slurp(log_.path() / "requests.jsonl"); }
  std::string notes() const { return slurp(log_.path() / "notes"); }
  // The process id of the last worker, once it has started (0 before).
  int pid() const {
    std::string text = slurp(log_.path() / "pid");
    return text.empty() ? 0 : std::stoi(text);
  }

 private:
  TempDir log_;
  ScopedEnv script_env_;
  ScopedEnv log_env_;
};

// True once no process `pid` exists any more (killed and reaped).
inline bool process_gone(int pid, std::chrono::milliseconds within = std::chrono::seconds(5)) {
  auto until = std::chrono::steady_clock::now() + within;
  while (::kill(pid, 0) == 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Installs a configuration into the process registry; `doc` may change keys first.
inline void install_config(const ConfigDoc& doc) {
  auto meta = model_config::import_config(doc.text());
  if (!meta) throw std::runtime_error(meta.error().full());
}

// Writes a tiny chat model and its tokenizer where configuration `id`'s chat
// model is looked for, so that llm_for loads it without a download.
inline void place_tiny_llm(const std::string& id, const tiny_llm::Spec& spec = {}) {
  auto llm = model_config::llm_by_id(id);
  if (!llm) throw std::runtime_error("no configuration " + id);
  std::filesystem::path dir = paths::llm_model_dir(llm->storage_key()).value();
  auto written = tiny_llm::write_model(dir / llm->file, spec);
  if (!written) throw std::runtime_error(written.error().full());
  auto tok = tiny_llm::write_tokenizer(dir / "tokenizer.json");
  if (!tok) throw std::runtime_error(tok.error().full());
}

}  // namespace fw::testing
