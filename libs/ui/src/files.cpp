#include "ui/files.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "ui/router.h"

namespace ui {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kHost = "file";

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

const char* content_type_of(const fs::path& p) {
  std::string ext = lower(p.extension().string());
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".webp") return "image/webp";
  return nullptr;
}

bool inside(const fs::path& file, const fs::path& root) {
  auto f = file.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++f) {
    if (r->empty()) continue;  // a trailing separator
    if (f == file.end() || *f != *r) return false;
  }
  return f != file.end();  // strictly below the root
}
}  // namespace

std::optional<std::string> file_address(const fs::path& file) {
  struct stat st {};
  if (file.empty() || ::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  fs::path abs = file.is_absolute() ? file : fs::absolute(file);
  std::vector<std::string> segments;
  for (const auto& part : abs.relative_path()) segments.push_back(part.string());
  int64_t mtime_ns = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return fmt::format("{}://{}{}?v={:x}-{:x}-{:x}-{:x}", kFileScheme, kHost, join_path(segments),
                     uint64_t(st.st_dev), uint64_t(st.st_ino), uint64_t(st.st_size), mtime_ns);
}

base::Result<ServedFile> resolve_file_address(std::string_view uri, const std::vector<fs::path>& roots) {
  std::string prefix = fmt::format("{}://{}/", kFileScheme, kHost);
  if (uri.substr(0, prefix.size()) != prefix) return base::Error(fmt::format("not a file address: {}", uri));
  std::string path = "/";
  for (const auto& seg : split_path(uri.substr(prefix.size() - 1))) {
    if (seg.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
      return base::Error("a file address holds a separator or NUL inside a segment");
    path = (fs::path(path) / seg).string();
  }
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec) return base::Error(fmt::format("{}: {}", path, ec.message()));
  bool allowed = std::any_of(roots.begin(), roots.end(), [&](const fs::path& root) {
    std::error_code rec;
    fs::path r = fs::canonical(root, rec);
    return !rec && inside(real, r);
  });
  if (!allowed) return base::Error(fmt::format("{} lies outside the directories the page may read", path));
  if (!fs::is_regular_file(real, ec)) return base::Error(fmt::format("{} is not a regular file", path));
  const char* type = content_type_of(real);
  if (!type) return base::Error(fmt::format("{} is not a picture", path));
  return ServedFile{real, type};
}

}  // namespace ui
