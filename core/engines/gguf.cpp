#include "core/engines/gguf.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "core/foundation/log.hpp"

namespace vurn_core::engines::gguf {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "vurn_core::engines::gguf";
constexpr std::size_t kBufferSize = 8192;
constexpr std::uint64_t kMaxKeyLength = 65536;
constexpr std::uint64_t kMaxKeptText = 256;
constexpr std::uint64_t kMaxKeptList = 1024;
constexpr std::uint64_t kMaxStringArray = 16777216;
constexpr std::uint64_t kMaxSkip = 1ull << 63;
constexpr std::uint32_t kMaxLayers = 4096;

enum : std::uint32_t {
  kU8 = 0, kI8 = 1, kU16 = 2, kI16 = 3, kU32 = 4, kI32 = 5, kF32 = 6, kBool = 7,
  kString = 8, kArray = 9, kU64 = 10, kI64 = 11, kF64 = 12,
};

// Byte width of a fixed-size value type; 0 for strings and arrays.
std::uint64_t width_of(std::uint32_t type) {
  switch (type) {
    case kU8: case kI8: case kBool: return 1;
    case kU16: case kI16: return 2;
    case kU32: case kI32: case kF32: return 4;
    case kU64: case kI64: case kF64: return 8;
    default: return 0;
  }
}

// The suffixes (after "<architecture>.") that the shape is derived from. Other keys are read past.
constexpr std::array<std::string_view, 20> kUsedSuffixes = {
    ".context_length",           ".block_count",
    ".attention.head_count",     ".attention.key_length",
    ".embedding_length",         ".attention.value_length",
    ".attention.key_length_swa", ".attention.value_length_swa",
    ".attention.shared_kv_layers", ".full_attention_interval",
    ".attention.sliding_window", ".nextn_predict_layers",
    ".attention.recurrent_layers", ".attention.head_count_kv",
    ".attention.sliding_window_pattern", ".ssm.state_size",
    ".ssm.inner_size",           ".ssm.conv_kernel",
    ".ssm.group_count",          ".feed_forward_length",
};
constexpr std::string_view kArchitectureKey = "general.architecture";

// Suffixes are ASCII, and lossy decoding never changes ASCII bytes, so testing the raw key is the
// same as testing the decoded one.
bool key_used(std::string_view key) {
  if (key == kArchitectureKey) return true;
  return std::any_of(kUsedSuffixes.begin(), kUsedSuffixes.end(),
                     [&](std::string_view s) { return key.ends_with(s); });
}

class Reader {
 public:
  Reader(ByteSource& source, ReadStats* stats) : source_(source), stats_(stats) {}

  Result<void, std::string> read(void* out, std::size_t n) {
    auto* dst = static_cast<std::byte*>(out);
    while (n > 0) {
      if (pos_ == len_) {
        if (auto r = fill(); !r) return r;
      }
      std::size_t take = std::min(n, len_ - pos_);
      std::memcpy(dst, buf_.data() + pos_, take);
      pos_ += take;
      dst += take;
      n -= take;
    }
    return {};
  }

