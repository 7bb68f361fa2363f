// Backend operations over the configuration registry and the public catalogue.
// The work itself lives in core (model_config, remote_catalog); network
// transfers run on the blocking pool, registry changes on the calling task.
#include <fmt/format.h>

#include "async/blocking.h"
#include "backend/backend.h"
#include "core/model_config.h"
#include "core/paths.h"

namespace fw {

async::Task<std::vector<remote_catalog::RemoteConfig>> Backend::list_remote_configs() const {
  // Handles are made in statements of their own: g++ 12 mishandles lambda
  // temporaries that live across a co_await (it destroys captures twice).
  auto job = [] { return remote_catalog::list(remote_catalog::endpoint()); };
  co_return co_await async::run_blocking("catalogue task panicked", std::move(job));
}

async::Task<catalog::ConfigMeta> Backend::import_remote_config(std::string download_url) const {
  auto job = [url = std::move(download_url)] { return remote_catalog::fetch(url); };
  auto fetched = co_await async::run_blocking("catalogue task panicked", std::move(job));
  std::string bytes = CO_TRY(std::move(fetched));
  // Installed here, not on the pool, so that an abandoned task installs nothing.
  co_return model_config::import_config(bytes);
}

async::Task<void> Backend::remove_config(std::string id) {
  std::optional<std::string> key;
  if (auto llm = model_config::llm_by_id(id)) key = llm->storage_key();
  auto removed = model_config::remove_config(id);
  if (!removed) co_return std::move(removed).error();
  if (!key) co_return {};
  for (const auto& meta : model_config::configs()) {
    auto llm = model_config::llm_by_id(meta.id);
    if (llm && llm->storage_key() == *key) co_return {};  // still in use
  }
  // The weights are gone: so are the model's conversation snapshots and
  // its prepared layout.
  std::error_code ec;
  if (auto snapshots = paths::llm_snapshots_dir()) std::filesystem::remove_all(*snapshots / *key, ec);
  if (auto layout = paths::llm_layout_path(*key)) std::filesystem::remove(*layout, ec);
  // Not CO_TRY(co_await ...): g++ 12 crashes on co_await inside that statement expression.
  co_return co_await release_cached_llm(*key);
}

}  // namespace fw
