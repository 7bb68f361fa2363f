// The process-wide registry of installed model configurations.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>

#include "base/utf8.h"
#include "core/log.h"
#include "core/model_config.h"
#include "core/paths.h"

namespace fw::model_config {

namespace fs = std::filesystem;
using catalog::ConfigMeta;
using catalog::Registry;

namespace {

struct ProcessRegistry {
  // Serialises the operations that change both disk and registry (import,
  // remove, reload), so that a duplicate check cannot go stale between check
  // and registration and a reload never registers a file an import is about
  // to register. Taken before `rw`.
  std::mutex mutate;
  std::shared_mutex rw;
  Registry reg;
};

// Created once, on first use; never destroyed, so handles stay valid up to exit.
ProcessRegistry& process() {
  static ProcessRegistry* p = [] {
    auto* r = new ProcessRegistry;
    r->reg = load_all();
    return r;
  }();
  return *p;
}

Error os_error(int err) { return Error(fmt::format("{} (os error {})", std::strerror(err), err)); }

// Configurations are a few kilobytes; anything far larger is not one.
constexpr size_t kMaxConfigBytes = size_t{16} << 20;

// O_NONBLOCK: a FIFO named x.toml reads as empty instead of hanging the load.
Result<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return os_error(errno);
  std::string out;
  char buf[1 << 16];
  while (true) {
    if (out.size() > kMaxConfigBytes) {
      ::close(fd);
      return Error("file is larger than 16 MiB");
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return os_error(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Written under a temporary name and renamed, so a crash never leaves half a
// configuration behind (the temporary's ".tmp" extension is never loaded).
Result<void> write_file_atomically(const fs::path& path, std::string_view bytes) {
  fs::path tmp = path;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return os_error(errno);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return os_error(err);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return os_error(err);
  }
  return ok();
}

// "toml" for "a.toml"; nothing for ".toml", "toml" or "a.TOML".
bool has_toml_extension(const std::string& name) {
  size_t dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && name.compare(dot + 1, std::string::npos, "toml") == 0;
}

bool has_id(const Registry& r, std::string_view id) {
  for (const auto& m : r.metas)
    if (m.id == id) return true;
  return false;
}

template <class Ref>
Ref find_by_id(const std::vector<Ref>& list, std::string_view id) {
  for (const auto& r : list)
    if (r->id == id) return r;
  return nullptr;
}

// A load problem is kept for the settings screen and logged.
void record(Registry& reg, std::string problem) {
  log::core().warn("loading configurations: {}", problem);
  reg.errors.push_back(std::move(problem));
}

}  // namespace

Registry load_all() {
  Registry reg;
  auto dir = paths::configs_dir();
  if (!dir) {
    record(reg, fmt::format("could not open configs directory: {:#}", dir.error()));
    return reg;
  }
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) {
    record(reg, fmt::format("reading {}: {} (os error {})", dir->string(), ec.message(), ec.value()));
    return reg;
  }
  // Listing order, unsorted; a failing step of the listing ends it.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string file_name = it->path().filename().string();
    if (!has_toml_extension(file_name)) continue;
    std::string display = base::utf8_lossy(file_name);

    auto bytes = read_file(it->path());
    if (!bytes) {
      record(reg, fmt::format("{}: {:#}", display, bytes.error()));
      continue;
    }
    auto file = parse_and_validate(*bytes);
    if (!file) {
      record(reg, fmt::format("{}: {:#}", display, file.error()));
      continue;
    }
    if (has_id(reg, file->id)) {
      record(reg, fmt::format("{}: duplicate id `{}`, skipped", display, file->id));
      continue;
    }
    register_into(reg, *file);
  }
  return reg;
}

ConfigMeta register_into(Registry& registry, const ModelConfigFile& file) {
  auto llm = std::make_shared<catalog::LlmModel>();
  llm->id = file.id;
  llm->name = file.llm.name;
  llm->repo = file.llm.repo;
  llm->file = file.llm.file;
  llm->tokenizer_repo = file.llm.tokenizer_repo;
  llm->arch = file.llm.arch;
  llm->chat_template = file.llm.chat_template;

  auto image = std::make_shared<catalog::ImageModel>();
  image->source = file.image.source;
  image->id = file.id;
  image->name = file.image.name;
  image->prompt_prefix = file.image.prompt_prefix;
  image->negative_prompt = file.image.negative_prompt;
  image->default_steps = file.image.default_steps;
  image->guidance_scale = file.image.guidance_scale;
  image->width = file.image.width;
  image->height = file.image.height;
  image->arch = file.image.arch;

  ConfigMeta meta{file.id, file.name, file.author, file.description,
                  std::make_shared<const catalog::Prompts>(file.prompts)};
  registry.llm_models.push_back(std::move(llm));
  registry.image_models.push_back(std::move(image));
  registry.metas.push_back(meta);
  return meta;
}

void reload() {
  ProcessRegistry& p = process();
  std::lock_guard mutate(p.mutate);
  std::unique_lock lock(p.rw);
  p.reg = load_all();
}

std::vector<ConfigMeta> configs() {
  ProcessRegistry& p = process();
  std::shared_lock lock(p.rw);
  return p.reg.metas;
}

std::vector<std::string> load_errors() {
  ProcessRegistry& p = process();
  std::shared_lock lock(p.rw);
  return p.reg.errors;
}

catalog::LlmModelRef llm_by_id(std::string_view id) {
  ProcessRegistry& p = process();
  std::shared_lock lock(p.rw);
  return find_by_id(p.reg.llm_models, id);
}

catalog::ImageModelRef image_by_id(std::string_view id) {
  ProcessRegistry& p = process();
  std::shared_lock lock(p.rw);
  return find_by_id(p.reg.image_models, id);
}

catalog::PromptsRef prompts_for(std::string_view id) {
  ProcessRegistry& p = process();
  std::shared_lock lock(p.rw);
  for (const auto& m : p.reg.metas)
    if (m.id == id) return m.prompts;
  return nullptr;
}

Result<ConfigMeta> import_config(std::string_view bytes) {
  ModelConfigFile file = TRY(parse_and_validate(bytes));
  ProcessRegistry& p = process();
  std::lock_guard mutate(p.mutate);
  {
    std::shared_lock lock(p.rw);
    if (has_id(p.reg, file.id))
      return Error(fmt::format("a configuration with id `{}` already exists, remove it first", file.id));
  }
  fs::path path = TRY(paths::config_file_path(file.id));
  TRY(write_file_atomically(path, bytes).context(fmt::format("writing config to {}", path.string())));
  std::unique_lock lock(p.rw);
  return register_into(p.reg, file);
}

Result<void> remove_config(std::string_view id) {
  ProcessRegistry& p = process();
  std::lock_guard mutate(p.mutate);

  std::optional<std::string> llm_key, image_key;
  {
    std::shared_lock lock(p.rw);
    if (auto llm = find_by_id(p.reg.llm_models, id)) llm_key = llm->storage_key();
    // A hand-made directory (ConvertRequired) belongs to the user: never deleted.
    if (auto image = find_by_id(p.reg.image_models, id);
        image && !std::holds_alternative<catalog::ConvertRequired>(image->source))
      image_key = image->storage_key();
  }
  {
    std::unique_lock lock(p.rw);
    if (!has_id(p.reg, id)) return Error(fmt::format("no configuration with id `{}`", id));
    std::erase_if(p.reg.metas, [&](const ConfigMeta& m) { return m.id == id; });
    std::erase_if(p.reg.llm_models, [&](const auto& m) { return m->id == id; });
    std::erase_if(p.reg.image_models, [&](const auto& m) { return m->id == id; });
  }

  fs::path path = TRY(paths::config_file_path(std::string(id)));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return os_error(errno).context(fmt::format("removing config file {}", path.string()));

  // Weights go only when no remaining configuration shares their directory.
  bool llm_shared = false, image_shared = false;
  {
    std::shared_lock lock(p.rw);
    for (const auto& m : p.reg.llm_models) llm_shared |= llm_key && m->storage_key() == *llm_key;
    for (const auto& m : p.reg.image_models) image_shared |= image_key && m->storage_key() == *image_key;
  }
  auto remove_weights = [](const char* kind, const std::string& key) {
    auto models = paths::models_dir();
    if (!models) return;
    std::error_code ec;
    fs::remove_all(*models / kind / key, ec);  // failures are ignored
  };
  if (llm_key && !llm_shared) remove_weights("llm", *llm_key);
  if (image_key && !image_shared) remove_weights("image", *image_key);
  return ok();
}

}  // namespace fw::model_config
