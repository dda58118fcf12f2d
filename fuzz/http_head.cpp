// The HTTP layer's own head parser against Beast's, which parsed request and reply heads before.
// The input's first byte picks a request or a reply head, a HEAD request's reply or not, and the
// limit (small, so that inputs reach it; or the server's); its second where the bytes are cut into
// two reads. Each parser gets them as the server and the client gave them to Beast: Beast's put()
// over what it has not taken yet, ours the whole front of the message each time. After each read
// both must agree: the head is in, more is needed, or it is refused with the same words, and an
// accepted head has the same start line, fields (a folded value joined alike), framing and
// keep-alive. Only where the bytes pass the limit may they part: ours counts the whole head against
// it, Beast each part of it it took in one read, so ours refuses some heads Beast takes, never
// the other way round, and no head of at most the limit.
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <memory_resource>
#include <optional>
#include <string>
#include <vector>

#include "core/http/head_parser.hpp"
#include "fuzz/fuzz.hpp"

namespace {

namespace bhttp = boost::beast::http;
using boost::system::error_code;
using vurn_core::http::HeaderRef;
using vurn_core::http::detail::BodyFraming;
using vurn_core::http::detail::HeadError;
using vurn_core::http::detail::HeadParser;

// What a head came to, for either parser.
struct Outcome {
  std::string error;  // "" once the head is in, "need more", or the refusal's words
  std::string method, target;
  int status = 0;
  int version = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
  BodyFraming framing = BodyFraming::none;
  bool keep_alive = false;
  std::size_t size = 0;  // the head's bytes
  bool operator==(const Outcome&) const = default;
};

template <bool isRequest>
class Beast final : public bhttp::basic_parser<isRequest> {
 public:
  Beast(std::uint32_t limit, bool to_head_request) {
    this->header_limit(limit);
    this->body_limit(boost::none);
    if (!isRequest && to_head_request) this->skip(true);
  }
  Outcome out;

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view m, boost::beast::string_view t, int v,
                       error_code&) override {
    out.method = std::string(m);
    out.target = std::string(t);
    out.version = v;
  }
  void on_response_impl(int code, boost::beast::string_view, int v, error_code&) override {
    out.status = code;
    out.version = v;
  }
  void on_field_impl(bhttp::field, boost::beast::string_view n, boost::beast::string_view v,
                     error_code&) override {
    out.fields.emplace_back(std::string(n), std::string(v));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view, error_code&) override { return 0; }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view, error_code&) override { return 0; }
  void on_finish_impl(error_code&) override {}
};

// Beast over the reads as the server and the client fed it: what it has not taken is put again
// with the next read's bytes behind it.
template <bool isRequest>
struct BeastSide {
  Beast<isRequest> parser;
  std::string held;  // bytes not taken yet
  std::size_t taken = 0;
  std::string error = "need more";

  BeastSide(std::uint32_t limit, bool to_head_request) : parser(limit, to_head_request) {}

  void read(std::string_view bytes) {
    if (error != "need more") return;
    held += bytes;
    while (!held.empty()) {
      error_code ec;
      const std::size_t used = parser.put(boost::asio::buffer(held.data(), held.size()), ec);
      held.erase(0, used);
      taken += used;
      if (ec == bhttp::error::need_more) return;
      if (ec) {
        error = ec.message();
        return;
      }
      if (parser.is_header_done()) {
        error.clear();
        return;
      }
      if (used == 0) return;
    }
  }

  Outcome outcome() const {
    Outcome o = parser.out;
    o.error = error;
    if (!error.empty()) return Outcome{.error = error};
    o.size = taken;
    o.content_length =
        parser.content_length() ? std::optional<std::uint64_t>(*parser.content_length()) : std::nullopt;
    o.chunked = parser.chunked();
    o.framing = parser.is_done()    ? BodyFraming::none
                : parser.chunked()  ? BodyFraming::chunked
                : parser.need_eof() ? BodyFraming::to_end
                                    : BodyFraming::length;
    o.keep_alive = parser.keep_alive();
    return o;
  }
};

struct OurSide {
  HeadParser parser;
  bool to_head_request;
  std::string bytes;  // the message's front, all of it
  std::vector<HeaderRef> fields;
  std::pmr::monotonic_buffer_resource folded;
  HeadError error = HeadError::need_more;

  OurSide(HeadParser::Kind kind, std::uint32_t limit, bool to_head)
      : parser(kind, limit), to_head_request(to_head) {}

  void read(std::string_view more) {
    if (error != HeadError::need_more) return;
    bytes += more;
    error = parser.parse(bytes, fields, folded);
  }

  Outcome outcome(bool request) const {
    if (error != HeadError::none) return Outcome{.error = vurn_core::http::detail::head_error_text(error)};
    const auto& h = parser.head();
    Outcome o;
    if (request) {
      o.method = std::string(h.method);
      o.target = std::string(h.target);
    } else {
      o.status = h.status;
    }
    o.version = h.version;
    for (const HeaderRef& f : fields) o.fields.emplace_back(std::string(f.name), std::string(f.value));
    o.content_length = h.content_length;
    o.chunked = h.chunked;
    o.framing = request ? vurn_core::http::detail::request_framing(h)
                        : vurn_core::http::detail::reply_framing(h, to_head_request);
    o.keep_alive = h.keep_alive() && o.framing != BodyFraming::to_end;
    o.size = h.size;
    return o;
  }
};

template <bool isRequest>
void compare(std::string_view input, std::size_t cut, std::uint32_t limit, bool to_head) {
  BeastSide<isRequest> theirs(limit, to_head);
  OurSide ours(isRequest ? HeadParser::Kind::request : HeadParser::Kind::reply, limit, to_head);
  std::size_t given = 0;
  for (const std::string_view piece : {input.substr(0, cut), input.substr(cut)}) {
    theirs.read(piece);
    ours.read(piece);
    given += piece.size();
    const Outcome a = theirs.outcome();
    const Outcome b = ours.outcome(isRequest);
    if (a == b) continue;
    // Past the limit ours may refuse a head Beast takes or waits for.
    if (b.error == "header limit exceeded" && given >= limit && (a.error != "" || a.size > limit)) continue;
    if (a.error.empty() && b.error.empty()) vurn_fuzz::fault("the heads differ from Beast's", input);
    if (a.error.empty()) vurn_fuzz::fault("a head Beast takes is not taken", input, b.error);
    if (b.error.empty()) vurn_fuzz::fault("a head Beast does not take is taken", input, a.error);
    vurn_fuzz::fault("the refusal differs from Beast's", a.error, b.error);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool request = (data[0] & 1) != 0;
  const bool to_head = (data[0] & 2) != 0;
  // Limits an input reaches, and the server's.
  const std::uint32_t limit = (data[0] & 4) != 0 ? 64 * 1024 : 16 + (data[0] >> 3) * 8;
  const std::string_view input = vurn_fuzz::text(data + 2, size - 2);
  const std::size_t cut = data[1] % (input.size() + 1);
  if (request) {
    compare<true>(input, cut, limit, to_head);
  } else {
    compare<false>(input, cut, limit, to_head);
  }
  return 0;
}
