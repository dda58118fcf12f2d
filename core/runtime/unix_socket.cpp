#include "core/runtime/unix_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace vurn_core::runtime {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Local = asio::local::stream_protocol;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::error_code to_std(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return std::make_error_code(std::errc::connection_aborted);
  return {ec.value(), std::system_category()};
}

std::error_code last_error() { return {errno, std::system_category()}; }

// An aborted operation: rethrown when our task is being cancelled, an error when the socket was
// closed under it.
asio::awaitable<std::error_code> aborted() {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  co_return std::make_error_code(std::errc::operation_canceled);
}

bool fill_address(const fs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return true;
}

// True when something accepts connections at `path`.
bool someone_listens(const sockaddr_un& addr) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool live = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ||
                    errno == EAGAIN;
  ::close(fd);
  return live;
}

}  // namespace

// ---- UnixStream

struct UnixStream::Impl {
  explicit Impl(Local::socket s) : sock(std::move(s)) {}
  Local::socket sock;
  std::string buffer;  // bytes read past the last line
  // The peer has closed: reading again would wait for a readiness change that never comes.
  bool at_end = false;
};

UnixStream::UnixStream() = default;
UnixStream::UnixStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UnixStream::UnixStream(UnixStream&&) noexcept = default;
UnixStream& UnixStream::operator=(UnixStream&&) noexcept = default;
UnixStream::~UnixStream() = default;

asio::awaitable<Result<UnixStream, CoreError>> UnixStream::connect(const asio::any_io_executor& ex,
                                                                         const fs::path& path) {
  // A path no socket address holds has no socket (Asio's endpoint would throw on it).
  if (sockaddr_un addr{}; !fill_address(path, addr)) {
    co_return fail(CoreError::io(std::make_error_code(std::errc::filename_too_long)));
  }
  // Opened close-on-exec (Asio's own open is not), so that no program started meanwhile keeps it.
  Local::socket sock(ex);
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) co_return fail(CoreError::io(last_error()));
    boost::system::error_code assigned;
    sock.assign(Local(), fd, assigned);
    if (assigned) {
      ::close(fd);
      co_return fail(CoreError::io(to_std(assigned)));
    }
  }
  auto [ec] = co_await sock.async_connect(Local::endpoint(path.native()), kTuple);
  if (ec) co_return fail(CoreError::io(to_std(ec)));
  co_return UnixStream(std::make_unique<Impl>(std::move(sock)));
}

Result<PeerCred, CoreError> UnixStream::peer_cred() const {
  if (!impl_) return fail(CoreError::io(std::make_error_code(std::errc::not_connected)));
  ucred c{};
  socklen_t len = sizeof c;
  if (::getsockopt(impl_->sock.native_handle(), SOL_SOCKET, SO_PEERCRED, &c, &len) != 0) {
    return fail(CoreError::io(last_error()));
  }
  return PeerCred{c.pid, c.uid, c.gid};
}

asio::awaitable<Result<std::string, CoreError>> UnixStream::read_line(std::size_t max_bytes) {
  if (!impl_) co_return fail(CoreError::io(std::make_error_code(std::errc::not_connected)));
  auto& buf = impl_->buffer;
  std::size_t scanned = 0;
  for (;;) {
    auto nl = buf.find('\n', scanned);
    if (nl != std::string::npos) {
      if (nl > max_bytes) co_return fail(CoreError::io(std::make_error_code(std::errc::message_size)));
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      co_return line;
    }
    scanned = buf.size();
    if (buf.size() > max_bytes) co_return fail(CoreError::io(std::make_error_code(std::errc::message_size)));
    if (impl_->at_end) co_return fail(CoreError::io(std::make_error_code(std::errc::connection_aborted)));
    char chunk[4096];
    const std::size_t room = std::min(sizeof chunk, max_bytes + 1 - buf.size());
    auto [ec, n] = co_await impl_->sock.async_read_some(asio::buffer(chunk, room), kTuple);
    if (ec == asio::error::operation_aborted) {
      auto err = co_await aborted();
      co_return fail(CoreError::io(err));
    }
    if (ec == asio::error::eof) {
      impl_->at_end = true;
      if (buf.empty()) co_return fail(CoreError::io(std::make_error_code(std::errc::connection_aborted)));
      std::string line = std::move(buf);
      buf.clear();
      co_return line;
    }
    if (ec) co_return fail(CoreError::io(to_std(ec)));
    buf.append(chunk, n);
  }
}

