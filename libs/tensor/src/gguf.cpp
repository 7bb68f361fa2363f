/*
 * Parses GGUF tensor files into an indexed, queryable form and writes them back out. Parsing goes
 * front to back through one cursor: header, metadata pairs, tensor descriptions, then the start of
 * the aligned data section. The alignment found in the metadata must be known before tensor
 * offsets can be checked, so that order matters. Tensor bytes are not read while parsing; each
 * description is checked against the data section and turned into a Tensor on request. Writing
 * mirrors the layout but computes all tensor offsets first, because they precede the data.
 * Failures travel back as Result errors that gain context on the way up.
 */
#include "tensor/gguf.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tensor {
namespace {

constexpr uint32_t kMagic = 0x46554747;  // "GGUF" read as little-endian u32
constexpr int kMaxDims = 8;
constexpr int kMaxNesting = 16;

// Indexed by the numeric value of GgufValueType, so the order must match the enum. An index has to
// pass the t <= 12 check first.
constexpr std::string_view kTypeNames[] = {"u8",  "i8",     "u16",   "i16", "u32", "i32", "f32",
                                           "bool", "string", "array", "u64", "i64", "f64"};

// Bounds-checked little-endian cursor over the file bytes.
struct Reader {
  const std::byte* data;
  uint64_t size;
  uint64_t pos = 0;

  // Relies on pos never passing size; otherwise the unsigned subtraction would wrap to a huge
  // value.
  uint64_t left() const { return size - pos; }

