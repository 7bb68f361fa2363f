// Prepared weight layouts: the interleaved copies of a chat model's matrices
// (the layout the decode kernels read) written once to a file under the
// cache directory and memory-mapped by later loads. Building the copies
// rewrites every weight byte (seconds on an 8B model); mapping a file that
// is in the page cache takes a fraction of a second, which matters because
// the model is unloaded before every picture.
//
//   auto identity = TRY(prepared_layout::source_identity(key, gguf_path, header_bytes));
//   auto model = TRY(ModelWeights::from_gguf(file, file, Device::Cpu,
//                                            prepared_layout::interleaver(layout_path, identity)));
//
// File: "FWLAYOUT", u32 version, u32 identity length, identity bytes, u64
// matrix count, per matrix {u32 type, u32 0, i64 rows, i64 columns, u64
// offset, u64 bytes}; then each matrix's copy at its offset (page-aligned),
// the file ending with the last. Written under a temporary name, flushed to
// disk and renamed. A load expects exactly that header (the magic, version,
// identity: model key, the source file's size, modification time and header
// checksum; every matrix's type, shape, size and place as this machine's
// kernels lay it out) and that length; a file that differs is removed
// (WARN) and written anew. A matrix the kernels of this machine do not
// interleave has no copy (0 bytes).
//
// At most kMaxFiles files and kMaxTotalBytes in all; the least recently used
// go first (a file's time is its last write or use).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/error.h"
#include "core/quantized_llm.h"

namespace fw::prepared_layout {

inline constexpr size_t kMaxFiles = 3;
inline constexpr uint64_t kMaxTotalBytes = uint64_t{16} << 30;

// What a layout was made from: the model's storage key and the source
// file's size, modification time and a checksum of its first
// `header_bytes` bytes (the GGUF header: metadata and tensor table).
Result<std::string> source_identity(const std::string& model_key, const std::filesystem::path& source,
                                    uint64_t header_bytes);

// Gives the matrices their interleaved copies from `file` when it holds
// them for `identity`; otherwise builds them into a new `file` and maps
// that. When the file cannot be written the copies are built in memory
// (WARN): loading never fails for the cache's sake.
void attach(const std::filesystem::path& file, const std::string& identity,
            std::span<quantized_llm::QMatMul* const> matrices);

inline quantized_llm::Interleaver interleaver(std::filesystem::path file, std::string identity) {
  return [file = std::move(file), identity = std::move(identity)](std::span<quantized_llm::QMatMul* const> m) {
    attach(file, identity, m);
  };
}

// Keeps the bounds in `dir`, removing the least recently used first; `keep`
// is never removed. Temporary files older than an hour (a write that died)
// go too.
void trim(const std::filesystem::path& dir, const std::filesystem::path& keep = {});

}  // namespace fw::prepared_layout
