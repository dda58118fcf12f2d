// `claude agents --json`'s listing of Claude Code's open sessions read, and what a person is shown
// of each: its label and the shell line that resumes it.

#include "core/connect/apps/claude_code/sessions.hpp"

#include <algorithm>

#include "core/connect/app_text.hpp"
#include "core/foundation/host.hpp"
#include "core/json/record.hpp"

namespace vurn_core::connect::apps::claude_code {

namespace fs = std::filesystem;

namespace {

// A single-quoted word for a POSIX shell.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // Nothing can be escaped inside single quotes, so the word is closed, an escaped quote added
    // and the word reopened: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += "'";
  return out;
}

// Empty text is refused so that it gets quoted as '' and doesn't vanish from the command line.
bool plain_word(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

}  // namespace

// memo_form in the probe writes these same five keys and the memo is read back through here, so a
// field added in one place only would be lost on a memo hit.
Result<ClaudeSession, json::Error> read_json(const json::Value& v, json::Tag<ClaudeSession>) {
  json::RecordReader r(v, "Session", json::Form::ObjectOnly);
  ClaudeSession s;
  s.session_id = r.optional<std::string>("sessionId");
  s.pid = r.optional<std::uint32_t>("pid");
  s.name = r.optional<std::string>("name");
  s.cwd = r.optional<std::string>("cwd");
  s.kind = r.optional<std::string>("kind");
  return r.result(std::move(s));
}

// Unreadable output is an error, never an empty list: the probe then leaves its listing unknown,
// where an empty one would mean that no session is open.
Result<std::vector<ClaudeSession>, CoreError> parse_claude_sessions(std::string_view output) {
  auto list = json::read_text<std::vector<ClaudeSession>>(output);
  if (!list) return fail(CoreError::json(list.error().text()));
  return std::move(*list);
}

std::optional<std::string> session_resume_command(const ClaudeSession& session,
                                                  const std::optional<fs::path>& home) {
  if (!session.session_id) return std::nullopt;
  // The id comes from another program: quoted unless it is a plain word.
  const std::string id = plain_word(*session.session_id) ? *session.session_id : shell_quote(*session.session_id);
  if (!session.cwd) return app_text("claude --resume {}", {id});
  const std::string shown = display_path(fs::path(*session.cwd), home);
  std::string folder;
  // The shell expands a tilde only outside quotes, so just the rest of the path is quoted: ~/my
  // app becomes ~/'my app'.
  if (shown == "~" || shown == "~/")
    folder = "~";
  else if (shown.starts_with("~/"))
    folder = "~/" + shell_quote(std::string_view(shown).substr(2));
  else
    folder = shell_quote(shown);
  // Joined with && so that claude isn't started in the wrong folder when cd fails.
  return app_text("cd {}{} claude --resume {}", {folder, " &&", id});
}

std::string session_label(const ClaudeSession& session, const std::optional<fs::path>& home) {
  std::string label;
  if (session.name)
    label = *session.name;
  else if (session.session_id)
    label = *session.session_id;
  else if (session.pid)
    label = app_text("a session (process {})", {std::to_string(*session.pid)});
  else
    label = "a session";
  if (session.cwd) label = app_text("{} in {}", {label, display_path(fs::path(*session.cwd), home)});
  return label;
}

void add_open_sessions_warning(const ClaudeSessions& listing, ChangeReport& report,
                               const std::optional<fs::path>& home) {
  // Only a listing known to be empty adds nothing. An unknown one still gets the general warning,
  // without resume lines, and a session with no id gets no line of its own.
  if (listing && listing->empty()) return;
  report.notes.push_back(kOpenSessionsText);
  if (!listing) return;
  for (const auto& s : *listing)
    if (auto command = session_resume_command(s, home))
      report.notes.push_back(app_text("To pick {} up again: {}", {session_label(s, home), *command}));
}

// Accepts "claude" in any letter case, or a name of digits and dots with at least one dot, after
// dropping ".exe": "1.2.3.exe" passes, "123" doesn't.
bool is_claude_code_process_name(std::string_view name) {
  if (name.ends_with(".exe")) name.remove_suffix(4);
  if (name.empty()) return false;
  if (ascii_iequals(name, "claude")) return true;
  bool dot = false;
  for (char c : name) {
    if (c == '.')
      dot = true;
    else if (c < '0' || c > '9')
      return false;
  }
  return dot;
}

bool is_claude_program_path(std::string_view first_argument) {
  const auto cut = first_argument.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? first_argument : first_argument.substr(cut + 1);
  // Ten characters are "claude" plus ".exe", so only a name of that length loses its ending;
  // "claude-x" keeps its eight and fails the test for six.
  if (last.size() == 10 && last.ends_with(".exe")) last.remove_suffix(4);
  return last.size() == 6 && ascii_iequals(last, "claude");
}

}  // namespace vurn_core::connect::apps::claude_code
