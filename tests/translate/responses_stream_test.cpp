// Chat-completions replies translated into Responses event streams and response objects, compared
// byte for byte. Ids come from a counting UUID source and "created_at" from a manual clock.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/parse.hpp"
#include "core/runtime/clock.hpp"
#include "core/translate/openai_responses.hpp"

namespace {

namespace json = vurn_core::json;
namespace runtime = vurn_core::runtime;
namespace responses = vurn_core::translate::openai_responses;
using responses::ResponsesReplyTranslator;

// Seconds since the epoch. The manual clock and the expected "created_at" both use it, so the two
// sides can't drift apart.
constexpr std::uint64_t kNow = 1765000000;

// The 32 digits the n-th UUID of the counting source leaves in an id.
std::string digits(int n) {
  // Twelve digits and the terminating zero. With the 20 fixed characters below they make 32, the
  // UUID without its hyphens: digits(2) ends in 000000000002.
  char buf[13];
  std::snprintf(buf, sizeof buf, "%012d", n);
  return std::string("aaaaaaaabbbb4ccc8ddd") + buf;
}

// The count lives behind a shared pointer, so copies of the returned function go on with one
// sequence instead of each starting again. It is raised before printing, so the first UUID is
// number 1. The response takes that one, and output items start at 2.
responses::UuidSource counting_uuids() {
  auto n = std::make_shared<int>(0);
  return [n] {
    char buf[13];
    std::snprintf(buf, sizeof buf, "%012d", ++*n);
    return std::string("aaaaaaaa-bbbb-4ccc-8ddd-") + buf;
  };
}

// A request that declared `lookup` inside the namespace "kb" and the custom tool `patch`.
responses::ResponsesRequestInfo request_info() {
  // The declarations decide how a call is reported: "lookup" gains "namespace":"kb", "patch"
  // becomes a custom_tool_call, and another name stays a plain function call. The model given here
  // is also the one that replies report.
  auto request = json::parse(
      R"({"model":"gpt-x","tools":[{"type":"namespace","name":"kb","tools":[{"type":"function","name":"lookup"}]},)"
      R"({"type":"custom","name":"patch"}]})");
  return responses::inspect_responses_request(*request);
}

// What one run wrote, and whether the translator counts the reply as ended. After a read error the
// flag is what upstream_failed returned.
struct Reply {
  std::string out;
  bool finished = false;
};

// Runs one reply through a new translator, cut into reads of the given size. The size must be
// above zero, or the loop would never advance.
Reply translate(std::string_view input, std::size_t slice, bool streaming, bool read_error = false) {
  runtime::ManualClock clock{runtime::Instant{}, runtime::WallTime{std::chrono::seconds(kNow)}};
  ResponsesReplyTranslator t{request_info(), streaming, counting_uuids(), clock};
  Reply r;
  // With small slices this loop stops as soon as the reply is finished. With a slice larger than
  // the input everything arrives in one call, so the translator itself has to ignore what follows
  // the end marker or an error.
  for (std::size_t i = 0; i < input.size() && !t.finished(); i += slice) t.feed(input.substr(i, slice), r.out);
  if (read_error) {
    // Takes the place of finish: a broken connection must not be treated as a normal end of input.
    // True means that the translator has written the ending itself.
    r.finished = t.upstream_failed(r.out);
  } else {
    // Called even when the translator has already finished; the expected streams then hold nothing
    // after their last event, so a second ending would fail the comparison.
    t.finish(r.out);
    r.finished = t.finished();
  }
  return r;
}

// The expected stream, one event at a time, numbered as written.
class Events {
 public:
  // Writes one event. The given members come without braces and must not be empty, since a comma
  // follows them; "type" and "sequence_number" close the object. The counter goes up by one per
  // event, so the order of the chained calls fixes the numbers, and an event left out shifts all
  // later ones.
  Events& e(std::string_view type, std::string_view own) {
    s_ += "event: " + std::string(type) + "\ndata: {" + std::string(own) + ",\"type\":\"" + std::string(type) +
          "\",\"sequence_number\":" + std::to_string(seq_++) + "}\n\n";
    return *this;
  }
  // Both events carry the same snapshot with an empty output and take the numbers 0 and 1.
  Events& start() {
    e("response.created", "\"response\":" + response("in_progress", "[]"));
    return e("response.in_progress", "\"response\":" + response("in_progress", "[]"));
  }
  // The item goes in as ready JSON. An opened item keeps its output index until it is done, even
  // when other items are opened in between.
  Events& added(int index, std::string_view item) {
    return e("response.output_item.added", "\"output_index\":" + std::to_string(index) + ",\"item\":" + std::string(item));
  }
  Events& done(int index, std::string_view item) {
    return e("response.output_item.done", "\"output_index\":" + std::to_string(index) + ",\"item\":" + std::string(item));
  }
  // A message takes two events to open: the item with no content yet, then its single text part.
  // Text pieces may only follow after both.
  Events& open_message(int index, std::string_view id) {
    added(index, R"({"type":"message","id":")" + std::string(id) + R"(","role":"assistant","status":"in_progress","content":[]})");
    return e("response.content_part.added", ref(id, index) +
                                                R"(,"content_index":0,"part":{"type":"output_text","text":"","annotations":[]})");
  }
  // Takes the piece already escaped for JSON; nothing here escapes it. A line feed in the text is
  // written as a backslash and an n.
  Events& text(int index, std::string_view id, std::string_view escaped) {
    return e("response.output_text.delta", ref(id, index) + R"(,"content_index":0,"delta":")" + std::string(escaped) + "\"");
  }
  // Closing repeats the full text three times: as text, as content part and inside the finished
  // item. It must equal all the pieces joined, so "Hel" and the piece after it are closed as one
  // string.
  Events& close_message(int index, std::string_view id, std::string_view all) {
    e("response.output_text.done", ref(id, index) + R"(,"content_index":0,"text":")" + std::string(all) + "\"");
    e("response.content_part.done", ref(id, index) + R"(,"content_index":0,"part":{"type":"output_text","text":")" +
                                        std::string(all) + R"(","annotations":[]})");
    return done(index, message(id, all));
  }
  // Mirrors the opening of a message, but a reasoning item has no status and counts its part with
  // "summary_index".
  Events& open_reasoning(int index, std::string_view id) {
    added(index, R"({"type":"reasoning","id":")" + std::string(id) + R"(","summary":[]})");
    return e("response.reasoning_summary_part.added",
             ref(id, index) + R"(,"summary_index":0,"part":{"type":"summary_text","text":""})");
  }
  Events& thought(int index, std::string_view id, std::string_view escaped) {
    return e("response.reasoning_summary_text.delta",
             ref(id, index) + R"(,"summary_index":0,"delta":")" + std::string(escaped) + "\"");
  }
  // Three events as for a message, in the order text, part, item.
  Events& close_reasoning(int index, std::string_view id, std::string_view all) {
    e("response.reasoning_summary_text.done", ref(id, index) + R"(,"summary_index":0,"text":")" + std::string(all) + "\"");
    e("response.reasoning_summary_part.done",
      ref(id, index) + R"(,"summary_index":0,"part":{"type":"summary_text","text":")" + std::string(all) + "\"}");
    return done(index, reasoning(id, all));
  }
  // Pieces are raw argument text, so one piece may be half a JSON value, such as an opening brace,
  // a key and a colon.
  Events& args(int index, std::string_view id, std::string_view escaped) {
    return e("response.function_call_arguments.delta", ref(id, index) + R"(,"delta":")" + std::string(escaped) + "\"");
  }
  // Carries the final arguments, which can differ from the joined pieces: a call that only
  // received blanks ends with "{}".
  Events& args_done(int index, std::string_view id, std::string_view escaped) {
    return e("response.function_call_arguments.done", ref(id, index) + R"(,"arguments":")" + std::string(escaped) + "\"");
  }
  // The last event of a stream. The event type and the status are passed separately, and the
  // output lists the finished items again.
  Events& end(std::string_view type, std::string_view status, std::string_view output, std::string_view extra = "") {
    return e(type, "\"response\":" + response(status, output, extra));
  }

  // The id uses UUID 1 in every case, because the response takes its id before any item does. The
  // extra text is appended as it is, so it has to bring its own leading comma, as usage() and
  // failed() do.
  static std::string response(std::string_view status, std::string_view output, std::string_view extra = "") {
    return R"({"id":"resp_)" + digits(1) + R"(","object":"response","created_at":)" + std::to_string(kNow) +
           R"(,"status":")" + std::string(status) + R"(","model":"gpt-x","output":)" + std::string(output) +
           std::string(extra) + "}";
  }
  // Gives the completed form, used both in the item's done event and in the output of the final
  // event, so the two can't differ.
  static std::string message(std::string_view id, std::string_view text) {
    return R"({"type":"message","id":")" + std::string(id) + R"(","role":"assistant","status":"completed","content":[{"type":"output_text","text":")" +
           std::string(text) + R"(","annotations":[]}]})";
  }
  static std::string reasoning(std::string_view id, std::string_view text) {
    return R"({"type":"reasoning","id":")" + std::string(id) + R"(","summary":[{"type":"summary_text","text":")" +
           std::string(text) + R"("}]})";
  }
  // The same builder serves the opening form, with empty arguments and the status "in_progress",
  // and the finished one. The tail follows the arguments and carries the namespace member with its
  // leading comma.
  static std::string call(std::string_view id, std::string_view call_id, std::string_view name, std::string_view args,
                          std::string_view status = "completed", std::string_view tail = "") {
    return R"({"type":"function_call","id":")" + std::string(id) + R"(","status":")" + std::string(status) +
           R"(","call_id":")" + std::string(call_id) + R"(","name":")" + std::string(name) + R"(","arguments":")" +
           std::string(args) + "\"" + std::string(tail) + "}";
  }
  // Carries the unwrapped input: a call whose arguments are {"input":"+x"} shows just +x. The name
  // is fixed, as "patch" is the only custom tool in the request.
  static std::string custom(std::string_view id, std::string_view call_id, std::string_view input,
                            std::string_view status = "completed") {
    return R"({"type":"custom_tool_call","id":")" + std::string(id) + R"(","status":")" + std::string(status) +
           R"(","call_id":")" + std::string(call_id) + R"(","name":"patch","input":")" + std::string(input) + "\"}";
  }
  // The total is a parameter of its own because a total sent by the provider wins over the sum:
  // the cases expect 17 for 12 and 5, but also 9 where both counts read as 0.
  static std::string usage(int in, int cached, int out, int reasoning, int total) {
    return R"(,"usage":{"input_tokens":)" + std::to_string(in) + R"(,"input_tokens_details":{"cached_tokens":)" +
           std::to_string(cached) + R"(},"output_tokens":)" + std::to_string(out) +
           R"(,"output_tokens_details":{"reasoning_tokens":)" + std::to_string(reasoning) + R"(},"total_tokens":)" +
           std::to_string(total) + "}";
  }
  // The code is the same for all failures; only the message tells them apart. It has to be escaped
  // already.
  static std::string failed(std::string_view message) {
    return R"(,"error":{"code":"server_error","message":")" + std::string(message) + "\"}";
  }

  const std::string& str() const { return s_; }

 private:
  // The two members that tie a piece to its item. There is no leading comma, so this must come
  // first in an event's members.
  static std::string ref(std::string_view id, int index) {
    return R"("item_id":")" + std::string(id) + R"(","output_index":)" + std::to_string(index);
  }
  std::string s_;
  int seq_ = 0;
};