  Result<void> need(uint64_t n, std::string_view what) const {
    // Compares against the remaining bytes instead of computing pos + n, which could wrap for a
    // huge n taken from the file.
    if (n > left())
      return Error(fmt::format("file truncated: {} needs {} bytes at offset {}, {} left", what, n, pos, left()));
    return base::ok();
  }
  template <class T>
  Result<T> read(std::string_view what) {
    TRY(need(sizeof(T), what));
    T v;
    // memcpy is used because pos need not be aligned for T; strings of odd length shift everything
    // after them.
    std::memcpy(&v, data + pos, sizeof(T));
    pos += sizeof(T);
    return v;
  }
  Result<std::string> string(std::string_view what) {
    const uint64_t n = TRY(read<uint64_t>(what));
    // The length comes from the file, so it is checked before the string is allocated. On failure
    // pos stays just after the length field.
    TRY(need(n, what));
    std::string s(reinterpret_cast<const char*>(data + pos), static_cast<size_t>(n));
    pos += n;
    return s;
  }
};

// Smallest encoded size of one value of a type; bounds array counts before allocating.
uint64_t min_size(GgufValueType t) {
  switch (t) {
    case GgufValueType::U8:
    case GgufValueType::I8:
    case GgufValueType::BOOL: return 1;
    case GgufValueType::U16:
    case GgufValueType::I16: return 2;
    case GgufValueType::U32:
    case GgufValueType::I32:
    case GgufValueType::F32: return 4;
    case GgufValueType::STRING:
    case GgufValueType::U64:
    case GgufValueType::I64:
    case GgufValueType::F64: return 8;
    case GgufValueType::ARRAY: return 12;
  }
  // Reached for values outside the enum; a nonzero result keeps the caller's division valid.
  return 1;
}

bool valid_type(uint32_t t) { return t <= 12; }

// Reads the payload of one value whose type tag the caller has already consumed. Arrays recurse
// for their elements, which carry no tags of their own. The cursor is left just past the value.
Result<GgufValue> read_value(Reader& r, GgufValueType t, int depth) {
  switch (t) {
    case GgufValueType::U8: return GgufValue(TRY(r.read<uint8_t>("u8 value")));
    case GgufValueType::I8: return GgufValue(TRY(r.read<int8_t>("i8 value")));
    case GgufValueType::U16: return GgufValue(TRY(r.read<uint16_t>("u16 value")));
    case GgufValueType::I16: return GgufValue(TRY(r.read<int16_t>("i16 value")));
    case GgufValueType::U32: return GgufValue(TRY(r.read<uint32_t>("u32 value")));
    case GgufValueType::I32: return GgufValue(TRY(r.read<int32_t>("i32 value")));
    case GgufValueType::F32: return GgufValue(TRY(r.read<float>("f32 value")));
    case GgufValueType::U64: return GgufValue(TRY(r.read<uint64_t>("u64 value")));
    case GgufValueType::I64: return GgufValue(TRY(r.read<int64_t>("i64 value")));
    case GgufValueType::F64: return GgufValue(TRY(r.read<double>("f64 value")));
    case GgufValueType::BOOL: {
      const uint8_t b = TRY(r.read<uint8_t>("bool value"));
      // The byte has already been consumed, so pos - 1 is its offset.
      if (b > 1) return Error(fmt::format("invalid bool value {} at offset {}", b, r.pos - 1));
      return GgufValue(b == 1);
    }
    case GgufValueType::STRING: return GgufValue(TRY(r.string("string value")));
    case GgufValueType::ARRAY: {
      // Bounds the recursion so that a file cannot exhaust the stack. Top-level values have depth
      // 0, so 16 levels of arrays are accepted and a 17th is refused.
      if (depth >= kMaxNesting) return Error("metadata arrays nested too deeply");
      const uint32_t et = TRY(r.read<uint32_t>("array type"));
      // Must come before the cast and before et is used as an index into kTypeNames below.
      if (!valid_type(et)) return Error(fmt::format("unknown metadata array element type {}", et));
      const uint64_t n = TRY(r.read<uint64_t>("array length"));
      const auto etype = static_cast<GgufValueType>(et);
      // Dividing avoids the overflow that n * min_size could cause. With 100 bytes left, an f32
      // array may claim at most 25 elements; a larger count fails here, before reserve.
      if (n > r.left() / min_size(etype))
        return Error(fmt::format("array of {} {} values does not fit in the {} bytes left", n,
                                 kTypeNames[et], r.left()));
      GgufArray arr;
      arr.type = etype;
      arr.values.reserve(static_cast<size_t>(n));
      for (uint64_t i = 0; i < n; ++i) arr.values.push_back(TRY(read_value(r, etype, depth + 1)));
      return GgufValue(std::move(arr));
    }
  }
  return Error("unknown metadata value type");
}

template <class T>
Result<T> strict(const GgufValue& v, GgufValueType want) {
  if (const T* p = v.get_if<T>()) return *p;
  return Error(fmt::format("expected a {} value, found {}", name(want), name(v.type())));
}

}  // namespace

std::string_view name(GgufValueType t) {
  // Values outside the enum can reach this through a cast, so the index is checked before the
  // table lookup.
  const auto i = static_cast<uint32_t>(t);
  return i <= 12 ? kTypeNames[i] : "unknown";
}

// Comparing the type as well keeps two empty arrays of different element types unequal.
bool GgufArray::operator==(const GgufArray& o) const { return type == o.type && values == o.values; }

Result<uint32_t> GgufValue::to_u32() const { return strict<uint32_t>(*this, GgufValueType::U32); }
Result<int32_t> GgufValue::to_i32() const { return strict<int32_t>(*this, GgufValueType::I32); }
Result<uint64_t> GgufValue::to_u64() const { return strict<uint64_t>(*this, GgufValueType::U64); }
Result<float> GgufValue::to_f32() const { return strict<float>(*this, GgufValueType::F32); }
Result<bool> GgufValue::to_bool() const { return strict<bool>(*this, GgufValueType::BOOL); }
Result<std::string> GgufValue::to_string() const { return strict<std::string>(*this, GgufValueType::STRING); }

Result<GgufFile> GgufFile::open(const std::filesystem::path& path) {
  auto storage = TRY(Storage::map_file(path));
  return parse(std::move(storage)).context(fmt::format("reading GGUF {}", path.string()));
}

