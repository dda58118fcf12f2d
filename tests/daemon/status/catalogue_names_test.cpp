/*
 * Checks how display names for models travel from Brennix's listing into the agent. A fetch asks
 * for the listing over HTTP, parses it and posts the names to the daemon loop as an AgentRequest;
 * the loop's part, played here by the test, is to merge them into the catalogue record. The plain
 * tests cover that merge and the two small JSON files that keep names and load times between runs.
 * The fixture drives the fetch against a fake server, with a manual clock deciding when the next
 * ask is due.
 */
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/control/client.hpp"
#include "core/daemon/status/catalogue_names.hpp"
#include "core/facts/facts.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/root.hpp"
#include "core/lifecycle/model_runtime.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/time.hpp"
#include "tests/daemon/records.hpp"
#include "tests/support/fake_brennix.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

using namespace vurn_core;
using namespace vurn_core::daemon;
using namespace vurn_core::daemon::status;
namespace desired = vurn_core::state::desired;

desired::PipelineEntry pipeline(std::string id) {
  return desired::PipelineEntry{desired::Pipeline{desired::Pipeline::ImageClassifier{id, id + ".onnx"}}, true, false};
}

// Joins the pairs into JSON without escaping, so ids and names must hold no quotes or backslashes.
// The remaining fields are fixed but have to be there, since a model lacking one makes the whole
// listing fail.
std::string listing(std::vector<std::pair<std::string, std::string>> models) {
  std::string s = "{\"models\":[";
  for (std::size_t i = 0; i < models.size(); ++i) {
    if (i) s += ",";
    s += R"({"model_id":")" + models[i].first + R"(","display_name":")" + models[i].second +
         R"(","model_type":"llm","size_bytes":1,"filename_on_server":"f"})";
  }
  return s + "]}";
}

TEST(CatalogueNames, MergeTrimsAndReportsChanges) {
  ModelNames names{{"a", "Alpha"}};
  // "Alpha" equals the stored name once trimmed, so it is no change. The name for b is spaces
  // around U+2003 (em space); trimming leaves nothing, and an empty name is not stored.
  EXPECT_FALSE(merge_catalogue_names(names, {{"a", "  Alpha\t"}, {"b", " \xe2\x80\x83 "}}));
  EXPECT_EQ(names, (ModelNames{{"a", "Alpha"}}));
  // The bytes are U+00A0 and U+3000, so trimming has to know Unicode white space and not just
  // ASCII. A new id counts as a change just as a new name does.
  EXPECT_TRUE(merge_catalogue_names(names, {{"a", "Alpha 2"}, {"zz", "\xc2\xa0Zed\xe3\x80\x80"}}));
  EXPECT_EQ(names, (ModelNames{{"a", "Alpha 2"}, {"zz", "Zed"}}));
  EXPECT_FALSE(merge_catalogue_names(names, {})) << "a name is never removed";
}

TEST(CatalogueNames, FileRoundTripAndDamage) {
  vurn_test::TempDir dir;
  ASSERT_TRUE(ensure_data_layout(dir.path()));
  EXPECT_TRUE(load_model_names(dir.path()).empty());
  // An empty map still writes a file, holding "{}" on one line, unlike the indented form below.
  save_model_names(dir.path(), {});
  std::ifstream in(model_names_path(dir.path()));
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "{}");
  // The exact text is pinned: two-space indent, escaped quotes and no newline at the end.
  save_model_names(dir.path(), {{"a", "A \"q\""}, {"b", "B"}});
  std::ifstream again(model_names_path(dir.path()));
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), "{\n  \"a\": \"A \\\"q\\\"\",\n  \"b\": \"B\"\n}");
  EXPECT_EQ(load_model_names(dir.path()), (ModelNames{{"a", "A \"q\""}, {"b", "B"}}));
  // In turn an array, a number, a value that is no string, a trailing comma and an empty file. The
  // trailing comma costs the good entry before it too: a damaged file loads as no names at all,
  // not as a part. Each ofstream is a temporary, so its text is flushed and closed before the load
  // reads it.
  for (const char* bad : {"[]", "5", R"({"a":1})", R"({"a":"x",})", ""}) {
    std::ofstream(model_names_path(dir.path())) << bad;
    EXPECT_TRUE(load_model_names(dir.path()).empty()) << bad;
  }
  std::ofstream(model_names_path(dir.path())) << R"({"a":"1","a":"2"})";
  EXPECT_EQ(load_model_names(dir.path()).at("a"), "2");
}

