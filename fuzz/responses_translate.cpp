// Chat-completions replies from a cloud provider into Responses form. The first byte picks the
// read size; the rest is the upstream body, read as an event stream and as a whole reply. The
// stream must come out the same for every read size, as whole events whose data is JSON naming
// the event's type, numbered from 0 without gaps, opened by "response.created" and
// "response.in_progress" and closed by exactly one ending event; a JSON reply stays JSON; a
// request made of the same bytes translates into a chat request with messages.
#include <chrono>
#include <memory>
#include <string>

#include "fuzz/fuzz.hpp"
#include "core/json/json.hpp"
#include "core/policy/providers.hpp"
#include "core/runtime/clock.hpp"
#include "core/translate/openai_responses.hpp"

namespace {

namespace responses = vurn_core::translate::openai_responses;

const vurn_core::runtime::ManualClock& clock() {
  static const vurn_core::runtime::ManualClock c{vurn_core::runtime::Instant{},
                                                  vurn_core::runtime::WallTime{std::chrono::seconds(1765000000)}};
  return c;
}

responses::UuidSource counting() {
  auto n = std::make_shared<unsigned>(0);
  return [n] { return "00000000-0000-4000-8000-" + std::to_string(1000000000000u + ++*n); };
}

responses::ResponsesRequestInfo info() {
  responses::ResponsesRequestInfo i;
  i.model = "m";
  i.tool_names.emplace("c", responses::ToolOrigin{"c", std::nullopt, true});
  i.tool_names.emplace("n__f", responses::ToolOrigin{"f", std::string("n"), false});
  return i;
}

std::string run(std::string_view body, std::size_t slice, bool streaming, bool read_error) {
  responses::ResponsesReplyTranslator t{info(), streaming, counting(), clock()};
  std::string out;
  for (std::size_t i = 0; i < body.size() && !t.finished(); i += slice) t.feed(body.substr(i, slice), out);
  if (!read_error || !t.upstream_failed(out)) t.finish(out);
  return out;
}

bool ending(std::string_view type) {
  return type == "response.completed" || type == "response.incomplete" || type == "response.failed";
}

void check_stream(const std::string& out) {
  std::uint64_t n = 0;
  bool ended = false;
  for (std::string_view rest = out; !rest.empty(); ++n) {
    if (ended) vurn_fuzz::fault("an event after the ending event", out);
    if (!rest.starts_with("event: ")) vurn_fuzz::fault("an event without its name line", out);
    std::size_t data_at = rest.find("\ndata: ");
    std::size_t end = rest.find("\n\n");
    if (data_at == std::string_view::npos || end == std::string_view::npos || data_at > end) {
      vurn_fuzz::fault("an event without its data line", out);
    }
    std::string_view type = rest.substr(7, data_at - 7);
    auto data = vurn_core::json::parse(rest.substr(data_at + 7, end - data_at - 7));
    if (!data) vurn_fuzz::fault("event data that is not JSON", rest.substr(0, end));
    const auto* t = data->find("type");
    const auto* seq = data->find("sequence_number");
    if (t == nullptr || !t->is_string() || t->as_string() != type) vurn_fuzz::fault("a type that is not the name", out);
    if (seq == nullptr || !seq->is_u64() || seq->as_u64() != n) vurn_fuzz::fault("a sequence number out of step", out);
    if ((n == 0 && type != "response.created") || (n == 1 && type != "response.in_progress")) {
      vurn_fuzz::fault("a stream that does not start with the response", out);
    }
    ended = ending(type);
    rest.remove_prefix(end + 2);
  }
  if (!ended) vurn_fuzz::fault("a stream without its ending event", out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t slice = 1 + data[0] % 64;
  const bool read_error = data[0] & 0x80;
  std::string_view body = vurn_fuzz::text(data + 1, size - 1);

  const std::string out = run(body, slice, true, read_error);
  if (out != run(body, body.size() + 1, true, read_error)) vurn_fuzz::fault("the events depend on how the body was read", out);
  check_stream(out);

  const std::string whole = run(body, slice, false, false);
  if (auto parsed = vurn_core::json::parse(body); parsed && !vurn_core::json::parse(whole)) {
    vurn_fuzz::fault("a JSON reply translated into something else", whole);
  }

  if (auto request = vurn_core::json::parse(body); request && request->is_object()) {
    for (const auto& row : vurn_core::policy::cloud_providers()) {
      auto chat = responses::responses_to_chat_request(*request, row);
      const auto* messages = chat.find("messages");
      if (messages == nullptr || !messages->is_array()) vurn_fuzz::fault("a request without messages");
    }
  }
  return 0;
}