  // Reads n bytes and throws them away (n is small: bounded lists only).
  Result<void, std::string> discard(std::uint64_t n) {
    while (n > 0) {
      if (pos_ == len_) {
        if (auto r = fill(); !r) return r;
      }
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, len_ - pos_));
      pos_ += take;
      n -= take;
    }
    return {};
  }

  template <class T>
  Result<T, std::string> read_uint() {
    std::array<unsigned char, sizeof(T)> b{};
    if (auto r = read(b.data(), b.size()); !r) return fail(std::move(r).error());
    T v = 0;
    for (std::size_t i = sizeof(T); i-- > 0;) v = static_cast<T>((v << 8) | b[i]);
    return v;
  }

  Result<std::uint64_t, std::string> read_width(std::uint64_t width) {
    switch (width) {
      case 1: { auto v = read_uint<std::uint8_t>(); if (!v) return fail(std::move(v).error()); return std::uint64_t{*v}; }
      case 2: { auto v = read_uint<std::uint16_t>(); if (!v) return fail(std::move(v).error()); return std::uint64_t{*v}; }
      case 4: { auto v = read_uint<std::uint32_t>(); if (!v) return fail(std::move(v).error()); return std::uint64_t{*v}; }
      default: return read_uint<std::uint64_t>();
    }
  }

  Result<void, std::string> skip(std::uint64_t n) {
    if (n >= kMaxSkip) return fail(std::string("skip too long"));
    const std::uint64_t held = len_ - pos_;
    if (n <= held) {
      pos_ += static_cast<std::size_t>(n);
      return {};
    }
    pos_ = len_ = 0;
    if (stats_) ++stats_->skips;
    if (!source_.skip(n - held)) return fail(std::string("seek failed"));
    return {};
  }

 private:
  Result<void, std::string> fill() {
    long got = source_.read_some(buf_.data(), buf_.size());
    if (got < 0) return fail(std::string("read failed"));
    if (got == 0) return fail(std::string("unexpected end of file"));
    if (stats_) stats_->bytes_read += static_cast<std::uint64_t>(got);
    pos_ = 0;
    len_ = static_cast<std::size_t>(got);
    return {};
  }

  ByteSource& source_;
  ReadStats* stats_;
  std::array<std::byte, kBufferSize> buf_{};
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// `var` names the new variable holding the result, so it cannot be parenthesised.
#define VURN_TRY(var, expr)                                           \
  auto var = (expr); /* NOLINT(bugprone-macro-parentheses) */         \
  if (!var) return fail(std::move(var).error()) /* NOLINT(bugprone-macro-parentheses) */
#define VURN_TRY_VOID(expr)                          \
  do {                                               \
    auto r_ = (expr);                                \
    if (!r_) return fail(std::move(r_).error());     \
  } while (0)

Result<void, std::string> read_array(Reader& in, bool keep, const std::string& key, Metadata& out) {
  VURN_TRY(elem, in.read_uint<std::uint32_t>());
  VURN_TRY(count, in.read_uint<std::uint64_t>());
  if (*elem == kArray || *elem > kF64) return fail(std::string("unsupported GGUF array type"));
  if (*elem == kString) {
    if (*count > kMaxStringArray) return fail(std::string("string array too long"));
    for (std::uint64_t i = 0; i < *count; ++i) {
      VURN_TRY(len, in.read_uint<std::uint64_t>());
      VURN_TRY_VOID(in.skip(*len));
    }
    return {};
  }
  const std::uint64_t width = width_of(*elem);
  const bool is_float = *elem == kF32 || *elem == kF64;
  if (is_float || *count > kMaxKeptList) {
    if (*count != 0 && width > kSaturated / *count) return fail(std::string("array too long"));
    return in.skip(*count * width);
  }
  if (!keep) return in.discard(*count * width);
  if (*elem == kBool) {
    BoolList list;
    list.reserve(static_cast<std::size_t>(*count));
    for (std::uint64_t i = 0; i < *count; ++i) {
      VURN_TRY(v, in.read_width(1));
      list.push_back(*v != 0);
    }
    out.insert_or_assign(key, std::move(list));
  } else {
    IntList list;
    list.reserve(static_cast<std::size_t>(*count));
    for (std::uint64_t i = 0; i < *count; ++i) {
      VURN_TRY(v, in.read_width(width));
      list.push_back(*v);
    }
    out.insert_or_assign(key, std::move(list));
  }
  return {};
}

// --- saturating arithmetic ------------------------------------------------------------------------

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kSaturated - b ? kSaturated : a + b; }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? kSaturated : r;
}

// --- shape derivation --------------------------------------------------------------------------------

struct View {
  const Metadata& m;
  std::string prefix;

  const MetaValue* find(std::string_view suffix) const {
    auto it = m.find(prefix + std::string(suffix));
    return it == m.end() ? nullptr : &it->second;
  }
  std::optional<std::uint64_t> integer(std::string_view suffix) const {
    const MetaValue* v = find(suffix);
    if (!v) return std::nullopt;
    if (const auto* i = std::get_if<std::uint64_t>(v)) return *i;
    return std::nullopt;
  }
  const IntList* int_list(std::string_view suffix) const {
    const MetaValue* v = find(suffix);
    return v ? std::get_if<IntList>(v) : nullptr;
  }
  const BoolList* bool_list(std::string_view suffix) const {
    const MetaValue* v = find(suffix);
    return v ? std::get_if<BoolList>(v) : nullptr;
  }
};

