// Safetensors files, memory-mapped: an 8-byte header length, a JSON header
// naming each tensor's dtype, shape and byte range, then the raw data.
//
//   auto st = TRY(SafetensorsFile::open(path));
//   for (const auto& name : st.names()) { Tensor t = TRY(st.tensor(name)); ... }
//
// F32, F16, BF16, F64, I64, I32, U32, U8 and F8_E4M3 tensors load as views
// into the mapping; other dtypes are listed but fail to load. The header is
// validated completely (ranges inside the file, sizes matching the shapes,
// no overlaps), so a hostile file gives an error, never an out-of-bounds read.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tensor/tensor.h"

namespace tensor {

struct SafetensorsTensorInfo {
  std::string name;
  std::string dtype_name;      // as written in the file, e.g. "BF16"
  std::optional<DType> dtype;  // nullopt for dtypes this library cannot load
  Shape shape;
  uint64_t begin = 0;  // byte range within the data section
  uint64_t end = 0;
};

class SafetensorsFile {
 public:
  static Result<SafetensorsFile> open(const std::filesystem::path& path);
  static Result<SafetensorsFile> parse(std::shared_ptr<Storage> bytes);

  // Sorted by name (byte-wise).
  const std::vector<SafetensorsTensorInfo>& tensors() const { return tensors_; }
  std::vector<std::string> names() const;
  const SafetensorsTensorInfo* find(std::string_view name) const;
  // The "__metadata__" string map.
  const std::map<std::string, std::string>& metadata() const { return metadata_; }

  // A view into the mapping, in the stored dtype.
  Result<Tensor> tensor(std::string_view name) const;

 private:
  std::vector<SafetensorsTensorInfo> tensors_;
  std::map<std::string, std::string> metadata_;
  uint64_t data_offset_ = 0;
  std::shared_ptr<Storage> storage_;
};

// Writes a safetensors file: tensors (packed, in their dtype, which must be
// one the format names: no block types) in the given order, then renamed into
// place so the file is either whole or absent.
struct SafetensorsEntry {
  std::string name;
  Tensor tensor;
};
Result<void> write_safetensors(const std::filesystem::path& path, const std::vector<SafetensorsEntry>& tensors,
                               const std::map<std::string, std::string>& metadata = {});

}  // namespace tensor
