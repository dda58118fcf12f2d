#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>

#include "tests/support/gguf_writer.hpp"
#include "tests/support/scoped_env.hpp"
#include "core/engines/gguf.hpp"
#include "core/foundation/log.hpp"

namespace gguf = vurn_core::engines::gguf;
using gguf::ModelShape;
using vurn_test::GgufWriter;
using vurn_test::TempDir;

namespace {

constexpr std::uint32_t kNone = gguf::kNoSlidingWindow;

// A small llama-shaped model: 32 layers, 32 heads, 8 cache heads, 4096 wide (head size 128), with
// the tokenizer arrays a real file carries in front of the tensors.
GgufWriter llama(std::uint32_t version = 3, bool with_tensor = true) {
  GgufWriter w(version);
  w.str("general.architecture", "llama")
      .str("general.name", std::string(300, 'n'))  // a long text that is skipped
      .u32("llama.context_length", 4096)
      .u32("llama.block_count", 32)
      .u32("llama.attention.head_count", 32)
      .u32("llama.attention.head_count_kv", 8)
      .f32("llama.rope.freq_base", 10000.0f)
      .strings("tokenizer.ggml.tokens", {"<s>", "</s>", "hello", std::string(400, 'x')})
      .ints("tokenizer.ggml.scores", GgufWriter::F32, {0, 0, 0, 0})
      .ints("tokenizer.ggml.token_type", GgufWriter::I32, std::vector<std::uint64_t>(2000, 1))
      .u32("llama.embedding_length", 4096);  // last, so that a cut inside a skipped array shows
  if (with_tensor) w.tensor("token_embd.weight", {4096, 32000}, 2, 0);
  return w;
}

std::span<const std::byte> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

ModelShape shape(std::uint32_t tag, std::uint32_t ctx, std::uint64_t full, std::uint64_t swa, std::uint64_t rec,
                 std::uint32_t layers, std::uint32_t window = kNone) {
  return ModelShape{tag, ctx, full, swa, rec, layers, window};
}

// A minimal model of `layers` layers, 1 head of key and value length 64 unless the extra entries
// say otherwise.
GgufWriter tiny(std::uint64_t layers, const std::function<void(GgufWriter&)>& extra = {}) {
  GgufWriter w;
  w.str("general.architecture", "m").u64("m.block_count", layers).u32("m.attention.head_count", 1)
      .u32("m.attention.key_length", 64);
  if (extra) extra(w);
  return w;
}

}  // namespace

