/*
 * Serves HTTP on a loopback port for tests: each request is read, matched by method and path to a
 * queued reply, recorded, counted, and answered in the reply's mode. The handler and the test-side
 * methods meet in one shared state, and each takes its mutex before touching the scripts, the
 * default reply or the records.
 */
#include "tests/support/fake_brennix.hpp"

#include <stdexcept>

namespace vurn_test {

using namespace vurn_core::http;

namespace {
std::string header(const HeaderView& h, std::string_view name) {
  auto v = h.get(name);
  return v ? std::string(*v) : std::string();
}
}  // namespace

FakeBrennix::FakeBrennix(boost::asio::any_io_executor ex) {
  // The handler shares ownership of the state but holds only a plain pointer to the counter, so
  // `requests_` must outlive `server_`; their declaration order in the class sees to that.
  auto st = state_;
  auto* count = &requests_;
  server_ = std::make_unique<Server>(
      ex, [st, count](ServerRequest& req, ServerResponse& res) -> boost::asio::awaitable<void> {
        Seen seen;
        seen.at = std::chrono::steady_clock::now();
        seen.method = std::string(req.method());
        seen.target = std::string(req.target());
        seen.authorization = header(req.headers(), "Authorization");
        seen.has_content_type = req.headers().contains("Content-Type");
        seen.content_type = header(req.headers(), "Content-Type");
        seen.content_length = header(req.headers(), "Content-Length");
        seen.has_user_agent = req.headers().contains("User-Agent");
        // When read_all gives no body, the request is still recorded and answered, with `body`
        // left empty.
        auto body = co_await req.read_all(1 << 20);
        if (body) seen.body = std::move(*body);
        Reply reply;
        {
          std::lock_guard lk(st->mu);
          auto it = st->scripts.find(seen.method + " " + std::string(req.path()));
          if (it != st->scripts.end() && !it->second.empty()) {
            reply = it->second.front();
            if (it->second.size() > 1) it->second.pop_front();
          } else {
            reply = Reply{st->status, st->body, Mode::Whole};
          }
          st->seen.push_back(std::move(seen));
        }
        // Counted after the record is stored, so a test that reads a count of 3 finds at least
        // three records.
        ++*count;
        res.set_status(reply.status);
        res.headers().set("Content-Type", "application/json");
        // A client gone is not the stand-in's concern.
        switch (reply.mode) {
          case Mode::Whole:
            (void)co_await res.write_all(std::move(reply.body));
            break;
          case Mode::Cut:
            // The half is rounded down: a 13-byte body sends 6 bytes, and the handler then returns
            // without finishing the stream.
            if (co_await res.start_stream()) {
              (void)co_await res.write_chunk(std::string_view(reply.body).substr(0, reply.body.size() / 2));
            }
            break;
          case Mode::Hang:
            co_await req.client_gone();
            break;
        }
      },
      vurn_core::runtime::Clock::system());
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

// A last reply that has already served stays in front: once A was served, queuing B gives A one
// more time and then B.
void FakeBrennix::script(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard lk(state_->mu);
  state_->scripts[method + " " + path].push_back(std::move(reply));
}

// Clearing and queuing under one lock keeps a request from finding the queue empty and getting the
// default reply.
void FakeBrennix::answer(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard lk(state_->mu);
  auto& queue = state_->scripts[method + " " + path];
  queue.clear();
  queue.push_back(std::move(reply));
}

std::vector<std::pair<std::string, std::string>> FakeBrennix::seen() const {
  std::lock_guard lk(state_->mu);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& s : state_->seen) out.emplace_back(s.target, s.authorization);
  return out;
}

std::vector<FakeBrennix::Seen> FakeBrennix::seen_requests() const {
  std::lock_guard lk(state_->mu);
  return state_->seen;
}

}  // namespace vurn_test
