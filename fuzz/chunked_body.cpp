// The HTTP client's own decoder of chunked reply bodies against Beast's parser, which decoded
// them before: the input is a body after a head that says "Transfer-Encoding: chunked". Both
// must agree whether the body ends, and where it ends they must give the same data and leave the
// same bytes after it; the decoder gives the same whether it gets the body whole or in two
// pieces cut where the first byte says. Trailer fields are only checked for their form by
// the decoder (they are dropped), so a body with trailers that Beast refuses for what a field
// says may still end for the decoder, never the other way round.
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <string>

#include "core/http/chunked_body.hpp"
#include "fuzz/fuzz.hpp"

namespace {

namespace bhttp = boost::beast::http;
using boost::system::error_code;
using vurn_core::http::detail::ChunkedBody;

class Parser final : public bhttp::basic_parser<false> {
 public:
  Parser() {
    body_limit(boost::none);
    eager(true);
  }
  std::string body;

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view, boost::beast::string_view, int,
                       error_code&) override {}
  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field, boost::beast::string_view, boost::beast::string_view, error_code&) override {}
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view b, error_code&) override {
    body.append(b.data(), b.size());
    return b.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view b, error_code&) override {
    body.append(b.data(), b.size());
    return b.size();
  }
  void on_finish_impl(error_code&) override {}
};

struct Outcome {
  bool done = false;
  std::string body;
  std::size_t used = 0;  // bytes of the body's input taken
  bool trailers = false;
};

// Beast gets the body whole: its own resumption is not what is compared (and it asserts on a
// last chunk's line cut short, which it never saw in the transport: the read buffer kept it).
Outcome beast(std::string_view input) {
  static const std::string kHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  Parser p;
  const std::string buf = kHead + std::string(input);
  std::size_t taken = 0;
  while (taken < buf.size() && !p.is_done()) {
    error_code ec;
    const std::size_t used = p.put(boost::asio::buffer(buf.data() + taken, buf.size() - taken), ec);
    taken += used;
    if (ec || used == 0) break;
  }
  Outcome out;
  out.done = p.is_done();
  out.body = std::move(p.body);
  out.used = taken - kHead.size();
  return out;
}

Outcome decoder(std::string_view input, std::size_t cut) {
  ChunkedBody d;
  Outcome out;
  for (const std::string_view piece : {input.substr(0, cut), input.substr(cut)}) {
    const std::size_t used = d.decode(piece, out.body);
    out.used += used;
    if (d.done() || d.error() != nullptr) break;
    if (used != piece.size()) vurn_fuzz::fault("a piece of an unfinished body was not taken whole");
  }
  if (d.done() && d.error() != nullptr) vurn_fuzz::fault("a body both ended and refused");
  out.done = d.done();
  out.trailers = d.had_trailers();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The decoder's bounds are far above what an input this size can reach.
  if (size > 32 * 1024) return 0;
  const std::string_view input = vurn_fuzz::text(data, size);
  const std::size_t cut = size ? data[0] % (size + 1) : 0;
  const Outcome theirs = beast(input);
  const Outcome ours = decoder(input, cut);
  const Outcome whole = decoder(input, size);
  if (ours.done != whole.done || (ours.done && (ours.body != whole.body || ours.used != whole.used))) {
    vurn_fuzz::fault("the decoder gives another outcome for the body cut", input);
  }
  if (theirs.done && !ours.done) vurn_fuzz::fault("a body Beast takes is refused", input);
  if (ours.done && !theirs.done && !ours.trailers) vurn_fuzz::fault("a body Beast refuses is taken", input);
  if (ours.done && theirs.done && (ours.body != theirs.body || ours.used != theirs.used)) {
    vurn_fuzz::fault("the body or its end differs from Beast's", input);
  }
  return 0;
}
