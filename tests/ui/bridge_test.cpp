// The bridge's message reader and the answer slot every invocation gets.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "app/src/ui/bridge.hpp"
#include "core/json/write.hpp"

namespace tessaryn::ui {
namespace {

namespace json = vurn_core::json;

TEST(BridgeMessage, Reads) {
  struct Case {
    const char* text;
    const char* cmd;   // nullptr: refused with `error`
    const char* args;  // compact JSON
    const char* error;
    // The default lets rows without a frame leave the field out; they expect an empty key.
    const char* frame = "";  // the frame's key as read
  } cases[] = {
      {R"({"frame":"3f2a-k","cmd":"status","args":{}})", "status", "{}", nullptr, "3f2a-k"},
      // A key that isn't a text is none, which the view refuses.
      {R"({"frame":7,"cmd":"status"})", "status", "{}", nullptr, ""},
      {R"({"cmd":"status","args":{}})", "status", "{}", nullptr},
      {R"({"cmd":"set_serving","args":{"pipelineId":"p","serve":true}})", "set_serving",
       R"({"pipelineId":"p","serve":true})", nullptr},
      {R"({"cmd":"status"})", "status", "{}", nullptr},
      {R"({"cmd":"status","args":null})", "status", "{}", nullptr},
      {R"({"args":{}})", nullptr, nullptr, "The message names no command"},
      {R"({"cmd":"","args":{}})", nullptr, nullptr, "The message names no command"},
      {R"({"cmd":7})", nullptr, nullptr, "The message names no command"},
      {R"({"cmd":"status","args":[1]})", nullptr, nullptr, "The command's arguments are not an object"},
      {R"({"cmd":"status","args":"x"})", nullptr, nullptr, "The command's arguments are not an object"},
      {R"("status")", nullptr, nullptr, "The message is not a JSON object"},
      {R"({"cmd":"status")", nullptr, nullptr, "The message is not a JSON object"},
      {"", nullptr, nullptr, "The message is not a JSON object"},
  };
  // A null cmd marks a row that must be refused. The assertions in both branches stop the test
  // before a missing value or a missing error is read.
  for (const auto& c : cases) {
    auto read = read_bridge_message(c.text);
    if (c.cmd) {
      ASSERT_TRUE(read) << c.text;
      EXPECT_EQ(read->cmd, c.cmd);
      // Missing and null arguments both read as an empty object, so a command's handler gets an
      // object in either case.
      EXPECT_EQ(json::write_compact(read->args), c.args);
      EXPECT_EQ(read->frame, c.frame) << c.text;
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error().text(), c.error);
    }
  }
}

// Collects the answers as text in order of arrival. The sink keeps a pointer to this object, so it
// must outlive every copy of the Reply; the tests declare it before the inner block that holds
// them. The mutex is there for the test that answers from several threads.
struct Answers {
  std::mutex mu;
  std::vector<std::string> seen;
  Reply::Sink sink() {
    return [this](Reply::Answer a) {
      std::lock_guard lock(mu);
      seen.push_back(a ? "ok " + json::write_compact(*a) : "error " + a.error().text());
    };
  }
};

TEST(BridgeReply, AnswersExactlyOnce) {
  Answers answers;
  {
    Reply reply(answers.sink());
    Reply copy = reply;
    // Copies share one slot: the first answer through any of them returns true, and later ones
    // return false and never reach the sink.
    EXPECT_TRUE(copy.resolve(json::Value(1)));
    EXPECT_FALSE(reply.reject("late"));
    EXPECT_FALSE(reply.resolve(json::Value(2)));
  }
  // Checked after the block, when both copies are gone, so a rejection sent on destruction after a
  // real answer would show up as a second entry.
  EXPECT_EQ(answers.seen, std::vector<std::string>{"ok 1"});
}

TEST(BridgeReply, DroppedUnansweredRejectsOnce) {
  Answers answers;
  {
    // Neither copy answers. The rejection comes when the last one goes, not once for each.
    Reply reply(answers.sink());
    Reply copy = reply;
  }
  EXPECT_EQ(answers.seen, std::vector<std::string>{"error " + std::string(kDroppedReply)});
}

TEST(BridgeReply, RacingAnswersFromThreadsGiveOne) {
  Answers answers;
  {
    Reply reply(answers.sink());
    std::vector<std::thread> threads;
    // Each thread holds its own copy of the reply, so the shared slot is reached from eight
    // threads at once.
    for (int i = 0; i < 8; ++i) threads.emplace_back([reply, i] { reply.resolve(json::Value(i)); });
    for (auto& t : threads) t.join();
  }
  // The threads have been joined, so the list can be read without the lock. Which value wins is
  // left open; just the count is fixed.
  EXPECT_EQ(answers.seen.size(), 1u);
}

}  // namespace
}  // namespace tessaryn::ui