// The reader's failures are its texts; parse_metadata hands them on as CoreErrors.
Result<Metadata, std::string> read_metadata(ByteSource& source, ReadStats* stats) {
  Reader in(source, stats);
  std::array<char, 4> magic{};
  VURN_TRY_VOID(in.read(magic.data(), magic.size()));
  if (std::string_view(magic.data(), 4) != "GGUF") return fail(std::string("not a GGUF file"));
  VURN_TRY(version, in.read_uint<std::uint32_t>());
  if (*version < 2) return fail(std::string("GGUF version 1 is not supported"));
  VURN_TRY_VOID(in.skip(8));
  VURN_TRY(count, in.read_uint<std::uint64_t>());

  Metadata out;
  std::string key;  // reused: its capacity is bounded by the longest key allowed
  std::string text;
  for (std::uint64_t i = 0; i < *count; ++i) {
    VURN_TRY(key_len, in.read_uint<std::uint64_t>());
    if (*key_len > kMaxKeyLength) return fail(std::string("key too long"));
    key.resize(static_cast<std::size_t>(*key_len));
    VURN_TRY_VOID(in.read(key.data(), key.size()));
    VURN_TRY(type, in.read_uint<std::uint32_t>());
    if (*type > kF64) return fail("unknown GGUF value type " + std::to_string(*type));
    const bool keep = key_used(key);
    switch (*type) {
      case kF32:
      case kF64:
        VURN_TRY_VOID(in.skip(width_of(*type)));
        break;
      case kString: {
        VURN_TRY(len, in.read_uint<std::uint64_t>());
        if (*len > kMaxKeptText) {
          VURN_TRY_VOID(in.skip(*len));
          break;
        }
        text.resize(static_cast<std::size_t>(*len));
        VURN_TRY_VOID(in.read(text.data(), text.size()));
        if (keep) out.insert_or_assign(utf8_lossy(key), utf8_lossy(text));
        break;
      }
      case kArray: {
        std::string decoded = keep ? utf8_lossy(key) : std::string();
        VURN_TRY_VOID(read_array(in, keep, decoded, out));
        break;
      }
      default: {
        VURN_TRY(v, in.read_width(width_of(*type)));
        if (keep) out.insert_or_assign(utf8_lossy(key), *v);
        break;
      }
    }
  }
  return out;
}

#undef VURN_TRY
#undef VURN_TRY_VOID

}  // namespace

Result<Metadata, CoreError> parse_metadata(ByteSource& source, ReadStats* stats) {
  auto meta = read_metadata(source, stats);
  if (!meta) return fail(CoreError::other(std::move(meta).error()));
  return std::move(*meta);
}

