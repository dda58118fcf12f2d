#pragma once

// Claude Code's open sessions as `claude agents --json` lists them: reading the listing, the label
// and resume line a person is shown for each, and telling a Claude Code process apart.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/connect/integration.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/json/error.hpp"
#include "core/json/record.hpp"
#include "core/json/value.hpp"

namespace vurn_core::connect::apps::claude_code {

inline constexpr const char* kClaudeSessionsUnknownText =
    "Vurn can't tell whether a Claude Code session is open, as `claude agents --json` failed; an older Claude "
    "Code "
    "doesn't have it";
inline constexpr const char* kOpenSessionsText =
    "Open Claude Code sessions may keep Vurn's settings and need restarting; their requests may fail once Vurn "
    "disconnects.";

struct ClaudeSession {
  std::optional<std::string> session_id;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> name;
  std::optional<std::string> cwd;
  std::optional<std::string> kind;

  friend bool operator==(const ClaudeSession&, const ClaudeSession&) = default;
};
// None: the listing failed.
using ClaudeSessions = std::optional<std::vector<ClaudeSession>>;

// One session of the listing, its fields all optional.
Result<ClaudeSession, json::Error> read_json(const json::Value& v, json::Tag<ClaudeSession>);

// `claude agents --json`'s output: a JSON array of sessions, blanks after it allowed.
Result<std::vector<ClaudeSession>, CoreError> parse_claude_sessions(std::string_view output);
std::optional<std::string> session_resume_command(const ClaudeSession& session,
                                                  const std::optional<std::filesystem::path>& home);
std::string session_label(const ClaudeSession& session, const std::optional<std::filesystem::path>& home);
void add_open_sessions_warning(const ClaudeSessions& listing, ChangeReport& report,
                               const std::optional<std::filesystem::path>& home);
bool is_claude_code_process_name(std::string_view name);
bool is_claude_program_path(std::string_view first_argument);

}  // namespace vurn_core::connect::apps::claude_code
