/*
 * Opens a GGUF or safetensors file behind one interface and hands out tensors by name once shape
 * and dtype have been checked. WeightFile holds the parsed reader and a sorted list of names.
 * Weights puts a prefix before each name, so a layer can ask for short names within its own part
 * of the model, and its errors show the full name.
 */
#include "models/weights.h"

#include <algorithm>
#include <cstring>
#include <variant>

#include "tensor/gguf.h"
#include "tensor/safetensors.h"

namespace models {

struct WeightFile::Impl {
  std::variant<tensor::SafetensorsFile, tensor::GgufFile> file;
  std::vector<std::string> names;  // sorted
};

Result<std::shared_ptr<const WeightFile>> WeightFile::open(const std::filesystem::path& path) {
  // One mapping serves the format check and the reader; mapping refuses a
  // FIFO or device before anything can block on it.
  auto bytes = TRY(tensor::Storage::map_file(path));
  auto impl = std::make_shared<Impl>();
  // A file without these four leading bytes is read as safetensors. The size test keeps memcmp
  // within very short files.
  if (bytes->size() >= 4 && std::memcmp(bytes->data(), "GGUF", 4) == 0) {
    auto f = tensor::GgufFile::parse(std::move(bytes));
    if (!f) return std::move(f).error().context(fmt::format("reading GGUF {}", path.string()));
    for (const auto& t : f->tensors()) impl->names.push_back(t.name);
    impl->file = std::move(*f);
  } else {
    auto f = tensor::SafetensorsFile::parse(std::move(bytes));
    if (!f) return std::move(f).error().context(fmt::format("reading safetensors {}", path.string()));
    impl->names = f->names();
    impl->file = std::move(*f);
  }
  // count_numbered finds names by binary search, which gives wrong counts on an unsorted list.
  std::sort(impl->names.begin(), impl->names.end());
  auto wf = std::make_shared<WeightFile>();
  wf->path_ = path;
  wf->impl_ = std::move(impl);
  return std::shared_ptr<const WeightFile>(std::move(wf));
}

bool WeightFile::contains(std::string_view name) const { return shape_of(name).has_value(); }

std::optional<Shape> WeightFile::shape_of(std::string_view name) const {
  if (const auto* st = std::get_if<tensor::SafetensorsFile>(&impl_->file)) {
    const auto* ti = st->find(name);
    return ti ? std::optional<Shape>(ti->shape) : std::nullopt;
  }
  const auto* ti = std::get<tensor::GgufFile>(impl_->file).find_tensor(name);
  return ti ? std::optional<Shape>(ti->shape) : std::nullopt;
}

const std::vector<std::string>& WeightFile::names() const { return impl_->names; }

Result<Tensor> WeightFile::raw(std::string_view name) const {
  auto t = std::visit([&](const auto& f) { return f.tensor(name); }, impl_->file);
  if (!t) return std::move(t).error().context(fmt::format("{}: tensor `{}`", path_.filename().string(), name));
  return t;
}

base::Error Weights::error(std::string_view name, std::string_view what) const {
  return base::Error(fmt::format("{}: tensor `{}{}` {}", file_->path().string(), prefix_, name, what));
}

Result<Shape> Weights::shape_of(std::string_view name) const {
  auto s = file_->shape_of(prefix_ + std::string(name));
  if (!s) return error(name, "is missing");
  return *s;
}

Result<Tensor> Weights::get(std::string_view name, const Shape& want, Quantized q) const {
  const std::string full = prefix_ + std::string(name);
  const auto stored = file_->shape_of(full);
  if (!stored) return error(name, "is missing");
  // Trailing 1s beyond the wanted rank are allowed (1×1 kernels as matrices).
  bool fits = stored->size() >= want.size();
  for (size_t i = 0; fits && i < stored->size(); ++i) {
    if (i < want.size()) fits = want[i] < 0 || (*stored)[i] == want[i];
    else fits = (*stored)[i] == 1;
  }
  if (!fits) {
    Shape shown = want;
    std::string text = "[";
    for (size_t i = 0; i < shown.size(); ++i) text += (i ? ", " : "") + (shown[i] < 0 ? std::string("*") : std::to_string(shown[i]));
    return error(name, fmt::format("has shape {}, expected {}", tensor::shape_str(*stored), text + "]"));
  }
  Tensor t = TRY(file_->raw(full));
  const DType dt = t.dtype();
  // Quantized data passes only if the caller allows it and wants a matrix. Other types, such as
  // integers, are refused.
  const bool ok = dt == DType::F32 || dt == DType::F16 || dt == DType::BF16 ||
                  (q == Quantized::Allowed && tensor::is_quantized(dt) && want.size() == 2);
  if (!ok) return error(name, fmt::format("has dtype {}, which this layer cannot use", tensor::name(dt)));
  // The dimensions cut off here were checked to be 1, so the element count stays the same.
  if (stored->size() != want.size()) {
    Shape s(stored->begin(), stored->begin() + static_cast<long>(want.size()));
    t = TRY(t.reshape(s));
  }
  return t;
}

// The first name present decides: if its shape or dtype is wrong, that error is returned and later
// names are not tried. names must have at least one entry.
Result<Tensor> Weights::get_any(std::initializer_list<std::string_view> names, const Shape& shape, Quantized q) const {
  for (std::string_view n : names)
    if (contains(n)) return get(n, shape, q);
  return error(*names.begin(), "is missing");
}

// Counts upwards from 0 and stops at the first gap, so blocks 0, 1 and 3 count as 2.
int64_t count_numbered(const Weights& w, std::string_view stem) {
  const std::vector<std::string>& names = w.file().names();
  int64_t n = 0;
  for (;; ++n) {
    // The closing dot keeps block 1 from matching names of block 10. lower_bound finds the first
    // name not below p, which begins with p if there is such a name at all.
    const std::string p = w.prefix() + std::string(stem) + std::to_string(n) + ".";
    auto it = std::lower_bound(names.begin(), names.end(), p);
    if (it == names.end() || it->compare(0, p.size(), p) != 0) return n;
  }
}

}  // namespace models