asio::awaitable<Result<void, CoreError>> UnixStream::write_all(std::string_view data) {
  if (!impl_) co_return fail(CoreError::io(std::make_error_code(std::errc::not_connected)));
  auto [ec, n] = co_await asio::async_write(impl_->sock, asio::buffer(data.data(), data.size()), kTuple);
  if (ec == asio::error::operation_aborted) {
    auto err = co_await aborted();
    co_return fail(CoreError::io(err));
  }
  if (ec) co_return fail(CoreError::io(to_std(ec)));
  co_return Result<void, CoreError>{};
}

void UnixStream::shutdown_send() {
  if (!impl_) return;
  boost::system::error_code ignored;
  impl_->sock.shutdown(Local::socket::shutdown_send, ignored);
}

void UnixStream::close() {
  if (!impl_) return;
  boost::system::error_code ignored;
  impl_->sock.close(ignored);
}

bool UnixStream::is_open() const { return impl_ && impl_->sock.is_open(); }

// ---- UnixListener

struct UnixListener::Impl {
  Impl(const asio::any_io_executor& ex, fs::path p) : acceptor(ex), path(std::move(p)) {}
  ~Impl() { close(); }
  void close() {
    if (!acceptor.is_open()) return;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    // Remove the file only when it is still the one we made.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) ::unlink(path.c_str());
  }
  Local::acceptor acceptor;
  fs::path path;
  dev_t dev = 0;
  ino_t ino = 0;
};

UnixListener::UnixListener() = default;
UnixListener::UnixListener(UnixListener&&) noexcept = default;
UnixListener& UnixListener::operator=(UnixListener&&) noexcept = default;
UnixListener::~UnixListener() = default;

Result<UnixListener, CoreError> UnixListener::bind(const asio::any_io_executor& ex, const fs::path& path,
                                                         mode_t mode) {
  sockaddr_un addr{};
  if (!fill_address(path, addr)) return fail(CoreError::io(std::make_error_code(std::errc::filename_too_long)));
  // The socket is bound and listening under a name of its own, then renamed into place: a client
  // that sees the path can connect at once, never meeting a socket that is bound but not yet
  // listening (that one refuses connections).
  fs::path staging = path;
  staging += "." + std::to_string(::getpid());
  sockaddr_un staged{};
  const bool renamed = fill_address(staging, staged);
  if (!renamed) staging = path;  // no room for the longer name: bind at the path itself
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(CoreError::io(last_error()));
  struct FdGuard {
    int& fd;
    ~FdGuard() {
      if (fd >= 0) ::close(fd);
    }
  } guard{fd};
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail(CoreError::io(std::make_error_code(std::errc::file_exists)));
    if (someone_listens(addr)) return fail(CoreError::io(std::make_error_code(std::errc::address_in_use)));
    if (!renamed) ::unlink(path.c_str());  // a leftover of an earlier run; the rename replaces it otherwise
  }
  // On Linux the socket file takes the socket's own mode (less the umask) when it is bound, so
  // nobody can connect in the moment between bind and chmod.
  if (::fchmod(fd, mode) != 0) return fail(CoreError::io(last_error()));
  if (renamed) ::unlink(staging.c_str());  // a leftover of a crashed start under the same pid
  const sockaddr_un& bound = renamed ? staged : addr;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0) return fail(CoreError::io(last_error()));
  if (::chmod(staging.c_str(), mode) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      (renamed && ::rename(staging.c_str(), path.c_str()) != 0)) {
    auto err = last_error();
    ::unlink(staging.c_str());
    return fail(CoreError::io(err));
  }
  UnixListener l;
  l.impl_ = std::make_unique<Impl>(ex, path);
  if (::lstat(path.c_str(), &st) == 0) {
    l.impl_->dev = st.st_dev;
    l.impl_->ino = st.st_ino;
  }
  boost::system::error_code ec;
  l.impl_->acceptor.assign(Local(), fd, ec);
  if (ec) {
    ::unlink(path.c_str());
    return fail(CoreError::io(to_std(ec)));
  }
  fd = -1;  // owned by the acceptor now
  return l;
}

asio::awaitable<Result<UnixStream, CoreError>> UnixListener::accept() {
  if (!impl_) co_return fail(CoreError::io(std::make_error_code(std::errc::not_connected)));
  auto [ec, sock] = co_await impl_->acceptor.async_accept(kTuple);
  if (ec == asio::error::operation_aborted) {
    auto err = co_await aborted();
    co_return fail(CoreError::io(err));
  }
  if (ec) co_return fail(CoreError::io(to_std(ec)));
  ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);  // Asio accepts without it
  co_return UnixStream(std::make_unique<UnixStream::Impl>(std::move(sock)));
}

void UnixListener::close() {
  if (impl_) impl_->close();
}

const fs::path& UnixListener::path() const {
  static const fs::path empty;
  return impl_ ? impl_->path : empty;
}

}  // namespace vurn_core::runtime
