#pragma once

// A stand-in for Brennix's HTTP API on 127.0.0.1: serves a fixed status and body for
// GET /agent/<device>/available-models and counts the requests with their Authorization header.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "vurn_core/http/server.hpp"

namespace vurn_test {

class FakeBrennix {
 public:
  explicit FakeBrennix(boost::asio::any_io_executor ex);
  ~FakeBrennix();

  // The API base, "http://127.0.0.1:<port>".
  std::string base() const { return base_; }
  void set_reply(int status, std::string body);
  int requests() const { return requests_.load(); }
  // The targets and Authorization headers seen, in order.
  std::vector<std::pair<std::string, std::string>> seen() const;

 private:
  struct State {
    std::mutex mu;
    int status = 200;
    std::string body = "{\"models\":[]}";
    std::vector<std::pair<std::string, std::string>> seen;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::atomic<int> requests_{0};
  std::unique_ptr<vurn_core::http::Server> server_;
  std::string base_;
};

}  // namespace vurn_test
