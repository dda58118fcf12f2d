#pragma once

// The startup notification messages on the test's display, as a launcher reads them: each
// message ("remove: ID=...", "new: ...") that a client broadcasts to the root window in
// _NET_STARTUP_INFO_BEGIN and _NET_STARTUP_INFO pieces, whole. Heard from the object's making on.

#include <chrono>
#include <string>
#include <vector>

typedef struct _XDisplay Display;

namespace vurn_test {

class StartupMessages {
 public:
  StartupMessages();
  ~StartupMessages();
  StartupMessages(const StartupMessages&) = delete;
  StartupMessages& operator=(const StartupMessages&) = delete;

  // Waits for a whole message equal to `message`; whether one came.
  bool wait_for(const std::string& message, std::chrono::milliseconds limit);
  // The whole messages heard so far.
  const std::vector<std::string>& heard() const { return whole_; }

 private:
  void read_pending();

  Display* dpy_ = nullptr;
  unsigned long begin_ = 0, more_ = 0;
  std::vector<std::pair<unsigned long, std::string>> partial_;  // by the sending window
  std::vector<std::string> whole_;
};

}  // namespace vurn_test
