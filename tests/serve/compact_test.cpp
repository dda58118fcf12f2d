// Tool-output compaction: each kind of output and its note, the places in a request where tool
// outputs are found, and the setting switching it on and off for a forwarded request.

#include "tests/serve/fixture.hpp"

#include "tests/support/scoped_env.hpp"
#include "core/serve/compact.hpp"

namespace serve_test {
namespace {

using vurn_test::FakeReply;
namespace json = vurn_core::json;

// Checks compaction at three levels: a single text, a request body, and a request sent through the
// proxy to a scripted engine. The helpers numbered, diff_lines and match_lines make outputs as
// lists of lines, and join writes out a range of them, so an expected text is cut from the same
// lines as its input with the note in between. The proxy tests store a serving state and read the
// setting from the environment before they send, then compare the body that the engine received.
std::vector<std::string> numbered(const std::string& stem, int n, std::size_t width = 0) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) {
    std::string line = stem + std::to_string(i);
    if (line.size() < width) line += std::string(width - line.size(), '.');
    out.push_back(line);
  }
  return out;
}

// Takes lines from up to but not including to. The last one gets no line feed unless final_lf is
// set, because the notes bring their own.
std::string join(const std::vector<std::string>& lines, std::size_t from, std::size_t to, bool final_lf = false) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) out += lines[i] + (i + 1 < to || final_lf ? "\n" : "");
  return out;
}
// The whole output with a line feed after its last line, as a command would print it. The
// compacted texts end without one.
std::string join(const std::vector<std::string>& lines) { return join(lines, 0, lines.size(), true); }

// A diff of `hunks` hunks of three lines each after `header` lines.
std::vector<std::string> diff_lines(int hunks, const std::vector<std::string>& header, int extra_lines_per_hunk = 0) {
  std::vector<std::string> out = header;
  for (int h = 1; h <= hunks; ++h) {
    // The hunk header, the old line and the new line are the three lines counted per hunk; extra
    // context lines make a hunk longer without adding to the number of hunks.
    out.push_back("@@ -" + std::to_string(h * 10) + ",2 +" + std::to_string(h * 10) + ",2 @@");
    out.push_back("-the old line of hunk " + std::to_string(h) + std::string(20, ' '));
    out.push_back("+the new line of hunk " + std::to_string(h) + std::string(20, ' '));
    for (int i = 0; i < extra_lines_per_hunk; ++i) out.push_back(" context");
  }
  return out;
}

// "src/module/file.cc:<n>:" and a line of code.
std::vector<std::string> match_lines(int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back("src/module/file.cc:" + std::to_string(i) + ":  int value = " + std::to_string(i) + ";");
  return out;
}

const std::vector<std::string> kGitHeader = {"diff --git a/f.cc b/f.cc", "--- a/f.cc", "+++ b/f.cc"};

