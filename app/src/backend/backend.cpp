#include "backend/backend.h"

#include "core/paths.h"

namespace fw {

Result<std::shared_ptr<Db>> open_story_db(const std::filesystem::path& path) {
  auto db = TRY(Db::open(path));
  TRY(db->migrate());
  return db;
}

Result<std::shared_ptr<Backend>> Backend::create_at(const std::filesystem::path& db_path, Config config) {
  std::shared_ptr<Backend> backend(new Backend());
  backend->db_ = TRY(open_story_db(db_path));
  backend->config_ = std::make_shared<const Config>(config);
  backend->remove_unreferenced_pictures();
  return backend;
}

Result<std::shared_ptr<Backend>> Backend::create() { return create_at(TRY(paths::db_path())); }

}  // namespace fw