Result<GgufFile> GgufFile::parse(std::shared_ptr<Storage> bytes) {
  GgufFile f;
  // The cursor borrows the raw pointer; bytes keeps the memory alive until it is handed to the
  // result at the end.
  Reader r{bytes->data(), bytes->size()};
  const uint32_t magic = TRY(r.read<uint32_t>("magic"));
  if (magic != kMagic) return Error("not a GGUF file (bad magic)");
  f.version_ = TRY(r.read<uint32_t>("version"));
  if (f.version_ != 2 && f.version_ != 3)
    return Error(fmt::format("unsupported GGUF version {} (2 and 3 are supported)", f.version_));
  const uint64_t n_tensors = TRY(r.read<uint64_t>("tensor count"));
  const uint64_t n_kv = TRY(r.read<uint64_t>("metadata count"));
  // A key/value pair takes at least 8 + 4 + 1 bytes, a tensor info at least 8 + 4 + 4 + 8.
  if (n_kv > r.left() / 13) return Error(fmt::format("metadata count {} does not fit in the file", n_kv));
  if (n_tensors > r.left() / 24) return Error(fmt::format("tensor count {} does not fit in the file", n_tensors));

  f.metadata_.reserve(static_cast<size_t>(n_kv));
  for (uint64_t i = 0; i < n_kv; ++i) {
    std::string key = TRY(r.string("metadata key"));
    const uint32_t t = TRY(r.read<uint32_t>("metadata type"));
    if (!valid_type(t)) return Error(fmt::format("metadata {}: unknown value type {}", key, t));
    auto value = read_value(r, static_cast<GgufValueType>(t), 0);
    // Handled without TRY so that the error can name the key it belongs to.
    if (!value) return std::move(value).error().context(fmt::format("metadata {}", key));
    // The index stores positions, not pointers, so it stays valid when the vector moves. The size
    // is taken before the append and is therefore the new entry's position; key is still needed
    // here and is moved afterwards.
    if (!f.meta_index_.emplace(key, f.metadata_.size()).second)
      return Error(fmt::format("duplicate metadata key {}", key));
    f.metadata_.emplace_back(std::move(key), std::move(value).value());
  }

  // Must run before the tensor loop, which checks offsets against alignment_. Without the key,
  // alignment_ keeps its initial value.
  if (const GgufValue* a = f.find("general.alignment")) {
    const uint32_t* al = a->get_if<uint32_t>();
    // x & (x - 1) clears the lowest set bit, leaving zero for a power of two: 32 & 31 is 0, but 48
    // & 47 is 32. Zero is excluded separately, as it would pass that test and then be used as a
    // divisor.
    if (al == nullptr || *al == 0 || (*al & (*al - 1)) != 0)
      return Error("general.alignment must be a u32 power of two");
    f.alignment_ = *al;
  }

  f.tensors_.reserve(static_cast<size_t>(n_tensors));
  for (uint64_t i = 0; i < n_tensors; ++i) {
    GgufTensorInfo ti;
    ti.name = TRY(r.string("tensor name"));
    const uint32_t nd = TRY(r.read<uint32_t>("tensor dimension count"));
    if (nd > kMaxDims) return Error(fmt::format("tensor {}: {} dimensions (at most {})", ti.name, nd, kMaxDims));
    ti.shape.assign(nd, 0);
    int64_t numel = 1;
    for (uint32_t d = 0; d < nd; ++d) {
      const uint64_t v = TRY(r.read<uint64_t>("tensor dimension"));
      // The 2^40 limit makes the cast to int64_t lossless. The product is checked at each step
      // because 2^50 times 2^40 would not fit in 64 bits.
      if (v > (uint64_t{1} << 40) || __builtin_mul_overflow(numel, static_cast<int64_t>(v), &numel) ||
          numel > (int64_t{1} << 50))
        return Error(fmt::format("tensor {}: dimensions are too large", ti.name));
      // The file lists the innermost dimension first, while shape keeps it last. Stored dimensions
      // 4096, 32000 become shape {32000, 4096}.
      ti.shape[nd - 1 - d] = static_cast<int64_t>(v);
    }
    const uint32_t type = TRY(r.read<uint32_t>("tensor type"));
    const auto dt = dtype_from_gguf(type);
    if (!dt) return Error(fmt::format("tensor {}: unsupported tensor type {}", ti.name, type));
    ti.dtype = *dt;
    ti.offset = TRY(r.read<uint64_t>("tensor offset"));
    // The innermost dimension is the row length. A tensor without dimensions has one element and
    // no back() to read.
    const int64_t inner = nd == 0 ? 1 : ti.shape.back();
    if (inner % block_size(ti.dtype) != 0)
      return Error(fmt::format("tensor {}: row of {} elements is not a whole number of {} blocks", ti.name, inner,
                               name(ti.dtype)));
    // The division is exact because each row is a whole number of blocks. For a type with 32
    // elements in an 18-byte block, 4096 elements take 128 * 18 = 2304 bytes.
    ti.nbytes = static_cast<uint64_t>(numel / block_size(ti.dtype)) * type_size(ti.dtype);
    if (ti.offset % f.alignment_ != 0)
      return Error(fmt::format("tensor {}: offset {} is not aligned to {}", ti.name, ti.offset, f.alignment_));
    if (!f.tensor_index_.emplace(ti.name, f.tensors_.size()).second)
      return Error(fmt::format("duplicate tensor name {}", ti.name));
    f.tensors_.push_back(std::move(ti));
  }

  // The outer modulo turns a full alignment step into zero. With alignment 32, position 100 gets
  // 28 bytes of padding and position 128 gets none.
  const uint64_t pad = (f.alignment_ - r.pos % f.alignment_) % f.alignment_;
  f.data_offset_ = r.pos + pad;
  // A file may end before the padded position; the data section then counts as empty, and just
  // zero-byte tensors at offset 0 pass the check below.
  const uint64_t data_size = f.data_offset_ <= r.size ? r.size - f.data_offset_ : 0;
  std::vector<const GgufTensorInfo*> by_offset;
  for (const auto& ti : f.tensors_) {
    // Testing the offset first keeps the subtraction from wrapping, and no sum of two file values
    // is formed before they are bounded.
    if (ti.offset > data_size || ti.nbytes > data_size - ti.offset)
      return Error(fmt::format("tensor {}: data ({} bytes at {}) runs past the end of the file", ti.name, ti.nbytes,
                               ti.offset));
    // These pointers stay valid because tensors_ no longer grows.
    by_offset.push_back(&ti);
  }
  std::sort(by_offset.begin(), by_offset.end(), [](auto* a, auto* b) { return a->offset < b->offset; });
  for (size_t i = 1; i < by_offset.size(); ++i) {
    const auto* prev = by_offset[i - 1];
    // After sorting, comparing neighbours is enough to find an overlap. Gaps and touching ranges
    // are fine: 64 bytes at offset 0 may be followed by offset 64. The sum cannot wrap, as both
    // parts were bounded by data_size.
    if (prev->offset + prev->nbytes > by_offset[i]->offset)
      return Error(fmt::format("tensors {} and {} overlap", prev->name, by_offset[i]->name));
  }
  f.storage_ = std::move(bytes);
  return f;
}

