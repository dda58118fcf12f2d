#pragma once

// A stand-in for Brennix's HTTP API on 127.0.0.1. Replies are scripted per method and path
// ("GET /agent/dev/available-models"): each scripted reply serves one request and the last one
// stays; a path with no script gets the default reply (set_reply). Every request is kept with its
// method, target, Authorization, Content-Type and User-Agent headers and body, for the tests to
// check the wire form.

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <optional>

#include "core/control/client.hpp"
#include "core/http/server.hpp"

namespace vurn_test {

// Makes the Brennix clients of a test that talks to the stand-in below: their calls' limits run on
// real time, so that a test moving its own clock through a sign-in's waits ends no call in flight.
// A client without an identity goes to `api_base` as it reads when the client is made (the test
// keeps it, and may point it elsewhere between clients).
inline std::function<std::shared_ptr<vurn_core::control::ControlApi>(boost::asio::any_io_executor,
                                                                     std::optional<vurn_core::control::Identity>)>
real_time_brennix_client(const std::string& api_base) {
  return [&api_base](boost::asio::any_io_executor ex, std::optional<vurn_core::control::Identity> identity)
             -> std::shared_ptr<vurn_core::control::ControlApi> {
    return vurn_core::control::build_control_client(std::move(ex), std::move(identity), api_base,
                                                    vurn_core::runtime::Clock::system());
  };
}

class FakeBrennix {
 public:
  // Whole: the body with a Content-Length. Cut: a streamed reply that breaks off after half of
  // the body. Hang: no reply until the client goes away.
  enum class Mode { Whole, Cut, Hang };

  struct Reply {
    int status = 200;
    std::string body;
    Mode mode = Mode::Whole;
  };

  struct Seen {
    std::string method;
    std::string target;
    std::string authorization;  // empty when absent
    bool has_content_type = false;
    std::string content_type;
    std::string content_length;  // empty when absent
    bool has_user_agent = false;
    std::string body;
    // When the request arrived, for ordering it against other stand-ins' records.
    std::chrono::steady_clock::time_point at{};
  };

  explicit FakeBrennix(boost::asio::any_io_executor ex);
  ~FakeBrennix();

  // The API base, "http://127.0.0.1:<port>".
  std::string base() const { return base_; }
  void set_reply(int status, std::string body);
  // Queues a reply for "METHOD /path" (the target without its query).
  void script(const std::string& method, const std::string& path, Reply reply);
  // The reply for every later "METHOD /path", whatever was queued before.
  void answer(const std::string& method, const std::string& path, Reply reply);
  int requests() const { return requests_.load(); }
  // The targets and Authorization headers seen, in order.
  std::vector<std::pair<std::string, std::string>> seen() const;
  std::vector<Seen> seen_requests() const;

 private:
  struct State {
    std::mutex mu;
    int status = 200;
    std::string body = "{\"models\":[]}";
    std::map<std::string, std::deque<Reply>> scripts;
    std::vector<Seen> seen;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::atomic<int> requests_{0};
  std::unique_ptr<vurn_core::http::Server> server_;
  std::string base_;
};

}  // namespace vurn_test
