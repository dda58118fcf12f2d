/*
 * Escapes control characters in two ways: a whole string at once, or byte by byte through a stream
 * buffer placed over another stream's buffer. Both use the same byte tests and escape spelling,
 * but the stream lets line breaks and tabs through. A C1 control takes two bytes in UTF-8 and may
 * be split between two writes, so the buffer holds back a 0xC2 until the next byte decides, and
 * the destructor releases one still held.
 */
#include "app/src/terminal_text.hpp"

namespace tessaryn {

namespace {

// The escape of one control character, by its code point.
std::string escape_of(unsigned code) {
  switch (code) {
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: break;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("\\u00") + kHex[(code >> 4) & 0xf] + kHex[code & 0xf];
}

bool c0_or_del(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The second byte of the UTF-8 form of a C1 control, after 0xC2.
bool c1_tail(unsigned char c) { return c >= 0x80 && c <= 0x9f; }

}  // namespace

std::string terminal_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c0_or_del(c)) {
      out += escape_of(c);
    } else if (c == 0xc2 && i + 1 < text.size() && c1_tail(static_cast<unsigned char>(text[i + 1]))) {
      out += escape_of(static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The base is built before `buffer_` exists, so it starts with a null buffer, which sets badbit;
// the later `rdbuf` call installs the real one and clears that state.
TerminalStream::TerminalStream(std::ostream& to) : std::ostream(nullptr), buffer_(to.rdbuf()) { rdbuf(&buffer_); }

TerminalStream::~TerminalStream() {
  buffer_.finish();
  buffer_.pubsync();
}

void TerminalStream::Buffer::finish() {
  if (!held_lead_) return;
  held_lead_ = false;
  to_->sputc(static_cast<char>(0xc2));
}

void TerminalStream::Buffer::put(unsigned char c) {
  const auto write = [&](const std::string& s) { to_->sputn(s.data(), static_cast<std::streamsize>(s.size())); };
  if (held_lead_) {
    held_lead_ = false;
    if (c1_tail(c)) return write(escape_of(c));
    // The held byte did not start a control, so it goes out first, and `c` is then judged afresh:
    // it may be another 0xC2.
    to_->sputc(static_cast<char>(0xc2));
  }
  if (c == 0xc2) {
    held_lead_ = true;
  } else if (c0_or_del(c) && c != '\n' && c != '\t') {
    write(escape_of(c));
  } else {
    to_->sputc(static_cast<char>(c));
  }
}

TerminalStream::Buffer::int_type TerminalStream::Buffer::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  put(static_cast<unsigned char>(traits_type::to_char_type(ch)));
  return ch;
}

std::streamsize TerminalStream::Buffer::xsputn(const char* s, std::streamsize n) {
  for (std::streamsize i = 0; i < n; ++i) put(static_cast<unsigned char>(s[i]));
  return n;
}

int TerminalStream::Buffer::sync() {
  // A held lead byte waits for the next one: only the whole stream's end lets it go alone.
  return to_->pubsync();
}

}  // namespace tessaryn
