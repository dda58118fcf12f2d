// Configuration documents on a 2,000-line config.toml with comments, dotted keys, inline tables,
// arrays and multi-line strings: the parse beside toml++'s parse of the same text (the peer keeps
// no layout), and a whole round as the connect engine makes it: parse, three edits (a root value
// replaced, a new provider section, a member added to an inline table deep in the file), render.
// Each reports the bytes and blocks allocated per iteration. Goals: our parse within 2x toml++'s,
// a round under 1 ms.
//
// Then large files of 2,000, 20,000 and 200,000 small tables (a profile each, as a person with
// many projects has): toml++'s parse as the floor, our parse, and Codex's connect edits as the
// connect engine makes them (parse, its ten settings, render). Goal: the connect within 3x
// toml++'s parse of the same file.
//
// And an opencode.json whose one object has 12,500 to 100,000 members: OpenCode's connect edits as
// the connect engine makes them. Goal: linear in the members.
//
//   build/bench/bench_connect_doc

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>

#include "core/connect/apply.hpp"
#include "core/connect/apps/codex/codex.hpp"
#include "core/connect/apps/opencode/opencode.hpp"
#include "core/connect/doc.hpp"
#include "core/json/value.hpp"

#if VURN_BENCH_TOMLPLUSPLUS
#include <toml++/toml.h>
#endif