TEST(Gguf, ShapesOfWellFormedFiles) {
  const std::uint64_t big = 1ull << 32;
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<ModelShape> want;
  };
  const Case cases[] = {
      {"llama, version 3", llama().bytes(), shape(1, 4096, 32 * 8 * 256 * 2, 0, 0, 32)},
      {"version 2 is read", llama(2).bytes(), shape(1, 4096, 32 * 8 * 256 * 2, 0, 0, 32)},
      {"int32 context -1 is not sign-extended", tiny(1, [](GgufWriter& w) { w.i32("m.context_length", -1); }).bytes(),
       shape(1, 4294967295u, 256, 0, 0, 1)},
      {"uint64 context of 2^32 is no trained length", tiny(1, [&](GgufWriter& w) { w.u64("m.context_length", big); }).bytes(),
       shape(0, 0, 256, 0, 0, 1)},
      {"4096 layers", tiny(4096).bytes(), shape(0, 0, 4096ull * 256, 0, 0, 4096)},
      {"4097 layers", tiny(4097).bytes(), std::nullopt},
      {"0 heads: key length is the whole width",
       GgufWriter().str("general.architecture", "m").u32("m.block_count", 1).u32("m.attention.head_count", 0)
           .u32("m.embedding_length", 512).u32("m.attention.head_count_kv", 1).bytes(),
       shape(0, 0, 1 * (512 + 512) * 2, 0, 0, 1)},
      {"no key length and no width",
       GgufWriter().str("general.architecture", "m").u32("m.block_count", 1).u32("m.attention.head_count", 4).bytes(),
       std::nullopt},
      {"per-layer head list shorter than the layers",
       tiny(4, [](GgufWriter& w) { w.ints("m.attention.head_count_kv", GgufWriter::U32, {2, 4}); }).bytes(),
       shape(0, 0, (2 + 4) * 256, 0, 0, 4)},
      {"per-layer head_count gives no shape",
       GgufWriter().str("general.architecture", "m").u32("m.block_count", 1)
           .ints("m.attention.head_count", GgufWriter::U32, {1}).u32("m.attention.key_length", 8).bytes(),
       std::nullopt},
      {"window without a pattern: every layer full",
       tiny(4, [](GgufWriter& w) { w.u32("m.attention.sliding_window", 1024); }).bytes(),
       shape(0, 0, 4 * 256, 0, 0, 4, 1024)},
      {"window with a pattern",
       tiny(4, [](GgufWriter& w) {
         w.u32("m.attention.sliding_window", 1024).u32("m.attention.key_length_swa", 32)
             .bools("m.attention.sliding_window_pattern", {true, true, true, false});
       }).bytes(),
       shape(0, 0, 256, 3 * (32 + 64) * 2, 0, 4, 1024)},
      {"a pattern stored as one number is not used",
       tiny(2, [](GgufWriter& w) {
         w.u32("m.attention.sliding_window", 128).u32("m.attention.sliding_window_pattern", 1);
       }).bytes(),
       shape(0, 0, 2 * 256, 0, 0, 2, 128)},
      {"more prediction layers than blocks",
       tiny(4, [](GgufWriter& w) { w.u32("m.nextn_predict_layers", 9); }).bytes(), shape(0, 0, 0, 0, 0, 4)},
      {"shared layers hold no cache", tiny(4, [](GgufWriter& w) { w.u32("m.attention.shared_kv_layers", 3); }).bytes(),
       shape(0, 0, 256, 0, 0, 4)},
      {"recurrent layers by list, with state",
       tiny(4, [](GgufWriter& w) {
         w.ints("m.attention.recurrent_layers", GgufWriter::U8, {1, 0, 1, 0})
             .u32("m.ssm.state_size", 16).u32("m.ssm.inner_size", 64).u32("m.ssm.conv_kernel", 4)
             .u32("m.ssm.group_count", 2);
       }).bytes(),
       // per layer: ((4-1) * (64 + 2*16*2) + 16*64) * 4 = 5632; two recurrent layers, times 4
       shape(0, 0, 2 * 256, 0, 2ull * 5632 * 4, 4)},
      {"recurrent layers by interval",
       tiny(6, [](GgufWriter& w) {
         w.u32("m.full_attention_interval", 3).u32("m.ssm.state_size", 1).u32("m.ssm.inner_size", 1);
       }).bytes(),
       shape(0, 0, 2 * 256, 0, 4ull * 4 * 4, 6)},
      {"pure transformer keeps no state", tiny(3, [](GgufWriter& w) { w.u32("m.full_attention_interval", 2); }).bytes(),
       shape(0, 0, 256, 0, 0, 3)},
      {"saturating head products",
       tiny(2, [](GgufWriter& w) { w.u64("m.attention.head_count_kv", 1ull << 62); }).bytes(),
       shape(0, 0, gguf::kSaturated, 0, 0, 2)},
      {"a later value replaces an earlier one", tiny(1, [](GgufWriter& w) { w.u64("m.block_count", 2); }).bytes(),
       shape(0, 0, 2 * 256, 0, 0, 2)},
      {"architecture of 256 bytes is kept",
       GgufWriter().str("general.architecture", std::string(256, 'a'))
           .u32(std::string(256, 'a') + ".block_count", 1).u32(std::string(256, 'a') + ".attention.head_count", 1)
           .u32(std::string(256, 'a') + ".attention.key_length", 1).bytes(),
       shape(0, 0, 4, 0, 0, 1)},
      {"architecture of 257 bytes is skipped",
       GgufWriter().str("general.architecture", std::string(257, 'a'))
           .u32(std::string(257, 'a') + ".block_count", 1).u32(std::string(257, 'a') + ".attention.head_count", 1)
           .u32(std::string(257, 'a') + ".attention.key_length", 1).bytes(),
       std::nullopt},
      {"a key of 65536 bytes", tiny(1, [](GgufWriter& w) { w.u32(std::string(65536, 'k'), 1); }).bytes(),
       shape(0, 0, 256, 0, 0, 1)},
      {"invalid UTF-8 in the architecture matches the same in keys",
       GgufWriter().str("general.architecture", "\xff").u32("\xff.block_count", 1).u32("\xff.attention.head_count", 1)
           .u32("\xfe.attention.key_length", 1).bytes(),
       shape(0, 0, 4, 0, 0, 1)},
  };
  for (const auto& c : cases) {
    auto got = gguf::parse_gguf_bytes(as_bytes(c.bytes));
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(Gguf, DamagedFilesGiveTheirReason) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  auto head = [](std::uint64_t entries) { return GgufWriter().claim_count(entries); };
  const Case cases[] = {
      {"wrong magic", GgufWriter(3, "GGML").bytes(), "not a GGUF file"},
      {"version 1", GgufWriter(1).bytes(), "GGUF version 1 is not supported"},
      {"version 0", GgufWriter(0).bytes(), "GGUF version 1 is not supported"},
      {"empty file", "", "unexpected end of file"},
      {"huge entry count, no entries", head(~0ull).bytes(), "unexpected end of file"},
      {"key of 65537 bytes", GgufWriter().u32(std::string(65537, 'k'), 1).bytes(), "key too long"},
      {"key length 2^64-1", [] { std::string s; GgufWriter::put(s, ~0ull, 8); return GgufWriter().raw(s, 1).bytes(); }(),
       "key too long"},
      {"value type 13", GgufWriter().scalar("k", static_cast<GgufWriter::Type>(13), 0, 4).bytes(),
       "unknown GGUF value type 13"},
      {"array of arrays", GgufWriter().array_of("k", GgufWriter::Array, 1).bytes(), "unsupported GGUF array type"},
      {"array of type 13", GgufWriter().array_of("k", 13, 1).bytes(), "unsupported GGUF array type"},
      {"string array of 2^24 + 1", GgufWriter().array_of("k", GgufWriter::String, 16777217).bytes(),
       "string array too long"},
      {"2^61 uint64 elements", GgufWriter().array_of("k", GgufWriter::U64, 1ull << 61).bytes(), "array too long"},
      {"string of 2^63 bytes", [] {
         std::string s;
         GgufWriter::put(s, 1ull << 63, 8);
         return GgufWriter().raw(std::string("\x01\0\0\0\0\0\0\0k\x08\0\0\0", 13) + s, 1).bytes();
       }(), "skip too long"},
      {"2^60 uint32 elements skip past the end", GgufWriter().array_of("k", GgufWriter::U32, 1ull << 60).u32("n", 1).bytes(),
       "unexpected end of file"},
      {"kept list cut short", GgufWriter().array_of("m.attention.head_count_kv", GgufWriter::U32, 3, "\1\0\0\0").bytes(),
       "unexpected end of file"},
      {"unkept list cut short", GgufWriter().array_of("other", GgufWriter::U32, 3, "\1\0\0\0").bytes(),
       "unexpected end of file"},
  };
  for (const auto& c : cases) {
    auto got = gguf::parse_gguf_bytes(as_bytes(c.bytes));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), vurn_core::CoreError::other(c.error)) << c.name;
    EXPECT_EQ(got.error().text(), c.error) << c.name;
  }
}

