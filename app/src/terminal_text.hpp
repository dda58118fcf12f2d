#pragma once

// Text from outside (an alias from Brennix, a model's or a file's name, an error's words) as the
// command line prints it: its control characters escaped, so that none of them retitles, clears
// or moves the person's terminal, and none breaks a line the program prints as one.
//
// Control characters are C0 (below U+0020), DEL and C1 (U+0080 to U+009F, which terminals also
// take as controls). Each is written as `\uXXXX` (valid inside JSON text too), a line break as `\n`,
// a carriage return as `\r` and a tab as `\t`; every other byte, valid UTF-8 or not, stays.

#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

namespace tessaryn {

// One item printed as one line: every control character escaped, line breaks too.
std::string terminal_text(std::string_view text);

// A stream over another stream's buffer that escapes every control character the program's own
// text never holds (all but line breaks and tabs): what the commands print through it reaches the
// terminal without any sequence a terminal would act on.
class TerminalStream : public std::ostream {
 public:
  explicit TerminalStream(std::ostream& to);
  ~TerminalStream() override;
  TerminalStream(const TerminalStream&) = delete;
  TerminalStream& operator=(const TerminalStream&) = delete;

 private:
  class Buffer : public std::streambuf {
   public:
    explicit Buffer(std::streambuf* to) : to_(to) {}
    // A lead byte of a two-byte sequence still held when the stream ends goes out as it is.
    void finish();

   protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

   private:
    void put(unsigned char c);
    std::streambuf* to_;
    bool held_lead_ = false;  // a 0xC2 whose next byte decides whether it starts a C1 control
  };
  Buffer buffer_;
};

}  // namespace tessaryn
