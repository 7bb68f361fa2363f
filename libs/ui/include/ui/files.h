// Local files shown in the page (pictures), served by the window under a
// scheme of its own from a few allowed directories, so that a picture never
// travels through a patch.
//
//   WindowOptions opts{.file_roots = {data_dir / "photos"}};
//   // in a task (a stat, not for render):
//   std::optional<std::string> url = ui::file_address(path);   // "app://file/home/.../photo.png?v=..."
//   img(attr("src", *url))
//
// An address carries the file's identity (device, inode, size, modification
// time): the page may keep a picture cached for as long as it likes, since a
// rewritten file gets a new address.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ui {

inline constexpr const char* kFileScheme = "app";

// The address of a regular file; none when it is missing or not a regular
// file. Blocking (one stat).
std::optional<std::string> file_address(const std::filesystem::path& file);

struct ServedFile {
  std::filesystem::path path;  // resolved: no symbolic links, no ".."
  std::string content_type;
};

// What an address may serve: a regular picture file (PNG, JPEG, WebP by its
// extension) that lies, once every link is resolved, inside one of `roots`.
// Anything else is an error that says why. Blocking.
base::Result<ServedFile> resolve_file_address(std::string_view uri, const std::vector<std::filesystem::path>& roots);

}  // namespace ui
