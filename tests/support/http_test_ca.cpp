/*
 * Makes throwaway certificates by running the openssl command line tool, then serves them over TLS
 * from a background thread. The files written by TestCa::make are what server_tls_context loads,
 * so make has to run first. TlsStandIn joins that context to a loopback listener, and its thread
 * handles one connection at a time until the destructor sets stop_.
 */
#include "tests/support/http_test_ca.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace vurn_test {

namespace {
// The command's own output is discarded, so the exception text carries only the command line.
void run_or_throw(const std::string& cmd) {
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}
}  // namespace

TestCa TestCa::make(const std::filesystem::path& dir, const std::string& server_names) {
  std::filesystem::create_directories(dir);
  TestCa ca;
  ca.ca_file = dir / "ca.pem";
  ca.cert_file = dir / "server.pem";
  ca.key_file = dir / "server.key";
  auto d = dir.string();
  run_or_throw("openssl req -x509 -new -nodes -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
               "-keyout '" + d + "/ca.key' -out '" + d + "/ca.pem' -days 2 -subj '/CN=Test CA'");
  run_or_throw("openssl req -new -nodes -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
               "-keyout '" + d + "/server.key' -out '" + d + "/server.csr' -subj '/CN=test server'");
  {
    // The inner scope closes the stream, which flushes the file to disk before the signing command
    // reads it.
    std::ofstream ext(dir / "ext.cnf");
    ext << "subjectAltName=" << server_names << "\nbasicConstraints=CA:FALSE\n";
  }
  // Signing takes the subjectAltName from the extension file, since the request made above carries
  // only a subject.
  run_or_throw("openssl x509 -req -in '" + d + "/server.csr' -CA '" + d + "/ca.pem' -CAkey '" + d +
               "/ca.key' -CAcreateserial -out '" + d + "/server.pem' -days 2 -extfile '" + d +
               "/ext.cnf'");
  return ca;
}

void* server_tls_context(const TestCa& ca) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, ca.cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, ca.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    if (ctx) SSL_CTX_free(ctx);
    throw std::runtime_error("tls server: cannot load the certificate");
  }
  return ctx;
}

int listen_on_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  // sin_port was left zero, so bind let the kernel pick a free port; getsockname reads back which
  // one.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

TlsStandIn::TlsStandIn(const TestCa& ca, std::string reply_body) : body_(std::move(reply_body)) {
  // A client that rejects the certificate closes at once; writing to it must not kill the test.
  std::signal(SIGPIPE, SIG_IGN);
  ctx_ = server_tls_context(ca);
  listen_fd_ = listen_on_loopback(port_);
  // Started last, because run() uses ctx_ and listen_fd_ from its first connection on.
  thread_ = std::thread([this] { run(); });
}

TlsStandIn::~TlsStandIn() {
  stop_ = true;
  // The join comes before the close and the free, as run() may still be using the socket and the
  // context.
  thread_.join();
  ::close(listen_fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void TlsStandIn::run() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 20 ms timeout lets an idle loop look at stop_ again; a plain accept would block the
    // destructor's join.
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A client that goes silent fails a read after 2 seconds instead of holding the thread.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      failed_++;
    } else {
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof buf);
        // A close, error or timeout ends the reading early, and the reply is still attempted.
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                          "\r\nConnection: close\r\n\r\n" + body_;
      SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
  }
}

}  // namespace vurn_test
