// The HTTP server's listener: binds the listening socket (again for a new address, closing the
// old one once the new bind stands; or takes on the one the program's last copy handed over),
// accepts connections within the two caps, spreads them over the runtime's workers, and winds the
// open connections down or closes them.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <vector>

#include "core/http/hand_over.hpp"
#include "core/http/server_internal.hpp"
#include "core/runtime/executors.hpp"
#include "core/runtime/time.hpp"

namespace vurn_core::http {

using detail::Conn;
using detail::io_error;
using detail::Permit;

std::string PeerAddress::to_string() const {
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(port);
  return address.to_string() + ":" + std::to_string(port);
}

bool is_loopback_peer(const asio::ip::address& address) noexcept {
  if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
  return address.to_v6() == asio::ip::address_v6::loopback();
}

std::string_view to_string(BodyError e) noexcept {
  switch (e) {
    case BodyError::too_large: return "request body too large";
    case BodyError::timed_out: return "request body not received in time";
    case BodyError::unreadable: return "request body unreadable";
  }
  return "request body error";
}

namespace {

bool try_acquire(std::atomic<std::size_t>& counter, std::size_t limit) {
  auto cur = counter.load(std::memory_order_relaxed);
  while (cur < limit) {
    if (counter.compare_exchange_weak(cur, cur + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

// What a connection's task and its watch end with: each holds the connection until then (a frame
// of their own for that would be held as long, by every connection).
struct Holding {
  std::shared_ptr<Conn> conn;
  void operator()(const std::exception_ptr&) const {}
};

asio::awaitable<void> run_listener(std::shared_ptr<Server::State> state, std::shared_ptr<tcp::acceptor> acc,
                                   bool handed_over) {
  co_await state->accept_loop(std::move(acc), handed_over);
}

}  // namespace

asio::awaitable<void> Server::State::accept_loop(std::shared_ptr<tcp::acceptor> acc, bool handed_over) {
  auto self = shared_from_this();  // held by run_listener until the loop ends
  error_code local_ec;
  const std::uint16_t local_port = acc->local_endpoint(local_ec).port();
  for (;;) {
    // Held for the program's next copy: what comes waits in the backlog for it.
    if (handed_over && held_for_hand_over.load()) co_return;
    error_code ec;
    const std::size_t worker = pick_worker();
    tcp::socket sock = co_await acc->async_accept(workers[worker], asio::redirect_error(asio::use_awaitable, ec));
    if (!acc->is_open() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      if (options.on_accept_error) options.on_accept_error(ec.message());
      co_await runtime::sleep_for(*clock, std::chrono::milliseconds(100));
      if (!acc->is_open()) co_return;
      continue;
    }
    auto remote = sock.remote_endpoint(ec);
    if (ec) continue;  // already gone
    PeerAddress peer{remote.address(), remote.port()};
    bool loopback = is_loopback_peer(peer.address);
    auto& counter = loopback ? loopback_open : other_open;
    auto limit = loopback ? options.loopback_connection_limit : options.other_connection_limit;
    if (!try_acquire(counter, limit)) {
      if (options.on_refused) options.on_refused(peer);
      sock.close(ec);
      continue;
    }
    Permit permit(&counter);
    // Asio accepts without close-on-exec; the child runner closes strays too, this keeps them few.
    ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);
    sock.set_option(tcp::no_delay(true), ec);  // a failure is harmless
    sock.non_blocking(true, ec);               // replies are first written without waiting
    if (ec) {
      sock.close(ec);
      continue;
    }
    worker_open[worker].fetch_add(1, std::memory_order_relaxed);
    auto conn =
        std::make_shared<Conn>(std::move(sock), std::move(peer), local_port, std::move(permit), worker, self);
    {
      std::lock_guard lk(mu);
      conns.emplace(conn.get(), conn);
    }
    // The time limits of the connection, beside its task and on its worker; the task owns the
    // connection, which may start on another worker later.
    asio::co_spawn(workers[worker], conn->watch_limits(), Holding{conn});
    asio::co_spawn(workers[worker], conn->run(), Holding{conn});
  }
}

std::size_t Server::State::pick_worker() {
  const std::size_t n = workers.size();
  const std::size_t start = next_worker.fetch_add(1, std::memory_order_relaxed) % n;
  std::size_t best = start;
  std::size_t best_open = worker_open[start].load(std::memory_order_relaxed);
  for (std::size_t k = 1; k < n && best_open > 0; ++k) {
    const std::size_t i = (start + k) % n;
    const std::size_t open = worker_open[i].load(std::memory_order_relaxed);
    if (open < best_open) {
      best = i;
      best_open = open;
    }
  }
  return best;
}

Server::Server(asio::any_io_executor executor, Handler handler, runtime::Clock& clock, ServerOptions options)
    : state_(std::make_shared<State>()) {
  state_->executor = std::move(executor);
  state_->workers = runtime::worker_executors(state_->executor);
  state_->worker_open = std::make_unique<std::atomic<std::size_t>[]>(state_->workers.size());
  state_->handler = std::move(handler);
  state_->options = std::move(options);
  state_->clock = &clock;
  if (state_->options.hand_over) state_->options.hand_over->enlist(state_);
}

Server::~Server() {
  stop_listening();
  if (!state_->winding_down.load()) close_connections();
}

namespace {

// Closes a listening socket on its own executor, where its accept loop runs.
void close_later(std::shared_ptr<tcp::acceptor> acc) {
  asio::post(acc->get_executor(), [acc] {
    error_code ig;
    acc->close(ig);
  });
}

Result<void, CoreError> set_share_port(tcp::acceptor& acc) {
  const int one = 1;
  if (::setsockopt(acc.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
    return fail(io_error(error_code(errno, boost::system::system_category())));
  return {};
}

}  // namespace

namespace {

// The socket the last copy of the program handed over listening at `ep`, taken on: none when
// there is none (or it can't be taken; it is closed then).
std::shared_ptr<tcp::acceptor> adopt_listening(const asio::any_io_executor& executor, ListenerHandOver& hand_over,
                                               const tcp::endpoint& ep, const ListenOptions& options) {
  const auto fd = hand_over.adopt(ep);
  if (!fd) return nullptr;
  auto acc = std::make_shared<tcp::acceptor>(runtime::serial_executor(executor));
  error_code ec;
  acc->assign(ep.protocol(), *fd, ec);
  if (ec) {
    ::close(*fd);
    return nullptr;
  }
  if (options.share_port && !set_share_port(*acc)) return nullptr;
  return acc;
}

// A listening socket at host:port that accepts nothing yet: closed at once when dropped. One the
// last copy of the program handed over is taken on in place of a new bind, when asked.
Result<std::shared_ptr<tcp::acceptor>, CoreError> bind_listening(const asio::any_io_executor& executor,
                                                                 std::string_view host, std::uint16_t port,
                                                                 const ListenOptions& options, int backlog,
                                                                 ListenerHandOver* hand_over) {
  error_code ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) return fail(io_error(ec));
  tcp::endpoint ep(address, port);
  if (hand_over && options.hand_over) {
    if (auto adopted = adopt_listening(executor, *hand_over, ep, options)) return adopted;
  }
  auto acc = std::make_shared<tcp::acceptor>(runtime::serial_executor(executor));
  // Opened close-on-exec here (Asio's own open is not): a program the agent starts must never
  // hold its listening socket, and with it the port, after the agent is gone.
  const int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return fail(io_error(error_code(errno, boost::system::system_category())));
  acc->assign(ep.protocol(), fd, ec);
  if (ec) ::close(fd);
  if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && options.share_port) {
    if (auto shared = set_share_port(*acc); !shared) return fail(std::move(shared).error());
  }
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(backlog, ec);
  if (ec) return fail(io_error(ec));
  return acc;
}

}  // namespace

Result<std::vector<BoundListener>, ListenFailure> Server::listen_beside(std::span<const std::string_view> hosts,
                                                                        std::uint16_t port,
                                                                        ListenOptions options) {
  const int backlog = static_cast<int>(state_->options.listen_backlog);
  std::vector<std::shared_ptr<tcp::acceptor>> bound;
  std::vector<BoundListener> out;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    auto acc = bind_listening(state_->executor, hosts[i], port, options, backlog, state_->options.hand_over.get());
    error_code ec;
    const auto local_ep = acc ? (*acc)->local_endpoint(ec) : tcp::endpoint{};
    if (!acc || ec) {
      // None accepts yet: the ones bound close here and now, and their port is free at once.
      for (auto& b : bound) b->close(ec);
      return fail(ListenFailure{i, acc ? io_error(ec) : std::move(acc).error()});
    }
    bound.push_back(std::move(*acc));
    out.push_back(BoundListener{0, PeerAddress{local_ep.address(), local_ep.port()}});
    port = local_ep.port();  // port 0: the others take the system's pick for the first
  }
  {
    std::lock_guard lk(state_->mu);
    for (std::size_t i = 0; i < bound.size(); ++i) {
      out[i].id = state_->next_listener_id++;
      state_->listening.push_back({out[i].id, bound[i], out[i].address, options.hand_over});
    }
  }
  for (auto& acc : bound)
    asio::co_spawn(acc->get_executor(), run_listener(state_, acc, options.hand_over), asio::detached);
  return out;
}

Result<BoundListener, CoreError> Server::listen_beside(std::string_view host, std::uint16_t port,
                                                       ListenOptions options) {
  const std::string_view hosts[] = {host};
  auto bound = listen_beside(hosts, port, options);
  if (!bound) return fail(std::move(bound).error().error);
  return bound->front();
}

Result<PeerAddress, CoreError> Server::listen(std::string_view host, std::uint16_t port) {
  auto bound = listen_beside(host, port);
  if (!bound) return fail(std::move(bound).error());
  std::vector<State::Listening> old;
  {
    std::lock_guard lk(state_->mu);
    for (auto& l : state_->listening) {
      if (l.id != bound->id) old.push_back(std::move(l));
    }
    std::erase_if(state_->listening, [&](const State::Listening& l) { return l.id != bound->id; });
  }
  for (auto& l : old) close_later(std::move(l.acceptor));
  return bound->address;
}

void Server::close_listener(std::uint64_t id) {
  std::shared_ptr<tcp::acceptor> acc;
  {
    std::lock_guard lk(state_->mu);
    auto it = std::find_if(state_->listening.begin(), state_->listening.end(),
                           [id](const State::Listening& l) { return l.id == id; });
    if (it == state_->listening.end()) return;
    acc = std::move(it->acceptor);
    state_->listening.erase(it);
  }
  close_later(std::move(acc));
}

Result<void, CoreError> Server::share_port(std::uint64_t id) {
  std::lock_guard lk(state_->mu);
  for (auto& l : state_->listening) {
    if (l.id == id) return set_share_port(*l.acceptor);
  }
  return fail(CoreError::io(std::make_error_code(std::errc::bad_file_descriptor)));
}

void Server::stop_listening() {
  std::vector<State::Listening> old;
  {
    std::lock_guard lk(state_->mu);
    old.swap(state_->listening);
    for (const auto& l : old) state_->closing.push_back(l.acceptor);
  }
  for (auto& l : old) close_later(std::move(l.acceptor));
}

boost::asio::awaitable<void> Server::listeners_closed() {
  std::vector<std::shared_ptr<tcp::acceptor>> closing;
  {
    std::lock_guard lk(state_->mu);
    closing.swap(state_->closing);
  }
  // Each close was posted to its socket's serial executor before this: a step posted there after
  // it runs once the socket is closed.
  for (const auto& acc : closing) co_await asio::post(acc->get_executor(), asio::use_awaitable);
}

void Server::wind_down() {
  stop_listening();
  state_->wind_down_connections();
}

void Server::State::wind_down_connections() {
  winding_down.store(true);
  std::vector<std::shared_ptr<Conn>> live;
  {
    std::lock_guard lk(mu);
    for (auto& [p, w] : conns) {
      if (auto c = w.lock()) live.push_back(std::move(c));
    }
  }
  for (auto& c : live) c->end_if_between_requests();
}

std::vector<std::shared_ptr<tcp::acceptor>> Server::State::hold_for_hand_over() {
  held_for_hand_over.store(true);
  std::vector<std::shared_ptr<tcp::acceptor>> held;
  {
    std::lock_guard lk(mu);
    for (const auto& l : listening) {
      if (l.handed_over) held.push_back(l.acceptor);
    }
  }
  wind_down_connections();
  return held;
}

void Server::close_connections() {
  std::vector<std::shared_ptr<Conn>> live;
  {
    std::lock_guard lk(state_->mu);
    for (auto& [p, w] : state_->conns) {
      if (auto c = w.lock()) live.push_back(std::move(c));
    }
  }
  for (auto& c : live) c->kill(SHUT_RDWR);
}

std::optional<PeerAddress> Server::local_address() const {
  std::lock_guard lk(state_->mu);
  if (state_->listening.empty()) return std::nullopt;
  return state_->listening.front().local;
}

std::size_t Server::open_loopback_connections() const { return state_->loopback_open.load(); }
std::size_t Server::open_other_connections() const { return state_->other_open.load(); }

}  // namespace vurn_core::http
