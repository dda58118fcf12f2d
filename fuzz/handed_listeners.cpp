// The text of the variable that names the listening sockets a program's last copy handed over: the
// descriptors read are above the standard three, each once, and their text reads back as the same.
#include <algorithm>
#include <string>

#include "core/http/hand_over.hpp"
#include "fuzz/fuzz.hpp"

namespace http = vurn_core::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = vurn_fuzz::text(data, size);
  const std::vector<int> fds = http::parse_handed_listeners(text);
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (fds[i] <= 2) vurn_fuzz::fault("a standard descriptor named", text);
    if (std::count(fds.begin(), fds.end(), fds[i]) != 1) vurn_fuzz::fault("a descriptor named twice", text);
  }
  if (http::parse_handed_listeners(http::handed_listeners_text(fds)) != fds) {
    vurn_fuzz::fault("the written text reads back otherwise", text);
  }
  return 0;
}
