/*
 * Reads and writes safetensors files: an 8-byte header length, a JSON header, then the raw tensor
 * bytes. Opening maps the file and checks the whole header up front, so later lookups work on a
 * name-sorted table and build tensors over the shared storage from ranges already checked. Writing
 * goes the other way: it lays the tensors end to end, describes them in the header, and puts the
 * result in place by renaming a temporary file.
 */
#include "tensor/safetensors.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tensor {
namespace {

// Headers of real checkpoints are a few MB at most.
constexpr uint64_t kMaxHeader = uint64_t{100} << 20;

// A row without a dtype is a type whose element size is known but which has no tensor type here.
// Such entries still pass parsing and are refused only when tensor() asks for them.
struct StDType {
  std::string_view name;
  std::optional<DType> dtype;
  uint64_t size;
};

// Read in both directions: parse looks up by name, write_safetensors by dtype.
constexpr StDType kDTypes[] = {
    {"F32", DType::F32, 4},         {"F16", DType::F16, 2},   {"BF16", DType::BF16, 2},
    {"F64", DType::F64, 8},         {"I64", DType::I64, 8},   {"I32", DType::I32, 4},
    {"U32", DType::U32, 4},         {"U8", DType::U8, 1},     {"F8_E4M3", DType::F8_E4M3, 1},
    {"BOOL", std::nullopt, 1},      {"I8", std::nullopt, 1},  {"I16", std::nullopt, 2},
    {"U16", std::nullopt, 2},       {"U64", std::nullopt, 8}, {"F8_E5M2", std::nullopt, 1},
};

}  // namespace

Result<SafetensorsFile> SafetensorsFile::open(const std::filesystem::path& path) {
  auto storage = TRY(Storage::map_file(path));
  return parse(std::move(storage)).context(fmt::format("reading safetensors {}", path.string()));
}

