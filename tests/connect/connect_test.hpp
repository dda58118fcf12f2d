#pragma once

// Helpers of the connect engine's tests: a connect folder and app home in a fresh folder, and
// records built in one line.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "core/connect/engine_state.hpp"
#include "core/connect/records.hpp"
#include "core/policy/document.hpp"

namespace connect_test {

namespace fs = std::filesystem;
namespace cn = vurn_core::connect;

struct Folder {
  vurn_test::TempDir tmp;
  fs::path dir = tmp.path() / "state" / "connect";
  fs::path home = tmp.path() / "home";
  vurn_core::runtime::ManualClock clock;
  cn::EngineState state{clock};
};

inline std::optional<std::string> read_if(const fs::path& p) {
  if (!fs::exists(p)) return std::nullopt;
  return vurn_test::slurp(p);
}

inline unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

inline cn::Pending pending(std::string id, std::string tool, cn::PendingChange change, std::uint64_t since = 100,
                           std::optional<std::string> part = std::nullopt) {
  cn::Pending p;
  p.id = std::move(id);
  p.tool = std::move(tool);
  p.part = std::move(part);
  p.change = std::move(change);
  p.since = since;
  return p;
}

inline cn::Operation operation(std::string id, cn::ChangeAction action = cn::ChangeAction::Connect) {
  return cn::Operation{std::move(id), action, cn::ChangeOrigin::Desktop};
}

// A routing policy that serves on this device and whose one rule falls back to Anthropic: the
// routing notes speak of it for Claude and for Codex.
inline vurn_core::policy::RoutingPolicyDocument anthropic_fallback_policy() {
  namespace pol = vurn_core::policy;
  pol::RoutingPolicyDocument doc;
  doc.default_ = pol::Destination{pol::Destination::Device{}};
  pol::Rule rule;
  rule.to = pol::Destination{pol::Destination::Device{}};
  rule.chain.push_back(pol::ChainDestination{pol::ChainDestination::Key{"k", "anthropic", "claude-x"}});
  doc.rules.push_back(rule);
  return doc;
}

}  // namespace connect_test
