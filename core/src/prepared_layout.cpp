#include "core/prepared_layout.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "cache_file.h"
#include "core/log.h"
#include "tensor/ops.h"

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif

namespace fw::prepared_layout {
namespace {

namespace fs = std::filesystem;
using namespace cache_file;
using quantized_llm::QMatMul;

constexpr char kMagic[8] = {'F', 'W', 'L', 'A', 'Y', 'O', 'U', 'T'};
constexpr uint32_t kVersion = 1;
constexpr size_t kMaxIdentityBytes = 4096;
constexpr uint64_t kAlign = 4096;
constexpr const char* kSuffix = ".layout";
constexpr const char* kTempMark = ".layout.tmp.";
// Bytes interleaved per write while building a file.
constexpr size_t kWriteChunk = size_t{8} << 20;

struct Entry {
  uint32_t dtype = 0;
  uint32_t zero = 0;
  int64_t rows = 0, cols = 0;
  uint64_t offset = 0, bytes = 0;
};
static_assert(sizeof(Entry) == 40);

uint64_t align_up(uint64_t x) { return (x + kAlign - 1) / kAlign * kAlign; }

// What a file holds for these matrices on this machine: its whole header,
// every matrix's place, and its length. Offsets follow from the header's
// size, so a valid file starts with exactly these header bytes.
struct Plan {
  std::string header;
  std::vector<Entry> entries;
  uint64_t file_bytes = 0;
  bool empty() const { return file_bytes == header.size(); }
};

Plan plan(const std::string& identity, std::span<QMatMul* const> matrices) {
  Plan p;
  p.header.assign(kMagic, sizeof kMagic);
  put(p.header, kVersion);
  put(p.header, static_cast<uint32_t>(identity.size()));
  p.header += identity;
  put(p.header, static_cast<uint64_t>(matrices.size()));
  uint64_t at = align_up(p.header.size() + matrices.size() * sizeof(Entry));
  p.file_bytes = p.header.size() + matrices.size() * sizeof(Entry);
  for (const QMatMul* m : matrices) {
    const tensor::WeightRef w = m->weight();
    Entry e{static_cast<uint32_t>(w.dtype), 0, w.rows, w.cols, 0, 0};
    e.bytes = tensor::interleaved_group_bytes(w) * static_cast<uint64_t>(tensor::interleaved_groups(w));
    if (e.bytes > 0) {
      e.offset = at;
      p.file_bytes = at + e.bytes;
      at = align_up(at + e.bytes);
    }
    p.entries.push_back(e);
  }
  p.header.append(reinterpret_cast<const char*>(p.entries.data()), p.entries.size() * sizeof(Entry));
  return p;
}

void discard(const fs::path& file, const std::string& why) {
  log::core().warn("prepared weight layout {} ignored and removed: {}", file.string(), why);
  std::error_code ec;
  fs::remove(file, ec);
}

// Why a file's first bytes differ from the plan's header.
std::string mismatch(const std::string& want, const std::byte* have, size_t have_bytes) {
  const size_t fixed = sizeof kMagic + 2 * sizeof(uint32_t);
  if (have_bytes < sizeof kMagic || std::memcmp(have, kMagic, sizeof kMagic) != 0) return "not a prepared layout";
  if (have_bytes < fixed) return "cut short";
  uint32_t version = 0, id_len = 0;
  std::memcpy(&version, have + sizeof kMagic, 4);
  std::memcpy(&id_len, have + sizeof kMagic + 4, 4);
  if (version != kVersion) return fmt::format("format version {}", version);
  if (have_bytes < fixed + id_len) return "cut short";
  uint32_t want_len = 0;
  std::memcpy(&want_len, want.data() + sizeof kMagic + 4, 4);
  if (id_len != want_len || std::memcmp(have + fixed, want.data() + fixed, id_len) != 0)
    return "made from another model file";
  if (have_bytes < want.size()) return "cut short";
  return "made for other matrices or kernels";
}

// The file's mapping when it holds the plan; otherwise
// null, and the file removed (a missing file is only absent).
std::shared_ptr<tensor::Storage> open_valid(const fs::path& file, const Plan& p) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return nullptr;
  auto map = tensor::Storage::map_file(file);
  if (!map) {
    discard(file, map.error().full());
    return nullptr;
  }
  const auto& s = *map;
  if (s->size() < p.header.size() || std::memcmp(s->data(), p.header.data(), p.header.size()) != 0) {
    discard(file, mismatch(p.header, s->data(), s->size()));
    return nullptr;
  }
  if (s->size() != p.file_bytes) {
    discard(file, fmt::format("{} bytes, its matrices need {}", s->size(), p.file_bytes));
    return nullptr;
  }
  fs::last_write_time(file, fs::file_time_type::clock::now(), ec);  // recently used
  return std::move(map).value();
}

// Hands the copies to the matrices (which give their original pages back),
// then reads the copies in, as the weights are on every load, rather than
// at the first token.
void use(const std::shared_ptr<tensor::Storage>& map, const Plan& p, std::span<QMatMul* const> matrices) {
  for (size_t i = 0; i < matrices.size(); ++i) {
    const Entry& e = p.entries[i];
    if (e.bytes == 0) continue;
    auto copy = std::make_shared<tensor::InterleavedWeight>();
    copy->bytes = tensor::Storage::slice(map, e.offset, e.bytes);
    copy->size = e.bytes;
    matrices[i]->use_interleaved(std::move(copy));
  }
  const uint64_t begin = align_up(p.header.size());
  std::byte* data = map->data() + begin;
  const size_t n = map->size() - begin;
  if (n > 0 && ::madvise(data, n, MADV_POPULATE_READ) != 0) {
    const auto* v = reinterpret_cast<const volatile unsigned char*>(data);
    for (size_t i = 0; i < n; i += kAlign) (void)v[i];
  }
}

Result<void> write(const fs::path& file, const Plan& p, std::span<QMatMul* const> matrices) {
  static std::atomic<uint64_t> writes{0};  // two loads of one process never share a name
  const fs::path temp = fmt::format("{}{}{}-{}", file.string(), kTempMark, ::getpid(), writes++);
  auto fail = [&](Error e) -> Result<void> {
    std::error_code ec;
    fs::remove(temp, ec);
    return e;
  };
  Fd f{::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
  if (f.fd < 0) return fail(Error(std::strerror(errno)));
  if (auto r = pwrite_full(f.fd, p.header.data(), p.header.size(), 0); !r) return fail(std::move(r).error());
  std::unique_ptr<std::byte[]> buf;
  size_t buf_bytes = 0;
  for (size_t i = 0; i < matrices.size(); ++i) {
    const Entry& e = p.entries[i];
    if (e.bytes == 0) continue;
    const tensor::WeightRef w = matrices[i]->weight();
    const size_t group = tensor::interleaved_group_bytes(w);
    const int64_t groups = tensor::interleaved_groups(w);
    const int64_t step = std::max<int64_t>(1, static_cast<int64_t>(kWriteChunk / group));
    if (buf_bytes < static_cast<size_t>(step) * group) {
      buf_bytes = static_cast<size_t>(step) * group;
      buf.reset(new std::byte[buf_bytes]);
    }
    for (int64_t g = 0; g < groups; g += step) {
      const int64_t n = std::min(step, groups - g);
      tensor::interleave_row_groups(w, g, g + n, buf.get());
      if (auto r = pwrite_full(f.fd, buf.get(), static_cast<size_t>(n) * group, e.offset + static_cast<uint64_t>(g) * group);
          !r)
        return fail(std::move(r).error());
    }
  }
  // On disk before it gets its name: a crash must not leave a named file
  // whose matrices were never written.
  if (::fdatasync(f.fd) != 0) return fail(Error(std::strerror(errno)));
  // The written pages sit in the page cache in pieces as small as the
  // writes; read back by readahead they come in huge pages, which the
  // mapping then maps whole: decoding, which streams every weight per
  // token, loses speed to TLB misses on small pages.
  (void)::posix_fadvise(f.fd, 0, 0, POSIX_FADV_DONTNEED);
  const int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) return fail(Error(std::strerror(errno)));
  std::error_code ec;
  fs::rename(temp, file, ec);
  if (ec) return fail(Error(ec.message()));
  return {};
}

void in_memory(std::span<QMatMul* const> matrices) {
  for (auto* m : matrices) m->interleave();
}

}  // namespace