// For example, id("msg", 2) is "msg_" and the 32 digits of the second UUID.
std::string id(std::string_view prefix, int n) { return std::string(prefix) + "_" + digits(n); }

// One input and the exact stream expected for it. With read_error set, the run ends through
// upstream_failed instead of finish.
struct Case {
  const char* name;
  std::string input;
  std::string expected;
  bool read_error = false;
};

std::vector<Case> cases() {
  using E = Events;
  // The numbers follow the order in which ids are drawn: 1 is the response, 2 the first item, 3
  // the second when the first needed no more. A change in that order shows up in every case below.
  const std::string m2 = id("msg", 2), m3 = id("msg", 3), r2 = id("rs", 2);
  std::vector<Case> out;
  // The empty first content opens no item. The finish reason doesn't end the stream: the usage
  // arrives later and still reaches the final event, and the null usage after it erases nothing.
  // The text behind the end marker is ignored.
  out.push_back(
      {"text pieces, finish, usage after the finish, done",
       "data: {\"id\":\"c\",\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":\"\"}}]}\n\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"lo \\\"w\\\"\\n\"}}]}\n\n"
       "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
       "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":5}}\n\n"
       "data: {\"choices\":[],\"usage\":null}\n\n"
       "data: [DONE]\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"after\"}}]}\n\n",
       E().start()
           .open_message(0, m2)
           .text(0, m2, "Hel")
           .text(0, m2, "lo \\\"w\\\"\\n")
           .close_message(0, m2, "Hello \\\"w\\\"\\n")
           .end("response.completed", "completed", "[" + E::message(m2, "Hello \\\"w\\\"\\n") + "]",
                E::usage(12, 0, 5, 0, 17))
           .str()});
  // An empty "reasoning_content" gives way to "reasoning" in the same delta. Each switch between
  // reasoning and text closes the open item and starts a new one, so the indexes run from 0 to 3
  // and the ids from 2 to 5. The counts -3 and 2.5 are read as 0, while the given total 9 is kept.
  out.push_back(
      {"reasoning, text, reasoning again: three items; usage details and a given total",
       "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"\",\"reasoning\":\"Think\"}}]}\n"
       "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"ing\",\"content\":\"A\"}}]}\n"
       "data: {\"choices\":[{\"delta\":{\"reasoning\":\"more\"}}]}\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"B\"}}]}\n"
       "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}],\"usage\":{\"prompt_tokens\":-3,"
       "\"completion_tokens\":2.5,\"total_tokens\":9,\"prompt_tokens_details\":{\"cached_tokens\":4},"
       "\"completion_tokens_details\":{\"reasoning_tokens\":6}}}\n",
       E().start()
           .open_reasoning(0, r2)
           .thought(0, r2, "Think")
           .thought(0, r2, "ing")
           .close_reasoning(0, r2, "Thinking")
           .open_message(1, m3)
           .text(1, m3, "A")
           .close_message(1, m3, "A")
           .open_reasoning(2, id("rs", 4))
           .thought(2, id("rs", 4), "more")
           .close_reasoning(2, id("rs", 4), "more")
           .open_message(3, id("msg", 5))
           .text(3, id("msg", 5), "B")
           .close_message(3, id("msg", 5), "B")
           .end("response.completed", "completed",
                "[" + E::reasoning(r2, "Thinking") + "," + E::message(m3, "A") + "," + E::reasoning(id("rs", 4), "more") +
                    "," + E::message(id("msg", 5), "B") + "]",
                E::usage(0, 4, 0, 6, 9))
           .str()});
  {
    // The message takes UUID 2 and the calls 3 and 4. The empty id of the second call is replaced
    // by one made from UUID 5, so the later message gets 6.
    const std::string fa = id("fc", 3), fb = id("fc", 4);
    // The first call closes the text before it, but the calls themselves stay open side by side,
    // even while the message "and" is written, and close at the end in index order. The second id
    // and name sent for index 0 are ignored. The custom tool has no argument events: its pieces
    // are gathered, and only the done item shows the input.
    out.push_back(
        {"text, then interleaved tool calls: arguments split, no id, a custom tool, blank arguments",
         "data: {\"choices\":[{\"delta\":{\"content\":\"Let me\"}}]}\n"
         "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"call_a\",\"function\":{\"name\":\"lookup\","
         "\"arguments\":\"\"}},{\"index\":1,\"id\":\"\",\"function\":{\"name\":\"patch\",\"arguments\":\"{\\\"input\\\":\"}}]}}]}\n"
         "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"call_z\",\"function\":{\"name\":\"other\","
         "\"arguments\":\"{\\\"q\\\":\"}}]}}]}\n"
         "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"function\":{\"arguments\":\"\\\"+x\\\"}\"}},"
         "{\"index\":0,\"function\":{\"arguments\":\"\\\"a\\\"}\"}}]}}]}\n"
         "data: {\"choices\":[{\"delta\":{\"content\":\"and\"}}]}\n"
         "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"function\":{\"name\":\"undeclared\",\"arguments\":\"  \"}}]}}]}\n"
         "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n"
         "data: [DONE]\n",
         E().start()
             .open_message(0, m2)
             .text(0, m2, "Let me")
             .close_message(0, m2, "Let me")
             .added(1, E::call(fa, "call_a", "lookup", "", "in_progress", ",\"namespace\":\"kb\""))
             .added(2, E::custom(fb, id("call", 5), "", "in_progress"))
             .args(1, fa, "{\\\"q\\\":")
             .args(1, fa, "\\\"a\\\"}")
             .open_message(3, id("msg", 6))
             .text(3, id("msg", 6), "and")
             // Key 0 (by position) is open already: no new call and no new name; blank pieces count.
             .args(1, fa, "  ")
             .close_message(3, id("msg", 6), "and")
             .args_done(1, fa, "{\\\"q\\\":\\\"a\\\"}  ")
             .done(1, E::call(fa, "call_a", "lookup", "{\\\"q\\\":\\\"a\\\"}  ", "completed", ",\"namespace\":\"kb\""))
             .done(2, E::custom(fb, id("call", 5), "+x"))
             .end("response.completed", "completed",
                  "[" + E::message(m2, "Let me") + "," +
                      E::call(fa, "call_a", "lookup", "{\\\"q\\\":\\\"a\\\"}  ", "completed", ",\"namespace\":\"kb\"") + "," +
                      E::custom(fb, id("call", 5), "+x") + "," + E::message(id("msg", 6), "and") + "]")
             .str()});
  }
  {
    // The first call has no id, so it draws UUID 2 for the item and 3 for the call id. The second
    // brings "c2" and draws only 4.
    const std::string f2 = id("fc", 2), f4 = id("fc", 4);
    // Without an "index" the place in the list is the key, so these are calls 0 and 1. The first
    // gets no arguments and sends no piece; the second sends its blank as a piece, yet both finish
    // as "{}".
    out.push_back(
        {"tool calls by position, empty arguments end as {}, an undeclared name kept",
         "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"function\":{\"name\":\"a\"}},{\"id\":\"c2\",\"function\":{\"name\":"
         "\"lookup\",\"arguments\":\" \"}}]}}]}\n"
         "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n",
         E().start()
             .added(0, E::call(f2, id("call", 3), "a", "", "in_progress"))
             .added(1, E::call(f4, "c2", "lookup", "", "in_progress", ",\"namespace\":\"kb\""))
             .args(1, f4, " ")
             .args_done(0, f2, "{}")
             .done(0, E::call(f2, id("call", 3), "a", "{}"))
             .args_done(1, f4, "{}")
             .done(1, E::call(f4, "c2", "lookup", "{}", "completed", ",\"namespace\":\"kb\""))
             .end("response.completed", "completed",
                  "[" + E::call(f2, id("call", 3), "a", "{}") + "," +
                      E::call(f4, "c2", "lookup", "{}", "completed", ",\"namespace\":\"kb\"") + "]")
             .str()});
  }
  {
    // The cut-off call has been announced at index 0 but gets no done event. Its place in the
    // final output is null, so the message stays at index 1, the one its events used. Both choices
    // of the second chunk are read in turn, giving "xy".
    const std::string f2 = id("fc", 2);
    out.push_back({"finish reason length: open tool calls dropped, a null left before a later item",
                   "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"k\",\"function\":{\"name\":\"a\","
                   "\"arguments\":\"{\"}}]}}]}\n"
                   "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}},{\"delta\":{\"content\":\"y\"},\"finish_reason\":"
                   "\"length\"}]}\n"
                   "data: [DONE]\n",
                   E().start()
                       .added(0, E::call(f2, "k", "a", "", "in_progress"))
                       .args(0, f2, "{")
                       .open_message(1, m3)
                       .text(1, m3, "x")
                       .text(1, m3, "y")
                       .close_message(1, m3, "xy")
                       .end("response.incomplete", "incomplete", "[null," + E::message(m3, "xy") + "]",
                            R"(,"incomplete_details":{"reason":"max_output_tokens"})")
                       .str()});
  }
  // A finish reason that has been seen is enough: the end of input then closes the message and the
  // response although no end marker came.
  out.push_back({"finish reason content_filter, then the upstream ends without the end marker",
                 "data: {\"choices\":[{\"delta\":{\"content\":\"x\"},\"finish_reason\":\"content_filter\"}]}\n",
                 E().start()
                     .open_message(0, m2)
                     .text(0, m2, "x")
                     .close_message(0, m2, "x")
                     .end("response.incomplete", "incomplete", "[" + E::message(m2, "x") + "]",
                          R"(,"incomplete_details":{"reason":"content_filter"})")
                     .str()});
  // The reasoning was closed when the text began, so it is in the failed output; the message is
  // still open and gets neither done events nor a place there. The provider's message is passed
  // on, its quotes escaped, and the lines after the error are ignored.
  out.push_back({"an upstream error mid-stream fails the response; the open item stays out",
                 "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"r\"}}]}\n"
                 "data: {\"choices\":[{\"delta\":{\"content\":\"par\"}}]}\n"
                 "data: {\"error\":{\"message\":\"quota \\\"exceeded\\\"\",\"code\":429}}\n"
                 "data: {\"choices\":[{\"delta\":{\"content\":\"more\"}}]}\n"
                 "data: [DONE]\n",
                 E().start()
                     .open_reasoning(0, r2)
                     .thought(0, r2, "r")
                     .close_reasoning(0, r2, "r")
                     .open_message(1, m3)
                     .text(1, m3, "par")
                     .end("response.failed", "failed", "[" + E::reasoning(r2, "r") + "]",
                          E::failed("quota \\\"exceeded\\\""))
                     .str()});
  // Without an error object there is no message to pass on, so a fixed one is used. The two start
  // events still come first, so a failed stream has the same opening as the others.
  out.push_back({"an error that is not an object, before anything else", "data: {\"error\":\"bad\"}\n",
                 E().start().end("response.failed", "failed", "[]", E::failed("the cloud provider failed")).str()});
  // Text alone doesn't prove that a reply is whole. With neither a finish reason nor the end
  // marker it fails, and the open message gets no done events.
  out.push_back({"the end without a finish reason fails the response",
                 "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n",
                 E().start()
                     .open_message(0, m2)
                     .text(0, m2, "x")
                     .end("response.failed", "failed", "[]", E::failed("the cloud reply ended before it finished"))
                     .str()});
  // With no input the feeding loop never runs, so finish has to write the start events as well as
  // the failure.
  out.push_back({"an empty reply fails with the start events written by the failure", "",
                 E().start().end("response.failed", "failed", "[]", E::failed("the cloud reply ended before it finished")).str()});
  // The end marker counts even with no space after the colon and with a carriage return, and it
  // completes the response without a finish reason.
  out.push_back({"the end marker first completes an empty response", "data:[DONE]\r\n",
                 E().start().end("response.completed", "completed", "[]").str()});
  // The line holding 7 is valid JSON without choices: it adds no output and is no error. The last
  // line has no line end, and its "y" doesn't reach the output.
  out.push_back({"unparsable lines, comments, event names, an empty payload and carriage returns are skipped; a "
                 "number only starts the response",
                 ": keep-alive\r\nevent: chunk\r\ndata: {not json\r\ndata:\r\ndata: 7\r\n\r\n"
                 "data:   {\"choices\":[{\"delta\":{\"content\":\"x\"},\"finish_reason\":\"stop\"}]}  \r\n"
                 "data: {\"choices\":[{\"delta\":{\"content\":\"y\"}}]}",
                 E().start()
                     .open_message(0, m2)
                     .text(0, m2, "x")
                     .close_message(0, m2, "x")
                     .end("response.completed", "completed", "[" + E::message(m2, "x") + "]")
                     .str()});
  // The read error wins over the finish reason already seen. The missing close events also show
  // that a finish reason alone leaves the message open until the reply ends.
  out.push_back({"a read error mid-stream fails the response",
                 "data: {\"choices\":[{\"delta\":{\"content\":\"x\"},\"finish_reason\":\"stop\"}]}\n",
                 E().start()
                     .open_message(0, m2)
                     .text(0, m2, "x")
                     .end("response.failed", "failed", "[]",
                          E::failed("the connection to the cloud provider broke during the reply"))
                     .str(),
                 true});
  return out;
}