// Returns null for a missing key. The pointer refers to an entry owned by this object, so it must
// not outlive it.
const GgufValue* GgufFile::find(std::string_view key) const {
  auto it = meta_index_.find(std::string(key));
  return it == meta_index_.end() ? nullptr : &metadata_[it->second].second;
}

const GgufTensorInfo* GgufFile::find_tensor(std::string_view n) const {
  auto it = tensor_index_.find(std::string(n));
  return it == tensor_index_.end() ? nullptr : &tensors_[it->second];
}

Result<uint32_t> GgufFile::get_u32(std::string_view key) const {
  const GgufValue* v = find(key);
  if (!v) return Error(fmt::format("cannot find {} in metadata", key));
  return v->to_u32().context(std::string(key));
}

Result<float> GgufFile::get_f32(std::string_view key) const {
  const GgufValue* v = find(key);
  if (!v) return Error(fmt::format("cannot find {} in metadata", key));
  return v->to_f32().context(std::string(key));
}

Result<std::string> GgufFile::get_string(std::string_view key) const {
  const GgufValue* v = find(key);
  if (!v) return Error(fmt::format("cannot find {} in metadata", key));
  return v->to_string().context(std::string(key));
}

Result<Tensor> GgufFile::tensor(std::string_view n) const {
  const GgufTensorInfo* ti = find_tensor(n);
  if (!ti) return Error(fmt::format("cannot find tensor {}", n));
  // Offsets in the file are relative to the data section: with data_offset_ 128 and offset 64 the
  // tensor begins at byte 192. Range and alignment of the offset were checked in parse.
  return Tensor::from_storage(storage_, static_cast<size_t>(data_offset_ + ti->offset), ti->dtype, ti->shape)
      .context(fmt::format("tensor {}", n));
}

