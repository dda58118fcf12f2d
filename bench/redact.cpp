// Secret masking runs on every forwarded log line: 1 MiB of typical agent log lines, one run
// without any secret and one where about one line in four carries one. The plain copy of the same
// bytes is the floor to compare with.

#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <vector>

#include "core/telemetry/diagnostics.hpp"

namespace {

constexpr std::size_t kLogBytes = 1 << 20;

std::vector<std::string> make_log(bool with_secrets) {
  const std::array<const char*, 6> plain = {
      "request forwarded model=\"qwen2.5-coder-7b\" bytes=123456 stream=true status=200",
      "engine ready port=41235 load_secs=12.5 context=32768 slots=4",
      "telemetry round published metrics=17 results=3 took_ms=2",
      "download progress artifact=\"sha256:9f2c4d\" done=734003200 total=4368491520",
      "zenoh connect failed; will retry error=\"connection refused\" router=tcp/127.0.0.1:7447",
      "desired state applied deployments=2 revision=118 changed=false"};
  const std::array<const char*, 3> secret = {
      "registry login url=https://robot:Xk3v9q@registry.example:5000/v2/ ok",
      "provider call failed header=\"Authorization: Bearer sk-live-abcdef0123456789\" status=401",
      "fetching /blob?se=2026-12-15&sp=r&sig=Qm9vZ2llV29vZ2ll%2F&api_key=k-123 attempt=2"};
  std::vector<std::string> lines;
  std::size_t total = 0;
  for (std::size_t i = 0; total < kLogBytes; ++i) {
    std::string line = (with_secrets && i % 4 == 3) ? secret[(i / 4) % secret.size()] : plain[i % plain.size()];
    total += line.size() + 1;
    lines.push_back(std::move(line));
  }
  return lines;
}

void run(benchmark::State& state, bool with_secrets) {
  const auto lines = make_log(with_secrets);
  std::size_t bytes = 0;
  for (const auto& l : lines) bytes += l.size();
  for (auto _ : state) {
    for (const auto& l : lines) benchmark::DoNotOptimize(vurn_core::telemetry::diagnostics::redact_secrets(l));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void RedactPlainLog(benchmark::State& state) { run(state, false); }
BENCHMARK(RedactPlainLog);

void RedactLogWithSecrets(benchmark::State& state) { run(state, true); }
BENCHMARK(RedactLogWithSecrets);

void CopyLog(benchmark::State& state) {
  const auto lines = make_log(true);
  std::size_t bytes = 0;
  for (const auto& l : lines) bytes += l.size();
  for (auto _ : state) {
    for (const auto& l : lines) benchmark::DoNotOptimize(std::string(l));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(CopyLog);

}  // namespace
BENCHMARK_MAIN();
