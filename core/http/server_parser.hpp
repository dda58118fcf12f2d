#pragma once

// The server's request parser: the head parser's method, target and header fields as views into
// the connection's arena, which is reset for every request, so a connection parses request after
// request without allocating and without building a field table nobody reads. Once the head is
// in, its bytes go into the arena in one copy and the views are moved onto that copy (a folded
// value is in the arena already). The body goes straight into the reader's buffer: a declared
// length counted down, a chunked one through the chunk decoder. Included only by the server's own
// files; its errors are Beast's codes, which the connection's reads already speak.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/http/chunked_body.hpp"
#include "core/http/head_parser.hpp"
#include "core/http/headers.hpp"

namespace vurn_core::http::detail {

// The error code a head's refusal is logged and answered by (431 for header_limit, else 400).
inline boost::beast::http::error head_error_code(HeadError e) {
  using E = boost::beast::http::error;
  switch (e) {
    case HeadError::none:
    case HeadError::need_more: return E::need_more;
    case HeadError::header_limit: return E::header_limit;
    case HeadError::bad_method: return E::bad_method;
    case HeadError::bad_target: return E::bad_target;
    case HeadError::bad_version: return E::bad_version;
    case HeadError::bad_status: return E::bad_status;
    case HeadError::bad_reason: return E::bad_reason;
    case HeadError::bad_field: return E::bad_field;
    case HeadError::bad_value: return E::bad_value;
    case HeadError::bad_line_ending: return E::bad_line_ending;
    case HeadError::bad_content_length: return E::bad_content_length;
    case HeadError::multiple_content_length: return E::multiple_content_length;
    case HeadError::bad_transfer_encoding: return E::bad_transfer_encoding;
  }
  return E::bad_field;
}

class RequestParser {
 public:
  RequestParser(std::pmr::memory_resource& arena, std::vector<HeaderRef>& fields, std::size_t header_limit)
      : arena_(&arena), fields_(&fields), head_(HeadParser::Kind::request, header_limit) {}

  std::string_view method;
  std::string_view target;
  int version = 11;

  bool got_some() const { return head_.got_some(); }
  bool is_header_done() const { return header_done_; }
  bool chunked() const { return framing_ == BodyFraming::chunked; }
  bool keep_alive() const { return head_.head().keep_alive(); }
  std::optional<std::uint64_t> content_length() const { return head_.head().content_length; }
  // Whether the whole message is read: its head, and its body to the end.
  bool is_done() const {
    switch (framing_) {
      case BodyFraming::none: return header_done_;
      case BodyFraming::length: return left_ == 0;
      case BodyFraming::chunked: return chunks_.done();
      case BodyFraming::to_end: return false;
    }
    return false;
  }
  // The declared body's bytes still to come; nothing for a chunked body.
  std::optional<std::uint64_t> content_length_remaining() const {
    if (framing_ == BodyFraming::chunked) return std::nullopt;
    return left_;
  }

  // Parses what `bytes` holds: true once the head is in (`used`: its bytes) or refused (`ec`).
  bool parse_head(std::string_view bytes, std::size_t& used, boost::system::error_code& ec) {
    used = 0;
    const HeadError e = head_.parse(bytes, *fields_, *arena_);
    if (e == HeadError::need_more) return false;
    if (e != HeadError::none) {
      ec = head_error_code(e);
      return true;
    }
    const Head& h = head_.head();
    used = h.size;
    keep_head(bytes.data(), used);
    method = moved(h.method, bytes.data(), used);
    target = moved(h.target, bytes.data(), used);
    version = h.version;
    framing_ = request_framing(h);
    if (framing_ == BodyFraming::length) left_ = *h.content_length;
    header_done_ = true;
    return true;
  }

  // Takes body bytes from `in` into `out`: how many of `in` it took (`got` of them data). False
  // when the framing is bad.
  bool parse_body(std::string_view in, std::span<char> out, std::size_t& used, std::size_t& got) {
    if (framing_ == BodyFraming::chunked) {
      used = chunks_.decode(in, out, got);
      return chunks_.error() == nullptr;
    }
    got = used = static_cast<std::size_t>(std::min<std::uint64_t>(left_, std::min(in.size(), out.size())));
    std::memcpy(out.data(), in.data(), got);
    left_ -= got;
    return true;
  }

 private:
  // The head's bytes into the arena in one copy, before the buffer they were read from can move;
  // the fields' views onto it.
  void keep_head(const char* from, std::size_t size) {
    copy_ = static_cast<char*>(arena_->allocate(size, 1));
    std::memcpy(copy_, from, size);
    for (HeaderRef& f : *fields_) {
      f.name = moved(f.name, from, size);
      f.value = moved(f.value, from, size);
    }
  }
  // `v` onto the copy when it views the head's bytes (a folded value is elsewhere).
  std::string_view moved(std::string_view v, const char* from, std::size_t size) const {
    const auto at = reinterpret_cast<std::uintptr_t>(v.data());
    const auto base = reinterpret_cast<std::uintptr_t>(from);
    if (v.empty() || at < base || at - base >= size) return v;
    return {copy_ + (at - base), v.size()};
  }

  std::pmr::memory_resource* arena_;
  std::vector<HeaderRef>* fields_;
  HeadParser head_;
  char* copy_ = nullptr;
  bool header_done_ = false;
  BodyFraming framing_ = BodyFraming::none;
  std::uint64_t left_ = 0;  // a declared body's bytes still to come
  ChunkedBody chunks_;
};

// Parses what `buf` holds into the head: true once the head is complete or the bytes are not a
// request head (ec).
inline bool parse_head(RequestParser& p, boost::beast::flat_buffer& buf, boost::system::error_code& ec) {
  if (buf.size() == 0) return false;
  std::size_t used = 0;
  const bool ended = p.parse_head({static_cast<const char*>(buf.data().data()), buf.size()}, used, ec);
  buf.consume(used);
  return ended;
}

// Whether the message whose head `p` has read is all in `buf`: no body, or a body of known length
// that `buf` holds whole (a chunked one can't be told before it is parsed).
inline bool held_whole(const RequestParser& p, const boost::beast::flat_buffer& buf) {
  if (p.is_done()) return true;
  const auto left = p.content_length_remaining();
  return left && *left <= buf.size();
}

// Parses body bytes held in `buf` into `out`: `got` of them. False when the framing is bad (ec).
inline bool parse_body(RequestParser& p, boost::beast::flat_buffer& buf, std::span<char> out, std::size_t& got,
                       boost::system::error_code& ec) {
  got = 0;
  if (buf.size() == 0 || p.is_done()) return true;
  std::size_t used = 0;
  const bool ok = p.parse_body({static_cast<const char*>(buf.data().data()), buf.size()}, out, used, got);
  buf.consume(used);
  if (!ok) ec = boost::beast::http::error::bad_chunk;
  return ok;
}

}  // namespace vurn_core::http::detail