Result<std::string> source_identity(const std::string& model_key, const fs::path& source, uint64_t header_bytes) {
  auto context = [&] { return fmt::format("identifying model file {}", source.string()); };
  Fd f{::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  struct stat st {};
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0) return Error(std::strerror(errno)).context(context());
  std::vector<unsigned char> head(static_cast<size_t>(std::min<uint64_t>(header_bytes, st.st_size)));
  if (!read_full(f.fd, head.data(), head.size())) return Error("cut short").context(context());
  Checksum sum;
  sum.update(head.data(), head.size());
  std::string id = fmt::format("{}\n{}\n{}.{:09}\n{:016x}", model_key, st.st_size, st.st_mtim.tv_sec,
                               st.st_mtim.tv_nsec, sum.digest());
  if (id.size() > kMaxIdentityBytes) return Error("model key too long").context(context());
  return id;
}

void attach(const fs::path& file, const std::string& identity, std::span<QMatMul* const> matrices) {
  const Plan p = plan(identity, matrices);
  if (p.empty()) return;  // nothing is interleaved on this machine
  if (auto map = open_valid(file, p)) return use(map, p, matrices);
  if (auto r = write(file, p, matrices); !r) {
    log::core().warn("prepared weight layout {} not written, the weights are laid out in memory: {:#}",
                     file.string(), r.error());
    return in_memory(matrices);
  }
  trim(file.parent_path(), file);
  if (auto map = open_valid(file, p)) return use(map, p, matrices);
  in_memory(matrices);
}

void trim(const fs::path& dir, const fs::path& keep) {
  struct File {
    fs::path path;
    uint64_t bytes;
    fs::file_time_type used;
  };
  std::vector<File> files;
  const auto now = fs::file_time_type::clock::now();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file(ec)) continue;
    const auto used = e.last_write_time(ec);
    if (ec) continue;
    if (name.find(kTempMark) != std::string::npos) {
      if (now - used > std::chrono::hours(1)) fs::remove(e.path(), ec);
    } else if (name.size() > std::strlen(kSuffix) && name.ends_with(kSuffix)) {
      files.push_back({e.path(), e.file_size(ec), used});
    }
  }
  // The one to keep first, then the most recently used.
  std::sort(files.begin(), files.end(), [&](const File& a, const File& b) {
    if ((a.path == keep) != (b.path == keep)) return a.path == keep;
    return a.used > b.used;
  });
  size_t count = 0;
  uint64_t total = 0;
  for (const auto& f : files) {
    if (f.path != keep && (count >= kMaxFiles || total + f.bytes > kMaxTotalBytes)) {
      fs::remove(f.path, ec);
      continue;
    }
    ++count;
    total += f.bytes;
  }
}

}  // namespace fw::prepared_layout
