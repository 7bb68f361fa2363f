// The chat-model cache: at most one loaded Llm, tagged with the storage key of
// its model, behind an asynchronous lock that serves callers in request order.
#include <fmt/format.h>

#include "async/blocking.h"
#include "backend/backend.h"
#include "backend/internal.h"
#include "core/log.h"
#include "core/model_config.h"
#include "core/paths.h"

namespace fw {

using backend_internal::log_rss_off_thread;

async::Task<std::shared_ptr<Llm>> Backend::llm_for(std::string config_id) {
  catalog::LlmModelRef model = model_config::llm_by_id(config_id);
  if (!model) co_return unknown_config(config_id);
  std::string key = model->storage_key();

  std::shared_ptr<Llm> llm;
  std::shared_ptr<Llm> replaced;
  {
    auto cache = co_await async::unwrap(co_await llm_.lock());
    if (*cache && (*cache)->storage_key == key) co_return (*cache)->llm;

    // Failures return here with the lock released and the cache unchanged.
    download::Progress quiet = [](std::string, uint64_t, std::optional<uint64_t>) {};
    std::filesystem::path dir = co_await async::unwrap(co_await download::ensure_llm_model(*model, quiet));
    llm = co_await async::unwrap(co_await Llm::load(*model, dir, config_->context_len));
    if (*cache) replaced = std::move((*cache)->llm);
    *cache = CachedLlm{std::move(key), llm};
    co_await log_rss_off_thread("llm:loaded");
  }
  // The model cached before is unloaded like any other: its conversations are
  // kept as snapshots, and its memory goes when its last user lets go.
  if (replaced) co_await replaced->save_snapshots();
  co_return llm;
}

async::Task<void> Backend::unload_llm() {
  std::optional<CachedLlm> taken;
  {
    auto cache = co_await async::unwrap(co_await llm_.lock());
    taken = std::exchange(*cache, std::nullopt);
  }
  if (!taken) co_return {};
  // Waits for a generation still running on the model.
  co_await taken->llm->save_snapshots();
  taken.reset();
  co_await log_rss_off_thread("llm:unloaded");
  co_return {};
}

async::Task<void> Backend::forget_conversations(kv_snapshot::Scope scope) {
  std::shared_ptr<Llm> llm;
  {
    auto cache = co_await async::unwrap(co_await llm_.lock());
    if (*cache) llm = (*cache)->llm;
  }
  if (llm) {
    auto forgot = co_await llm->forget(scope);
    if (!forgot) log::app().warn("dropping conversation caches failed: {:#}", forgot.error());
  }
  auto remove = [scope] { return remove_conversation_snapshots(scope); };
  auto removed = co_await async::spawn_blocking(std::move(remove));
  if (removed && !*removed) log::app().warn("removing conversation snapshots failed: {:#}", removed->error());
  co_return {};
}

async::Task<std::optional<std::string>> Backend::cached_llm_key() {
  auto cache = co_await async::unwrap(co_await llm_.lock());
  if (!*cache) co_return std::optional<std::string>();
  co_return std::optional<std::string>((*cache)->storage_key);
}

async::Task<void> Backend::release_cached_llm(std::string storage_key) {
  auto cache = co_await async::unwrap(co_await llm_.lock());
  if (*cache && (*cache)->storage_key == storage_key) cache->reset();
  co_return {};
}

}  // namespace fw