// Each stream must come out the same however the network cuts it. Reads of one byte split line
// ends, escapes and the end marker; reads of 9 bytes cut at changing places; the largest size
// gives the whole input at once.
TEST(ResponsesStream, GoldenStreamsInAnySlicing) {
  for (const Case& c : cases()) {
    for (std::size_t slice : {std::size_t{1}, std::size_t{9}, std::size_t{1} << 20}) {
      Reply r = translate(c.input, slice, true, c.read_error);
      EXPECT_EQ(r.out, c.expected) << c.name << " (reads of " << slice << " bytes)";
      // Holds for failures and for replies without an end marker too: after finish or
      // upstream_failed no stream is left open.
      EXPECT_TRUE(r.finished) << c.name;
    }
  }
}

// Without streaming, the reply is one JSON document and the result is one response object instead
// of events.
TEST(ResponsesReply, WholeReplies) {
  using E = Events;
  const std::string lookup_tail = ",\"namespace\":\"kb\"";
  struct WholeCase {
    const char* name;
    std::string input;
    std::string expected;
  };
  // Only the first choice is used. Ids are drawn in output order: reasoning 2, message 3, calls 4
  // to 6. Unlike in a stream, an empty call id stays empty, and a missing one repeats the item's
  // own id. Blank arguments become "{}", a missing name is empty, and the total is the sum 3 + 4 =
  // 7. A reply cut by length omits its calls without leaving a null, as no earlier event has given
  // out an index.
  const WholeCase cases[] = {
      {"reasoning, text and tool calls in that order; call ids given, empty and missing; usage",
       R"({"id":"x","model":"other","choices":[{"message":{"content":"Hi","reasoning_content":"hmm","tool_calls":[)"
       R"({"id":"c1","function":{"name":"lookup","arguments":"{\"q\":1}"}},{"id":"","function":{"name":"patch","arguments":"{\"input\":\"+y\"}"}},)"
       R"({"function":{"arguments":" "}}]},"finish_reason":"tool_calls"},{"message":{"content":"second"}}],)"
       R"("usage":{"prompt_tokens":3,"completion_tokens":4}})",
       E::response("completed", "[" + E::reasoning(id("rs", 2), "hmm") + "," + E::message(id("msg", 3), "Hi") + "," +
                                    E::call(id("fc", 4), "c1", "lookup", "{\\\"q\\\":1}", "completed", lookup_tail) + "," +
                                    E::custom(id("fc", 5), "", "+y") + "," + E::call(id("fc", 6), id("fc", 6), "", "{}") +
                                    "]",
                    E::usage(3, 0, 4, 0, 7))},
      {"finish reason length keeps the text and leaves the tool calls out",
       R"({"choices":[{"message":{"content":"cut","tool_calls":[{"id":"c","function":{"name":"f"}}]},"finish_reason":"length"}]})",
       E::response("incomplete", "[" + E::message(id("msg", 2), "cut") + "]",
                   R"(,"incomplete_details":{"reason":"max_output_tokens"})")},
      {"empty choices complete with no output", R"({"choices":[]})", E::response("completed", "[]")},
      {"an error document without choices passes unchanged", R"({"error":{"message":"nope"}})",
       R"({"error":{"message":"nope"}})"},
      {"bytes that are not JSON pass unchanged", "upstream trouble", "upstream trouble"},
  };
  for (const WholeCase& c : cases) {
    // Reads of 3 bytes show that the parts are gathered before parsing; no single part would be a
    // JSON document.
    for (std::size_t slice : {std::size_t{3}, std::size_t{1} << 20}) {
      EXPECT_EQ(translate(c.input, slice, false).out, c.expected) << c.name;
    }
  }
  // A read error of a whole reply is passed on.
  runtime::ManualClock clock;
  ResponsesReplyTranslator t{request_info(), false, counting_uuids(), clock};
  std::string out;
  t.feed("{\"choices\":", out);
  // False tells the caller that no ending was written and that the failure is left to it. A stream
  // returns true here and ends with a failed event.
  EXPECT_FALSE(t.upstream_failed(out));
  EXPECT_EQ(out, "");
}