// writer

namespace {

struct Writer {
  std::FILE* out;
  // Counts bytes written through this object, not the position of the FILE, so alignment is
  // relative to where the writer started.
  uint64_t pos = 0;
  Result<void> bytes(const void* p, size_t n) {
    if (n > 0 && std::fwrite(p, 1, n, out) != n) return Error(fmt::format("write failed: {}", std::strerror(errno)));
    pos += n;
    return base::ok();
  }
  template <class T>
  Result<void> put(T v) { return bytes(&v, sizeof(T)); }
  Result<void> string(const std::string& s) {
    TRY(put<uint64_t>(s.size()));
    return bytes(s.data(), s.size());
  }
  Result<void> zeros(uint64_t n) {
    static const char z[64] = {};
    while (n > 0) {
      // Writes in chunks of at most 64 bytes; n = 100 becomes 64 and then 36.
      const size_t k = static_cast<size_t>(std::min<uint64_t>(n, sizeof z));
      TRY(bytes(z, k));
      n -= k;
    }
    return base::ok();
  }
};

// Counterpart of read_value: writes the payload alone, after the caller has written the type tag.
// Array elements go through the same function.
Result<void> write_value(Writer& w, const GgufValue& v) {
  return std::visit(
      [&](const auto& x) -> Result<void> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return w.string(x);
        } else if constexpr (std::is_same_v<T, GgufArray>) {
          TRY(w.put<uint32_t>(static_cast<uint32_t>(x.type)));
          TRY(w.put<uint64_t>(x.values.size()));
          for (const auto& e : x.values) {
            // The file stores one type for the whole array, so an element of another type would be
            // read back with the wrong layout.
            if (e.type() != x.type)
              return Error(fmt::format("array of {} holds a {} value", name(x.type), name(e.type())));
            TRY(write_value(w, e));
          }
          return base::ok();
        } else if constexpr (std::is_same_v<T, bool>) {
          return w.put<uint8_t>(x ? 1 : 0);
        } else {
          return w.put<T>(x);
        }
      },
      v.v);
}

}  // namespace