TEST(LoadTimes, FileKeyedByServingName) {
  vurn_test::TempDir dir;
  // The ofstream writes below create no folders, so the state folder has to exist first.
  ASSERT_TRUE(ensure_data_layout(dir.path()));
  EXPECT_TRUE(vurn_core::lifecycle::model_runtime::load_load_times(dir.path()).empty());
  vurn_core::lifecycle::model_runtime::save_load_times(dir.path(), {{"chat", 3.0}});
  std::ifstream in(dir.path() / "state" / "load-times.json");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "{\n  \"chat\": 3.0\n}");
  vurn_core::lifecycle::model_runtime::save_load_times(dir.path(), {{"chat", 3.0}, {"fast", 0.25}});
  EXPECT_EQ(vurn_core::lifecycle::model_runtime::load_load_times(dir.path()), (vurn_core::lifecycle::model_runtime::LoadTimes{{"chat", 3.0}, {"fast", 0.25}}));
  for (const char* bad : {R"({"a":1.0,})", R"({"a":"x"})", R"({"a":1} x)", "[1]"}) {
    std::ofstream(dir.path() / "state" / "load-times.json") << bad;
    EXPECT_TRUE(vurn_core::lifecycle::model_runtime::load_load_times(dir.path()).empty()) << bad;
  }
  // A whole number without a decimal point is read as a double, although saving writes 3.0 with
  // one.
  std::ofstream(dir.path() / "state" / "load-times.json") << R"({"a":4})";
  EXPECT_EQ(vurn_core::lifecycle::model_runtime::load_load_times(dir.path()).at("a"), 4.0);
}

// The runtime is declared first and so destroyed last, after the fake server that runs on its
// executor. The space in the device id is there to show up in the request path.
class CatalogueFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    st.device.session.emplace();
    st.device.session->identity.device_id = "dev 1";
    st.desired.pipelines = {pipeline("p1"), pipeline("p2")};
    // The client gets the system clock while start() passes the manual one, so clock.advance moves
    // the wait between asks and leaves the client's own time alone.
    client = control::build_control_client(
        rt.executor(), control::Identity{"dev 1", "key-1", brennix.base(), std::nullopt, std::nullopt},
        facts::kDefaultApiBase, vurn_core::runtime::Clock::system());
    auto [tx, rx] = runtime::channel<AgentRequest>(8);
    request_tx = std::move(tx);
    request_rx = std::move(rx);
  }
  // True means a fetch was started on the runtime; its result arrives later through request_rx, so
  // a test follows it with next().
  bool start(bool connected) {
    return start_catalogue_names_fetch(st.catalogue, st.device, st.desired, client, request_tx, connected, rt.executor(), clock);
  }
  // Waits up to 10 real seconds, and a timeout gives nullopt. The receiver is a parameter and not
  // a capture, because a coroutine keeps its parameters in its frame while captures live no longer
  // than the lambda object.
  std::optional<AgentRequest> next() {
    return runtime::block_on(rt, [](RequestReceiver& rx) -> boost::asio::awaitable<std::optional<AgentRequest>> {
      auto r = co_await runtime::timeout(runtime::Clock::system(), std::chrono::seconds(10), rx.recv());
      if (!r) co_return std::nullopt;
      co_return std::move(*r);
    }(request_rx));
  }

  runtime::Runtime rt;
  runtime::ManualClock clock;
  vurn_test::FakeBrennix brennix{rt.executor()};
  std::shared_ptr<control::ControlApi> client;
  vurn_test::AgentRecords st;
  RequestSender request_tx;
  RequestReceiver request_rx;
};

TEST_F(CatalogueFetch, AsksOncePerUnnamedPipelineEvery300Seconds) {
  brennix.set_reply(200, listing({{"p1", " Model One "}, {"other", "Other"}}));
  EXPECT_FALSE(start(false));
  ASSERT_TRUE(start(true));
  auto msg = next();
  ASSERT_TRUE(msg);
  auto* names = std::get_if<AgentRequest::CatalogueNames>(&msg->value);
  ASSERT_NE(names, nullptr);
  // The message carries the names as listed, still untrimmed and also for an id that no pipeline
  // has. Trimming is left to the merge below.
  EXPECT_EQ(names->names, (ModelNames{{"other", "Other"}, {"p1", " Model One "}}));
  EXPECT_EQ(brennix.seen().at(0), (std::pair<std::string, std::string>{"/agent/dev%201/available-models", "Bearer key-1"}));
  EXPECT_TRUE(merge_catalogue_names(st.catalogue.names, names->names));
  EXPECT_EQ(st.catalogue.names.at("p1"), "Model One");

  EXPECT_FALSE(start(true)) << "p2 was asked about just now";
  // At 299 s the ask is still too early; one second more makes exactly 300, which is enough.
  clock.advance(std::chrono::seconds(299));
  EXPECT_FALSE(start(true));
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(start(true)) << "p2 is still unnamed after 300 s";
  ASSERT_TRUE(next());
  // Losing and regaining the connection asks again at once.
  EXPECT_FALSE(start(false));
  EXPECT_TRUE(start(true));
  ASSERT_TRUE(next());
  // The first ask, the one after 300 s and the one after reconnecting. Two unnamed pipelines cost
  // one request at the start, and a refused start costs none.
  EXPECT_EQ(brennix.requests(), 3);
}