namespace {

std::uint64_t g_bytes = 0;
std::uint64_t g_blocks = 0;
bool g_counting = false;

void* counted(std::size_t n) {
  if (g_counting) {
    g_bytes += n;
    ++g_blocks;
  }
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace cdoc = vurn_core::connect;
namespace json = vurn_core::json;

namespace {

std::string config_toml() {
  std::string t =
      "# Codex configuration\n"
      "# (a long one: many profiles, each with its own provider settings)\n\n"
      "model = \"gpt-5\"\n"
      "model_provider = \"openai\"\n"
      "approval_policy = \"on-request\"\n"
      "sandbox_mode = \"workspace-write\"\n"
      "history.persistence = \"save-all\"\n"
      "history.max_bytes = 1048576\n\n"
      "[model_providers.openai]\n"
      "name = \"OpenAI\"\n"
      "base_url = \"https://api.openai.com/v1\"\n"
      "env_key = \"OPENAI_API_KEY\"\n\n"
      "[model_providers.azure]\n"
      "name = \"Azure\"   # the company one\n"
      "base_url = \"https://example.openai.azure.com/openai\"\n"
      "query_params = { api-version = \"2025-04-01-preview\" }\n\n";
  std::size_t lines = 0;
  for (char c : t) lines += c == '\n';
  for (int i = 0; lines < 2000; ++i) {
    std::string n = std::to_string(i);
    std::string block =
        "# profile " + n + ": settings for one project\n"
        "[profiles.p" + n + "]\n"
        "model = \"model-" + n + "\"            # picked by hand\n"
        "model_reasoning_effort = 'high'\n"
        "env = { HOME = \"/home/user\", LEVEL = \"" + n + "\", FLAGS = { fast = true, retries = 3 } }\n"
        "tools.web_search = true\n"
        "tools.shell.timeout_ms = 1" + n + "_000\n"
        "args = [\"--color\", \"--jobs\", " + n + ", 1.5e3]\n"
        "notes = \"\"\"\n"
        "first line of the notes of profile " + n + "\n"
        "second line, with a # that is no comment\n"
        "\"\"\"\n"
        "updated = 2025-05-27T07:32:00Z\n\n";
    t += block;
    for (char c : block) lines += c == '\n';
  }
  return t;
}

const std::string& text() {
  static const std::string t = config_toml();
  return t;
}

void report(benchmark::State& state, std::uint64_t bytes, std::uint64_t blocks) {
  auto n = static_cast<double>(state.iterations());
  state.counters["bytes_alloc"] = benchmark::Counter(static_cast<double>(bytes) / n);
  state.counters["blocks_alloc"] = benchmark::Counter(static_cast<double>(blocks) / n);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

// Each parse of `t`, its allocations counted.
void parse_ours(benchmark::State& state, const std::string& t) {
  g_bytes = g_blocks = 0;
  for (auto _ : state) {
    g_counting = true;
    auto doc = cdoc::parse_config_doc(t, "config.toml");
    g_counting = false;
    if (!doc) state.SkipWithError("the benchmark's document does not parse");
    benchmark::DoNotOptimize(doc);
  }
}

void BM_Parse_Ours(benchmark::State& state) {
  parse_ours(state, text());
  report(state, g_bytes, g_blocks);
}
BENCHMARK(BM_Parse_Ours)->Unit(benchmark::kMicrosecond);

#if VURN_BENCH_TOMLPLUSPLUS
void parse_tomlplusplus(benchmark::State& state, const std::string& t) {
  g_bytes = g_blocks = 0;
  for (auto _ : state) {
    g_counting = true;
    toml::table table = toml::parse(t);
    g_counting = false;
    benchmark::DoNotOptimize(table);
  }
}

void BM_Parse_TomlPlusPlus(benchmark::State& state) {
  parse_tomlplusplus(state, text());
  report(state, g_bytes, g_blocks);
}
BENCHMARK(BM_Parse_TomlPlusPlus)->Unit(benchmark::kMicrosecond);
#endif

void BM_Round_ParseThreeEditsRender(benchmark::State& state) {
  const std::string& t = text();
  const json::Value model("qwen3-coder");
  const json::Value url("http://127.0.0.1:8100/v1");
  const json::Value flag("1");
  const std::vector<std::string> model_path{"model"};
  const std::vector<std::string> url_path{"model_providers", "vurn", "base_url"};
  const std::vector<std::string> env_path{"profiles", "p100", "env", "VURN"};
  g_bytes = g_blocks = 0;
  std::size_t size = 0;
  for (auto _ : state) {
    g_counting = true;
    auto doc = cdoc::parse_config_doc(t, "config.toml");
    bool ok = doc && doc->set(model_path, model) && doc->set(url_path, url) && doc->set(env_path, flag);
    std::string out = ok ? cdoc::render_config_doc(*doc) : std::string();
    g_counting = false;
    if (!ok) state.SkipWithError("an edit failed");
    size = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["out_bytes"] = benchmark::Counter(static_cast<double>(size));
  report(state, g_bytes, g_blocks);
}
BENCHMARK(BM_Round_ParseThreeEditsRender)->Unit(benchmark::kMicrosecond);

// A config.toml of `tables` profiles of a few lines each.
std::string tables_toml(std::int64_t tables) {
  std::string t = "# Codex configuration, with a profile for each project\nmodel = \"gpt-5\"\n\n";
  for (std::int64_t i = 0; i < tables; ++i) {
    const std::string n = std::to_string(i);
    t += "[profiles.p";
    t += n;
    t += "]  # project ";
    t += n;
    t += "\nmodel = \"model-";
    t += n;
    t += "\"\ntools.web_search = ";
    t += i % 2 ? "true" : "false";
    t += "\n\n";
  }
  return t;
}

const std::string& tables_text(std::int64_t tables) {
  static std::map<std::int64_t, std::string> texts;
  auto it = texts.find(tables);
  if (it == texts.end()) it = texts.emplace(tables, tables_toml(tables)).first;
  return it->second;
}

void report_tables(benchmark::State& state, const std::string& t) {
  auto n = static_cast<double>(state.iterations());
  state.counters["bytes_alloc"] = benchmark::Counter(static_cast<double>(g_bytes) / n);
  state.counters["file_bytes"] = benchmark::Counter(static_cast<double>(t.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}

#if VURN_BENCH_TOMLPLUSPLUS
void BM_Tables_Parse_TomlPlusPlus(benchmark::State& state) {
  const std::string& t = tables_text(state.range(0));
  parse_tomlplusplus(state, t);
  report_tables(state, t);
}
BENCHMARK(BM_Tables_Parse_TomlPlusPlus)->Arg(2000)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);
#endif

void BM_Tables_Parse_Ours(benchmark::State& state) {
  const std::string& t = tables_text(state.range(0));
  parse_ours(state, t);
  report_tables(state, t);
}
BENCHMARK(BM_Tables_Parse_Ours)->Arg(2000)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);

void BM_Tables_CodexConnect(benchmark::State& state) {
  const std::string& t = tables_text(state.range(0));
  std::vector<cdoc::OfferedModel> served(1);
  served[0].name = "qwen3-coder";
  served[0].context = 65536;
  const auto edits = vurn_core::connect::apps::codex::codex_config_edits(
      "http://127.0.0.1:8100/v1", served, "qwen3-coder",
      std::filesystem::path("/home/user/.codex/tessaryn-models.json"));
  g_bytes = g_blocks = 0;
  for (auto _ : state) {
    g_counting = true;
    auto doc = cdoc::doc_with_settings(t, "config.toml", edits);
    std::string out = doc ? cdoc::render_config_doc(*doc) : std::string();
    g_counting = false;
    if (!doc) state.SkipWithError("an edit failed");
    benchmark::DoNotOptimize(out);
  }
  report_tables(state, t);
}
BENCHMARK(BM_Tables_CodexConnect)->Arg(2000)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);

// An opencode.json whose one object holds `members` members (a person's long list of one kind of
// setting), beside the few settings of its own.
std::string members_json(std::int64_t members) {
  std::string t = "{\n  \"$schema\": \"https://opencode.ai/config.json\",\n  \"theme\": \"dark\",\n  \"agent\": {";
  for (std::int64_t i = 0; i < members; ++i) {
    t += i == 0 ? "\n" : ",\n";
    t += "    \"a";
    t += std::to_string(i);
    t += "\": ";
    t += std::to_string(i);
  }
  t += "\n  }\n}\n";
  return t;
}

const std::string& members_text(std::int64_t members) {
  static std::map<std::int64_t, std::string> texts;
  auto it = texts.find(members);
  if (it == texts.end()) it = texts.emplace(members, members_json(members)).first;
  return it->second;
}

// OpenCode's connect edits as the connect engine makes them (parse, its settings, render) on an
// object of 12.5k to 100k members. Goal: linear in the members (100k take about 8x the time of
// 12.5k).
void BM_Members_OpenCodeConnect(benchmark::State& state) {
  const std::string& t = members_text(state.range(0));
  std::vector<cdoc::OfferedModel> served(1);
  served[0].name = "qwen3-coder";
  served[0].context = 65536;
  const auto edits =
      vurn_core::connect::apps::opencode::opencode_config_edits("http://127.0.0.1:8100/v1", served, "qwen3-coder");
  g_bytes = g_blocks = 0;
  for (auto _ : state) {
    g_counting = true;
    auto doc = cdoc::doc_with_settings(t, "opencode.json", edits);
    std::string out = doc ? cdoc::render_config_doc(*doc) : std::string();
    g_counting = false;
    if (!doc) state.SkipWithError("an edit failed");
    benchmark::DoNotOptimize(out);
  }
  report_tables(state, t);
}
BENCHMARK(BM_Members_OpenCodeConnect)
    ->Arg(12500)
    ->Arg(25000)
    ->Arg(50000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::size_t lines = 0;
  for (char c : text()) lines += c == '\n';
  std::printf("config.toml: %zu lines, %zu bytes\n", lines, text().size());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
