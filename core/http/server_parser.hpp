#pragma once

// The server's request parser: the method, target and header fields are listed as views into the
// connection's arena, which is reset for every request, so a connection parses request after
// request without allocating and without building a field table nobody reads. What a put() of the
// head parsed (the start line and whole fields) goes into the arena in one copy after it, and the
// views are moved onto that copy: a head that came in one read is copied once.
// The body goes straight into the reader's buffer (`body_data`, `body_size`, as Beast's buffer
// body). Included only by the server's own files: Beast stays out of the public headers.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <span>
#include <string_view>
#include <vector>

#include "core/http/headers.hpp"

namespace vurn_core::http::detail {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  using error_code = boost::system::error_code;

  RequestParser(std::pmr::memory_resource& arena, std::vector<HeaderRef>& fields)
      : arena_(&arena), fields_(&fields) {
    body_limit(boost::none);  // the handler reads the body within its own limit
  }

  std::string_view method;
  std::string_view target;
  int version = 11;
  // Where body bytes go next, and how many more fit; no buffer: the parse stops for one.
  char* body_data = nullptr;
  std::size_t body_size = 0;

  // The bytes the next put() reads.
  void reading(const char* data, std::size_t size) {
    input_ = data;
    input_size_ = size;
  }
  // After a put() of the head: the `size` bytes it took (of those it read) go into the arena, and
  // the views into them are moved onto the copy, before the buffer they were read from can move.
  void keep_head(std::size_t size) {
    if (size == 0) {
      input_ = nullptr;
      input_size_ = 0;
      return;
    }
    char* copy = static_cast<char*>(arena_->allocate(size, 1));
    std::memcpy(copy, input_, size);
    const auto moved = [&](std::string_view& v) {
      if (within(v, input_, size)) v = {copy + (v.data() - input_), v.size()};
    };
    moved(method);
    moved(target);
    for (HeaderRef& f : *fields_) {
      moved(f.name);
      moved(f.value);
    }
    input_ = nullptr;
    input_size_ = 0;
  }

 private:
  // Whether `v` (not empty) views bytes of the `size` from `base` on.
  static bool within(std::string_view v, const char* base, std::size_t size) {
    const auto at = reinterpret_cast<std::uintptr_t>(v.data());
    const auto from = reinterpret_cast<std::uintptr_t>(base);
    return base != nullptr && !v.empty() && at >= from && at - from <= size && v.size() <= size - (at - from);
  }
  // A view of bytes put() reads, until keep_head() moves it; anything else (a value Beast put
  // together elsewhere) is copied into the arena at once.
  std::string_view keep(boost::beast::string_view s) {
    if (s.empty()) return {};
    if (within({s.data(), s.size()}, input_, input_size_)) return {s.data(), s.size()};
    char* p = static_cast<char*>(arena_->allocate(s.size(), 1));
    std::memcpy(p, s.data(), s.size());
    return {p, s.size()};
  }
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view m, boost::beast::string_view t, int v,
                       error_code&) override {
    method = keep(m);
    target = keep(t);
    version = v;
  }
  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name, boost::beast::string_view value,
                     error_code&) override {
    fields_->push_back({keep(name), keep(value)});
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(error_code&) override {}
  std::size_t take(boost::beast::string_view body, error_code& ec) {
    if (body_data == nullptr) {
      ec = boost::beast::http::error::need_buffer;
      return 0;
    }
    const std::size_t n = std::min(body.size(), body_size);
    std::memcpy(body_data, body.data(), n);
    body_data += n;
    body_size -= n;
    if (n < body.size()) ec = boost::beast::http::error::need_buffer;
    return n;
  }

  std::pmr::memory_resource* arena_;
  std::vector<HeaderRef>* fields_;
  const char* input_ = nullptr;
  std::size_t input_size_ = 0;
};

// Parses what `buf` holds into the head: true once the head is complete or the bytes are not a
// request head (ec).
inline bool parse_head(RequestParser& p, boost::beast::flat_buffer& buf, boost::system::error_code& ec) {
  while (buf.size() > 0) {
    const auto data = buf.data();
    p.reading(static_cast<const char*>(data.data()), data.size());
    const std::size_t used = p.put(data, ec);
    p.keep_head(used);  // before the next read can move what the buffer holds
    buf.consume(used);
    if (ec == boost::beast::http::error::need_more) {
      ec = {};
      return false;
    }
    if (ec || p.is_header_done()) return true;
    if (used == 0) return false;
  }
  return false;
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
  p.body_data = out.data();
  p.body_size = out.size();
  bool ok = true;
  while (buf.size() > 0 && p.body_size > 0 && !p.is_done()) {
    const std::size_t used = p.put(buf.data(), ec);
    buf.consume(used);
    if (ec == boost::beast::http::error::need_buffer || ec == boost::beast::http::error::need_more) {
      ec = {};
      if (used == 0) break;
      continue;
    }
    if (ec) {
      ok = false;
      break;
    }
    if (used == 0) break;
  }
  got = out.size() - p.body_size;
  p.body_data = nullptr;
  p.body_size = 0;
  return ok;
}

}  // namespace vurn_core::http::detail
