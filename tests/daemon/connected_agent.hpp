#pragma once

// An agent on the test's harness with a session, connected, for the command tests: where it puts
// a command's result and how a test reads it.

#include <optional>
#include <string>

#include "core/state/desired.hpp"
#include "tests/daemon/agent_harness.hpp"

namespace vurn_test {

inline const std::string kResult = "tavro/devices/d1/commands/";

inline std::string result_key(const std::string& cid) { return kResult + cid + "/result"; }

// An agent with a session, connected, with the online announcement out.
struct Connected : AgentHarness {
  Connected() {
    write_session(session());
    start();
    EXPECT_TRUE(eventually([&] { return put_on("tavro/devices/d1/status").has_value(); }));
  }
  std::optional<std::string> result(const std::string& cid) {
    std::optional<std::string> got;
    eventually([&] { return (got = put_on(result_key(cid))).has_value(); });
    return got;
  }
  std::string desired_text() { return slurp(vurn_core::state::desired::desired_state_path(root())); }
};

}  // namespace vurn_test