Result<void> write_gguf(std::FILE* out, const std::vector<std::pair<std::string, GgufValue>>& metadata,
                        const std::vector<GgufTensorEntry>& tensors, const GgufWriteOptions& options) {
  if (options.version != 2 && options.version != 3)
    return Error(fmt::format("cannot write GGUF version {}", options.version));
  const uint64_t align = options.alignment;
  // The upper limit exists because general.alignment is stored as a u32.
  if (align == 0 || (align & (align - 1)) != 0 || align > UINT32_MAX)
    return Error("GGUF alignment must be a power of two");
  bool has_alignment_key = false;
  for (const auto& [k, v] : metadata) {
    if (k == "general.alignment") {
      const uint32_t* a = v.get_if<uint32_t>();
      // Offsets are computed from align while a reader goes by the key, so the two must agree.
      if (!a || *a != align) return Error("general.alignment disagrees with the write alignment");
      has_alignment_key = true;
    }
  }
  // An alignment of 32 is left implicit. For another value, such as 64, the key is added unless
  // the caller already supplied it.
  const bool add_alignment = align != 32 && !has_alignment_key;

  // Offsets first: each tensor starts aligned within the data section.
  std::vector<uint64_t> offsets;
  uint64_t off = 0;
  for (const auto& t : tensors) {
    if (!t.tensor.defined()) return Error(fmt::format("tensor {} is empty", t.name));
    if (!gguf_type_id(t.tensor.dtype()))
      return Error(fmt::format("tensor {}: {} has no GGUF type", t.name, name(t.tensor.dtype())));
    offsets.push_back(off);
    // Rounds the end up to the alignment: 100 bytes at alignment 32 reserve 128. The padding
    // written after each tensor's data must follow the same rule, or the stored offsets would be
    // wrong.
    off += (t.tensor.nbytes() + align - 1) / align * align;
  }

  Writer w{out};
  TRY(w.put<uint32_t>(kMagic));
  TRY(w.put<uint32_t>(options.version));
  TRY(w.put<uint64_t>(tensors.size()));
  // The count must include the added key, since readers use it to find where the tensor
  // descriptions begin.
  TRY(w.put<uint64_t>(metadata.size() + (add_alignment ? 1 : 0)));
  if (add_alignment) {
    TRY(w.string("general.alignment"));
    TRY(w.put<uint32_t>(static_cast<uint32_t>(GgufValueType::U32)));
    TRY(w.put<uint32_t>(static_cast<uint32_t>(align)));
  }
  for (const auto& [k, v] : metadata) {
    TRY(w.string(k));
    TRY(w.put<uint32_t>(static_cast<uint32_t>(v.type())));
    TRY(write_value(w, v).context(fmt::format("metadata {}", k)));
  }
  for (size_t i = 0; i < tensors.size(); ++i) {
    const Tensor& t = tensors[i].tensor;
    TRY(w.string(tensors[i].name));
    TRY(w.put<uint32_t>(static_cast<uint32_t>(t.rank())));
    // Innermost dimension first, the reverse of shape and of what parse undoes.
    for (int d = t.rank() - 1; d >= 0; --d) TRY(w.put<uint64_t>(static_cast<uint64_t>(t.shape()[d])));
    // Dereferencing is fine because the offset loop rejected dtypes without an id.
    TRY(w.put<uint32_t>(*gguf_type_id(t.dtype())));
    TRY(w.put<uint64_t>(offsets[i]));
  }
  // Brings the data section to an aligned start, matching the data_offset_ computed in parse.
  TRY(w.zeros((align - w.pos % align) % align));
  for (size_t i = 0; i < tensors.size(); ++i) {
    // The data goes out as one run of bytes, so the elements must lie in memory without gaps and
    // in order.
    const Tensor c = tensors[i].tensor.contiguous();
    TRY(w.bytes(c.raw(), c.nbytes()));
    TRY(w.zeros((align - c.nbytes() % align) % align));
  }
  // stdio buffers output, so an error such as a full disk may not appear until the flush. The
  // stream stays open, as the caller owns it.
  if (std::fflush(out) != 0) return Error(fmt::format("write failed: {}", std::strerror(errno)));
  return base::ok();
}

Result<void> write_gguf_file(const std::filesystem::path& path,
                             const std::vector<std::pair<std::string, GgufValue>>& metadata,
                             const std::vector<GgufTensorEntry>& tensors, const GgufWriteOptions& options) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return Error(fmt::format("creating {}: {}", path.string(), std::strerror(errno)));
  auto r = write_gguf(f, metadata, tensors, options);
  // Closing comes before either result is examined, so the handle is released on the error path
  // too. A write error takes precedence over a close error, and a partly written file is left in
  // place.
  const bool closed = std::fclose(f) == 0;
  if (!r) return std::move(r).error().context(fmt::format("writing {}", path.string()));
  if (!closed) return Error(fmt::format("closing {}: {}", path.string(), std::strerror(errno)));
  return base::ok();
}

}  // namespace tensor
