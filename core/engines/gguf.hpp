#pragma once

// Reading the metadata section of a GGUF model file into the few numbers that context sizing needs.
//
// Only the front of the file is touched: tensor data is never read, long arrays (the tokenizer's
// vocabulary, scores and merges) are stepped over by seeking, and nothing is allocated from a count
// in the file beyond fixed bounds (a key of at most 65,536 bytes, kept texts of at most 256 bytes,
// kept lists of at most 1,024 entries). Results are remembered per path while the file's size and
// modification time stay the same.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"

namespace vurn_core::engines::gguf {

inline constexpr std::uint32_t kNoSlidingWindow = 0xFFFFFFFFu;
inline constexpr std::uint64_t kSaturated = 0xFFFFFFFFFFFFFFFFull;

// The numbers of a model's architecture that sizing needs. All byte figures saturate.
struct ModelShape {
  std::uint32_t tag = 0;              // 1 when trained_context is known, else 0
  std::uint32_t trained_context = 0;  // tokens, meaningful with tag 1
  std::uint64_t full_bytes_per_token = 0;
  std::uint64_t swa_bytes_per_token = 0;
  std::uint64_t recurrent_bytes = 0;
  std::uint32_t layers = 0;
  std::uint32_t sliding_window = kNoSlidingWindow;

  friend bool operator==(const ModelShape&, const ModelShape&) = default;
};

// A metadata value as kept: an integer, a short text, or a short list.
using IntList = std::vector<std::uint64_t>;
using BoolList = std::vector<bool>;
using MetaValue = std::variant<std::uint64_t, std::string, IntList, BoolList>;
using Metadata = std::map<std::string, MetaValue, std::less<>>;

// Where the parser's bytes come from. read_some returns the bytes read (0 at the end, -1 on an
// error); skip moves forward by n bytes without reading and returns false only on an error (a skip
// past the end is no error: the next read finds the end).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual long read_some(std::byte* out, std::size_t n) = 0;
  virtual bool skip(std::uint64_t n) = 0;
};

// Counters of one read, for measurements.
struct ReadStats {
  std::uint64_t bytes_read = 0;  // bytes taken from the source
  std::uint64_t skips = 0;       // skips handed to the source
};

// Parses the metadata section from the source (through an 8,192-byte buffer). Keys that sizing
// does not use are read past without being kept. The error (Other) says why in its text ("not a
// GGUF file", "key too long", "unexpected end of file", ...).
Result<Metadata, CoreError> parse_metadata(ByteSource& source, ReadStats* stats = nullptr);

// The shape from parsed metadata, or none when a required value is missing.
std::optional<ModelShape> derive_shape(const Metadata& metadata);

// Parses a whole file image held in memory the way read_gguf_file parses a file (tests and fuzzing).
Result<std::optional<ModelShape>, CoreError> parse_gguf_bytes(std::span<const std::byte> bytes);

// Reads the file without the cache. None on any problem; a parse failure is logged at DEBUG
// ("GGUF header not read" with the path and the error).
std::optional<ModelShape> read_gguf_file(const std::filesystem::path& path, ReadStats* stats = nullptr);

// The cached read: a file whose size and modification time match the remembered ones is not read
// again (a failed read is remembered as none too). Blocks on file input; never fails loudly.
std::optional<ModelShape> read_gguf_header(const std::filesystem::path& path);

// Bytes decoded as UTF-8, every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace vurn_core::engines::gguf
