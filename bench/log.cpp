// Cost of a log call: a disabled level (the common case for debug records on the request path),
// a written record with fields, and the two lines the serving path writes for every request as
// the running agent writes them (to the file sink, beside an observer that takes none of them).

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

// Lines at info and above go to a file sink, as in the running agent (on /dev/null).
bool to_file_sink(benchmark::State& state) {
  if (!vurn_core::log::use_file("/dev/null")) {
    state.SkipWithError("cannot open /dev/null");
    return false;
  }
  vurn_core::log::set_level(vurn_core::log::Level::Info);
  return true;
}

void WrittenInfoWithFields(benchmark::State& state) {
  if (!to_file_sink(state)) return;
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

// The two lines the serving proxy logs for each request, once per iteration.
void log_request_lines(benchmark::State& state) {
  const std::string path = "/v1/chat/completions";
  const std::string destination = "local";
  std::uint64_t n = 0;
  for (auto _ : state) {
    ++n;
    LOG_INFO("vurn_core::requests", "received", {"path", path}, {"streamed", (n & 1) != 0}, {"bytes", 73 + (n & 63)});
    LOG_INFO("vurn_core::requests", "reply finished", {"destination", destination}, {"first_chunk_ms", n % 40},
             {"total_ms", n % 41}, {"bytes", 172 + (n & 127)});
  }
}

void RequestLines(benchmark::State& state) {
  if (!to_file_sink(state)) return;
  vurn_core::log::set_observer(
      [](const vurn_core::log::Record&) {},
      [](std::string_view target, vurn_core::log::Level) noexcept { return target != "vurn_core::requests"; });
  log_request_lines(state);
  vurn_core::log::set_observer({});
  vurn_core::log::use_console(vurn_core::log::ConsoleStream::Stderr);
}
BENCHMARK(RequestLines);

// The same two lines per request from several workers at once, each on a thread of its own, into
// the one file sink of the process.
void RequestLinesFromWorkers(benchmark::State& state) {
  if (state.thread_index() == 0 && !to_file_sink(state)) return;
  log_request_lines(state);
  if (state.thread_index() == 0) vurn_core::log::use_console(vurn_core::log::ConsoleStream::Stderr);
}
BENCHMARK(RequestLinesFromWorkers)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