TEST(ResponsesStream, SixteenMebibytesPassOneMoreByteFails) {
  // The limit counts bytes. The three blocks below reach it by an unfinished line, by translated
  // text and by a whole body.
  const std::size_t limit = responses::kMaxTranslatedReply;
  runtime::ManualClock clock{runtime::Instant{}, runtime::WallTime{std::chrono::seconds(kNow)}};
  const std::string too_large = Events::failed("the cloud reply was too large to translate");
  {
    // An unfinished line of exactly the limit is held; one more byte fails the response.
    ResponsesReplyTranslator t{request_info(), true, counting_uuids(), clock};
    std::string out;
    // The limit is reached in two reads, so held bytes must add up across calls. Nothing is
    // written yet, not even the start events.
    t.feed(std::string(limit - 1, ' '), out);
    t.feed(" ", out);
    EXPECT_EQ(out, "");
    t.feed(" ", out);
    // The start events come from the failure itself, as no complete line was ever read.
    EXPECT_EQ(out, Events().start().end("response.failed", "failed", "[]", too_large).str());
    EXPECT_TRUE(t.finished());
  }
  {
    // Translated text counts across reads: 2 x 9 MiB of text pass the limit at the second piece.
    ResponsesReplyTranslator t{request_info(), true, counting_uuids(), clock};
    std::string out;
    // Nine MiB is 9437184 bytes. One piece stays below the limit of 16777216, while two make
    // 18874368.
    const std::string piece(9u << 20, 'a');
    const std::string line = "data: {\"choices\":[{\"delta\":{\"content\":\"" + piece + "\"}}]}\n";
    t.feed(line, out);
    // Drops the events of the first read, so the comparison below sees only what the second one
    // wrote.
    out.clear();
    t.feed(line, out);
    // Events 0 to 4 were the start, the message item and the first delta.
    EXPECT_EQ(out, "event: response.failed\ndata: {\"response\":" + Events::response("failed", "[]", too_large) +
                       ",\"type\":\"response.failed\",\"sequence_number\":5}\n\n");
    EXPECT_TRUE(t.finished());
  }
  {
    // For a whole reply the body itself is what is held: the limit in spaces and one more byte.
    ResponsesReplyTranslator t{request_info(), false, counting_uuids(), clock};
    std::string out;
    t.feed(std::string(limit, ' '), out);
    t.feed("{", out);
    t.finish(out);
    // Too large a body gives an error document and not a failed response object. It can't pass
    // unchanged as other unreadable bodies do.
    EXPECT_EQ(out, R"({"error":{"code":"server_error","message":"the cloud reply was too large to translate"}})");
  }
}

}  // namespace
