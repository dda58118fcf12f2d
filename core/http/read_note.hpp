#pragma once

// Asio's epoll reactor keeps, per socket, a note that bytes may be waiting: every readiness event
// sets it and only an end of stream clears it, so each read begins with a recv. On a keep-alive
// connection that recv comes right after the exchange, finds nothing and costs a system call per
// request. After a recv that left the socket empty the server and the client clear the note
// themselves, as the reactor does at an end of stream; the next read then waits for the next
// readiness event, which sets the note again. That is sound only while this worker's reactor has
// not looked for events since the recv: right after a recv of our own, or in the completion of a
// read the reactor performed itself (which runs in place, before the reactor's next look). And
// only once a message is in whole: an end of stream that came with its last bytes raised no
// readiness event of its own, so a read still owed bytes begins with a recv that finds it.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/version.hpp>

#include <memory>
#include <utility>

namespace vurn_core::http::detail {

// Whether the note is kept by this build: it is tied to the Asio release the build requires (any
// other just reads once more).
extern const bool kReadNote;

// Whether the reactor's note says bytes may be waiting on the socket.
bool may_be_readable(boost::asio::ip::tcp::socket& sock);
// The socket was just read empty: the next read waits for a readiness event.
void note_read_empty(boost::asio::ip::tcp::socket& sock);

// A connect waits for the socket to become writable, and the reactor then keeps it registered
// for writability for its life: each acknowledgement of what the connection sends wakes the
// reactor for nothing, a turn of its loop and a system call on every exchange. Registered
// afresh, with no operation pending, the socket is watched for reads only (a write that finds it
// full registers writability again). False when the socket could not be kept (it is closed).
bool wait_for_reads_only(boost::asio::ip::tcp::socket& sock);

// Asio's wait for readability changes the socket's registration with the reactor each time it
// starts (an epoll_ctl after every reply of a pooled connection), where a read starts without one.
// This wait starts as a read does. Sound as the note is: with the note cleared since the socket
// was last found empty, the wait ends with the next readiness event; with the note set it ends at
// once, and the read that follows finds the socket as it is.
#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) && BOOST_ASIO_VERSION == 102600
void start_read_wait(boost::asio::ip::tcp::socket& sock, boost::asio::detail::reactor_op* op);

template <class Handler>
void wait_readable_quietly(boost::asio::ip::tcp::socket& sock, Handler handler) {
  using Op = boost::asio::detail::reactive_wait_op<Handler, boost::asio::any_io_executor>;
  typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
  p.p = new (p.v) Op(boost::system::error_code(), handler, sock.get_executor());
  start_read_wait(sock, p.p);
  p.v = p.p = nullptr;
}
#else
template <class Handler>
void wait_readable_quietly(boost::asio::ip::tcp::socket& sock, Handler handler) {
  sock.async_wait(boost::asio::ip::tcp::socket::wait_read, std::move(handler));
}
#endif

}  // namespace vurn_core::http::detail
