// Reading the header of a GGUF model shaped like a real 7B model: 1,000 tensors, a vocabulary of
// 30,000 strings with its scores and token types, 30,000 merges, in a 3.8 GiB (sparse) file.
// Reported: the time of one uncached read and the bytes taken from the file, beside a plain
// sequential read of the same metadata section (the I/O floor) as the baseline.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/gguf_writer.hpp"
#include "core/engines/gguf.hpp"

namespace {

namespace fs = std::filesystem;
namespace gguf = vurn_core::engines::gguf;

constexpr std::uint64_t kFileSize = 3'800'000'000ull;

struct Model {
  fs::path path;
  std::size_t metadata_bytes = 0;  // header and metadata, without the tensor infos
};

const Model& model() {
  static const Model m = [] {
    using W = vurn_test::GgufWriter;
    W w;
    w.str("general.architecture", "llama").str("general.name", "bench-7b").u32("general.file_type", 15)
        .u32("llama.context_length", 32768).u32("llama.embedding_length", 4096).u32("llama.block_count", 32)
        .u32("llama.feed_forward_length", 11008).u32("llama.rope.dimension_count", 128)
        .u32("llama.attention.head_count", 32).u32("llama.attention.head_count_kv", 8)
        .f32("llama.attention.layer_norm_rms_epsilon", 1e-5f).f32("llama.rope.freq_base", 1e6f)
        .str("tokenizer.ggml.model", "llama").str("tokenizer.ggml.pre", "default");
    std::vector<std::string> tokens, merges;
    tokens.reserve(30000);
    merges.reserve(30000);
    for (int i = 0; i < 30000; ++i) {
      tokens.push_back("tok" + std::to_string(i * 7919 % 100000));
      merges.push_back("m" + std::to_string(i) + " x" + std::to_string(i % 977));
    }
    w.strings("tokenizer.ggml.tokens", tokens)
        .ints("tokenizer.ggml.scores", W::F32, std::vector<std::uint64_t>(30000, 0))
        .ints("tokenizer.ggml.token_type", W::I32, std::vector<std::uint64_t>(30000, 1))
        .strings("tokenizer.ggml.merges", merges)
        .u32("tokenizer.ggml.bos_token_id", 1).u32("tokenizer.ggml.eos_token_id", 2)
        .str("tokenizer.chat_template", std::string(3000, 't')).u32("general.quantization_version", 2);
    Model out;
    out.metadata_bytes = w.bytes().size();
    for (int i = 0; i < 1000; ++i)
      w.tensor("blk." + std::to_string(i / 31) + ".t" + std::to_string(i) + ".weight", {4096, 4096}, 12,
               static_cast<std::uint64_t>(i) * 9'437'184);
    out.path = fs::temp_directory_path() / ("vurn-bench-" + std::to_string(::getpid()) + ".gguf");
    w.write(out.path, kFileSize);
    return out;
  }();
  return m;
}

void ReadGgufHeader(benchmark::State& state) {
  const Model& m = model();
  gguf::ReadStats stats;
  for (auto _ : state) {
    stats = {};
    auto shape = gguf::read_gguf_file(m.path, &stats);
    if (!shape) {
      state.SkipWithError("the model was not read");
      return;
    }
    benchmark::DoNotOptimize(shape);
  }
  state.counters["bytes_read"] = static_cast<double>(stats.bytes_read);
  state.counters["seeks"] = static_cast<double>(stats.skips);
  state.counters["read_percent_of_file"] = 100.0 * static_cast<double>(stats.bytes_read) / kFileSize;
}
BENCHMARK(ReadGgufHeader)->Unit(benchmark::kMillisecond);

// Baseline: read() of the metadata section alone, in 8 KiB pieces, into one buffer.
void RawReadOfMetadata(benchmark::State& state) {
  const Model& m = model();
  std::vector<char> buf(8192);
  for (auto _ : state) {
    int fd = ::open(m.path.c_str(), O_RDONLY | O_CLOEXEC);
    std::size_t left = m.metadata_bytes;
    while (left > 0) {
      ssize_t got = ::read(fd, buf.data(), std::min(left, buf.size()));
      if (got <= 0) break;
      left -= static_cast<std::size_t>(got);
      benchmark::DoNotOptimize(buf.data());
    }
    ::close(fd);
  }
  state.counters["bytes_read"] = static_cast<double>(m.metadata_bytes);
}
BENCHMARK(RawReadOfMetadata)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove(model().path, ec);
  return 0;
}