TEST(Gguf, EveryCutOfTheMetadataFails) {
  const std::string whole = llama().bytes();
  // The tensor infos are never read, so every cut inside the header and metadata must fail.
  const std::size_t meta_end = llama(3, false).bytes().size();
  for (std::size_t cut = 0; cut < meta_end; ++cut) {
    auto got = gguf::parse_gguf_bytes(as_bytes(whole.substr(0, cut)));
    ASSERT_FALSE(got) << "cut at " << cut;
    EXPECT_EQ(got.error().text(), "unexpected end of file") << "cut at " << cut;
  }
  EXPECT_TRUE(gguf::parse_gguf_bytes(as_bytes(whole.substr(0, meta_end))));
}

TEST(Gguf, FilesAreReadOnceWhileUnchanged) {
  TempDir dir;
  const auto path = dir / "m.gguf";
  auto set_mtime = [&](std::int64_t secs) {
    timespec times[2] = {{secs, 5}, {secs, 5}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  // Two files of the same size: a damaged one and a good one.
  const std::string good = tiny(1).bytes();
  std::string bad = good;
  bad[0] = 'X';

  vurn_core::log::Capture capture;
  { std::ofstream(path, std::ios::binary) << bad; }
  set_mtime(1000);
  EXPECT_EQ(gguf::read_gguf_header(path), std::nullopt);
  auto lines = capture.at(vurn_core::log::Level::Debug, "GGUF header not read");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(*lines[0].field("error"), "not a GGUF file");
  EXPECT_EQ(lines[0].target, "vurn_core::engines::gguf");

  { std::ofstream(path, std::ios::binary) << good; }
  set_mtime(1000);
  EXPECT_EQ(gguf::read_gguf_header(path), std::nullopt) << "same size and time: the failure is remembered";
  EXPECT_EQ(capture.count(vurn_core::log::Level::Debug, "GGUF header not read"), 1u);

  set_mtime(1001);
  EXPECT_EQ(gguf::read_gguf_header(path), shape(0, 0, 256, 0, 0, 1)) << "touched: read again";
  std::filesystem::remove(path);
  EXPECT_EQ(gguf::read_gguf_header(path), std::nullopt) << "gone";
}

TEST(Gguf, LongArraysAreSkippedBySeeking) {
  TempDir dir;
  const auto path = dir / "big.gguf";
  // A model file of 1 GiB whose metadata ends with a list of 1000 floats: one buffer is read.
  GgufWriter w = tiny(1);
  w.array_of("tokenizer.ggml.scores", GgufWriter::F32, 1000, std::string(4000, '\0'));
  { std::ofstream(path, std::ios::binary) << w.bytes(); }
  std::filesystem::resize_file(path, 1ull << 30);  // sparse: a 1 GiB model file
  gguf::ReadStats stats;
  EXPECT_EQ(gguf::read_gguf_file(path, &stats), shape(0, 0, 256, 0, 0, 1));
  EXPECT_LE(stats.bytes_read, 8192u);

  // 2^60 uint32 elements: one seek of 2^62 bytes, after which the next read finds the end.
  GgufWriter far = tiny(1);
  far.array_of("x", GgufWriter::U32, 1ull << 60).u32("y", 1);
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << far.bytes(); }
  vurn_core::log::Capture capture;
  EXPECT_EQ(gguf::read_gguf_file(path), std::nullopt);
  auto lines = capture.at(vurn_core::log::Level::Debug, "GGUF header not read");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(*lines[0].field("error"), "unexpected end of file");
}
