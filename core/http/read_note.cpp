#include "core/http/read_note.hpp"

#include <boost/asio/version.hpp>

#include <unistd.h>

namespace vurn_core::http::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The reactor's fields are reached through explicit instantiations, which may name private
// members.
#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) && BOOST_ASIO_VERSION == 102600
const bool kReadNote = true;

namespace {

template <class Tag, typename Tag::type Member>
struct Reach {
  friend typename Tag::type reach(Tag) { return Member; }
};
using Descriptor = asio::detail::epoll_reactor::descriptor_state;
using SocketBase = asio::basic_socket<tcp, asio::any_io_executor>;
struct SocketImpl {
  using type = asio::detail::io_object_impl<asio::detail::reactive_socket_service<tcp>, asio::any_io_executor>
      SocketBase::*;
  friend type reach(SocketImpl);
};
struct DescriptorMutex {
  using type = asio::detail::conditionally_enabled_mutex Descriptor::*;
  friend type reach(DescriptorMutex);
};
struct DescriptorNote {
  using type = bool (Descriptor::*)[asio::detail::epoll_reactor::max_ops];
  friend type reach(DescriptorNote);
};
struct DescriptorReactor {
  using type = asio::detail::epoll_reactor* Descriptor::*;
  friend type reach(DescriptorReactor);
};
template struct Reach<SocketImpl, &SocketBase::impl_>;
template struct Reach<DescriptorReactor, &Descriptor::reactor_>;
template struct Reach<DescriptorMutex, &Descriptor::mutex_>;
template struct Reach<DescriptorNote, &Descriptor::try_speculative_>;

Descriptor* descriptor_of(tcp::socket& sock) {
  return (sock.*reach(SocketImpl{})).get_implementation().reactor_data_;
}

}  // namespace

bool may_be_readable(tcp::socket& sock) {
  Descriptor* d = descriptor_of(sock);
  if (d == nullptr) return true;
  asio::detail::conditionally_enabled_mutex::scoped_lock lk(d->*reach(DescriptorMutex{}));
  return (d->*reach(DescriptorNote{}))[asio::detail::epoll_reactor::read_op];
}

void note_read_empty(tcp::socket& sock) {
  Descriptor* d = descriptor_of(sock);
  if (d == nullptr) return;
  asio::detail::conditionally_enabled_mutex::scoped_lock lk(d->*reach(DescriptorMutex{}));
  (d->*reach(DescriptorNote{}))[asio::detail::epoll_reactor::read_op] = false;
}

void start_read_wait(tcp::socket& sock, asio::detail::reactor_op* op) {
  auto& impl = (sock.*reach(SocketImpl{})).get_implementation();
  if (impl.reactor_data_ == nullptr) {
    // Not open: the reactor's own wait completes it with the error.
    asio::use_service<asio::detail::epoll_reactor>(asio::query(sock.get_executor(), asio::execution::context))
        .start_op(asio::detail::epoll_reactor::read_op, impl.socket_, impl.reactor_data_, op, false, true);
    return;
  }
  // As a read starts (speculation allowed): a wait's performing is no recv, and a read never
  // changes the registration.
  (impl.reactor_data_->*reach(DescriptorReactor{}))
      ->start_op(asio::detail::epoll_reactor::read_op, impl.socket_, impl.reactor_data_, op, false, true);
}
#else
const bool kReadNote = false;
bool may_be_readable(tcp::socket&) { return true; }
void note_read_empty(tcp::socket&) {}
#endif

bool wait_for_reads_only(tcp::socket& sock) {
  boost::system::error_code ec;
  const tcp::endpoint local = sock.local_endpoint(ec);
  if (ec) return true;  // left as it is
  const int fd = sock.release(ec);
  if (ec) return true;
  sock.assign(local.protocol(), fd, ec);
  if (!ec) return true;
  ::close(fd);
  return false;
}

}  // namespace vurn_core::http::detail