Result<SafetensorsFile> SafetensorsFile::parse(std::shared_ptr<Storage> bytes) {
  const uint64_t size = bytes->size();
  if (size < 8) return Error("file too short for a safetensors header");
  uint64_t n;
  std::memcpy(&n, bytes->data(), 8);
  // Subtracting from size cannot wrap after the check above, whereas 8 + n could for a huge n. In
  // a 100-byte file, n may be at most 92.
  if (n > size - 8) return Error(fmt::format("header length {} runs past the end of the {}-byte file", n, size));
  if (n > kMaxHeader) return Error(fmt::format("header length {} is too large", n));
  const char* text = reinterpret_cast<const char*>(bytes->data() + 8);
  // With exceptions off, a syntax error comes back as a discarded value, tested next.
  auto header = nlohmann::json::parse(text, text + n, nullptr, /*allow_exceptions=*/false);
  if (header.is_discarded()) return Error("header is not valid JSON");
  if (!header.is_object()) return Error("header is not a JSON object");

  SafetensorsFile f;
  f.data_offset_ = 8 + n;
  const uint64_t data_size = size - f.data_offset_;
  for (auto it = header.begin(); it != header.end(); ++it) {
    const std::string& key = it.key();
    const auto& v = it.value();
    if (key == "__metadata__") {
      if (!v.is_object()) return Error("__metadata__ is not an object");
      for (auto m = v.begin(); m != v.end(); ++m) {
        if (!m.value().is_string()) return Error(fmt::format("__metadata__ value {} is not a string", m.key()));
        f.metadata_[m.key()] = m.value().get<std::string>();
      }
      continue;
    }
    // Prefixes each failure with the tensor's name.
    auto bad = [&](std::string_view why) { return Error(fmt::format("tensor {}: {}", key, why)); };
    if (!v.is_object()) return bad("entry is not an object");
    auto dt = v.find("dtype");
    auto sh = v.find("shape");
    auto off = v.find("data_offsets");
    if (dt == v.end() || !dt->is_string()) return bad("missing dtype");
    if (sh == v.end() || !sh->is_array()) return bad("missing shape");
    if (off == v.end() || !off->is_array() || off->size() != 2) return bad("data_offsets must be [begin, end]");
    SafetensorsTensorInfo ti;
    ti.name = key;
    ti.dtype_name = dt->get<std::string>();
    const StDType* info = nullptr;
    for (const auto& d : kDTypes)
      if (d.name == ti.dtype_name) info = &d;
    if (!info) return bad(fmt::format("unknown dtype {}", ti.dtype_name));
    ti.dtype = info->dtype;
    if (sh->size() > 8) return bad("too many dimensions");
    // Starting at 1 makes an empty shape a scalar of one element; a zero dimension makes the count
    // 0 and needs an empty byte range.
    int64_t numel = 1;
    for (const auto& d : *sh) {
      if (!d.is_number_unsigned()) return bad("shape entries must be non-negative integers");
      const uint64_t x = d.get<uint64_t>();
      // The limit on x comes first so that the cast to int64_t keeps its value. Holding numel to
      // 2^50 means that multiplying by the largest element size, 8, gives at most 2^53, so the
      // byte count below cannot overflow.
      if (x > (uint64_t{1} << 40) || __builtin_mul_overflow(numel, static_cast<int64_t>(x), &numel) ||
          numel > (int64_t{1} << 50))
        return bad("shape is too large");
      ti.shape.push_back(static_cast<int64_t>(x));
    }
    if (!(*off)[0].is_number_unsigned() || !(*off)[1].is_number_unsigned())
      return bad("data_offsets must be non-negative integers");
    ti.begin = (*off)[0].get<uint64_t>();
    ti.end = (*off)[1].get<uint64_t>();
    // Offsets count from the start of the data section, not of the file. The order test also keeps
    // end - begin from wrapping below.
    if (ti.begin > ti.end || ti.end > data_size)
      return bad(fmt::format("byte range {}..{} lies outside the {}-byte data section", ti.begin, ti.end, data_size));
    // Shape [2, 3] of F32 needs 6 * 4 = 24 bytes, so 8..32 fits and 8..30 is refused.
    if (ti.end - ti.begin != static_cast<uint64_t>(numel) * info->size)
      return bad(fmt::format("byte range of {} bytes does not match shape {} of {}", ti.end - ti.begin,
                             shape_str(ti.shape), ti.dtype_name));
    f.tensors_.push_back(std::move(ti));
  }
  // Holds pointers into tensors_, so this check must finish before the sort by name moves the
  // elements.
  std::vector<const SafetensorsTensorInfo*> by_offset;
  for (const auto& t : f.tensors_) by_offset.push_back(&t);
  std::sort(by_offset.begin(), by_offset.end(), [](auto* a, auto* b) { return a->begin < b->begin; });
  // With ranges ordered by begin, comparing neighbours is enough. 0..8 and 8..16 pass, 0..12 and
  // 8..16 fail, and gaps between ranges are accepted.
  for (size_t i = 1; i < by_offset.size(); ++i)
    if (by_offset[i - 1]->end > by_offset[i]->begin)
      return Error(fmt::format("tensors {} and {} overlap", by_offset[i - 1]->name, by_offset[i]->name));
  // find() does a binary search and relies on this order.
  std::sort(f.tensors_.begin(), f.tensors_.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  f.storage_ = std::move(bytes);
  return f;
}

std::vector<std::string> SafetensorsFile::names() const {
  std::vector<std::string> out;
  out.reserve(tensors_.size());
  for (const auto& t : tensors_) out.push_back(t.name);
  return out;
}

// The result points into tensors_ and is owned by the file object; it is null when no name matches
// exactly.
const SafetensorsTensorInfo* SafetensorsFile::find(std::string_view name) const {
  auto it = std::lower_bound(tensors_.begin(), tensors_.end(), name,
                             [](const SafetensorsTensorInfo& t, std::string_view n) { return t.name < n; });
  return it != tensors_.end() && it->name == name ? &*it : nullptr;
}

Result<Tensor> SafetensorsFile::tensor(std::string_view name) const {
  const SafetensorsTensorInfo* ti = find(name);
  if (!ti) return Error(fmt::format("cannot find tensor {}", name));
  if (!ti->dtype) return Error(fmt::format("tensor {}: unsupported dtype {}", name, ti->dtype_name));
  // begin is relative to the data section, so a header of 120 bytes and a begin of 24 give file
  // offset 128 + 24 = 152.
  return Tensor::from_storage(storage_, static_cast<size_t>(data_offset_ + ti->begin), *ti->dtype, ti->shape)
      .context(fmt::format("tensor {}", name));
}

Result<void> write_safetensors(const std::filesystem::path& path, const std::vector<SafetensorsEntry>& tensors,
                               const std::map<std::string, std::string>& metadata) {
  nlohmann::json header = nlohmann::json::object();
  if (!metadata.empty()) header["__metadata__"] = metadata;
  uint64_t at = 0;
  std::vector<Tensor> packed;
  for (const auto& e : tensors) {
    std::string_view dt;
    // Rows with an empty dtype never compare equal to a real one, so only loadable types can be
    // written.
    for (const auto& d : kDTypes)
      if (d.dtype == e.tensor.dtype()) dt = d.name;
    if (dt.empty() || is_quantized(e.tensor.dtype()))
      return Error(fmt::format("writing {}: tensor {} has dtype {}, which safetensors cannot hold", path.string(), e.name,
                               name(e.tensor.dtype())));
    if (header.contains(e.name)) return Error(fmt::format("writing {}: tensor {} appears twice", path.string(), e.name));
    // The packed tensors are kept until the file is written, because the header with all offsets
    // has to go out first.
    packed.push_back(e.tensor.contiguous());
    const uint64_t n = packed.back().nbytes();
    // Ranges follow each other without gaps: tensors of 24 and 8 bytes get [0, 24] and [24, 32].
    header[e.name] = {{"dtype", dt}, {"shape", e.tensor.shape()}, {"data_offsets", {at, at + n}}};
    at += n;
  }
  // Spaces are added after the JSON, where a parser ignores them, so that the data starts at a
  // multiple of 8. A 61-byte header grows to 64 and the data begins at 72.
  std::string text = header.dump();
  while ((text.size() + 8) % 8 != 0) text += ' ';
  // Writing beside the target and renaming at the end means a failed write does not leave a
  // partial file under the final name.
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return Error(fmt::format("writing {}: {}", path.string(), std::strerror(errno)));
  const uint64_t len = text.size();
  bool ok = std::fwrite(&len, 8, 1, f) == 1 && std::fwrite(text.data(), 1, text.size(), f) == text.size();
  for (const Tensor& t : packed) ok = ok && (t.nbytes() == 0 || std::fwrite(t.raw(), 1, t.nbytes(), f) == t.nbytes());
  // fclose comes first in the expression so that it runs even after a failed write; it can itself
  // fail while flushing buffered data.
  ok = std::fclose(f) == 0 && ok;
  std::error_code ec;
  if (ok) std::filesystem::rename(tmp, path, ec);
  if (!ok || ec) {
    // Reusing ec is harmless, since the failure has already been decided.
    std::filesystem::remove(tmp, ec);
    return Error(fmt::format("writing {}: write failed", path.string()));
  }
  return {};
}

}  // namespace tensor
