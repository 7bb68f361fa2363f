// libFuzzer target: any bytes in the configurations folder give a
// configuration or one recorded load error, through the registry's own load.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/log.h"
#include "core/model_config.h"
#include "core/paths.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static const fs::path home = fs::temp_directory_path() / ("fuzz-config-" + std::to_string(::getpid()));
  fs::create_directories(home);
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(home, ec);
  });
  ::setenv("XDG_DATA_HOME", home.c_str(), 1);
  fw::log::core().set_level(spdlog::level::off);  // one WARN line per input otherwise
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path file = *fw::paths::configs_dir() / "fuzz.toml";
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                              static_cast<std::streamsize>(size));
  auto registry = fw::model_config::load_all();
  if (registry.metas.size() + registry.errors.size() != 1) std::abort();  // one file, one outcome
  for (const auto& llm : registry.llm_models) (void)llm->storage_key();
  for (const auto& image : registry.image_models) (void)image->storage_key();
  return 0;
}
