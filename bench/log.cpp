// Cost of a log call: a disabled level (the common case for debug records on the request path)
// and a written record with fields.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "core/foundation/log.hpp"

namespace {

void DisabledDebugWithFields(benchmark::State& state) {
  vurn_core::log::set_level(vurn_core::log::Level::Info);
  std::string model = "qwen2.5-coder-7b";
  std::uint64_t bytes = 123456789;
  for (auto _ : state) {
    LOG_DEBUG("vurn_core::serve::forward", "request forwarded", {"model", model}, {"bytes", bytes},
              {"stream", true});
  }
}
BENCHMARK(DisabledDebugWithFields);

void WrittenInfoWithFields(benchmark::State& state) {
  auto sink = vurn_core::log::use_file("/dev/null");
  if (!sink) {
    state.SkipWithError("cannot open /dev/null");
    return;
  }
  vurn_core::log::set_level(vurn_core::log::Level::Info);
  std::string model = "qwen2.5-coder-7b";
  std::uint64_t bytes = 123456789;
  auto err = vurn_core::CoreError::other("peer answered 503 after 2 attempts");
  for (auto _ : state) {
    LOG_INFO("vurn_core::serve::forward", "request forwarded", {"model", model}, {"bytes", bytes},
             {"stream", true}, {"error", err});
  }
  vurn_core::log::use_console(vurn_core::log::ConsoleStream::Stderr);
}
BENCHMARK(WrittenInfoWithFields);

}  // namespace

BENCHMARK_MAIN();
