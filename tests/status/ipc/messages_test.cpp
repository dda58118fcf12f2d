#include <gtest/gtest.h>

#include "core/status/ipc/messages.hpp"
#include "core/json/parse.hpp"

namespace {

using namespace vurn_core::status::ipc;
using R = Request;

const char* kVariants =
    "expected one of `Status`, `UpdateNow`, `UpdateApply`, `Reload`, `Shutdown`, `SetServing`, "
    "`RemoveModel`, `SetModelSettings`, `ConnectChanged`, `LoadModel`, `ShowWindow`, `AppChanges`, "
    "`HoldClaudeGateway`, `EndClaudeGatewayHold`";

TEST(RequestCodec, WrittenForms) {
  const std::vector<std::pair<Request, std::string>> cases = {
      {R{R::Status{}}, R"("Status")"},
      {R{R::ShowWindow{}}, R"("ShowWindow")"},
      {R{R::HoldClaudeGateway{}}, R"("HoldClaudeGateway")"},
      {R{R::EndClaudeGatewayHold{}}, R"("EndClaudeGatewayHold")"},
      {R{R::SetServing{"p1", true}}, R"({"SetServing":{"pipeline_id":"p1","serve":true}})"},
      {R{R::RemoveModel{"p1"}}, R"({"RemoveModel":{"pipeline_id":"p1"}})"},
      {R{R::LoadModel{"p\"1"}}, R"({"LoadModel":{"pipeline_id":"p\"1"}})"},
      {R{R::SetModelSettings{"p1", ModelSettings{8192, false, false}}},
       R"({"SetModelSettings":{"pipeline_id":"p1","settings":{"context":8192}}})"},
      {R{R::SetModelSettings{"p1", ModelSettings{}}},
       R"({"SetModelSettings":{"pipeline_id":"p1","settings":{}}})"},
      {R{R::AppChanges{}}, R"({"AppChanges":[]})"},
      {R{R::AppChanges{
           {Report{1760000000, "c1", "codex", ChangeAction::Connect, ChangeOrigin::Cli, Report::Requested{}},
            Report{5, "c2", "opencode", ChangeAction::ChangeModel, ChangeOrigin::Desktop,
                   Report::Resolved{ChangeOutcome::Failed, "config_write_failed"}},
            Report{6, "c3", "x", ChangeAction::Disconnect, ChangeOrigin::Cli,
                   Report::Resolved{ChangeOutcome::Applied, std::nullopt}}}}},
       R"({"AppChanges":[{"at":1760000000,"change_id":"c1","app":"codex","action":"connect","initiated_from":"cli","step":"requested"},)"
       R"({"at":5,"change_id":"c2","app":"opencode","action":"change_model","initiated_from":"desktop","step":"resolved","outcome":"failed","error_category":"config_write_failed"},)"
       R"({"at":6,"change_id":"c3","app":"x","action":"disconnect","initiated_from":"cli","step":"resolved","outcome":"applied","error_category":null}]})"},
  };
  for (const auto& [req, text] : cases) {
    EXPECT_EQ(request_line(req), text + "\n");
    auto back = read_request(text);
    ASSERT_TRUE(back) << text << ": " << back.error().text();
    EXPECT_EQ(*back, req) << text;
  }
  EXPECT_EQ(request_line(R{R::Status{}}).size(), 9u);
}

TEST(RequestCodec, AcceptedForms) {
  const std::vector<std::pair<std::string, Request>> cases = {
      {R"({"Status":null})", R{R::Status{}}},
      {"  \"Status\"  ", R{R::Status{}}},
      {"\"Reload\"\r", R{R::Reload{}}},
      {R"({"SetServing":{"serve":true,"pipeline_id":"p1","x":[1,{"y":2}]}})", R{R::SetServing{"p1", true}}},
      {R"({"SetServing":["p1",true]})", R{R::SetServing{"p1", true}}},
      {R"({"AppChanges":[{"x":1,"step":"resolved","initiated_from":"cli","action":"connect","app":"a","change_id":"c","at":0,"outcome":"cancelled"}]})",
       R{R::AppChanges{{Report{0, "c", "a", ChangeAction::Connect, ChangeOrigin::Cli,
                               Report::Resolved{ChangeOutcome::Cancelled, std::nullopt}}}}}},
  };
  for (const auto& [text, want] : cases) {
    auto r = read_request(text);
    ASSERT_TRUE(r) << text << ": " << r.error().text();
    EXPECT_EQ(*r, want) << text;
  }
}

