#pragma once

// Writes GGUF files for tests and benchmarks: the header, metadata entries of every value type,
// tensor infos and (optionally) a stretch of tensor data, all little-endian. Raw pieces can be
// appended to build damaged files.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace vurn_test {

class GgufWriter {
 public:
  enum Type : std::uint32_t {
    U8 = 0, I8 = 1, U16 = 2, I16 = 3, U32 = 4, I32 = 5, F32 = 6, Bool = 7,
    String = 8, Array = 9, U64 = 10, I64 = 11, F64 = 12,
  };

  explicit GgufWriter(std::uint32_t version = 3, std::string_view magic = "GGUF") : version_(version), magic_(magic) {}

  // Each call adds one metadata entry.
  GgufWriter& u32(std::string_view key, std::uint32_t v) { return scalar(key, U32, v, 4); }
  GgufWriter& i32(std::string_view key, std::int32_t v) { return scalar(key, I32, static_cast<std::uint32_t>(v), 4); }
  GgufWriter& u64(std::string_view key, std::uint64_t v) { return scalar(key, U64, v, 8); }
  GgufWriter& scalar(std::string_view key, Type type, std::uint64_t v, int width) {
    entry_head(key, type);
    put(meta_, v, width);
    ++count_;
    return *this;
  }
  GgufWriter& f32(std::string_view key, float v) {
    std::uint32_t bits;
    static_assert(sizeof bits == sizeof v);
    std::memcpy(&bits, &v, 4);
    return scalar(key, F32, bits, 4);
  }
  GgufWriter& str(std::string_view key, std::string_view v) {
    entry_head(key, String);
    put_string(meta_, v);
    ++count_;
    return *this;
  }
  GgufWriter& ints(std::string_view key, Type elem, const std::vector<std::uint64_t>& items) {
    return array_head(key, elem, items.size(), [&](std::string& out) {
      for (auto v : items) put(out, v, width(elem));
    });
  }
  GgufWriter& bools(std::string_view key, const std::vector<bool>& items) {
    return array_head(key, Bool, items.size(), [&](std::string& out) {
      for (bool b : items) put(out, b ? 1 : 0, 1);
    });
  }
  GgufWriter& strings(std::string_view key, const std::vector<std::string>& items) {
    return array_head(key, String, items.size(), [&](std::string& out) {
      for (const auto& s : items) put_string(out, s);
    });
  }
  // An array whose stated count need not match what follows (damaged files).
  GgufWriter& array_of(std::string_view key, std::uint32_t elem, std::uint64_t count, std::string_view body = {}) {
    entry_head(key, Array);
    put(meta_, elem, 4);
    put(meta_, count, 8);
    meta_ += body;
    ++count_;
    return *this;
  }
  // Raw bytes in the metadata section (counted as `entries` entries).
  GgufWriter& raw(std::string_view bytes, std::uint64_t entries = 0) {
    meta_ += bytes;
    count_ += entries;
    return *this;
  }
  // A tensor info after the metadata.
  GgufWriter& tensor(std::string_view name, std::vector<std::uint64_t> dims, std::uint32_t type, std::uint64_t offset) {
    put_string(tensors_, name);
    put(tensors_, dims.size(), 4);
    for (auto d : dims) put(tensors_, d, 8);
    put(tensors_, type, 4);
    put(tensors_, offset, 8);
    ++tensor_count_;
    return *this;
  }
  // States another metadata count than the entries written.
  GgufWriter& claim_count(std::uint64_t n) {
    claimed_ = n;
    return *this;
  }

  std::string bytes() const {
    std::string out(magic_);
    put(out, version_, 4);
    put(out, tensor_count_, 8);
    put(out, claimed_ ? claimed_ : count_, 8);
    out += meta_;
    out += tensors_;
    return out;
  }

  // Writes the file; with `total_size` the file is extended (sparsely) to that size.
  void write(const std::filesystem::path& path, std::uint64_t total_size = 0) const {
    std::filesystem::create_directories(path.parent_path());
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes(); }
    if (total_size) std::filesystem::resize_file(path, total_size);
  }

  static int width(std::uint32_t t) {
    switch (t) {
      case U8: case I8: case Bool: return 1;
      case U16: case I16: return 2;
      case U64: case I64: case F64: return 8;
      default: return 4;
    }
  }
  static void put(std::string& out, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  static void put_string(std::string& out, std::string_view s) {
    put(out, s.size(), 8);
    out += s;
  }

 private:
  void entry_head(std::string_view key, std::uint32_t type) {
    put_string(meta_, key);
    put(meta_, type, 4);
  }
  template <class F>
  GgufWriter& array_head(std::string_view key, std::uint32_t elem, std::uint64_t n, F&& body) {
    entry_head(key, Array);
    put(meta_, elem, 4);
    put(meta_, n, 8);
    body(meta_);
    ++count_;
    return *this;
  }

  std::uint32_t version_;
  std::string magic_;
  std::string meta_;
  std::string tensors_;
  std::uint64_t count_ = 0;
  std::uint64_t claimed_ = 0;
  std::uint64_t tensor_count_ = 0;
};

}  // namespace vurn_test
