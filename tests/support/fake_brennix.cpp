#include "support/fake_brennix.hpp"

#include <stdexcept>

namespace vurn_test {

using namespace vurn_core::http;

FakeBrennix::FakeBrennix(boost::asio::any_io_executor ex) {
  auto st = state_;
  auto* count = &requests_;
  server_ = std::make_unique<Server>(
      ex, [st, count](ServerRequest& req, ServerResponse& res) -> boost::asio::awaitable<void> {
        int status;
        std::string body;
        {
          std::lock_guard lk(st->mu);
          auto auth = req.headers().get("Authorization");
          st->seen.emplace_back(std::string(req.target()), auth ? std::string(*auth) : std::string());
          status = st->status;
          body = st->body;
        }
        ++*count;
        res.set_status(status);
        res.headers().set("Content-Type", "application/json");
        (void)co_await res.write_all(std::move(body));  // a client gone is not the stand-in's concern
      });
  auto addr = server_->listen("127.0.0.1", 0);
  if (!addr) throw std::runtime_error("fake brennix: listen failed");
  base_ = "http://127.0.0.1:" + std::to_string(addr->port);
}

FakeBrennix::~FakeBrennix() = default;

void FakeBrennix::set_reply(int status, std::string body) {
  std::lock_guard lk(state_->mu);
  state_->status = status;
  state_->body = std::move(body);
}

std::vector<std::pair<std::string, std::string>> FakeBrennix::seen() const {
  std::lock_guard lk(state_->mu);
  return state_->seen;
}

}  // namespace vurn_test
