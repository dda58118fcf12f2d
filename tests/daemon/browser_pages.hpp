#pragma once

// What a browser page meets at the agent's serving proxy: the pages a deployment names (the
// workspace's, and the origins a served model lists), this computer's own pages and any other
// page, each on a listing, a preflight and a completion, as the browser sends them.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/state/desired.hpp"
#include "tests/support/pipelines.hpp"
#include "tests/support/raw_http.hpp"

namespace vurn_test {

// The origins the served models list: a language model's page with a port and one over https,
// and the speech model's page.
inline const std::string kPageWithPort = "http://app.example:8080";
inline const std::string kHttpsPage = "https://tools.example";
inline const std::string kSpeechPage = "https://speech.example";

// A language model served as "chat" (its model file `model`) listing two pages, and a speech
// model listing one.
inline vurn_core::state::desired::DesiredState pages_desired(const std::string& model = "chat.gguf") {
  namespace d = vurn_core::state::desired;
  d::DesiredState desired;
  auto chat = language_model("p1", model, "chat");
  std::get<d::Pipeline::LanguageModel>(chat.value).serving->origins = {kPageWithPort, kHttpsPage};
  auto speech = transcriber("p2", "ggml-base.bin", "speech");
  std::get<d::Pipeline::AudioTranscriber>(speech.value).serving->origins = {kSpeechPage};
  desired.pipelines.push_back({std::move(chat), false, false});
  desired.pipelines.push_back({std::move(speech), false, false});
  return desired;
}

struct PageCase {
  std::string origin;
  bool allowed;
};

// Every kind of page: the deployment's, this computer's own, and others (a listed page with a
// trailing slash is another page).
inline std::vector<PageCase> page_cases() {
  return {
      {std::string(vurn_core::state::desired::kWorkspaceWebAddress), true},
      {kPageWithPort, true},
      {kHttpsPage, true},
      {kSpeechPage, true},
      {"http://localhost:3000", true},
      {"http://127.0.0.1", true},
      {"https://evil.example", false},
      {kHttpsPage + "/", false},
      {"https://localhost:3000", false},
  };
}

struct PageAnswer {
  int status = 0;
  std::string head;
  std::string body;

  // The value of the reply's header `name` (any case), none when it has none.
  std::optional<std::string> header(std::string_view name) const {
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
      const std::size_t end = head.find("\r\n", at + 2);
      const std::string line = head.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
      const std::size_t colon = line.find(':');
      if (colon == name.size()) {
        bool same = true;
        for (std::size_t i = 0; i < colon && same; ++i)
          same = std::tolower(static_cast<unsigned char>(line[i])) ==
                 std::tolower(static_cast<unsigned char>(name[i]));
        if (same) return line.substr(line.find_first_not_of(' ', colon + 1));
      }
      at = end;
    }
    return std::nullopt;
  }
};

// One request from a page of `origin` to the proxy at `port`, as the browser sends it.
inline PageAnswer page_request(std::uint16_t port, const std::string& method, const std::string& path,
                               const std::string& origin, const std::string& extra = "",
                               const std::string& body = "") {
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\nOrigin: " + origin + "\r\n" + extra;
  if (method == "POST") {
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  const std::string reply = raw_http_exchange(port, request, 20);
  PageAnswer a;
  const std::size_t end = reply.find("\r\n\r\n");
  if (reply.size() < 12 || end == std::string::npos) return a;
  a.status = std::stoi(reply.substr(9, 3));
  a.head = reply.substr(0, end);
  a.body = reply.substr(end + 4);
  return a;
}

// A page of `origin` lists the models, asks before a completion and sends it: answered with the
// page's own CORS headers when it is allowed, refused with 403 otherwise. An allowed page's
// completion is served, or with `served` false only let through to the engine (whatever it
// answers); the completion's answer is returned.
inline PageAnswer expect_page_answers(std::uint16_t port, const PageCase& c, bool served = true) {
  SCOPED_TRACE(c.origin);
  const std::string exposed = "x-tessaryn-destination, x-tessaryn-model, x-tessaryn-name, x-tessaryn-step";
  const std::string refused = "this page isn't allowed to use Tessaryn Vurn";
  const PageAnswer listed = page_request(port, "GET", "/v1/models", c.origin);
  const PageAnswer asked = page_request(port, "OPTIONS", "/v1/chat/completions", c.origin,
                                        "Access-Control-Request-Method: POST\r\n"
                                        "Access-Control-Request-Headers: content-type, authorization\r\n"
                                        "Access-Control-Request-Private-Network: true\r\n");
  const PageAnswer sent = page_request(port, "POST", "/v1/chat/completions", c.origin, "",
                                       R"({"model":"chat","messages":[{"role":"user","content":"hi"}]})");
  for (const PageAnswer* a : {&listed, &asked, &sent}) {
    EXPECT_EQ(a->header("Vary"), "Origin") << a->head;
    if (c.allowed) {
      EXPECT_EQ(a->header("Access-Control-Allow-Origin"), c.origin) << a->head;
      EXPECT_EQ(a->header("Access-Control-Expose-Headers"), exposed) << a->head;
    } else {
      EXPECT_EQ(a->status, 403) << a->head;
      EXPECT_NE(a->body.find(refused), std::string::npos) << a->body;
      EXPECT_FALSE(a->header("Access-Control-Allow-Origin")) << a->head;
    }
  }
  if (!c.allowed) return sent;
  EXPECT_EQ(listed.status, 200) << listed.head;
  EXPECT_NE(listed.body.find("\"chat\""), std::string::npos) << listed.body;
  EXPECT_EQ(asked.status, 204) << asked.head;
  EXPECT_EQ(asked.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(asked.header("Access-Control-Allow-Headers"), "content-type, authorization");
  EXPECT_EQ(asked.header("Access-Control-Allow-Private-Network"), "true");
  EXPECT_EQ(asked.header("Access-Control-Max-Age"), "86400");
  if (served) {
    EXPECT_EQ(sent.status, 200) << sent.head << sent.body;
  } else {
    EXPECT_NE(sent.status, 403) << sent.head << sent.body;
  }
  return sent;
}

}  // namespace vurn_test