std::optional<ModelShape> derive_shape(const Metadata& m) {
  auto arch_it = m.find(kArchitectureKey);
  if (arch_it == m.end()) return std::nullopt;
  const auto* arch = std::get_if<std::string>(&arch_it->second);
  if (!arch) return std::nullopt;
  const View v{m, *arch};

  ModelShape shape;
  if (auto ctx = v.integer(".context_length"); ctx && *ctx <= 0xFFFFFFFFull) {
    shape.tag = 1;
    shape.trained_context = static_cast<std::uint32_t>(*ctx);
  }
  auto blocks = v.integer(".block_count");
  if (!blocks || *blocks > kMaxLayers) return std::nullopt;
  shape.layers = static_cast<std::uint32_t>(*blocks);
  auto heads = v.integer(".attention.head_count");
  if (!heads) return std::nullopt;
  const std::uint64_t h = *heads;

  std::uint64_t k = 0;
  if (auto kl = v.integer(".attention.key_length")) {
    k = *kl;
  } else if (auto emb = v.integer(".embedding_length")) {
    k = *emb / std::max<std::uint64_t>(h, 1);
  } else {
    return std::nullopt;
  }
  const std::uint64_t val = v.integer(".attention.value_length").value_or(k);
  const std::uint64_t k_swa = v.integer(".attention.key_length_swa").value_or(k);
  const std::uint64_t v_swa = v.integer(".attention.value_length_swa").value_or(val);
  const std::uint64_t shared = v.integer(".attention.shared_kv_layers").value_or(0);
  const std::uint64_t interval = v.integer(".full_attention_interval").value_or(0);
  std::optional<std::uint64_t> window = v.integer(".attention.sliding_window");
  if (window && *window > 0xFFFFFFFFull) window.reset();
  shape.sliding_window = window ? static_cast<std::uint32_t>(*window) : kNoSlidingWindow;

  std::uint64_t cached = *blocks;
  if (auto nextn = v.integer(".nextn_predict_layers")) cached = *nextn >= cached ? 0 : cached - *nextn;

  const MetaValue* recurrent_value = v.find(".attention.recurrent_layers");
  const IntList* recurrent_ints = v.int_list(".attention.recurrent_layers");
  const BoolList* recurrent_bools = v.bool_list(".attention.recurrent_layers");
  auto recurrent = [&](std::uint64_t j) {
    if (recurrent_ints) return j < recurrent_ints->size() && (*recurrent_ints)[j] != 0;
    if (recurrent_bools) return j < recurrent_bools->size() && (*recurrent_bools)[j];
    return interval != 0 && (j + 1) % interval != 0;
  };

  const MetaValue* kv_value = v.find(".attention.head_count_kv");
  const std::uint64_t* kv_int = kv_value ? std::get_if<std::uint64_t>(kv_value) : nullptr;
  const IntList* kv_list = kv_value ? std::get_if<IntList>(kv_value) : nullptr;
  auto kv_heads = [&](std::uint64_t j) -> std::uint64_t {
    if (kv_int) return *kv_int;
    if (kv_list) return j < kv_list->size() ? (*kv_list)[j] : 0;
    return h;
  };
  const BoolList* pattern = v.bool_list(".attention.sliding_window_pattern");

  // Bytes of one layer at 2 bytes per element; a product that overflows or reaches 2^63 saturates.
  auto layer_bytes = [](std::uint64_t heads_kv, std::uint64_t sum) {
    std::uint64_t p = 0;
    if (__builtin_mul_overflow(heads_kv, sum, &p) || p >= kMaxSkip) return kSaturated;
    return p * 2;
  };
  const std::uint64_t full_sum = sat_add(k, val);
  const std::uint64_t swa_sum = sat_add(k_swa, v_swa);
  const std::uint64_t attended = cached > shared ? cached - shared : 0;
  for (std::uint64_t j = 0; j < attended; ++j) {
    if (recurrent(j)) continue;
    const std::uint64_t n_kv = kv_heads(j);
    const bool sliding = window && pattern && j < pattern->size() && (*pattern)[j];
    if (sliding) {
      shape.swa_bytes_per_token = sat_add(shape.swa_bytes_per_token, layer_bytes(n_kv, swa_sum));
    } else {
      shape.full_bytes_per_token = sat_add(shape.full_bytes_per_token, layer_bytes(n_kv, full_sum));
    }
  }

  // Recurrent state.
  constexpr std::uint64_t kQuarter = (1ull << 62) - 1;
  std::uint64_t per_layer = 0;
  auto d_s = v.integer(".ssm.state_size");
  auto d_i = v.integer(".ssm.inner_size");
  if (d_s && d_i) {
    auto conv_kernel = v.integer(".ssm.conv_kernel");
    auto groups = v.integer(".ssm.group_count");
    const std::uint64_t taps = conv_kernel && *conv_kernel > 0 ? *conv_kernel - 1 : 0;
    const std::uint64_t grouped = groups ? sat_mul(*groups, *d_s) : 0;
    const std::uint64_t conv = sat_mul(taps, sat_add(*d_i, sat_mul(2, grouped)));
    const std::uint64_t ssm = sat_mul(*d_s, *d_i);
    const std::uint64_t sum = sat_add(conv, ssm);
    per_layer = sum > kQuarter ? kSaturated : sum * 4;
  }
  std::uint64_t recurrent_count = 0;
  const IntList* ffn = v.int_list(".feed_forward_length");
  for (std::uint64_t i = 0; i < cached; ++i) {
    bool counts = true;
    if (recurrent_value || interval != 0) {
      counts = recurrent(i);
    } else if (kv_list) {
      counts = i >= kv_list->size() || (*kv_list)[i] == 0;
      if (counts && ffn && i < ffn->size() && (*ffn)[i] != 0) counts = false;
    }
    if (counts) ++recurrent_count;
  }
  const std::uint64_t state = sat_mul(recurrent_count, per_layer);
  shape.recurrent_bytes = state > kQuarter ? kSaturated : state * 4;
  return shape;
}

