#pragma once

// Unix-domain stream sockets for local control: a listener on a path with a chosen mode (0600 for
// the agent's control socket), the peer's credentials, one bounded line at a time, and a client.

#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/runtime/wait.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace vurn_core::runtime {

struct PeerCred {
  pid_t pid = -1;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
};

class UnixStream {
 public:
  UnixStream();
  UnixStream(UnixStream&&) noexcept;
  UnixStream& operator=(UnixStream&&) noexcept;
  ~UnixStream();

  // Connects to a listener at `path`; the stream works on `ex`.
  static boost::asio::awaitable<Result<UnixStream, CoreError>> connect(
      const boost::asio::any_io_executor& ex, const std::filesystem::path& path);

  // The process at the other end, as the kernel saw it when the connection was made.
  Result<PeerCred, CoreError> peer_cred() const;

  // One line without its "\n" (a final line the peer ended by closing counts as a line). Errors
  // are Io: message_size when no newline came within `max_bytes`, connection_aborted when the peer
  // closed before sending anything more.
  boost::asio::awaitable<Result<std::string, CoreError>> read_line(std::size_t max_bytes);
  boost::asio::awaitable<Result<void, CoreError>> write_all(std::string_view data);
  // Ends our sending side; the peer reads the end of the stream.
  void shutdown_send();
  void close();
  bool is_open() const;

  struct Impl;

 private:
  explicit UnixStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend class UnixListener;
};

class UnixListener {
 public:
  UnixListener();
  UnixListener(UnixListener&&) noexcept;
  UnixListener& operator=(UnixListener&&) noexcept;
  // Closes the socket and removes its file when it is still ours.
  ~UnixListener();

  // Listens at `path` with permission bits `mode`, set before anyone can connect. A leftover socket
  // file that nobody listens on is replaced; a live listener or any other kind of file at the path
  // is an Io error (address_in_use, file_exists).
  static Result<UnixListener, CoreError> bind(const boost::asio::any_io_executor& ex,
                                                    const std::filesystem::path& path,
                                                    mode_t mode = 0600);

  boost::asio::awaitable<Result<UnixStream, CoreError>> accept();
  void close();
  const std::filesystem::path& path() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vurn_core::runtime
