/*
 * Keeps the key/value cache of a conversation on disk, one file per conversation in a directory
 * per model, so a later prompt need not be read again from its start. Saving writes a temporary
 * file, renames it into place and then trims the directories of all models. Restoring checks the
 * header, shape and size before it touches the session, and hands over the token ids only once the
 * checksum holds. A file that fails a check is removed, and the modification time serves as the
 * time of last use.
 */
#include "core/kv_snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "cache_file.h"
#include "core/log.h"

namespace fw::kv_snapshot {
namespace {

namespace fs = std::filesystem;
using namespace cache_file;

// File layout, native (little-endian) byte order:
//   "FWKVSNAP", u32 version, u32 key length, key bytes,
//   i64 character id, i64 scene id, u32 layers, u32 key/value heads,
//   u32 head width, u32 element type (1: IEEE half), u64 positions,
//   u32 token id per position,
//   per layer, per key/value head: the keys, then the values, of every
//   position (positions × head width halves each),
//   u64 checksum of everything before it.
constexpr char kMagic[8] = {'F', 'W', 'K', 'V', 'S', 'N', 'A', 'P'};
constexpr uint32_t kVersion = 1;
constexpr uint32_t kHalf = 1;
// Bounds the key length read from a file before restore allocates a string of that size.
constexpr uint32_t kMaxKeyBytes = 1024;
constexpr const char* kSuffix = ".kv";
// Has to match what save makes of a final name: the suffix, then ".tmp." and the process id.
constexpr const char* kTempMark = ".kv.tmp.";

uint64_t block_bytes(const quantized_llm::Session& s, uint64_t positions) {
  return positions * s.head_dim() * sizeof(uint16_t);
}

// The conversation a file name belongs to ("c3-s12.kv", or a temporary
// "c3-s12.kv.tmp.…"), and whether it is temporary.
struct Named {
  ConversationTag tag;
  bool temporary = false;
};
// Gives nothing for a name of another form, so trim and remove leave foreign files alone.
std::optional<Named> parse_name(const std::string& name) {
  const size_t dot = name.find(kSuffix);
  if (dot == std::string::npos || name.size() < 2 || name[0] != 'c') return std::nullopt;
  Named n;
  if (dot + 3 != name.size()) {
    if (name.compare(dot, std::strlen(kTempMark), kTempMark) != 0) return std::nullopt;
    n.temporary = true;
  }
  const char* p = name.data() + 1;
  const char* end = name.data() + dot;
  auto a = std::from_chars(p, end, n.tag.character_id);
  if (a.ec != std::errc() || end - a.ptr < 3 || a.ptr[0] != '-' || a.ptr[1] != 's') return std::nullopt;
  auto b = std::from_chars(a.ptr + 2, end, n.tag.scene_id);
  if (b.ec != std::errc() || b.ptr != end) return std::nullopt;
  return n;
}

// A removal that fails is ignored: the caller goes on without the snapshot either way.
void discard(const fs::path& path, const std::string& why) {
  log::core().warn("conversation snapshot {} ignored and removed: {}", path.string(), why);
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

bool Scope::covers(const ConversationTag& tag) const {
  switch (kind_) {
    case Kind::Scene: return tag.scene_id == id_;
    case Kind::Character: return tag.character_id == id_;
    case Kind::All: return true;
  }
  return false;
}

fs::path Store::path(const ConversationTag& tag) const {
  return dir_ / fmt::format("c{}-s{}{}", tag.character_id, tag.scene_id, kSuffix);
}

// The file is built under a temporary name and renamed last, so a reader finds the previous
// snapshot or the whole new one, and a failure part way leaves the old one in place.
Result<void> Store::save(const ConversationTag& tag, const quantized_llm::Session& s) const {
  const fs::path final_path = path(tag);
  // The process id keeps two processes saving the same conversation out of each other's temporary
  // file.
  const fs::path temp = final_path.string() + ".tmp." + std::to_string(::getpid());
  auto fail = [&](Error e) -> Result<void> {
    std::error_code ec;
    fs::remove(temp, ec);
    return std::move(e).context(fmt::format("writing conversation snapshot {}", final_path.string()));
  };
  const uint64_t positions = s.positions();
  std::string head(kMagic, sizeof kMagic);
  put(head, kVersion);
  put(head, static_cast<uint32_t>(key_.size()));
  head += key_;
  put(head, tag.character_id);
  put(head, tag.scene_id);
  put(head, static_cast<uint32_t>(s.layer_count()));
  put(head, static_cast<uint32_t>(s.kv_heads()));
  put(head, static_cast<uint32_t>(s.head_dim()));
  put(head, kHalf);
  put(head, positions);
  head.append(reinterpret_cast<const char*>(s.tokens().data()), positions * sizeof(uint32_t));

  Fd f{::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
  if (f.fd < 0) return fail(Error(std::strerror(errno)));
  Checksum sum;
  // All bytes but the digest go through here, so the checksum covers just what restore feeds to
  // its own.
  auto emit = [&](const void* p, size_t n) -> Result<void> {
    sum.update(p, n);
    return write_full(f.fd, p, n);
  };
  if (auto r = emit(head.data(), head.size()); !r) return fail(std::move(r).error());
  for (size_t l = 0; l < s.layer_count(); ++l)
    for (size_t h = 0; h < s.kv_heads(); ++h)
      for (const uint16_t* rows : {s.keys(l, h), s.values(l, h)})
        if (auto r = emit(rows, block_bytes(s, positions)); !r) return fail(std::move(r).error());
  const uint64_t digest = sum.digest();
  if (auto r = write_full(f.fd, &digest, sizeof digest); !r) return fail(std::move(r).error());
  // Closed by hand, because a late write error can show up only here; the -1 takes the descriptor
  // away from the wrapper first, so it is not closed twice.
  const int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) return fail(Error(std::strerror(errno)));
  std::error_code ec;
  fs::rename(temp, final_path, ec);
  if (ec) return fail(Error(ec.message()));
  // The parent directory holds the snapshots of all models, and the total size limit spans them;
  // the file just written is exempt from removal.
  trim(dir_.parent_path(), final_path);
  return {};
}

// Returns how many leading tokens of the prompt the session now holds, 0 when nothing was
// restored. The session stays untouched until the header, size and tokens have passed.
size_t Store::restore(const ConversationTag& tag, std::span<const uint32_t> prompt,
                      quantized_llm::Session& s) const {
  const fs::path file = path(tag);
  // Without O_NONBLOCK, opening a FIFO under this name would wait for a writer; the fstat below
  // then turns it away.
  Fd f{::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) {
    if (errno != ENOENT) discard(file, std::strerror(errno));
    return 0;
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    discard(file, "not a regular file");
    return 0;
  }
  Checksum sum;
  auto read = [&](void* buf, size_t n) {
    if (!read_full(f.fd, buf, n)) return false;
    sum.update(buf, n);
    return true;
  };

  unsigned char fixed[16];
  if (!read(fixed, sizeof fixed) || std::memcmp(fixed, kMagic, sizeof kMagic) != 0) {
    discard(file, "not a snapshot");
    return 0;
  }
  const unsigned char* p = fixed + sizeof kMagic;
  const auto version = take<uint32_t>(p);
  const auto key_len = take<uint32_t>(p);
  if (version != kVersion || key_len > kMaxKeyBytes) {
    discard(file, fmt::format("format version {}", version));
    return 0;
  }
  std::string key(key_len, '\0');
  // Two 8-byte ids, four 4-byte shape fields and the 8-byte position count: 16 + 16 + 8 = 40.
  unsigned char shape[40];
  if (!read(key.data(), key.size()) || !read(shape, sizeof shape)) {
    discard(file, "cut short");
    return 0;
  }
  p = shape;
  ConversationTag written;
  written.character_id = take<int64_t>(p);
  written.scene_id = take<int64_t>(p);
  // Each take moves p on, and the declarators run left to right, so their order must stay that of
  // the file.
  const auto layers = take<uint32_t>(p), heads = take<uint32_t>(p), width = take<uint32_t>(p), type = take<uint32_t>(p);
  const auto positions = take<uint64_t>(p);
  if (key != key_ || written != tag) {
    discard(file, "written for another model or conversation");
    return 0;
  }
  if (layers != s.layer_count() || heads != s.kv_heads() || width != s.head_dim() || type != kHalf) {
    discard(file, fmt::format("a cache of {} layers × {} heads × {} (type {}), the model has {} × {} × {}", layers,
                              heads, width, type, s.layer_count(), s.kv_heads(), s.head_dim()));
    return 0;
  }
  const uint64_t blocks = uint64_t{layers} * heads * 2;
  // The position limit is tested first, which bounds the allocation below. The size must then
  // match exactly: a 5-byte key, 1 layer, 1 head, width 4 and 10 positions give 16 + 5 + 40 + 40 +
  // 2 × 80 + 8 = 269 bytes.
  if (positions == 0 || positions > static_cast<uint64_t>(quantized_llm::kRopePositions) ||
      static_cast<uint64_t>(st.st_size) != sizeof fixed + key_len + sizeof shape + positions * sizeof(uint32_t) +
                                               blocks * block_bytes(s, positions) + sizeof(uint64_t)) {
    discard(file, fmt::format("{} bytes do not hold {} positions", st.st_size, positions));
    return 0;
  }
  std::vector<uint32_t> tokens(positions);
  if (!read(tokens.data(), tokens.size() * sizeof(uint32_t))) {
    discard(file, "cut short");
    return 0;
  }
  // Stored tokens 5 6 7 8 against a prompt 5 6 9 give 2.
  const size_t common = static_cast<size_t>(
      std::mismatch(tokens.begin(), tokens.end(), prompt.begin(), prompt.end()).first - tokens.begin());
  // A snapshot that merely shares no start with this prompt is not an error, so the file stays.
  if (common == 0) return 0;

  // The rows go straight into the session; they count only once the
  // checksum over the whole file holds.
  s.truncate(0);
  s.reserve(positions);
  for (size_t l = 0; l < layers; ++l)
    for (size_t h = 0; h < heads; ++h)
      for (uint16_t* rows : {s.keys(l, h), s.values(l, h)})
        if (!read(rows, block_bytes(s, positions))) {
          discard(file, "cut short");
          return 0;
        }
  const uint64_t want = sum.digest();
  uint64_t digest = 0;
  if (!read_full(f.fd, &digest, sizeof digest) || digest != want) {
    discard(file, "checksum mismatch");
    return 0;
  }
  tokens.resize(common);
  s.set_tokens(std::move(tokens));
  std::error_code ec;
  fs::last_write_time(file, fs::file_time_type::clock::now(), ec);  // recently used
  return common;
}

void trim(const fs::path& root, const fs::path& keep) {
  struct File {
    fs::path path;
    std::string model;
    uint64_t bytes;
    fs::file_time_type used;
  };
  std::vector<File> files;
  const auto now = fs::file_time_type::clock::now();
  std::error_code ec;
  for (const auto& model : fs::directory_iterator(root, ec)) {
    if (!model.is_directory(ec)) continue;
    for (const auto& e : fs::directory_iterator(model.path(), ec)) {
      const auto named = parse_name(e.path().filename().string());
      if (!named || !e.is_regular_file(ec)) continue;
      const auto used = e.last_write_time(ec);
      if (ec) continue;
      if (named->temporary) {
        // A younger one may still be in the middle of a save by another process.
        if (now - used > std::chrono::hours(1)) fs::remove(e.path(), ec);
        continue;
      }
      files.push_back({e.path(), model.path().filename().string(), e.file_size(ec), used});
    }
  }
  // The one to keep first, then the most recently used.
  std::sort(files.begin(), files.end(), [&](const File& a, const File& b) {
    if ((a.path == keep) != (b.path == keep)) return a.path == keep;
    return a.used > b.used;
  });
  std::map<std::string, size_t> per_model;
  uint64_t total = 0;
  for (const auto& f : files) {
    // The file to keep is never removed but counts towards both limits. A file too big for the
    // remaining room is skipped without ending the walk, so an older, smaller one can still fit.
    if (f.path != keep && (per_model[f.model] >= kMaxPerModel || total + f.bytes > kMaxTotalBytes)) {
      fs::remove(f.path, ec);
      continue;
    }
    ++per_model[f.model];
    total += f.bytes;
  }
}

// Unlike trim, this reports failures, so the caller learns when data it asked to delete is still
// there. A missing root means there is nothing to delete.
Result<void> remove(const fs::path& root, const Scope& scope) {
  std::error_code ec;
  fs::directory_iterator models(root, ec);
  if (ec == std::errc::no_such_file_or_directory) return {};
  if (ec) return Error(ec.message()).context(fmt::format("listing conversation snapshots in {}", root.string()));
  for (const auto& model : models) {
    std::error_code dir_ec;
    if (!model.is_directory(dir_ec)) continue;
    for (const auto& e : fs::directory_iterator(model.path(), dir_ec)) {
      const auto named = parse_name(e.path().filename().string());
      // Temporary files are removed too, whatever their age, as they hold the same conversation.
      if (!named || !scope.covers(named->tag)) continue;
      std::error_code rm;
      fs::remove(e.path(), rm);
      if (rm) return Error(rm.message()).context(fmt::format("removing conversation snapshot {}", e.path().string()));
    }
    // A directory that could not be opened gives an empty loop, so its error shows only here.
    if (dir_ec)
      return Error(dir_ec.message()).context(fmt::format("listing conversation snapshots in {}", model.path().string()));
  }
  return {};
}

}  // namespace fw::kv_snapshot