TEST_F(CatalogueFetch, NoSessionOrUnknownDeviceAsksNothing) {
  st.device.unknown = true;
  EXPECT_FALSE(start(true));
  st.device.unknown = false;
  st.device.session.reset();
  EXPECT_FALSE(start(true));
  // The connection is recorded although neither call asked for anything.
  EXPECT_TRUE(st.catalogue.connected);
  EXPECT_EQ(brennix.requests(), 0);
}

TEST_F(CatalogueFetch, FailuresAreLoggedAtDebugAndSendNothing) {
  log::Capture cap;
  // The second reply has status 200 but its model lacks filename_on_server, which rejects the
  // listing as a server error does.
  const std::vector<std::pair<int, std::string>> replies = {
      {500, "oops"},
      {200, R"({"models":[{"model_id":"p1","display_name":"x","model_type":"t","size_bytes":1}]})"},
  };
  for (const auto& [status, body] : replies) {
    brennix.set_reply(status, body);
    const int before = brennix.requests();
    // Running the fetch to its end here means that try_recv gives a final answer, with no need to
    // wait.
    runtime::block_on(rt, fetch_catalogue_names(client, request_tx));
    EXPECT_EQ(brennix.requests(), before + 1);
    EXPECT_FALSE(request_rx.try_recv());
  }
  EXPECT_EQ(cap.count(log::Level::Debug, "catalogue names not fetched"), 2u);
  // The loop has gone: the names are dropped.
  brennix.set_reply(200, listing({{"p1", "One"}}));
  // Assigning a new receiver destroys the old one, which closes the channel the sender still
  // points to.
  request_rx = RequestReceiver{};
  runtime::block_on(rt, fetch_catalogue_names(client, request_tx));
  EXPECT_EQ(cap.count(log::Level::Debug, "catalogue names dropped: the loop has stopped"), 1u);
}

TEST_F(CatalogueFetch, TheListingIsReadAsNamesAndABadOneSendsNothing) {
  // White space after the JSON is accepted, whereas the last bad body below fails on its extra
  // letter.
  brennix.set_reply(200, listing({{"a", "A"}, {"b", "B"}, {"a", "A2"}}) + " \n");
  runtime::block_on(rt, fetch_catalogue_names(client, request_tx));
  auto msg = next();
  ASSERT_TRUE(msg);
  auto* names = std::get_if<AgentRequest::CatalogueNames>(&msg->value);
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(names->names, (ModelNames{{"a", "A2"}, {"b", "B"}})) << "the later of two equal ids wins";
  // Array values are taken by position, in the field order listing() writes, and the unknown key
  // "x" is skipped.
  brennix.set_reply(200, R"({"x":1,"models":[["a","A","t",1,"f"]]})");
  runtime::block_on(rt, fetch_catalogue_names(client, request_tx));
  msg = next();
  ASSERT_TRUE(msg);
  names = std::get_if<AgentRequest::CatalogueNames>(&msg->value);
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(names->names, (ModelNames{{"a", "A"}})) << "a model in the array form";

  const std::vector<std::pair<std::string, std::string>> bad = {
      {"{}", "missing field `models`"},
      {R"({"models":[],"models":[]})", "duplicate field `models`"},
      {R"({"models":[{"model_id":"a","display_name":"A","model_type":"t","size_bytes":1}]})",
       "missing field `filename_on_server`"},
      {R"({"models":[{"model_id":"a","display_name":"A","model_type":"t","size_bytes":"1","filename_on_server":"f"}]})",
       "invalid type: string \"1\", expected u64"},
      {R"({"models":[]} x)", "trailing characters"},
  };
  for (const auto& [text, want] : bad) {
    // A fresh capture for each body keeps the count of one from including earlier rounds.
    log::Capture cap;
    brennix.set_reply(200, text);
    runtime::block_on(rt, fetch_catalogue_names(client, request_tx));
    EXPECT_FALSE(request_rx.try_recv()) << text;
    const auto logged = cap.at(log::Level::Debug, "catalogue names not fetched");
    ASSERT_EQ(logged.size(), 1u) << text;
    const std::string* error = logged[0].field("error");
    ASSERT_NE(error, nullptr) << text;
    EXPECT_NE(error->find(want), std::string::npos) << text << ": " << *error;
  }
}

}  // namespace