namespace {

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::byte> bytes) : bytes_(bytes) {}
  long read_some(std::byte* out, std::size_t n) override {
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, bytes_.size() - pos_));
    std::memcpy(out, bytes_.data() + pos_, take);
    pos_ += take;
    return static_cast<long>(take);
  }
  bool skip(std::uint64_t n) override {
    pos_ += std::min<std::uint64_t>(n, bytes_.size() - pos_);
    return true;
  }

 private:
  std::span<const std::byte> bytes_;
  std::uint64_t pos_ = 0;
};

class FileSource final : public ByteSource {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  long read_some(std::byte* out, std::size_t n) override {
    if (past_end_) return 0;
    while (true) {
      ssize_t got = ::read(fd_, out, n);
      if (got < 0 && errno == EINTR) continue;
      return static_cast<long>(got);
    }
  }
  bool skip(std::uint64_t n) override {
    // n is below 2^63, so it fits the offset type; a position beyond what the system can
    // represent is past the end of any file.
    if (::lseek(fd_, static_cast<off_t>(n), SEEK_CUR) < 0) {
      if (errno != EINVAL && errno != EOVERFLOW) return false;
      past_end_ = true;
    }
    return true;
  }

 private:
  int fd_;
  bool past_end_ = false;
};

struct CacheEntry {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  std::uint64_t size = 0;
  std::optional<ModelShape> result;
};

// A memo of file contents, keyed by path, size and modification time: it holds only what the file
// says, right for any reader in the process.
std::mutex g_cache_mutex;
std::unordered_map<std::string, CacheEntry>& cache() {
  static auto* c = new std::unordered_map<std::string, CacheEntry>();
  return *c;
}

// The metadata and the shape from them: the one path of the file reader and the in-memory one.
Result<std::optional<ModelShape>, CoreError> parse_shape(ByteSource& source, ReadStats* stats) {
  auto meta = parse_metadata(source, stats);
  if (!meta) return fail(std::move(meta).error());
  return derive_shape(*meta);
}

}  // namespace

Result<std::optional<ModelShape>, CoreError> parse_gguf_bytes(std::span<const std::byte> bytes) {
  MemorySource source(bytes);
  return parse_shape(source, nullptr);
}

std::optional<ModelShape> read_gguf_file(const fs::path& path, ReadStats* stats) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  Result<std::optional<ModelShape>, CoreError> shape = fail(CoreError::other(""));
  if (fd < 0) {
    shape = fail(CoreError::other(std::strerror(errno)));
  } else {
    FileSource source(fd);
    shape = parse_shape(source, stats);
    ::close(fd);
  }
  if (!shape) {
    LOG_DEBUG(kTarget, "GGUF header not read", {"path", path}, {"error", shape.error().text()});
    return std::nullopt;
  }
  return *shape;
}

std::optional<ModelShape> read_gguf_header(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const CacheEntry key{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec),
                       static_cast<std::uint64_t>(st.st_size), std::nullopt};
  {
    std::lock_guard lock(g_cache_mutex);
    auto it = cache().find(path.native());
    if (it != cache().end() && it->second.size == key.size && it->second.seconds == key.seconds &&
        it->second.nanoseconds == key.nanoseconds)
      return it->second.result;
  }
  CacheEntry entry = key;
  entry.result = read_gguf_file(path);
  std::lock_guard lock(g_cache_mutex);
  cache().insert_or_assign(path.native(), entry);
  return entry.result;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    int need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (int n = 0; n < need; ++n, ++j) {
      if (j >= s.size()) { ok = false; break; }
      const auto c = static_cast<unsigned char>(s[j]);
      if (c < lo || c > hi) { ok = false; break; }
      lo = 0x80;
      hi = 0xBF;
    }
    if (ok) {
      out.append(s.substr(i, j - i));
    } else {
      out += kReplacement;
    }
    i = j;
  }
  return out;
}

}  // namespace vurn_core::engines::gguf