TEST(RequestCodec, ReaderErrors) {
  const std::string report_head = R"({"at":1,"change_id":"c","app":"a","action":"connect","initiated_from":"cli")";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {R"("status")", std::string("unknown variant `status`, ") + kVariants + " at line 1 column 8"},
      {R"("SetServing")", "invalid type: unit variant, expected struct variant at line 1 column 12"},
      {R"("AppChanges")", "invalid type: unit variant, expected newtype variant at line 1 column 12"},
      {R"({"SetServing":{"serve":true}})", "missing field `pipeline_id`"},
      {R"({"SetServing":{"pipeline_id":"p1"}})", "missing field `serve`"},
      {R"({"SetServing":{"pipeline_id":"p1","serve":1}})", "invalid type: integer `1`, expected a boolean"},
      {R"({"SetServing":{"pipeline_id":"p1","pipeline_id":"p2","serve":true}})", "duplicate field `pipeline_id`"},
      {R"({"SetServing":["p1"]})", "invalid length 1, expected struct variant Request::SetServing with 2 elements"},
      {R"({"RemoveModel":[]})", "invalid length 0, expected struct variant Request::RemoveModel with 1 element"},
      {R"({"SetServing":["p1",true,3]})", "trailing characters"},
      {R"({"SetServing":{"pipeline_id":"p1","serve":true}}{})", "trailing characters"},
      {"{}", "expected value"},
      {R"({"Status":null,"Reload":null})", "expected value"},
      {"[1]", "expected value"},
      {"5", "expected value"},
      {R"({"AppChanges":{}})", "invalid type: map, expected a sequence"},
      {R"({"AppChanges":[1]})", "invalid type: integer `1`, expected struct Report"},
      {R"({"AppChanges":[)" + report_head + "}]}", "missing field `step`"},
      {R"({"AppChanges":[)" + report_head + R"(,"step":"done"}]})",
       "unknown variant `done`, expected `requested` or `resolved`"},
      {R"({"AppChanges":[)" + report_head + R"(,"step":"resolved"}]})", "missing field `outcome`"},
      {R"({"AppChanges":[)" + report_head + R"(,"step":"resolved","outcome":"ok"}]})",
       "unknown variant `ok`, expected one of `applied`, `failed`, `cancelled`"},
      // the step's members given twice
      {R"({"AppChanges":[)" + report_head + R"(,"step":"resolved","outcome":"applied","step":"requested"}]})",
       "duplicate field `step` at line 1 column 135"},
      {R"({"AppChanges":[)" + report_head + R"(,"step":"resolved","outcome":"failed","outcome":"applied"}]})",
       "duplicate field `outcome`"},
      {R"({"AppChanges":[)" + report_head +
           R"(,"step":"resolved","outcome":"failed","error_category":"x","error_category":null}]})",
       "duplicate field `error_category`"},
      {R"({"AppChanges":[)" + report_head + R"(,"at":2,"step":"requested"}]})", "duplicate field `at`"},
      {R"({"AppChanges":[{"at":1,"change_id":"c","app":"a","action":"connect","initiated_from":"web","step":"requested"}]})",
       "unknown variant `web`, expected `desktop` or `cli`"},
      {R"({"AppChanges":[{"at":1,"change_id":"c","app":"a","action":"fix","initiated_from":"cli","step":"requested"}]})",
       "unknown variant `fix`, expected one of `connect`, `disconnect`, `change_model`"},
      {R"({"AppChanges":[{"at":-1,"change_id":"c","app":"a","action":"connect","initiated_from":"cli","step":"requested"}]})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"SetServing":{"pipeline_id":"p1","serve":true)", "EOF while parsing an object"},
      {std::string(129, '[') + std::string(129, ']'), "recursion limit exceeded"},
  };
  for (const auto& [text, want] : cases) {
    auto r = read_request(text);
    ASSERT_FALSE(r) << text;
    const std::string got = r.error().text();
    if (want.find(" at line ") != std::string::npos) {
      EXPECT_EQ(got, want) << text;
    } else {
      EXPECT_EQ(got.substr(0, want.size()), want) << text;
      EXPECT_NE(got.find(" at line 1 column "), std::string::npos) << got;
    }
  }
}

TEST(ReplyCodec, FormsAndErrors) {
  EXPECT_EQ(reply_line(Reply::ok()), "\"Ok\"\n");
  EXPECT_EQ(reply_line(Reply::err("channel closed")), "{\"Err\":\"channel closed\"}\n");
  auto ok = read_reply("\"Ok\"\r\n");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->is_ok());
  auto err = read_reply("{\"Err\":\"channel closed\"}\n");
  ASSERT_TRUE(err);
  EXPECT_EQ(*err->err_text(), "channel closed");
  vurn_core::status::StatusSnapshot s;
  s.version = "2.5.3";
  s.edition = "desktop";
  auto st = read_reply(reply_line(Reply{s}));
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(*st, Reply{s});
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"("Err")", "invalid type: unit variant, expected newtype variant"},
      {R"("Status")", "invalid type: unit variant, expected newtype variant"},
      {R"("Nope")", "unknown variant `Nope`, expected one of `Status`, `Ok`, `Err`"},
      {R"({"Err":1})", "invalid type: integer `1`, expected a string"},
      {R"({"Status":{}})", "missing field `version`"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& [text, want] : bad) {
    auto r = read_reply(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, want) << text;
  }
}

TEST(Utf8, Validation) {
  struct Case { std::string bytes; bool ok; };
  const std::vector<Case> cases = {
      {"plain", true}, {"caf\xc3\xa9", true}, {"\xe2\x80\xa6", true}, {"\xf0\x9f\x98\x80", true},
      {"\xff", false}, {"\xc3", false}, {"\xc0\xaf", false}, {"\xed\xa0\x80", false},
      {"\xf4\x90\x80\x80", false}, {"\xe2\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.ok) << c.bytes;
}

}  // namespace
