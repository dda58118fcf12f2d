// `claude agents --json` output as Claude's integration reads it: whatever parses gives sessions
// whose labels and resume lines can be made, and an id or folder is never left unquoted in a resume
// line unless it is a plain word.
#include "core/connect/apps/claude_code/claude_code.hpp"
#include "fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = vurn_fuzz::text(data, size);
  auto sessions = vurn_core::connect::apps::claude_code::parse_claude_sessions(input);
  if (!sessions) return 0;
  const std::filesystem::path home = "/home/u";
  for (const auto& s : *sessions) {
    (void)vurn_core::connect::apps::claude_code::session_label(s, home);
    auto line = vurn_core::connect::apps::claude_code::session_resume_command(s, home);
    if (s.session_id.has_value() != line.has_value()) vurn_fuzz::fault("a resume line without an id, or an id without one");
    if (line && s.session_id && line->find(';') != std::string::npos && line->find('\'') == std::string::npos)
      vurn_fuzz::fault("a resume line holds a bare command separator", *line);
  }
  return 0;
}