TEST(Compaction, EachKindOfOutput) {
  const auto diff20 = diff_lines(20, kGitHeader);
  const auto plain20 = diff_lines(20, {"--- a/f.cc", "+++ b/f.cc"});
  const auto bare20 = diff_lines(20, {});
  // With more than 30 matches, the first 30 stay and the note counts the rest; exactly 30 are left
  // as they are.
  const auto matches100 = match_lines(100);
  const auto matches30 = match_lines(30);
  const auto log200 = numbered("2026-12-15 log line ", 200);
  std::vector<std::string> search_with_noise = match_lines(40);
  // The heading stands among the first 30 lines, yet the expected text is made from match lines
  // alone. So one odd line doesn't stop the text from counting as search output, and it is neither
  // kept nor counted: 40 matches, 30 kept, 10 omitted.
  search_with_noise.insert(search_with_noise.begin() + 5, "-- a heading line --");
  // 149 characters and a line feed make 150 bytes, 6000 in all. With so few lines the line rule
  // has nothing to leave out, so the cut goes by bytes.
  const std::string forty_lines = join(numbered(std::string(140, 'y'), 40, 149));  // 40 lines of 150 bytes
  // Both cuts move outward from the kept text's middle edge: the head ends at 1499 instead of
  // 1500, and the tail starts at 4002 instead of 4001. The length is 4501, so 4501 - 1499 - 499 =
  // 2503 bytes are left out, both split characters included.
  std::string multibyte = std::string(1499, 'a') + "\xc3\xa9" + std::string(2499, 'b') + "\xc3\xa9" + std::string(499, 'c');
  // Byte 1500 falls inside the first "é", byte 4001 (length - 500) inside the second.
  std::string note_of_multibyte = std::string(1499, 'a') + "\n... [2503 bytes omitted] ...\n" + std::string(499, 'c');

  // Up to 1024 bytes nothing changes, whatever the text holds. Beyond that the kind decides: a
  // diff keeps 15 hunks, search output 30 matches, and other text its first 30 and last 15 lines
  // or, with few lines, its first 1500 and last 500 bytes. The diff of 10 hunks and 5000 lines
  // stays whole because hunks are counted, not lines; the bare hunks lack the file lines that make
  // a diff, so their 60 lines lose 15.
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::string> want;  // none: unchanged
  } cases[] = {
      {"1024 bytes", std::string(1024, 'x'), std::nullopt},
      {"1025 bytes in 40 lines, under 2001", join(numbered(std::string(20, 'z'), 40, 25)).substr(0, 1025), std::nullopt},
      {"a git diff of 20 hunks keeps its headers and 15 hunks", join(diff20),
       join(diff20, 0, 3 + 15 * 3) + "\n... [5 of 20 hunks omitted] ..."},
      {"a diff of 10 hunks and 5000 lines stays whole", join(diff_lines(10, kGitHeader, 497)), std::nullopt},
      {"--- and +++ lines make a diff without diff --git", join(plain20),
       join(plain20, 0, 2 + 15 * 3) + "\n... [5 of 20 hunks omitted] ..."},
      {"hunk lines alone are long text", join(bare20),
       join(bare20, 0, 30) + "\n... [15 lines omitted] ...\n" + join(bare20, 45, 60)},
      {"100 matches keep 30", join(matches100), join(matches100, 0, 30) + "\n... [70 more matches omitted] ..."},
      {"30 matches stay whole", join(matches30), std::nullopt},
      {"other lines among matches are dropped", join(search_with_noise),
       join(match_lines(40), 0, 30) + "\n... [10 more matches omitted] ..."},
      {"a 200-line log keeps 1-30 and 186-200", join(log200),
       join(log200, 0, 30) + "\n... [155 lines omitted] ...\n" + join(log200, 185, 200)},
      {"40 lines of 6000 bytes keep 1500 and 500 bytes", forty_lines,
       forty_lines.substr(0, 1500) + "\n... [4000 bytes omitted] ...\n" + forty_lines.substr(5500)},
      {"characters are never split", multibyte, note_of_multibyte},
      {"CR LF lines are lines", [&] {
         // The expected text is the same as for the plain log, so the carriage returns are gone
         // from the lines that are kept.
         std::string t;
         for (const auto& l : log200) t += l + "\r\n";
         return t;
       }(),
       join(log200, 0, 30) + "\n... [155 lines omitted] ...\n" + join(log200, 185, 200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The text is changed in place, so a copy is handed over and c.text stays as the measure for
    // the unchanged cases.
    std::string text = c.text;
    const bool changed = vurn_core::serve::compact_tool_output_text(text);
    // The returned flag and the text are checked together: false has to mean that not a byte was
    // touched.
    EXPECT_EQ(changed, c.want.has_value());
    EXPECT_EQ(text, c.want.value_or(c.text));
  }
}

TEST(Compaction, MatchLines) {
  // A match line is a path of at least one character, a colon, digits alone, and a second colon.
  // The text after it may be empty, as in "a:12:". The refused rows lack the path, the digits, a
  // clean number, the second colon, or everything.
  struct Case {
    const char* line;
    bool match;
  } cases[] = {{"src/a.cc:12:int x;", true}, {"a:12:", true},        {":12:text", false}, {"a::text", false},
               {"a:1b:text", false},         {"a:12 text", false}, {"no colons", false}};
  for (const auto& c : cases) EXPECT_EQ(vurn_core::serve::is_match_line(c.line), c.match) << c.line;
}

TEST(Compaction, WhereToolOutputsAreFound) {
  const auto log = numbered("log line ", 200);
  const std::string long_text = join(log);
  // 30 lines from the start and 15 from the end leave out 200 - 45 = 155.
  const std::string short_text = join(log, 0, 30) + "\n... [155 lines omitted] ...\n" + join(log, 185, 200);
  const json::Value L(long_text), S(short_text);
  auto msgs = [](json::Value m) { return json::Value::object({{"messages", json::Value::array({std::move(m)})}}); };
  auto msg = [](const char* role, json::Value content) {
    return json::Value::object({{"role", role}, {"content", std::move(content)}});
  };
  auto block = [](const char* type, const char* key, json::Value v) {
    return json::Value::object({{"type", type}, {key, std::move(v)}});
  };
  // Its source is the same long text as in the tool outputs, so if it stays whole, that is due to
  // its place and not its length.
  const json::Value image = json::Value::object({{"type", "image"}, {"source", long_text}});
  // Two places count: a message of role tool, as a string or in text blocks, and a tool_result
  // block in a message of another role. The same long text from a user or an assistant stays,
  // content that is neither string nor array is passed over, and a list under "input" isn't
  // searched, even for a tool message.
  struct Case {
    const char* what;
    json::Value body;
    std::optional<json::Value> want;
  } cases[] = {
      {"a tool message's string", msgs(msg("tool", L)), msgs(msg("tool", S))},
      {"a user message's string", msgs(msg("user", L)), std::nullopt},
      {"a tool_result string of any role", msgs(msg("user", json::Value::array({block("tool_result", "content", L)}))),
       msgs(msg("user", json::Value::array({block("tool_result", "content", S)})))},
      {"each text of a tool_result array, an image beside it left alone",
       msgs(msg("user", json::Value::array({block(
                            "tool_result", "content",
                            json::Value::array({block("text", "text", L), image, block("text", "text", L)}))}))),
       msgs(msg("user", json::Value::array({block(
                            "tool_result", "content",
                            json::Value::array({block("text", "text", S), image, block("text", "text", S)}))})))},
      {"a text block of a tool message", msgs(msg("tool", json::Value::array({block("text", "text", L)}))),
       msgs(msg("tool", json::Value::array({block("text", "text", S)})))},
      {"a text block of another role", msgs(msg("assistant", json::Value::array({block("text", "text", L)}))),
       std::nullopt},
      {"a tool message whose content is a number", msgs(msg("tool", json::Value(5))), std::nullopt},
      {"a Responses request's input", json::Value::object({{"input", json::Value::array({msg("tool", L)})}}),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // compact_tool_outputs edits the body it is given, so it gets a copy.
    json::Value body = c.body;
    EXPECT_EQ(vurn_core::serve::compact_tool_outputs(body), c.want.has_value());
    // Comparing whole bodies also shows that nothing beside the tool outputs was altered.
    EXPECT_EQ(json::write_compact(body), json::write_compact(c.want.value_or(c.body)));
  }
  // The new body only when it comes out shorter than what was received.
  const json::Value body = msgs(msg("tool", L));
  // The received size is that of the indented form, longer than the same body written compactly.
  const std::size_t received = json::write_pretty(body).size();
  auto pair = vurn_core::serve::compact_request_tool_outputs(body, received);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->first, json::write_compact(msgs(msg("tool", S))));
  // At exactly the new body's length there is no saving, so nothing is returned: it must be
  // strictly shorter.
  EXPECT_FALSE(vurn_core::serve::compact_request_tool_outputs(body, pair->first.size()));
  // Written compactly, this body would also be shorter than what was received, but no tool output
  // changed. Losing whitespace alone is no reason to replace a body.
  EXPECT_FALSE(vurn_core::serve::compact_request_tool_outputs(msgs(msg("user", L)), received));
}

class CompactionSetting : public ServeTest {
 protected:
  CompactionSetting() {
    // The state is filled in before it is stored, since from then on the proxy shares it. It lists
    // m1, the model named by the requests of the first test.
    auto state = std::make_shared<serve::ServingState>();
    state->models = {{"m1", "Model One", std::nullopt}};
    proxy.ctx->admission.serving_state.store(state);
  }
};

TEST_F(CompactionSetting, OnlyTheFourTrueWordsSwitchItOn) {
  route(R"("default":{"kind":"device"})");
  const auto log = numbered("log line ", 200);
  json::Value tool = json::Value::object({{"role", "tool"}, {"content", join(log)}});
  // Sent indented on purpose of the comparison below: with the setting off the engine must get
  // these very bytes, spaces and line breaks included, while a compacted body is written without
  // them.
  const std::string sent = json::write_pretty(
      json::Value::object({{"model", "m1"}, {"messages", json::Value::array({tool})}}));
  // sent has already been written out, so changing tool now affects the expected body alone.
  tool.set("content", join(log, 0, 30) + "\n... [155 lines omitted] ...\n" + join(log, 185, 200));
  const std::string compacted =
      json::write_compact(json::Value::object({{"model", "m1"}, {"messages", json::Value::array({tool})}}));
  // The words are compared without regard to case or to spaces around them, as " ON " and "TRUE"
  // show. A word that isn't known, such as "maybe", leaves compaction off.
  struct Case {
    std::optional<std::string> setting;
    bool on;
  } cases[] = {{std::nullopt, false}, {"0", false}, {"maybe", false}, {"", false},
               {"1", true},           {" ON ", true}, {"Yes", true},   {"TRUE", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting.value_or("(unset)"));
    vurn_test::ScopedEnv env("TESSARYN_COMPACT_TOOL_OUTPUT", c.setting);
    // Has to come after the variable is set: this call is what carries the environment into the
    // proxy's context, and without it a case would run with the setting of the one before.
    take_settings_from_environment(*proxy.ctx);
    engine.script({FakeReply{.chunks = {R"({"id":"r"})"}}});
    Send s;
    s.body = sent;
    Got g = send(s);
    ASSERT_EQ(g.status, 200) << g.body;
    ASSERT_FALSE(engine.requests().empty());
    // The engine is shared by the cases, so the last request is the one just sent.
    EXPECT_EQ(engine.requests().back().body, c.on ? compacted : sent);
  }
}

// Another device's request names a model by a short name that this computer serves under a long
// one: the body grows by the rename, and compaction saves less than that. Measured against the
// body as it came, the request is not shortened, so it goes on renamed but otherwise whole.
TEST_F(CompactionSetting, AnotherDevicesRequestIsMeasuredAsItCame) {
  vurn_test::ScopedEnv env("TESSARYN_COMPACT_TOOL_OUTPUT", "1");
  take_settings_from_environment(*proxy.ctx);
  vurn_test::Es256Signer signer;
  // 150 characters in place of the one in "m" make the renamed body 149 bytes longer.
  const std::string served(150, 's');
  auto state = std::make_shared<serve::ServingState>();
  state->offered = {served};
  // Pairs the long served name with the short one, so a request for "m" reaches the engine under
  // the served name.
  state->model_names = {{served, "m"}};
  proxy.ctx->admission.serving_state.store(state);
  // Makes the test's own connection count as another device's, so that the request takes the path
  // with a credential and a rename.
  proxy.ctx->admission.from_this_computer = [](const asio::ip::address&) { return false; };
  // Installs the signer's public key; the credential sent below is signed with the same signer, so
  // it can be verified against this key.
  proxy.ctx->admission.credentials.store(std::make_shared<const vurn_core::control::credential::PeerCredentials>(
      vurn_core::control::credential::install_verification_keys("org-1", "brennix", "peers",
                                                                {{"k1", "ES256", signer.public_pem()}})));
  proxy.ctx->admission.peer_serving.store(true);
  route(R"("default":{"kind":"device"})");
  // 48 lines: the lines note leaves 3 of them out.
  const auto lines = numbered("line ", 48, 30);
  auto body = [&](const std::string& model, const std::string& text) {
    json::Value tool = json::Value::object({{"role", "tool"}, {"content", text}});
    return json::write_compact(json::Value::object({{"model", model}, {"messages", json::Value::array({tool})}}));
  };
  const std::string text = join(lines);
  // Three lines of 30 characters, with their escaped line feeds and the closing one, go out and
  // the note comes in: 71 bytes saved, against 149 added by the rename.
  const std::string shortened = join(lines, 0, 30) + "\n... [3 lines omitted] ...\n" + join(lines, 33, 48);
  const std::string sent = body("m", text), renamed = body(served, text);
  // These two checks pin the case down. The compacted body lies between sent and renamed in
  // length, so measuring against the renamed body would compact it and measuring against the
  // received one doesn't. If the lengths were to change, the test stops here instead of passing
  // without showing anything.
  ASSERT_LT(body(served, shortened).size(), renamed.size());
  ASSERT_GE(body(served, shortened).size(), sent.size()) << "the case: shorter than renamed, not than sent";
  engine.script({FakeReply{.chunks = {R"({"id":"r"})"}}});
  Send s;
  s.body = sent;
  s.headers.add("x-tavro-device-credential", credential_for(signer));
  Got g = send(s);
  ASSERT_EQ(g.status, 200) << g.body;
  ASSERT_EQ(engine.request_count(), 1u);
  // The full text under the long name: giving up on compaction must not undo the rename.
  EXPECT_EQ(engine.requests().back().body, renamed);
}

}  // namespace
}  // namespace serve_test
