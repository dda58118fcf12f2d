// Chat-completions event streams translated into Anthropic events and into Responses events, one
// stream at a time on one thread: fresh translator per stream, every event appended to one output
// buffer kept from stream to stream, or (the "FreshOutput" rows) to an output of its own per
// stream, as the serving proxy has. Reads come split after each blank line, or in 16 KiB slices.
// Rows report ms per stream (the time per iteration), input MB/s, events/s, the bytes allocated
// per event and the events of each type; the "parse only" row is the floor of reading the same
// data lines into JSON values (the members the translators read) without translating them. Before it is timed,
// each translation is checked against its input: the text and the tool-call arguments come out equal, the usage is
// carried over, one start and one stop, as many blocks closed as opened.
//
// The recorded streams are read from $VURN_BENCH_DATA (default /work/shared/bench-data).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <new>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/parse.hpp"
#include "core/runtime/clock.hpp"
#include "core/translate/anthropic.hpp"
#include "core/translate/openai_chat/lines.hpp"
#include "core/translate/openai_responses.hpp"

namespace {

std::atomic<std::uint64_t> g_allocated{0};

}  // namespace

void* operator new(std::size_t n) {
  g_allocated.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace json = vurn_core::json;
namespace responses = vurn_core::translate::openai_responses;
using vurn_core::translate::anthropic::AnthropicReplyTranslator;

enum class Dialect { Anthropic, Responses, ParseOnly };

std::string load(const char* name) {
  const char* dir = std::getenv("VURN_BENCH_DATA");
  std::string path = std::string(dir ? dir : "/work/shared/bench-data") + "/" + name;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string_view> split_after_blank_lines(std::string_view data) {
  std::vector<std::string_view> reads;
  while (!data.empty()) {
    std::size_t at = data.find("\n\n");
    std::size_t n = at == std::string_view::npos ? data.size() : at + 2;
    reads.push_back(data.substr(0, n));
    data.remove_prefix(n);
  }
  return reads;
}

std::vector<std::string_view> split_slices(std::string_view data, std::size_t size) {
  std::vector<std::string_view> reads;
  for (std::size_t i = 0; i < data.size(); i += size) reads.push_back(data.substr(i, size));
  return reads;
}

std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Takes the next line (without its line feed) off the front of `rest`.
std::string_view next_line(std::string_view& rest) {
  std::size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  return line;
}

// Checks the translated stream against its input: tool-call arguments reassembled per call, the
// usage carried over, one start and one stop. Empty when it holds.
std::string check(Dialect dialect, std::string_view input, std::string_view output) {
  std::map<std::uint64_t, std::string> in_args;
  std::string in_text, out_text;
  std::uint64_t prompt = 0, completion = 0;
  for (std::string_view rest = input; !rest.empty();) {
    std::string_view line = next_line(rest);
    if (!line.starts_with("data: {")) continue;
    auto v = json::parse(line.substr(6));
    if (!v) return "unreadable input line";
    if (const auto* u = v->pointer("/usage/prompt_tokens")) prompt = u->as_u64();
    if (const auto* u = v->pointer("/usage/completion_tokens")) completion = u->as_u64();
    if (const auto* t = v->pointer("/choices/0/delta/content"); t && t->is_string()) in_text += t->as_string();
    const auto* calls = v->pointer("/choices/0/delta/tool_calls");
    if (calls == nullptr) continue;
    for (const auto& c : calls->elements()) {
      if (const auto* a = c.pointer("/function/arguments")) in_args[c.find("index")->as_u64()] += a->as_string();
    }
  }
  std::map<std::uint64_t, std::string> out_args;
  for (std::string_view rest = output; !rest.empty();) {
    std::string_view line = next_line(rest);
    if (!line.starts_with("data: ")) continue;
    auto v = json::parse(line.substr(6));
    if (!v) return "unreadable output event";
    if (dialect == Dialect::Anthropic) {
      if (const auto* p = v->pointer("/delta/partial_json")) out_args[v->find("index")->as_u64()] += p->as_string();
      if (const auto* t = v->pointer("/delta/text")) out_text += t->as_string();
      if (const auto* u = v->pointer("/usage/input_tokens"); u != nullptr && v->pointer("/delta/stop_reason")) {
        if (u->as_u64() != prompt || v->pointer("/usage/output_tokens")->as_u64() != completion) return "usage lost";
      }
      continue;
    }
    std::string_view type = v->find("type")->as_string();
    if (type == "response.function_call_arguments.delta") {
      out_args[v->find("output_index")->as_u64()] += v->find("delta")->as_string();
    } else if (type == "response.output_text.delta") {
      out_text += v->find("delta")->as_string();
    } else if (type == "response.completed") {
      const auto* u = v->pointer("/response/usage");
      if (u == nullptr || u->find("input_tokens")->as_u64() != prompt ||
          u->find("output_tokens")->as_u64() != completion) {
        return "usage lost";
      }
    }
  }
  if (in_text != out_text) return "text differs";
  if (in_args.size() != out_args.size()) return "tool calls differ";
  auto o = out_args.begin();
  for (const auto& [index, text] : in_args) {
    auto a = json::parse(text), b = json::parse(o->second);
    if (!a || !b || !(*a == *b)) return "tool-call arguments differ";
    ++o;
  }
  const bool ends = dialect == Dialect::Anthropic
                        ? count(output, "event: message_start\n") == 1 && count(output, "event: message_stop\n") == 1
                        : count(output, "event: response.created\n") == 1 &&
                              count(output, "event: response.completed\n") == 1;
  if (!ends) return "start or stop missing";
  const bool blocks = dialect == Dialect::Anthropic
                          ? count(output, "event: content_block_start\n") == count(output, "event: content_block_stop\n")
                          : count(output, "event: response.output_item.added\n") ==
                                count(output, "event: response.output_item.done\n");
  if (!blocks) return "blocks opened and closed differ";
  return {};
}

// How many events of each type the translation wrote.
std::map<std::string, std::size_t> events_by_type(std::string_view output) {
  std::map<std::string, std::size_t> out;
  for (std::string_view rest = output; !rest.empty();) {
    std::string_view line = next_line(rest);
    if (line.starts_with("event: ")) ++out[std::string(line.substr(7))];
  }
  return out;
}

const vurn_core::runtime::ManualClock& bench_clock() {
  static const vurn_core::runtime::ManualClock clock;
  return clock;
}

// The tool-call memory every stream shares, as the serving proxy's requests do.
vurn_core::translate::openai_chat::ToolCallExtras& bench_extras() {
  static vurn_core::translate::openai_chat::ToolCallExtras extras;
  return extras;
}

// The top-level members of a chunk that the translators read (and so build).
constexpr std::string_view kTranslatorsRead[] = {"choices", "usage", "error"};

// One stream through a fresh translator of the dialect.
void translate(Dialect dialect, const std::vector<std::string_view>& reads, std::string& out) {
  if (dialect == Dialect::Anthropic) {
    AnthropicReplyTranslator t{"claude-sonnet-5", true, bench_extras()};
    for (auto r : reads) t.feed(r, out);
    t.finish(out);
    return;
  }
  responses::ResponsesRequestInfo info;
  info.model = "gpt-5-codex";
  responses::ResponsesReplyTranslator t{std::move(info), true, responses::random_uuid_source(), bench_clock()};
  for (auto r : reads) t.feed(r, out);
  t.finish(out);
}

void run(benchmark::State& state, const char* file, bool slices, Dialect dialect, bool fresh_output = false) {
  static std::map<std::string, std::string> data;
  std::string& input = data[file];
  if (input.empty()) input = load(file);
  if (input.empty()) {
    state.SkipWithError("bench data missing (set VURN_BENCH_DATA)");
    return;
  }
  auto reads = slices ? split_slices(input, 16384) : split_after_blank_lines(input);
  std::string out;
  out.reserve(input.size() * 2);
  const Dialect checked = dialect == Dialect::ParseOnly ? Dialect::Anthropic : dialect;
  translate(checked, reads, out);
  if (std::string fault = check(checked, input, out); !fault.empty()) {
    state.SkipWithError(fault.c_str());
    return;
  }
  const std::size_t events = count(out, "event: ");
  const auto by_type = events_by_type(out);
  for (int warm = 0; warm < 30; ++warm) {
    out.clear();
    translate(checked, reads, out);
  }
  std::uint64_t allocated = 0;
  for (auto _ : state) {
    out.clear();
    std::uint64_t before = g_allocated.load(std::memory_order_relaxed);
    if (fresh_output) {
      std::string own;
      translate(dialect, reads, own);
      benchmark::DoNotOptimize(own.data());
    } else if (dialect != Dialect::ParseOnly) {
      translate(dialect, reads, out);
    } else {
      std::string pending;
      json::ParseArena arena;
      for (auto r : reads) {
        pending.append(r);
        std::string_view rest = pending;
        for (std::size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) {
          std::string_view payload;
          if (vurn_core::translate::openai_chat::read_event_line(rest.substr(0, nl), payload) ==
              vurn_core::translate::openai_chat::LineKind::Data) {
            const auto* v =
                vurn_core::translate::openai_chat::parse_event_payload(payload, kTranslatorsRead, arena);
            benchmark::DoNotOptimize(v);
          }
        }
        pending.erase(0, pending.size() - rest.size());
      }
    }
    allocated += g_allocated.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
  state.counters["events/s"] =
      benchmark::Counter(static_cast<double>(events * state.iterations()), benchmark::Counter::kIsRate);
  state.counters["alloc_B/event"] =
      static_cast<double>(allocated) / static_cast<double>(events * state.iterations());
  if (dialect != Dialect::ParseOnly) {
    for (const auto& [type, n] : by_type) state.counters[type] = static_cast<double>(n);
  }
}

#define VURN_TRANSLATION_BENCH(name, file, slices, dialect)                             \
  void name(benchmark::State& s) { run(s, file, slices, Dialect::dialect); }            \
  BENCHMARK(name)->Unit(benchmark::kMillisecond)->Iterations(200)
#define VURN_TRANSLATION_BENCH_FRESH(name, file, dialect)                               \
  void name(benchmark::State& s) { run(s, file, false, Dialect::dialect, true); }       \
  BENCHMARK(name)->Unit(benchmark::kMillisecond)->Iterations(200)

VURN_TRANSLATION_BENCH(AnthropicEvents_ToolCalls_BlankLineReads, "chat-stream-2000.sse", false, Anthropic);
VURN_TRANSLATION_BENCH(AnthropicEvents_ToolCalls_16KiBReads, "chat-stream-2000.sse", true, Anthropic);
VURN_TRANSLATION_BENCH(AnthropicEvents_Text_BlankLineReads, "chat-stream-text-2000.sse", false, Anthropic);
VURN_TRANSLATION_BENCH(AnthropicEvents_Text_16KiBReads, "chat-stream-text-2000.sse", true, Anthropic);
VURN_TRANSLATION_BENCH(ResponsesEvents_ToolCalls_BlankLineReads, "chat-stream-2000.sse", false, Responses);
VURN_TRANSLATION_BENCH(ResponsesEvents_ToolCalls_16KiBReads, "chat-stream-2000.sse", true, Responses);
VURN_TRANSLATION_BENCH(ResponsesEvents_Text_BlankLineReads, "chat-stream-text-2000.sse", false, Responses);
VURN_TRANSLATION_BENCH(ResponsesEvents_Text_16KiBReads, "chat-stream-text-2000.sse", true, Responses);
VURN_TRANSLATION_BENCH_FRESH(AnthropicEvents_ToolCalls_FreshOutput, "chat-stream-2000.sse", Anthropic);
VURN_TRANSLATION_BENCH_FRESH(ResponsesEvents_ToolCalls_FreshOutput, "chat-stream-2000.sse", Responses);
VURN_TRANSLATION_BENCH(ParseOnly_ToolCalls_BlankLineReads, "chat-stream-2000.sse", false, ParseOnly);

}  // namespace

BENCHMARK_MAIN();
