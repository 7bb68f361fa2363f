// The chat-model cache: at most one loaded Llm, tagged with the storage key of
// its model, behind an asynchronous lock that serves callers in request order.
#include <fmt/format.h>

#include "backend/backend.h"
#include "backend/internal.h"
#include "core/model_config.h"
#include "core/paths.h"

namespace fw {

using backend_internal::log_rss_off_thread;

async::Task<std::shared_ptr<Llm>> Backend::llm_for(std::string config_id) {
  catalog::LlmModelRef model = model_config::llm_by_id(config_id);
  if (!model) co_return unknown_config(config_id);
  std::string key = model->storage_key();

  auto cache = co_await async::unwrap(co_await llm_.lock());
  if (*cache && (*cache)->storage_key == key) co_return (*cache)->llm;

  // Failures return here with the lock released and the cache unchanged.
  download::Progress quiet = [](std::string, uint64_t, std::optional<uint64_t>) {};
  std::filesystem::path dir = co_await async::unwrap(co_await download::ensure_llm_model(*model, quiet));
  std::shared_ptr<Llm> llm = co_await async::unwrap(co_await Llm::load(*model, dir, config_->context_len));
  // The model cached before goes now; its memory follows when its last user lets go.
  *cache = CachedLlm{std::move(key), llm};
  co_await log_rss_off_thread("llm:loaded");
  co_return llm;
}

async::Task<void> Backend::unload_llm() {
  std::optional<CachedLlm> taken;
  {
    auto cache = co_await async::unwrap(co_await llm_.lock());
    taken = std::exchange(*cache, std::nullopt);
  }
  if (!taken) co_return {};
  taken.reset();
  co_await log_rss_off_thread("llm:unloaded");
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
