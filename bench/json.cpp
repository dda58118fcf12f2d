// Parse and compact-write throughput of the JSON module on chat-completion request bodies (long
// message contents and tool outputs), ~1 MiB and ~64 MiB, with Boost.JSON as the peer; and what
// the serving path spends on a small request body: parsing it, looking up the members it reads,
// letting it go.
//
//   build/bench/bench_json --benchmark_filter=MiB:1/

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"

#if VURN_BENCH_BOOST_JSON
#include <boost/json.hpp>
#endif

namespace json = vurn_core::json;

namespace {

// Prose and source-code-like text: mostly ASCII, line feeds, quotes and backslashes to escape,
// now and then a multi-byte character.
std::string text_block(std::mt19937& rng, std::size_t bytes, bool code) {
  static const char* words[] = {"the", "model", "request", "returns", "a", "value", "of", "context",
                                "with", "tokens", "when", "stream", "is", "set", "function", "result",
                                "caf\xc3\xa9", "na\xc3\xafve", "\xe2\x86\x92", "data", "error", "path"};
  static const char* code_lines[] = {
      "    if (value == nullptr) { return \"missing\"; }",
      "    for (auto& item : items) total += item.size();",
      "    const std::string path = \"C:\\\\Users\\\\dev\\\\project\";",
      "  }",
      "#include <vector>",
      "    log(\"status: %d\\n\", code);  // \xe2\x9c\x93 done",
  };
  std::string out;
  // Pieces are appended whole, so the text can pass the requested size by less than one piece. The
  // extra 80 bytes cover the longest code line and its line feed, so the string does not grow
  // again.
  out.reserve(bytes + 80);
  std::size_t line = 0;
  while (out.size() < bytes) {
    // Code lines bring their own length, so the wrapping below applies to prose alone.
    if (code) {
      out += code_lines[rng() % std::size(code_lines)];
      out += '\n';
      continue;
    }
    const char* w = words[rng() % std::size(words)];
    out += w;
    // Counts bytes, not characters, plus one for the separator; a word with a multi-byte character
    // counts for more than it shows.
    line += std::char_traits<char>::length(w) + 1;
    // The break comes after the word that passes 70: at 68, adding "request" gives 76 and ends the
    // line. About one break in four is a blank line, as between paragraphs.
    if (line > 70) {
      out += rng() % 4 == 0 ? "\n\n" : "\n";
      line = 0;
    } else {
      out += ' ';
    }
  }
  return out;
}

// Builds the i-th message of a repeating cycle of four: user prompt, assistant tool call, tool
// output, assistant answer. The text lengths are drawn from rng too, so adding, removing or
// reordering a draw changes every message after it.
json::Value message(std::mt19937& rng, int i) {
  switch (i % 4) {
    case 0:
      // Requests 2000 to 7999 bytes of prose; escaping makes the written JSON longer.
      return json::Value::object({{"role", "user"}, {"content", text_block(rng, 2000 + rng() % 6000, false)}});
    case 1:
      return json::Value::object({
          {"role", "assistant"},
          {"content", nullptr},
          {"tool_calls",
           json::Value::array({json::Value::object({
               {"id", "call_" + std::to_string(rng())},
               {"type", "function"},
               {"function", json::Value::object({{"name", "read_file"},
                                                 {"arguments", R"({"path":"src/main.cpp","offset":0,"limit":400})"}})},
           })})},
      });
    case 2:
      // The largest kind, 4000 to 15999 bytes of code-like text, so much of the document is
      // strings with quotes, backslashes and line feeds to escape.
      return json::Value::object({{"role", "tool"},
                                  {"tool_call_id", "call_" + std::to_string(rng())},
                                  {"content", text_block(rng, 4000 + rng() % 12000, true)}});
    default:
      return json::Value::object({{"role", "assistant"}, {"content", text_block(rng, 1000 + rng() % 3000, false)}});
  }
}

std::string chat_document(std::size_t target) {
  // The fixed seed makes the document the same on each run. mt19937's sequence is set by the
  // standard, and the draws are reduced with % because the library distributions may differ
  // between implementations.
  std::mt19937 rng(42);
  json::Value doc = json::Value::object({
      {"model", "qwen2.5-coder-32b-instruct"},
      {"stream", true},
      {"temperature", 0.2},
      {"max_tokens", 4096},
      {"tools", json::Value::array({json::Value::object({
                    {"type", "function"},
                    {"function", json::Value::object({
                                     {"name", "read_file"},
                                     {"description", "Reads a file of the workspace."},
                                     {"parameters", json::Value::object({{"type", "object"},
                                                                         {"properties", json::Value::object({
                                                                                            {"path", json::Value::object({{"type", "string"}})},
                                                                                            {"offset", json::Value::object({{"type", "integer"}})},
                                                                                        })},
                                                                         {"required", json::Value::array({"path"})}})},
                                 })},
                })})},
  });
  // This refers to a value inside doc, so finish with it before adding other members to doc.
  json::Value& messages = doc["messages"];
  messages.push_back(json::Value::object({{"role", "system"}, {"content", text_block(rng, 3000, false)}}));
  std::size_t size = 0;
  // The size reached ends the loop, not the count; i just selects the kind of message.
  for (int i = 0; size < target; ++i) {
    json::Value m = message(rng, i);
    // The extra byte stands for the comma between array elements. The tools and the system message
    // are not counted and the last message is kept whole, so the result is somewhat larger than
    // target.
    size += json::write_compact(m).size() + 1;
    messages.push_back(std::move(m));
  }
  // Compact output matters here: BM_VurnWriteCompact compares its own compact text with this one
  // byte for byte.
  return json::write_compact(doc);
}

// Each document is built on its first request and kept, so a run filtered to 1 MiB does not pay
// for the large one. Every argument other than 1 gets the 64 MiB text; a new size in sizes() needs
// its own branch here.
const std::string& document(std::size_t mib) {
  if (mib == 1) {
    static const std::string one = chat_document(std::size_t(1) << 20);
    return one;
  }
  static const std::string big = chat_document(std::size_t(64) << 20);
  return big;
}

void BM_VurnParse(benchmark::State& state) {
  const std::string& text = document(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // v lives for one iteration, so the time covers freeing the parsed tree as well as building
    // it.
    auto v = json::parse(text);
    if (!v) state.SkipWithError(v.error().text().c_str());
    benchmark::DoNotOptimize(v);
  }
  // Throughput is counted in bytes of source text, which makes parsers with different in-memory
  // forms comparable.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_VurnWriteCompact(benchmark::State& state) {
  const std::string& text = document(static_cast<std::size_t>(state.range(0)));
  json::Value v = *json::parse(text);
  std::string out;
  out.reserve(text.size());
  for (auto _ : state) {
    // clear() keeps the capacity reserved above, so the loop measures writing rather than growing
    // the string.
    out.clear();
    json::write(v, out);
    benchmark::DoNotOptimize(out.data());
  }
  // Checks the last output outside the timed loop. Equality needs parse and write to keep member
  // order and number spelling, such as 0.2, unchanged.
  if (out != text) state.SkipWithError("written text differs from the source");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

#if VURN_BENCH_BOOST_JSON
// The peer's output is checked once per benchmark: the document Boost.JSON parsed (or the text it
// wrote, read back) must equal the one this module reads from the source text.
bool same_as_source(std::string_view boost_text, const std::string& source) {
  // Both texts go through this module's parser and the values are compared, so a different
  // spelling of the same number, such as 2E-1 for 0.2, is no mismatch. Text that fails to parse,
  // including an empty check string, gives false.
  auto ours = json::parse(source);
  auto theirs = json::parse(boost_text);
  return ours && theirs && *ours == *theirs;
}

// Boost.JSON's documented fast mode: one parser, reset for every document, over a monotonic
// buffer that is reused (released) between documents, so that no document allocates.
void BM_BoostParse(benchmark::State& state) {
  const std::string& text = document(static_cast<std::size_t>(state.range(0)));
  // Three bytes of arena per byte of text, so about 3 MiB for the small document. If a document
  // needed more, the resource would take further blocks from the heap and the run would no longer
  // be free of allocation.
  std::vector<unsigned char> arena(text.size() * 3);
  boost::json::monotonic_resource mr(arena.data(), arena.size());
  // Scratch space for the parser, which does not own it; it is declared first so that it outlives
  // p.
  unsigned char temp[4096];
  boost::json::parser p(boost::json::storage_ptr(), boost::json::parse_options(), temp, sizeof temp);
  std::string check;
  for (auto _ : state) {
    {
      p.reset(&mr);
      boost::json::error_code ec;
      p.write(text.data(), text.size(), ec);
      if (ec) state.SkipWithError(ec.message().c_str());
      // The value's storage is in mr, so the enclosing block ends its life before mr.release()
      // takes the memory back.
      boost::json::value v = p.release();
      benchmark::DoNotOptimize(v);
      // Later iterations find check filled and skip the serialization.
      if (check.empty()) check = boost::json::serialize(v);
    }
    // Rewinds to the start of arena for the next document. Moving this into the block above would
    // leave v pointing at released memory.
    mr.release();
  }
  if (!same_as_source(check, text)) state.SkipWithError("Boost.JSON's document differs from the source");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The same with Boost.JSON's defaults: boost::json::parse into the default (heap) storage.
void BM_BoostParseDefault(benchmark::State& state) {
  const std::string& text = document(static_cast<std::size_t>(state.range(0)));
  std::string check;
  for (auto _ : state) {
    boost::json::error_code ec;
    // Nodes come from the heap and are freed when v goes out of scope in each iteration, a cost
    // the arena variant avoids.
    auto v = boost::json::parse(text, ec);
    if (ec) state.SkipWithError(ec.message().c_str());
    benchmark::DoNotOptimize(v);
    if (check.empty()) check = boost::json::serialize(v);
  }
  if (!same_as_source(check, text)) state.SkipWithError("Boost.JSON's document differs from the source");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Writing into a reused buffer, as BM_VurnWriteCompact does: one serializer, reset per document.
void BM_BoostSerialize(benchmark::State& state) {
  const std::string& text = document(static_cast<std::size_t>(state.range(0)));
  boost::json::value v = boost::json::parse(text);
  // Twice the source size leaves room for the peer's own spelling of the text, so the doubling
  // below should rarely be needed.
  std::vector<char> out(text.size() * 2);
  std::size_t n = 0;
  boost::json::serializer sr;
  for (auto _ : state) {
    // The serializer keeps a pointer to v, which must stay alive and unchanged until done() is
    // true.
    sr.reset(&v);
    n = 0;
    while (!sr.done()) {
      // read() needs free space to make progress, so a full buffer is doubled first. The larger
      // size is kept for later iterations.
      if (n == out.size()) out.resize(out.size() * 2);
      n += sr.read(out.data() + n, out.size() - n).size();
    }
    benchmark::DoNotOptimize(out.data());
  }
  // out.size() is the buffer's size, not the text's; n, left from the last iteration, is the
  // length written.
  if (!same_as_source(std::string_view(out.data(), n), text))
    state.SkipWithError("Boost.JSON's text differs from the source");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The same with Boost.JSON's defaults: boost::json::serialize into a new string each time.
void BM_BoostSerializeDefault(benchmark::State& state) {
  const std::string& text = document(static_cast<std::size_t>(state.range(0)));
  boost::json::value v = boost::json::parse(text);
  std::string out;
  for (auto _ : state) {
    // Each result is a fresh string that replaces the previous one, so allocation and release are
    // part of the time, unlike in BM_BoostSerialize.
    out = boost::json::serialize(v);
    benchmark::DoNotOptimize(out.data());
  }
  if (!same_as_source(out, text)) state.SkipWithError("Boost.JSON's text differs from the source");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
#endif

// A coding app's short chat request, as the serving path reads it for every request.
void BM_VurnSmallRequestBody(benchmark::State& state) {
  // Two bodies, not four: the last three literals have no commas between them and join into one
  // string. The indexes must match the Arg values at the registration.
  static const std::string bodies[] = {
      R"({"model":"m1","messages":[{"role":"user","content":"hi"}],"stream":false})",
      R"({"model":"qwen2.5-coder-7b-instruct","messages":[{"role":"system","content":"You are a helpful assistant."},)"
      R"({"role":"user","content":"Write a function that reverses a string."}],"stream":true,"temperature":0.2,)"
      R"("max_tokens":512})",
  };
  const std::string& text = bodies[state.range(0)];
  std::size_t seen = 0;
  for (auto _ : state) {
    auto v = json::parse(text);
    if (!v) state.SkipWithError(v.error().text().c_str());
    // These pointers refer into v and are valid until the iteration ends. An absent member is seen
    // as null and adds nothing to the sum.
    const json::Value* model = v->find("model");
    const json::Value* stream = v->find("stream");
    const json::Value* messages = v->find("messages");
    // Uses all three lookups so that they cannot be dropped as unused. Body 0 adds 1 + 1 + 1 = 3
    // per iteration; body 1, with two messages, adds 4.
    seen += (model ? 1 : 0) + (stream ? 1 : 0) + (messages ? messages->size() : 0);
    benchmark::DoNotOptimize(seen);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_VurnSmallRequestBody)->ArgName("body")->Arg(0)->Arg(1);

// Shared settings for the document benchmarks, so that the module and its peer run under the same
// conditions: 0.3 s of unreported warm-up, then at least 1 s measured. The arguments must be sizes
// that document() knows.
void sizes(benchmark::internal::Benchmark* b) {
  b->ArgName("MiB")->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.3)->MinTime(1.0);
}

}  // namespace

BENCHMARK(BM_VurnParse)->Apply(sizes);
#if VURN_BENCH_BOOST_JSON
BENCHMARK(BM_BoostParse)->Apply(sizes);
BENCHMARK(BM_BoostParseDefault)->Apply(sizes);
#endif
BENCHMARK(BM_VurnWriteCompact)->Apply(sizes);
#if VURN_BENCH_BOOST_JSON
BENCHMARK(BM_BoostSerialize)->Apply(sizes);
BENCHMARK(BM_BoostSerializeDefault)->Apply(sizes);
#endif

BENCHMARK_MAIN();
