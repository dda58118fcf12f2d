#include "tests/support/fake_provider.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/json/json.hpp"
#include "tests/support/engine_grammar.hpp"
#include "tests/support/eventually.hpp"

namespace vurn_test {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using vurn_core::http::ServerRequest;
using vurn_core::http::ServerResponse;

struct FakeProvider::State {
  mutable std::mutex mu;
  std::deque<FakeReply> replies{FakeReply{}};
  ReplyRule rule;
  std::vector<SeenRequest> seen;
  std::size_t abandoned = 0;
  std::size_t finished = 0;
  // One permit per release(); closed when the fake goes.
  std::shared_ptr<vurn_core::runtime::Semaphore> gate = vurn_core::runtime::Semaphore::create(0);
  std::atomic<bool> stopping{false};
  std::atomic<int> active{0};

  FakeReply next(const SeenRequest& request) {
    std::lock_guard lk(mu);
    if (rule) {
      if (auto r = rule(request)) return std::move(*r);
    }
    FakeReply r = replies.front();
    if (replies.size() > 1) replies.pop_front();
    return r;
  }
  // The next reply of the script when it comes before the request's body.
  std::optional<FakeReply> next_before_body() {
    std::lock_guard lk(mu);
    if (!replies.front().before_body) return std::nullopt;
    FakeReply r = replies.front();
    if (replies.size() > 1) replies.pop_front();
    return r;
  }
};

FakeReply chat_stream_reply(std::size_t n, std::string_view text) {
  FakeReply r;
  r.streamed = true;
  r.content_type = "text/event-stream";
  r.chunks.clear();
  for (std::size_t i = 0; i < n; ++i) {
    r.chunks.push_back(R"(data: {"id":"s1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":")" +
                       std::string(text) + R"("}}]})" + "\n\n");
  }
  r.chunks.push_back("data: [DONE]\n\n");
  return r;
}

FakeReply error_reply_of(int status, std::string_view message, std::string_view type) {
  FakeReply r;
  r.status = status;
  r.chunks = {R"({"error":{"message":")" + std::string(message) + R"(","type":")" + std::string(type) + R"("}})"};
  return r;
}

ReplyRule refuses_schemas_it_cannot_compile() {
  return [](const SeenRequest& request) -> std::optional<FakeReply> {
    const std::string_view path = std::string_view(request.target).substr(0, request.target.find('?'));
    auto body = vurn_core::json::parse(request.body);
    if (!body || !engine_refuses_schemas(path, *body)) return std::nullopt;
    FakeReply refusal;
    refusal.status = 400;
    refusal.chunks = {std::string(kGrammarRefusal)};
    return refusal;
  };
}

namespace {

// Waits for a release, or gives up when the client has gone. True when released.
asio::awaitable<bool> held(ServerRequest& req, FakeProvider::State& st) {
  auto r = co_await (st.gate->acquire(1) || req.client_gone());
  if (r.index() != 0) co_return false;
  auto& permit = std::get<0>(r);
  if (!permit) co_return false;
  permit->forget();
  co_return !st.stopping;
}

struct Active {
  explicit Active(FakeProvider::State& s) : st(s) { ++st.active; }
  ~Active() { --st.active; }
  FakeProvider::State& st;
};

asio::awaitable<void> handle(ServerRequest& req, ServerResponse& res, std::shared_ptr<FakeProvider::State> st) {
  Active active(*st);
  SeenRequest seen;
  seen.method = std::string(req.method());
  seen.target = std::string(req.target());
  for (const auto& h : req.headers()) seen.headers.add(std::string(h.name), std::string(h.value));
  std::optional<FakeReply> early = st->next_before_body();
  if (!early) {
    auto body = co_await req.read_all(256 * 1024 * 1024);
    if (body) seen.body = std::move(*body);
  }
  FakeReply reply = early ? std::move(*early) : st->next(seen);
  {
    std::lock_guard lk(st->mu);
    st->seen.push_back(std::move(seen));
  }
  if (reply.hold_head && !co_await held(req, *st)) co_return;
  res.set_status(reply.status);
  if (!reply.content_type.empty()) res.headers().set("Content-Type", reply.content_type);
  for (const auto& h : reply.headers) res.headers().add(h.name, h.value);
  if (!reply.streamed) {
    std::string whole;
    for (const auto& c : reply.chunks) whole += c;
    (void)co_await res.write_all(std::move(whole));
    co_return;
  }
  if (!co_await res.start_stream()) co_return;
  for (std::size_t i = 0; i < reply.chunks.size(); ++i) {
    if (i > 0 && reply.hold_chunks && !co_await held(req, *st)) {
      std::lock_guard lk(st->mu);
      ++st->abandoned;
      co_return;
    }
    if (!co_await res.write_chunk(reply.chunks[i])) {
      std::lock_guard lk(st->mu);
      ++st->abandoned;
      co_return;
    }
  }
  if (reply.cut) {
    res.close_connection();
    co_return;  // in the middle of the stream: the connection closes without the last chunk
  }
  if (co_await res.finish()) {
    std::lock_guard lk(st->mu);
    ++st->finished;
  }
}

}  // namespace

FakeProvider::FakeProvider(asio::any_io_executor executor) : state_(std::make_shared<State>()) {
  auto st = state_;
  server_ = std::make_unique<vurn_core::http::Server>(
      executor, [st](ServerRequest& req, ServerResponse& res) { return handle(req, res, st); },
      vurn_core::runtime::Clock::system());
  auto bound = server_->listen("127.0.0.1", 0);
  if (!bound) throw std::runtime_error("fake provider: cannot listen");
  port_ = bound->port;
}

FakeProvider::~FakeProvider() {
  state_->stopping = true;
  state_->gate->close();
  // Handlers still running hold views into their connections: let them end first.
  eventually([&] { return state_->active.load() == 0; }, std::chrono::seconds(2));
  server_.reset();
}

void FakeProvider::script(std::vector<FakeReply> replies) {
  std::lock_guard lk(state_->mu);
  state_->replies.assign(replies.begin(), replies.end());
  if (state_->replies.empty()) state_->replies.emplace_back();
}

void FakeProvider::set_rule(ReplyRule rule) {
  std::lock_guard lk(state_->mu);
  state_->rule = std::move(rule);
}

void FakeProvider::release() { state_->gate->add_permits(1); }

void FakeProvider::stop_listening() { server_->stop_listening(); }

std::vector<SeenRequest> FakeProvider::requests() const {
  std::lock_guard lk(state_->mu);
  return state_->seen;
}

std::size_t FakeProvider::request_count() const {
  std::lock_guard lk(state_->mu);
  return state_->seen.size();
}

std::size_t FakeProvider::finished_streams() const {
  std::lock_guard lk(state_->mu);
  return state_->finished;
}

std::size_t FakeProvider::abandoned_streams() const {
  std::lock_guard lk(state_->mu);
  return state_->abandoned;
}

}  // namespace vurn_test
